// What a client sends on the control connection while one of its transfers
// runs.
//
// Commands are served one after another, so a command that arrives during a
// transfer is answered after it: its bytes are held here until the transfer
// has ended and then go on to the connection's input, in the order received.
// ABOR is the exception: it must reach the running transfer. Each complete
// line that arrives is looked at once; the first ABOR line (with or without
// the Telnet interrupt and synch bytes in front of it) is taken out and
// reported, everything else stays as it came. At most kMaxHeld bytes are
// held; past that the control connection is not read until the transfer ends.
//
// A plain value owned by its control connection and used on its thread only.
#pragma once

#include <cstddef>
#include <string>

class CHeldCommands {
public:
    static constexpr size_t kMaxHeld = 65536;

    // Bytes that may still be added.
    size_t Room() const { return m_bytes.size() < kMaxHeld ? kMaxHeld - m_bytes.size() : 0; }
    bool Empty() const { return m_bytes.empty(); }
    // Adds what was read. True when it completed an ABOR line, which is then
    // no longer held; lines after it stay for a later call to find.
    bool Append(const char* data, size_t size);
    // Everything held, in order; the holder is empty afterwards.
    std::string Take();
    // Whether a complete line held is the command `word` (in any case, with
    // or without an argument).
    bool HoldsCommand(const char* word) const;

private:
    std::string m_bytes;
    // Complete lines before this offset have been looked at.
    size_t m_scanned = 0;
};

// Whether a command line (without its CR LF) is ABOR: the command word,
// in any case, after any Telnet IAC command pairs (IAC IP, IAC DM) and a
// Synch's lone DM byte in front of it.
bool IsAbortLine(const std::string& line);
