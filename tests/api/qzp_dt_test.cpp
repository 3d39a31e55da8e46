/*
 * Drives the descriptor table from a single thread. An insert gives a record a number built from
 * its slot and a signature; a get takes a reference, a put returns it, and a remove or retire
 * takes the record out of the table. Files and connections share one header and are told apart by
 * its magic value. Getting a connection also locks its mutex, so it has to be paired with the
 * matching connection put. Tests that free a record themselves insert it directly; the rest leave
 * it to the fixture.
 */
#include "api/qzp_dt.h"

#include <gtest/gtest.h>

#include <vector>

#include "qzp_api_test_env.h"
#include "runtime/qz_alloc.h"

namespace {

using qzp_test::ApiTest;
using qzp_test::LogCapture;

// Owns the records passed to add() and empties the table after each test, so that the next one
// starts with a count of 0.
class DtTest : public ApiTest {
protected:
    void TearDown() override
    {
        for (auto [d, rec] : live) {
            // Only a record that the table hands back is freed. A failed remove leaves out null,
            // and the memory is not touched.
            qzp_dt_hdr_t *out = nullptr;
            if (_qzp_dt_remove(d, &out) == 0 && out != nullptr)
                free_rec(out);
        }
        ApiTest::TearDown();
    }
    // A connection's mutex has to be destroyed before its memory goes. The cast relies on the
    // header sitting at the start of the record.
    static void free_rec(qzp_dt_hdr_t *rec)
    {
        if (rec->magic == QZP_CONN_MAGIC)
            qz_mutex_destroy(&reinterpret_cast<qzp_conn_t *>(rec)->conn_mutex);
        qz_free(rec);
    }
    // Passes ownership to the fixture, so a test must not free a record it added this way.
    qzp_descriptor_t add(qzp_dt_hdr_t *rec)
    {
        qzp_descriptor_t d = 0;
        EXPECT_EQ(_qzp_dt_insert(rec, &d), 0);
        live.emplace_back(d, rec);
        return d;
    }
    qzp_conn_t *conn_with_cd(qz_int32_t cd)
    {
        qzp_conn_t *c = _qzp_allocate_conn(nullptr);
        // The first cd decides whether the connection counts as usable: -1 and 2048 do not.
        c->cd[0] = cd;
        return c;
    }
    std::vector<std::pair<qzp_descriptor_t, qzp_dt_hdr_t *>> live;
};

TEST_F(DtTest, FirstInsertGrowsTo256AndTheNextBlockStartsAt256)
{
    EXPECT_EQ(_qzp_dt_capacity(), 0u);
    qzp_descriptor_t d0 = add(&_qzp_allocate_file()->hdr);
    // The low 12 bits are the slot and the next four read 0xD, so slot 0 ends in 0xD000 and slot
    // 256 in 0xD100. The signature sits above them.
    EXPECT_EQ(d0 & 0xFFF, 0);
    EXPECT_EQ(d0 & 0xF000, 0xD000);
    EXPECT_EQ(_qzp_dt_capacity(), 256u);
    for (int i = 1; i < 256; i++)
        add(&_qzp_allocate_file()->hdr);
    qzp_descriptor_t d256 = add(&_qzp_allocate_file()->hdr);
    EXPECT_EQ(d256 & 0xFFF, 256);
    EXPECT_EQ(_qzp_dt_capacity(), 512u);
    EXPECT_EQ(_qzp_dt_count(), 257u);
}

TEST_F(DtTest, DescriptorsThatNeverResolve)
{
    qzp_file_t *f = _qzp_allocate_file();
    qzp_descriptor_t d = add(&f->hdr);
    // Flipping bit 16 changes the signature alone; slot and marker still point at the live record.
    qzp_descriptor_t other_sig = d ^ (1 << 16);
    // One insert makes 256 slots, so 300 lies past the end. Slot 0x800 has the top bit of the 12
    // set and reads as -2048 when taken as signed, so a check against the upper bound alone would
    // let it through.
    struct Case {
        const char *what;
        qzp_descriptor_t desc;
    } cases[] = {
        {"zero", 0},
        {"minus one", -1},
        {"slot beyond the table", static_cast<qzp_descriptor_t>((d & ~0xFFF) | 300)},
        {"slot 2048 reads negative", static_cast<qzp_descriptor_t>((d & ~0xFFFF) | 0xD000 | 0x800)},
        {"old signature", other_sig},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(_qzp_dt_valid(c.desc)) << c.what;
        EXPECT_EQ(_qzp_dt_get(c.desc), nullptr) << c.what;
    }
    EXPECT_EQ(f->hdr.ref_cnt, 0);  // no lookup took a reference
    EXPECT_TRUE(_qzp_dt_valid(d));
}

TEST_F(DtTest, ReusedSlotRefusesTheOldDescriptor)
{
    qzp_file_t *a = _qzp_allocate_file();
    qzp_descriptor_t da = 0;
    ASSERT_EQ(_qzp_dt_insert(&a->hdr, &da), 0);
    qzp_dt_hdr_t *out = nullptr;
    ASSERT_EQ(_qzp_dt_remove(da, &out), 0);
    ASSERT_EQ(out, &a->hdr);
    qz_free(a);
    qzp_file_t *b = _qzp_allocate_file();
    qzp_descriptor_t db = add(&b->hdr);
    // The freed slot is handed out again at once, which leaves only the signature to tell the two
    // descriptors apart.
    ASSERT_EQ(db & 0xFFF, da & 0xFFF);
    // The checks make sense only if the new signature differs; with equal numbers the old
    // descriptor is the new one.
    if (db != da) {
        EXPECT_EQ(_qzp_dt_get(da), nullptr);
        EXPECT_EQ(_qzp_dt_remove(da, &out), 5008);
        EXPECT_TRUE(LogCapture::contains("Signature did not match: DT Sig:"));
    }
}

TEST_F(DtTest, FileWhereConnectionExpectedResolvesToNothing)
{
    qzp_descriptor_t d = add(&_qzp_allocate_file()->hdr);
    EXPECT_EQ(_qzp_dt_get_conn(d), nullptr);
    qzp_dt_hdr_t *rec = _qzp_dt_get(d);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->ref_cnt, 1);  // the failed connection lookup left none
    _qzp_dt_put(d, rec);
}

TEST_F(DtTest, RemoveWhileReferencedIsRefused)
{
    qzp_descriptor_t d = add(&_qzp_allocate_file()->hdr);
    qzp_dt_hdr_t *rec = _qzp_dt_get(d);
    qzp_dt_hdr_t *out = nullptr;
    // A refused remove changes nothing: out stays null and the descriptor keeps working until the
    // reference is returned.
    EXPECT_EQ(_qzp_dt_remove(d, &out), 5012);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(LogCapture::contains(
        "_qzp_dt_remove Remove qzp_fd[" + std::to_string(d) + "] Descriptor failed, Err: 5012-Ref Count is non zero:1"));
    EXPECT_TRUE(_qzp_dt_valid(d));
    _qzp_dt_put(d, rec);
}

TEST_F(DtTest, DoubleReleaseLogsTheThirdRefusal)
{
    qzp_descriptor_t d = add(&_qzp_allocate_file()->hdr);
    qzp_dt_hdr_t *rec = _qzp_dt_get(d);
    _qzp_dt_put(d, rec);
    // One put too many is refused, and the count stays at 0. At -1, a later get would bring it to
    // 0 and the record would look unused while held.
    _qzp_dt_put(d, rec);
    EXPECT_EQ(rec->ref_cnt, 0);
    EXPECT_TRUE(LogCapture::contains("_qzp_dt_put PUT qzp_fd[" + std::to_string(d) +
                                     "] failed, Err: 5008-Trying to put a descriptor pointer when ref count is "
                                     "less than or equal to 0"));
}

TEST_F(DtTest, ReleaseOfAnotherRecordIsRefused)
{
    qzp_descriptor_t d = add(&_qzp_allocate_file()->hdr);
    // Never inserted, so its address can't match the one stored in d's slot, and the put is turned
    // away.
    qzp_file_t stranger{};
    _qzp_dt_put(d, &stranger.hdr);
    EXPECT_TRUE(LogCapture::contains("Pointer value doesn't match ArgPtr:"));
}

TEST_F(DtTest, InsertsBeyondTheAddressableSlotsAreRefused)
{
    for (int i = 0; i < QZP_DT_MAX_SLOTS; i++)
        add(&_qzp_allocate_file()->hdr);
    qzp_file_t *f = _qzp_allocate_file();
    qzp_descriptor_t d = 0;
    EXPECT_EQ(_qzp_dt_insert(&f->hdr, &d), 5001);
    EXPECT_EQ(d, -1);
    EXPECT_EQ(_qzp_dt_capacity(), static_cast<qz_uint32_t>(QZP_DT_MAX_SLOTS));
    // A refused insert takes no ownership, so the record is still the test's to free.
    qz_free(f);
    for (auto [desc, rec] : live)
        EXPECT_TRUE(_qzp_dt_valid(desc));
}

TEST_F(DtTest, ConnectionLookupLocksAndReleaseUnlocks)
{
    qzp_conn_t *c = conn_with_cd(7);
    qzp_descriptor_t d = add(&c->hdr);
    qzp_conn_t *got = _qzp_dt_get_conn(d);
    ASSERT_EQ(got, c);
    EXPECT_EQ(c->conn_mutex.lock_state, 1u);
    EXPECT_EQ(c->hdr.ref_cnt, 1);
    _qzp_dt_put_conn(d, got);
    EXPECT_EQ(c->conn_mutex.lock_state, 0u);
    EXPECT_EQ(c->hdr.ref_cnt, 0);
    _qzp_dt_put_conn(d, nullptr);
    EXPECT_TRUE(LogCapture::contains("_qzp_dt_put_conn NULL PUT conn ptr passed with desc = " + std::to_string(d)));
}

TEST_F(DtTest, ConnectionWithoutValidCdResolvesToNothing)
{
    // One value on each side of the accepted range. The failed lookup must give back both the lock
    // and the reference, or the connection could never be removed.
    for (qz_int32_t cd : {-1, 2048}) {
        qzp_conn_t *c = conn_with_cd(cd);
        qzp_descriptor_t d = add(&c->hdr);
        EXPECT_EQ(_qzp_dt_get_conn(d), nullptr) << cd;
        EXPECT_EQ(c->hdr.ref_cnt, 0) << cd;
        EXPECT_EQ(c->conn_mutex.lock_state, 0u) << cd;
    }
}

TEST_F(DtTest, DeadFileRefusesItsConnectionLock)
{
    qzp_conn_t *c = conn_with_cd(3);
    add(&c->hdr);
    qzp_file_t *f = _qzp_allocate_file();
    f->conn = c;
    f->cl_fd = 5;
    add(&f->hdr);
    // Null means success, with the connection's mutex now held. The file is marked dead under that
    // lock and the mutex released afterwards, so the next locker is sure to see the mark.
    ASSERT_EQ(_qzp_lock_file_conn(f), nullptr);
    _qzp_file_mark_dead(f);
    qz_mutex_unlock(&c->conn_mutex);
    qz_err_t *err = _qzp_lock_file_conn(f);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qz_errno(err), 5008);
    EXPECT_STREQ(qz_errstr(err), "Invalid Input");
    EXPECT_EQ(c->conn_mutex.lock_state, 0u);
}

TEST_F(DtTest, RetiredRecordIsFreedByItsLastRelease)
{
    qzp_conn_t *c = conn_with_cd(1);
    qzp_descriptor_t d = 0;
    ASSERT_EQ(_qzp_dt_insert(&c->hdr, &d), 0);
    // With the lookup below this makes two references, which is why the retire reports 5012.
    qzp_dt_hdr_t *holder = _qzp_dt_get(d);  // another caller's reference
    qzp_conn_t *mine = _qzp_dt_get_conn(d);
    ASSERT_EQ(mine, c);
    _qzp_conn_mark_dead(c);
    EXPECT_EQ(_qzp_dt_retire(d, &c->hdr), 5012);  // out of the table all the same
    EXPECT_FALSE(_qzp_dt_valid(d));
    EXPECT_EQ(_qzp_dt_count(), 0u);
    // Must unlock although the connection is dead, or the holder's attempt below would block for
    // good. It also brings the count from 2 down to 1.
    _qzp_dt_put_conn(d, mine);
    EXPECT_TRUE(LogCapture::contains("PUT conn"));  // its cd is no longer valid
    // The holder's lock is refused; its release frees the record (ASan
    // reports any later touch).
    qz_err_t *err = _qzp_lock_virtual_connection(reinterpret_cast<qzp_conn_t *>(holder));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(qz_errno(err), 5008);
    // Drops earlier messages, so the check after the last put sees that put alone.
    LogCapture::clear();
    _qzp_dt_put(d, holder);
    EXPECT_FALSE(LogCapture::contains("PUT qzp_fd"));
}

TEST_F(DtTest, TwoConnectionsLockInAddressOrderAndOnceWhenTheSame)
{
    qzp_conn_t *a = conn_with_cd(1);
    qzp_conn_t *b = conn_with_cd(2);
    add(&a->hdr);
    add(&b->hdr);
    ASSERT_EQ(_qzp_lock_two_conns(a, a), nullptr);  // a second lock would hang
    _qzp_unlock_two_conns(a, a);
    EXPECT_EQ(a->conn_mutex.lock_state, 0u);
    qzp_conn_t *lo = a < b ? a : b;
    qzp_conn_t *hi = a < b ? b : a;
    // The higher one dead: the lower one is released again.
    _qzp_conn_mark_dead(hi);
    // Passed in reverse on purpose: the order of the arguments must not decide the order of
    // locking.
    qz_err_t *err = _qzp_lock_two_conns(hi, lo);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(lo->conn_mutex.lock_state, 0u);
    // A valid cd makes the dead connection usable again for the second half.
    hi->cd[0] = 9;
    // The counts taken here show that each mutex is locked exactly once, which the lock state
    // alone would not tell.
    qz_uint64_t lo_count = lo->conn_mutex.lock_count;
    qz_uint64_t hi_count = hi->conn_mutex.lock_count;
    ASSERT_EQ(_qzp_lock_two_conns(hi, lo), nullptr);
    EXPECT_EQ(lo->conn_mutex.lock_count, lo_count + 1);
    EXPECT_EQ(hi->conn_mutex.lock_count, hi_count + 1);
    _qzp_unlock_two_conns(hi, lo);
}

}  // namespace
