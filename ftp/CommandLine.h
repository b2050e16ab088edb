// Framing and splitting of FTP command lines on the control connection.
//
// CCommandLineBuffer collects the bytes a client sends and hands out its
// complete CR LF lines in order, so that several lines in one read are all
// served and a line that arrives in pieces is served once. It never holds more
// than one receive buffer's worth of an unfinished line: a line that cannot
// fit is reported as malformed once and the rest of it, up to its CR LF, is
// dropped. SplitCommandLine turns one line into the command word and its
// argument.
//
// A CCommandLineBuffer is a plain value owned by its connection and used on
// that connection's thread only.
#pragma once

#include <cstddef>
#include <string>

// Bytes read from the control connection at a time; a command line with its
// CR LF must fit into them.
inline constexpr size_t kReceiveBufferSize = 340;
// The command word is cut to this many bytes.
inline constexpr size_t kMaxCommandLength = 63;
// An argument must be shorter than this.
inline constexpr size_t kArgumentBufferSize = 260;

class CCommandLineBuffer {
public:
    enum class Result {
        None,       // no complete line yet
        Line,       // `line` holds the next line, without its CR LF
        Malformed,  // a line was dropped: too long, or a CR not followed by LF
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
// argument. Like the fixed buffers the server's texts live in, each part ends
// at an embedded NUL byte. Fails, leaving both empty, when the argument is
// 260 bytes or longer.
bool SplitCommandLine(const std::string& line, std::string& command, std::string& argument);
