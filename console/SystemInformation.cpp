/*
 * Reads the processor's vendor, family and model through CPUID, maps them to a display name, and
 * builds the lines the console logs about the machine. ReadProcessorId feeds its vendor, family
 * and model into ProcessorName, and the caller puts the resulting name into a CSystemDescription
 * for SystemInformationLines. On builds that are not x86, ReadProcessorId returns an empty vendor,
 * which ProcessorName maps to "Unknown".
 */
#include "console/SystemInformation.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <cstring>

CProcessorId ReadProcessorId() {
    CProcessorId id;
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // Leaf 0 fails only where CPUID is unavailable; the id then keeps its empty vendor and zero
    // family and model. On success EAX holds the highest leaf supported, which is checked before
    // leaf 1 is asked.
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return id;
    // The vendor string is spread over EBX, EDX and ECX, in that order.
    char vendor[13] = {};
    std::memcpy(vendor, &ebx, 4);
    std::memcpy(vendor + 4, &edx, 4);
    std::memcpy(vendor + 8, &ecx, 4);
    id.vendor = vendor;
    if (eax >= 1 && __get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        // Bits 4-7 are the model and bits 8-11 the family: for EAX 0x6A5, model = (0x6A5 >> 4) &
        // 0xF = 10 and family = (0x6A5 >> 8) & 0xF = 6.
        id.model = (eax >> 4) & 0xF;
        id.family = (eax >> 8) & 0xF;
    }
#endif
    return id;
}

namespace {

std::string AmdName(unsigned family, unsigned model) {
    switch (family) {
        case 4: return "AMD Am486";
        case 5:
            // Models 4 and 5 of family 5 fall through every test to the empty name.
            if (model <= 3) return "AMD K5";
            if (model == 6 || model == 7) return "AMD K6";
            if (model == 8) return "AMD K6-2";
            if (model >= 9) return "AMD K6-3";
            return "";
        case 6: return "AMD ATHLON";
        default: return "";
    }
}

std::string IntelName(unsigned family, unsigned model) {
    switch (family) {
        case 4:
            switch (model) {
                case 0:
                case 1: return "Intel 486DX";
                case 2: return "Intel 486SX";
                case 3: return "Intel 486DX2";
                case 4: return "Intel 486SL";
                case 5: return "Intel 486SX2";
                case 7: return "Intel 486DX2E";
                case 8: return "Intel 486DX4";
                default: return "Intel";
            }
        case 5:
            if (model >= 1 && model <= 3) return "Intel Pentium";
            if (model == 4) return "Intel Pentium MMX";
            return "Intel";
        case 6:
            switch (model) {
                case 1: return "Intel Pentium Pro";
                case 3:
                case 5: return "Intel Pentium II";
                case 6: return "Intel Celeron";
                case 7: return "Intel Pentium III";
                case 13: return "Intel Pentium M";
                case 14: return "Intel Core";
                case 15: return "Intel Core 2";
                default: return "Intel";
            }
        case 7: return "Intel Itanium";
        case 15: return "Intel Pentium IV";
        default: return "Intel";
    }
}

}  // namespace

std::string ProcessorName(const std::string& vendor, unsigned family, unsigned model) {
    // Vendors are matched exactly, case included; an empty vendor from a non-x86 build ends in
    // "Unknown".
    if (vendor == "AuthenticAMD") return AmdName(family, model);
    if (vendor == "GenuineIntel") return IntelName(family, model);
    if (vendor == "CyrixInstead") return "Cyrix";
    if (vendor == "CentaurHauls") return "Centaur";
    return "Unknown";
}

// The order is fixed. Without additional info and without a service install there are six lines;
// with both there are eight, the blank separators included.
std::vector<std::string> SystemInformationLines(const CSystemDescription& system) {
    std::vector<std::string> lines;
    lines.push_back("System: " + system.processorName);
    lines.push_back("Number of Processors: " + std::to_string(system.processorCount));
    lines.push_back("Operating System: " + system.operatingSystem);
    if (!system.additionalInfo.empty()) lines.push_back("Additional Info: " + system.additionalInfo);
    lines.push_back("");
    lines.push_back("Vantrell FTP Server started on '" + system.hostName + "'");
    lines.push_back("");
    if (system.serviceInstalled) {
        lines.push_back(system.serviceMode ? "Installed as a service - started from the SCM"
                                           : "Installed as a service - not started from the SCM");
    }
    // The list always ends with a blank line, whatever the service state.
    lines.push_back("");
    return lines;
}
