/*
 * Runs the file-handle cache, the directory listings it also holds, the connection cache and the
 * string hash through their own calls. A test opens fake connections with a chosen identity,
 * stores an entry under a path for one of them, then looks it up through the same or another
 * connection. The caches are reached through qzcl, so entries stay between the steps of a test.
 * Insert, update and lookup are called without cache_mutex, while replace and invalidate are
 * called with it held.
 */
#include "core/qzcl_fhcache.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/qzcl_test_fixture.h"
#include "runtime/qz_alloc.h"

namespace {

// The length leaves out the terminating zero, and the bytes after the string stay zero, so the
// result can be compared whole. The string has to fit in data.
qzcl_fh_t fh_of(const char *bytes)
{
    qzcl_fh_t fh{};
    fh.len = static_cast<qz_uint32_t>(std::strlen(bytes));
    std::memcpy(fh.data, bytes, fh.len);
    return fh;
}

class QzclFhCache : public QzclCore {
protected:
    // Host, unit and mount go in as connection parameters; user and ids are written into the
    // connection afterwards, before the cache builds a key from it. The gid follows the uid, so
    // another uid changes both. Returns the connection's index, which C() turns into a pointer.
    qz_int32_t conn_as(const char *host, const char *user, qz_uint32_t uid, const char *su, const char *mount)
    {
        qzcl_fake_conn_params p;
        p.host = host;
        p.restricted_su = su;
        p.mount_path = mount;
        qz_int32_t cd = connect(p);
        qzcl_conn_t *c = &qzcl->conn[cd];
        qz_safe_strncpy(c->nfs_conn.saved_auth.cred.user_name, user, sizeof c->nfs_conn.saved_auth.cred.user_name);
        c->nfs_conn.auth_uid = uid;
        c->nfs_conn.auth_gid = uid;
        return cd;
    }
    qzcl_conn_t *C(qz_int32_t cd) { return &qzcl->conn[cd]; }
};

TEST_F(QzclFhCache, StartedWithTheCore)
{
    ASSERT_NE(qzcl->fh_cache, nullptr);
    ASSERT_NE(qzcl->conn_cache, nullptr);
    EXPECT_EQ(qzcl->fh_cache->c, 2560u);
    EXPECT_EQ(qzcl->fh_cache->nbuckets, 64u);
    EXPECT_EQ(qzcl->conn_cache->nbuckets, 128u);
}

TEST_F(QzclFhCache, TrailingSlashesAreOneKey)
{
    qz_int32_t cd = conn_as("qzr1", "alice", 100, "", "/data/col1");
    qzcl_fh_t fh = fh_of("handle-1"), out{};
    ASSERT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(cd), "su1/dir", &fh), 0);
    // Slashes at the end are dropped from the key, one or two alike. The insert below therefore
    // meets the existing entry and is refused with -1 instead of overwriting it.
    ASSERT_EQ(qzcl_cache_fh_lookup(qzcl->fh_cache, C(cd), "su1/dir//", &out), 0);
    EXPECT_EQ(std::memcmp(&out, &fh, sizeof fh), 0);
    EXPECT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(cd), "su1/dir/", &fh), -1); // already there
}

// What one connection resolved is not served to another that reaches the
// appliance as someone else, through another unit or another mount.
TEST_F(QzclFhCache, KeyedOnHostIdentityUnitAndMount)
{
    // Each row below differs from this connection in one respect only, so a failing row names the
    // part that is absent from the key.
    qz_int32_t base = conn_as("qzr1", "alice", 100, "", "/data/col1");
    struct row {
        const char *what, *host, *user;
        qz_uint32_t uid;
        const char *su, *mount;
    } rows[] = {
        {"other host", "qzr2", "alice", 100, "", "/data/col1"},
        {"other user", "qzr1", "bob", 100, "", "/data/col1"},
        {"other ids", "qzr1", "alice", 200, "", "/data/col1"},
        {"restricted unit", "qzr1", "alice", 100, "su1", "/data/col1"},
        {"other mount", "qzr1", "alice", 100, "", "/data/col1/su1"},
    };
    qzcl_fh_t fh = fh_of("base"), out{};
    ASSERT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(base), "su1/f", &fh), 0);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        qz_int32_t cd = conn_as(r.host, r.user, r.uid, r.su, r.mount);
        // The miss has to be checked before the insert. If the key ignored the row's difference,
        // this lookup would return "base" and the insert would fail as a duplicate.
        EXPECT_EQ(qzcl_cache_fh_lookup(qzcl->fh_cache, C(cd), "su1/f", &out), -1);
        qzcl_fh_t mine = fh_of(r.what);
        EXPECT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(cd), "su1/f", &mine), 0);
        ASSERT_EQ(qzcl_cache_fh_lookup(qzcl->fh_cache, C(cd), "su1/f", &out), 0);
        // The length is enough to tell the entries apart: "base" has 4 bytes, the row labels
        // between 9 and 15.
        EXPECT_EQ(out.len, mine.len);
        qzcl_fake_disconnect(cd);
    }
    // Five inserts under the same path through other connections have left the first entry as it
    // was.
    ASSERT_EQ(qzcl_cache_fh_lookup(qzcl->fh_cache, C(base), "su1/f", &out), 0);
    EXPECT_EQ(std::memcmp(out.data, "base", 4), 0);
}

TEST_F(QzclFhCache, FreshForTenSeconds)
{
    // The clock is replaced before the insert, so that the entry's age is measured on fake time
    // from the start.
    qz_fake_clock clock(1700000000);
    qz_int32_t cd = conn_as("qzr1", "alice", 100, "", "/m");
    qzcl_fh_t fh = fh_of("h"), out{};
    ASSERT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(cd), "a/b", &fh), 0);
    // The limit is inclusive: at an age of 10000 ms the entry is still served, at 10001 ms it is
    // not.
    clock.advance_ms(10000);
    EXPECT_EQ(qzcl_cache_fh_lookup(qzcl->fh_cache, C(cd), "a/b", &out), 0);
    clock.advance_ms(1);
    // Read before the lookup, because the lookup itself drops the stale entry and lowers the
    // count.
    qz_uint64_t held = qzcl->fh_cache->nhash;
    EXPECT_EQ(qzcl_cache_fh_lookup(qzcl->fh_cache, C(cd), "a/b", &out), -1);
    EXPECT_EQ(qzcl->fh_cache->nhash, held - 1); // removed, not only skipped
}

TEST_F(QzclFhCache, LongKeysAreNotCut)
{
    qz_int32_t cd = conn_as("qzr1", "alice", 100, "", "/m");
    // Both paths have 2001 characters and differ only in the last one. A key cut anywhere before
    // it would make them equal, and the second insert would be refused.
    std::string a(2000, 'p'), b = a;
    a += "1";
    b += "2";
    qzcl_fh_t fa = fh_of("A"), fb = fh_of("B"), out{};
    ASSERT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(cd), a.c_str(), &fa), 0);
    ASSERT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(cd), b.c_str(), &fb), 0);
    ASSERT_EQ(qzcl_cache_fh_lookup(qzcl->fh_cache, C(cd), b.c_str(), &out), 0);
    EXPECT_EQ(out.data[0], 'B');
    // The key is allocated for the caller, who releases it with qz_free.
    char *key = qzcl_cache_fh_pathname(C(cd), a.c_str());
    ASSERT_NE(key, nullptr);
    EXPECT_NE(std::string(key).find(a), std::string::npos);
    qz_free(key);
}

TEST_F(QzclFhCache, NoHostNoKey)
{
    qz_int32_t cd = conn_as("qzr1", "alice", 100, "", "/m");
    // Without a host name no key can be formed: the key builder returns null and the insert passes
    // that on as -1.
    C(cd)->nv->host[0] = '\0';
    qzcl_fh_t fh = fh_of("h");
    EXPECT_EQ(qzcl_cache_fh_pathname(C(cd), "x"), nullptr);
    EXPECT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(cd), "x", &fh), -1);
    EXPECT_EQ(qzcl_cache_fh_pathname(C(cd), nullptr), nullptr);
}

TEST_F(QzclFhCache, ReplaceAndRemove)
{
    qz_int32_t cd = conn_as("qzr1", "alice", 100, "", "/m");
    qzcl_fh_t one = fh_of("one"), two = fh_of("two"), out{};
    ASSERT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(cd), "p", &one), 0);
    // Replace expects its caller to hold cache_mutex; it must be released again before the lookup
    // that follows.
    qz_mutex_lock(&qzcl->cache_mutex);
    EXPECT_EQ(qzcl_cache_fh_replace(qzcl->fh_cache, C(cd), "p", &two), 0);
    qz_mutex_unlock(&qzcl->cache_mutex);
    ASSERT_EQ(qzcl_cache_fh_lookup(qzcl->fh_cache, C(cd), "p", &out), 0);
    // Both handles are 3 bytes long, so the first byte is what shows that the new one is stored.
    EXPECT_EQ(out.len, 3u);
    EXPECT_EQ(out.data[0], 't');
    qzcl_cache_fh_lock_and_remove(C(cd), "p/");
    EXPECT_EQ(qzcl_cache_fh_lookup(qzcl->fh_cache, C(cd), "p", &out), -1);
}

// Handles f0 to f64 make 65 accepted inserts on one connection. The next one gets -1: a new handle
// is turned away at the limit.
TEST_F(QzclFhCache, SixtySixthHandleRefused)
{
    qz_int32_t cd = conn_as("qzr1", "alice", 100, "", "/m");
    qzcl_fh_t fh = fh_of("h");
    for (int i = 0; i < 65; i++)
        ASSERT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(cd), ("f" + std::to_string(i)).c_str(), &fh), 0) << i;
    EXPECT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(cd), "f65", &fh), -1);
}

TEST_F(QzclFhCache, Listings)
{
    qz_int32_t cd = conn_as("qzr1", "alice", 100, "", "/m");
    auto *l = new qzcl_dir_listing_t{};
    l->dir_fh = fh_of("dirhandle");
    l->valid = 1;
    l->eof = 1;
    l->count = 3;
    for (int i = 0; i < 3; i++) {
        l->entries[i].cookie = static_cast<qz_uint64_t>(i + 1);
        std::snprintf(l->entries[i].name, sizeof l->entries[i].name, "e%d", i);
    }
    qzcl_fh_t fh = fh_of("h"), out{};
    // A handle entry of the path is replaced by the listing.
    ASSERT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(cd), "su1/d", &fh), 0);
    ASSERT_EQ(qzcl_cache_fh_update(qzcl->fh_cache, C(cd), "su1/d/", l), 0);
    EXPECT_EQ(qzcl_cache_fh_lookup(qzcl->fh_cache, C(cd), "su1/d", &out), -1);
    // ... and a handle cannot replace the listing.
    EXPECT_EQ(qzcl_cache_fh_insert(qzcl->fh_cache, C(cd), "su1/d", &fh), -1);
    auto *got = new qzcl_dir_listing_t{};
    ASSERT_EQ(qzcl_cache_fh_lookup_dir(qzcl->fh_cache, C(cd), "su1/d", got), 0);
    EXPECT_EQ(got->count, 3u);
    EXPECT_STREQ(got->entries[2].name, "e2");
    EXPECT_EQ(got->dir_fh.len, 9u);
    // Invalidation only with the directory's own handle bytes.
    qzcl_fh_t other = fh_of("otherhndl"), same = fh_of("dirhandle");
    // Both handles have nine bytes, so the first call below fails to match on content alone, and
    // the second matches although 99 differs from the stored 9.
    same.len = 99; // the length words are not compared
    qz_mutex_lock(&qzcl->cache_mutex);
    qzcl_cache_fh_invalidate_dir(qzcl->fh_cache, C(cd), "su1/d", &other);
    qz_mutex_unlock(&qzcl->cache_mutex);
    EXPECT_EQ(qzcl_cache_fh_lookup_dir(qzcl->fh_cache, C(cd), "su1/d", got), 0);
    qz_mutex_lock(&qzcl->cache_mutex);
    qzcl_cache_fh_invalidate_dir(qzcl->fh_cache, C(cd), "su1/d", &same);
    qz_mutex_unlock(&qzcl->cache_mutex);
    EXPECT_EQ(qzcl_cache_fh_lookup_dir(qzcl->fh_cache, C(cd), "su1/d", got), -1);
    // A new listing replaces the invalid one.
    ASSERT_EQ(qzcl_cache_fh_update(qzcl->fh_cache, C(cd), "su1/d", l), 0);
    EXPECT_EQ(qzcl_cache_fh_lookup_dir(qzcl->fh_cache, C(cd), "su1/d", got), 0);
    // Only the count has changed since this listing was accepted, so the count alone causes the
    // refusal.
    l->count = 251;
    EXPECT_EQ(qzcl_cache_fh_update(qzcl->fh_cache, C(cd), "su1/e", l), -1);
    delete got;
    delete l;
}

// ---- The connection cache. ----

int g_destroyed;
// Installed as the client's cl_destroy, so each release by the cache is counted. It also frees the
// client, which makes a second call for the same pointer a double delete.
void count_destroy(CLIENT *cl)
{
    g_destroyed++;
    delete cl;
}

TEST_F(QzclFhCache, ConnectionCacheFreesItsClientOnce)
{
    static CLIENT::clnt_ops ops{};
    ops.cl_destroy = count_destroy;
    g_destroyed = 0;
    auto *cl = new CLIENT{};
    cl->cl_ops = &ops;
    cl->cl_auth = authnone_create();
    ASSERT_EQ(qzcl_cache_connection_insert(qzcl->conn_cache, "qzr1:2049", cl), 0);
    // The refused duplicate is the very pointer the cache already holds. The refusal must not
    // destroy it, which the count of 1 after the first flush confirms.
    EXPECT_EQ(qzcl_cache_connection_insert(qzcl->conn_cache, "qzr1:2049", cl), -1);
    EXPECT_EQ(qzcl_cache_connection_insert(qzcl->conn_cache, "qzr1:x", nullptr), -1);
    qzcl_cache_flush(qzcl->conn_cache);
    EXPECT_EQ(g_destroyed, 1);
    // The first flush emptied the cache, so this one finds no client to destroy.
    qzcl_cache_flush(qzcl->conn_cache);
    EXPECT_EQ(g_destroyed, 1);
}

// The hash starts at 5381 and, for each character, multiplies by 33 and adds it: "a" gives 177573
// + 97 = 177670, and "ab" gives 177670 * 33 + 98 = 5863208.
TEST(QzclDjb2, KnownValues)
{
    EXPECT_EQ(qzcl_djb2_hash64(""), 5381u);
    EXPECT_EQ(qzcl_djb2_hash64("a"), 5381u * 33u + 'a');
    EXPECT_EQ(qzcl_djb2_hash64("ab"), (5381u * 33u + 'a') * 33u + 'b');
}

} // namespace
