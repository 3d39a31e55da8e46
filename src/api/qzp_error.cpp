/*
 * Turns a failure into log lines and ring entries and lets the application read the ring back.
 * _qzp_log_api_error formats the message once, relays it to the connection's appliance and the
 * client log, adds it to the ring while the library is initialised, and may dump the trace.
 * qzp_get_error_info copies the newest entries out, oldest first. The ring mutex guards entries
 * and index, and must not be held when a failure is logged, because logging takes it again.
 */
#include "api/qzp_error.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "api/qzp_frame.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_fisl.h"
#include "runtime/qz_log.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_time.h"
#include "stravo.h"

namespace {

#define QZP_MTYPE_ERR_SCRATCH 36

// Static: it outlives the library's start and end. The mutex is made once
// and kept; entries are taken only between init and shutdown.
struct err_ring {
    // index names the newest entry and moves round the array. wrapped turns 1 when slot 0 is
    // overwritten for the first time; until then the slots above index are empty.
    char entries[QZP_ERR_RING_SLOTS][QZP_ERR_ENTRY_LEN];
    qz_int32_t index = QZP_ERR_RING_SLOTS;  // nothing reported yet
    qz_uint64_t passes = 0;
    qz_uint8_t wrapped = 0;
    qz_mutex_t mutex;
};
err_ring g_err_ring;
std::once_flag g_err_ring_once;
std::atomic<bool> g_err_ring_ready{false};
qz_err_t g_static_err;

// Creates the mutex on first use, so qzp_get_error_info can lock the ring even before
// _qzp_err_ring_init has run.
qz_mutex_t *ring_mutex()
{
    std::call_once(g_err_ring_once, [] { qz_mutex_init(&g_err_ring.mutex, "internal qzp error log list mutex"); });
    return &g_err_ring.mutex;
}

struct ring_guard {
    ring_guard() { qz_mutex_lock(ring_mutex()); }
    ~ring_guard() { qz_mutex_unlock(&g_err_ring.mutex); }
    ring_guard(const ring_guard &) = delete;
    ring_guard &operator=(const ring_guard &) = delete;
};

void ring_add(const char *msg)
{
    char when[32];
    struct timespec ts;
    qz_clock_wall(&ts);
    time_t secs = ts.tv_sec;
    if (ctime_r(&secs, when) == nullptr)
        when[0] = '\0';
    // ctime_r ends its text with a newline, which would split the entry in two.
    when[strcspn(when, "\n")] = '\0';
    unsigned pid = static_cast<unsigned>(getpid());
    unsigned long long tid = qz_log_thread_id();
    // Time, process and thread are collected before the lock, which then covers only the slot
    // update.
    ring_guard g;
    // The first entry finds index 16 and goes to slot 0 with passes 1. The 17th finds 15, returns
    // to slot 0 with passes 2 and sets wrapped.
    if (g_err_ring.index < QZP_ERR_RING_SLOTS - 1) {
        g_err_ring.index++;
    } else {
        g_err_ring.index = 0;
        if (++g_err_ring.passes > 1)
            g_err_ring.wrapped = 1;
    }
    char *slot = g_err_ring.entries[g_err_ring.index];
    // Readers copy whole slots, so the rest of an older, longer message must be cleared.
    std::memset(slot, 0, QZP_ERR_ENTRY_LEN);
    std::snprintf(slot, QZP_ERR_ENTRY_LEN, "[%5u] [%llu] %s\t%s\n", pid, tid, when, msg);
}

// Failures with these codes are logged like the others but do not trigger a trace dump.
bool ships_trace(qz_errno_t e)
{
    switch (e) {
    case 5004: case 5006: case 5008: case 5043: case 5049: case 5056: case 5066:
        return false;
    default:
        return true;
    }
}

qz_bool_t conn_reaches_appliance(const qzp_conn_t *c)
{
    // The index is checked before cd is read through it, and a null connection simply means there
    // is no appliance to send to.
    return c != nullptr && c->hdr.magic == QZP_CONN_MAGIC && c->cur_active_cd >= 0 && c->cur_active_cd < QZP_MAX_CD &&
           c->cd[c->cur_active_cd] >= 0 && c->cd[c->cur_active_cd] < QZP_MAX_CL_CONN;
}

// While the ring is closed the error goes into the static record, so no thread's error stack is
// needed.
qz_err_t *make_err(qz_errno_t code, const char *text)
{
    if (g_err_ring_ready.load())
        return qz_err_fmt(code, "%s", text);
    return _qzp_static_err_fmt(__FILE__, __func__, __LINE__, code, "%s", text);
}

}  // namespace

void _qzp_err_ring_init(void)
{
    (void)ring_mutex();
    g_err_ring_ready.store(true);
}

void _qzp_err_ring_shutdown(void) { g_err_ring_ready.store(false); }

// The appliance gets the line only over a usable connection and only for levels 3, 4 and 6; any
// other level has no prefix and is skipped there. Running out of memory loses the appliance's copy
// but not the client's.
void _qzp_relay_api_log(qzp_conn_t *conn, int level, qz_err_t *err, qz_bool_t to_client, const char *msg)
{
    if (conn_reaches_appliance(conn)) {
        qz_errno_t e = qz_errno(err);
        if (e == 5004 || e == 5006)
            level = 6;
        const char *prefix = level == 3 ? "stravo_api ERROR: %s" : level == 4 ? "stravo_api WARNING: %s"
                             : level == 6 ? "stravo_api INFO: %s" : nullptr;
        if (prefix != nullptr) {
            auto *text = static_cast<char *>(qz_malloc(QZP_ERR_ENTRY_LEN, QZP_MTYPE_ERR_SCRATCH));
            if (text != nullptr) {
                std::snprintf(text, QZP_ERR_ENTRY_LEN, prefix, msg);
                (void)qzcl_log_to_qzos(conn->cd[conn->cur_active_cd], QZP_API_MODULE, level, text);
                qz_free(text);
            }
        }
    }
    if (to_client)
        qz_log_client(level, msg);
}

void _qzp_log_api_error(qzp_conn_t *conn, int level, qz_err_t *err, const char *fmt, ...)
{
    // Allocated because 4156 bytes is a lot for a caller's stack. Without memory the failure is
    // not reported anywhere.
    auto *msg = static_cast<char *>(qz_malloc(QZP_ERR_ENTRY_LEN, QZP_MTYPE_ERR_SCRATCH));
    if (msg == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, QZP_ERR_ENTRY_LEN, fmt, ap);
    va_end(ap);
    _qzp_relay_api_log(conn, level, err, 1, msg);
    // Without the library (no ring mutex in use) the entry is skipped.
    if (g_err_ring_ready.load())
        ring_add(msg);
    qz_free(msg);
    if (_qzp_fisl_is_on() && ships_trace(qz_errno(err)) && conn != nullptr)
        (void)qz_fisl_dump_conn(conn);
}

// All callers share one record, so the next call overwrites the text of the previous one; use the
// result before that.
qz_err_t *_qzp_static_err_fmt(const char *file, const char *func, int line, qz_errno_t code, const char *fmt, ...)
{
    if (code == 0)
        return nullptr;
    qz_err_init_record(&g_static_err, file, func, line, code);
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(g_static_err.msg, sizeof(g_static_err.msg), fmt, ap);
    va_end(ap);
    return &g_static_err;
}

extern "C" QZP_EXPORT int qzp_get_error_info(uint32_t *num_entries, char *error_log_list_app)
{
    static const char *const name = "qzp_get_error_info";
    _qzp_api_set_time();
    if (_qzp_tracing())
        _qzp_api_log("Function: %s, Params: num_entries [%3d]", name,
                     num_entries != nullptr ? static_cast<int>(*num_entries) : 0);
    qz_err_t *err = nullptr;
    if (num_entries == nullptr) {
        err = make_err(5008, "Invalid Input, passed parameter num_entries is NULL");
    } else if (error_log_list_app == nullptr) {
        err = make_err(5008, "Invalid Input, passed parameter error_log_list_app is NULL");
    } else if (*num_entries > QZP_ERR_RING_SLOTS) {
        *num_entries = 0;
        err = make_err(5008, "Invalid Input, specified number of entries is too large");
    } else if (*num_entries == 0) {
        err = make_err(5008, "Invalid Input, specified number of entries is too small");
    } else {
        // The guard ends with this block, before the failure logging below locks the same mutex.
        ring_guard g;
        qz_int32_t i = g_err_ring.index;
        qz_int32_t n = static_cast<qz_int32_t>(*num_entries);
        if (i == QZP_ERR_RING_SLOTS) {
            *num_entries = 0;
        } else {
            char *out = error_log_list_app;
            auto copy = [&](qz_int32_t from, qz_int32_t to) {
                for (qz_int32_t s = from; s <= to; s++, out += QZP_ERR_ENTRY_LEN)
                    std::memcpy(out, g_err_ring.entries[s], QZP_ERR_ENTRY_LEN);
            };
            // Fewer entries exist than were asked for. With index 2 and n 5, slots 0 to 2 are
            // copied and *num_entries becomes 3.
            if (!g_err_ring.wrapped && i + 1 < n) {
                copy(0, i);
                *num_entries = static_cast<uint32_t>(i + 1);
            } else if (i + 1 >= n) {
                // The range does not cross the end of the array: index 9 and n 4 copy slots 6 to
                // 9.
                copy(i - n + 1, i);
            } else {
                // The range crosses the end, so the older part comes first: index 2 and n 5 copy
                // slots 14 and 15, then 0 to 2.
                copy(i - n + 1 + QZP_ERR_RING_SLOTS, QZP_ERR_RING_SLOTS - 1);
                copy(0, i);
            }
        }
    }
    if (err == nullptr && num_entries != nullptr && *num_entries == 0)
        err = make_err(5006, "Invalid Sequence, no errors have been reported");
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed: %s", name, qz_errstr(err));
    return _qzp_log_exit(name, err);
}
