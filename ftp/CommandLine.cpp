#include "ftp/CommandLine.h"

#include <algorithm>

namespace {

// Longest line body that fits the receive buffer together with its CR LF.
constexpr size_t kMaxLineBody = kReceiveBufferSize - 2;

// Keeps only a trailing CR, which may be the first half of the CR LF that
// ends the line being dropped.
void KeepTrailingCR(std::string& pending) {
    bool cr = !pending.empty() && pending.back() == '\r';
    pending.clear();
    if (cr) pending.push_back('\r');
}

std::string UpToNul(const std::string& text) {
    size_t nul = text.find('\0');
    return nul == std::string::npos ? text : text.substr(0, nul);
}

}  // namespace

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
            m_pending.erase(0, end + 2);
            m_discarding = false;
            continue;
        }
        if (end == std::string::npos) {
            if (m_pending.size() < kReceiveBufferSize) return Result::None;
            // No CR LF within a whole receive buffer: this line can never be
            // served. Report it once and drop it through its end.
            m_discarding = true;
            KeepTrailingCR(m_pending);
            return Result::Malformed;
        }
        bool tooLong = end > kMaxLineBody;
        line.assign(m_pending, 0, end);
        m_pending.erase(0, end + 2);
        if (tooLong || line.find('\r') != std::string::npos) {
            line.clear();
            return Result::Malformed;
        }
        return Result::Line;
    }
}

bool SplitCommandLine(const std::string& line, std::string& command, std::string& argument) {
    command.clear();
    argument.clear();
    size_t space = line.find(' ');
    std::string word = line;
    std::string rest;
    if (space != std::string::npos) {
        rest = line.substr(space + 1);
        if (rest.size() >= kArgumentBufferSize) return false;
        word = line.substr(0, space);
    }
    word = UpToNul(word);
    if (word.size() > kMaxCommandLength) word.resize(kMaxCommandLength);
    std::transform(word.begin(), word.end(), word.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    command = std::move(word);
    argument = UpToNul(rest);
    return true;
}
