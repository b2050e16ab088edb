// Read-only view of the calling thread's socket registry, for tests only.
//
// Production code has no use for it and must not include it. All members
// look at the calling thread's registry.
#pragma once

#include <cstddef>
#include <cstdint>

class CWinsockBase;

struct CSocketRegistryTestHook {
    static int ReferenceCount();
    // False once the last reference is gone (map and handle table freed).
    static bool IsAllocated();
    static int HandleCount();
    static int HandleCapacity();
    // Slot `index` of the handle table (0 when out of range).
    static uint64_t Slot(int index);
    // The object registered under `key`, or null.
    static CWinsockBase* Owner(uint64_t key);
    static size_t MapSize();
};
