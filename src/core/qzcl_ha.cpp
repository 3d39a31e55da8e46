// The HA recovery log and HA messages, the list of HA appliances, and the
// retained data of HA files with the sync points that release it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/qzcl_ha.h"
#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "platform/plat.h"
#include "platform/plat_syslog.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

namespace {
// ---- The log's directory ----

// The directory setting and whether the next message is the first into
// it; the mutex is innermost (messages are written under other locks).
std::mutex g_log_mu;
std::string g_log_dir; // empty: the default
bool g_log_first = true;

std::string default_log_dir()
{
    const char *tmp = std::getenv("TMPDIR");
    // A relative or unset TMPDIR falls back to /tmp. With TMPDIR "/var/tmp/" and user id 1000 the
    // result is "/var/tmp/stravo-1000"; the id keeps users apart in a shared directory.
    std::string base = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/stravo-" + std::to_string(static_cast<unsigned long>(geteuid()));
}

// The caller holds g_log_mu, which guards the setting.
std::string log_dir_locked() { return g_log_dir.empty() ? default_log_dir() : g_log_dir; }

// The Windows event of the first message, as one system-log message.
void report_first_use(const std::string &dir, const std::string &path)
{
    // The mkdir also serves as the test for an earlier use: EEXIST takes the branch that names
    // just the log file. Its errno is saved at once because later calls may change it.
    int made = mkdir(dir.c_str(), 0700);
    int saved = errno;
    // Each piece is cut at 79 characters. The text before the created directory takes 37 of them,
    // so at most 42 characters of its path reach the system log.
    char a[80], b[80];
    int priority = LOG_INFO;
    std::string text = "A Orvalta Stravo HA Failover occurred.";
    if (made == 0) {
        std::snprintf(a, sizeof a, "Stravo HA Failover created directory %s", dir.c_str());
        std::snprintf(b, sizeof b, "The HA Log file is %s", path.c_str());
        text += std::string(" ") + a + " " + b;
    } else if (saved == EEXIST) {
        std::snprintf(b, sizeof b, "The HA Log file is %s", path.c_str());
        text += std::string(" ") + b;
    } else {
        std::snprintf(a, sizeof a, "Stravo HA Failover failed to created directory %s Error = %d", dir.c_str(),
                      saved);
        std::snprintf(b, sizeof b, "Stravo HA Failover logging is disabled.");
        text += std::string(" ") + a + " " + b;
        priority = LOG_ERR;
    }
    plat_syslog(priority, QZCL_HA_EVENT_SOURCE, text.c_str());
}

// The log file opened for one line: only inside a directory of this user
// and only a regular file of this user, never through a symbolic link.
int open_log(const std::string &dir)
{
    int dfd;
    do
        dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (dfd < 0 && errno == EINTR);
    if (dfd < 0)
        return -1;
    // Checked through the open descriptor, and the file is then opened relative to it. Swapping
    // the path for another directory after the check therefore has no effect.
    struct stat st;
    if (fstat(dfd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        close(dfd);
        return -1;
    }
    int fd;
    do
        fd = openat(dfd, QZCL_HA_LOG_NAME, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    close(dfd);
    if (fd < 0)
        return -1;
    // O_CREAT also accepts a file that was there before, so its type and owner are tested after
    // the open as well.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

const char *conn_host(const qzcl_conn_t *c) { return c->nv != nullptr ? c->nv->host : ""; }
} // namespace

// ---- The recovery log ----

void qzcl_HA_set_log_dir(const char *dir)
{
    std::lock_guard<std::mutex> g(g_log_mu);
    g_log_dir = dir != nullptr ? dir : "";
    // The next message then creates the new directory and reports it, as the very first one did. A
    // null or empty dir goes back to the default.
    g_log_first = true;
}

void qzcl_HA_log_path(char *buf, size_t size, int dir_only)
{
    std::string dir;
    {
        std::lock_guard<std::mutex> g(g_log_mu);
        dir = log_dir_locked();
    }
    std::string p = dir_only ? dir : dir + "/" + QZCL_HA_LOG_NAME;
    qz_safe_strncpy(buf, p.c_str(), size);
}

void qzcl_HA_failover_vlog(const char *fmt, va_list ap)
{
    std::string dir;
    bool first;
    {
        // The flag is read and cleared in one hold of the mutex, so one message alone makes the
        // report. The mkdir and the system log call follow outside the lock.
        std::lock_guard<std::mutex> g(g_log_mu);
        dir = log_dir_locked();
        first = g_log_first;
        g_log_first = false;
    }
    if (first)
        report_first_use(dir, dir + "/" + QZCL_HA_LOG_NAME);

    time_t now = time(nullptr);
    struct tm tmv;
    char when[64] = "";
    if (localtime_r(&now, &tmv) != nullptr)
        (void)strftime(when, sizeof when, "%m/%d/%y %H:%M:%S", &tmv);
    // At most 1,023 characters of message, one trailing newline dropped.
    char msg[1024];
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    size_t n = std::strlen(msg);
    if (n > 0 && msg[n - 1] == '\n')
        msg[n - 1] = '\0';
    char line[1096];
    int len = std::snprintf(line, sizeof line, "HA-%llu (%llu) %s %s\n", static_cast<unsigned long long>(getpid()),
                            qz_log_thread_id(), when, msg);
    if (len < 0)
        return;
    // snprintf returns the length it wanted, which may exceed the buffer. Then len becomes 1095
    // and the last kept character, at index 1094, is overwritten with a newline so that the next
    // line does not run into this one.
    if (static_cast<size_t>(len) >= sizeof line) {
        len = static_cast<int>(sizeof line - 1);
        line[len - 1] = '\n';
    }
    // Opened anew for each message and closed again below, so no descriptor is kept. If the open
    // fails the message is dropped, as logging must not make a recovery fail.
    int fd = open_log(dir);
    if (fd < 0)
        return;
    // The lock never waits: the line is one write on an append descriptor
    // and stays whole without it.
    struct flock lk;
    std::memset(&lk, 0, sizeof lk);
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    bool locked = plat_fcntl_lock(fd, F_SETLKW, &lk) == 0;
    ssize_t w;
    do
        w = write(fd, line, static_cast<size_t>(len));
    while (w < 0 && errno == EINTR);
    if (locked) {
        lk.l_type = F_UNLCK;
        (void)plat_fcntl_lock(fd, F_SETLKW, &lk);
    }
    while (close(fd) != 0 && errno == EINTR) {
    }
}

void qzcl_HA_failover_log(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    qzcl_HA_failover_vlog(fmt, ap);
    va_end(ap);
}

void qzcl_HA_msg(const char *func, qzcl_conn_t *conn, const char *fmt, ...)
{
    // Formatted once, to at most 255 characters, and the same text then goes to the log file, the
    // trace ring and, with a connection given, the connection's own log and the general one.
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    qzcl_HA_failover_log("%s() %s", func, text);
    // The trace ring, while it is on, keeps a copy in its line form (the
    // sink adds the newline).
    if (qz_log_ring_fn_t ring = qz_log_get_ring_sink()) {
        const unsigned pid = static_cast<unsigned>(getpid());
        const unsigned long long tid = qz_log_thread_id();
        // Large enough for the longest case: 12 characters for a ten-digit process id in brackets,
        // 22 for a 20-digit thread id, 2 spaces and 255 of text make 291, plus the terminator.
        char line[300];
        std::snprintf(line, sizeof line, "[%5u] [%llu] %s", pid, tid, text);
        ring(pid, tid, line);
    }
    if (conn != nullptr) {
        // The text holds paths and appliance texts: never a format.
        qzcl_log_qzr_msg(conn, 2, 0, text);
        qz_log(0, 0, nullptr, "%s", text);
    }
}

// ---- The appliance list ----

namespace {
// The caller holds ha_mutex. List elements are cast straight to entries, so the link has to remain
// the first member of the entry.
qzcl_ha_qzr_entry_t *find_entry_locked(const char *host)
{
    for (dl_elem_t *e = qzcl->ha_list.head; e != nullptr; e = e->next) {
        auto *q = reinterpret_cast<qzcl_ha_qzr_entry_t *>(e);
        if (std::strncmp(q->host, host, 256) == 0)
            return q;
    }
    return nullptr;
}

qzcl_ha_qzr_entry_t *new_entry(const char *host)
{
    auto *q = static_cast<qzcl_ha_qzr_entry_t *>(qz_malloc(sizeof(qzcl_ha_qzr_entry_t), QZ_MTYPE_BUF));
    if (q == nullptr)
        return nullptr;
    std::memset(q, 0, sizeof *q);
    qz_safe_strncpy(q->host, host, sizeof q->host);
    return q;
}
} // namespace

void qzcl_HA_insert_qzr_list_entry(qz_int32_t cd)
{
    if (cd < 0 || cd >= QZCL_MAX_CONNS)
        return;
    qzcl_conn_t *conn = &qzcl->conn[cd];
    const char *host = conn_host(conn);
    qz_mutex_lock(&qzcl->ha_mutex);
    // A host already listed keeps its entry unchanged; its HA state and node names are not fetched
    // again.
    if (find_entry_locked(host) != nullptr) {
        qz_mutex_unlock(&qzcl->ha_mutex);
        return;
    }
    qzcl_ha_qzr_entry_t *q = nullptr;
    // At the limit the first entry from the head that is not busy is unlinked and its memory
    // reused for the new host. When all are busy a new entry is allocated and the list grows past
    // the limit, since a busy entry must not be taken from its user.
    if (qzcl->ha_list.count >= QZCL_HA_LIST_MAX) {
        for (dl_elem_t *e = qzcl->ha_list.head; e != nullptr; e = e->next) {
            auto *old = reinterpret_cast<qzcl_ha_qzr_entry_t *>(e);
            if (__atomic_load_n(&old->busy, __ATOMIC_ACQUIRE) != 0)
                continue;
            qz_log(0, QZ_LOG_WARNING, nullptr, "%s HA QZR list is getting too big, Deleting the oldest entry %s.",
                   __func__, old->host);
            dl_remove_elem(&qzcl->ha_list, e);
            q = old;
            std::memset(q, 0, sizeof *q);
            qz_safe_strncpy(q->host, host, sizeof q->host);
            break;
        }
    }
    if (q == nullptr && (q = new_entry(host)) == nullptr) {
        qz_mutex_unlock(&qzcl->ha_mutex);
        qzcl_HA_msg(__func__, nullptr, "%s: qz_malloc() for QZR entry failed", __func__);
        return;
    }
    qzcl_ha_info_t info;
    std::memset(&info, 0, sizeof info);
    info.version = 3;
    if (qzcl_nfs_qzp_ha_info != nullptr) {
        // ha_mutex stays held during this query, so nobody can add the same host between the
        // search above and the enqueue below. If the query fails the entry is still added, with HA
        // off and empty node names; an appliance that does not support it causes no message.
        if (qz_err_t *err = qzcl_nfs_qzp_ha_info(conn, &info)) {
            if (qz_errno(err) != QZ_ERR_NOT_SUPPORTED)
                qzcl_HA_msg(__func__, nullptr, "qzcl_nfs_qzp_ha_info() failed %d (%s) for QZR %s", qz_errno(err),
                            err->msg, host);
        } else {
            // The record's third word says whether HA is enabled (as the
            // open reads it); the node names are its two texts.
            q->ha = info.local_state ? 1 : 0;
            static_assert(sizeof q->node1 <= sizeof info.local_text && sizeof q->node2 <= sizeof info.remote_text);
            std::memcpy(q->node1, info.local_text, sizeof q->node1);
            std::memcpy(q->node2, info.remote_text, sizeof q->node2);
            // The copies are cut to the size of the fields and may lack a terminator.
            q->node1[sizeof q->node1 - 1] = q->node2[sizeof q->node2 - 1] = '\0';
        }
    }
    dl_enqueue(&qzcl->ha_list, &q->link);
    qz_mutex_unlock(&qzcl->ha_mutex);
}

qzcl_ha_qzr_entry_t *qzcl_HA_get_qzr_list_entry(const char *host)
{
    // The caller holds ha_mutex, and keeps it while it uses the entry unless it marks the entry
    // busy: an idle one can be recycled for another host by qzcl_HA_insert_qzr_list_entry.
    if (qzcl_ha_qzr_entry_t *q = find_entry_locked(host))
        return q;
    qzcl_HA_msg(__func__, nullptr, "QZR %s was not in HA Recovery list. Add it.", host);
    qzcl_ha_qzr_entry_t *q = new_entry(host);
    if (q == nullptr) {
        qzcl_HA_msg(__func__, nullptr, "%s: qz_malloc() for QZR entry failed", __func__);
        return nullptr;
    }
    // Taken to have HA without asking the appliance; the node names stay empty. No old entry is
    // evicted here, so the list may pass its limit.
    q->ha = 1;
    dl_enqueue(&qzcl->ha_list, &q->link);
    return q;
}

qz_uint32_t qzcl_HA_qzr_list_count(void)
{
    qz_mutex_lock(&qzcl->ha_mutex);
    qz_uint32_t n = qzcl->ha_list.count;
    qz_mutex_unlock(&qzcl->ha_mutex);
    return n;
}

// ---- Retained data and sync points ----

void qzcl_HA_free_bufs(qzcl_file_t *file)
{
    if (file == nullptr)
        return;
    // Takes qzcl->mutex itself, so it is called without it. The synthetic parameters are freed
    // outright, while the data buffers go back to the shared free list and the sequence restarts
    // at 0.
    qz_mutex_lock(&qzcl->mutex);
    for (dl_elem_t *e; (e = _dl_dequeue(&file->ha_synth_parms)) != nullptr;)
        qz_free(e);
    for (dl_elem_t *e; (e = _dl_dequeue(&file->ha_bufs)) != nullptr;)
        qzcl_append_to_free_list(qzcl_buf_from_elem(e));
    __atomic_store_n(&file->ha_seq, 0u, __ATOMIC_RELEASE);
    qz_mutex_unlock(&qzcl->mutex);
}

// The mutex covers only the search. The returned buffer remains valid until the file's retained
// data is released, which the caller must rule out while using it.
qzcl_buf_t *qzcl_HA_get_buf_by_seq(qzcl_file_t *file, qz_uint32_t seq)
{
    qzcl_buf_t *found = nullptr;
    qz_mutex_lock(&qzcl->mutex);
    for (dl_elem_t *e = file->ha_bufs.head; e != nullptr && found == nullptr; e = e->next)
        if (qzcl_buf_from_elem(e)->ha_seq == seq)
            found = qzcl_buf_from_elem(e);
    qz_mutex_unlock(&qzcl->mutex);
    return found;
}

void qzcl_HA_sync_point(qzcl_file_t *file, qz_uint64_t size)
{
    if (file == nullptr)
        return;
    // Everything up to size is now held by the appliance, so the copies kept for a replay and the
    // stored verifier can go. size becomes the base for the next check in qzcl_HA_sync_file_at.
    qzcl_HA_free_bufs(file);
    qzcl_reset_writeverf(file);
    file->ha_synced_offset = size;
}

qz_uint64_t qzcl_HA_retained_end(qzcl_file_t *file)
{
    qz_uint64_t end = 0;
    qz_mutex_lock(&qzcl->mutex);
    for (dl_elem_t *e = file->ha_bufs.head; e != nullptr; e = e->next) {
        const qzcl_buf_t *b = qzcl_buf_from_elem(e);
        // Takes the maximum because the list need not be in offset order. Buffers at 0, 300 and
        // 100 with lengths 100, 50 and 100 give 350; an empty list gives 0.
        if (b->ha_offset + b->ha_len > end)
            end = b->ha_offset + b->ha_len;
    }
    qz_mutex_unlock(&qzcl->mutex);
    return end;
}

// An end of 0 can never raise the expected size, so the check rests on what the file itself has
// recorded.
qz_err_t *qzcl_HA_sync_file(qzcl_file_t *file) { return qzcl_HA_sync_file_at(file, 0); }

qz_err_t *qzcl_HA_sync_file_at(qzcl_file_t *file, qz_uint64_t end)
{
    // Messages name the check as callers know it.
    static const char kSyncFunc[] = "qzcl_HA_sync_file";
    if (file == nullptr)
        return nullptr;
    // Stays set for the whole check and is cleared at the end on success and failure alike.
    if (file->qzcp_ctx != nullptr)
        __atomic_store_n(&file->ha_sync_active, 1u, __ATOMIC_RELEASE);
    qzcl_stat_t st;
    std::memset(&st, 0, sizeof st);
    // The caller holds the file (often its write lock): no pin of it here.
    // Inside a recovery the flush may be nested in one the failover cut
    // short, whose buffers are not this check's: only what the replay
    // wrote is committed.  A stored verifier (includes leave one) asks for
    // a COMMIT even without written buffers: its size is the sync point.
    const bool recovering = __atomic_load_n(&file->ha_state, __ATOMIC_ACQUIRE) == 2 &&
                            __atomic_load_n(&file->ha_owner, __ATOMIC_ACQUIRE) == qz_log_thread_id();
    qz_err_t *result = recovering ? nullptr : qzcl_do_sync_write_and_commit(file, 0);
    if (result == nullptr && (recovering || file->writeverf_valid))
        result = qzcl_do_commit(file);
    if (result == nullptr) {
        qzcl_conn_t *c = qzcl_get_conn_from_file(file);
        result = QZ_CALL_OPTIONAL(qzcl_nfs_getattr, &c, &file->nv->fh, &st);
    }
    // A failed flush, commit or attribute query ends up here. The error is passed on but HA stays
    // enabled; only a wrong size turns it off.
    if (result != nullptr) {
        qzcl_HA_msg(kSyncFunc, nullptr, "ERROR: qzcl_fstat() for file %s failed, error = %d", file->nv->path,
                    qz_errno(result));
        qz_log(0, QZ_LOG_ERR, nullptr, "%s", result->msg);
        result = qz_err_fmt(qz_errno(result), "%s", result->msg);
    } else {
        // Data answered FILE_SYNC is retained without a COMMIT (and so
        // without a size from one): the appliance must hold it too.
        qz_uint64_t expected = file->ha_synced_offset;
        // The expected size is the largest of the candidates. With a last sync point of 4096,
        // retained data up to 8192 and end 6000, it is 8192.
        const qz_uint64_t retained = qzcl_HA_retained_end(file);
        if (retained > expected)
            expected = retained;
        if (end > expected)
            expected = end;
        if (file->qzcp_ctx != nullptr && qzcl_qzcp_get_sync_offset != nullptr) {
            qz_uint64_t s = qzcl_qzcp_get_sync_offset(file);
            if (s > expected)
                expected = s;
        }
        // The sizes must be equal: a longer file fails just like a shorter one, because either way
        // the retained data no longer describes what the appliance holds.
        if (st.size == expected) {
            file->ha_synced_offset = st.size;
        } else {
            result = qz_err_fmt(QZ_ERR_CORRUPTED, "sync offset error");
            qz_log(0, 1, nullptr, "%s: disabling HA for file %s - sync offset error. Expected %ld, received %ld",
                   kSyncFunc, file->nv->path, static_cast<long>(expected), static_cast<long>(st.size));
            qzcl_HA_disable_file(file, result);
            result = qz_err_fmt(QZ_ERR_CORRUPTED, "sync offset error");
        }
    }
    // Released whatever the result. After a size mismatch qzcl_HA_disable_file has already emptied
    // the lists, and this second call finds nothing to free.
    qzcl_HA_free_bufs(file);
    qzcl_reset_writeverf(file);
    __atomic_store_n(&file->ha_sync_active, 0u, __ATOMIC_RELEASE);
    return result;
}

void qzcl_HA_disable_file(qzcl_file_t *file, qz_err_t *err)
{
    if (file == nullptr)
        return;
    if (err != nullptr && err->msg[0] != '\0')
        qz_log(0, QZ_LOG_ERR, nullptr, "%s", err->msg);
    // A null err turns HA off without a log line. A file that had it off already is not announced
    // again.
    if (file->ha_enabled && err != nullptr)
        qz_log(0, QZ_LOG_ERR, nullptr, "Stravo HA has been disabled for file %s", file->nv->path);
    // Cleared before the buffers are released, so a reader that still sees HA enabled by this flag
    // is not looking at a file already stripped of its data by this call.
    __atomic_store_n(&file->ha_enabled, 0u, __ATOMIC_RELEASE);
    qzcl_HA_free_bufs(file);
}

void qzcl_HA_get_ctx_idx(qzcl_file_t *file, qz_uint32_t *index, qz_uint32_t *own)
{
    if (file == nullptr || index == nullptr || own == nullptr) {
        qzcl_HA_msg(__func__, nullptr, "ERROR: Null parameter passed.");
        return;
    }
    *index = 65535;
    *own = 0;
    // 65535 stands for no index. The context's own answer comes first; if it is missing, fails or
    // is 65535, the index stored in the file is used and own is set to 1. A stored 0 counts as not
    // set.
    qz_uint32_t idx = 0;
    if (file->qzcp_ctx != nullptr && qzcl_qzcp_get_ctx_idx != nullptr && qzcl_qzcp_get_ctx_idx(file, &idx) == 0 &&
        idx != 65535) {
        *index = idx;
    } else if (file->ha_ctx_idx != 0) {
        *index = file->ha_ctx_idx;
        *own = 1;
    }
}
