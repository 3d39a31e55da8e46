// Clones and fast copy against the simulated appliance: version gates,
// "already" answers after a reconnect, keys that do not fit, forgotten
// keys, the cache clean-up after an overwriting clone, and the bounded
// wait of fast copy on the fake clock.
#include <string>

#include "remote/qzcl_nfs3_jobs_fixture.h"

namespace {

// Clones start from one source of 5000 bytes, which is large enough to tell a finished copy from
// the small files the tests overwrite.
class CloneTest : public JobsTest {
protected:
    void SetUp() override
    {
        JobsTest::SetUp();
        make_file("src", text(5000));
    }
    qz_err_t *start(const char *dst, qz_uint32_t flags, char *key, qz_uint32_t size = 256)
    {
        return qzcl_clone_start(0, "t/src", dst, flags, key, size);
    }
};

// UPDATE has no single lowest version: it works at 49, is refused at 50 and 51, and works again
// from 52. FORCE at 50 succeeds, so the gap belongs to that flag and not to cloning as such.
TEST_F(CloneTest, version_gates_refuse_before_anything_is_sent)
{
    struct row {
        const char *what;
        qz_uint32_t version, flags;
        int err;
    } rows[] = {
        {"start at 4", 4, 0, 5008},          {"start at 5", 5, 0, 0},
        {"UPDATE at 48", 48, 0x10, 5045},    {"UPDATE at 49", 49, 0x10, 0},
        {"UPDATE at 50", 50, 0x10, 5045},    {"UPDATE at 51", 51, 0x10, 5045},
        {"UPDATE at 52", 52, 0x10, 0},       {"FORCE at 50", 50, 0x1, 0},
    };
    // Version 5 names paths after the mount path.
    qz_safe_strncpy(core->slot(0).mount_path, "/data/col1", sizeof core->slot(0).mount_path);
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mode(true, r.version);
        srv->clear_calls();
        char key[256] = "untouched";
        // Each row needs a new destination, because a start with flags 0 is refused when the path
        // exists.
        const std::string dst = "t/dst" + std::to_string(n++);
        qz_err_t *e = start(dst.c_str(), r.flags, key);
        EXPECT_EQ(code(e), r.err) << msg(e);
        EXPECT_EQ(calls_of(NFSPROC3_QZP_CLONE_START).size(), r.err == 0 ? 1u : 0u);
        if (r.err == 5045) {
            EXPECT_EQ(msg(e), "Incompatible Version of QZOS with QZP_CLONE_FLAG_UPDATE flag");
        }
        if (r.err == 0) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(std::string(key).rfind("dynamic.sfs.clone.", 0), 0u) << key;
        }
    }
    mode(true, 4);
    qz_uint32_t done = 0;
    // The version gate also covers the status call and fast copy, each with its own error. The
    // empty log below shows that neither asked the server.
    EXPECT_EQ(code(qzcl_clone_status(0, "k", &done, "t/src", "t/dst0")), 5008);
    int s = open_file("src", QZCL_JOBS_OF_READ), d = open_file("dst0", QZCL_JOBS_OF_WRITE);
    qz_err_t *e = qzcl_fastcopy(s, d);
    EXPECT_EQ(code(e), 5007);
    EXPECT_EQ(msg(e), "Fastcopy not supported on QZR");
    EXPECT_TRUE(calls_of(NFSPROC3_QZP_CLONE_STATUS).empty());
}

// The caller passes 1 in each row. From version 11 the bit 2 is added, giving 3, and from version
// 25 also the bit 4, giving 7. The rows stand on both sides of each limit.
TEST_F(CloneTest, version_bits_are_added_to_the_flags_sent)
{
    struct row {
        qz_uint32_t version;
        const char *flags;
    } rows[] = {{10, "1"}, {11, "3"}, {24, "3"}, {25, "7"}};
    int n = 0;
    for (const row &r : rows) {
        mode(true, r.version);
        srv->clear_calls();
        char key[256];
        const std::string dst = "t/bits" + std::to_string(n++);
        ASSERT_EQ(start(dst.c_str(), 1, key), nullptr);
        EXPECT_EQ(field(calls_of(NFSPROC3_QZP_CLONE_START).at(0), "flags"), r.flags) << r.version;
    }
}

// Each check has its own error, and the empty log at the end proves that they all run before a
// start is sent. A destination without a directory part, such as "dst", counts as the root.
TEST_F(CloneTest, path_checks_come_first)
{
    char key[256];
    make_file("exists", {1});
    EXPECT_EQ(msg(start("t/exists", 0, key)), "Destination path exists but FORCE/UPDATE flag not specified.\n");
    EXPECT_EQ(msg(start("dst", 1, key)), "Clone not supported for root");
    EXPECT_EQ(msg(qzcl_clone_start(0, nullptr, "t/x", 0, key, 256)), "missing source pathname ");
    const std::string longp(1025, 'a');
    EXPECT_EQ(msg(start(longp.c_str(), 0, key)), "pathname too long");
    EXPECT_EQ(code(qzcl_clone_start(0, "t/none", "t/x", 0, key, 256)), 5004);
    // The restriction comes last, since it could otherwise hide the errors expected from the
    // checks above.
    restrict_to("other");
    EXPECT_EQ(code(start("t/y", 0, key)), 5075);
    EXPECT_TRUE(calls_of(NFSPROC3_QZP_CLONE_START).empty());
}

TEST_F(CloneTest, start_answered_exists_counts_only_after_a_reconnect)
{
    // The clone must still be running when it is asked for again, hence the large number of ticks.
    js().clone_ticks = 100;
    char key[256];
    ASSERT_EQ(start("t/a", 0, key), nullptr);
    const std::string first = key;
    // Asked again while it runs, on the same connection: an ordinary failure.
    char again[256];
    // The flag 1 gets the request past the client's check for an existing destination, so the
    // refusal comes from the server.
    EXPECT_EQ(code(start("t/a", 1, again)), 5056);
    // The answer to the first try lost and the request sent again after the
    // reconnect: the clone the first try started, with its key.
    reset_bounces();
    lose_answer(NFSPROC3_QZP_CLONE_START);
    char after[256] = {};
    ASSERT_EQ(start("t/b", 1, after), nullptr);
    EXPECT_GE(bounces(), 1u);
    // The four are the first start, the refused repeat, the start whose answer was lost and its
    // retry.
    EXPECT_EQ(calls_of(NFSPROC3_QZP_CLONE_START).size(), 4u);
    EXPECT_EQ(std::string(after).rfind("dynamic.sfs.clone.", 0), 0u);
    EXPECT_NE(std::string(after), first);
}

// The terminator counts: a key of 256 characters does not fit into 256 bytes, and one of 255 does.
// On refusal the buffer becomes an empty string, so a caller never reads a partial key.
TEST_F(CloneTest, a_key_that_does_not_fit_is_refused_terminated)
{
    char key[300];
    std::memset(key, 'x', sizeof key);
    js().key_text = std::string(256, 'k');
    qz_err_t *e = start("t/k1", 0, key, 256);
    EXPECT_EQ(code(e), 5003) << msg(e);
    EXPECT_EQ(key[0], '\0');
    js().key_text = std::string(255, 'k');
    ASSERT_EQ(start("t/k2", 1, key, 256), nullptr);
    EXPECT_EQ(std::strlen(key), 255u);
    EXPECT_EQ(code(start("t/k3", 1, key, 255)), 5003);  // too small a buffer
}

TEST_F(CloneTest, status_sends_the_suffixed_key_from_version_11_and_leaves_the_callers_alone)
{
    js().clone_ticks = 0;
    char key[256];
    ASSERT_EQ(start("t/s1", 0, key), nullptr);
    const std::string mine = key;
    qz_uint32_t done = 7;
    ASSERT_EQ(qzcl_clone_status(0, key, &done, "t/src", "t/s1"), nullptr);
    EXPECT_EQ(done, 1u);
    // The suffix is added to a copy. The caller's key must stay as it was, because it is used
    // again for the next status call and would otherwise collect a second suffix.
    EXPECT_EQ(field(calls_of(NFSPROC3_QZP_CLONE_STATUS).at(0), "key"), mine + "_ocpt");
    EXPECT_EQ(std::string(key), mine);
    mode(true, 10);
    srv->clear_calls();
    ASSERT_EQ(qzcl_clone_status(0, key, &done, "t/src", "t/s1"), nullptr);
    EXPECT_EQ(field(calls_of(NFSPROC3_QZP_CLONE_STATUS).at(0), "key"), mine);
    // No room for the suffix within 256 bytes; a key over 256 characters.
    mode(true, 60);
    const std::string k251(251, 'q'), k257(257, 'q');
    // 251 characters and the five of "_ocpt" make 256, which leaves no byte for the terminator.
    // The key of 257 is refused by an earlier check with a message of its own.
    EXPECT_EQ(code(qzcl_clone_status(0, k251.c_str(), &done, "t/src", "t/s1")), 5001);
    EXPECT_EQ(msg(qzcl_clone_status(0, k257.c_str(), &done, "t/src", "t/s1")), "Key Length too long");
}

// When the server no longer knows the key, matching files are no proof that the clone finished.
// The caller gets an error and done stays 0.
TEST_F(CloneTest, a_forgotten_key_is_status_unknown_even_when_the_times_match)
{
    char key[256];
    ASSERT_EQ(start("t/f1", 0, key), nullptr);
    js().forget_keys = true;
    qz_uint32_t done = 0;
    qz_err_t *e = qzcl_clone_status(0, key, &done, "t/src", "t/f1");
    EXPECT_EQ(code(e), 5004);
    EXPECT_NE(msg(e).find("Clone t/src to t/f1 status unknown"), std::string::npos) << msg(e);
    EXPECT_EQ(done, 0u);
    // A path that no longer resolves is the resolution's error.
    EXPECT_EQ(code(qzcl_clone_status(0, key, &done, "t/src", "t/gone")), 5004);
}

TEST_F(CloneTest, overwriting_clone_cleans_the_caches_after_the_call)
{
    char key[256];
    make_file("o1", {1, 2});
    // The destination already exists with two bytes, so this start truly overwrites. Data cached
    // for the old contents would be wrong afterwards.
    ASSERT_EQ(start("t/o1", QZCL_CLONE_FLAG_FORCE, key), nullptr);
    EXPECT_EQ(jobs_core::cache_locks, 1);
    EXPECT_EQ(jobs_core::invalidations, 1);
    EXPECT_EQ(jobs_core::flushes, 1);
    ASSERT_EQ(jobs_core::marks.size(), 1u);
    // Open files are known by their appliance's system name, not the host text.
    EXPECT_EQ(jobs_core::marks[0], "qzsim-system t/o1 0");
    EXPECT_EQ(content(resolve_fh("t/o1")), text(5000));
    // UPDATE cleans the caches but marks no open file gone.
    ASSERT_EQ(start("t/o2", QZCL_CLONE_FLAG_UPDATE, key), nullptr);
    EXPECT_EQ(jobs_core::cache_locks, 2);
    // The number of marks is still the one from the FORCE clone, while the lock count has risen to
    // 2.
    EXPECT_EQ(jobs_core::marks.size(), 1u);
    // A failed start leaves the caches as they were.
    EXPECT_NE(qzcl_clone_start(0, "t/o2", "t/nodir/x", QZCL_CLONE_FLAG_FORCE, key, 256), nullptr);
    EXPECT_EQ(jobs_core::cache_locks, 2);
}

// ---- Fast copy ----

class FastcopyTest : public CloneTest {
protected:
    // The destination starts with one byte and is opened with the dedup flag, so tests can check
    // both that the contents are replaced and that its stream is ended.
    void SetUp() override
    {
        CloneTest::SetUp();
        s = open_file("src", QZCL_JOBS_OF_READ);
        d = open_file("fc", QZCL_JOBS_OF_WRITE | QZCL_JOBS_OF_DEDUP, {9});
    }
    int s = -1, d = -1;
};

// Each status call moves the clone on by one tick, so three ticks need three calls. A sleep lies
// between one call and the next, which makes two sleeps and 4 seconds.
TEST_F(FastcopyTest, waits_for_the_clone_and_ends_the_destination_stream)
{
    js().clone_ticks = 3;
    js().status_tick = 1;
    ASSERT_EQ(qzcl_fastcopy(s, d), nullptr);
    EXPECT_EQ(calls_of(NFSPROC3_QZP_CLONE_STATUS).size(), 3u);
    EXPECT_EQ(field(calls_of(NFSPROC3_QZP_CLONE_START).at(0), "flags"), "7");
    EXPECT_EQ(content(resolve_fh("t/fc")), text(5000));
    EXPECT_EQ(jobs_core::files[d].dedup_closed, 1);
    EXPECT_EQ(elapsed(), 4);  // two sleeps of 2 s on the fake clock
}

TEST_F(FastcopyTest, descriptor_checks)
{
    // The directory is opened for reading, so the refusal cannot come from the check of the read
    // flag.
    int dir = open_file("t2", QZCL_JOBS_OF_READ | QZCL_JOBS_OF_DIR);
    EXPECT_EQ(msg(qzcl_fastcopy(dir, d)), "source is a directory");
    EXPECT_EQ(msg(qzcl_fastcopy(s, s)), "destination file not opened for writing");
    int wo = open_file("wo", QZCL_JOBS_OF_WRITE);
    EXPECT_EQ(msg(qzcl_fastcopy(wo, d)), "source file not opened for reading");
    EXPECT_EQ(code(qzcl_fastcopy(999, d)), 5008);
    EXPECT_TRUE(calls_of(NFSPROC3_QZP_CLONE_START).empty());
}

TEST_F(FastcopyTest, six_hundred_sleeps_end_the_wait)
{
    js().clone_ticks = 1u << 30;
    qz_err_t *e = qzcl_fastcopy(s, d);
    EXPECT_EQ(code(e), 5009);
    EXPECT_EQ(msg(e), "Fastcopy Timed waiting for completion");
    // The status is asked once before the first sleep and once after each of the 600 sleeps, which
    // makes 601 calls. The sleeps of 2 seconds add up to 1200.
    EXPECT_EQ(calls_of(NFSPROC3_QZP_CLONE_STATUS).size(), 601u);
    EXPECT_EQ(elapsed(), 1200);
    // The destination's stream is ended after a timeout just as after a success.
    EXPECT_EQ(jobs_core::files[d].dedup_closed, 1);
}

TEST_F(FastcopyTest, the_api_deadline_ends_the_wait)
{
    js().clone_ticks = 1u << 30;
    api_call(60, 0);
    qz_err_t *e = qzcl_fastcopy(s, d);
    EXPECT_EQ(code(e), 5203) << msg(e);
    // The deadline is 60 seconds, and a sleep of 2 seconds that began before it may still run to
    // its end.
    EXPECT_LE(elapsed(), 62);
    EXPECT_LT(calls_of(NFSPROC3_QZP_CLONE_STATUS).size(), 40u);
}

TEST_F(FastcopyTest, a_forgotten_key_is_status_unknown_even_with_equal_sizes)
{
    // The destination already has the source's size: the sizes prove nothing.
    make_file("same", text(5000, 7));
    // This destination is opened without the dedup flag, unlike the fixture's own.
    int same = open_file("same", QZCL_JOBS_OF_WRITE);
    js().forget_keys = true;
    qz_err_t *e = qzcl_fastcopy(s, same);
    EXPECT_EQ(code(e), 5004);
    EXPECT_NE(msg(e).find("Fastcopy t/src[5000] to t/same[5000] status unknown"), std::string::npos) << msg(e);
    // The sizes are read afresh, past the handle cache.
    ASSERT_GE(jobs_core::resolve_flags_seen.size(), 2u);
    // The last resolution must bypass the cache, as a cached size could predate the clone. The
    // size check before it also keeps back() from being called on an empty list.
    EXPECT_EQ(jobs_core::resolve_flags_seen.back(), QZCL_JOBS_RESOLVE_NOCACHE);
}

}  // namespace
