// The two instances of the weighted ARC cache: file handles found by path
// resolution (fresh for 10 seconds), and RPC clients by key.
#pragma once

#include <rpc/rpc.h>

#include "core/qzcl_cache.h"
#include "core/qzcl_core.h"

#define QZCL_FH_CACHE_CAPACITY 2560u
#define QZCL_CONN_CACHE_CAPACITY 5120u
#define QZCL_FH_CACHE_WEIGHT 40u
#define QZCL_FH_CACHE_TTL_MS 10000u

enum { QZCL_CACHE_FH_HANDLE = 0, QZCL_CACHE_FH_LISTING = 1 };

// A directory's listing as the directory streams fetch and share it.
#define QZCL_DIR_LISTING_MAX 250
typedef struct qzcl_dir_listing {
    qzcl_fh_t dir_fh;
    qz_uint32_t valid; // cleared by qzcl_cache_fh_invalidate_dir
    qz_uint32_t fill_sec, fill_usec;
    qz_uint32_t eof;
    qz_uint32_t count; // at most 250
    qzcl_dir_entry_t entries[QZCL_DIR_LISTING_MAX];
} qzcl_dir_listing_t;

typedef struct qzcl_cache_fh {
    qzcl_cache_obj_t hdr;
    qz_uint64_t expiry_ms;
    char *key; // owned, never cut
    qz_uint32_t type;
    qzcl_fh_t *fh;
    qzcl_dir_listing_t *listing; // the first `count` entries only; type 1
} qzcl_cache_fh_t;

typedef struct qzcl_cache_conn_ent {
    qzcl_cache_obj_t hdr;
    qz_uint32_t refcnt;
    char *key;
    CLIENT *client;
} qzcl_cache_conn_ent_t;

qz_uint64_t qzcl_djb2_hash64(const char *text);

qzcl_cache_t *qzcl_cache_fh_init(void);
// The key of a path seen through a connection: the appliance host, the
// identity the connection acts as (user or token identity, AUTH_UNIX ids),
// the storage unit it is restricted to and its mount path, then the path
// without trailing slashes.  Allocated (the caller frees it); none when a
// part is missing or memory is short, and then nothing is cached.
char *qzcl_cache_fh_pathname(const qzcl_conn_t *conn, const char *path);
int qzcl_cache_fh_insert(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path, const qzcl_fh_t *fh);
int qzcl_cache_fh_lookup(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path, qzcl_fh_t *fh);
void qzcl_cache_fh_remove(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path); // locked
void qzcl_cache_fh_lock_and_remove(const qzcl_conn_t *conn, const char *path);
int qzcl_cache_fh_replace(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path,
                          const qzcl_fh_t *fh); // locked
int qzcl_cache_fh_is_expired(const qzcl_cache_fh_t *entry);
// Stores a directory's listing for path, replacing any entry of the path.
int qzcl_cache_fh_update(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path,
                         const qzcl_dir_listing_t *listing);
// Marks the path's listing invalid when it is of the directory fh; locked.
void qzcl_cache_fh_invalidate_dir(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path,
                                  const qzcl_fh_t *fh);
// Copies a valid listing of path (its header and `count` entries).
int qzcl_cache_fh_lookup_dir(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path,
                             qzcl_dir_listing_t *out);
// What a directory stream needs of a cached listing for one entry: the
// header, the first and last cookies and the first entry past pos.  Copying
// only these keeps a read of a 250-entry listing from copying it whole.
typedef struct qzcl_dir_listing_peek {
    qz_uint32_t fill_sec;
    qz_uint32_t eof;
    qz_uint32_t count;
    qz_uint64_t first_cookie, last_cookie;
    qz_uint32_t has_next; // next holds the first entry whose cookie is above pos
    qzcl_dir_entry_t next;
} qzcl_dir_listing_peek_t;
int qzcl_cache_fh_peek_dir(qzcl_cache_t *cache, const qzcl_conn_t *conn, const char *path, qz_uint64_t pos,
                           qzcl_dir_listing_peek_t *out);

qzcl_cache_t *qzcl_cache_connection_init(void);
void qzcl_cache_connection_fini(qzcl_cache_t *cache);
int qzcl_cache_connection_insert(qzcl_cache_t *cache, const char *key, CLIENT *client);
