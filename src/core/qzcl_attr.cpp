// Attribute operations by path and by open file: stat in three forms,
// mode, owner and times, truncation, access checks, file-system and
// compression statistics, checksums.
#include <cstring>

#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "core/qzcl_write.h"
#include "runtime/qz_log.h"
#include "runtime/qz_time.h"

QZ_OPTIONAL_DECL(qzcl_qzcp_checksum_file);

namespace {
bool is_dir_stream(const qzcl_file_t *f) { return (f->nv->open_flags & QZCL_OF_DIR) != 0; }

// Sends and commits what the file has pending; a failure stays on the file.
qz_err_t *flush_file(qzcl_file_t *f, int force)
{
    qz_err_t *err = qzcl_do_sync_write_and_commit(f, force);
    if (err != nullptr)
        qzcl_set_filep_error(f->dfd, qz_errno(err));
    return err;
}

// The remote calls take the caller's connection variable: a scale-out
// redirect inside the call engine may leave it naming another node's slot
// (for a pinned connection, the pin moves with it).
qz_err_t *getattr_of(qzcl_conn_t **c, const qzcl_fh_t *fh, qzcl_stat_t *st)
{
    return QZ_CALL_OPTIONAL(qzcl_nfs_getattr, c, fh, st);
}
qz_err_t *getattr_of(qzcl_conn_t **c, const qzcl_fh_t *fh, qzcl_stat64_t *st)
{
    return QZ_CALL_OPTIONAL(qzcl_nfs_getattr64, c, fh, st);
}

qz_err_t *ext_getattr(const char *fn, qzcl_conn_t **c, qz_uint32_t flags, const qzcl_fh_t *fh, qzcl_ext_stat_t *st)
{
    std::memset(st, 0, sizeof *st);
    if (qzcl_conn_version(*c) >= 34)
        return QZ_CALL_OPTIONAL(qzcl_nfs_extgetattr, c, flags, fh, st);
    qz_log(0, QZ_LOG_INFO, nullptr, "%s: getattr3_v2 not supported on %s", fn, (*c)->nv->host);
    if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_getattr64, c, fh, &st->st))
        return err;
    // Older appliances have no extended fields: the modification time
    // stands in for the time field, the word is 0.
    st->ext_time = st->st.mtime;
    st->ext_word = 0;
    return nullptr;
}

// The connection of an open file as a variable the remote calls may move.
struct file_conn {
    qzcl_conn_t *c;
    explicit file_conn(const qzcl_file_t *f) : c(qzcl_get_conn_from_file(f)) {}
};

template <typename St> qz_err_t *file_getattr_t(qzcl_file_t *f, St *st)
{
    if (!is_dir_stream(f))
        if (qz_err_t *err = flush_file(f, 0))
            return err;
    file_conn fc(f);
    return getattr_of(&fc.c, &f->nv->fh, st);
}

// A SETATTR argument that changes nothing; each call sets its own fields.
sattr3 no_change()
{
    sattr3 sa;
    std::memset(&sa, 0, sizeof sa);
    return sa;
}
sattr3 set_mode(qz_uint32_t mode)
{
    sattr3 sa = no_change();
    sa.mode.set_it = 1;
    sa.mode.set_mode3_u.mode = mode;
    return sa;
}

// A path argument normalised, its connection pinned, and the path
// resolved with links followed (or with flags 0, the link itself).
struct path_target {
    char norm[QZCL_MAX_PATH + 1];
    qzcl_conn_pin pin;
    qzcl_fh_t fh;
    qz_int32_t cd = -1;
    qz_err_t *open(qz_int32_t conn_cd, const char *path)
    {
        cd = conn_cd;
        return qzcl_path_begin(cd, path, norm, &pin);
    }
    qz_err_t *resolve(bool follow = true)
    {
        return follow ? qzcl_resolve_pathname_follow(cd, &pin.c, norm, &fh, nullptr, 0)
                      : qzcl_resolve_pathname_flags(&pin.c, norm, 0, &fh);
    }
};

// Runs fn on the open file of the path when it is open on this appliance:
// 1 when it was, 0 when not; a failed HA recovery of that file is returned.
template <typename F> int on_open_file(qz_int32_t cd, const char *path, qz_err_t **err, F fn)
{
    qzcl_file_t *f = nullptr;
    qz_err_t *e = qzcl_get_file_by_pathname(cd, path, &f);
    if (e != nullptr) {
        if (qz_errno(e) == 5548) {
            *err = e;
            return 1;
        }
        return 0;
    }
    *err = fn(f);
    qzcl_put_file(f);
    return 1;
}

template <typename St> qz_err_t *stat_path(const char *fn, qz_int32_t cd, const char *path, St *st, bool follow)
{
    char norm[QZCL_MAX_PATH + 1];
    if (st == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
    if (qz_err_t *err = qzcl_normalize_path(path, norm, sizeof norm))
        return err;
    qz_err_t *err = nullptr;
    if (on_open_file(cd, norm, &err, [&](qzcl_file_t *f) { return file_getattr_t(f, st); }))
        return err;
    path_target t;
    if ((err = t.open(cd, norm)) != nullptr)
        return err;
    if (!follow)
        return qzcl_stale_retry(fn, [&] { return t.resolve(false); }, [&] { return getattr_of(&t.pin.c, &t.fh, st); });
    // Following links, the attributes of what the path names already say
    // whether it is a link: only a link costs the walk and a second GETATTR.
    return qzcl_stale_retry(
        fn, [&] { return qzcl_resolve_pathname_flags(&t.pin.c, t.norm, QZCL_RESOLVE_REFERRAL, &t.fh); },
        [&] {
            qz_err_t *e = getattr_of(&t.pin.c, &t.fh, st);
            if (e != nullptr || (st->mode & 0xF000u) != 0xA000u || qzcl_conn_version(t.pin.c) < 32)
                return e;
            if ((e = qzcl_follow_symlinks(cd, &t.pin.c, t.norm, &t.fh, nullptr, 0, 0, nullptr, 0)) != nullptr)
                return e;
            return getattr_of(&t.pin.c, &t.fh, st);
        });
}

// Pins a file for an operation that flushes first (force 0 or 1; not with
// a negative force, nor for a directory stream) and runs fn(file, &connection).
template <typename F> qz_err_t *with_file(qz_int32_t fd, int force, F fn)
{
    qzcl_file_t *f = nullptr;
    if (qz_err_t *err = qzcl_get_file(fd, &f))
        return err;
    qz_err_t *err = force < 0 || is_dir_stream(f) ? nullptr : flush_file(f, force);
    file_conn fc(f);
    if (err == nullptr)
        err = fn(f, &fc.c);
    qzcl_put_file(f);
    return err;
}

// Pins a file that must not be a directory stream (5066) and runs fn; with
// sticky, a failure (the directory case included) stays on the file.
template <typename F> qz_err_t *on_regular_file(qz_int32_t fd, bool sticky, F fn)
{
    qzcl_file_t *f = nullptr;
    if (qz_err_t *err = qzcl_get_file(fd, &f))
        return err;
    qz_err_t *err = is_dir_stream(f) ? qz_err_fmt(QZ_ERR_FILE_IS_DIR, "is a directory") : fn(f);
    if (err != nullptr && sticky)
        qzcl_set_filep_error(f->dfd, qz_errno(err));
    qzcl_put_file(f);
    return err;
}

// A path operation on the path's handle, links followed, inside the stale retry.
template <typename F> qz_err_t *path_op(const char *fn, qz_int32_t cd, const char *path, F call)
{
    path_target t;
    if (qz_err_t *err = t.open(cd, path))
        return err;
    return qzcl_stale_retry(fn, [&] { return t.resolve(); }, [&] { return call(&t.pin.c, &t.fh); });
}
} // namespace

qz_err_t *qzcl_file_getattr(qzcl_file_t *file, qzcl_stat_t *st) { return file_getattr_t(file, st); }
qz_err_t *qzcl_file_getattr64(qzcl_file_t *file, qzcl_stat64_t *st) { return file_getattr_t(file, st); }

qz_err_t *qzcl_file_ext_getattr(qz_uint32_t flags, qzcl_file_t *file, qzcl_ext_stat_t *st)
{
    if (!is_dir_stream(file))
        if (qz_err_t *err = flush_file(file, 0))
            return err;
    file_conn fc(file);
    return ext_getattr(__func__, &fc.c, flags, &file->nv->fh, st);
}

qz_err_t *qzcl_stat(qz_int32_t cd, const char *path, qzcl_stat_t *st)
{
    return stat_path(__func__, cd, path, st, true);
}
qz_err_t *qzcl_stat64(qz_int32_t cd, const char *path, qzcl_stat64_t *st)
{
    return stat_path(__func__, cd, path, st, true);
}
qz_err_t *qzcl_lstat(qz_int32_t cd, const char *path, qzcl_stat_t *st)
{
    return stat_path(__func__, cd, path, st, false);
}
qz_err_t *qzcl_lstat64(qz_int32_t cd, const char *path, qzcl_stat64_t *st)
{
    return stat_path(__func__, cd, path, st, false);
}

qz_err_t *qzcl_ext_lstat(qz_int32_t cd, qz_uint32_t flags, const char *path, qzcl_ext_stat_t *st)
{
    char norm[QZCL_MAX_PATH + 1];
    if (st == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
    std::memset(st, 0, sizeof *st);
    if (qz_err_t *err = qzcl_normalize_path(path, norm, sizeof norm))
        return err;
    qz_err_t *err = nullptr;
    if (on_open_file(cd, norm, &err, [&](qzcl_file_t *f) { return qzcl_file_ext_getattr(flags, f, st); }))
        return err;
    path_target t;
    if ((err = t.open(cd, norm)) != nullptr || (err = t.resolve(false)) != nullptr)
        return err;
    return ext_getattr(__func__, &t.pin.c, flags, &t.fh, st);
}

qz_err_t *qzcl_fstat(qz_int32_t fd, qzcl_stat_t *st)
{
    return with_file(fd, -1, [&](qzcl_file_t *f, qzcl_conn_t **) { return qzcl_file_getattr(f, st); });
}

qz_err_t *qzcl_fstat64(qz_int32_t fd, qzcl_stat64_t *st)
{
    return with_file(fd, -1, [&](qzcl_file_t *f, qzcl_conn_t **) { return qzcl_file_getattr64(f, st); });
}

qz_err_t *qzcl_ext_fstat(qz_uint32_t flags, qz_int32_t fd, qzcl_ext_stat_t *st)
{
    if (st == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
    std::memset(st, 0, sizeof *st);
    return with_file(fd, -1, [&](qzcl_file_t *f, qzcl_conn_t **) { return qzcl_file_ext_getattr(flags, f, st); });
}

qz_err_t *qzcl_chmod(qz_int32_t cd, const char *path, qz_uint32_t mode)
{
    const sattr3 sa = set_mode(mode);
    return path_op(__func__, cd, path,
                   [&](qzcl_conn_t **c, const qzcl_fh_t *fh) { return QZ_CALL_OPTIONAL(qzcl_nfs_setattr, c, fh, &sa); });
}

qz_err_t *qzcl_fchmod(qz_int32_t fd, qz_uint32_t mode)
{
    const sattr3 sa = set_mode(mode);
    return with_file(fd, 1, [&](qzcl_file_t *f, qzcl_conn_t **c) {
        return QZ_CALL_OPTIONAL(qzcl_nfs_setattr, c, &f->nv->fh, &sa);
    });
}

qz_err_t *qzcl_fchown(qz_int32_t fd, qz_int32_t owner, qz_int32_t group)
{
    return with_file(fd, 1, [&](qzcl_file_t *f, qzcl_conn_t **c) {
        sattr3 sa = no_change();
        if (owner != -1) {
            sa.uid.set_it = 1;
            sa.uid.set_uid3_u.uid = static_cast<qz_uint32_t>(owner);
        }
        if (group != -1) {
            sa.gid.set_it = 1;
            sa.gid.set_gid3_u.gid = static_cast<qz_uint32_t>(group);
        }
        return QZ_CALL_OPTIONAL(qzcl_nfs_setattr, c, &f->nv->fh, &sa);
    });
}

qz_err_t *qzcl_utime(qz_int32_t cd, const char *path, const qz_int64_t times[2])
{
    qz_int64_t t[2];
    if (times != nullptr) {
        t[0] = times[0];
        t[1] = times[1];
    } else {
        struct timespec now;
        qz_clock_wall(&now);
        t[0] = t[1] = now.tv_sec;
    }
    sattr3 sa = no_change();
    auto low = [](qz_int64_t v) { return static_cast<qz_uint32_t>(static_cast<qz_uint64_t>(v)); };
    if (low(t[0]) != 0xFFFFFFFFu) {
        sa.atime.set_it = SET_TO_CLIENT_TIME;
        sa.atime.set_atime_u.atime.seconds = low(t[0]);
    }
    if (low(t[1]) != 0xFFFFFFFFu) {
        sa.mtime.set_it = SET_TO_CLIENT_TIME;
        sa.mtime.set_mtime_u.mtime.seconds = low(t[1]);
    }
    // Nothing to change: no call at all.
    if (sa.atime.set_it == DONT_CHANGE && sa.mtime.set_it == DONT_CHANGE)
        return nullptr;
    return path_op(__func__, cd, path, [&](qzcl_conn_t **c, const qzcl_fh_t *fh) {
        return QZ_CALL_OPTIONAL(qzcl_nfs_setattr, c, fh, &sa);
    });
}

qz_err_t *qzcl_ftruncate(qz_int32_t fd, qz_uint64_t length)
{
    return on_regular_file(fd, true, [&](qzcl_file_t *f) {
        qz_err_t *err = flush_file(f, 1);
        if (err != nullptr)
            return err;
        file_conn fc(f);
        sattr3 sa = no_change();
        sa.size.set_it = 1;
        sa.size.set_size3_u.size = length;
        err = QZ_CALL_OPTIONAL(qzcl_nfs_setattr, &fc.c, &f->nv->fh, &sa);
        return err != nullptr ? err : QZ_CALL_OPTIONAL(qzcl_nfs_sync, &fc.c, &f->nv->fh);
    });
}

qz_err_t *qzcl_access(qz_int32_t cd, const char *path, qz_uint32_t mode)
{
    if (mode != 0 && ((mode & 7u) == 0 || mode > 7u))
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "invalid mode (0x%x) specified", mode);
    path_target t;
    if (qz_err_t *err = t.open(cd, path))
        return err;
    if (qz_err_t *err = t.resolve())
        return err;
    if (mode == 0)
        return nullptr;
    qz_uint32_t bits = ((mode & 4u) ? 0x1u : 0u) | ((mode & 2u) ? 0x4u : 0u) | ((mode & 1u) ? 0x20u : 0u);
    return QZ_CALL_OPTIONAL(qzcl_nfs_access, &t.pin.c, &t.fh, bits);
}

qz_err_t *qzcl_access_ext(qz_int32_t cd, const char *path, qz_uint32_t mask)
{
    path_target t;
    if (qz_err_t *err = t.open(cd, path))
        return err;
    if (qzcl_conn_version(t.pin.c) < 34)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s: access ext not supported on %s", __func__, t.pin.c->nv->host);
    if (qz_err_t *err = t.resolve())
        return err;
    return QZ_CALL_OPTIONAL(qzcl_nfs_access_ext, &t.pin.c, &t.fh, mask);
}

qz_err_t *qzcl_statfs(qz_int32_t cd, const char *path, qzcl_statfs_t *out)
{
    if (out == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
    // FSSTAT takes the protocol's handle: the core's, by pointer.
    auto call = [&](qzcl_conn_t **c, const qzcl_fh_t *fh) {
        nfs_fh3 wire;
        std::memset(&wire, 0, sizeof wire);
        wire.data.data_len = fh->len <= QZCL_FH_MAX ? fh->len : QZCL_FH_MAX;
        wire.data.data_val = reinterpret_cast<char *>(const_cast<qz_uint8_t *>(fh->data));
        return QZ_CALL_OPTIONAL(qzcl_nfs_statfs, c, &wire, out);
    };
    if (path != nullptr)
        return path_op(__func__, cd, path, call);
    qzcl_conn_pin pin;
    if (qz_err_t *err = pin.get(cd))
        return err;
    qzcl_fh_t fh;
    return qzcl_stale_retry(
        __func__,
        [&] {
            fh = pin.c->nv->root_fh;
            return static_cast<qz_err_t *>(nullptr);
        },
        [&] { return call(&pin.c, &fh); });
}

qz_err_t *qzcl_checksum_file(qz_int32_t fd, qz_uint32_t *checksum, qz_uint32_t *kind, qz_uint64_t *size)
{
    qzcl_file_t *f = nullptr;
    if (qz_err_t *err = qzcl_get_file(fd, &f))
        return err;
    qz_err_t *err = flush_file(f, 1);
    if (err != nullptr) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: unexpected err = %s", __func__, qz_errstr(err));
        qzcl_put_file(f);
        return err;
    }
    // The remote calls fill every output: the caller's may be null.
    qz_uint32_t sum = 0, type = 0;
    qz_uint64_t bytes = 0;
    qzcl_conn_pin pin;
    if ((err = pin.get(static_cast<qz_int32_t>(f->nv->cd))) == nullptr) {
        if (f->qzcp_ctx != nullptr) {
            qz_uint32_t engine_flags = 0, sent = 0;
            err = QZ_CALL_OPTIONAL(qzcl_qzcp_checksum_file, f, &sum, &engine_flags, &sent);
            type = (engine_flags & 8u) != 0 ? 2u : 1u;
            bytes = sent;
        } else if (qzcl_conn_version(pin.c) < 9)
            err = qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "checksum not supported on %s", pin.c->nv->host);
        else
            err = QZ_CALL_OPTIONAL(qzcl_nfs_ksvchecksum, &pin.c, &f->nv->fh, 1u, &bytes, &sum, &type);
    }
    if (err == nullptr) {
        if (checksum != nullptr)
            *checksum = sum;
        if (kind != nullptr)
            *kind = type;
        if (size != nullptr)
            *size = bytes;
    }
    if (pin.c != nullptr) {
        qzcl_put_conn(pin.c);
        pin.c = nullptr;
    }
    qzcl_put_file(f);
    return err;
}

qz_err_t *qzcl_comp_stats(qz_int32_t fd, qz_uint64_t out[5])
{
    return on_regular_file(fd, false, [&](qzcl_file_t *f) {
        if (out == nullptr)
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
        if (qz_err_t *err = qzcl_fsync(fd, 0))
            return err;
        file_conn fc(f);
        return QZ_CALL_OPTIONAL(qzcl_nfs_compstats, &fc.c, &f->nv->fh, out);
    });
}
