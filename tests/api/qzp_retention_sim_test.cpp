// Retention and tier exports through the whole library against the
// simulated appliance.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_meta.h"
#include "qzp_api_sim_fixture.h"

namespace {

using namespace qzp_api_sim;

// Runs the retention and tier calls through the real library against a simulated appliance, and
// checks both what the caller gets back and what the appliance holds or was sent. Setup starts the
// base fixture, then opens a connection on it; the tree the tests work on is one unit, su1, with
// one empty file, f. Tests build paths with at(), whose strings the fixture owns, and look behind
// the library through held_retention() and the server's call record. Changing the protocol version
// needs a fresh connection, which at_version() makes.
class RetentionSim : public ApiSim {
protected:
    RetentionSim() : ApiSim("qzp_retention_sim_test", true) {}
    void TearDown() override
    {
        // The log is read before the base teardown runs, and only for a failed test, so passing
        // runs stay quiet.
        if (HasFailure())
            std::cerr << app_log_text();
        ApiSim::TearDown();
    }
    void populate() override
    {
        qzsim::fs &f = srv->namespace_();
        // The tree's mutex is held over both the creates and the links. The file ends up at
        // /data/col1/su1/f, the path held_retention() walks.
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *su = f.create(qzsim::T_DIR, 0777, 0, 0);
        f.link(f.get(f.export_id), "su1", su);
        f.link(su, "f", f.create(qzsim::T_REG, 0644, 0, 0));
    }
    void SetUp() override
    {
        ApiSim::SetUp();
        // A fatal assertion returns only from the function it stands in, so a failed base setup
        // has to be noticed here before connecting.
        if (HasFatalFailure())
            return;
        connect();
    }
    // Holds a fatal assertion in a void helper, so a caller that goes on to use conn must check
    // HasFatalFailure() first.
    void connect() { ASSERT_EQ(qzp_connect_with_user_pwd(inst, kHost, "col1", "alice", "correct horse", &conn), 0); }
    // The appliance at another protocol version, met by a new connection.
    void at_version(std::uint32_t v)
    {
        ASSERT_EQ(qzp_disconnect(conn), 0);
        // Cleared so that a failed reconnect does not leave the closed descriptor behind. The
        // version is set before connecting because the new connection has to meet it.
        conn = 0;
        srv->set_protocol_version(v);
        connect();
    }
    qzp_path_t at(const char *name)
    {
        // A deque keeps its elements in place when it grows at the end, so paths handed out
        // earlier stay valid. In a vector, growth could move the strings and leave those pointers
        // dangling.
        keep.emplace_back(name);
        return qzp_path_t{su.data(), keep.back().data()};
    }
    qzsim::retention_rec held_retention()
    {
        std::uint64_t id = 0;
        {
            // The inner block gives up the tree's lock before the metadata lock is taken, so the
            // two are never held together here. The record is returned by value and can be read
            // after both are released.
            qzsim::fs &f = srv->namespace_();
            std::lock_guard<std::mutex> g(f.mu);
            qzsim::node *n = nullptr;
            if (f.walk("/data/col1/su1/f", &n) == qzsim::S_OK)
                id = n->fileid;
        }
        qzsim::meta_state &m = qzsim::meta(*srv);
        std::lock_guard<std::mutex> g(m.mu);
        return m.s.retention[id];
    }
    std::string su = "su1";
    std::deque<std::string> keep;
};

TEST_F(RetentionSim, LockAndReadBack)
{
    qzp_path_t f = at("f"), unit = at("");
    ASSERT_EQ(qzp_set_retention_time(conn, &f, 1800000000), 0);
    // The appliance tells the two setters apart: the plain one is held as how 3, the extended one
    // below as how 4.
    EXPECT_EQ(held_retention().how, 3u);
    EXPECT_EQ(held_retention().seconds, 1800000000u);

    qzp_retention_info_t ri{};
    ri.version = 2;
    ri.path = f;
    ASSERT_EQ(qzp_get_retention_info(conn, &ri), 0);
    EXPECT_EQ(ri.system_flags, 0x1u);
    EXPECT_EQ(ri.su_flags, 0x100003u);
    EXPECT_EQ(ri.su_retention1, 0x1111u);
    // Masked to the low two bits, so this check says nothing about the higher flag bits.
    EXPECT_EQ(ri.file_flags & 0x3u, 0x1u);
    EXPECT_EQ(ri.file_retention_time.sec, 1800000000u);
    EXPECT_EQ(ri.su_ext_value1, -1);
    EXPECT_EQ(ri.file_ext_value, -3);

    // The extended form: its flag reaches the appliance, which reports it.
    ASSERT_EQ(qzp_set_retention_time_ext(conn, 0x80000, &f, 1900000000), 0);
    EXPECT_EQ(held_retention().how, 4u);
    qzp_retention_info_t rx{};
    rx.version = 1;
    rx.path = f;
    // file_flags is input as well as output: 0x80000 asks for the extended form and comes back as
    // 0x80001. A fresh record is used because the flags returned in ri would otherwise be read as
    // a request.
    rx.file_flags = 0x80000;
    ASSERT_EQ(qzp_get_retention_info(conn, &rx), 0);
    EXPECT_EQ(rx.file_flags, 0x80001u);
    EXPECT_EQ(rx.file_retention_time.sec, 1900000000u);
    uint64_t t = 0;
    ASSERT_EQ(qzp_get_retention_time_ext(conn, 0x80000, &f, &t), 0);
    EXPECT_EQ(t, 1900000000u);

    // The appliance as a whole: only its own flags.
    qzp_retention_info_t whole{};
    // A zeroed record has null path pointers, and that selects the appliance as a whole. The unit
    // fields then come back as 0, where the file query gave 0x100003 and -1.
    whole.version = 2;
    ASSERT_EQ(qzp_get_retention_info(conn, &whole), 0);
    EXPECT_EQ(whole.system_flags, 0x1u);
    EXPECT_EQ(whole.su_flags, 0u);
    EXPECT_EQ(whole.su_ext_value1, 0);

    // Never a lock on the unit itself.
    srv->clear_calls();
    EXPECT_EQ(qzp_set_retention_time(conn, &unit, 1), 5008);
    EXPECT_EQ(qzp_set_retention_time_ext(conn, 0, &unit, 1), 5008);
    EXPECT_TRUE(srv->calls().empty());
}

TEST_F(RetentionSim, VersionGates)
{
    qzp_path_t f = at("f");
    struct row {
        // Support does not simply grow with the version: 36 refuses all three reads, 39 takes all
        // three, and both 37 and 40 take only the plain one. The code also differs by call: at 37
        // the extended flag gives 5008, the extended time 5045.
        std::uint32_t version;
        int info, info_ext, time_ext;
    } rows[] = {{36, 5045, 5045, 5045}, {37, 0, 5008, 5045}, {39, 0, 0, 0}, {40, 0, 5008, 5045}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        at_version(r.version);
        if (HasFatalFailure())
            return;
        qzp_retention_info_t ri{};
        ri.version = 1;
        ri.path = f;
        EXPECT_EQ(qzp_get_retention_info(conn, &ri), r.info);
        ri = qzp_retention_info_t{};  // the outputs are no request
        ri.version = 1;
        ri.path = f;
        ri.file_flags = 0x80000;
        EXPECT_EQ(qzp_get_retention_info(conn, &ri), r.info_ext);
        uint64_t t = 5;
        EXPECT_EQ(qzp_get_retention_time_ext(conn, 0, &f, &t), r.time_ext);
    }
}

TEST_F(RetentionSim, TiersMoveAndReport)
{
    qzp_path_t f = at("f");
    ASSERT_EQ(qzp_move_to_tier_start(conn, &f, nullptr, 2), 0);
    uint64_t moved = 0;
    // Starts at a value the call should not produce, so the 1 expected below must have been
    // written by it.
    uint8_t done = 9;
    ASSERT_EQ(qzp_move_to_tier_status(conn, &f, nullptr, 2, &moved, &done), 0);
    EXPECT_EQ(moved, 4096u);
    EXPECT_EQ(done, 1);
    ASSERT_EQ(qzp_move_to_tier_stop(conn, &f, nullptr, 2), 0);
    EXPECT_NE(qzp_move_to_tier_status(conn, &f, nullptr, 2, &moved, &done), 0) << "nothing runs any more";

    ASSERT_EQ(qzp_select_file_for_data_movement(conn, &f, 1), 0);
    bool seen = false;
    // Selecting with 1 sends that bit together with bit 31, 0x80000001. The record keeps fields as
    // text, so the match is against the decimal form, 2147483649.
    for (const qzsim::call_record &c : srv->calls())
        for (const auto &[k, v] : c.fields)
            seen |= c.name == "NFSPROC3_MARK_FOR_MOVEMENT" && k == "flags" && v == std::to_string(0x80000001u);
    EXPECT_TRUE(seen) << "bits 0 and 31";

    // Version 1 with flags 3 asks for both output fields. The single-value call below must report
    // the same tier, 14.
    qzp_storage_info_t si{1, 3, 0, 0};
    ASSERT_EQ(qzp_cloud_storage_details(conn, &f, &si), 0);
    EXPECT_EQ(si.direct_read, 13u);
    EXPECT_EQ(si.tier, 14u);
    uint32_t tier = 0;
    ASSERT_EQ(qzp_get_file_storage_tier_location(conn, &f, &tier), 0);
    EXPECT_EQ(tier, 14u);
}

}  // namespace
