// One message to the system log (syslog(3)), with a hook through which
// tests see the message instead of the system log.
#pragma once

#include <syslog.h>

// The hook gets what would have been logged; while one is set nothing
// reaches syslog.
typedef void (*plat_syslog_hook_t)(int priority, const char *ident, const char *text);
// Sets the hook (null: back to syslog); returns the previous one.
plat_syslog_hook_t plat_syslog_set_hook(plat_syslog_hook_t hook);

// Logs `text` as one message at `priority` (LOG_INFO, LOG_ERR, ...) under
// `ident` (the log is opened and closed around the one message).
void plat_syslog(int priority, const char *ident, const char *text);
