/*
 * Fills the process-wide machine description once: the processor count from sysconf, the
 * architecture and kernel release from uname, and a name read from the os-release file. Describe
 * joins the name and kernel release; it works on text alone, so the file reading in the
 * constructor and the parsing stay apart.
 */
#include "core/SystemInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace {

// The value of `key` in os-release text, without its quotes.
std::string OsReleaseValue(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // The comparison starts at column 0, so key "NAME" matches `NAME="Debian"` but not
        // `PRETTY_NAME=...`. The first matching line wins.
        if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
        std::string value = line.substr(key.size() + 1);
        // Only a matching pair of quotes of at least two characters is stripped: `"Debian"` gives
        // `Debian`, while a lone `"` stays as it is.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return "";
}

}  // namespace

std::string CSystemInfo::Describe(const std::string& osRelease, const std::string& kernelRelease) {
    std::string name = OsReleaseValue(osRelease, "PRETTY_NAME");
    if (name.empty()) name = OsReleaseValue(osRelease, "NAME");
    // Reached when neither key is present, including when no os-release file could be read and the
    // text is empty.
    if (name.empty()) name = "Linux";
    // The kernel release is empty when uname failed, and then the name stands alone.
    return kernelRelease.empty() ? name : name + " (" + kernelRelease + ")";
}

CSystemInfo::CSystemInfo() {
    // sysconf returns -1 on error, and 0 is also refused, so the count is never below 1.
    long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    m_processorCount = count > 0 ? static_cast<uint32_t>(count) : 1;
    struct utsname names;
    std::string kernel;
    if (::uname(&names) == 0) {
        m_architecture = names.machine;
        kernel = names.release;
    }
    std::ifstream file("/etc/os-release");
    if (!file) file.open("/usr/lib/os-release");
    std::ostringstream text;
    text << file.rdbuf();
    m_description = Describe(text.str(), kernel);
}

const CSystemInfo& GetSystemInfo() {
    // A function-local static is built once, on first call, and its initialisation is thread-safe.
    static const CSystemInfo info;
    return info;
}
