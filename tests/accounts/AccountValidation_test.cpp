// The shared checks of account names, directory names and folder paths: the
// users file's field sizes, control characters refused, UTF-8 letters kept.
#include <gtest/gtest.h>

#include "accounts/AccountValidation.h"
#include "support/BadAccountNames.h"

namespace {

TEST(AccountValidation, UserNames) {
    // 127 bytes is the longest name accepted, and multi-byte UTF-8 names and punctuation pass as
    // well.
    for (const std::string& good : {std::string("alice"), std::string("J\xc3\xbcrgen M\xc3\xbcller"),
                                    std::string("a.b-c_d@example"), std::string(127, 'n'), std::string("~!\"#$%")})
        EXPECT_EQ(accounts::ValidateUserName(good), "") << testing::PrintToString(good);
    for (const BadAccountName& bad : BadAccountNames())
        EXPECT_NE(accounts::ValidateUserName(bad.name), "") << bad.label;
    // The length-taking constructor keeps the embedded NUL, where a plain literal would end the
    // string at it.
    EXPECT_NE(accounts::ValidateUserName(std::string("nul\0x", 5)), "");
    // 128 bytes is one byte over the limit, and the message states that limit.
    EXPECT_NE(accounts::ValidateUserName(std::string(128, 'n')).find("at most 127 bytes"), std::string::npos);
    // A newline is reported as a control character.
    EXPECT_NE(accounts::ValidateUserName("a\nb").find("control characters"), std::string::npos);
}

TEST(AccountValidation, DirectoryNamesAndPaths) {
    // Directory names are allowed 259 bytes, and paths are allowed 259 bytes counting the leading
    // slash; tab and 0x7f are refused. The UTF-8 literals are split after \x9f so that the
    // following e is not read as part of that hex escape.
    struct Case {
        std::string text;
        bool ok;
    } names[] = {
        {"pub", true},       {"Gr\xc3\xbc\xc3\x9f" "e", true}, {std::string(259, 'd'), true},
        {std::string(260, 'd'), false}, {"a\nb", false},    {"\x7f", false}, {"with\ttab", false},
    }, paths[] = {
        {"/srv/pub", true},     {"/srv/Gr\xc3\xbc\xc3\x9f" "e", true}, {"/" + std::string(258, 'p'), true},
        {"/" + std::string(259, 'p'), false}, {"/srv/a\nb", false},   {"/srv/\x7f", false},
    };
    // An empty result means the text is valid; any other result is the reason it was refused.
    for (const Case& c : names)
        EXPECT_EQ(accounts::ValidateDirectoryName(c.text).empty(), c.ok) << testing::PrintToString(c.text);
    for (const Case& c : paths)
        EXPECT_EQ(accounts::ValidateDirectoryPath(c.text).empty(), c.ok) << testing::PrintToString(c.text);
}

}  // namespace
