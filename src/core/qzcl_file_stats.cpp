// The active read and write statistics of an open file, as the remote
// layer's statistics calls read them.  Readers of one file share its pin,
// so the read counters move atomically; the write figures' running counters
// change only under the file's exclusive pin.
#include "core/qzcl_core.h"
#include "core/qzcl_path.h"
#include "remote/qzcl_remote_ops.h"

void qzcl_file_stats_clear(qzcl_file_t *file)
{
    for (qz_uint64_t &c : file->read_counts)
        __atomic_store_n(&c, 0u, __ATOMIC_RELAXED);
    __atomic_store_n(&file->read_flag, 0u, __ATOMIC_RELAXED);
    for (qz_uint64_t &w : file->write_reported)
        __atomic_store_n(&w, 0u, __ATOMIC_RELAXED);
}

void qzcl_file_stats_read(qzcl_file_t *file, qz_uint32_t bytes, int from_read_ahead)
{
    __atomic_fetch_add(&file->read_counts[0], 1u, __ATOMIC_RELAXED);
    __atomic_fetch_add(&file->read_counts[1], bytes, __ATOMIC_RELAXED);
    if (from_read_ahead) {
        __atomic_fetch_add(&file->read_counts[2], 1u, __ATOMIC_RELAXED);
        __atomic_fetch_add(&file->read_counts[3], bytes, __ATOMIC_RELAXED);
    }
    __atomic_store_n(&file->read_flag, __atomic_load_n(&file->ra_on, __ATOMIC_RELAXED) != 0 ? 1u : 0u,
                     __ATOMIC_RELAXED);
}

void qzcl_file_stats_ref(qzcl_file_t *file, qzcl_file_stats_ref_t *out)
{
    out->read_counts = file->read_counts;
    out->read_flag = &file->read_flag;
    out->write_totals = file->write_stats;
    out->write_stream = qzcl_qzcp_ops_core_running_stats(file);
    out->write_reported = file->write_reported;
}
