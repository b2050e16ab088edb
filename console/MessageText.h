// The server's messages (welcome, goodbye, ...) are stored as complete FTP
// replies - "220-first line\r\n220 last line\r\n" - and edited on the
// Messages page as plain lines. These convert between the two.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What the conversions hold at most, in bytes: the shown lines and a stored
// reply (each with room for a terminating NUL), the gathered lines of a
// field, and the characters taken from one line of a field.
inline constexpr size_t kMessageReplyLimit = 24576;
inline constexpr size_t kMessageTextLimit = 16384;
inline constexpr size_t kMessageLineLimit = 255;

// The lines of a stored reply without their codes, each ended by CR LF: of
// every CR LF-ended line the first four characters (the code and the "-" or
// space) are dropped. Text after the last CR LF is not shown; lines that
// would take the text to kMessageReplyLimit are left out.
std::string ReplyToLines(const std::string& reply);

// The lines of a field, as it shows them, gathered into one text with each
// line ended by "\n". An empty last line is skipped and at most
// kMessageLineLimit characters (UTF-8) are taken from a line. Gathering stops
// before a line that would take the text to kMessageTextLimit bytes, and
// `truncated` says so.
struct CGatheredLines {
    std::string text;
    bool truncated = false;
};
CGatheredLines GatherLines(const std::vector<std::string>& lines);

// The reply for gathered lines: each line as `code` "-" line CR LF, the
// last with a space in place of the "-"; with no line at all `code` " " CR
// LF. Nothing when the reply would reach kMessageReplyLimit bytes.
std::optional<std::string> LinesToReply(const std::string& gathered, const std::string& code);
