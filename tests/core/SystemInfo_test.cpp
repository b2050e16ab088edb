// Machine description: os-release parsing and the live values.
#include <gtest/gtest.h>

#include "core/SystemInfo.h"

// PRETTY_NAME wins over NAME, quotes of either kind are stripped, and the kernel string follows in
// parentheses. With no input at all the result is plain Linux.
TEST(SystemInfo, DescriptionFromOsRelease) {
    EXPECT_EQ(CSystemInfo::Describe("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
                                    "6.1.0-18-amd64"),
              "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)");
    EXPECT_EQ(CSystemInfo::Describe("NAME=Alpine\n", "6.6"), "Alpine (6.6)") << "NAME when there is no PRETTY_NAME";
    EXPECT_EQ(CSystemInfo::Describe("", ""), "Linux");
    EXPECT_EQ(CSystemInfo::Describe("PRETTY_NAME='Quoted'\n", "5"), "Quoted (5)");

    // The live values come from the running machine, so only bounds true anywhere are checked.
    const CSystemInfo& info = GetSystemInfo();
    EXPECT_GE(info.GetProcessorCount(), 1u);
    EXPECT_EQ(info.GetFamily(), 0u) << "no Windows family";
    EXPECT_FALSE(info.GetDescription().empty());
}
