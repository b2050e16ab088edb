// Names that no front door may store in an account (the web account form,
// vantrellctl, remote administration): control characters, which break
// listings, replies and log lines, and a name longer than the users file
// keeps. Each front door's tests run the same table.
#pragma once

#include <string>
#include <vector>

struct BadAccountName {
    const char* label;
    std::string name;
};

inline std::vector<BadAccountName> BadAccountNames() {
    return {
        {"DEL", "\x7f"},
        {"line feed", "a\nb"},
        {"forged reply", "a\r\n230 injected"},
        {"carriage return", "cr\rname"},
        {"tab", "tab\there"},
        {"escape sequence", "\x1b[31mred"},
        {"unit separator", "x\x1f"},
        {"128 bytes", std::string(128, 'n')},
    };
}
