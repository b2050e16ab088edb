// What every fuzz target shares: logging that formats every line and writes
// it nowhere, a scratch folder of the process, the invariant check, and a
// reader that cuts the fuzzer's bytes into the pieces a target needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// Every logger enabled at every level, into an appender that discards the
// lines, so that the code that builds log lines from hostile bytes runs too.
// Idempotent.
void QuietLogging();

// A folder of this process (below /dev/shm when it exists, else the temporary
// folder), made on first use and removed when the process ends.
const std::string& ScratchFolder();

// Makes the scratch folder the program folder and the per-user folder, so
// that nothing a target does (the settings store, the accounts) reaches a
// real installation. Idempotent.
void UseScratchProgramFolder();

// Writes `content` to `path`, replacing the file. Aborts when it cannot: a
// target that cannot set up its input tests nothing.
void WriteFile(const std::string& path, const std::string& content);

// Removes everything below `folder` and the folder itself (no error when it
// is missing).
void RemoveTree(const std::string& folder);

// An invariant of the code under test: when `holds` is false, prints what was
// broken and the input that broke it, then aborts so that the fuzzer keeps
// the input as a crash.
void Check(bool holds, const char* what, const std::string& detail = "");

// The fuzzer's bytes, taken piece by piece from the front.
class CInput {
public:
    CInput(const uint8_t* data, size_t size) : m_data(reinterpret_cast<const char*>(data)), m_size(size) {}

    bool Empty() const { return m_position >= m_size; }
    // The next byte (0 when none is left).
    uint8_t Byte();
    // The bytes up to the next `separator` (which is dropped), or the rest.
    std::string Until(char separator);
    // Everything not taken yet.
    std::string Rest();

private:
    const char* m_data;
    size_t m_size;
    size_t m_position = 0;
};

}  // namespace fuzz
