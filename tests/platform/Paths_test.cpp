// Where the programs find their program folder and the shipped read-only
// data, in a build folder and in the packaged layout.
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Sandbox.h"

namespace {

TEST(ProgramFolder, TheStrongestSourceThatGivesAFolderWins) {
    const struct {
        const char* what;
        platform::CProgramFolderSources sources;
        const char* folder;
    } cases[] = {
        {"set by the embedder", {"/set", "/env", "/var/lib/vantrell", "/usr/sbin"}, "/set"},
        {"--home or VANTRELL_HOME over the package's folder", {"", "/env", "/var/lib/vantrell", "/usr/sbin"}, "/env"},
        {"the package's folder over the executable's", {"", "", "/var/lib/vantrell", "/usr/sbin"}, "/var/lib/vantrell"},
        {"a build folder is its own program folder", {"", "", "", "/src/build"}, "/src/build"},
        {"trailing slashes go", {"", "/srv/v//", "", "/src/build"}, "/srv/v"},
        {"the root stays the root", {"", "/", "/var/lib/vantrell", ""}, "/"},
        {"nothing at all", {"", "", "", ""}, "."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::ChooseProgramFolder(c.sources), c.folder);
    }
}

TEST(ProgramFolder, ThisProcessTakesTheSetFolderThenTheEnvironment) {
    CSandbox set, env;
    {
        CScopedEnv home("VANTRELL_HOME", env.Path() + "/");
        EXPECT_EQ(platform::GetProgramFolder(), env.Path());
        platform::SetProgramFolder(set.Path());
        EXPECT_EQ(platform::GetProgramFolder(), set.Path());
        platform::SetProgramFolder("");
        EXPECT_EQ(platform::GetProgramFolder(), env.Path());
    }
    // An empty VANTRELL_HOME names nothing: the packaged build's folder, or
    // in a build folder the executable's.
    CScopedEnv empty("VANTRELL_HOME", "");
    const std::string fallback = platform::GetPackagedProgramFolder().empty() ? platform::GetExecutableFolder()
                                                                              : platform::GetPackagedProgramFolder();
    EXPECT_EQ(platform::GetProgramFolder(), fallback);
}

TEST(ShippedData, PlacesInTheOrderTheyAreLookedIn) {
    using platform::ShippedData;
    const std::string program = "/var/lib/vantrell", executable = "/usr/sbin", data = "/usr/share/vantrell";
    const struct {
        const char* what;
        ShippedData item;
        std::string programFolder, executableFolder, dataFolder;
        std::vector<std::string> places;
    } cases[] = {
        // Packaged: the program folder keeps the stores; the defaults come
        // from the data folder, unless an operator put web files or help
        // pages of their own into the program folder.
        {"packaged log configuration", ShippedData::DefaultLogConfiguration, program, executable, data,
         {"/usr/sbin/defaults/log4j.xml", "/usr/share/vantrell/defaults/log4j.xml"}},
        {"packaged web files", ShippedData::WebFiles, program, executable, data,
         {"/var/lib/vantrell/webadmin", "/usr/share/vantrell/webadmin"}},
        {"packaged help pages", ShippedData::HelpPages, program, executable, data,
         {"/var/lib/vantrell/help", "/usr/sbin/help", "/usr/share/vantrell/help"}},
        // A build folder: everything next to the executable, no data folder.
        {"build log configuration", ShippedData::DefaultLogConfiguration, "/home/me/var", "/src/build", "",
         {"/src/build/defaults/log4j.xml"}},
        {"build web files", ShippedData::WebFiles, "/home/me/var", "/src/build", "", {"/home/me/var/webadmin"}},
        {"build help pages", ShippedData::HelpPages, "/home/me/var", "/src/build", "",
         {"/home/me/var/help", "/src/build/help"}},
        // The build folder as the program folder: each place once.
        {"build folder as program folder", ShippedData::HelpPages, "/src/build", "/src/build", "",
         {"/src/build/help"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(platform::ShippedDataPlaces(c.item, c.programFolder, c.executableFolder, c.dataFolder), c.places);
    }
}

TEST(ShippedData, TheFirstPlaceThatExistsIsFound) {
    CSandbox home;
    // Nothing in the program folder: its place is given all the same, so
    // that a page asked for is a plain "not found" there.
    EXPECT_EQ(platform::FindShippedData(platform::ShippedData::WebFiles, home.Path()), home.File("webadmin"));
    home.Write("webadmin/site.css", "body {}");
    EXPECT_EQ(platform::FindShippedData(platform::ShippedData::WebFiles, home.Path()), home.File("webadmin"));

    // The process's own program folder when none is given.
    home.Write("help/index.html", "<html></html>");
    CScopedEnv env("VANTRELL_HOME", home.Path());
    EXPECT_EQ(platform::FindShippedData(platform::ShippedData::HelpPages), home.File("help"));
    const std::vector<std::string> places = platform::ShippedDataPlaces(platform::ShippedData::HelpPages);
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(places.front(), home.File("help"));
}

}  // namespace
