// What the metadata, retention, token and snapshot wrappers share: the
// client core's calls through the operations table (each 5045 while the
// core has not registered it), a pinned open file, the handle cache's
// flush, the gate's refusal and the appliance path of a storage-unit path.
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

// An open file pinned for a scope, with its connection, handle and flags.
class file_pin {
public:
    explicit file_pin(int fd)
    {
        auto get = qzcl_remote_op(&qzcl_remote_core_ops_t::get_file);
        auto view = qzcl_remote_op(&qzcl_remote_core_ops_t::file_conn);
        if (get == nullptr || view == nullptr || qzcl_remote_op(&qzcl_remote_core_ops_t::put_file) == nullptr) {
            err = qz_err_absent("qzcl_get_file");
            return;
        }
        if ((err = get(fd, &f)) != nullptr) {
            f = nullptr;
            return;
        }
        conn = view(f, &fh, &open_flags);
    }
    ~file_pin()
    {
        if (f != nullptr)
            qzcl_remote_op(&qzcl_remote_core_ops_t::put_file)(f);
    }
    file_pin(const file_pin &) = delete;
    file_pin &operator=(const file_pin &) = delete;
    bool is_dir() const { return (open_flags & 0x8u) != 0; }

    qzcl_file *f = nullptr;
    qz_err_t *err = nullptr;
    qzcl_conn *conn = nullptr;
    qzcl_fh_t fh{};
    qz_uint32_t open_flags = 0;
};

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

// The gate's refusal: "Incompatible Version" (or text) with the warning
// naming the wrapper, the appliance's version and the minimum.
inline qz_err_t *gate(const char *func, qz_uint32_t have, qz_uint32_t min, const char *text = "Incompatible Version")
{
    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr,
           "%s(): Incompatible Version. QZOS Stravo RPC Version [%d]Minimum Version Supported [%d]", func,
           static_cast<int>(have), static_cast<int>(min));
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s", text);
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
