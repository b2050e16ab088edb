/*
 * Converts between the FTP replies the server stores and the plain lines the Messages page edits.
 * ReplyToLines strips each reply line's code, GatherLines joins a field's lines into one text, and
 * LinesToReply puts a code back in front of each line. Each function either stops before its
 * output would reach its limit from MessageText.h or gives nothing.
 */
#include "console/MessageText.h"

std::string ReplyToLines(const std::string& reply) {
    std::string lines;
    size_t start = 0;
    // Example: "220-Hi\r\n220 Bye\r\n" gives "Hi\r\nBye\r\n". A line of four characters or fewer
    // gives an empty line.
    for (size_t end = reply.find("\r\n"); end != std::string::npos; end = reply.find("\r\n", start)) {
        const size_t length = end - start;
        const std::string text = length > 4 ? reply.substr(start + 4, length - 4) : std::string();
        // Room is left for the terminating NUL of the buffer the text fills.
        if (lines.size() + text.size() + 2 >= kMessageReplyLimit) break;
        lines += text;
        lines += "\r\n";
        start = end + 2;
    }
    return lines;
}

namespace {

// The first `count` characters of UTF-8 text (bytes that continue a
// character are never split from it).
std::string FirstCharacters(const std::string& text, size_t count) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool continuation = (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
        // A character is counted at each byte that starts one. When character number `count`
        // (counting from 0) begins, everything before that byte is the result.
        if (!continuation && characters++ == count) return text.substr(0, i);
    }
    return text;
}

}  // namespace

CGatheredLines GatherLines(const std::vector<std::string>& lines) {
    CGatheredLines gathered;
    size_t count = lines.size();
    if (count > 0 && lines.back().empty()) --count;
    for (size_t i = 0; i < count; ++i) {
        const std::string line = FirstCharacters(lines[i], kMessageLineLimit);
        if (gathered.text.size() + line.size() + 1 >= kMessageTextLimit) {
            gathered.truncated = true;
            break;
        }
        gathered.text += line;
        gathered.text += '\n';
    }
    return gathered;
}

std::optional<std::string> LinesToReply(const std::string& gathered, const std::string& code) {
    if (gathered.find('\n') == std::string::npos) return code + " \r\n";
    std::string reply;
    size_t start = 0;
    for (size_t end = gathered.find('\n'); end != std::string::npos; end = gathered.find('\n', start)) {
        // Only the last line gets a space after the code: for "Hi\nBye\n" and code 220 the reply
        // is "220-Hi\r\n220 Bye\r\n".
        const bool last = gathered.find('\n', end + 1) == std::string::npos;
        reply += code;
        reply += last ? ' ' : '-';
        reply.append(gathered, start, end - start);
        reply += "\r\n";
        if (reply.size() >= kMessageReplyLimit) return std::nullopt;
        start = end + 1;
    }
    return reply;
}
