// Test fixtures shared by every test folder.
#pragma once

#include <chrono>
#include <functional>
#include <string>

// A temporary folder, removed with everything in it when the object dies.
class CSandbox {
public:
    CSandbox();
    ~CSandbox();
    CSandbox(const CSandbox&) = delete;
    CSandbox& operator=(const CSandbox&) = delete;

    const std::string& Path() const { return m_path; }
    std::string File(const std::string& name) const { return m_path + "/" + name; }

    // Writes `content` to the file `name` below the sandbox (folders created).
    void Write(const std::string& name, const std::string& content) const;
    // The content of the file `name` below the sandbox ("" when missing).
    std::string Read(const std::string& name) const;

private:
    std::string m_path;
};

// Polls `predicate` until it holds or `timeout` passes. Returns its last value.
bool WaitFor(const std::function<bool()>& predicate,
             std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sets an environment variable for the lifetime of the object, restoring the
// previous value afterwards.
class CScopedEnv {
public:
    CScopedEnv(const char* name, const std::string& value);
    ~CScopedEnv();
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

private:
    std::string m_name;
    bool m_had = false;
    std::string m_old;
};

// The source tree (for fixture files), from VANTRELL_SOURCE_DIR.
std::string SourceDir();
