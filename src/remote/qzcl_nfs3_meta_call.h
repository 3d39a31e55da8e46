// What the metadata, retention, token and snapshot wrappers share: the
// client core's calls through the operations table (each 5045 while the
// core has not registered it), a pinned open file, the handle cache's
// flush and the appliance path of a storage-unit path.
#pragma once

#include <string>

#include "remote/qzcl_nfs3_files_call.h"
#include "remote/qzcl_nfs3_meta.h"
#include "remote/qzcl_remote_ops.h"

namespace qzcl_meta {

using namespace qzcl_nfs_wrap;

inline qz_err_t *resolve_flags(qzcl_conn **conn, const char *path, qz_uint32_t flags, qzcl_fh_t *fh)
{
    auto f = qzcl_remote_op(&qzcl_remote_core_ops_t::resolve_flags);
    return f != nullptr ? f(conn, path, flags, fh) : qz_err_absent("qzcl_resolve_pathname_flags");
}

inline qz_err_t *resolve_follow(int cd, qzcl_conn **conn, const char *path, qzcl_fh_t *fh)
{
    auto f = qzcl_remote_op(&qzcl_remote_core_ops_t::resolve_follow);
    return f != nullptr ? f(cd, conn, path, fh) : qz_err_absent("qzcl_resolve_pathname_follow");
}

using file_pin = qzcl_remote_file_pin;

// The stale-handle pass: flushes the handle cache under "qzcl cache
// mutex", taken for the flush alone (whatever the skip setting says, the
// flush must not race the cache's other users).
inline void flush_handle_cache()
{
    auto lock = qzcl_remote_op(&qzcl_remote_core_ops_t::cache_lock);
    auto unlock = qzcl_remote_op(&qzcl_remote_core_ops_t::cache_unlock);
    auto flush = qzcl_remote_op(&qzcl_remote_core_ops_t::cache_flush_locked);
    if (lock == nullptr || unlock == nullptr || flush == nullptr)
        return;
    lock();
    flush();
    unlock();
}

// "/data/col1" joined with "/" to a storage-unit path.
inline std::string appliance_path(const char *path)
{
    std::string out = "/data/col1";
    if (path[0] != '/')
        out += '/';
    return out + path;
}

}  // namespace qzcl_meta
