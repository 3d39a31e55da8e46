/*
 * Keeps log lines in one memory ring, each stored as the logging thread's tag followed by its
 * text, and hands the lines of one tag to a send callback. qz_fisl_init installs the ring and a
 * private copy of the configuration, qz_fisl_vlog appends, and qz_fisl_dump takes the ring out,
 * splits it by tag, sends, and puts the rest back. The shared state sits under one mutex, which is
 * not held during the send.
 */
#include "runtime/qz_fisl.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_mutex.h"

namespace {

constexpr qz_uint32_t kTagLen = sizeof(const void *);
constexpr qz_uint32_t kPathLen = 512;
// Indexed by cfg->kind, so the order must follow the kind numbers; qz_fisl_init takes its upper
// limit from the array's length.
constexpr const char *kKindNames[] = {"CIFS", "STRAVO", "QZFS", "SMS", "TEST"};

// Static for the life of the process: a stop only detaches the ring and the
// running copy, so recorders, shippers and stoppers racing each other never
// reach freed state. Everything below is guarded by `mutex`.
struct fisl_state {
    qz_mutex_t mutex;
    qz_dring_t *ring;  // null while stopped or while a shipment holds it
    qz_fisl_config_t *running;
    qz_uint64_t generation;  // raised by every start
    char path[kPathLen];
    char hostname[64];
};
fisl_state g_fisl;
std::atomic<bool> g_fisl_on{false};  // a hint that spares formatting while off
std::once_flag g_fisl_once;
thread_local const void *t_tag;

qz_mutex_t *fisl_mutex()
{
    std::call_once(g_fisl_once, [] { qz_mutex_init(&g_fisl.mutex, "FISL Mutex"); });
    return &g_fisl.mutex;
}

struct fisl_guard {
    fisl_guard() { qz_mutex_lock(fisl_mutex()); }
    ~fisl_guard() { qz_mutex_unlock(&g_fisl.mutex); }
    fisl_guard(const fisl_guard &) = delete;
    fisl_guard &operator=(const fisl_guard &) = delete;
};

// Needs the mutex, as it writes g_fisl.path. A given directory is joined as it stands: "/tmp/"
// with kind name "CIFS" gives "/tmp/CIFS_fisl", while "/tmp" gives "/tmpCIFS_fisl".
void set_path(const qz_fisl_config_t *cfg, const char *kind_name)
{
    const char *base = "/qzr/var/log/debug/";
    if (cfg->directory != nullptr)
        std::snprintf(g_fisl.path, kPathLen, "%s%s_%s", cfg->directory, kind_name, "fisl");
    else if (cfg->kind == QZ_FISL_KIND_CIFS)
        std::snprintf(g_fisl.path, kPathLen, "%scifs/%s_%s", base, kind_name, "fisl");
    else if (cfg->kind == QZ_FISL_KIND_SMS)
        std::snprintf(g_fisl.path, kPathLen, "%ssm/%s_%s", base, kind_name, "fisl");
    else if (cfg->kind == QZ_FISL_KIND_TEST)
        std::snprintf(g_fisl.path, kPathLen, "%s%s_%s", "lib/test/", kind_name, "fisl");
    else
        std::snprintf(g_fisl.path, kPathLen, "%s%s_%s", base, kind_name, "fisl");
}

// Moves the records tagged `tag` from `from` into `to` (without their tags),
// keeping the others in `from` in their order.
void split_by_tag(qz_dring_t *from, qz_dring_t *to, const void *tag)
{
    qz_uint8_t rec[kTagLen + QZ_FISL_LINE_MAX + 1];
    // Fixed before the loop, because records put back join the same ring and would be met again.
    // Each dequeue frees at least what the put-back needs, so none is evicted. From A1 B1 A2 with
    // tag A, to receives A1 A2 and from keeps B1.
    qz_uint32_t n = qz_dring_rec_count(from);
    for (qz_uint32_t i = 0; i < n; i++) {
        // One byte of room stays for the text's terminator.
        if (qz_dring_deq(from, rec, kTagLen + QZ_FISL_LINE_MAX) != 1)
            break;
        const void *rec_tag;
        std::memcpy(&rec_tag, rec, kTagLen);
        qz_uint16_t text_len = static_cast<qz_uint16_t>(qz_strnlen(reinterpret_cast<char *>(rec) + kTagLen, QZ_FISL_LINE_MAX));
        if (rec_tag == tag)
            (void)qz_dring_enq(to, rec + kTagLen, text_len);
        else
            (void)qz_dring_enq(from, rec, static_cast<qz_uint16_t>(kTagLen + text_len));
    }
}

}  // namespace

void qz_fisl_set_thread_tag(const void *tag) { t_tag = tag; }
const void *qz_fisl_thread_tag(void) { return t_tag; }

qz_bool_t qz_fisl_running(void)
{
    fisl_guard g;
    return g_fisl.running != nullptr;
}

int qz_fisl_init(const qz_fisl_config_t *cfg)
{
    if (cfg == nullptr || cfg->kind >= sizeof(kKindNames) / sizeof(kKindNames[0]) ||
        cfg->buffer_size < QZ_FISL_MIN_SIZE || cfg->buffer_size > QZ_FISL_MAX_SIZE)
        return 0;
    fisl_guard g;
    if (g_fisl.running != nullptr)
        return 0;
    auto *copy = static_cast<qz_fisl_config_t *>(std::calloc(1, sizeof(qz_fisl_config_t)));
    qz_dring_t *ring = qz_dring_alloc(static_cast<qz_uint32_t>(cfg->buffer_size));
    if (copy == nullptr || ring == nullptr) {
        std::free(copy);
        qz_dring_free(ring);
        return 0;
    }
    const char *kind_name = kKindNames[cfg->kind];
    if (cfg->use_gethostname == 0)
        g_fisl.hostname[0] = '\0';
    else if (gethostname(g_fisl.hostname, sizeof(g_fisl.hostname)) != 0)
        std::snprintf(g_fisl.hostname, sizeof(g_fisl.hostname), "%s", "UNKOWN");
    g_fisl.hostname[sizeof(g_fisl.hostname) - 1] = '\0';
    *copy = *cfg;
    copy->kind_name = kind_name;
    copy->spare = nullptr;
    set_path(cfg, kind_name);
    // Points at the static path, so the caller's directory string need not outlive this call.
    copy->directory = g_fisl.path;
    g_fisl.ring = ring;
    g_fisl.running = copy;
    g_fisl.generation++;
    g_fisl_on.store(true);
    return 1;
}

int qz_fisl_shutdown(qz_uint32_t)
{
    qz_dring_t *ring = nullptr;
    qz_fisl_config_t *copy = nullptr;
    {
        fisl_guard g;
        if (g_fisl.running == nullptr)
            return 0;
        ring = g_fisl.ring;
        copy = g_fisl.running;
        g_fisl.ring = nullptr;
        g_fisl.running = nullptr;
        g_fisl_on.store(false);
    }
    qz_dring_free(ring);  // null when a shipment holds it: the shipment frees it
    std::free(copy);
    return 1;
}

int qz_fisl_vlog(qz_uint32_t level, qz_uint32_t, qz_uint32_t, qz_uint32_t, const char *fmt, va_list ap)
{
    // Only saves work; the state is tested again under the mutex, since a stop can come in
    // between.
    if (!g_fisl_on.load(std::memory_order_relaxed) || fmt == nullptr)
        return 0;
    qz_uint8_t rec[kTagLen + QZ_FISL_LINE_MAX + 1];
    std::memcpy(rec, &t_tag, kTagLen);
    char *text = reinterpret_cast<char *>(rec) + kTagLen;
    int n = std::vsnprintf(text, QZ_FISL_LINE_MAX + 1, fmt, ap);
    if (n <= 0)
        return 0;
    // vsnprintf returns the length the full text would have had, so an overlong line is counted as
    // QZ_FISL_LINE_MAX characters.
    qz_uint32_t len = static_cast<qz_uint32_t>(n) > QZ_FISL_LINE_MAX ? QZ_FISL_LINE_MAX : static_cast<qz_uint32_t>(n);
    bool ship = false;
    {
        fisl_guard g;
        const qz_fisl_config_t *cfg = g_fisl.running;
        // A level_limit of 0 means no limit; with 3, level 3 is kept and level 4 dropped.
        if (cfg == nullptr || cfg->mode == 0 || (cfg->level_limit != 0 && level > cfg->level_limit))
            return 0;
        // A shipment holds the ring: lines of that moment are dropped.
        if (g_fisl.ring == nullptr)
            return 0;
        if (qz_dring_enq(g_fisl.ring, rec, static_cast<qz_uint16_t>(kTagLen + len)) != 0)
            return 0;
        // A level 1 line in mode 2 ships at once, but after the guard's block, as qz_fisl_dump
        // takes the mutex itself.
        ship = cfg->mode == 2 && level == 1;
    }
    if (ship)
        (void)_qz_fisl_dump_now();
    return 1;
}

int qz_fisl_log(qz_uint32_t level, qz_uint32_t a, qz_uint32_t b, qz_uint32_t c, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int r = qz_fisl_vlog(level, a, b, c, fmt, ap);
    va_end(ap);
    return r;
}

// Returns the callback's result, 1 when lines matched but no callback is set, and 0 when none
// matched. Matching lines leave the ring whatever the callback returns.
int qz_fisl_dump(qz_uint32_t, void *conn)
{
    qz_dring_t *old = nullptr;
    qz_uint64_t gen = 0;
    qz_uint32_t size = 0;
    qz_fisl_send_fn_t cb = nullptr;
    {
        fisl_guard g;
        const qz_fisl_config_t *cfg = g_fisl.running;
        if (cfg == nullptr || cfg->mode == 0 || g_fisl.ring == nullptr || qz_dring_rec_count(g_fisl.ring) == 0)
            return 0;
        // Detached, the ring is shipped without the mutex held: the send
        // callback may log, and those lines are dropped, not deadlocked on.
        old = g_fisl.ring;
        g_fisl.ring = nullptr;
        // A null ring alone would not prove that the old one may go back: after a stop, a restart
        // and a second dump it is null again, but on behalf of the new start. The generation tells
        // them apart.
        gen = g_fisl.generation;
        size = static_cast<qz_uint32_t>(cfg->buffer_size);
        cb = cfg->send_cb;
    }
    int result = 0;
    // As large as the old ring and filled with records shorter by the tag, so it holds every
    // match.
    qz_dring_t *mine = qz_dring_alloc(size);
    if (mine != nullptr) {
        split_by_tag(old, mine, conn);
        if (qz_dring_rec_count(mine) > 0)
            result = cb != nullptr ? cb(conn, mine) : 1;
        // The callback only borrows this ring and must not keep the pointer.
        qz_dring_free(mine);
    }
    {
        fisl_guard g;
        // Reinstalled with the other connections' lines, unless the
        // facility stopped or restarted meanwhile.
        if (g_fisl.running != nullptr && g_fisl.generation == gen && g_fisl.ring == nullptr) {
            g_fisl.ring = old;
            old = nullptr;
        }
    }
    qz_dring_free(old);
    return result;
}

// Null is refused because it would select the lines of untagged threads, which _qz_fisl_dump_now
// ships.
int qz_fisl_dump_conn(void *conn) { return conn == nullptr ? 0 : qz_fisl_dump(0, conn); }

int _qz_fisl_dump_now(void) { return qz_fisl_dump(0, nullptr); }

// Fills only kind_name, buffer_size and, given a dir buffer, directory. The path is copied out
// because a later start rewrites it.
int qz_fisl_get_config(qz_fisl_config_t *out, char *dir, qz_uint32_t dir_len)
{
    fisl_guard g;
    if (g_fisl.running == nullptr || out == nullptr)
        return 0;
    if (dir != nullptr && dir_len > 0) {
        qz_safe_strncpy(dir, g_fisl.path, dir_len);
        out->directory = dir;
    }
    out->kind_name = g_fisl.running->kind_name;
    out->buffer_size = g_fisl.running->buffer_size;
    return 1;
}
