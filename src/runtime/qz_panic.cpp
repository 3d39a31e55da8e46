#include "runtime/qz_panic.h"

#include <sys/time.h>
#include <unistd.h>
#include <x86intrin.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/qz_log.h"

namespace {
std::atomic<int> panic_flag;
std::atomic<qz_uint64_t> panic_msec;
std::atomic<qz_uint64_t> panic_tsc;
std::atomic<qz_panic_exception_cb_t> exception_cb;
std::atomic<qz_panic_report_fn_t> report_fn;

// Crash record (in place of the appliance's dump file, which is a real
// kernel interface on Linux and is never touched): the message on standard
// error, written without allocating.
void write_crash_record(const char *msg)
{
    static const char head[] = "PANIC: ";
    ssize_t r = write(STDERR_FILENO, head, sizeof(head) - 1);
    r = write(STDERR_FILENO, msg, std::strlen(msg));
    r = write(STDERR_FILENO, "\n", 1);
    (void)r;
}
}  // namespace

void qz_panic_set_exception_cb(qz_panic_exception_cb_t cb) { exception_cb.store(cb); }
qz_panic_exception_cb_t qz_panic_get_exception_cb(void) { return exception_cb.load(); }
void qz_panic_set_report_fn(qz_panic_report_fn_t fn) { report_fn.store(fn); }
qz_bool_t qz_panic_in_progress(void) { return panic_flag.load(std::memory_order_relaxed); }
qz_uint64_t qz_panic_time_msec(void) { return panic_msec.load(); }
qz_uint64_t qz_panic_cycles(void) { return panic_tsc.load(); }

void qz_panic_prepare(void) {}

int qz_backtrace_capture(void *) { return -1; }

void qz_panic(const char *fmt, ...)
{
    // Marked first: a panic raised from inside the log line or a callback
    // below must not recurse.
    if (panic_flag.exchange(1) != 0)
        abort();

    panic_tsc.store(__rdtsc());
    struct timeval tv;
    panic_msec.store(gettimeofday(&tv, nullptr) == 0
                         ? static_cast<qz_uint64_t>(tv.tv_sec) * 1000 + static_cast<qz_uint64_t>(tv.tv_usec) / 1000
                         : 0);

    char msg[2048];
    msg[0] = '\0';
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        qz_vsnprintf(msg, sizeof(msg), fmt, ap);
        va_end(ap);
    }
    // First on standard error, so the message survives a callback that dies.
    write_crash_record(msg);
    if (fmt != nullptr)
        qz_log(0, QZ_LOG_ERR, "MSG-INTRNL-00001", "PANIC: %s", msg);
    if (qz_panic_exception_cb_t cb = exception_cb.load())
        cb();
    if (qz_panic_report_fn_t fn = report_fn.load())
        fn(msg);
    abort();
}

int qz_printbuf(char *buf, size_t len, size_t *pos, const char *fmt, ...)
{
    if (*pos >= len)
        QZ_PANIC_TEXT("*pos >= len");
    size_t room = len - *pos;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf + *pos, room, fmt, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < room) {
        *pos += static_cast<size_t>(n);
        return 0;
    }
    buf[len - 1] = '\0';
    *pos = len - 1;
    return -1;
}
