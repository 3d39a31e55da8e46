#include "core/qzcl_fhcache.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

qz_uint64_t qzcl_djb2_hash64(const char *text)
{
    qz_uint64_t h = 5381;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++)
        h = h * 33u + *p;
    return h;
}

namespace {
int key_compare(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return -1;
    return std::strcmp(a, b);
}

bool valid_entry(const qzcl_cache_obj_t *o) { return o->magic == QZCL_CACHE_MAGIC && o->guard == 0; }

// ---- File-handle entries. ----

qz_uint64_t fh_hash(const void *key) { return qzcl_djb2_hash64(static_cast<const char *>(key)); }

int fh_compare(const qzcl_cache_obj_t *e, const void *key)
{
    return key_compare(reinterpret_cast<const qzcl_cache_fh_t *>(e)->key, static_cast<const char *>(key));
}

void fh_free(qzcl_cache_obj_t *o)
{
    if (o == nullptr || !valid_entry(o))
        return;
    auto *e = reinterpret_cast<qzcl_cache_fh_t *>(o);
    qz_free(e->fh);
    qz_free(e->key);
    qz_free(e);
}

qzcl_cache_obj_t *fh_create(const void *key, void *value, qz_uint32_t type)
{
    if (key == nullptr || value == nullptr || type != QZCL_CACHE_FH_HANDLE)
        return nullptr;
    qz_uint64_t now = qz_get_time_msec();
    if (now == 0)
        return nullptr;
    auto *e = static_cast<qzcl_cache_fh_t *>(qz_calloc(1, sizeof(qzcl_cache_fh_t), QZ_MTYPE_BUF));
    if (e == nullptr)
        return nullptr;
    e->key = qz_strdup(static_cast<const char *>(key));
    e->fh = static_cast<qzcl_fh_t *>(qz_calloc(1, sizeof(qzcl_fh_t), QZ_MTYPE_BUF));
    if (e->key == nullptr || e->fh == nullptr) {
        qz_free(e->key);
        qz_free(e->fh);
        qz_free(e);
        return nullptr;
    }
    std::memcpy(e->fh, value, sizeof(qzcl_fh_t));
    e->type = type;
    e->expiry_ms = now + QZCL_FH_CACHE_TTL_MS;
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
    if (e->client == nullptr)
        return -1;
    return key_compare(e->key, static_cast<const char *>(key));
}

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

char *qzcl_cache_fh_pathname(const qzcl_conn_t *conn, const char *path)
{
    if (conn == nullptr || path == nullptr || conn->nv == nullptr || conn->nv->host[0] == '\0')
        return nullptr;
    const qzcl_nfs_conn_t *nc = &conn->nfs_conn;
    // Unit separators cannot occur in host names, user names or paths
    // sent to the appliance, so the parts cannot run into each other.
    char ids[64];
    std::snprintf(ids, sizeof ids, "%u:%u", nc->auth_uid, nc->auth_gid);
    std::string key;
    key.reserve(256 + std::strlen(path));
    key.append(conn->nv->host).push_back('\x1f');
    key.append(nc->saved_auth.user_name, strnlen(nc->saved_auth.user_name, sizeof nc->saved_auth.user_name))
        .push_back('\x1f');
    key.append(ids).push_back('\x1f');
    key.append(nc->saved_auth.storage_object,
               strnlen(nc->saved_auth.storage_object, sizeof nc->saved_auth.storage_object))
        .push_back('\x1f');
    key.append(conn->nv->mount_path, strnlen(conn->nv->mount_path, sizeof conn->nv->mount_path)).push_back(':');
    size_t plen = std::strlen(path);
    while (plen > 0 && path[plen - 1] == '/')
        plen--;
    key.append(path, plen);
    char *out = static_cast<char *>(qz_malloc(key.size() + 1, QZ_MTYPE_BUF));
    if (out != nullptr)
        std::memcpy(out, key.c_str(), key.size() + 1);
    return out;
}

int qzcl_cache_fh_insert(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path, const qzcl_fh_t *fh)
{
    if (cache == nullptr || fh == nullptr)
        return -1;
    char *key = qzcl_cache_fh_pathname(conn, path);
    if (key == nullptr)
        return -1;
    int rc = qzcl_cache_insert(cache, key, const_cast<qzcl_fh_t *>(fh), QZCL_CACHE_FH_HANDLE);
    qz_free(key);
    return rc;
}

int qzcl_cache_fh_is_expired(const qzcl_cache_fh_t *entry)
{
    qz_uint64_t now = qz_get_time_msec();
    return now == 0 || now > entry->expiry_ms ? 1 : 0;
}

int qzcl_cache_fh_lookup(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path, qzcl_fh_t *fh)
{
    if (cache == nullptr || conn == nullptr || path == nullptr || fh == nullptr)
        return -1;
    char *key = qzcl_cache_fh_pathname(conn, path);
    if (key == nullptr)
        return -1;
    int rc = -1;
    qz_mutex_lock(&qzcl->cache_mutex);
    qzcl_cache_fh_t *e = fh_find(cache, key);
    if (e != nullptr && e->type == QZCL_CACHE_FH_HANDLE) {
        if (qzcl_cache_fh_is_expired(e))
            qzcl_cache_drop(cache, &e->hdr);
        else {
            std::memcpy(fh, e->fh, sizeof *fh);
            rc = 0;
        }
    }
    qz_mutex_unlock(&qzcl->cache_mutex);
    qz_free(key);
    return rc;
}

void qzcl_cache_fh_remove(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path)
{
    char *key = qzcl_cache_fh_pathname(conn, path);
    if (key == nullptr)
        return;
    qzcl_cache_remove(cache, key);
    qz_free(key);
}

void qzcl_cache_fh_lock_and_remove(const qzcl_conn_t *conn, const char *path)
{
    qz_mutex_lock(&qzcl->cache_mutex);
    if (qzcl->fh_cache != nullptr)
        qzcl_cache_fh_remove(qzcl->fh_cache, conn, path);
    qz_mutex_unlock(&qzcl->cache_mutex);
}

int qzcl_cache_fh_replace(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path, const qzcl_fh_t *fh)
{
    if (cache == nullptr || fh == nullptr)
        return -1;
    char *key = qzcl_cache_fh_pathname(conn, path);
    if (key == nullptr)
        return -1;
    qzcl_cache_remove(cache, key);
    int rc = qzcl_cache_insert_locked(cache, key, const_cast<qzcl_fh_t *>(fh), QZCL_CACHE_FH_HANDLE);
    qz_free(key);
    return rc;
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
