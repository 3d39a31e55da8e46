// Virtual synthetics on the in-memory appliance: the checks, the cutting
// of extents into INCLUDE calls, the replay records of HA files, the
// periodic sync mark, and a failover in the middle of a stream of writes
// and includes.
#include "qzcl_ha_fixture.h"
#include "runtime/qz_log.h"

namespace {
constexpr qz_uint64_t MiB = 1048576;

// Fixture for the include tests. Each test starts with a 2 MiB base file already open, and
// base_bytes keeps a copy of its contents, so the expected target can be built from slices of it
// without asking the library.
class QzclInclude : public QzclHa {
protected:
    std::string base_bytes;
    qz_int32_t base = -1;

    void SetUp() override
    {
        QzclHa::SetUp();
        base_bytes = pattern(2 * MiB, 21);
        qzcl_fake_add_file("su1/base", base_bytes);
        base = open("su1/base", 0u);
    }
    // The calls that carried extents, in order.
    std::vector<qzcl_fake_include_call> data_includes()
    {
        // Calls with no extents are filtered out, because opening the include stream shows up in
        // the fake's list too and would upset the counts and indexes the tests rely on.
        std::vector<qzcl_fake_include_call> out;
        for (const auto &c : qzcl_fake_includes())
            if (c.count != 0)
                out.push_back(c);
        return out;
    }
    qz_uint32_t records(qz_int32_t dfd)
    {
        // The record count is read inside under_lock, so it is taken while the file is held and
        // not while an include may be changing it.
        return under_lock(dfd, [](qzcl_file_t *f) { return f->ha_synth_parms.count; });
    }
    std::string slice(qz_uint64_t off, qz_uint64_t len) { return base_bytes.substr(off, len); }
};

TEST_F(QzclInclude, RefusedArguments)
{
    qz_int32_t t = open("su1/t", kHaFlags);
    qzp_extent one[1] = {{0, 4096}};
    // The lengths add up to 2**64 - 1 + 1, which wraps to 0 in 64 bits. The check has to notice
    // the wrap while adding, since the finished sum looks harmless.
    qzp_extent wrap[2] = {{0, ~0ull}, {0, 1}};
    qz_uint64_t did = 7;
    struct row {
        const char *what;
        qz_int32_t b, t;
        qz_uint32_t count;
        qzp_extent *ext;
        qz_uint64_t *did;
        qz_errno_t code;
        // A null text means that only the code is compared for that row.
        const char *text;
    };
    // The first row claims 0xFFFFFFFF extents but passes an array of one, so the count has to be
    // refused before the array is walked. The third row passes the target as its own base.
    const row rows[] = {
        {"count", base, t, 0xFFFFFFFFu, one, &did, 5008, "qzcl_include: The number of extents must be less than 4294967295"},
        {"did_length", base, t, 1, one, nullptr, 5008, "qzcl_include: did_length cannot be NULL"},
        {"same file", t, t, 1, one, &did, 5008, nullptr},
        {"2**64", base, t, 2, wrap, &did, 5002, "qzcl_include: Total length of extents >= 2**64"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        qz_err_t *err = qzcl_include(r.b, r.t, 0, 0, r.count, r.ext, 0, 0, r.did);
        EXPECT_EQ(code_of(err), r.code);
        if (r.text != nullptr) {
            EXPECT_EQ(text_of(err), r.text);
        }
    }
    EXPECT_TRUE(data_includes().empty());
    // Neither file stays pinned.
    qzcl_file_t *f = nullptr;
    // An exclusive get succeeds only if the refused calls gave back their holds. Each get is
    // paired with a put before the next one reuses f.
    ASSERT_EQ(qzcl_get_file_excl(t, &f), nullptr);
    qzcl_put_file_excl(f);
    ASSERT_EQ(qzcl_get_file_excl(base, &f), nullptr);
    qzcl_put_file_excl(f);
}

TEST_F(QzclInclude, FilesOfTwoAppliancesAreRefused)
{
    qz_int32_t t = open("su1/t", kHaFlags);
    char saved[68];
    std::memcpy(saved, qzcl->conn[cd].system_name, sizeof saved);
    // The base "moves" to another appliance.
    qzcl_fake_conn_params p;
    p.host = "qzr2.example";
    p.system_name = "QZR-TWO";
    qz_int32_t cd2 = connect(p);
    // Only the connection number in the file's record changes; the base keeps its slot and handle.
    // That is enough for the check that compares the appliances behind the two files.
    file(base)->nv->cd = static_cast<qz_uint32_t>(cd2);
    qzp_extent e[1] = {{0, 4096}};
    qz_uint64_t did = 0;
    qz_err_t *err = qzcl_include(base, t, 0, 0, 1, e, 0, 0, &did);
    EXPECT_EQ(code_of(err), 5008);
    // The host in the text is the target's. The base now sits on qzr2.example, which the message
    // doesn't mention.
    EXPECT_EQ(text_of(err), "qzcl_include: Both files must have been opened from the same host-qzr1.example");
    // Puts the real connection back so that whatever handles the base after this test goes through
    // the appliance it was opened on.
    file(base)->nv->cd = static_cast<qz_uint32_t>(cd);
}

// With M = 1 MiB, 0.75 and 0.5 MiB go as 1 MiB and 0.25 MiB, the second
// extent split; the caller's array keeps its unsent remainder.
TEST_F(QzclInclude, ExtentsAreCutAtTheMaximumLength)
{
    qz_int32_t t = open("su1/t", kHaFlags);
    // The total is 1.25 MiB. The first call takes all 0.75 MiB of e[0] and 0.25 MiB of e[1], which
    // fills 1 MiB with two extents; the second call carries the last 0.25 MiB to target offset 1
    // MiB.
    qzp_extent e[2] = {{0, 3 * MiB / 4}, {MiB, MiB / 2}};
    qz_uint64_t did = 0;
    ASSERT_EQ(qzcl_include(base, t, 0, 0, 2, e, 0, 0, &did), nullptr);
    EXPECT_EQ(did, 3 * MiB / 4 + MiB / 2);
    auto calls = data_includes();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].length, MiB);
    EXPECT_EQ(calls[0].count, 2u);
    EXPECT_EQ(calls[0].offset, 0u);
    EXPECT_EQ(calls[1].length, MiB / 4);
    EXPECT_EQ(calls[1].offset, MiB);
    // Consecutive sequence numbers show that nothing else was sent on the stream between the two
    // pieces.
    EXPECT_EQ(calls[1].seq, calls[0].seq + 1);
    EXPECT_NE(calls[0].stream, 0u) << "the include stream comes first";
    // The cut moves the start of e[1] from 1 to 1.25 MiB and halves its length from 0.5 to 0.25
    // MiB. The extents are therefore in-out, and a caller that wants to repeat an include must
    // fill the array again.
    EXPECT_EQ(e[1].from_offset, MiB + MiB / 4);
    EXPECT_EQ(e[1].length, MiB / 4);
    EXPECT_EQ(conn()->server_info->max_include_len, MiB);
    // The bytes are compared twice, here while the file is still open and again after the close,
    // so a close that disturbed included data would show.
    EXPECT_TRUE(same_bytes(qzcl_fake_file_view("su1/t"), slice(0, 3 * MiB / 4) + slice(MiB, MiB / 2)));
    EXPECT_EQ(close(t), nullptr);
    EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/t"), slice(0, 3 * MiB / 4) + slice(MiB, MiB / 2)));
}

TEST_F(QzclInclude, ShortIncludeEndsWithoutError)
{
    qz_int32_t t = open("su1/t", kHaFlags);
    qzp_extent e[2] = {{0, 65536}, {131072, 65536}};
    // A limit of 65536 makes each extent a call of its own. With a larger limit both would travel
    // together and the shortfall would leave did at 130072 instead of 64536.
    qzcl_fake_set_include_max(65536);
    qzcl_fake_short_include(1000);
    qz_uint64_t did = 0;
    // A short answer is a success, so the caller must compare did with the length it asked for.
    // Only one call is counted below: the second extent is not sent, as it would land after a gap
    // of 1000 bytes.
    EXPECT_EQ(qzcl_include(base, t, 0, 0, 2, e, 0, 0, &did), nullptr);
    EXPECT_EQ(did, 65536u - 1000u);
    EXPECT_EQ(data_includes().size(), 1u);
}

TEST_F(QzclInclude, PreparingRequestWithoutScaleOutDoesNothing)
{
    qz_int32_t t = open("su1/t", kHaFlags);
    // Starts at a value other than 0 so that the check below proves did was written.
    qz_uint64_t did = 5;
    EXPECT_EQ(qzcl_include(base, t, 0, QZCL_INC_PREPARE, 0, nullptr, 0, 0, &did), nullptr);
    EXPECT_EQ(did, 0u);
    // This looks at the unfiltered list, because not even a call without extents may go out here.
    EXPECT_TRUE(qzcl_fake_includes().empty());
    qzcl_file_t *f = nullptr;
    ASSERT_EQ(qzcl_get_file_excl(t, &f), nullptr) << "the target is not left pinned";
    qzcl_put_file_excl(f);
    ASSERT_EQ(qzcl_get_file_excl(base, &f), nullptr) << "the base is not left pinned";
    qzcl_put_file_excl(f);
}

TEST_F(QzclInclude, ScaleOutTargetOnTheBasesNodeMustBeEmpty)
{
    qzcl_fake_add_file("su1/t", "not empty");
    qz_int32_t t = open("su1/t", 1u | QZCL_O_ASYNC);
    // Turning this bit on makes the same preparing request, which otherwise does nothing, go on to
    // check the target's size. It is cleared again at the end so the connection is left as it was.
    conn()->nfs_conn.server_flags |= 0x2u;
    qz_uint64_t did = 0;
    qz_err_t *err = qzcl_include(base, t, 0, QZCL_INC_PREPARE, 0, nullptr, 0, 0, &did);
    EXPECT_EQ(code_of(err), 5008);
    EXPECT_EQ(text_of(err),
              "qzcl_relocate_target_file_if_needed: Target file size should be zero size before starting Virtual "
              "Synth on ZNL qzr1.example");
    conn()->nfs_conn.server_flags &= ~0x2u;
}

// The sync mark is checked against the include's end (its offset plus what
// it did), not that end plus the length once more.
TEST_F(QzclInclude, PeriodicSyncAtTheIncludesEnd)
{
    // This comes before the open because the file takes its HA state when it is opened, as the
    // assertion on ha_enabled confirms.
    qzcl_fake_set_ha(false, 0);
    qz_int32_t t = open("su1/t", kHaFlags);
    ASSERT_FALSE(file(t)->ha_enabled);
    // The unit is MiB: a sync_size of 1 puts the first mark at 1 MiB.
    file(t)->sync_size = 1;
    qz_uint64_t did = 0;
    qzp_extent a[1] = {{0, MiB / 2}};
    ASSERT_EQ(qzcl_include(base, t, 0, 0, 1, a, 0, 0, &did), nullptr);
    // The end is 0 + 0.5 MiB, so the mark stays at 0. Counting the length twice would give 1 MiB
    // and move the mark already at this include.
    EXPECT_EQ(file(t)->sync_mark, 0u) << "0.5 MiB reaches no 1 MiB mark";
    qzp_extent b[1] = {{MiB / 2, MiB / 2}};
    ASSERT_EQ(qzcl_include(base, t, MiB / 2, 0, 1, b, 0, 0, &did), nullptr);
    // The second include ends at 0.5 + 0.5 = 1 MiB, exactly on the mark, which shows that reaching
    // it is enough.
    EXPECT_EQ(file(t)->sync_mark, 1u);
    EXPECT_EQ(close(t), nullptr);
    EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/t"), slice(0, MiB)));
}

TEST_F(QzclInclude, EachHaIncludeLeavesARecordAndTheTwoHundredthSyncs)
{
    qz_int32_t t = open("su1/t", kHaFlags);
    ASSERT_TRUE(file(t)->ha_enabled);
    qz_uint64_t did = 0;
    for (int i = 0; i < 199; i++) {
        // Source and target offsets are equal in every step, so the finished target is simply the
        // first 200 * 512 = 102400 bytes of the base.
        qzp_extent e[1] = {{static_cast<qz_uint64_t>(i) * 512, 512}};
        ASSERT_EQ(qzcl_include(base, t, static_cast<qz_uint64_t>(i) * 512, 0, 1, e, 0, 0, &did), nullptr);
    }
    // The count is checked one short of the limit, so a sync that came early would be caught here
    // and not be mistaken for the one at the 200th include.
    EXPECT_EQ(records(t), 199u);
    EXPECT_EQ(file(t)->ha_seq, 199u);
    qzp_extent e[1] = {{199 * 512, 512}};
    ASSERT_EQ(qzcl_include(base, t, 199 * 512, 0, 1, e, 0, 0, &did), nullptr) << log_text();
    EXPECT_EQ(records(t), 0u) << "the sync point releases the records";
    EXPECT_EQ(file(t)->ha_synced_offset, 200u * 512u);
    EXPECT_TRUE(file(t)->ha_enabled);
    EXPECT_EQ(close(t), nullptr);
    EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/t"), slice(0, 200 * 512)));
}

// The library's log lines while a test runs.
struct log_capture {
    // The callback is a bare function pointer with no context argument, so the lock and the lines
    // have to be static. All captures share them, and only one should be alive at a time.
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void cb(int, const char *line)
    {
        // The lock lets the callback run on a different thread from the test that searches the
        // lines.
        std::lock_guard<std::mutex> g(mu());
        lines().emplace_back(line);
    }
    log_capture()
    {
        // Cleared before registering, while no callback can be adding lines, which is why no lock
        // is taken here.
        lines().clear();
        EXPECT_EQ(qz_log_client_register_cbfn(cb), 0);
    }
    ~log_capture() { (void)qz_log_client_deregister_cbfn(cb); }
    bool has(const std::string &text)
    {
        std::lock_guard<std::mutex> g(mu());
        for (const std::string &l : lines())
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

// A KRN target whose write stream cannot be opened is included over plain
// INCLUDE calls, the KRN mark dropped, with the line of each case.
TEST_F(QzclInclude, KrnTargetFallsBackToNfsWhenItsStreamDoesNotOpen)
{
    struct row {
        const char *what;
        qz_errno_t open_err;
        qz_uint32_t checksum_type;
        std::vector<std::string> lines;
    };
    const row rows[] = {
        {"busy", QZ_ERR_INUSE, 0, {"qzcl_qzcp_open is busy with ", ", using NFS for su1/t"}},
        {"refused", QZ_ERR_OVERFLOW, 1,
         {"qzcl_qzcp_open: su1/t: falling back to NFS", "(): falling back to NFS: checksum won't be verified"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The fake's list keeps growing from row to row, so each row counts only the calls added
        // after this point.
        const size_t sent = data_includes().size();
        // Created before the open and once per row, so lines of the first row can't satisfy the
        // second.
        log_capture logs;
        qz_int32_t t = open("su1/t", kHaFlags);
        // KRN mode with fresh capabilities that allow synthetic writes.
        qzcl_nv_flags_set(file(t), QZCL_OF_KRN | QZCL_OF_KRN_CAPS_FRESH);
        conn()->server_info->w[QZCL_SERVER_INFO_CAP_WORD] |= 0x8u;
        qzcl_fake_fail_next("qzcp_open", r.open_err);
        qzp_extent e[1] = {{8192, 65536}};
        qz_uint64_t did = 0;
        // Only the second row passes a checksum type other than 0, and only that row expects the
        // line saying the checksum won't be verified.
        qz_err_t *err = qzcl_include(base, t, 0, 0, 1, e, 77, r.checksum_type, &did);
        EXPECT_EQ(err, nullptr) << text_of(err);
        EXPECT_EQ(did, 65536u);
        EXPECT_FALSE(qzcl_nv_flags(file(t)) & QZCL_OF_KRN);
        EXPECT_EQ(data_includes().size() - sent, 1u);
        for (const std::string &l : r.lines)
            EXPECT_TRUE(logs.has(l)) << l;
        EXPECT_EQ(close(t), nullptr);
        EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/t"), slice(8192, 65536)));
    }
}

// Buffers and includes interleaved since the last sync point are replayed
// in their HA order after a failover inside an include.
TEST_F(QzclInclude, FailoverMidStreamReplaysWritesAndIncludesInOrder)
{
    const std::string w1 = pattern(65536, 22), w2 = pattern(32768, 23);
    qz_int32_t t = open("su1/t", kHaFlags);
    synced(t, w1);
    qz_uint64_t did = 0;
    // Target layout: w1 at 0 and synced, this include at 65536, w2 at 131072 and the last include
    // at 163840, ending at 196608. The pieces touch without overlap, so one replayed at a wrong
    // place changes the final bytes.
    qzp_extent i1[1] = {{4096, 65536}};
    ASSERT_EQ(qzcl_include(base, t, 65536, 0, 1, i1, 0, 0, &did), nullptr);
    put_stable(t, 131072, w2);
    ASSERT_EQ(records(t), 1u);
    ASSERT_EQ(ha_bufs(t), 1u);
    // Armed only after the record and the buffer have been counted, so the next include is the one
    // that meets the failover.
    qzcl_fake_failover_at("include");
    qzp_extent i2[1] = {{MiB, 32768}};
    ASSERT_EQ(qzcl_include(base, t, 163840, 0, 1, i2, 0, 0, &did), nullptr) << log_text();
    EXPECT_EQ(did, 32768u);
    EXPECT_EQ(file(t)->ha_recoveries, 1u) << log_text();
    // One record was held before the failover, yet two synthetic writes are announced: the include
    // that was interrupted counts as well.
    EXPECT_TRUE(logged("Begin Stravo HA recovery of 2 synthetic writes and 1 HA bufs for su1/t"));
    // 65536 is the length of w1, the last synced point. Everything after it is cut off and written
    // again.
    EXPECT_TRUE(logged("Truncate file su1/t at 65536"));
    auto req = qzcl_fake_ha_requests();
    ASSERT_GE(req.size(), 2u);
    EXPECT_EQ(req.front().option, QZCL_HA_OPT_BEGIN_INCLUDE);
    EXPECT_EQ(req.back().option, QZCL_HA_OPT_DONE_OWN);
    EXPECT_EQ(file(t)->ha_state, 0u);
    // Checks that the replay gave back the buffers it used, before the close could hide a missing
    // one.
    expect_pool_whole(t);
    EXPECT_EQ(close(t), nullptr);
    EXPECT_TRUE(same_bytes(qzcl_fake_file_content("su1/t"), w1 + slice(4096, 65536) + w2 + slice(MiB, 32768)));
}
} // namespace
