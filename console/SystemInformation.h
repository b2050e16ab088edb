// What the console writes to the log about the machine when the server has
// found its host name: the processor, the processor count, the operating
// system, the host name and whether the program is installed as a service.
//
// Free of the toolkit: plain functions over plain values, so that the
// processor table and the lines can be checked without a window.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The processor's identification: the vendor string and the 4-bit family and
// model fields of the version information (the extended fields are left out).
struct CProcessorId {
    std::string vendor;
    unsigned family = 0;
    unsigned model = 0;
};

// This machine's processor; an empty vendor where the processor cannot be
// asked (not an x86 processor).
CProcessorId ReadProcessorId();

// The processor's name by vendor, family and model: "Intel Pentium III",
// "AMD K6-2", ... "Unknown" for a vendor not in the table, and an empty name
// for models of a known vendor that have none.
std::string ProcessorName(const std::string& vendor, unsigned family, unsigned model);

struct CSystemDescription {
    std::string processorName;
    uint32_t processorCount = 1;
    std::string operatingSystem;
    // Further text about the system; no line when empty.
    std::string additionalInfo;
    std::string hostName;
    bool serviceInstalled = false;
    // Whether this process runs as the service.
    bool serviceMode = false;
};

// The log lines, in order, empty lines included.
std::vector<std::string> SystemInformationLines(const CSystemDescription& system);
