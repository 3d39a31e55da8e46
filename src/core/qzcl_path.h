// The client core's path side: path texts, resolution through the handle
// cache and scale-out referrals, confined link walks, the stale-handle
// retry, attribute and namespace operations, directory streams, and the
// closing, bouncing and redirecting of connections.
#pragma once

#include "core/qzcl_core.h"
#include "core/qzcl_fhcache.h"
#include "remote/qzcl_nfs3_files.h"
#include "runtime/qz_log.h"

#define QZCL_RESOLVE_NOCACHE 0x1u
#define QZCL_RESOLVE_REFERRAL 0x2u
#define QZCL_MAX_SYMLINKS 64
#define QZCL_STALE_FLAG_BYPASS 0x10u

// ---- Path texts. ----

// Splits a path into its directory part (none for a top-level name) and
// last component, both allocated; the caller frees both.
qz_err_t *qzcl_basename(const char *path, char **dir, char **last);
// The first component of a path into buf (at least 1025 bytes).
qz_err_t *qzcl_extract_su_name_from_fullpath(const char *path, char *buf);
// Components below the root: "." counts nothing, ".." -1; -1 for a null path.
int qzcl_get_subpath_depth(const char *path);
void qzcl_trim_slashes(const char *src, char *dst);
// The one form every path entry works on: slashes collapsed and stripped,
// "." dropped; ".." refused (5008), so that checks made on the text (unit,
// restriction, open files, cache keys) name what the appliance resolves.
// out holds at least 1025 bytes.
qz_err_t *qzcl_normalize_path(const char *path, char *out, size_t size);

// ---- Resolution. ----

qz_err_t *qzcl_resolve_pathname(qzcl_conn_t **conn, const char *path, qzcl_fh_t *fh);
qz_err_t *qzcl_resolve_pathname_flags(qzcl_conn_t **conn, const char *path, qz_uint32_t flags, qzcl_fh_t *fh);
qz_err_t *qzcl_resolve_pathname_follow(qz_int32_t cd, qzcl_conn_t **conn, const char *path, qzcl_fh_t *fh,
                                       char *name, size_t size);
qz_err_t *qzcl_follow_symlinks(qz_int32_t cd, qzcl_conn_t **conn, const char *path, qzcl_fh_t *fh,
                               qzcl_file_t *file, qz_uint32_t open_flags, qz_uint32_t open_kind, char *name,
                               size_t size);
qz_err_t *qzcl_find_last_pathname(qz_int32_t cd, const char *target, char *out, size_t size, const char *dir);
// The same on a connection the caller holds pinned.
qz_err_t *qzcl_find_last_pathname_on(qzcl_conn_t **conn, const char *target, char *out, size_t size, const char *dir);

// "qzcl cache mutex" as the path operations hold it: a thread that holds
// it already takes nothing again (resolution inside a namespace retry, a
// link walk's readlink), so the non-recursive mutex never deadlocks.
void qzcl_path_cache_lock(void);
void qzcl_path_cache_unlock(void);
bool qzcl_path_cache_held(void);
// Drops every handle and listing cached at or below path (locked or not).
void qzcl_path_cache_drop_tree(const qzcl_conn_t *conn, const char *path);
bool qzcl_bypass_cache_lock(void);

// The stale-handle retry around one remote call: resolve() fills the
// handle, call() makes the remote call with it, "qzcl cache mutex" held
// across the call unless bypass_cache_lock.  After a first 5057, of the
// call or of the resolution itself (a cached handle gone stale), the handle
// cache is flushed (with bypass too, under the lock just for that, so that
// the second resolution asks the appliance) and both run once more.
void qzcl_stale_flush(const char *name, bool held);
template <typename Resolve, typename Call>
qz_err_t *qzcl_stale_retry(const char *name, Resolve resolve, Call call)
{
    for (int attempt = 0;; attempt++) {
        qz_err_t *err = resolve();
        if (err != nullptr) {
            if (attempt > 0)
                qz_log(0, QZ_LOG_WARNING, nullptr, "%s: Lookup err(%d)", name, qz_errno(err));
            if (qz_errno(err) != QZ_ERR_STALE || attempt > 0)
                return err;
            qzcl_stale_flush(name, false);
            continue;
        }
        bool take = !qzcl_bypass_cache_lock();
        if (take)
            qzcl_path_cache_lock();
        err = call();
        if (err == nullptr || qz_errno(err) != QZ_ERR_STALE || attempt > 0) {
            if (take)
                qzcl_path_cache_unlock();
            return err;
        }
        qzcl_stale_flush(name, take);
    }
}

// Holds a shared pin of a connection slot; releases what it then holds
// (a referral may have moved it to another node's slot).
struct qzcl_conn_pin {
    qzcl_conn_t *c = nullptr;
    qzcl_conn_pin() = default;
    qzcl_conn_pin(const qzcl_conn_pin &) = delete;
    qzcl_conn_pin &operator=(const qzcl_conn_pin &) = delete;
    ~qzcl_conn_pin()
    {
        if (c != nullptr)
            qzcl_put_conn(c);
    }
    qz_err_t *get(qz_int32_t cd) { return qzcl_get_conn(cd, &c); }
};

// The start of a path operation: the path normalised into norm (1025
// bytes), then connection cd pinned.
inline qz_err_t *qzcl_path_begin(qz_int32_t cd, const char *path, char *norm, qzcl_conn_pin *pin)
{
    if (qz_err_t *err = qzcl_normalize_path(path, norm, QZCL_MAX_PATH + 1))
        return err;
    return pin->get(cd);
}

inline bool qzcl_conn_fh_caching(const qzcl_conn_t *c) { return (c->nfs_conn.feature_bits[0] & 0x4u) != 0; }
inline bool qzcl_conn_scale_out(const qzcl_conn_t *c) { return (c->nfs_conn.server_flags & 0x2u) != 0; }
inline qz_uint32_t qzcl_conn_version(const qzcl_conn_t *c) { return c->nfs_conn.qzr_max_version; }

// The unit a path lies in must be one the connection may use (5075).
qz_err_t *qzcl_check_su_access(qzcl_conn_t *conn, const char *path);

// Where a path's data lives: local 1 when the data is on the node that
// serves the connection; node addresses of at most 63 characters.
typedef struct qzcl_file_location {
    qz_uint32_t local;
    char data_node[64];
    char md_node[64];
} qzcl_file_location_t;
static_assert(sizeof(qzcl_file_location_t) == 132, "location record");
qz_err_t *qzcl_get_file_location(qz_int32_t cd, const char *path, qzcl_file_location_t *loc);

// ---- Attributes. ----

qz_err_t *qzcl_stat(qz_int32_t cd, const char *path, qzcl_stat_t *st);
qz_err_t *qzcl_stat64(qz_int32_t cd, const char *path, qzcl_stat64_t *st);
qz_err_t *qzcl_lstat(qz_int32_t cd, const char *path, qzcl_stat_t *st);
qz_err_t *qzcl_lstat64(qz_int32_t cd, const char *path, qzcl_stat64_t *st);
qz_err_t *qzcl_ext_lstat(qz_int32_t cd, qz_uint32_t flags, const char *path, qzcl_ext_stat_t *st);
qz_err_t *qzcl_fstat(qz_int32_t fd, qzcl_stat_t *st);
qz_err_t *qzcl_fstat64(qz_int32_t fd, qzcl_stat64_t *st);
qz_err_t *qzcl_ext_fstat(qz_uint32_t flags, qz_int32_t fd, qzcl_ext_stat_t *st);
qz_err_t *qzcl_file_getattr(qzcl_file_t *file, qzcl_stat_t *st);
qz_err_t *qzcl_file_getattr64(qzcl_file_t *file, qzcl_stat64_t *st);
qz_err_t *qzcl_file_ext_getattr(qz_uint32_t flags, qzcl_file_t *file, qzcl_ext_stat_t *st);
qz_err_t *qzcl_chmod(qz_int32_t cd, const char *path, qz_uint32_t mode);
qz_err_t *qzcl_fchmod(qz_int32_t fd, qz_uint32_t mode);
qz_err_t *qzcl_fchown(qz_int32_t fd, qz_int32_t owner, qz_int32_t group);
// times: access and modification seconds, or none for now; a value whose
// low 32 bits are all ones leaves that time.
qz_err_t *qzcl_utime(qz_int32_t cd, const char *path, const qz_int64_t times[2]);
qz_err_t *qzcl_ftruncate(qz_int32_t fd, qz_uint64_t length);
qz_err_t *qzcl_access(qz_int32_t cd, const char *path, qz_uint32_t mode);
qz_err_t *qzcl_access_ext(qz_int32_t cd, const char *path, qz_uint32_t mask);
qz_err_t *qzcl_statfs(qz_int32_t cd, const char *path, qzcl_statfs_t *out);
// The checksum of the whole file, its kind (1 XOR32, 2 CRC-32C) and the
// byte count it covers; every output may be null.
qz_err_t *qzcl_checksum_file(qz_int32_t fd, qz_uint32_t *checksum, qz_uint32_t *kind, qz_uint64_t *size);
// The file's five compression figures, in the appliance's order.
qz_err_t *qzcl_comp_stats(qz_int32_t fd, qz_uint64_t out[5]);

// ---- Namespace. ----

qz_err_t *qzcl_mkdir(qz_int32_t cd, const char *path, qz_uint32_t mode);
qz_err_t *qzcl_mkdir_ext(qz_int32_t *cd, const char *path, qz_uint32_t mode);
qz_err_t *qzcl_rmdir(qz_int32_t cd, const char *path);
qz_err_t *qzcl_link(qz_int32_t cd, const char *existing, const char *path);
qz_err_t *qzcl_symlink(qz_int32_t cd, const char *dir, const char *name, const char *target);
qz_err_t *qzcl_readlink(qz_int32_t cd, const char *path, char *buf, qz_uint64_t *size, qzcl_stat64_t *st,
                        qz_uint32_t flags);
// The same on a connection the caller holds pinned (a link walk).
qz_err_t *qzcl_readlink_on(qzcl_conn_t **conn, const char *path, char *buf, qz_uint64_t *size, qzcl_stat64_t *st,
                           qz_uint32_t flags);
qz_err_t *qzcl_rename(qz_int32_t cd, const char *from, const char *to);
qz_err_t *qzcl_rename_object(qz_int32_t cd, const char *from, const char *to, qz_uint32_t is_file);
qz_err_t *qzcl_unlink(qz_int32_t cd, const char *path);
int qzcl_change_open_file_paths(const char *host, const char *old_path, const char *new_path, qz_uint32_t is_file);

// ---- Directory streams. ----

typedef struct qzcl_dirent {
    qz_uint32_t inode;
    qz_uint32_t offset;
    qz_uint8_t zero[2];
    qz_uint8_t type;
    char name[1021];
} qzcl_dirent_t;
static_assert(sizeof(qzcl_dirent_t) == 1032, "directory entry record");

// The entry type of a mode's file-type bits.
qz_uint8_t qzcl_dirent_type(qz_uint32_t mode);
qz_err_t *qzcl_opendir(qz_int32_t cd, const char *path, qz_int32_t *fd);
qz_err_t *qzcl_readdir(qz_int32_t fd, qzcl_dirent_t *ent);
qz_err_t *qzcl_telldir(qz_int32_t fd, qz_uint64_t *pos);
qz_err_t *qzcl_seekdir(qz_int32_t fd, qz_uint64_t pos);
qz_err_t *qzcl_rewinddir(qz_int32_t fd);
qz_err_t *qzcl_closedir(qz_int32_t fd);
qz_err_t *qzcl_get_dir_cache_ent(qzcl_file_t *file, qzcl_dirent_t *ent);
// The directory branch of a close, for a stream pinned exclusively.
qz_err_t *qzcl_dir_do_close(qzcl_file_t *file);

// ---- Disconnect, reconnect, redirect. ----

qz_err_t *qzcl_disconnect(qz_int32_t cd);
qz_err_t *qzcl_reconnect_if_needed(qzcl_conn_t *conn, int *bounced);
qz_err_t *qzcl_recover_stravo(qzcl_conn_t *conn);
// For a caller holding a shared pin; the _kind form names the caller's pin.
qz_err_t *qzcl_redirect_connection(qzcl_conn_t **conn, const char *host, const char *ip);
qz_err_t *qzcl_redirect_connection_kind(qzcl_conn_t **conn, const char *host, const char *ip, qz_uint32_t kind);
qz_err_t *qzcl_referral_redirect_connection(qzcl_conn_t **conn, qzcl_fh_t *fh, const char *path, qzcl_stat_t *attr,
                                            int metadata);
qz_err_t *qzcl_find_replace_connection(qzcl_conn_t **conn, const char *host, const char *ip);
// Moves the caller's pin, held in `kind` (QZCL_PIN_SHARED, QZCL_PIN_EXCL or
// 0 for none), and the current file to slot cd.  On failure the caller is
// left pinned on its old slot with nothing moved.
qz_err_t *qzcl_replace_connection(qzcl_conn_t **conn, qz_int32_t cd, qz_uint32_t kind);
// The dispatch redirect (the remote layer's, which moves a shared pin) for
// operations on an open file. _unpinned: the caller holds no pin of *conn
// (a close holds its file only): one is taken for the move and dropped on
// the slot the move ends on, *conn following. _keep_pin: the caller holds a
// shared pin of `held` that it releases through its own pointer: after a
// move that pin is back on `held` (the file itself has moved).
qz_err_t *qzcl_redirect_from_dispatch_unpinned(qzcl_conn_t **conn, const char *log_name, qz_uint32_t proc);
qz_err_t *qzcl_redirect_from_dispatch_keep_pin(qzcl_conn_t *held, const char *log_name, qz_uint32_t proc);
// After a move that carried the caller's shared pin from `held` to `moved`:
// the pin goes back to `held`, which its holder releases.
qz_err_t *qzcl_redirect_pin_back(qzcl_conn_t *held, qzcl_conn_t *moved);
// The slot's feature word as the remote and login layers see it (bit 0:
// the namespace-redirection service); distinct from qzcl_conn_t::features.
qz_uint32_t *qzcl_conn_features_word(qzcl_conn_t *conn);

// Registers the client core with the remote layer (start-up), and withdraws it.
void qzcl_remote_ops_core_register(void);
void qzcl_remote_ops_core_unregister(void);
// Registers the client core with the deduplicating stream, and withdraws it;
// an open resets the stream's own words of the file.
void qzcl_qzcp_ops_core_register(void);
void qzcl_qzcp_ops_core_unregister(void);
void qzcl_qzcp_ops_core_file_reset(qzcl_file_t *file);
// Asks the appliance pair behind slot cd for an HA failover.
qz_err_t *qzcl_failover_qzr(qz_int32_t cd);
// The running statistics of the file's open stream (QZCL_FST_COUNT words).
const qz_uint64_t *qzcl_qzcp_ops_core_running_stats(qzcl_file_t *file);
