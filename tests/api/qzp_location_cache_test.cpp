/*
 * Tests a cache of 32 entries that remembers which node answered for a storage unit, host and
 * user. The cache calls take no handle, so entries and counters are shared by the whole process,
 * and the fixture starts and destroys the cache around each of its tests. One helper builds an
 * answer to insert, and the other turns a lookup into a single string, either the node or the
 * error number. Lookups made through that helper move the hit and miss counters too, so the
 * statistics test depends on the exact number of lookups before it. The last test leaves the
 * fixture out to see the calls refused while the cache is off.
 */
#include "api/qzp_location_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "qzp_api_test_env.h"
#include "runtime/qz_alloc.h"

namespace {

using qzp_test::ApiTest;

class LocationCacheTest : public ApiTest {
protected:
    void SetUp() override
    {
        // The base environment comes up first and goes down last, so the cache lives entirely
        // inside it.
        ApiTest::SetUp();
        ASSERT_EQ(qzpi_location_cache_init(), nullptr);
    }
    void TearDown() override
    {
        qzpi_location_cache_destroy();
        ApiTest::TearDown();
    }
    // An answer naming one node.
    static qzp_location_info_t answer(const char *node, qzp_location_t *buf)
    {
        // The returned record only points at buf, so buf must stay alive and unchanged until the
        // insert is done. The tests then reuse the same buffer for the next answer.
        std::memset(buf, 0, sizeof(*buf));
        std::strcpy(buf->host, node);
        return qzp_location_info_t{1, 1, buf};
    }
    static std::string node_of(const char *su, const char *host, const char *user)
    {
        qzp_location_info_t out{};
        qz_err_t *err = qzpi_lookup_location_in_cache(su, host, user, &out);
        if (err != nullptr)
            return "err " + std::to_string(qz_errno(err));
        // The name is copied out before the free, because a successful lookup hands over a result
        // that the caller has to release. The error path returns earlier and has nothing to free.
        std::string n = out.locations[0].host;
        qzpi_location_info_free(&out);
        return n;
    }
};

TEST_F(LocationCacheTest, KeysAndEdgeCases)
{
    qzp_location_t el;
    qzp_location_info_t a = answer("node1", &el);
    // Stored with capitals in the host, so the lower-case lookups below show which parts of the
    // key ignore case.
    ASSERT_EQ(qzpi_cache_location_insert("su1", "NRS.Example", "alice", &a), nullptr);
    std::string u32(32, 'u');
    struct row {
        const char *su, *host, *user, *want;
    } rows[] = {
        {"su1", "nrs.example", "alice", "node1"},  // host case ignored
        {"SU1", "nrs.example", "alice", "err 5049"},  // unit case kept
        {"su1", "nrs.example", "Alice", "err 5049"},  // user case kept
        {"su1", "nrs.example", u32.c_str(), "err 5049"},  // 32 characters pass
        {"su1", "nrs.example", nullptr, "err 5008"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.su) + "/" + r.host + "/" + (r.user != nullptr ? r.user : "(null)"));
        EXPECT_EQ(node_of(r.su, r.host, r.user), r.want);
    }
    std::string u33(33, 'u'), su_long(504, 's');
    EXPECT_EQ(node_of("su1", "h", u33.c_str()), "err 5008");
    EXPECT_EQ(node_of(su_long.c_str(), "h", "alice"), "err 5002");  // 504 + 1 + 5 + 3 > 512
    // Starting one character in leaves 503, and 503 + 1 + 5 + 3 is 512. The answer 5049 rather
    // than 5002 shows that the key was accepted and simply not found.
    EXPECT_EQ(node_of(su_long.c_str() + 1, "h", "alice"), "err 5049");  // exactly 512
    // An update in place keeps the hits; an empty answer is refused.
    qzp_location_info_t b = answer("node2", &el);
    ASSERT_EQ(qzpi_cache_location_insert("su1", "nrs.example", "alice", &b), nullptr);
    EXPECT_EQ(node_of("su1", "nrs.example", "alice"), "node2");
    qzp_location_info_t empty{1, 0, nullptr};
    EXPECT_EQ(qz_errno(qzpi_cache_location_insert("su2", "h", "u", &empty)), 5008);
    // The refused insert left no entry behind: the lookup is an ordinary miss.
    EXPECT_EQ(node_of("su2", "h", "u"), "err 5049");
    // Invalidating what is not cached changes nothing.
    EXPECT_EQ(qzpi_invalidate_location_cache("nope", "h", "u"), nullptr);
    EXPECT_EQ(node_of("su1", "nrs.example", "alice"), "node2");
    // The host is in capitals here, so invalidating follows the same case rule as looking up.
    EXPECT_EQ(qzpi_invalidate_location_cache("su1", "NRS.EXAMPLE", "alice"), nullptr);
    EXPECT_EQ(node_of("su1", "nrs.example", "alice"), "err 5049");
}

TEST_F(LocationCacheTest, FullCacheReplacesInSlotOrderAndStatisticsLine)
{
    qzp_location_t el;
    // Two more than the cache holds, so the last two inserts must each push out an entry.
    for (int i = 0; i < 34; i++) {
        std::string su = "su" + std::to_string(i), node = "n" + std::to_string(i);
        qzp_location_info_t a = answer(node.c_str(), &el);
        ASSERT_EQ(qzpi_cache_location_insert(su.c_str(), "nrs", "u", &a), nullptr);
    }
    // The 33rd took slot 0 (su0), the 34th slot 1 (su1).
    EXPECT_EQ(node_of("su0", "nrs", "u"), "err 5049");
    EXPECT_EQ(node_of("su1", "nrs", "u"), "err 5049");
    EXPECT_EQ(node_of("su2", "nrs", "u"), "n2");
    EXPECT_EQ(node_of("su33", "nrs", "u"), "n33");
    // Looked up a second time so that the unit's own count becomes 2. So far there are three hits
    // (su2, su33 twice) and two misses (su0, su1), the totals in the line below.
    EXPECT_EQ(node_of("su33", "nrs", "u"), "n33");
    // Both calls add to num_qznrs_connect, and only the one with 1 adds to num_force_lookup, hence
    // 2 and 1.
    qzpi_location_cache_count_lookup(0);
    qzpi_location_cache_count_lookup(1);
    char line[QZP_LOC_STATS_LEN];
    ASSERT_EQ(qzpi_get_location_cache_stats("su33", "nrs", "u", line), nullptr);
    EXPECT_STREQ(line, "qzp_location_cache stats: Total cache_hits: 3, cache_miss: 2, num_qznrs_connect: 2, "
                       "num_force_lookup: 1, num_entry_replace: 2, num_valid_cache_entries: 32, cache_hit for "
                       "storage_unit su33: 2 \n");
    // For a unit that is not cached the last part of the line is left out. The totals are
    // unchanged, so asking for statistics does not count as a lookup.
    ASSERT_EQ(qzpi_get_location_cache_stats("none", "nrs", "u", line), nullptr);
    EXPECT_STREQ(line, "qzp_location_cache stats: Total cache_hits: 3, cache_miss: 2, num_qznrs_connect: 2, "
                       "num_force_lookup: 1, num_entry_replace: 2, num_valid_cache_entries: 32\n");
    // A new life starts empty with zero counters.
    qzpi_location_cache_destroy();
    ASSERT_EQ(qzpi_location_cache_init(), nullptr);
    // This lookup is the single miss in the line that follows.
    EXPECT_EQ(node_of("su2", "nrs", "u"), "err 5049");
    ASSERT_EQ(qzpi_get_location_cache_stats("none", "nrs", "u", line), nullptr);
    EXPECT_STREQ(line, "qzp_location_cache stats: Total cache_hits: 0, cache_miss: 1, num_qznrs_connect: 0, "
                       "num_force_lookup: 0, num_entry_replace: 0, num_valid_cache_entries: 0\n");
}

TEST(LocationCacheOff, RefusedWhenNotInitialised)
{
    // Only the lock is set up, not the cache itself.
    qzpi_location_cache_lock_init();
    qzp_location_info_t out{};
    EXPECT_EQ(qz_errno(qzpi_lookup_location_in_cache("su", "h", "u", &out)), 5014);
    // The answer is empty, which the running cache refuses with 5008. Getting 5014 shows that the
    // state of the cache is checked first.
    EXPECT_EQ(qz_errno(qzpi_cache_location_insert("su", "h", "u", &out)), 5014);
    EXPECT_EQ(qz_errno(qzpi_invalidate_location_cache("su", "h", "u")), 5014);
}

}  // namespace
