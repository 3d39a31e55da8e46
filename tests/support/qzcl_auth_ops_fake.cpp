#include "support/qzcl_auth_ops_fake.h"

#include <mutex>

namespace {
std::mutex g_ssl_ctx_mutex;
}

std::atomic<int> qzcl_auth_ops_fake::locks_{0};

qzcl_auth_ops_fake::qzcl_auth_ops_fake() : ops_{}
{
    ops_.magic = QZCL_AUTH_OPS_MAGIC;
    ops_.ssl_ctx_lock = lock;
    ops_.ssl_ctx_unlock = unlock;
    qzcl_auth_ops_register(&ops_);
}

qzcl_auth_ops_fake::~qzcl_auth_ops_fake() { qzcl_auth_ops_register(nullptr); }

void qzcl_auth_ops_fake::lock()
{
    g_ssl_ctx_mutex.lock();
    locks_++;
}

void qzcl_auth_ops_fake::unlock() { g_ssl_ctx_mutex.unlock(); }
