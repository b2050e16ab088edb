// The console tests run inside one QApplication, on the offscreen platform
// unless QT_QPA_PLATFORM names another (the screenshot under Xvfb uses xcb):
// no display is needed, and the widgets behave as on a desktop.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
