#include "support/qzp_core_fake.h"

#include <cstring>

namespace {
qzp_core_fake *g_fake;
}

qzp_core_fake &qzp_core_fake_get(void)
{
    static qzp_core_fake fake;
    g_fake = &fake;
    return fake;
}

qzp_core_fake &qzp_core_fake_reset(void)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.fisl_sends.clear();
    f.fisl_sends_ok = 1 << 30;
    f.fisl_send_error = 5010;
    std::memset(f.fisl_config, 0, sizeof(f.fisl_config));
    f.fisl_config_error = 0;
    f.fisl_config_calls.clear();
    f.fisl_param_on = 1;
    f.fisl_param_mib = 1;
    f.params_error = 0;
    f.sticky_fd = -1;
    f.sticky_error = 0;
    f.calls_below = 0;
    return f;
}

__attribute__((weak)) qz_err_t *qzcl_send_compressed_fisl_logbuf(qz_int32_t cd, const void *buf)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.calls_below++;
    if (f.fisl_sends_ok <= 0)
        return qz_err_fmt(f.fisl_send_error, "scripted send failure");
    f.fisl_sends_ok--;
    f.fisl_sends.push_back({cd, static_cast<const char *>(buf)});
    return nullptr;
}

__attribute__((weak)) qz_err_t *qzcl_get_fisl_config_by_conn(qz_int32_t cd, void *record32)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.calls_below++;
    f.fisl_config_calls.push_back(cd);
    if (f.fisl_config_error != 0)
        return qz_err_fmt(f.fisl_config_error, "scripted failure");
    std::memcpy(record32, f.fisl_config, sizeof(f.fisl_config));
    return nullptr;
}

__attribute__((weak)) qz_err_t *qzcl_get_params(void *block)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (f.params_error != 0)
        return qz_err_fmt(f.params_error, "scripted failure");
    auto *w = static_cast<qz_uint32_t *>(block);
    w[8] = f.fisl_param_on;
    w[9] = f.fisl_param_mib;
    return nullptr;
}

__attribute__((weak)) qz_err_t *qzcl_get_filep_error(qz_int32_t dfd)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (f.sticky_error == 0 || dfd != f.sticky_fd)
        return nullptr;
    return qz_err_fmt(f.sticky_error, "previous error");
}
