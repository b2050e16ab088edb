// Small helpers for the control connection's reply texts. Pure functions, safe
// on any thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>

namespace reply {

// The refusal of a command this server does not serve.
inline constexpr char kUnsupported[] = "502 Unrecognized or unsupported command\r\n";

// A reply cut to fit a buffer of `size` bytes (with its terminating zero) as
// the server's fixed reply buffers are, keeping its CR LF: a reply without
// its line end would leave the client waiting.
inline std::string Fit(std::string text, size_t size) {
    if (size >= 3 && text.size() > size - 1) {
        text.resize(size - 3);
        text += "\r\n";
    }
    return text;
}

// A path for the quotes of a 257 reply: every quote in it doubled, so that
// the client can tell the path's own quotes from the closing one.
inline std::string QuotePath(const std::string& path) {
    std::string quoted;
    quoted.reserve(path.size() + 2);
    for (char c : path) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted;
}

// ASCII upper case; other bytes stay as they are.
inline std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    return text;
}

}  // namespace reply
