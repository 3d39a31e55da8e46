// What the connect sequence, the transport set-up and the reconnect share
// inside this layer: the API-deadline bookkeeping of their loops, the busy
// window of the open loops, and the opens themselves.
#pragma once

#include "remote/qzcl_nfs3.h"

// The API deadline of a loop that waits for the appliance.  Without an
// exported call around it (or without an API time-out) there is none.
struct qzcl_api_clock {
    qz_int64_t start;     // the API call's start, 0 outside one
    qz_uint32_t timeout;  // seconds, 0 for none
    qz_int64_t mark;      // the loop's previous mark
    qzcl_api_clock();
    // Logs the progress line while the loop's last pass fitted in the time left.
    void step(const char *func);
    bool passed() const;
    // Whole seconds left, 0 without a deadline or past it.
    qz_uint32_t left() const;
};

// Attempts in windows of 60 seconds: the flag is 1 once 10 fell in one.
struct qzcl_busy_window {
    qz_int64_t window_start = 0;
    qz_uint32_t attempts = 0;
    int flag = 0;
    void count();
};

