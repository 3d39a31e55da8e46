// Directory streams: file slots marked as directories whose position is a
// listing cookie, read through listings of up to 250 entries shared in the
// handle cache for about two seconds.
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_time.h"

namespace {
// READDIR's procedure number, a listing's life and the pause between two
// invalidation log lines (seconds), the longest entry name.
enum : qz_int64_t { kReaddirProc = 33, kListingFreshSecs = 2, kInvalidateLogSecs = 1800, kNameMax = 1020 };

// What a stream keeps beside its file slot.
struct dir_state {
    // Cookie of the last entry handed out, 0 before the first. The next read returns the first
    // entry whose cookie is greater, so with cookies 1, 2, 3 and pos 2 it returns 3.
    qz_uint64_t pos = 0;
    qz_uint64_t verf = 0;
    // The directory's modification time seen at open or at the last detected change. It is the
    // baseline that qzcl_get_dir_cache_ent compares with the server's current value.
    qz_uint64_t mtime_sec = 0;
    qz_uint32_t mtime_nsec = 0;
    // Wall-clock second of the last invalidation log line. It starts at 0, so a stream's first
    // detected change is logged at once.
    qz_int64_t last_log = 0;
};

std::mutex g_dir_mu;
std::unordered_map<qz_int32_t, dir_state> &dir_states()
{
    static std::unordered_map<qz_int32_t, dir_state> m;
    return m;
}

// Runs fn on the slot's state under g_dir_mu, creating a zeroed state if the slot has none. The
// mutex is not recursive, so fn must not call with_state or drop_state. The result is returned by
// value, which lets callers take a copy out of the lock.
template <typename F> auto with_state(qz_int32_t dfd, F fn)
{
    std::lock_guard<std::mutex> g(g_dir_mu);
    return fn(dir_states()[dfd]);
}

void drop_state(qz_int32_t dfd)
{
    std::lock_guard<std::mutex> g(g_dir_mu);
    dir_states().erase(dfd);
}

bool is_dir_stream(const qzcl_file_t *f) { return (f->nv->open_flags & QZCL_OF_DIR) != 0; }

// The listing's key path: the mount path stands for the export root.
const char *listing_path(const qzcl_conn_t *c, const qzcl_file_t *f)
{
    return f->nv->path[0] != '\0' ? f->nv->path : c->nv->mount_path;
}

void wall_now(qz_int64_t *sec, qz_int64_t *usec)
{
    struct timespec ts;
    qz_clock_wall(&ts);
    *sec = ts.tv_sec;
    *usec = ts.tv_nsec / 1000;
}

// Looks the descriptor up, checks that it is a directory and runs fn between the matching get and
// put. Reading and closing ask for the exclusive form: a read copies the state, works without
// g_dir_mu and writes the position back later, so two interleaved reads could return the same
// entry twice.
template <typename F> qz_err_t *with_stream(qz_int32_t fd, bool excl, F fn)
{
    qzcl_file_t *f = nullptr;
    qz_err_t *err = excl ? qzcl_get_file_excl(fd, &f) : qzcl_get_file(fd, &f);
    if (err != nullptr)
        return err;
    err = is_dir_stream(f) ? fn(f) : qz_err_fmt(QZ_ERR_INVALID_ARG, "not a directory");
    if (excl)
        qzcl_put_file_excl(f);
    else
        qzcl_put_file(f);
    return err;
}
} // namespace

// Maps the file type bits of a Unix mode to the small entry type code. Mode 0x41ED (octal 040755)
// masks to 0x4000 and gives 2; a type not listed, such as a socket's 0xC000, gives 0.
qz_uint8_t qzcl_dirent_type(qz_uint32_t mode)
{
    switch (mode & 0xF000u) {
    case 0x8000u: return 1;
    case 0x4000u: return 2;
    case 0x2000u: return 3;
    case 0x6000u: return 4;
    case 0xA000u: return 5;
    case 0x1000u: return 6;
    default: return 0;
    }
}

// Takes a file slot, resolves the path, follows a possible redirect, confirms that the target is a
// directory and only then publishes the slot as open. *fd stays -1 on each failure after the null
// check.
qz_err_t *qzcl_opendir(qz_int32_t cd, const char *path, qz_int32_t *fd)
{
    if (fd == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
    *fd = -1;
    char norm[QZCL_MAX_PATH + 1];
    qzcl_conn_pin pin;
    if (qz_err_t *err = qzcl_path_begin(cd, path, norm, &pin))
        return err;
    qzcl_file_t *f = nullptr;
    if (qz_err_t *err = qzcl_alloc_file_slot(pin.c, &f, norm))
        return err;
    qz_mutex_lock(&qzcl->mutex);
    f->gone = 0;
    pin.c->cur_file = f;
    f->nv->cd = static_cast<qz_uint32_t>(cd);
    f->nv->open_flags = QZCL_OF_DIR;
    qz_mutex_unlock(&qzcl->mutex);
    // Slot numbers are reused, so whatever position or verifier an earlier stream left under this
    // number must not leak into the new one.
    with_state(f->dfd, [](dir_state &s) {
        s = dir_state{};
        return 0;
    });

    // The resolved path is written into the slot itself. The retry below resolves from there, and
    // later reads use it as the listing's cache key.
    qz_err_t *err = qzcl_resolve_pathname_follow(cd, &pin.c, norm, &f->nv->fh, f->nv->path, sizeof f->nv->path);
    bool moved = false;
    if (err == nullptr && qzcl_conn_scale_out(pin.c)) {
        moved = true;
        qz_err_t *r = QZ_CALL_OPTIONAL(qzcl_nfs_redirect_from_dispatch, &pin.c, "QZP_READDIR",
                                       static_cast<qz_uint32_t>(kReaddirProc));
        if (r != nullptr)
            err = qz_err_fmt(qz_errno(r), "Cannot redirect to MN during %s, Error: %d-%s.", __func__, qz_errno(r),
                             qz_errstr(r));
    }
    // The first resolution stands unless the connection moved; a retry
    // after a stale handle resolves the final path again.
    bool first = true;
    qzcl_stat64_t st{};
    if (err == nullptr)
        err = qzcl_stale_retry(
            __func__,
            [&] {
                bool skip = first && !moved;
                first = false;
                return skip ? nullptr : qzcl_resolve_pathname_flags(&pin.c, f->nv->path, 0, &f->nv->fh);
            },
            [&] { return QZ_CALL_OPTIONAL(qzcl_nfs_getattr64, &pin.c, &f->nv->fh, &st); });
    if (err == nullptr && (st.mode & 0xF000u) != 0x4000u)
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "not a directory");
    // Records the change-time baseline before the stream becomes visible as open.
    if (err == nullptr)
        with_state(f->dfd, [&](dir_state &s) {
            s.mtime_sec = st.mtime.sec;
            s.mtime_nsec = st.mtime.nsec;
            return 0;
        });
    qz_mutex_lock(&qzcl->mutex);
    if (err == nullptr) {
        // The release store comes after the handle, path and flags are filled in, so a thread that
        // sees the open state through an acquire load also sees those fields.
        __atomic_store_n(&f->nv->state, QZCL_NV_FILE_OPEN, __ATOMIC_RELEASE);
        *fd = f->dfd;
    } else {
        f->nv->path[0] = '\0';
        qzcl_dealloc_file_slot(f);
    }
    qz_mutex_unlock(&qzcl->mutex);
    if (err != nullptr)
        drop_state(f->dfd);
    return err;
}

// Returns the entry after the stream's position, from the cached listing if that is fresh and
// covers the position, else from a new READDIR. The caller needs exclusive use of the stream,
// because the state is copied here and written back in pieces.
qz_err_t *qzcl_get_dir_cache_ent(qzcl_file_t *file, qzcl_dirent_t *ent)
{
    qz_int64_t now_sec, now_usec;
    wall_now(&now_sec, &now_usec);
    // The stream's connection as a variable the remote calls may move.
    qzcl_conn_t *c = qzcl_get_conn_from_file(file);
    const char *key = listing_path(c, file);
    dir_state s = with_state(file->dfd, [](dir_state &st) { return st; });
    qz_uint64_t pos = s.pos;

    // A fresh cached listing serves the entry without copying the listing.
    qzcl_dir_listing_peek_t pk;
    // The peek also succeeds for a count of 0 or above the limit but then leaves the cookies
    // unset, so the count has to be tested before they are read.
    bool use = qzcl_cache_fh_peek_dir(qzcl->fh_cache, c, key, pos, &pk) == 0 && pk.count != 0 &&
               pk.count <= QZCL_DIR_LISTING_MAX;
    if (use) {
        // A clock stepped back makes the age negative: stale, not fresh.
        qz_int64_t age = now_sec - static_cast<qz_int64_t>(pk.fill_sec);
        // A listing filled at second 100 serves through 102. It must also cover pos: cookies 251
        // to 500 serve pos 250, as 251 is pos + 1, but not pos 100, which would skip entries, nor
        // pos 500 unless the listing reached the end.
        use = age >= 0 && age <= kListingFreshSecs && (pk.last_cookie > pos || pk.eof) &&
              (pk.first_cookie <= pos || pk.first_cookie == pos + 1);
    }
    if (use && qzcl_bypass_cache_lock()) {
        qzcl_stat64_t st{};
        if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_getattr64, &c, &file->nv->fh, &st))
            return err;
        // A changed time discards the cached listing for this read, and the new time becomes the
        // baseline so that the same change is not detected again on the next call.
        if (st.mtime.sec != s.mtime_sec || st.mtime.nsec != s.mtime_nsec) {
            if (now_sec - s.last_log > kInvalidateLogSecs) {
                qz_log(0, QZ_LOG_INFO, nullptr,
                       "%s: Invalidating cached entry for dir[%s] having mtime sec[%llu]-nsec[%llu], "
                       "last_log_time[%llu]",
                       __func__, file->nv->path, static_cast<unsigned long long>(s.mtime_sec),
                       static_cast<unsigned long long>(s.mtime_nsec), static_cast<unsigned long long>(s.last_log));
                s.last_log = now_sec;
            }
            s.mtime_sec = st.mtime.sec;
            s.mtime_nsec = st.mtime.nsec;
            with_state(file->dfd, [&](dir_state &st2) {
                st2.mtime_sec = s.mtime_sec;
                st2.mtime_nsec = s.mtime_nsec;
                st2.last_log = s.last_log;
                return 0;
            });
            use = false;
        }
    }
    // Frees the fetched listing on every return path. The chosen entry may point into it, so it
    // has to live until the entry has been copied to the caller.
    struct listing_free {
        qzcl_dir_listing_t *l = nullptr;
        ~listing_free() { qz_free(l); }
    } release;
    // With a usable listing but no next entry, e stays null and the call reports the end without
    // asking the server again.
    const qzcl_dir_entry_t *e = use && pk.has_next ? &pk.next : nullptr;
    if (!use) {
        // The listing goes on the heap because each name alone takes over 1,000 bytes, which for
        // 250 entries is more than 250 KB.
        auto *l = static_cast<qzcl_dir_listing_t *>(qz_calloc(1, sizeof(qzcl_dir_listing_t), QZ_MTYPE_BUF));
        if (l == nullptr)
            return qz_err_fmt(QZ_ERR_NOMEM, "No memory");
        release.l = l;
        qz_uint32_t count = QZCL_DIR_LISTING_MAX, eof = 0;
        qz_uint64_t verf = s.verf;
        if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_choose_readdir, &c, &file->nv->fh, pos, &verf, l->entries,
                                             &count, &eof))
            return err;
        // What the appliance sent is bounded before it is used.
        l->count = count < QZCL_DIR_LISTING_MAX ? count : QZCL_DIR_LISTING_MAX;
        for (qz_uint32_t i = 0; i < l->count; i++)
            l->entries[i].name[kNameMax] = '\0';
        l->eof = eof;
        l->dir_fh = file->nv->fh;
        // The fill time was taken before the remote call, so the time spent fetching already
        // counts towards the listing's age.
        l->fill_sec = static_cast<qz_uint32_t>(now_sec);
        l->fill_usec = static_cast<qz_uint32_t>(now_usec);
        l->valid = 1;
        with_state(file->dfd, [&](dir_state &st) {
            st.verf = verf;
            return 0;
        });
        (void)qzcl_cache_fh_update(qzcl->fh_cache, c, key, l);
        for (qz_uint32_t i = 0; i < l->count && e == nullptr; i++)
            if (l->entries[i].cookie > pos)
                e = &l->entries[i];
    }
    if (e == nullptr)
        return qz_err_fmt(QZ_ERR_EMPTY, "end of directory");
    std::memset(ent, 0, sizeof *ent);
    ent->inode = static_cast<qz_uint32_t>(e->fileid);
    ent->offset = static_cast<qz_uint32_t>(e->cookie);
    ent->type = qzcl_dirent_type(e->attr.mode);
    qz_safe_strncpy(ent->name, e->name, sizeof ent->name);
    // The position moves only once an entry has been delivered, so a failed read can be repeated
    // from the same place.
    with_state(file->dfd, [&](dir_state &st) {
        st.pos = e->cookie;
        return 0;
    });
    return nullptr;
}

qz_err_t *qzcl_readdir(qz_int32_t fd, qzcl_dirent_t *ent)
{
    if (ent == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
    return with_stream(fd, true, [&](qzcl_file_t *f) { return qzcl_get_dir_cache_ent(f, ent); });
}

qz_err_t *qzcl_telldir(qz_int32_t fd, qz_uint64_t *pos)
{
    if (pos == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
    return with_stream(fd, false, [&](qzcl_file_t *f) {
        *pos = with_state(f->dfd, [](dir_state &s) { return s.pos; });
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_seekdir(qz_int32_t fd, qz_uint64_t pos)
{
    return with_stream(fd, false, [&](qzcl_file_t *f) {
        with_state(f->dfd, [&](dir_state &s) {
            s.pos = pos;
            // Position 0 restarts the listing, and NFS expects a zero verifier together with a
            // zero cookie.
            if (pos == 0)
                s.verf = 0;
            return 0;
        });
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_rewinddir(qz_int32_t fd) { return qzcl_seekdir(fd, 0); }

qz_err_t *qzcl_dir_do_close(qzcl_file_t *file)
{
    file->ha_enabled = 0;
    qzcl_HA_free_bufs(file);
    // The state goes before the slot is released; afterwards a new stream could own the same
    // number and would lose its position.
    drop_state(file->dfd);
    qz_mutex_lock(&qzcl->mutex);
    qz_free(file->remote_host);
    file->remote_host = nullptr;
    file->nv->path[0] = '\0';
    __atomic_store_n(&file->nv->state, QZCL_NV_FILE_FREE, __ATOMIC_RELEASE);
    qzcl_dealloc_file_slot(file);
    std::memset(file->nv->priv, 0, sizeof file->nv->priv);
    std::memset(file->nv->priv_seq, 0, sizeof file->nv->priv_seq);
    // The function's own address is tested too, so the context is freed only where that function
    // is present.
    if (file->marker_ctx != nullptr && qz_marker_ctx_free != nullptr) {
        qz_marker_ctx_free(static_cast<qz_marker_ctx_t *>(file->marker_ctx));
        file->marker_ctx = nullptr;
    }
    qz_mutex_unlock(&qzcl->mutex);
    return nullptr;
}

qz_err_t *qzcl_closedir(qz_int32_t fd)
{
    return with_stream(fd, true, [&](qzcl_file_t *f) { return qzcl_dir_do_close(f); });
}
