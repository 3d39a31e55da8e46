// The system-log message of the platform layer.
#include "platform/plat_syslog.h"

#include <atomic>

namespace {
std::atomic<plat_syslog_hook_t> g_hook{nullptr};
} // namespace

plat_syslog_hook_t plat_syslog_set_hook(plat_syslog_hook_t hook)
{
    return g_hook.exchange(hook, std::memory_order_acq_rel);
}

void plat_syslog(int priority, const char *ident, const char *text)
{
    if (text == nullptr)
        return;
    if (plat_syslog_hook_t hook = g_hook.load(std::memory_order_acquire)) {
        hook(priority, ident != nullptr ? ident : "", text);
        return;
    }
    // The text is data, never a format.
    openlog(ident, LOG_PID, LOG_USER);
    syslog(priority, "%s", text);
    closelog();
}
