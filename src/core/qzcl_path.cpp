// Path texts, the handle cache as the path operations use it, resolution
// (per component or whole path, cached, following referrals) and the
// stale-handle retry's flush.
#include <cstring>
#include <string>

#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

// ---- Path texts. ----

qz_err_t *qzcl_basename(const char *path, char **dir, char **last)
{
    *dir = *last = nullptr;
    if (path == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "invalid pathname");
    char *dup = qz_strdup(path);
    if (dup == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "No memory in qzcl_basename");
    size_t n = std::strlen(dup);
    while (n > 0 && dup[n - 1] == '/')
        dup[--n] = '\0';
    // Null, empty and all-slash paths have no last component and are refused.
    if (n == 0) {
        qz_free(dup);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "invalid pathname");
    }
    char *slash = std::strrchr(dup, '/');
    // With no slash left, the duplicate itself becomes the last component, so it must not be freed
    // here.
    if (slash == nullptr) {
        *last = dup;
        return nullptr;
    }
    char *l = qz_strdup(slash + 1);
    if (l == nullptr) {
        qz_free(dup);
        return qz_err_fmt(QZ_ERR_NOMEM, "No memory in qzcl_basename");
    }
    *slash = '\0';
    n = std::strlen(dup);
    while (n > 0 && dup[n - 1] == '/')
        dup[--n] = '\0';
    // For "/a" the directory part ends up empty; it is freed and reported as null, the same result
    // as for "a".
    if (n == 0) {
        qz_free(dup);
        dup = nullptr;
    }
    *dir = dup;
    *last = l;
    return nullptr;
}

// Inner slashes stay: "//a//b/" gives "a//b". dst needs room for the whole of src and its
// terminator in the worst case; memmove allows src and dst to overlap.
void qzcl_trim_slashes(const char *src, char *dst)
{
    while (*src == '/')
        src++;
    size_t n = std::strlen(src);
    while (n > 0 && src[n - 1] == '/')
        n--;
    std::memmove(dst, src, n);
    dst[n] = '\0';
}

qz_err_t *qzcl_extract_su_name_from_fullpath(const char *path, char *buf)
{
    // The length is checked on the untrimmed path, because the trimmed text is written to buf
    // before it is cut at the first slash.
    if (path == nullptr || buf == nullptr || std::strlen(path) >= QZCL_MAX_PATH + 1)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid Parameters for extracting SU name");
    qzcl_trim_slashes(path, buf);
    if (char *s = std::strchr(buf, '/'))
        *s = '\0';
    return nullptr;
}

namespace {
// Calls fn(component, length) for each component between slashes.
template <typename F> void each_component(const char *path, F fn)
{
    // Components are not terminated, so fn must use the length. Leading and doubled slashes give
    // empty components, a trailing slash gives none: "/a//b/" yields "", "a", "", "b". When fn
    // returns false the walk stops.
    const char *p = path;
    while (*p != '\0') {
        const char *e = std::strchr(p, '/');
        size_t n = e != nullptr ? static_cast<size_t>(e - p) : std::strlen(p);
        if (!fn(p, n))
            return;
        p += n;
        if (*p == '/')
            p++;
    }
}

bool is_dot(const char *c, size_t n) { return n == 1 && c[0] == '.'; }
bool is_dotdot(const char *c, size_t n) { return n == 2 && c[0] == '.' && c[1] == '.'; }
} // namespace

int qzcl_get_subpath_depth(const char *path)
{
    if (path == nullptr)
        return -1;
    // The sum is not clamped: "a/./b/.." gives 1 and "../.." gives -2. A result of -1 can
    // therefore mean a null path or a path one level above the root.
    int depth = 0;
    each_component(path, [&](const char *c, size_t n) {
        if (n == 0 || is_dot(c, n))
            return true;
        depth += is_dotdot(c, n) ? -1 : 1;
        return true;
    });
    return depth;
}

qz_err_t *qzcl_normalize_path(const char *path, char *out, size_t size)
{
    if (path == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Null pathname");
    // The raw text is measured, so a path that is too long is refused even if dropping slashes and
    // dots would make it fit.
    if (std::strlen(path) > QZCL_MAX_PATH)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "pathname too long");
    size_t w = 0;
    qz_err_t *err = nullptr;
    each_component(path, [&](const char *c, size_t n) {
        if (n == 0 || is_dot(c, n))
            return true;
        if (is_dotdot(c, n)) {
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "invalid pathname: '..' is not allowed");
            return false;
        }
        // Room is counted for the separator, the component and the terminator: with w = 3 and n =
        // 4, size must be at least 3 + 1 + 4 + 1 = 9. The second test keeps the text within
        // QZCL_MAX_PATH even when the buffer is larger.
        if (w + (w != 0 ? 1 : 0) + n + 1 > size || w + (w != 0 ? 1 : 0) + n > QZCL_MAX_PATH) {
            err = qz_err_fmt(QZ_ERR_INVALID_ARG, "pathname too long");
            return false;
        }
        if (w != 0)
            out[w++] = '/';
        std::memcpy(out + w, c, n);
        w += n;
        return true;
    });
    // On an error out becomes an empty string, so no half-built path is left. An empty result
    // without an error means the root.
    if (size > 0)
        out[err == nullptr ? w : 0] = '\0';
    return err;
}

// ---- "qzcl cache mutex" and the handle cache. ----

namespace {
// How many times this thread has locked the cache mutex. Only the step from 0 to 1 takes the mutex
// and only the step back to 0 releases it, so each lock needs its unlock on the same thread.
thread_local int t_cache_depth = 0;

// Holds the cache mutex for a scope unless this thread holds it already.
struct cache_guard {
    cache_guard() { qzcl_path_cache_lock(); }
    ~cache_guard() { qzcl_path_cache_unlock(); }
    cache_guard(const cache_guard &) = delete;
    cache_guard &operator=(const cache_guard &) = delete;
};

struct owned_text {
    char *p;
    explicit owned_text(char *text) : p(text) {}
    ~owned_text() { qz_free(p); }
    owned_text(const owned_text &) = delete;
    owned_text &operator=(const owned_text &) = delete;
};

bool cache_lookup(const qzcl_conn_t *conn, const char *path, qzcl_fh_t *fh)
{
    // Without a key or a cache this counts as a miss, and resolution goes on remotely.
    owned_text key(qzcl_cache_fh_pathname(conn, path));
    if (key.p == nullptr || qzcl->fh_cache == nullptr)
        return false;
    // The guard spans the lookup and the copy into fh, because another thread could drop the entry
    // once the mutex is free.
    cache_guard g;
    auto *e = reinterpret_cast<qzcl_cache_fh_t *>(qzcl_cache_lookup(qzcl->fh_cache, key.p));
    // An entry of another type, such as a directory listing, is a miss but stays cached; only an
    // expired handle is dropped.
    if (e == nullptr || e->type != QZCL_CACHE_FH_HANDLE)
        return false;
    if (qzcl_cache_fh_is_expired(e)) {
        qzcl_cache_drop(qzcl->fh_cache, &e->hdr);
        return false;
    }
    *fh = *e->fh;
    return true;
}

// A path's handle is cached only where nothing is cached under its key (a
// directory's listing stays).
void cache_insert(const qzcl_conn_t *conn, const char *path, const qzcl_fh_t *fh)
{
    owned_text key(qzcl_cache_fh_pathname(conn, path));
    if (key.p == nullptr || qzcl->fh_cache == nullptr)
        return;
    // The insert's result is ignored: if it fails, a later resolution just has to ask again.
    cache_guard g;
    (void)qzcl_cache_insert_locked(qzcl->fh_cache, key.p, const_cast<qzcl_fh_t *>(fh), QZCL_CACHE_FH_HANDLE);
}
} // namespace

void qzcl_path_cache_lock(void)
{
    if (t_cache_depth++ == 0)
        qz_mutex_lock(&qzcl->cache_mutex);
}

void qzcl_path_cache_unlock(void)
{
    if (--t_cache_depth == 0)
        qz_mutex_unlock(&qzcl->cache_mutex);
}

bool qzcl_path_cache_held(void) { return t_cache_depth > 0; }

// qzcl_stale_retry reads this once per attempt and keeps the answer, so a change of the parameter
// during the call cannot unbalance lock and unlock.
bool qzcl_bypass_cache_lock(void) { return __atomic_load_n(&qzcl->params.bypass_cache_lock, __ATOMIC_RELAXED) != 0; }

void qzcl_path_cache_drop_tree(const qzcl_conn_t *conn, const char *path)
{
    owned_text key(qzcl_cache_fh_pathname(conn, path));
    if (key.p == nullptr || qzcl->fh_cache == nullptr)
        return;
    size_t n = std::strlen(key.p);
    cache_guard g;
    qzcl_cache_t *cache = qzcl->fh_cache;
    for (auto &list : cache->lists) {
        qzcl_cache_link_t *h = &list.head;
        for (qzcl_cache_link_t *cur = h->next; cur != h;) {
            // The successor is read before the drop, which may take cur off the list.
            qzcl_cache_link_t *next = cur->next;
            auto *o = reinterpret_cast<qzcl_cache_obj_t *>(reinterpret_cast<char *>(cur) -
                                                           offsetof(qzcl_cache_obj_t, link));
            // The cast relies on the common object header being the first member of a handle
            // entry.
            const char *k = reinterpret_cast<qzcl_cache_fh_t *>(o)->key;
            // The character after the prefix must end the key or be a slash: dropping "x/a" also
            // drops "x/a/b" but keeps "x/ab".
            if (k != nullptr && std::strncmp(k, key.p, n) == 0 && (k[n] == '\0' || k[n] == '/'))
                qzcl_cache_drop(cache, o);
            cur = next;
        }
    }
}

void qzcl_stale_flush(const char *name, bool held)
{
    // Whether the caller held the lock or not, the unlock below gives up one level. A caller
    // passing held = true therefore no longer owns it afterwards, and qzcl_stale_retry locks again
    // on its next attempt.
    if (!held)
        qzcl_path_cache_lock();
    qzcl_cache_flush_locked(qzcl->fh_cache);
    qzcl_path_cache_unlock();
    qz_log(0, QZ_LOG_WARNING, nullptr, "%s: Received estale. Flushing cache and retrying.\n", name);
}

// ---- Resolution. ----

qz_err_t *qzcl_resolve_pathname(qzcl_conn_t **conn, const char *path, qzcl_fh_t *fh)
{
    return qzcl_resolve_pathname_flags(conn, path, 0, fh);
}

qz_err_t *qzcl_resolve_pathname_flags(qzcl_conn_t **conn, const char *path, qz_uint32_t flags, qzcl_fh_t *fh)
{
    if (path == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Null pathname");
    if (conn == nullptr || *conn == nullptr || fh == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Null qzcl_conn_t structure");
    char norm[QZCL_MAX_PATH + 1];
    if (qz_err_t *err = qzcl_normalize_path(path, norm, sizeof norm))
        return err;
    qzcl_fh_t cur = (*conn)->nv->root_fh;
    // QZCL_RESOLVE_NOCACHE skips both the lookup and the later insert. Keys use the normalised
    // text, so "/a//b" and "a/b" share one entry.
    bool cached = qzcl_conn_fh_caching(*conn) && (flags & QZCL_RESOLVE_NOCACHE) == 0;
    if (cached && cache_lookup(*conn, norm, fh))
        return nullptr;
    // The root handle comes from the connection itself and needs no remote lookup.
    if (norm[0] == '\0') {
        *fh = cur;
        return nullptr;
    }
    bool referral = (flags & QZCL_RESOLVE_REFERRAL) != 0;
    bool whole = qzcl_conn_version(*conn) >= 34;
    qz_err_t *err = nullptr;
    // Below version 34 each component is a separate lookup, with cur moving from the root to the
    // target; from 34 on one call takes the whole path.
    if (!whole) {
        std::string comp;
        each_component(norm, [&](const char *c, size_t n) {
            // The component is copied because the lookup takes a terminated string.
            comp.assign(c, n);
            err = QZ_CALL_OPTIONAL(qzcl_nfs_lookup, conn, &cur, comp.c_str());
            // The referral is handled before the next component, so that the next lookup uses
            // whatever connection *conn then names.
            if (err == nullptr && referral)
                err = qzcl_referral_redirect_connection(conn, &cur, comp.c_str(), nullptr, 0);
            return err == nullptr;
        });
    } else {
        err = QZ_CALL_OPTIONAL(qzcl_nfs_lookup, conn, &cur, norm);
    }
    if (err != nullptr)
        return err;
    // Only a complete resolution is cached. The key is built from *conn as it is now, which a
    // referral during the component walk may have changed.
    if (cached)
        cache_insert(*conn, norm, &cur);
    *fh = cur;
    // The component walk has already handled its referrals; the whole-path form does so once here,
    // on the caller's handle.
    if (whole && referral)
        return qzcl_referral_redirect_connection(conn, fh, norm, nullptr, 0);
    return nullptr;
}

qz_err_t *qzcl_resolve_pathname_follow(qz_int32_t cd, qzcl_conn_t **conn, const char *path, qzcl_fh_t *fh, char *name,
                                       size_t size)
{
    if (qz_err_t *err = qzcl_resolve_pathname_flags(conn, path, QZCL_RESOLVE_REFERRAL, fh))
        return err;
    // The version is read after resolution, since *conn may have moved. Below 32 no links are
    // followed and name is left unwritten.
    if (qzcl_conn_version(*conn) < 32)
        return nullptr;
    return qzcl_follow_symlinks(cd, conn, path, fh, nullptr, 0, 0, name, size);
}

qz_err_t *qzcl_check_su_access(qzcl_conn_t *conn, const char *path)
{
    char su[QZCL_MAX_PATH + 1];
    if (qz_err_t *err = qzcl_extract_su_name_from_fullpath(path, su))
        return err;
    bool ok;
    // A validator, where present, decides alone. Otherwise the unit must equal the one saved at
    // login, and an empty saved name allows every unit.
    if (qzcl_nfs_validate_su_name != nullptr)
        ok = qzcl_nfs_validate_su_name(conn, su) != 0;
    else {
        const char *only = conn->nfs_conn.saved_auth.storage_object;
        ok = only[0] == '\0' || std::strcmp(only, su) == 0;
    }
    if (!ok)
        return qz_err_fmt(QZ_ERR_PERM, "Access to SU [%s] not allowed on a connection restricted to another SU", su);
    return nullptr;
}

// ---- Where a path's data lives. ----

qz_err_t *qzcl_get_file_location(qz_int32_t cd, const char *path, qzcl_file_location_t *loc)
{
    char norm[QZCL_MAX_PATH + 1];
    qzcl_conn_pin pin;
    qz_err_t *begun =
        loc != nullptr ? qzcl_path_begin(cd, path, norm, &pin) : qz_err_fmt(QZ_ERR_INVALID_ARG, "null arg");
    if (begun != nullptr)
        return begun;
    // Later failures leave a zeroed record, while a failure in qzcl_path_begin leaves loc
    // untouched.
    std::memset(loc, 0, sizeof *loc);
    qzcl_fh_t fh;
    if (qz_err_t *err = qzcl_resolve_pathname_flags(&pin.c, norm, 0, &fh)) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: qzcl_resolve_path_name(%s) failed = %d [%s]", __func__, norm,
               qz_errno(err), qz_errstr(err));
        return err;
    }
    if (qzcl_conn_scale_out(pin.c)) {
        qzcl_location_t md{}, data{};
        qzcl_stat_t st{};
        qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_getattr_v2, pin.c, &fh, &st, &md, &data);
        if (err != nullptr && qz_errno(err) != 5545) {
            qz_log(0, QZ_LOG_ERR, nullptr, "%s(): Error getting file location information.", __func__);
            return err;
        }
        // Node records come from the appliance: copy bounded, terminated.
        qz_safe_strncpy(loc->data_node, data.ip, sizeof loc->data_node);
        qz_safe_strncpy(loc->md_node, md.ip, sizeof loc->md_node);
        // The data is local when both node addresses have the same text, compared as stored in the
        // record.
        loc->local = std::strcmp(loc->data_node, loc->md_node) == 0 ? 1 : 0;
        return nullptr;
    }
    // Without scale-out, the connected host is reported as both data and metadata node, so its
    // address must be known.
    if (pin.c->nfs_conn.host_ip[0] == '\0')
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s(): local client IP not set", __func__);
    char su[QZCL_MAX_PATH + 1];
    if (qz_err_t *err = qzcl_extract_su_name_from_fullpath(norm, su))
        return err;
    if (qzcl_check_su_access(pin.c, norm) != nullptr)
        return qz_err_fmt(QZ_ERR_PERM,
                          "Getting file location for SU [%s] not allowed on a connection restricted to another SU", su);
    loc->local = 1;
    qz_safe_strncpy(loc->data_node, pin.c->nfs_conn.host_ip, sizeof loc->data_node);
    qz_safe_strncpy(loc->md_node, pin.c->nfs_conn.host_ip, sizeof loc->md_node);
    return nullptr;
}
