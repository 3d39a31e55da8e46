/*
 * Caches NFS file handles and directory listings under a text key built from connection, identity
 * and path, and RPC clients under a key the caller supplies. Both kinds plug a table of hash,
 * compare, create and free functions into the generic cache, which calls them as entries come and
 * go. Handles and listings share one cache and key form, so readers check an entry's type before
 * using it. Lookups copy their result out under qzcl->cache_mutex, so no entry pointer escapes,
 * while the remove, replace and invalidate functions expect the caller to hold that mutex already.
 */
#include "core/qzcl_fhcache.h"

#include <cstdio>
#include <cstring>

#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

// Multiplies by 33 and adds each byte, starting from 5381, wrapping at 64 bits: "a" gives 5381 *
// 33 + 97 = 177670. Bytes are read as unsigned so that values above 127 hash alike whether or not
// char is signed.
qz_uint64_t qzcl_djb2_hash64(const char *text)
{
    qz_uint64_t h = 5381;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++)
        h = h * 33u + *p;
    return h;
}

namespace {
// A null key equals nothing, not even another null. The -1 does not depend on the argument order,
// so the result is good for equality but not for sorting.
int key_compare(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return -1;
    return std::strcmp(a, b);
}

bool valid_entry(const qzcl_cache_obj_t *o) { return o->magic == QZCL_CACHE_MAGIC && o->guard == 0; }

// ---- File-handle entries. ----

qz_uint64_t fh_hash(const void *key) { return qzcl_djb2_hash64(static_cast<const char *>(key)); }

// The casts between entry and header, here and in the other callbacks, rely on the header being
// the entry's first member.
int fh_compare(const qzcl_cache_obj_t *e, const void *key)
{
    return key_compare(reinterpret_cast<const qzcl_cache_fh_t *>(e)->key, static_cast<const char *>(key));
}

void fh_free(qzcl_cache_obj_t *o)
{
    if (o == nullptr || !valid_entry(o))
        return;
    auto *e = reinterpret_cast<qzcl_cache_fh_t *>(o);
    qz_free(e->listing);
    qz_free(e->fh);
    qz_free(e->key);
    qz_free(e);
}

// Size of a listing cut off after its used entries: for count 3 it is the fixed part plus three
// entries instead of the full array. Copies in and out must both use it, because a cached listing
// has no memory beyond its count.
size_t listing_bytes(qz_uint32_t count)
{
    return offsetof(qzcl_dir_listing_t, entries) + static_cast<size_t>(count) * sizeof(qzcl_dir_entry_t);
}

// Builds an entry that owns copies of the key, the handle and, for a listing, its used entries;
// the caller keeps its own value. Returns null on bad arguments, a failed clock or lack of memory.
qzcl_cache_obj_t *fh_create(const void *key, void *value, qz_uint32_t type)
{
    if (key == nullptr || value == nullptr || (type != QZCL_CACHE_FH_HANDLE && type != QZCL_CACHE_FH_LISTING))
        return nullptr;
    const auto *listing = static_cast<const qzcl_dir_listing_t *>(value);
    // The count sizes both the allocation and the copy below, so one beyond the array would read
    // past the caller's listing.
    if (type == QZCL_CACHE_FH_LISTING && listing->count > QZCL_DIR_LISTING_MAX)
        return nullptr;
    qz_uint64_t now = qz_get_time_msec();
    if (now == 0)
        return nullptr;
    auto *e = static_cast<qzcl_cache_fh_t *>(qz_calloc(1, sizeof(qzcl_cache_fh_t), QZ_MTYPE_BUF));
    if (e == nullptr)
        return nullptr;
    e->key = qz_strdup(static_cast<const char *>(key));
    e->fh = static_cast<qzcl_fh_t *>(qz_calloc(1, sizeof(qzcl_fh_t), QZ_MTYPE_BUF));
    if (type == QZCL_CACHE_FH_LISTING)
        e->listing = static_cast<qzcl_dir_listing_t *>(qz_malloc(listing_bytes(listing->count), QZ_MTYPE_BUF));
    // The allocations are checked together; the entry was zeroed, so pointers that were not set
    // are null here.
    if (e->key == nullptr || e->fh == nullptr || (type == QZCL_CACHE_FH_LISTING && e->listing == nullptr)) {
        qz_free(e->listing);
        qz_free(e->key);
        qz_free(e->fh);
        qz_free(e);
        return nullptr;
    }
    if (type == QZCL_CACHE_FH_HANDLE) {
        std::memcpy(e->fh, value, sizeof(qzcl_fh_t));
        // Only handles get an expiry time. A listing keeps 0 here and is aged by its reader
        // through fill_sec.
        e->expiry_ms = now + QZCL_FH_CACHE_TTL_MS;
    } else {
        // The directory's own handle is kept beside the listing so that
        // qzcl_cache_fh_invalidate_dir can tell which directory it describes.
        std::memcpy(e->fh, &listing->dir_fh, sizeof(qzcl_fh_t));
        std::memcpy(e->listing, listing, listing_bytes(listing->count));
    }
    e->type = type;
    qzcl_cache_obj_init(&e->hdr, QZCL_FH_CACHE_WEIGHT);
    e->hdr.magic = QZCL_CACHE_MAGIC;
    e->hdr.guard = 0;
    return &e->hdr;
}

const qzcl_cache_ops_t fh_ops = {fh_hash, fh_compare, fh_create, nullptr, nullptr, fh_free};

// ---- Connection entries. ----

int conn_compare(const qzcl_cache_obj_t *o, const void *key)
{
    auto *e = reinterpret_cast<const qzcl_cache_conn_ent_t *>(o);
    // An entry without a client never matches, so a lookup cannot return a connection that has
    // nothing to use.
    if (e->client == nullptr)
        return -1;
    return key_compare(e->key, static_cast<const char *>(key));
}

// Stores the client pointer itself, not a copy. On success the entry owns the client and
// conn_destroy ends it; on failure it is still the caller's.
qzcl_cache_obj_t *conn_create(const void *key, void *client, qz_uint32_t /*type*/)
{
    if (key == nullptr || client == nullptr)
        return nullptr;
    auto *e = static_cast<qzcl_cache_conn_ent_t *>(qz_calloc(1, sizeof(qzcl_cache_conn_ent_t), QZ_MTYPE_BUF));
    if (e == nullptr)
        return nullptr;
    e->key = qz_strdup(static_cast<const char *>(key));
    if (e->key == nullptr) {
        qz_free(e);
        return nullptr;
    }
    e->refcnt = 1;
    e->client = static_cast<CLIENT *>(client);
    qzcl_cache_obj_init(&e->hdr, QZCL_FH_CACHE_WEIGHT);
    e->hdr.magic = QZCL_CACHE_MAGIC;
    e->hdr.guard = 0;
    return &e->hdr;
}

void conn_destroy(qzcl_cache_obj_t *o)
{
    if (o == nullptr || !valid_entry(o)) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: Invalid argument during connection destroy.",
               "qzcl_cache_connection_destroy");
        return;
    }
    auto *e = reinterpret_cast<qzcl_cache_conn_ent_t *>(o);
    if (e->client != nullptr) {
        // clnt_destroy does not release the authentication handle, so that goes first, while the
        // client that points to it still exists.
        if (e->client->cl_auth != nullptr) {
            auth_destroy(e->client->cl_auth);
            e->client->cl_auth = nullptr;
        }
        clnt_destroy(e->client);
    }
    qz_free(e->key);
    std::memset(e, 0, sizeof *e);
    qz_free(e);
}

const qzcl_cache_ops_t conn_ops = {fh_hash, conn_compare, conn_create, nullptr, nullptr, conn_destroy};

// Looks an entry of the key up (a hit moves it to T2); locked.
qzcl_cache_fh_t *fh_find(qzcl_cache_t *cache, const char *key)
{
    return reinterpret_cast<qzcl_cache_fh_t *>(qzcl_cache_lookup(cache, key));
}
} // namespace

qzcl_cache_t *qzcl_cache_fh_init(void) { return qzcl_cache_create(&fh_ops, QZCL_FH_CACHE_CAPACITY); }

namespace {
// A key built in the caller's buffer when it fits, else on the heap.
struct fh_key {
    char local[512];
    char *heap = nullptr;
    // Points at either local or heap. A copied object would point into the other's buffer and free
    // the heap block twice, hence the deleted copy operations.
    char *text = nullptr;
    fh_key() = default;
    fh_key(const fh_key &) = delete;
    fh_key &operator=(const fh_key &) = delete;
    ~fh_key() { qz_free(heap); }
};

// Decimal digits of v at out (no terminator); their count.
size_t put_u32(char *out, qz_uint32_t v)
{
    // Ten digits hold the largest 32-bit value, 4294967295. Digits come out lowest first and are
    // then reversed: 407 is stored as 7, 0, 4 and written as "407". The do loop makes 0 yield one
    // digit.
    char tmp[10];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (size_t i = 0; i < n; i++)
        out[i] = tmp[n - 1 - i];
    return n;
}

// Joins host, user, uid:gid, storage object, mount path and path into one key, so a handle
// obtained under one identity is not found under another. Fails if the host is unknown or memory
// runs out.
bool build_key(const qzcl_conn_t *conn, const char *path, fh_key *k)
{
    if (conn == nullptr || path == nullptr || conn->nv == nullptr || conn->nv->host[0] == '\0')
        return false;
    const qzcl_nfs_conn_t *nc = &conn->nfs_conn;
    // Unit separators cannot occur in host names, user names or paths
    // sent to the appliance, so the parts cannot run into each other.
    char ids[24];
    size_t idlen = put_u32(ids, nc->auth_uid);
    ids[idlen++] = ':';
    idlen += put_u32(ids + idlen, nc->auth_gid);
    size_t plen = std::strlen(path);
    // Trailing slashes are dropped so that "/a/" and "/a" share an entry; "/" becomes the empty
    // path.
    while (plen > 0 && path[plen - 1] == '/')
        plen--;
    struct part {
        const char *p;
        size_t n;
        char sep;
    } parts[] = {
        {conn->nv->host, strnlen(conn->nv->host, sizeof conn->nv->host), '\x1f'},
        {nc->saved_auth.cred.user_name, strnlen(nc->saved_auth.cred.user_name, sizeof nc->saved_auth.cred.user_name), '\x1f'},
        {ids, idlen, '\x1f'},
        {nc->saved_auth.storage_object, strnlen(nc->saved_auth.storage_object, sizeof nc->saved_auth.storage_object),
         '\x1f'},
        {conn->nv->mount_path, strnlen(conn->nv->mount_path, sizeof conn->nv->mount_path), ':'},
        {path, plen, '\0'},
    };
    // Each part counts one extra byte for its separator, and the last separator is the terminating
    // zero. Parts of 2, 1, 3, 3, 4 and 2 bytes need 15 + 6 = 21; a total of exactly 512 still fits
    // the local buffer.
    size_t total = 0;
    for (const part &pt : parts)
        total += pt.n + 1;
    char *out = k->local;
    if (total > sizeof k->local) {
        k->heap = static_cast<char *>(qz_malloc(total, QZ_MTYPE_BUF));
        if (k->heap == nullptr)
            return false;
        out = k->heap;
    }
    char *w = out;
    for (const part &pt : parts) {
        std::memcpy(w, pt.p, pt.n);
        w += pt.n;
        *w++ = pt.sep;
    }
    k->text = out;
    return true;
}
} // namespace

// Returns the key as a heap string that the caller must release with qz_free, or null if it cannot
// be built.
char *qzcl_cache_fh_pathname(const qzcl_conn_t *conn, const char *path)
{
    fh_key k;
    if (!build_key(conn, path, &k))
        return nullptr;
    return qz_strdup(k.text);
}

int qzcl_cache_fh_insert(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path, const qzcl_fh_t *fh)
{
    if (cache == nullptr || fh == nullptr)
        return -1;
    fh_key k;
    if (!build_key(conn, path, &k))
        return -1;
    return qzcl_cache_insert(cache, k.text, const_cast<qzcl_fh_t *>(fh), QZCL_CACHE_FH_HANDLE);
}

// A clock reading of 0 counts as expired. With an expiry of 5000 the entry is still good at 5000
// and expired at 5001. Meaningful for handle entries only, since listings carry no expiry.
int qzcl_cache_fh_is_expired(const qzcl_cache_fh_t *entry)
{
    qz_uint64_t now = qz_get_time_msec();
    return now == 0 || now > entry->expiry_ms ? 1 : 0;
}

namespace {
// Runs fn(entry or none) on the path's entry under the cache mutex; -1
// when no key can be built.
template <typename F> int with_entry(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path, F fn)
{
    fh_key k;
    if (!build_key(conn, path, &k))
        return -1;
    // The key is built before locking to keep the locked part short. fn runs with the mutex held,
    // so it must not take it again or keep the entry pointer after returning.
    qz_mutex_lock(&qzcl->cache_mutex);
    int rc = fn(fh_find(cache, k.text));
    qz_mutex_unlock(&qzcl->cache_mutex);
    return rc;
}
} // namespace

int qzcl_cache_fh_lookup(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path, qzcl_fh_t *fh)
{
    if (cache == nullptr || conn == nullptr || path == nullptr || fh == nullptr)
        return -1;
    return with_entry(cache, conn, path, [&](qzcl_cache_fh_t *e) {
        if (e == nullptr || e->type != QZCL_CACHE_FH_HANDLE)
            return -1;
        // An expired handle is dropped under the same lock that found it, so no other thread can
        // be using the entry meanwhile.
        if (qzcl_cache_fh_is_expired(e)) {
            qzcl_cache_drop(cache, &e->hdr);
            return -1;
        }
        std::memcpy(fh, e->fh, sizeof *fh);
        return 0;
    });
}

// Does not lock: the caller must hold qzcl->cache_mutex, as qzcl_cache_fh_lock_and_remove does.
void qzcl_cache_fh_remove(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path)
{
    fh_key k;
    if (build_key(conn, path, &k))
        qzcl_cache_remove(cache, k.text);
}

void qzcl_cache_fh_lock_and_remove(const qzcl_conn_t *conn, const char *path)
{
    qz_mutex_lock(&qzcl->cache_mutex);
    if (qzcl->fh_cache != nullptr)
        qzcl_cache_fh_remove(qzcl->fh_cache, conn, path);
    qz_mutex_unlock(&qzcl->cache_mutex);
}

// Removes any entry of the key and inserts the new handle. The caller holds the cache mutex across
// both steps, so no other thread sees the gap between them.
int qzcl_cache_fh_replace(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path, const qzcl_fh_t *fh)
{
    if (cache == nullptr || fh == nullptr)
        return -1;
    fh_key k;
    if (!build_key(conn, path, &k))
        return -1;
    qzcl_cache_remove(cache, k.text);
    return qzcl_cache_insert_locked(cache, k.text, const_cast<qzcl_fh_t *>(fh), QZCL_CACHE_FH_HANDLE);
}

qzcl_cache_t *qzcl_cache_connection_init(void) { return qzcl_cache_create(&conn_ops, QZCL_CONN_CACHE_CAPACITY); }

void qzcl_cache_connection_fini(qzcl_cache_t *cache)
{
    if (cache != nullptr)
        qzcl_cache_destroy(cache);
}

int qzcl_cache_connection_insert(qzcl_cache_t *cache, const char *key, CLIENT *client)
{
    return qzcl_cache_insert(cache, key, client, 0);
}

int qzcl_cache_fh_update(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path,
                         const qzcl_dir_listing_t *listing)
{
    if (cache == nullptr || listing == nullptr)
        return -1;
    fh_key k;
    if (!build_key(conn, path, &k))
        return -1;
    void *value = const_cast<qzcl_dir_listing_t *>(listing);
    // Tries to refresh an existing entry first and inserts one only if that fails. The listing
    // remains the caller's to free.
    if (qzcl_cache_update(cache, k.text, value, QZCL_CACHE_FH_LISTING) == 0)
        return 0;
    return qzcl_cache_insert(cache, k.text, value, QZCL_CACHE_FH_LISTING);
}

// Marks the listing stale instead of removing the entry; later lookups then miss until a new
// listing is stored. Call it with the cache mutex held, since the entry is found and changed
// without locking here.
void qzcl_cache_fh_invalidate_dir(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path,
                                  const qzcl_fh_t *fh)
{
    if (cache == nullptr || path == nullptr || fh == nullptr)
        return;
    fh_key k;
    if (!build_key(conn, path, &k))
        return;
    qzcl_cache_fh_t *e = fh_find(cache, k.text);
    // Handle entries have no listing. The handle comparison leaves the listing alone if the path
    // now names a different directory.
    if (e != nullptr && e->listing != nullptr && e->listing->valid &&
        std::memcmp(e->fh->data, fh->data, sizeof fh->data) == 0)
        e->listing->valid = 0;
}

// Copies the used part of a valid listing to out, which needs room for that many entries; anything
// beyond the count is left untouched. Age is not checked, so the caller has to judge fill_sec.
int qzcl_cache_fh_lookup_dir(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path,
                             qzcl_dir_listing_t *out)
{
    if (cache == nullptr || path == nullptr || out == nullptr)
        return -1;
    return with_entry(cache, conn, path, [&](qzcl_cache_fh_t *e) {
        if (e == nullptr || e->type != QZCL_CACHE_FH_LISTING || !e->listing->valid)
            return -1;
        std::memcpy(out, e->listing, listing_bytes(e->listing->count));
        return 0;
    });
}

// Gives the facts needed to judge a listing plus the one entry after pos, which spares copying the
// whole listing on each read. With cookies 10, 20, 30, pos 20 yields the entry at 30 and pos 30
// yields has_next 0.
int qzcl_cache_fh_peek_dir(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path, qz_uint64_t pos,
                           qzcl_dir_listing_peek_t *out)
{
    if (cache == nullptr || path == nullptr || out == nullptr)
        return -1;
    return with_entry(cache, conn, path, [&](qzcl_cache_fh_t *e) {
        if (e == nullptr || e->type != QZCL_CACHE_FH_LISTING || !e->listing->valid)
            return -1;
        const qzcl_dir_listing_t *l = e->listing;
        out->fill_sec = l->fill_sec;
        out->eof = l->eof;
        out->count = l->count;
        out->has_next = 0;
        // Returns success with the cookies unset, so callers must check the count before reading
        // them.
        if (l->count == 0 || l->count > QZCL_DIR_LISTING_MAX)
            return 0;
        out->first_cookie = l->entries[0].cookie;
        out->last_cookie = l->entries[l->count - 1].cookie;
        for (qz_uint32_t i = 0; i < l->count; i++)
            if (l->entries[i].cookie > pos) {
                std::memcpy(&out->next, &l->entries[i], sizeof out->next);
                out->has_next = 1;
                break;
            }
        return 0;
    });
}
