// An in-process double of the client-core calls the Public API makes: it
// records each call with its arguments and answers with scripted results.
// Its calls are weak definitions, so a build with the real client core
// links that one instead; qzp_core_fake_reset() pulls the double in.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

struct qzp_core_fake {
    struct fisl_send {
        qz_int32_t cd;
        std::string chunk;
    };
    std::mutex mu;
    std::vector<fisl_send> fisl_sends;
    // Sends that succeed before every later one fails with fisl_send_error.
    int fisl_sends_ok = 1 << 30;
    qz_errno_t fisl_send_error = 5010;
    unsigned char fisl_config[32] = {};
    qz_errno_t fisl_config_error = 0;
    std::vector<qz_int32_t> fisl_config_calls;
    // The client parameters' trace-ring switch and size in MiB.
    qz_uint32_t fisl_param_on = 1;
    qz_uint32_t fisl_param_mib = 1;
    qz_errno_t params_error = 0;
    // Client-core file number and its sticky error (0: none).
    qz_int32_t sticky_fd = -1;
    qz_errno_t sticky_error = 0;
    int calls_below = 0;  // any call reaching the double
};

// The double, reset to succeed at everything and record nothing.
qzp_core_fake &qzp_core_fake_reset(void);
qzp_core_fake &qzp_core_fake_get(void);
