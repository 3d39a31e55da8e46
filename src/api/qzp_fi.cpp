#include "api/qzp_fi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "runtime/qz_alloc.h"

namespace {

struct fi_state {
    std::mutex trace_lock;  // the file append, and the path it goes to
    char trace_file[QZP_FI_PATH_LEN];
    char dump_file[QZP_FI_PATH_LEN];
};
fi_state g_fi;
std::atomic<qz_uint32_t> g_fi_mode{0};
std::atomic<qz_uint32_t> g_fi_client_logs{0};  // bit 31: included; low bits: severity
std::atomic<unsigned> g_fi_pid{0};
std::atomic<bool> g_fi_local_dump{false};

// Appends to a file the library owns: created 0600, never through a link,
// never into anything but a regular file. The caller holds the trace lock.
int append_owned(const char *path, const char *text, qz_uint32_t len)
{
    if (path[0] == '\0')
        return -1;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        qz_uint32_t done = 0;
        while (done < len) {
            ssize_t n = write(fd, text + done, len - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<qz_uint32_t>(n);
        }
        rc = done == len ? 0 : -1;
    }
    close(fd);
    return rc;
}

}  // namespace

qz_uint32_t _qzp_fi_mode(void) { return g_fi_mode.load(std::memory_order_relaxed); }

unsigned _qzp_fi_pid(void) { return g_fi_pid.load(std::memory_order_relaxed); }

void _qzp_fi_set(qz_uint32_t mode, const char *trace_file)
{
    std::lock_guard<std::mutex> g(g_fi.trace_lock);
    qz_safe_strncpy(g_fi.trace_file, trace_file, sizeof(g_fi.trace_file));
    g_fi_pid.store(static_cast<unsigned>(getpid()));
    g_fi_mode.store(trace_file != nullptr ? mode : 0);
}

void _qzp_fi_set_client_logs(qz_bool_t include, qz_uint32_t max_sev)
{
    g_fi_client_logs.store((include ? 0x80000000u : 0u) | (max_sev & 0xFFFFu));
}

qz_bool_t _qzp_fi_client_logs_included(qz_uint32_t sev)
{
    qz_uint32_t v = g_fi_client_logs.load(std::memory_order_relaxed);
    return (v & 0x80000000u) != 0 && sev <= (v & 0xFFFFu);
}

int _qzp_fi_trace_append(const char *line, qz_uint32_t len)
{
    std::lock_guard<std::mutex> g(g_fi.trace_lock);
    return append_owned(g_fi.trace_file, line, len);
}

void _qzp_fi_set_dump(qz_bool_t local_dump, const char *dump_file)
{
    std::lock_guard<std::mutex> g(g_fi.trace_lock);
    qz_safe_strncpy(g_fi.dump_file, dump_file, sizeof(g_fi.dump_file));
    g_fi_local_dump.store(local_dump != 0 && dump_file != nullptr);
}

qz_bool_t _qzp_fi_local_dump(void) { return g_fi_local_dump.load(); }

int _qzp_fisl_log_full(const char *text, qz_uint32_t len)
{
    std::lock_guard<std::mutex> g(g_fi.trace_lock);
    return append_owned(g_fi.dump_file, text, len);
}
