// A double of the operations the login and TLS code asks of the layers
// above it: for now the "qzcl ssl ctx mutex" (a plain mutex), registered
// for the double's lifetime.
#pragma once

#include <atomic>

#include "auth/qzcl_auth_ops.h"

class qzcl_auth_ops_fake {
public:
    qzcl_auth_ops_fake();
    ~qzcl_auth_ops_fake();
    qzcl_auth_ops_fake(const qzcl_auth_ops_fake &) = delete;
    qzcl_auth_ops_fake &operator=(const qzcl_auth_ops_fake &) = delete;

    // Times the TLS code took the context mutex.
    static int ssl_ctx_locks() { return locks_.load(); }

private:
    static void lock();
    static void unlock();
    static std::atomic<int> locks_;
    qzcl_auth_ops_t ops_;
};
