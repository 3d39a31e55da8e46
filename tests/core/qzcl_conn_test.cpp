/*
 * Tests how connection slots are pinned and how their settings, counters and capabilities behave.
 * Most tests get a descriptor from connect(), inspect the slot behind it as qzcl->conn[cd], and
 * compare errors by code and often by text. Slot states and call counts are written by hand where
 * a test needs a particular situation, so the order of those writes and the calls after them
 * matters. The last two tests need no connection and cover string appending and the clocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/qzcl_test_fixture.h"

namespace {

class QzclConn : public QzclCore {};

TEST_F(QzclConn, PinRefusesWhatItMayNotPin)
{
    qz_int32_t open_cd = connect();
    qz_int32_t claimed_cd = qzcl_fake_claim();
    qz_int32_t closing_cd = connect();
    qzcl->nv->conns[closing_cd].state = QZCL_NV_CONN_CLOSING;
    // A cd outside 0..2047 gives 5002, while one inside the table whose slot is not open gives
    // 5008. 2047 and 2048 stand on either side of that limit.
    struct row {
        const char *what;
        qz_int32_t cd;
        qz_errno_t code;
        const char *text;
    } rows[] = {
        {"the API's empty entry", -1, 5002, "max connections exceeded"},
        {"past the table", 2048, 5002, "max connections exceeded"},
        {"very negative", INT32_MIN, 5002, "max connections exceeded"},
        {"free", 2047, 5008, "cd not opened"},
        {"claimed", claimed_cd, 5008, "cd not opened"},
        {"closing", closing_cd, 5008, "cd not opened"},
        {"open", open_cd, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        for (bool excl : {false, true}) {
            // Starts as a non-null dummy, so the null check below proves that a refused pin clears
            // the caller's pointer.
            qzcl_conn_t *c = reinterpret_cast<qzcl_conn_t *>(1);
            qz_err_t *err = excl ? qzcl_get_conn_excl(r.cd, &c) : qzcl_get_conn(r.cd, &c);
            EXPECT_EQ(code_of(err), r.code);
            EXPECT_EQ(text_of(err), r.text);
            if (err != nullptr) {
                EXPECT_EQ(c, nullptr);
                continue;
            }
            EXPECT_EQ(c, &qzcl->conn[r.cd]);
            EXPECT_EQ(qzcl_conn_pin_mode(c), excl ? 2u : 1u);
            excl ? qzcl_put_conn_excl(c) : qzcl_put_conn(c);
            EXPECT_EQ(qzcl_conn_pin_mode(c), 0u);
        }
        // A refused pin leaves the slot unlocked: an exclusive pin of an
        // open slot would hang otherwise.
        if (r.cd >= 0 && r.cd < QZCL_MAX_CONNS) {
            // The try-lock succeeds only if no reader or writer holds the lock, so it also finds a
            // leaked shared lock, and it fails at once instead of blocking.
            ASSERT_EQ(pthread_rwlock_trywrlock(&qzcl->conn[r.cd].rwlock.prwlock), 0);
            pthread_rwlock_unlock(&qzcl->conn[r.cd].rwlock.prwlock);
        }
    }
    // The closing state was set by hand, so it is undone by hand.
    qzcl->nv->conns[closing_cd].state = QZCL_NV_CONN_OPEN;
}

// Slot 0 is inside the table, yet the answer is 5037 and not the 5008 of an unopened slot: being
// inited is a condition of its own.
TEST_F(QzclConn, PinsRefusedBeforeStartUp)
{
    ASSERT_EQ(qzcl_uninit(), nullptr);
    qzcl_conn_t *c;
    qz_err_t *err = qzcl_get_conn(0, &c);
    EXPECT_EQ(code_of(err), 5037);
    EXPECT_EQ(text_of(err), "qzcl not inited");
    ASSERT_EQ(qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr), nullptr);
}

TEST_F(QzclConn, SharedPinsCountHolders)
{
    qz_int32_t cd = connect();
    qzcl_conn_t *a, *b;
    ASSERT_EQ(qzcl_get_conn(cd, &a), nullptr);
    ASSERT_EQ(qzcl_get_conn(cd, &b), nullptr);
    EXPECT_EQ(qzcl_conn_pin_holders(a), 2u);
    qzcl_put_conn(a);
    EXPECT_EQ(qzcl_conn_pin_mode(a), 1u);
    qzcl_put_conn(b);
    // Both pointers name the same table slot, so its state can still be read through a after the
    // last pin is gone.
    EXPECT_EQ(qzcl_conn_pin_mode(a), 0u);
    EXPECT_EQ(qzcl_conn_pin_holders(a), 0u);
}

// Each death statement runs in a child process, so the parent's slot stays unpinned for the next
// one. The third completes a call when none is outstanding.
TEST_F(QzclConn, UnpinningWhatIsNotPinnedStops)
{
    qz_int32_t cd = connect();
    EXPECT_DEATH(qzcl_put_conn(&qzcl->conn[cd]), "Trying to unlock a read lock, which is not locked");
    EXPECT_DEATH(qzcl_put_conn_excl(&qzcl->conn[cd]), "Trying to unlock a lock that is not locked exclusively");
    EXPECT_DEATH(qzcl_rpc_complete(nullptr, &qzcl->conn[cd]), "tmp > 0");
}

TEST_F(QzclConn, CapabilityIsMasked)
{
    qzcl_fake_conn_params all;
    all.cap_word = 0xFFFFFFFFu;
    qz_int32_t cd = connect(all);
    qz_uint32_t cap = 0;
    ASSERT_EQ(qzcl_get_capability(cd, &cap), nullptr);
    // The server offers every bit, so the result is the mask itself: 0xFFFFFFFF & 0x1d608b3b.
    EXPECT_EQ(cap, 0x1d608b3bu);

    qz_err_t *err = qzcl_get_capability(cd, nullptr);
    EXPECT_EQ(code_of(err), 5008);
    EXPECT_EQ(text_of(err), "qzcl_get_capability: 5008-invalid argument: parameter ret_capability is null");

    qzcl_fake_conn_params anon;
    anon.authenticated = false;
    qz_int32_t cd2 = connect(anon);
    err = qzcl_get_capability(cd2, &cap);
    EXPECT_EQ(code_of(err), 5007);
    EXPECT_NE(text_of(err).find("capability information is not available for an unauthenticated connection"),
              std::string::npos);
}

TEST_F(QzclConn, ResetForConnect)
{
    // Minutes become seconds, 5 * 60 = 300, and 0 selects the default of 600. Both the connection
    // and the reconnect timeout take the value.
    struct row {
        qz_uint32_t minutes, secs;
    } rows[] = {{0, 600}, {5, 300}, {30, 1800}};
    for (const row &r : rows) {
        qzcl_fake_conn_params p;
        p.timeout_minutes = r.minutes;
        qz_int32_t cd = connect(p);
        qzcl_conn_t *c = &qzcl->conn[cd];
        EXPECT_EQ(c->nfs_conn.conn_timeout, r.secs);
        EXPECT_EQ(c->nfs_conn.reconnect_timeout, r.secs);
        EXPECT_EQ(c->apd.region_size_mib, 2048u);
        EXPECT_EQ(c->apd.regions, 16u);
        EXPECT_EQ(c->apd.pct[0], 95u);
        ASSERT_NE(c->stats, nullptr);
        // A non-zero counter, so that a block reused without clearing would still show 9 after the
        // reconnect.
        c->stats->c[QZCL_ST_poll_errs] = 9;
        qzcl_conn_stats_t *block = c->stats;
        qzcl_fake_disconnect(cd);
        // The same block serves the next connect of the slot, zeroed.
        EXPECT_EQ(connect(p), cd);
        EXPECT_EQ(c->stats, block);
        EXPECT_EQ(c->stats->c[QZCL_ST_poll_errs], 0u);
        qzcl_fake_disconnect(cd);
    }
}

TEST_F(QzclConn, FindIndexOfCd)
{
    qz_int32_t cds[16];
    for (int i = 0; i < 16; i++)
        cds[i] = -1;
    // The value stands twice, at 3 and 7, and the first match wins. An absent cd gives 5004, a
    // null argument 5008.
    cds[3] = 9;
    cds[7] = 9;
    qz_int32_t idx = -1;
    ASSERT_EQ(qzcl_find_indexof_cd(cds, 9, &idx), nullptr);
    EXPECT_EQ(idx, 3);
    EXPECT_EQ(code_of(qzcl_find_indexof_cd(cds, 10, &idx)), 5004);
    EXPECT_EQ(code_of(qzcl_find_indexof_cd(nullptr, 9, &idx)), 5008);
    EXPECT_EQ(code_of(qzcl_find_indexof_cd(cds, 9, nullptr)), 5008);
}

TEST_F(QzclConn, PortsOnlyWithoutConnections)
{
    ASSERT_EQ(qzcl_set_ports(2049, 635), nullptr);
    // A slot that is merely claimed, not yet open, already counts as an existing connection and
    // blocks the change.
    qz_int32_t cd = qzcl_fake_claim();
    qz_err_t *err = qzcl_set_ports(1, 2);
    EXPECT_EQ(code_of(err), 5037);
    EXPECT_EQ(text_of(err), "existing connections");
    // The claim never became an open connection, so the slot is freed by hand; otherwise it would
    // block the later qzcl_set_ports too.
    qzcl->nv->conns[cd].state = QZCL_NV_CONN_FREE;
    cd = connect();
    qzcl_fake_disconnect(cd);
    EXPECT_EQ(qzcl_set_ports(3, 4), nullptr);
    auto calls = qzcl_fake_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "set_ports 2049 635"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "set_ports 3 4"), calls.end());
}

TEST_F(QzclConn, VersionMaxRpcsAndCompletion)
{
    qz_int32_t cd = connect();
    qzcl_client_version_t v = {{1, 2, 3, 4, 5}, 6};
    ASSERT_EQ(qzcl_set_version(cd, &v), nullptr);
    EXPECT_EQ(std::memcmp(&qzcl->conn[cd].version, &v, sizeof v), 0);
    EXPECT_EQ(code_of(qzcl_set_version(cd, nullptr)), 5008);
    ASSERT_EQ(qzcl_set_conn_max_rpcs(cd, 63), nullptr);
    EXPECT_EQ(qzcl->conn[cd].max_async_rpcs, 63u);
    EXPECT_EQ(code_of(qzcl_set_conn_max_rpcs(2048, 1)), 5002);

    qzcl_conn_t *c = &qzcl->conn[cd];
    // The peak is taken before the count drops: completing at 5 records 5. Completing at 2 leaves
    // 1 outstanding and must not lower that peak.
    c->outstanding_rpcs = 5;
    qzcl_rpc_complete(nullptr, c);
    c->outstanding_rpcs = 2;
    qzcl_rpc_complete(nullptr, c);
    EXPECT_EQ(c->outstanding_rpcs, 1u);
    EXPECT_EQ(c->stats->max_outstanding_rpcs, 5u);
}

TEST_F(QzclConn, TestPointTextIsBounded)
{
    qz_int32_t cd = connect();
    std::string longtext(400, 'x');
    ASSERT_EQ(qzcl_remote_test_point(cd, 1, 2, longtext.c_str()), nullptr);
    auto calls = qzcl_fake_calls();
    // Of the 400 characters 255 are passed on; the rest is cut without an error.
    EXPECT_EQ(calls.back(), "test_point " + std::to_string(cd) + " 1 2 " + std::string(255, 'x'));
}

TEST_F(QzclConn, KrnCapabilityRefresh)
{
    qzcl_fake_conn_params p;
    p.cap_word = 0x8u;
    qz_int32_t cd = connect(p);
    qzcl_file_t *f = open_file(cd, "/su1/f");
    qzcl_conn_t *c = &qzcl->conn[cd];
    // The new word replaces the stored 0x8 and is not merged into it. The file's flag follows: set
    // with 0x10, cleared again when the server answers 0x8.
    qzcl_fake_set_getinfo(0x10u);
    ASSERT_EQ(_qzcl_update_krn_vs_capabilities(f, c), nullptr);
    EXPECT_EQ(c->server_info->w[QZCL_SERVER_INFO_CAP_WORD], 0x10u);
    EXPECT_TRUE(f->nv->open_flags & QZCL_OF_KRN);
    qzcl_fake_set_getinfo(0x8u);
    ASSERT_EQ(_qzcl_update_krn_vs_capabilities(f, c), nullptr);
    EXPECT_EQ(c->server_info->w[QZCL_SERVER_INFO_CAP_WORD], 0x8u);
    EXPECT_FALSE(f->nv->open_flags & QZCL_OF_KRN);
    qzcl_fake_set_getinfo(0, 5028);
    qz_err_t *err = _qzcl_update_krn_vs_capabilities(f, c);
    // The caller gets 5040, and the server's own status, 5028, survives only in the text.
    EXPECT_EQ(code_of(err), 5040);
    EXPECT_NE(text_of(err).find("Failed qzcl_nfs_ksv2_getinfo on host qzr1.example, status = 5028"),
              std::string::npos);
}

TEST(QzclHelpers, SafeStrncat)
{
    struct row {
        const char *dst, *src;
        // The room includes the terminator, so 3 takes two characters of "cdef". With 0 nothing is
        // written, not even a terminator.
        size_t room; // room left after dst's string
        const char *want;
    } rows[] = {
        {"ab", "cdef", 0, "ab"},   // nothing
        {"ab", "cdef", 1, "ab"},   // only the terminator
        {"ab", "cdef", 3, "abcd"}, // two characters
        {"", "abcdef", 4, "abc"},
        {"x", "", 5, "x"},
        {"x", "yz", 10, "xyz"},
    };
    for (const row &r : rows) {
        char buf[32];
        // The filler makes any stray write behind the string visible.
        std::memset(buf, '#', sizeof buf);
        std::strcpy(buf, r.dst);
        size_t len = std::strlen(r.dst);
        qz_safe_strncat(buf, r.src, r.room);
        EXPECT_STREQ(buf, r.want) << r.room;
        // Nothing written past the room.
        for (size_t i = len + r.room; i < sizeof buf; i++) {
            // Needed for the row with room 0: there i starts at 2, where the terminator of "ab"
            // stands instead of filler.
            if (i > std::strlen(r.want)) {
                EXPECT_EQ(buf[i], '#') << i;
            }
        }
    }
}

TEST(QzclHelpers, ClocksFollowTheHook)
{
    qz_fake_clock clock(1700000000);
    clock.advance_ms(1234);
    EXPECT_EQ(qz_get_time_msec(), 1700000001234ull);
    EXPECT_EQ(qz_timeofday_usec(), 1700000001234000ull);
    struct timespec a, b;
    qz_monotonic_timespec(&a);
    clock.advance_ms(1500);
    qz_monotonic_timespec(&b);
    // Only the difference is compared, so the start of the monotonic clock does not matter. The
    // nanosecond part may be negative across a second boundary: 2 * 1000 - 500 is still 1500.
    EXPECT_EQ((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000, 1500);
}

} // namespace
