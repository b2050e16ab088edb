/*
 * Shared plumbing for the fuzz targets: one-time logging set-up, a per-process scratch folder,
 * redirection of the program and per-user folders into it, file helpers, an invariant check that
 * aborts, and a byte reader. The scratch folder is a function-local static, so it is made on first
 * use and removed at normal exit. The check is also used by the folder and file helpers, so a
 * failed set-up aborts too.
 */
#include "FuzzSupport.h"

#include "platform/Paths.h"

#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fuzz {

void QuietLogging() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%d %p [%x] %c %m%n"));
        // The appender truncates rather than appends, and the level is set to all so every log
        // statement is formatted before it is discarded.
        auto appender = std::make_shared<log4cxx::FileAppender>(layout, LOG4CXX_STR("/dev/null"), false);
        auto root = log4cxx::Logger::getRootLogger();
        root->removeAllAppenders();
        root->addAppender(appender);
        root->setLevel(log4cxx::Level::getAll());
    });
}

namespace {

struct CScratch {
    std::string path;
    CScratch() {
        std::error_code error;
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", error) ? std::filesystem::path("/dev/shm")
                                                             : std::filesystem::temp_directory_path();
        // The process id keeps parallel fuzzer processes apart; removing first clears anything
        // left under the same id.
        path = (base / ("vantrell-fuzz-" + std::to_string(::getpid()))).string();
        std::filesystem::remove_all(path, error);
        // Each call taking an error code resets it on success, so only this call's failure reaches
        // the check.
        std::filesystem::create_directories(path, error);
        Check(!error, "the scratch folder can be made", path);
    }
    ~CScratch() { RemoveTree(path); }
};

}  // namespace

const std::string& ScratchFolder() {
    // An abort skips this destructor, so a crashing run leaves its folder behind.
    static CScratch scratch;
    return scratch.path;
}

void UseScratchProgramFolder() {
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string& folder = ScratchFolder();
        ::setenv("VANTRELL_HOME", folder.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
        platform::SetProgramFolder(folder);
    });
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    file.close();
    // The stream is tested after close, so a failed flush also counts as a failure.
    Check(static_cast<bool>(file), "the input file can be written", path);
}

void RemoveTree(const std::string& folder) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

void Check(bool holds, const char* what, const std::string& detail) {
    if (holds) return;
    // The detail as printable text: the bytes that broke it are often
    // control characters or NULs.
    std::string shown;
    for (const char c : detail) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped as well, so every backslash in the output starts an escape; for
        // example, byte 0x0A shows as \x0a.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            shown += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
            shown += escaped;
        }
    }
    std::fprintf(stderr, "invariant broken: %s\n  %s\n", what, shown.c_str());
    std::abort();
}

uint8_t CInput::Byte() { return m_position < m_size ? static_cast<uint8_t>(m_data[m_position++]) : 0; }

std::string CInput::Until(char separator) {
    if (Empty()) return {};
    size_t end = m_position;
    while (end < m_size && m_data[end] != separator) ++end;
    std::string piece(m_data + m_position, end - m_position);
    // The position moves past the separator only when one was found; for "ab\ncd", the first call
    // gives "ab" and the second gives "cd" and ends at the end.
    m_position = end < m_size ? end + 1 : end;
    return piece;
}

std::string CInput::Rest() {
    if (Empty()) return {};
    std::string rest(m_data + m_position, m_size - m_position);
    m_position = m_size;
    return rest;
}

}  // namespace fuzz
