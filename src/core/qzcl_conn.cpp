// Connection slots: set-up, reset for a connect, pins, and the small
// services that read or set slot fields.
#include <cstdio>
#include <cstring>

#include "core/qzcl_core.h"
#include "core/qzcl_remote_calls.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"
#include "runtime/qz_time.h"

namespace {
// Every service here goes through a pin: a shared or exclusive hold on the slot's rwlock, mirrored
// in the pin word so that the mode can be read without the lock. The get calls check that the
// client core is started and the descriptor is in range, take the lock, and only then test that
// the slot is open; the matching put call must follow on each path after a successful get. Slot
// locks and names are made once by the slot set-up, while the per-connect reset clears what an
// earlier connection left in the same slot. The time helpers at the end stand apart and touch no
// slot.
inline bool qzcl_inited() { return __atomic_load_n(&qzcl->inited, __ATOMIC_ACQUIRE) != 0; }

// The checks every pin makes before it touches a lock.
qz_err_t *conn_pin_check(qz_int32_t cd)
{
    // Tested first because the slot locks may not exist before start-up has finished.
    if (!qzcl_inited())
        return qz_err_fmt(QZ_ERR_ILLEGAL, "qzcl not inited");
    // Valid descriptors are 0 to 2047. The value indexes the slot array directly, so a negative
    // one must be refused as well.
    if (cd < 0 || cd >= QZCL_MAX_CONNS)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "max connections exceeded");
    return nullptr;
}
} // namespace

// Takes a shared pin, so several threads may hold one slot at once. On failure *conn is null and
// nothing is held, so the caller must not call qzcl_put_conn.
qz_err_t *qzcl_get_conn(qz_int32_t cd, qzcl_conn_t **conn)
{
    *conn = nullptr;
    if (qz_err_t *err = conn_pin_check(cd))
        return err;
    qzcl_conn_t *c = &qzcl->conn[cd];
    qz_rwlock_rdlock(&c->rwlock);
    // The state is read with the lock held, since it may have changed while this thread waited for
    // the lock.
    if (__atomic_load_n(&c->nv->state, __ATOMIC_ACQUIRE) != QZCL_NV_CONN_OPEN) {
        qz_rwlock_rdunlock(&c->rwlock);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "cd not opened");
    }
    __atomic_fetch_add(&c->pin, 1u, __ATOMIC_ACQ_REL);
    *conn = c;
    return nullptr;
}

void qzcl_put_conn(qzcl_conn_t *conn)
{
    // Releasing what is not held stops the process, so lowering first and
    // checking the old count is enough.
    qz_uint32_t old = __atomic_fetch_sub(&conn->pin, 1u, __ATOMIC_ACQ_REL);
    // The old count is 1 for the last holder, which is fine. It is 0 for an unmatched release, and
    // also when only the exclusive flag is set, so ending an exclusive pin with this call panics
    // too.
    if ((old & QZCL_PIN_HOLDERS_MASK) == 0) {
        qz_panic_prepare();
        qz_panic("%s: %s: %d: %s: Trying to unlock a read lock, which is not locked.", __FILE__, __func__, __LINE__,
                 conn->rwlock_name);
    }
    // Unlocking comes after the count is lowered. A writer that then gets the lock finds no shared
    // holder left in the word it is about to overwrite.
    qz_rwlock_rdunlock(&conn->rwlock);
}

qz_err_t *qzcl_get_conn_excl(qz_int32_t cd, qzcl_conn_t **conn)
{
    *conn = nullptr;
    if (qz_err_t *err = conn_pin_check(cd))
        return err;
    qzcl_conn_t *c = &qzcl->conn[cd];
    qz_rwlock_wrlock(&c->rwlock);
    if (__atomic_load_n(&c->nv->state, __ATOMIC_ACQUIRE) != QZCL_NV_CONN_OPEN) {
        qz_rwlock_wrunlock(&c->rwlock);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "cd not opened");
    }
    // A plain store is enough: the write lock keeps shared holders out, and each of them lowered
    // its count before unlocking.
    __atomic_store_n(&c->pin, QZCL_PIN_EXCL_FLAG, __ATOMIC_RELEASE);
    *conn = c;
    return nullptr;
}

void qzcl_put_conn_excl(qzcl_conn_t *conn)
{
    if (qzcl_conn_pin_mode(conn) != QZCL_PIN_EXCL) {
        qz_panic_prepare();
        qz_panic("%s: %s: %d: %s: Trying to unlock a lock that is not locked exclusively.", __FILE__, __func__,
                 __LINE__, conn->rwlock_name);
    }
    // The word must be cleared before the unlock. Afterwards a new reader could already have added
    // itself, and this store would wipe out its count.
    __atomic_store_n(&conn->pin, 0u, __ATOMIC_RELEASE);
    qz_rwlock_wrunlock(&conn->rwlock);
}

// Takes no pin and checks no range; it relies on the descriptor in the file's replay record being
// valid.
qzcl_conn_t *qzcl_get_conn_from_file(const qzcl_file_t *file) { return &qzcl->conn[file->nv->cd]; }

// Binds a slot to its replay record and makes its locks. The host, mount path and root handle are
// pointers into that record, not copies, so the record must outlive the slot.
void qzcl_init_slot(qzcl_conn_t *conn, qzcl_nv_conn_t *nv_conn, qz_int32_t cd)
{
    conn->nv = nv_conn;
    conn->cd = cd;
    qzcl_nfs_conn_t *nc = &conn->nfs_conn;
    nc->cd = -1;
    nc->root_fh = &nv_conn->root_fh;
    nc->host_name = nv_conn->host;
    nc->mount_path = nv_conn->mount_path;
    // The names are built in the slot's own arrays before the locks are made from them. The
    // longest, for descriptor 2047, takes 26 characters of the 32.
    std::snprintf(conn->mutex_names[0], sizeof conn->mutex_names[0], "qzcl connection %d mutex", cd);
    std::snprintf(conn->mutex_names[1], sizeof conn->mutex_names[1], "qzcl async conn %d mutex", cd);
    qz_mutex_init(&nc->conn_mutex, conn->mutex_names[0]);
    qz_mutex_init(&nc->async_mutex, conn->mutex_names[1]);
    nc->bind_type = 0;
    std::snprintf(conn->rwlock_name, sizeof conn->rwlock_name, "qzcl conn %d rwlock", cd);
    qz_rwlock_init(&conn->rwlock, conn->rwlock_name);
    qz_mutex_init(&conn->rpc_mutex, "rpc mutex");
}

// No thread may hold or wait for the slot's locks here. The freed pointers are set to null because
// the per-connect reset would otherwise clear a freed block instead of allocating a new one.
void qzcl_destroy_slot(qzcl_conn_t *conn)
{
    qz_rwlock_destroy(&conn->rwlock);
    qz_mutex_destroy(&conn->nfs_conn.async_mutex);
    qz_mutex_destroy(&conn->nfs_conn.conn_mutex);
    qz_mutex_destroy(&conn->rpc_mutex);
    qz_free(conn->stats);
    conn->stats = nullptr;
    // Made by the first capability read of the slot and kept over connects.
    qz_free(conn->server_info);
    conn->server_info = nullptr;
    qz_free(conn->fisl_config);
    conn->fisl_config = nullptr;
}

// Returns a slot to its state before a connect without touching its locks or its replay record.
void qzcl_init_conn_for_ksv(qzcl_conn_t *conn, qz_uint32_t timeout_minutes)
{
    qzcl_nfs_conn_t *nc = &conn->nfs_conn;
    // Minutes become seconds, with 0 standing for the ten-minute default: 0 gives 600 and 5 gives
    // 300.
    qz_uint32_t secs = timeout_minutes == 0 ? 600 : timeout_minutes * 60;
    nc->reconnect_timeout = nc->conn_timeout = secs;
    nc->ha_in_use = 0;
    nc->qzr_max_version = 0;
    std::memset(nc->counters, 0, sizeof nc->counters);
    nc->host_ip[0] = nc->job_ip[0] = nc->ifgroup_fail_ip[0] = nc->failover_name[0] = '\0';
    std::memset(&nc->saved_auth, 0, sizeof nc->saved_auth);
    std::memset(&nc->auth_ctx, 0, sizeof nc->auth_ctx);
    std::memset(nc->connect_loop_flags, 0, sizeof nc->connect_loop_flags);
    std::memset(&nc->ssl_ctx, 0, sizeof nc->ssl_ctx);
    // Cleared in place so that capabilities learned from an earlier connection do not carry over.
    if (conn->server_info != nullptr)
        std::memset(conn->server_info, 0, sizeof *conn->server_info);
    conn->cur_file = nullptr;
    // One block per slot for the life of the client core: a reader of the
    // statistics never meets a freed block.
    if (conn->stats == nullptr)
        conn->stats = static_cast<qzcl_conn_stats_t *>(qz_calloc(1, sizeof(qzcl_conn_stats_t), QZ_MTYPE_BUF));
    else
        std::memset(conn->stats, 0, sizeof *conn->stats);
    nc->disconnecting = 0;
    nc->bind_type = 0;
    nc->feature_bits[0] = nc->feature_bits[1] = 0;
    nc->server_flags = 0;
    conn->features = 0;
    // Values follow the field order of the structure: threshold 0, regions of 2048 MiB, pattern 0,
    // 16 regions, then the three percentages.
    conn->apd = {0, 2048, 0, 16, {95, 5, 90}};
}

// A slot without a server information block yields an error and leaves *cap alone; otherwise only
// the bits in QZCL_CAP_MASK are passed on.
qz_err_t *qzcl_get_capability(qz_int32_t cd, qz_uint32_t *cap)
{
    if (cap == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "qzcl_get_capability: %d-%s: parameter ret_capability is null",
                          QZ_ERR_INVALID_ARG, qz_errno_str(QZ_ERR_INVALID_ARG));
    qzcl_conn_t *conn;
    if (qz_err_t *err = qzcl_get_conn(cd, &conn))
        return err;
    qz_err_t *err = nullptr;
    if (conn->server_info != nullptr)
        *cap = conn->server_info->w[QZCL_SERVER_INFO_CAP_WORD] & QZCL_CAP_MASK;
    else
        err = qz_err_fmt(QZ_ERR_NOTIMPL,
                         "qzcl_get_capability: %d-%s: capability information is not available for an "
                         "unauthenticated connection",
                         QZ_ERR_NOTIMPL, qz_errno_str(QZ_ERR_NOTIMPL));
    qzcl_put_conn(conn);
    return err;
}

// The array must hold 16 entries, as all may be read. The first match wins if a descriptor occurs
// twice, and *index is left unchanged when none is found.
qz_err_t *qzcl_find_indexof_cd(const qz_int32_t *cds, qz_int32_t cd, qz_int32_t *index)
{
    if (cds == nullptr || index == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: Null connection descriptor array", __func__);
    for (qz_int32_t i = 0; i < 16; i++)
        if (cds[i] == cd) {
            *index = i;
            return nullptr;
        }
    return qz_err_fmt(QZ_ERR_UNMATCHED, "%s: Connection descriptor not found", __func__);
}

qz_err_t *qzcl_set_ports(qz_uint32_t nfs_port, qz_uint32_t mount_port)
{
    if (!qzcl_inited())
        return qz_err_fmt(QZ_ERR_ILLEGAL, "qzcl not inited");
    qz_mutex_lock(&qzcl->mutex);
    qz_err_t *err = nullptr;
    // Any state but free refuses the change, so a slot being claimed or closed counts as well. The
    // mutex stays held from this scan until the ports are set.
    for (const qzcl_nv_conn_t &c : qzcl->nv->conns)
        if (c.state != QZCL_NV_CONN_FREE) {
            err = qz_err_fmt(QZ_ERR_ILLEGAL, "existing connections");
            break;
        }
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_nfs_set_ports, nfs_port, mount_port);
    qz_mutex_unlock(&qzcl->mutex);
    return err;
}

// The copy is made under an exclusive pin, so a shared holder cannot see a half-written version.
qz_err_t *qzcl_set_version(qz_int32_t cd, const qzcl_client_version_t *version)
{
    if (version == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "qzcl_set_version: %d-%s: parameter version is null",
                          QZ_ERR_INVALID_ARG, qz_errno_str(QZ_ERR_INVALID_ARG));
    qzcl_conn_t *conn;
    if (qz_err_t *err = qzcl_get_conn_excl(cd, &conn))
        return err;
    std::memcpy(&conn->version, version, sizeof conn->version);
    qzcl_put_conn_excl(conn);
    return nullptr;
}

qz_err_t *qzcl_set_conn_max_rpcs(qz_int32_t cd, qz_uint32_t max)
{
    qzcl_conn_t *conn;
    if (qz_err_t *err = qzcl_get_conn(cd, &conn))
        return err;
    // A shared pin does not keep other callers out, so the limit has its own mutex.
    qz_mutex_lock(&conn->rpc_mutex);
    conn->max_async_rpcs = max;
    qz_mutex_unlock(&conn->rpc_mutex);
    qzcl_put_conn(conn);
    return nullptr;
}

// Records the peak before lowering the count, so the finishing call is included: with 5
// outstanding and a peak of 3, the peak becomes 5 and the count 4.
void qzcl_rpc_complete(void * /*ctx*/, qzcl_conn_t *conn)
{
    qz_uint32_t tmp = __atomic_load_n(&conn->outstanding_rpcs, __ATOMIC_RELAXED);
    if (conn->stats != nullptr) {
        qz_uint32_t *max = &conn->stats->max_outstanding_rpcs;
        qz_uint32_t cur = __atomic_load_n(max, __ATOMIC_RELAXED);
        // A failed exchange reloads cur, so the loop ends once another thread has stored a peak at
        // least as high.
        while (tmp > cur && !__atomic_compare_exchange_n(max, &cur, tmp, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        }
    }
    do
        QZ_ASSERT(tmp > 0);
    // A failed exchange reloads tmp, and the assertion then checks the new value, so the count
    // cannot drop below zero.
    while (!__atomic_compare_exchange_n(&conn->outstanding_rpcs, &tmp, tmp - 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_RELAXED));
}

qz_err_t *qzcl_remote_test_point(qz_int32_t cd, qz_uint32_t a, qz_uint32_t b, const char *text)
{
    qzcl_conn_t *conn;
    if (qz_err_t *err = qzcl_get_conn(cd, &conn))
        return err;
    char bounded[256];
    qz_safe_strncpy(bounded, text != nullptr ? text : "", sizeof bounded);
    // The remote call gets the address of a copy, so the slot released below is the one that was
    // pinned.
    qzcl_conn_t *c = conn;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_remote_test_point, &c, a, b, bounded);
    qzcl_put_conn(conn);
    return err;
}

// Asks the server for its flags and sets or clears QZCL_OF_KRN on the file, which decides whether
// a flush commits through qzcl_qzcp_commit or qzcl_do_commit. An error or an empty reply leaves
// the flags as they were.
qz_err_t *_qzcl_update_krn_vs_capabilities(qzcl_file_t *file, qzcl_conn_t *conn)
{
    QZP_STRAVO_INFO3resok *info = nullptr;
    qzcl_conn_t *c = conn;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_ksv2_getinfo, &c, &conn->version, &info);
    if (err != nullptr) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: Failed qzcl_nfs_ksv2_getinfo on host %s, status = %d %s", __func__,
               conn->nfs_conn.host_name, qz_errno(err), qz_errstr(err));
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s: Failed qzcl_nfs_ksv2_getinfo on host %s, status = %d %s", __func__,
                          conn->nfs_conn.host_name, qz_errno(err), qz_errstr(err));
    }
    if (info == nullptr)
        return nullptr;
    auto flags = static_cast<qz_uint32_t>(info->info.cap_flags);
    // Only bits 0x18 are replaced by the server's: a word of 0x3b with flags 0x10 becomes 0x33.
    if (conn->server_info != nullptr) {
        qz_uint32_t *cap = &conn->server_info->w[QZCL_SERVER_INFO_CAP_WORD];
        *cap = (*cap & ~0x18u) | (flags & 0x18u);
    }
    if (flags & 0x10u)
        qz_atomic32_set_bits(&file->nv->open_flags, QZCL_OF_KRN);
    else
        qz_atomic32_clear_bits(&file->nv->open_flags, QZCL_OF_KRN);
    // The reply is released last, after its flags were copied out, and only if the release
    // function is present.
    if (qzcl_nfs_ksv2_getinfo_free != nullptr)
        qzcl_nfs_ksv2_getinfo_free(info);
    return nullptr;
}

// ---- Small helpers. ----

void qz_monotonic_timespec(struct timespec *ts)
{
    // Cut to whole microseconds: 1234567891 ns gives 1 s and 234567000 ns.
    qz_uint64_t us = qz_clock_monotonic_ns() / 1000u;
    ts->tv_sec = static_cast<time_t>(us / 1000000u);
    ts->tv_nsec = static_cast<long>(us % 1000000u) * 1000;
}

qz_uint64_t qz_timeofday_usec(void)
{
    struct timespec ts;
    qz_clock_wall(&ts);
    // A wall clock set before 1970 gives 0, as the unsigned cast would turn it into a huge time.
    if (ts.tv_sec < 0)
        return 0;
    return static_cast<qz_uint64_t>(ts.tv_sec) * 1000000u + static_cast<qz_uint64_t>(ts.tv_nsec) / 1000u;
}

qz_uint64_t qz_get_time_msec(void)
{
    struct timespec ts;
    qz_clock_wall(&ts);
    if (ts.tv_sec < 0)
        return 0;
    // Fractions are dropped, not rounded: 2 s and 5999999 ns give 2005.
    return static_cast<qz_uint64_t>(ts.tv_sec) * 1000u + static_cast<qz_uint64_t>(ts.tv_nsec) / 1000000u;
}
