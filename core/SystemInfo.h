// What the console shows about the machine, and what the controller asks of
// it: the processor count and architecture, an operating-system family code
// and a description.
//
// One instance per process (GetSystemInfo), filled once; read-only after, so
// any thread may read it.
#pragma once

#include <cstdint>
#include <string>

class CSystemInfo {
public:
    CSystemInfo();

    uint32_t GetProcessorCount() const { return m_processorCount; }
    const std::string& GetArchitecture() const { return m_architecture; }
    // The family codes name Windows releases (1 Windows 95 ... 128 Vista);
    // this system is none of them, so the code is 0.
    uint32_t GetFamily() const { return m_family; }
    // "<PRETTY_NAME of /etc/os-release> (<kernel release>)", e.g.
    // "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)".
    const std::string& GetDescription() const { return m_description; }

    // Builds the description from the text of an os-release file and a
    // kernel release (separated out for tests).
    static std::string Describe(const std::string& osRelease, const std::string& kernelRelease);

private:
    uint32_t m_processorCount = 1;
    std::string m_architecture;
    uint32_t m_family = 0;
    std::string m_description;
};

const CSystemInfo& GetSystemInfo();
