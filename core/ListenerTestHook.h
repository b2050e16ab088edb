// Knobs of the listener for tests only; production code must not include it.
#pragma once

struct CListenerTestHook {
    // The next connection id becomes 0 again.
    static void ResetConnectionIds();
    // Replaces the 16-second time-out of WAN detection (milliseconds).
    static void SetWANDetectionTimeoutMs(int timeoutMs);
};
