/*
 * Test helpers: a private temporary folder that deletes itself, file access relative to it, a
 * polling wait, and an environment variable set for one scope.
 */
#include "support/Sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

CSandbox::CSandbox() {
    std::string pattern = (fs::temp_directory_path() / "vantrell-test-XXXXXX").string();
    // mkdtemp replaces the Xs in place and creates the folder, so m_path is unique and already
    // exists.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

CSandbox::~CSandbox() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable first.
    for (auto it = fs::recursive_directory_iterator(m_path, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // The error_code overloads keep the destructor from throwing. The added owner rights let
        // remove_all delete entries inside read-only folders.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(m_path, ec);
}

void CSandbox::Write(const std::string& name, const std::string& content) const {
    fs::path path = fs::path(m_path) / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

std::string CSandbox::Read(const std::string& name) const {
    std::ifstream in(fs::path(m_path) / name, std::ios::binary);
    std::ostringstream s;
    // A missing file leaves the stream failed, so the result is empty.
    s << in.rdbuf();
    return s.str();
}

bool WaitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so even a zero time-out evaluates the predicate once.
    return predicate();
}

CScopedEnv::CScopedEnv(const char* name, const std::string& value) : m_name(name) {
    if (const char* old = std::getenv(name)) {
        m_had = true;
        m_old = old;
    }
    ::setenv(name, value.c_str(), 1);
}

CScopedEnv::~CScopedEnv() {
    // A variable that was unset before is unset again rather than left empty.
    if (m_had)
        ::setenv(m_name.c_str(), m_old.c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

std::string SourceDir() {
    const char* dir = std::getenv("VANTRELL_SOURCE_DIR");
    return dir ? dir : ".";
}
