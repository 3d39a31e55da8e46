// The client core's side of the deduplicating stream's operations table
// (dedup/stream/qzcl_qzcp_core_ops.h): the file and connection fields the
// stream works on, the waits for outstanding calls, page release, the
// appliance's log, redirection and the HA steps.
//
// The stream keeps a few words per file that the core's file record has no
// place for (its open state, last error, marker statistics, recorded size,
// keep-open word, saved checksum, include counter, fixed block size and the
// running statistics): they live in a record of this file per file slot,
// made on first use and reset by qzcl_qzcp_ops_core_file_reset at open.
// HA members call the core's HA recovery when it is linked in, else they
// report 5045 (or do nothing).
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/qzcl_core.h"
#include "core/qzcl_log.h"
#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "dedup/stream/qzcl_qzcp.h"
#include "dedup/stream/qzcl_qzcp_core_ops.h"
#include "runtime/qz_log.h"

// The stream may be absent (the core's unit tests): registering is then skipped.
QZ_OPTIONAL_DECL(qzcl_qzcp_core_ops_register);
QZ_OPTIONAL_DECL(qzcl_qzcp_ha_failover_qzr);

namespace {

// What the stream keeps per file beside the core's own fields.
struct file_extra {
    qzcl_qzcp_file_fields_t ff{};
    qz_uint32_t open_state = 0;
    qz_int32_t last_error = 0;
    qz_marker_stats_t marker_stats{};
    qz_uint64_t recorded_size = 0;
    qz_uint32_t fixed_block_units = 0;
    qz_uint32_t keep_open = 0;
    qz_uint32_t saved_chksum = 0;
    qz_uint64_t stats_running[QZCL_FST_COUNT]{};
    dl_elem_t *parked_first = nullptr; // pages parked on the HA list
    qz_uint32_t parked_count = 0;
};

std::mutex g_extras_mutex;
std::unordered_map<const qzcl_file_t *, std::unique_ptr<file_extra>> g_extras;

file_extra *extra_of(qzcl_file_t *file)
{
    std::lock_guard<std::mutex> g(g_extras_mutex);
    std::unique_ptr<file_extra> &x = g_extras[file];
    if (x == nullptr)
        x = std::make_unique<file_extra>();
    return x.get();
}

const qzcl_qzcp_file_fields_t *ops_file_fields(struct qzcl_file *file)
{
    file_extra *x = extra_of(file);
    qzcl_qzcp_file_fields_t &ff = x->ff;
    ff.fh = &file->nv->fh;
    ff.path = file->nv->path;
    ff.open_flags = &file->nv->open_flags;
    ff.open_state = &x->open_state;
    ff.qzcp_ctx = &file->qzcp_ctx;
    ff.last_error = &x->last_error;
    ff.ha_on = &file->ha_enabled;
    ff.ha_state = &file->ha_state;
    ff.ha_owner = &file->ha_owner;
    ff.ha_failover_cnt = &file->ha_recoveries;
    ff.ha_synced_offset = &file->ha_synced_offset;
    ff.async_pending_count = &file->async_pending_count;
    // The core keeps the marker context untyped; every pointer has one
    // representation here.
    ff.marker_ctx = reinterpret_cast<qz_marker_ctx_t **>(&file->marker_ctx);
    ff.marker_stats = &x->marker_stats;
    ff.recorded_size = &x->recorded_size;
    ff.fss_value = &file->fss_value;
    // The fixed segment size follows the file's code (1 to 4: 4 to 32 KiB).
    x->fixed_block_units = qzcl_fss_block_size(file->fss_value) / 4096u;
    ff.fixed_block_units = &x->fixed_block_units;
    ff.keep_open = &x->keep_open;
    ff.reentry_flag = &file->krn_reentry_allowed;
    ff.reentry_count = &file->krn_reentry_count;
    ff.stats_total = file->write_stats;
    ff.stats_running = x->stats_running;
    ff.saved_chksum = &x->saved_chksum;
    ff.include_stream = &file->ha_ctx_idx;
    ff.include_seq = &file->ha_include_seq; // one include sequence per open file, both paths
    return &ff;
}

const char *ops_host_text(struct qzcl_conn *conn)
{
    if (conn->nfs_conn.host_name != nullptr)
        return conn->nfs_conn.host_name;
    return conn->nv != nullptr ? conn->nv->host : "";
}

void ops_log_qzr(struct qzcl_conn *conn, int level, const char *text)
{
    qz_log(0, level, nullptr, "%s", text);
    qzcl_log_qzr_msg(conn, 2, static_cast<qz_uint32_t>(level), text);
}

void ops_set_current_file(struct qzcl_conn *conn, struct qzcl_file *file) { conn->cur_file = file; }

void ops_set_stream_open(struct qzcl_conn *conn, int open)
{
    __atomic_store_n(&conn->nfs_conn.dedup_open, open != 0 ? 1u : 0u, __ATOMIC_RELEASE);
}

// Nothing in this core reads the connection's copy of the marker
// information: the stream builds the file's marker context from its own.
void ops_store_marker_info(struct qzcl_conn *, const qzp_marker_info *) {}

int stat_index(const char *name)
{
    for (int i = 0; i < QZCL_STAT_COUNT; ++i)
        if (qzcl_stat_names[i] != nullptr && std::strcmp(qzcl_stat_names[i], name) == 0)
            return i;
    return -1;
}

void ops_conn_stat_add(struct qzcl_conn *conn, const char *name, qz_uint64_t value)
{
    const int i = stat_index(name);
    if (i >= 0)
        qzcl_stat_add(conn, i, value);
}

void ops_conn_stat_set(struct qzcl_conn *conn, const char *name, qz_uint64_t value)
{
    const int i = stat_index(name);
    if (i >= 0 && conn->stats != nullptr)
        __atomic_store_n(&conn->stats->c[i], value, __ATOMIC_RELAXED);
}

// Set on the slot the caller already holds (qzcl_set_conn_max_rpcs would
// pin it again by descriptor).
qz_err_t *ops_set_conn_max_rpcs(struct qzcl_conn *conn, qz_uint32_t n)
{
    qz_mutex_lock(&conn->rpc_mutex);
    conn->max_async_rpcs = n;
    qz_mutex_unlock(&conn->rpc_mutex);
    return nullptr;
}

void ops_rpc_started(struct qzcl_conn *conn) { __atomic_add_fetch(&conn->outstanding_rpcs, 1u, __ATOMIC_ACQ_REL); }
void ops_rpc_complete(struct qzcl_file *file, struct qzcl_conn *conn) { qzcl_rpc_complete(file, conn); }
void ops_async_pending_zero(struct qzcl_file *file) { qz_cond_broadcast(&file->async_wait_cond); }
qz_err_t *ops_wait_all_rpcs(struct qzcl_file *file) { return qzcl_wait_all_rpcs(file); }
qz_err_t *ops_wait_max_rpcs(struct qzcl_file *file) { return qzcl_wait_max_rpcs(file); }
qz_err_t *ops_wait_for_rpc(struct qzcl_conn *conn) { return qzcl_wait_for_rpc(conn); }
void ops_free_pages(dl_list_t *pages) { (void)qzcl_free_pages(pages); }

// Free buffers the file can get: its private pool's when it has one, else
// the global pool's.
qz_uint32_t ops_free_bufs(struct qzcl_file *file)
{
    qz_mutex_lock(&qzcl->mutex);
    const qz_uint32_t n = file->pool_bufs != nullptr ? file->pool_free.count : qzcl->free_pages.count;
    qz_mutex_unlock(&qzcl->mutex);
    return n;
}

qz_uint32_t ops_ha_max_file_bufs(struct qzcl_file *file) { return qzcl_HA_max_file_bufs(file); }

qz_err_t *ops_referral_redirect(struct qzcl_conn **conn, const qzcl_fh_t *fh, const char *path)
{
    return qzcl_referral_redirect_connection(conn, const_cast<qzcl_fh_t *>(fh), path, nullptr, 0);
}

qz_err_t *ops_resolve_current_file(struct qzcl_conn *conn)
{
    qzcl_file_t *f = conn->cur_file;
    if (f == nullptr || f->nv->path[0] == '\0')
        return nullptr;
    qzcl_conn_t *c = conn;
    return qzcl_resolve_pathname_flags(&c, f->nv->path, 0, &f->nv->fh);
}

qz_err_t *ops_ha_fss_sync_after_recovery(struct qzcl_file *file)
{
    return qzcl_HA_fss_sync_after_recovery(file);
}

void ops_ha_sync_point(struct qzcl_file *file, qz_uint64_t offset)
{
    qzcl_HA_sync_point(file, offset);
}

qz_err_t *ops_ha_sync_file(struct qzcl_file *file) { return qzcl_HA_sync_file(file); }

// Pages parked for a drain go to the end of the file's HA buffer list and
// come back in order; buffers released meanwhile may follow them there.
void ops_ha_park_pages(struct qzcl_file *file, dl_list_t *pages)
{
    file_extra *x = extra_of(file);
    qz_mutex_lock(&qzcl->mutex);
    x->parked_first = pages->head;
    x->parked_count = pages->count;
    dl_concat(pages, &file->ha_bufs);
    qz_mutex_unlock(&qzcl->mutex);
}

void ops_ha_unpark_pages(struct qzcl_file *file, dl_list_t *pages)
{
    file_extra *x = extra_of(file);
    qz_mutex_lock(&qzcl->mutex);
    if (x->parked_first != nullptr && x->parked_count != 0) {
        dl_list_t tail;
        dl_init(&tail);
        dl_split(&file->ha_bufs, &tail, x->parked_first);
        for (qz_uint32_t i = 0; i < x->parked_count; ++i) {
            dl_elem_t *e = _dl_dequeue(&tail);
            if (e == nullptr)
                break;
            dl_enqueue(pages, e);
        }
        dl_concat(&tail, &file->ha_bufs);
    }
    x->parked_first = nullptr;
    x->parked_count = 0;
    qz_mutex_unlock(&qzcl->mutex);
}

qz_uint32_t ops_sse2(void) { return qzcl->sse2; }

void ops_marker_pools(qz_pool_t **auto_pool, qz_pool_t **oracle1_pool)
{
    *auto_pool = qzcl->marker_auto_detection_subctx_pool;
    *oracle1_pool = qzcl->marker_oracle1_subctx_pool;
}

qz_uint32_t ops_open_file_limit(void) { return qzcl_max_open_file_limit; }

const qzcl_qzcp_core_ops_t g_ops = {
    QZCL_QZCP_CORE_OPS_MAGIC,
    ops_file_fields,
    ops_host_text,
    ops_log_qzr,
    ops_set_current_file,
    ops_set_stream_open,
    ops_store_marker_info,
    ops_conn_stat_add,
    ops_conn_stat_set,
    ops_set_conn_max_rpcs,
    ops_rpc_started,
    ops_rpc_complete,
    ops_async_pending_zero,
    ops_wait_all_rpcs,
    ops_wait_max_rpcs,
    ops_wait_for_rpc,
    ops_free_pages,
    ops_free_bufs,
    ops_ha_max_file_bufs,
    ops_referral_redirect,
    ops_resolve_current_file,
    ops_ha_fss_sync_after_recovery,
    ops_ha_sync_point,
    ops_ha_sync_file,
    ops_ha_park_pages,
    ops_ha_unpark_pages,
    ops_sse2,
    ops_marker_pools,
    ops_open_file_limit,
};

} // namespace

// Called at start-up beside qzcl_remote_ops_core_register.
void qzcl_qzcp_ops_core_register(void)
{
    if (qzcl_qzcp_core_ops_register != nullptr)
        qzcl_qzcp_core_ops_register(&g_ops);
}

void qzcl_qzcp_ops_core_unregister(void)
{
    if (qzcl_qzcp_core_ops_register != nullptr)
        qzcl_qzcp_core_ops_register(nullptr);
    std::lock_guard<std::mutex> g(g_extras_mutex);
    g_extras.clear();
}

const qz_uint64_t *qzcl_qzcp_ops_core_running_stats(qzcl_file_t *file) { return extra_of(file)->stats_running; }

// A new open of the slot: the stream's words start over.
void qzcl_qzcp_ops_core_file_reset(qzcl_file_t *file)
{
    file_extra *x = extra_of(file);
    const qzcl_qzcp_file_fields_t ff = x->ff;
    *x = file_extra{};
    x->ff = ff;
}

qz_err_t *qzcl_failover_qzr(qz_int32_t cd)
{
    // The failover request is the deduplicating writer's; the pin follows
    // the connection wherever the call leaves it.
    qzcl_conn_t *conn = nullptr;
    if (qz_err_t *err = qzcl_get_conn(cd, &conn))
        return err;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzcp_ha_failover_qzr, &conn);
    qzcl_put_conn(conn);
    return err;
}
