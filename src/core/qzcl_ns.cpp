// Namespace operations: directories, links, rename and remove, keeping the
// handle cache, the cached listings and the open files consistent with
// each change.
#include <cstring>
#include <string>

#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_time.h"

namespace {
// qzcl_unlink returns this in place of the appliance's privilege error when the file's access time
// is still in the future.
constexpr qz_errno_t kRetentionLocked = 5520;

// One path of a namespace operation: normalised, split, its parent resolved.
struct ns_path {
    char norm[QZCL_MAX_PATH + 1] = {};
    // Heap strings from qzcl_basename, owned here and freed by the destructor; a copy would free
    // them a second time, so copying is deleted. dir stays null for a name directly under the
    // export root.
    char *dir = nullptr, *last = nullptr;
    // Holds a usable handle only after resolve_parent has succeeded; ns_retry fills it again after
    // the cache is emptied.
    qzcl_fh_t parent{};
    ns_path() = default;
    ns_path(const ns_path &) = delete;
    ns_path &operator=(const ns_path &) = delete;
    ~ns_path()
    {
        qz_free(dir);
        qz_free(last);
    }
    // Call it once per object and before resolve_parent, which depends on dir. Nothing here frees
    // the strings of an earlier call.
    qz_err_t *set(const char *path, const char *too_long)
    {
        // A null path skips the length test and is left to qzcl_normalize_path to judge.
        if (path != nullptr && std::strlen(path) > QZCL_MAX_PATH)
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s", too_long);
        if (qz_err_t *err = qzcl_normalize_path(path, norm, sizeof norm))
            return err;
        return qzcl_basename(norm, &dir, &last);
    }
    qz_err_t *resolve_parent(qzcl_conn_t **conn)
    {
        // A name directly under the export root needs no lookup, as the connection already keeps
        // the root's handle.
        if (dir == nullptr) {
            parent = (*conn)->nv->root_fh;
            return nullptr;
        }
        return qzcl_resolve_pathname_flags(conn, dir, 0, &parent);
    }
    // The parent's listing key: the mount path stands for the export root.
    const char *parent_path(const qzcl_conn_t *conn) const { return dir != nullptr ? dir : conn->nv->mount_path; }
};

// The lock a namespace operation holds from its listing invalidation to
// its end, unless bypass_cache_lock (then taken only for cache changes).
struct ns_lock {
    // Remembers whether take() really locked, so that the destructor never unlocks a lock this
    // object does not hold, even if the bypass setting changes meanwhile.
    bool held = false;
    ns_lock() = default;
    ns_lock(const ns_lock &) = delete;
    ns_lock &operator=(const ns_lock &) = delete;
    ~ns_lock()
    {
        if (held)
            qzcl_path_cache_unlock();
    }
    void take()
    {
        if (!qzcl_bypass_cache_lock()) {
            qzcl_path_cache_lock();
            held = true;
        }
    }
};

// Takes the lock itself, so it nests inside an ns_lock that is already held, and the path cache
// lock has to allow that. With bypass_cache_lock set, this short hold is the only protection the
// invalidation gets.
void invalidate_listing(const qzcl_conn_t *conn, const ns_path &p)
{
    qzcl_path_cache_lock();
    qzcl_cache_fh_invalidate_dir(qzcl->fh_cache, conn, p.parent_path(conn), &p.parent);
    qzcl_path_cache_unlock();
}

// The call, and after a first 5057 the cache emptied, the handles resolved
// again (with the lock still held: resolution then takes nothing again)
// and the call made once more.
template <typename Resolve, typename Call> qz_err_t *ns_retry(const char *fn, Resolve resolve, Call call)
{
    // The call must reach its handles by reference, as the lambdas here do, or the second attempt
    // would send the old handles again.
    qz_err_t *err = call();
    // Only a stale handle is worth a second attempt; success and every other error go straight
    // back.
    if (err == nullptr || qz_errno(err) != QZ_ERR_STALE)
        return err;
    qz_log(0, QZ_LOG_WARNING, nullptr, "%s: Received estale. Flushing cache and retrying.\n", fn);
    qzcl_path_cache_lock();
    // The whole cache goes, not just the one path, because resolve() would otherwise find the same
    // stale handles in it.
    qzcl_cache_flush_locked(qzcl->fh_cache);
    qzcl_path_cache_unlock();
    if (qz_err_t *e = resolve()) {
        qz_log(0, QZ_LOG_WARNING, nullptr, "%s: Lookup err(%d)", fn, qz_errno(e));
        return e;
    }
    // The result of the second attempt is final, so a handle that goes stale twice is reported to
    // the caller.
    return call();
}

const char *host_of(const qzcl_conn_t *c) { return c->system_name; }

// The common frame of an operation on one path: the path checked and
// split, the connection pinned, the parent resolved, then the lock taken
// and the parent's listing dropped; released in the reverse order.
struct ns_op {
    // The member order matters: C++ destroys members last to first, so the lock is dropped before
    // the path strings go and before the connection is unpinned.
    qzcl_conn_pin pin;
    ns_path p;
    ns_lock lock;
    // On an error the caller just returns; the destructors undo whatever part of the set-up was
    // done.
    qz_err_t *begin(qz_int32_t cd, const char *path, const char *too_long)
    {
        // The path comes first, so a bad one fails before any connection is pinned.
        if (qz_err_t *err = p.set(path, too_long))
            return err;
        if (qz_err_t *err = pin.get(cd))
            return err;
        if (qz_err_t *err = p.resolve_parent(&pin.c))
            return err;
        // The parent is resolved before the lock is taken, because the invalidation needs its
        // handle. From here until the ns_op ends, the lock is held unless it is bypassed.
        lock.take();
        invalidate_listing(pin.c, p);
        return nullptr;
    }
    // Resolves only the parent again. An operation that uses further handles must call ns_retry
    // itself, as qzcl_link does.
    template <typename Call> qz_err_t *retry(const char *fn, Call call)
    {
        return ns_retry(fn, [&] { return p.resolve_parent(&pin.c); }, call);
    }
};
} // namespace

qz_err_t *qzcl_mkdir(qz_int32_t cd, const char *path, qz_uint32_t mode)
{
    // qzcl_mkdir_ext may write another node's descriptor through the pointer; the copy absorbs it,
    // so callers of this form never learn of a move.
    qz_int32_t copy = cd;
    return qzcl_mkdir_ext(&copy, path, mode);
}

qz_err_t *qzcl_mkdir_ext(qz_int32_t *cd, const char *path, qz_uint32_t mode)
{
    if (cd == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid pointer to connection descriptor");
    ns_op op;
    if (qz_err_t *err = op.begin(*cd, path, "pathname too long"))
        return err;
    // A reference to the pin's own pointer, not a copy: when a redirection replaces the
    // connection, the pin then holds the new one.
    qzcl_conn_t *&c = op.pin.c;
    if (qzcl_conn_scale_out(c)) {
        // Kept for the message, since the redirection can change c.
        qz_int32_t old_cd = c->cd;
        if (qz_err_t *err = qzcl_referral_redirect_connection(&c, &op.p.parent, op.p.parent_path(c), nullptr, 1)) {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s: Unable to redirect connection(cd=%d). Error(%d) %s.", __func__, old_cd,
                   qz_errno(err), qz_errstr(err));
            return err;
        }
        *cd = c->cd;
        // A top-level directory's parent is the new node's export root.
        if (qz_err_t *err = op.p.resolve_parent(&c)) {
            qz_log(0, QZ_LOG_ERR, nullptr,
                   "%s: Unable to resolve pathname after redirection to connection(cd=%d). Error(%d) %s.", __func__,
                   *cd, qz_errno(err), qz_errstr(err));
            return err;
        }
    }
    qz_err_t *err =
        op.retry(__func__, [&] { return QZ_CALL_OPTIONAL(qzcl_nfs_mkdir, &c, &op.p.parent, op.p.last, mode); });
    // The call engine may have moved the call to another node as well.
    *cd = c->cd;
    // By now *cd names the connection last used, on failure as well as on success.
    return err;
}

qz_err_t *qzcl_rmdir(qz_int32_t cd, const char *path)
{
    ns_op op;
    if (qz_err_t *err = op.begin(cd, path, "pathname too long"))
        return err;
    qz_err_t *err =
        op.retry(__func__, [&] { return QZ_CALL_OPTIONAL(qzcl_nfs_rmdir, &op.pin.c, &op.p.parent, op.p.last); });
    if (err == nullptr) {
        // Runs while op still holds its lock, and only on success; after a failed removal the
        // cached entries still describe the directory.
        qzcl_path_cache_drop_tree(op.pin.c, op.p.norm);
        // The last argument is 0 for a directory and 1 for a file, as in qzcl_unlink and
        // qzcl_rename_object.
        qzcl_mark_files_under_path(host_of(op.pin.c), op.p.norm, 0);
    }
    return err;
}

qz_err_t *qzcl_link(qz_int32_t cd, const char *existing, const char *path)
{
    char from[QZCL_MAX_PATH + 1];
    if (qz_err_t *err = qzcl_normalize_path(existing, from, sizeof from))
        return err;
    ns_op op;
    if (qz_err_t *err = op.begin(cd, path, "link_pathname too long"))
        return err;
    // The existing file's handle, a second one beside the parent's that goes stale with the cache,
    // so both are resolved again before a retry.
    qzcl_fh_t target;
    // Shared by the first lookup and the retry; it writes target in place, where the call below
    // reads it.
    auto resolve_target = [&] { return qzcl_resolve_pathname_follow(cd, &op.pin.c, from, &target, nullptr, 0); };
    if (qz_err_t *err = resolve_target())
        return err;
    return ns_retry(
        __func__,
        [&] {
            // The first failure ends the resolution, so the target is looked up only when the
            // parent was found.
            qz_err_t *e = op.p.resolve_parent(&op.pin.c);
            return e != nullptr ? e : resolve_target();
        },
        [&] { return QZ_CALL_OPTIONAL(qzcl_nfs_link, &op.pin.c, &target, &op.p.parent, op.p.last); });
}

qz_err_t *qzcl_symlink(qz_int32_t cd, const char *dir, const char *name, const char *target)
{
    if (dir == nullptr || name == nullptr || target == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
    // Only the length of the target is checked. It is sent as the caller wrote it, without
    // normalising, because it is the link's content and not a path to resolve now.
    if (std::strlen(target) > QZCL_MAX_PATH)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "link_string too long");
    qzcl_conn_pin pin;
    char dnorm[QZCL_MAX_PATH + 1];
    if (qz_err_t *err = qzcl_path_begin(cd, dir, dnorm, &pin))
        return err;
    qzcl_fh_t dfh;
    if (qz_err_t *err = qzcl_resolve_pathname_flags(&pin.c, dnorm, 0, &dfh))
        return err;
    // The link's own path, normalised like every other: a name of several
    // components, "." or ".." is refused or folded here.
    std::string joined = std::string(dnorm) + "//" + name;
    if (joined.size() > QZCL_MAX_PATH)
        joined.resize(QZCL_MAX_PATH);
    // Not an ns_op, because the connection is already pinned by qzcl_path_begin; the same steps
    // follow by hand in the same order: path, parent, lock, invalidation.
    ns_path p;
    if (qz_err_t *err = p.set(joined.c_str(), "pathname too long"))
        return err;
    if (qz_err_t *err = p.resolve_parent(&pin.c))
        return err;
    // Declared after pin and p, so it is released before either of them goes.
    ns_lock lock;
    lock.take();
    invalidate_listing(pin.c, p);
    return QZ_CALL_OPTIONAL(qzcl_nfs_symlink, &pin.c, &p.parent, p.last, target);
}

qz_err_t *qzcl_readlink_on(qzcl_conn_t **conn, const char *path, char *buf, qz_uint64_t *size, qzcl_stat64_t *st,
                           qz_uint32_t flags)
{
    // Checked here as well as in qzcl_readlink, since callers holding a connection enter at this
    // point, while the other check comes before a connection is pinned.
    if (path == nullptr || buf == nullptr || size == nullptr || st == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
    char norm[QZCL_MAX_PATH + 1];
    if (qz_err_t *err = qzcl_normalize_path(path, norm, sizeof norm))
        return err;
    qzcl_fh_t fh;
    auto resolve = [&] { return qzcl_resolve_pathname_flags(conn, norm, 0, &fh); };
    // *size is the buffer size on entry and the call may overwrite it. Each attempt starts from
    // the saved value, so a retry does not run with a size left by the failed one.
    qz_uint64_t asked = *size;
    return qzcl_stale_retry("qzcl_readlink", resolve, [&] {
        *size = asked;
        return QZ_CALL_OPTIONAL(qzcl_nfs_readlink, conn, &fh, buf, size, st, flags);
    });
}

qz_err_t *qzcl_readlink(qz_int32_t cd, const char *path, char *buf, qz_uint64_t *size, qzcl_stat64_t *st,
                        qz_uint32_t flags)
{
    if (path == nullptr || buf == nullptr || size == nullptr || st == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
    qzcl_conn_pin pin;
    if (qz_err_t *err = pin.get(cd))
        return err;
    return qzcl_readlink_on(&pin.c, path, buf, size, st, flags);
}

qz_err_t *qzcl_rename(qz_int32_t cd, const char *from, const char *to)
{
    if (from == nullptr || to == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Input pathname pointer NULL");
    // The caller does not say what kind of object it renames, so its type is asked for first; a
    // missing source fails here, before any lock is taken.
    qzcl_stat_t st{};
    if (qz_err_t *err = qzcl_stat(cd, from, &st))
        return err;
    // The top four mode bits give the type. Mode 0x41ED masks to 0x4000, a directory, and passes
    // 0; mode 0x81A4 masks to 0x8000 and passes 1.
    return qzcl_rename_object(cd, from, to, (st.mode & 0xF000u) == 0x4000u ? 0u : 1u);
}

// The caller vouches for is_file: it decides whether open files below the old path are given new
// paths.
qz_err_t *qzcl_rename_object(qz_int32_t cd, const char *from, const char *to, qz_uint32_t is_file)
{
    ns_path f, t;
    if (qz_err_t *err = f.set(from, "from_pathname too long"))
        return err;
    if (qz_err_t *err = t.set(to, "to_pathname too long"))
        return err;
    qzcl_conn_pin pin;
    if (qz_err_t *err = pin.get(cd))
        return err;
    // Both parents are resolved as a unit, at the start and again after a stale handle, as they
    // share the cache that is emptied.
    auto resolve = [&] {
        qz_err_t *e = f.resolve_parent(&pin.c);
        return e != nullptr ? e : t.resolve_parent(&pin.c);
    };
    if (qz_err_t *err = resolve())
        return err;
    ns_lock lock;
    lock.take();
    if (f.dir != nullptr)
        invalidate_listing(pin.c, f);
    if (t.dir != nullptr)
        invalidate_listing(pin.c, t);
    qz_err_t *err = ns_retry(__func__, resolve, [&] {
        return QZ_CALL_OPTIONAL(qzcl_nfs_rename, &pin.c, &f.parent, f.last, &t.parent, t.last);
    });
    // Whatever was cached at or below either path names other objects now
    // (or may: the outcome of a failed rename is not known for certain).
    qzcl_path_cache_drop_tree(pin.c, t.norm);
    // The source's entries go only on success; after a failure the old path may well still name
    // the object.
    if (err == nullptr) {
        qzcl_path_cache_drop_tree(pin.c, f.norm);
        // This must come before the paths are changed. Afterwards the moved files would carry
        // paths under t.norm themselves and would be marked along with the ones they replaced.
        qzcl_mark_files_under_path(host_of(pin.c), t.norm, static_cast<int>(is_file));
        qzcl_change_open_file_paths(host_of(pin.c), f.norm, t.norm, is_file);
    }
    return err;
}

int qzcl_change_open_file_paths(const char *host, const char *old_path, const char *new_path, qz_uint32_t is_file)
{
    size_t old_len = std::strlen(old_path), new_len = std::strlen(new_path);
    // Held over the whole walk, because paths of claimed slots are read and written under this
    // mutex.
    qz_mutex_lock(&qzcl->mutex);
    qzcl_fseg_itr_t itr;
    for (qzcl_file_t *f = qzcl_get_file_under_path(host, old_path, 0, 1, &itr); f != nullptr;
         f = qzcl_get_file_under_path(host, old_path, 0, 0, &itr)) {
        size_t len = std::strlen(f->nv->path);
        // Equal length means the file is the renamed object itself, so its whole path is replaced.
        if (len == old_len) {
            qz_safe_strncpy(f->nv->path, new_path, sizeof f->nv->path);
            continue;
        }
        // Nothing can lie below a plain file, so a longer path is left alone.
        if (is_file)
            continue;
        // A moved path that no longer fits would name another object.
        if (new_len + (len - old_len) > QZCL_MAX_PATH) {
            f->gone = 1;
            continue;
        }
        // Built aside, because a longer new prefix written in place would overwrite the suffix
        // before it was moved.
        char moved[QZCL_MAX_PATH + 1];
        std::memcpy(moved, new_path, new_len);
        // The suffix is copied with its terminator. Renaming /a to /bb with /a/x open: old_len is
        // 2 and len is 4, so 3 bytes, "/x" and the zero, land at offset 3 and give /bb/x.
        std::memcpy(moved + new_len, f->nv->path + old_len, len - old_len + 1);
        std::memcpy(f->nv->path, moved, std::strlen(moved) + 1);
    }
    qz_mutex_unlock(&qzcl->mutex);
    return 0;
}

qz_err_t *qzcl_unlink(qz_int32_t cd, const char *path)
{
    // Keeps the path past the end of op, for the retention check below.
    char norm[QZCL_MAX_PATH + 1];
    qz_err_t *err;
    qz_uint32_t version;
    {
        // The inner block ends the operation before the check: its lock and pin are gone when
        // qzcl_lstat starts from cd again.
        ns_op op;
        if ((err = op.begin(cd, path, "pathname too long")) != nullptr)
            return err;
        // Read while the connection is still pinned.
        version = qzcl_conn_version(op.pin.c);
        err = op.retry(__func__,
                       [&] { return QZ_CALL_OPTIONAL(qzcl_nfs_remove, &op.pin.c, &op.p.parent, op.p.last); });
        if (err == nullptr) {
            qzcl_path_cache_drop_tree(op.pin.c, op.p.norm);
            qzcl_mark_files_under_path(host_of(op.pin.c), op.p.norm, 1);
        }
        std::memcpy(norm, op.p.norm, sizeof norm);
    }
    // Older appliances refuse the removal of a retention-locked file as a
    // missing privilege; its access time carries the retention time.
    if (err != nullptr && qz_errno(err) == QZ_ERR_PRIVILEGE && version < 54) {
        qz_err_t saved;
        // The record is copied because the calls below may raise errors of their own and overwrite
        // it.
        std::memcpy(&saved, err, sizeof saved);
        qzcl_stat_t st{};
        if (qzcl_lstat(cd, norm, &st) == nullptr) {
            struct timespec now;
            qz_clock_wall(&now);
            // Strictly later than now: a retention time that is past or just reached leaves the
            // privilege error as the answer.
            if (static_cast<qz_int64_t>(st.atime) > static_cast<qz_int64_t>(now.tv_sec))
                return qz_err_fmt(kRetentionLocked, "Cannot delete or modify a retention locked file");
        }
        // Also reached when qzcl_lstat itself fails, so the caller sees the removal's error and
        // not that of the check.
        return qz_err_raise_saved(&saved);
    }
    return err;
}
