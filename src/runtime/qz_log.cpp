/*
 * Builds log lines and routes each to a single receiver: the application's callback if one is
 * registered, otherwise the trace ring. The log calls meet in emit, which reads both receivers
 * from atomic pointers, so they can be changed while other threads log. Alongside it are log
 * objects driven through a table of operations, a trace filter, and stdio wrappers. The bounded
 * formatters report truncation as -1, which emit relies on to place the message behind its prefix.
 */
#include "runtime/qz_log.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/qz_alloc.h"
#include "runtime/qz_atomic.h"
#include "runtime/qz_error.h"
#include "runtime/qz_panic.h"

namespace {
std::atomic<qz_log_cbfn_t> log_cbfn;
std::atomic<qz_log_ring_fn_t> ring_sink;
std::atomic<qz_log_qzos_fn_t> qzos_fn;
qz_trace_config_t shipped_trace_config;  // all zero: nothing is traced

// The process id of the lines, asked of the kernel once per process: a
// forked child asks again (getpid is a system call on every use).
std::atomic<unsigned> cached_pid{0};

unsigned log_pid()
{
    unsigned pid = cached_pid.load(std::memory_order_relaxed);
    if (pid != 0)
        return pid;
    // The static makes the registration happen once, and before the id is first cached, so a later
    // fork always clears the child's copy. Zero means not asked yet.
    static const int registered = pthread_atfork(nullptr, nullptr, [] { cached_pid.store(0); });
    (void)registered;
    pid = static_cast<unsigned>(getpid());
    // Threads racing here store the same value, so relaxed order is enough.
    cached_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

// Builds "[pid] [tid] " + body in one 4098-byte buffer on the caller's
// stack (a line costs no allocation) and routes it.
void emit(int level, const char *fmt, va_list ap, const char *text)
{
    // Nobody listening costs two reads.
    qz_log_cbfn_t cb = log_cbfn.load(std::memory_order_acquire);
    // Each pointer is loaded once, so the null test and the call use the same value. A callback
    // can therefore still receive a line just after it was deregistered.
    qz_log_ring_fn_t ring = ring_sink.load(std::memory_order_acquire);
    if (cb == nullptr && ring == nullptr)
        return;
    unsigned pid = log_pid();
    unsigned long long tid = qz_log_thread_id();

    char line[QZ_LOG_LINE_MAX];
    int n = qz_snprintf_count(line, QZ_LOG_LINE_MAX, "[%5u] [%llu] ", pid, tid);
    // n is the length of the prefix, and the message overwrites its terminator. Process 42 and
    // thread 1234 give "[   42] [1234] ", 15 characters, which leaves 4083 bytes for the message
    // and its terminator.
    if (n >= 0) {
        if (text != nullptr)
            qz_safe_strncpy(line + n, text, QZ_LOG_LINE_MAX - static_cast<size_t>(n));
        else
            qz_vsnprintf(line + n, QZ_LOG_LINE_MAX - static_cast<size_t>(n), fmt, ap);
        if (cb != nullptr)
            cb(level, line);
        else
            ring(pid, tid, line);
    }
}
}  // namespace

qz_trace_config_t *qz_trace_config = &shipped_trace_config;
qz_log_t *global_dbg_log;
qz_log_t *global_gc_log;
qz_log_t *global_storage_log;
qz_log_t *global_odmck_log;

unsigned long long qz_log_thread_id(void)
{
    static thread_local unsigned long long tid = static_cast<unsigned long long>(syscall(SYS_gettid));
    return tid;
}

void qz_vlog(int, int level, const void *, const char *fmt, va_list ap) { emit(level, fmt, ap, nullptr); }

void qz_log(int module, int level, const void *err, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qz_vlog(module, level, err, fmt, ap);
    va_end(ap);
}

void qz_log_client(int level, const char *text)
{
    // An unused placeholder: the text is never null here, so emit copies it and any percent sign
    // in it stays literal.
    va_list none{};
    emit(level, nullptr, none, text != nullptr ? text : "");
}

namespace {
// Moves the slot from `from` to `to`; a slot already at `to` is accepted as
// is, anything else is refused with one warning.
int swap_cbfn(qz_log_cbfn_t from, qz_log_cbfn_t to, const char *fmt, const char *op)
{
    qz_log_cbfn_t cur = from;
    // A failed exchange stores the actual holder in cur. Registering A twice finds A the second
    // time and returns 0; registering B then finds A and returns -1. Deregistering from an empty
    // slot also returns 0.
    if (log_cbfn.compare_exchange_strong(cur, to) || cur == to)
        return 0;
    qz_log(2, QZ_LOG_WARNING, nullptr, fmt, op);
    return -1;
}
}  // namespace

int qz_log_client_register_cbfn(qz_log_cbfn_t cb)
{
    return swap_cbfn(nullptr, cb, "%s: rejecting registration, different cbfn already registered",
                     "qz_log_client_register_cbfn");
}

int qz_log_client_deregister_cbfn(qz_log_cbfn_t cb)
{
    return swap_cbfn(cb, nullptr, "%s: rejecting deregistration, different cbfn registered",
                     "qz_log_client_deregister_cbfn");
}

void qz_log_set_ring_sink(qz_log_ring_fn_t fn) { ring_sink.store(fn, std::memory_order_release); }

qz_log_ring_fn_t qz_log_get_ring_sink(void) { return ring_sink.load(std::memory_order_acquire); }

void qz_log_set_qzos_fn(qz_log_qzos_fn_t fn) { qzos_fn.store(fn, std::memory_order_release); }

qz_err_t *qzcl_log_to_qzos(int conn, int kind, int level, const char *msg)
{
    qz_log_qzos_fn_t fn = qzos_fn.load(std::memory_order_acquire);
    if (fn == nullptr)
        return qz_err_fmt(QZ_ERR_NOT_STARTED, "no client core to reach the appliance's log");
    return fn(conn, kind, level, msg);
}

qz_bool_t qz_trace_enabled(int level, qz_uint32_t mask_a, qz_uint32_t mask_b)
{
    const qz_trace_config_t *c = qz_trace_config;
    if (level > c->level)
        return QZ_FALSE;
    // Two zero masks mean that the level alone decides. Otherwise one shared bit in either pair is
    // enough: 0x6 against a configured 0x4 passes.
    if (mask_a == 0 && mask_b == 0)
        return QZ_TRUE;
    return (mask_a & c->mask_a) != 0 || (mask_b & c->mask_b) != 0;
}

void qz_log_printf(qz_log_t *log, qz_uint32_t, const char *fmt, ...)
{
    // A null log is accepted, so a trace site may pass a global that was never set. Nothing is
    // printed during a panic or once closing has begun.
    if (log == nullptr || qz_panic_in_progress() || log->state != QZ_LOG_STATE_OPEN || log->ops == nullptr ||
        log->ops->vprintf == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    log->ops->vprintf(log, fmt, ap);
    va_end(ap);
}

void qz_log_release(qz_log_t **logp)
{
    qz_log_t *log = *logp;
    if (log == nullptr)
        return;
    *logp = nullptr;
    // The exchange returns the previous state, so only the caller that moves it from open to
    // closing runs close, even when two pointers to the same log are released.
    if (qz_uint32_cmpxchg(&log->state, QZ_LOG_STATE_OPEN, QZ_LOG_STATE_CLOSING) == QZ_LOG_STATE_OPEN &&
        log->ops != nullptr && log->ops->close != nullptr)
        log->ops->close(log);
}

void qz_log_null_init(qz_log_t *log) { log->magic = QZ_LOG_MAGIC_NULL; }

void qz_noop(void) {}

const qz_log_ops_t qz_log_null_ops = {qz_log_null_init, nullptr, nullptr, qz_noop};

void qz_fclose(FILE *f)
{
    errno = 0;
    if (fclose(f) != 0) {
        char buf[256];
        // This variant of strerror_r returns the text and may leave buf untouched, so the returned
        // pointer is what gets printed.
        const char *text = strerror_r(errno, buf, sizeof(buf));
        qz_panic_prepare();
        qz_panic("%s: %s: %d: qz_fclose fails '%s'", __FILE__, __func__, __LINE__, text);
    }
}

int qz_fflush(FILE *f)
{
    errno = 0;
    int r = fflush(f);
    // Only an interrupted flush is repeated, up to ten attempts in all; another error is returned
    // at once.
    for (int i = 1; i < 10 && r != 0 && errno == EINTR; i++) {
        errno = 0;
        r = fflush(f);
    }
    return r;
}

int qz_fprintf(FILE *f, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vfprintf(f, fmt, ap);
    va_end(ap);
    return r;
}

int qz_printf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = vprintf(fmt, ap);
    va_end(ap);
    return r;
}

int qz_vsnprintf_count(char *buf, size_t size, const char *fmt, va_list ap)
{
    if (size == 0)
        return -1;
    int n = vsnprintf(buf, size, fmt, ap);
    buf[size - 1] = '\0';
    // vsnprintf returns the length the whole output needs without its terminator, so a result
    // equal to size is already cut. With size 8, seven characters return 7, while eight return -1
    // and leave the first seven in buf.
    return (n < 0 || static_cast<size_t>(n) >= size) ? -1 : n;
}

// For callers that accept a cut text. As with vsnprintf, ap is used up and must not be read again
// without a fresh va_start or copy.
void qz_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    if (size != 0)
        (void)qz_vsnprintf_count(buf, size, fmt, ap);
}

void qz_snprintf(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qz_vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

int qz_snprintf_count(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = qz_vsnprintf_count(buf, size, fmt, ap);
    va_end(ap);
    return n;
}
