// Framing and splitting of FTP command lines on the control connection.
//
// CCommandLineBuffer collects the bytes a client sends and hands out its
// complete CR LF lines in order, so that several lines in one read are all
// served and a line that arrives in pieces is served once. It never holds more
// than one line's worth of an unfinished line: a line that cannot fit is
// reported once as too long and the rest of it, up to its CR LF, is dropped.
// SplitCommandLine turns one line into the command word and its argument and
// says what is wrong with a line that must not be served.
//
// Every line that is not served is still answered (see LineReply), so that a
// client never waits for a reply that does not come.
//
// A CCommandLineBuffer is a plain value owned by its connection and used on
// that connection's thread only.
#pragma once

#include <cstddef>
#include <string>

#include "ftp/VirtualPath.h"

// The command word is cut to this many bytes.
inline constexpr size_t kMaxCommandLength = 63;
// An argument must be shorter than this: the longest path and room for what
// may precede it on the line (the time stamp of MDTM, the mode of SITE
// CHMOD).
inline constexpr size_t kArgumentBufferSize = kMaxPathLength + 1 + 64;
// The longest line served, CR LF included: a command word of up to 63 bytes,
// a space and the longest argument. Bytes are also read from the control
// connection this many at a time.
inline constexpr size_t kReceiveBufferSize = kMaxCommandLength + 1 + (kArgumentBufferSize - 1) + 2;

// What keeps a line from being served.
enum class LineFault {
    None,
    TooLong,  // longer than the limits above
    Syntax,   // a CR not followed by LF, or another control character
};

// The reply that answers a line that is not served ("" for LineFault::None).
const char* LineReply(LineFault fault);

class CCommandLineBuffer {
public:
    enum class Result {
        None,       // no complete line yet
        Line,       // `line` holds the next line, without its CR LF
        TooLong,    // a line was dropped: longer than kReceiveBufferSize
        Malformed,  // a line was dropped: a CR inside it not followed by LF
    };

    void Append(const char* data, size_t size);
    // The next line, in the order received.
    Result Next(std::string& line);
    // Forgets everything received so far (the connection switches to TLS).
    void Clear();
    // Bytes held, for callers that watch the bound.
    size_t Pending() const { return m_pending.size(); }

private:
    std::string m_pending;
    // Inside a line already reported as too long: drop through its CR LF.
    bool m_discarding = false;
};

// Splits one line (without CR LF) into the command word, cut to 63 bytes and
// upper-cased (ASCII letters; other bytes stay), and the argument: everything
// after the first space, spaces included. A line without a space has an empty
// argument. Refuses, leaving both empty, a line that holds a control
// character (bytes 0x00 to 0x1F and 0x7F: a bare LF would end a reply line or
// a listing line early and let a client forge what follows) and an argument
// of kArgumentBufferSize bytes or longer. Bytes from 0x80 up (UTF-8 letters)
// are ordinary characters.
LineFault SplitCommandLine(const std::string& line, std::string& command, std::string& argument);
