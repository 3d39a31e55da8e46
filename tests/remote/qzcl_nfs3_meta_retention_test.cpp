// Retention and tiers against the simulated appliance: the set-how word
// by version and flags, the time's range, the extended gates, the
// information's RPC versions and their answers, tier words and the moves'
// "already" answers.
#include <string>

#include "remote/qzcl_nfs3_meta_fixture.h"

namespace {

using qzsim::fault_rule;

// The SETATTR procedure in vendor mode.
constexpr std::uint32_t kSetattr = 98;

// The plain call sends set-how 2 at version 36 and 3 at version 37. The extended call at version
// 41 sends 3 without flags and 4 with 0x80000, so both version and flags take part in the choice.
TEST_F(MetaTest, the_retention_time_rides_in_the_access_time_with_the_set_how_of_its_form)
{
    open("f");
    struct row {
        qz_uint32_t version;
        bool ext;
        qz_uint32_t flags;
        const char *how;
    } rows[] = {
        {36, false, 0, "2"}, {37, false, 0, "3"}, {41, true, 0, "3"}, {41, true, 0x80000, "4"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.version) + (r.ext ? " ext" : ""));
        mode(true, r.version);
        // Clears the previous row's SETATTR, so that the count of 1 below belongs to this row
        // alone.
        srv->clear_calls();
        qz_err_t *e = r.ext ? qzcl_set_retention_time_ext(0, r.flags, "t/f", 0xFFFFFFFFll)
                            : qzcl_set_retention_time(0, "t/f", 0xFFFFFFFFll);
        ASSERT_EQ(e, nullptr) << msg(e);
        ASSERT_EQ(sent(kSetattr), 1u);
        EXPECT_EQ(last_arg("atime_how"), r.how);
        // 0xFFFFFFFF is 4294967295, the largest time that fits 32 bits, so the rows also show that
        // the upper limit itself is accepted.
        EXPECT_EQ(last_arg("atime"), "4294967295");
    }
}

TEST_F(MetaTest, a_retention_time_outside_32_bits_is_refused_before_anything_is_sent)
{
    open("f");
    srv->clear_calls();
    // One value just above the range and one just below it. Cut to 32 bits, 0x100000000 would
    // become 0 and -1 would become 4294967295, both acceptable times, so the check has to come
    // before any narrowing.
    for (qz_int64_t t : {0x100000000ll, -1ll}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(code(qzcl_set_retention_time(0, "t/f", t)), 5002);
        EXPECT_EQ(code(qzcl_set_retention_time_ext(0, 0, "t/f", t)), 5002);
    }
    EXPECT_EQ(sent(kSetattr), 0u);
    // The refusal comes even before the path is resolved.
    EXPECT_TRUE(resolves.empty());
}

TEST_F(MetaTest, the_extended_forms_refuse_40_and_below_39)
{
    open("f");
    for (qz_uint32_t v : {38u, 39u, 40u, 41u}) {
        SCOPED_TRACE(v);
        mode(true, v);
        // The gate is not a plain minimum: 39 passes, 40 is refused and 41 passes again.
        const bool ok = v == 39 || v == 41;
        srv->clear_calls();
        qz_err_t *e = qzcl_set_retention_time_ext(0, 0, "t/f", 10);
        EXPECT_EQ(code(e), ok ? 0 : 5045) << msg(e);
        // A start value other than the expected 10 shows that the call really wrote its result.
        qz_uint64_t secs = 99;
        e = qzcl_get_retention_time_ext(0, 0, "t/f", &secs);
        EXPECT_EQ(code(e), ok ? 0 : 5045) << msg(e);
        // An accepted version sends one SETATTR for the set and one call of procedure 164 for the
        // get, 2 in all; a refused one sends neither.
        EXPECT_EQ(sent(kSetattr) + sent(164), ok ? 2u : 0u);
        if (ok) {
            EXPECT_EQ(secs, 10u);
        }
    }
}

TEST_F(MetaTest, retention_information_asks_the_version_its_appliance_and_flags_call_for)
{
    open("f");
    // Set once and read back by the four rows, so each form of the answer has to deliver the same
    // 777.
    ASSERT_EQ(qzcl_set_retention_time(0, "t/f", 777), nullptr);
    struct row {
        qz_uint32_t version, file_flags;
        // Version 49 asks for form 1 and version 50 for form 3; the file flag 0x80000 moves each
        // up by one, to 2 and 4.
        const char *rpc;
    } rows[] = {{49, 0, "1"}, {49, 0x80000, "2"}, {50, 0, "3"}, {50, 0x80000, "4"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.rpc);
        mode(true, r.version);
        qzcl_retention_info_t info{};
        // file_flags is used both ways: it picks the RPC version on the way in and holds the
        // answer's flags, 0x1, afterwards. That is why each row starts from a fresh record.
        info.file_flags = r.file_flags;
        ASSERT_EQ(qzcl_get_retention_info(0, "t/f", &info), nullptr);
        EXPECT_EQ(last_arg("version"), r.rpc);
        EXPECT_EQ(last_arg("path"), "t/f");
        EXPECT_EQ(info.retention_time, 777u);
        EXPECT_EQ(info.file_flags, 0x1u);
        EXPECT_EQ(info.sys_flags, 0x1u);
        EXPECT_EQ(info.value[1], 0x2222u);
        // Forms 3 and 4 fill the extended fields and the additional bit in su_flags; with forms 1
        // and 2 the extended fields read 0.
        const bool ext = r.version >= 50;
        EXPECT_EQ(info.su_flags, ext ? 0x100003u : 0x3u);
        EXPECT_EQ(info.ext_value1, ext ? -1 : 0);
        EXPECT_EQ(info.ext_value3, ext ? -3 : 0);
        EXPECT_EQ(info.ext_state2, ext ? 8u : 0u);
    }
    // The passes run the call without the cache mutex.
    bool held_in_call = false;
    // The hook samples cache_held while the appliance is handling procedure 164, which a check
    // after the call could not see. It refers to a local variable, so it is taken out again below.
    m().rewrite = [&](std::uint32_t proc, void *) {
        if (proc == 164)
            held_in_call |= cache_held;
    };
    qzcl_retention_info_t again{};
    ASSERT_EQ(qzcl_get_retention_info(0, "t/f", &again), nullptr);
    m().rewrite = nullptr;
    EXPECT_FALSE(held_in_call);
    EXPECT_EQ(cache_locks, 0);

    // Without a path: the appliance's level, an empty path sent.
    qzcl_retention_info_t info{};
    ASSERT_EQ(qzcl_get_retention_info(0, nullptr, &info), nullptr);
    EXPECT_EQ(last_arg("path"), "");
    // Version 35 is refused even without a path to look up.
    mode(true, 35);
    EXPECT_EQ(code(qzcl_get_retention_info(0, nullptr, &info)), 5045);
}

TEST_F(MetaTest, an_answer_of_another_version_fails_and_leaves_the_record)
{
    mode(true, 49);
    // At version 49 without flags the client asks for form 1, so an answer marked 2 does not match
    // the request.
    m().retention_answer_version = 2;
    qzcl_retention_info_t info{};
    // A marker in the caller's record: it must survive the failed call, so the version has to be
    // checked before anything is copied out.
    info.value[0] = 0xABCD;
    qz_err_t *e = qzcl_get_retention_info(0, nullptr, &info);
    EXPECT_EQ(code(e), 5040);
    EXPECT_EQ(msg(e), "RPC version mismatch");
    EXPECT_EQ(info.value[0], 0xABCDu);
    m().retention_answer_version = 9;  // a version without a form
    EXPECT_EQ(code(qzcl_get_retention_info(0, nullptr, &info)), 5040);
    // Ends the version mismatch, so that the next failure can come only from the status.
    m().retention_answer_version = 0;
    m().retention_status = 2;
    e = qzcl_get_retention_info(0, nullptr, &info);
    EXPECT_EQ(code(e), err_of(2));
    EXPECT_NE(msg(e).find("Failed to retrieve retention info."), std::string::npos) << msg(e);
}

TEST_F(MetaTest, the_extended_time_is_0_unless_the_file_state_says_retained)
{
    open("f");
    ASSERT_EQ(qzcl_set_retention_time(0, "t/f", 500), nullptr);
    // Starts at 1 so that the 0 expected first has to be written by the call.
    qz_uint64_t secs = 1;
    // The file still has its 500 seconds stored; with this state the call reports 0 anyway, and
    // with state 0x2 it reports the 500.
    m().file_state = 0x80000;
    ASSERT_EQ(qzcl_get_retention_time_ext(0, 0x80000, "t/f", &secs), nullptr);
    // The extended time asks for form 2 with the flag and form 1 without it, although the
    // connection is at version 60; the information call already moves to forms 3 and 4 at version
    // 50.
    EXPECT_EQ(last_arg("version"), "2");
    EXPECT_EQ(secs, 0u);
    m().file_state = 0x2;
    ASSERT_EQ(qzcl_get_retention_time_ext(0, 0, "t/f", &secs), nullptr);
    EXPECT_EQ(last_arg("version"), "1");
    EXPECT_EQ(secs, 500u);
}

// ---- Tiers ----

TEST_F(MetaTest, tier_words_are_read_only_where_the_answer_has_them)
{
    // The third word of an answer goes to word[0] if flag 0x1 is set, the fourth to word[1] if 0x2
    // is set. So {11, 12, 13} gives 13 and 0, while the last row leaves word[0] at 0 although a 13
    // was sent.
    struct row {
        std::vector<std::uint32_t> words;
        qz_uint32_t flags;
        qz_uint32_t first, second;
    } rows[] = {
        {{11, 12, 13, 14}, 0x3, 13, 14},
        {{11, 12, 13}, 0x3, 13, 0},
        {{11}, 0x3, 0, 0},
        {{}, 0x3, 0, 5},
        {{11, 12, 13, 14}, 0x2, 0, 14},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.words.size());
        m().tier_words = r.words;
        // The single tier value counts only when the answer has no words at all: the empty row
        // yields 5 in word[1], but {11} yields 0 there.
        m().tier = 5;
        // Preset to 77 so that a word which is absent or not asked for must be set to 0 and not
        // just left alone.
        qzcl_storage_info_t si{1, r.flags, {77, 77}};
        ASSERT_EQ(qzcl_get_file_tier(0, "t/f", &si), nullptr);
        EXPECT_EQ(si.word[0], r.first);
        EXPECT_EQ(si.word[1], r.second);
        // Tier calls send the full path on the appliance, where the retention calls above send
        // "t/f".
        EXPECT_EQ(last_arg("path"), "/data/col1/t/f");
        EXPECT_EQ(last_arg("flags"), std::to_string(r.flags));
    }
    EXPECT_EQ(code(qzcl_get_file_tier(0, "t/f", nullptr)), 5008);
    mode(true, 28);
    qzcl_storage_info_t si{1, 1, {0, 0}};
    srv->clear_calls();
    qz_err_t *e = qzcl_get_file_tier(0, "t/f", &si);
    EXPECT_EQ(code(e), 5045);
    EXPECT_EQ(msg(e), "incompatible version");
    EXPECT_EQ(code(qzcl_move_to_tier_start(0, "t/f", 2)), 5045);
    EXPECT_EQ(sent(136) + sent(138), 0u);
}

TEST_F(MetaTest, a_move_started_twice_is_in_progress_unless_a_reconnect_resent_it)
{
    // The first start leaves a movement running, which the second one runs into; no connection was
    // lost in between, so that is a real error.
    ASSERT_EQ(qzcl_move_to_tier_start(0, "t/f", 2), nullptr);
    EXPECT_EQ(last_arg("value"), "2");
    qz_err_t *e = qzcl_move_to_tier_start(0, "t/f", 2);
    EXPECT_EQ(code(e), 5012);
    EXPECT_EQ(msg(e), "qzcl_nfs_move_to_tier_start: data-movement of file /data/col1/t/f is already in-progress");

    qz_uint64_t moved = 0;
    qz_uint32_t state = 0;
    ASSERT_EQ(qzcl_move_to_tier_status(0, "t/f", 2, &moved, &state), nullptr);
    EXPECT_EQ(moved, 4096u);
    EXPECT_EQ(state, 1u);

    // A start whose first attempt the reconnect cut off is already started.
    ASSERT_EQ(qzcl_move_to_tier_stop(0, "t/f", 2), nullptr);
    // The first attempt is carried out but its answer is lost. The resent start then meets its own
    // movement, and "already in progress" has to count as success. Procedure 138 carries the stop
    // as well, so the same rule serves both.
    int rule = srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, 138).first(1).drop_before());
    EXPECT_EQ(qzcl_move_to_tier_start(0, "t/f", 2), nullptr);
    srv->remove_rule(rule);
    rule = srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, 138).first(1).drop_before());
    EXPECT_EQ(qzcl_move_to_tier_stop(0, "t/f", 2), nullptr) << "already stopped";
    srv->remove_rule(rule);
    // Nothing is running and nothing was resent, so the same answer from the appliance is now
    // reported as an error.
    e = qzcl_move_to_tier_stop(0, "t/f", 2);
    EXPECT_EQ(code(e), err_of(5));
    EXPECT_EQ(code(qzcl_move_to_tier_status(0, "t/f", 2, &moved, nullptr)), 5008);
    EXPECT_EQ(code(qzcl_move_to_tier_start(0, nullptr, 2)), 5008);
    // A path of 1025 characters is turned away with the same code as a missing one.
    EXPECT_EQ(code(qzcl_move_to_tier_start(0, std::string(1025, 'p').c_str(), 2)), 5008);
}

TEST_F(MetaTest, marking_for_movement_passes_its_flags)
{
    ASSERT_EQ(qzcl_mark_for_movement(0, "t/f", 0x11), nullptr);
    // The log holds numbers in decimal: 0x11 is 17.
    EXPECT_EQ(last_arg("flags"), "17");
    m().tier_status = 13;
    EXPECT_EQ(code(qzcl_mark_for_movement(0, "t/f", 1)), err_of(13));
    m().tier_status = 0;
}

}  // namespace
