/*
 * Callers Append whatever they read and then call Next until it returns None. Next scans the
 * pending bytes for CR LF and hands out one line or one fault per call. The m_discarding flag
 * carries a too-long line across calls, so the rest of that line is dropped without being reported
 * again. SplitCommandLine then checks a served line for control bytes and argument length before
 * it cuts and upper-cases the command word.
 */
#include "ftp/CommandLine.h"

#include <algorithm>

namespace {

// Longest line body that fits together with its CR LF.
constexpr size_t kMaxLineBody = kReceiveBufferSize - 2;

// Keeps only a trailing CR, which may be the first half of the CR LF that
// ends the line being dropped.
void KeepTrailingCR(std::string& pending) {
    bool cr = !pending.empty() && pending.back() == '\r';
    pending.clear();
    if (cr) pending.push_back('\r');
}

bool IsControlCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

}  // namespace

const char* LineReply(LineFault fault) {
    switch (fault) {
    case LineFault::TooLong: return "500 Command line too long.\r\n";
    case LineFault::Syntax: return "501 Syntax error in parameters or arguments.\r\n";
    case LineFault::None: break;
    }
    return "";
}

void CCommandLineBuffer::Append(const char* data, size_t size) { m_pending.append(data, size); }

void CCommandLineBuffer::Clear() {
    m_pending.clear();
    m_discarding = false;
}

CCommandLineBuffer::Result CCommandLineBuffer::Next(std::string& line) {
    line.clear();
    for (;;) {
        size_t end = m_pending.find("\r\n");
        if (m_discarding) {
            if (end == std::string::npos) {
                KeepTrailingCR(m_pending);
                return Result::None;
            }
            // Erasing through the CR LF ends the over-long line; the loop then looks for a
            // following line in the same bytes.
            m_pending.erase(0, end + 2);
            m_discarding = false;
            continue;
        }
        if (end == std::string::npos) {
            // Fewer than kReceiveBufferSize bytes without a CR LF may still grow into a line that
            // fits, so they wait for more input.
            if (m_pending.size() < kReceiveBufferSize) return Result::None;
            // No CR LF within the longest line: this line can never be
            // served. Report it once and drop it through its end.
            m_discarding = true;
            KeepTrailingCR(m_pending);
            return Result::TooLong;
        }
        // A CR LF beyond kMaxLineBody means the line exceeds kReceiveBufferSize; it is still
        // erased, so the next call starts at the following line.
        bool tooLong = end > kMaxLineBody;
        line.assign(m_pending, 0, end);
        m_pending.erase(0, end + 2);
        if (tooLong) {
            line.clear();
            return Result::TooLong;
        }
        // The first CR LF ends the line, so any CR still in the body is a bare CR.
        if (line.find('\r') != std::string::npos) {
            line.clear();
            return Result::Malformed;
        }
        return Result::Line;
    }
}

LineFault SplitCommandLine(const std::string& line, std::string& command, std::string& argument) {
    command.clear();
    argument.clear();
    if (std::any_of(line.begin(), line.end(), IsControlCharacter)) return LineFault::Syntax;
    size_t space = line.find(' ');
    std::string word = line;
    std::string rest;
    if (space != std::string::npos) {
        rest = line.substr(space + 1);
        // The argument is checked before the command word is cut, so an over-long argument is
        // refused with both outputs left empty.
        if (rest.size() >= kArgumentBufferSize) return LineFault::TooLong;
        word = line.substr(0, space);
    }
    // The word is cut, not refused: a 100-byte word keeps its first 63 bytes.
    if (word.size() > kMaxCommandLength) word.resize(kMaxCommandLength);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    command = std::move(word);
    argument = std::move(rest);
    return LineFault::None;
}
