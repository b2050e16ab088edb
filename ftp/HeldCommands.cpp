/*
 * Holds control-connection bytes that arrive during a transfer and pulls out one ABOR line at a
 * time. Append scans only newly completed lines: m_scanned marks where the unscanned part begins.
 * Take hands everything back in arrival order and resets the scan. HoldsCommand looks only at
 * lines already scanned.
 */
#include "ftp/HeldCommands.h"

#include <strings.h>

#include <cstring>

namespace {

constexpr unsigned char kTelnetIAC = 0xFF;
constexpr unsigned char kTelnetDM = 0xF2;

}  // namespace

bool IsAbortLine(const std::string& line) {
    size_t at = 0;
    for (;;) {
        // Past the end, c is 0, which ends the loop. An IAC in the last byte also ends it, because
        // it has no partner to skip.
        const unsigned char c = at < line.size() ? static_cast<unsigned char>(line[at]) : 0;
        if (c == kTelnetIAC && at + 1 < line.size())
            at += 2;
        else if (c == kTelnetDM)
            at += 1;
        else
            break;
    }
    // The command word runs to the first blank or to the line's end, so "ABORT" fails the length
    // test and "abor x" passes.
    size_t end = line.find(' ', at);
    if (end == std::string::npos) end = line.size();
    return end - at == 4 && strncasecmp(line.c_str() + at, "ABOR", 4) == 0;
}

bool CHeldCommands::Append(const char* data, size_t size) {
    m_bytes.append(data, size);
    for (;;) {
        const size_t end = m_bytes.find("\r\n", m_scanned);
        if (end == std::string::npos) return false;
        // m_scanned is not advanced past an ABOR line: the line is erased, and the lines after it
        // are left for the next Append to scan.
        if (IsAbortLine(m_bytes.substr(m_scanned, end - m_scanned))) {
            m_bytes.erase(m_scanned, end + 2 - m_scanned);
            return true;
        }
        m_scanned = end + 2;
    }
}

std::string CHeldCommands::Take() {
    std::string bytes;
    bytes.swap(m_bytes);
    m_scanned = 0;
    return bytes;
}

// Only lines before m_scanned are matched, so a line still waiting behind an ABOR is not seen
// until a later Append scans it.
bool CHeldCommands::HoldsCommand(const char* word) const {
    const size_t length = std::strlen(word);
    for (size_t start = 0; start < m_scanned;) {
        size_t end = m_bytes.find("\r\n", start);
        if (end == std::string::npos || end > m_scanned) break;
        size_t wordEnd = m_bytes.find(' ', start);
        if (wordEnd == std::string::npos || wordEnd > end) wordEnd = end;
        if (wordEnd - start == length && strncasecmp(m_bytes.c_str() + start, word, length) == 0) return true;
        start = end + 2;
    }
    return false;
}
