// Snapshots of a storage unit against the simulated appliance, resolved
// through its namespace ("<su>/.snapshot/<name>"): version gates, the
// existence checks that send nothing, "already" answers after a reconnect,
// the list's bounded names, the connection's restriction, and the storage
// unit rename onto a name that exists.
#include <functional>
#include <string>

#include "appliance/qzsim_query.h"
#include "remote/qzcl_nfs3_meta_fixture.h"
#include "runtime/qz_alloc.h"

namespace {

using qzsim::fault_rule;

// Adds up the four snapshot procedures, so a test expecting 0 also catches a call sent under the
// wrong one.
size_t snapshot_calls(MetaTest *t) { return t->sent(87) + t->sent(88) + t->sent(89) + t->sent(90); }

TEST_F(MetaTest, snapshots_are_created_listed_renamed_and_expired)
{
    // The slot goes in by address, so the call could change it; the check below expects it to stay
    // 0.
    int cd = 0;
    ASSERT_EQ(qzcl_qzp_snapshot_create_ext(&cd, "t", 3, "s1", 3600), nullptr);
    EXPECT_EQ(cd, 0);
    EXPECT_EQ(last_arg("kind"), "3");
    EXPECT_EQ(last_arg("retention"), "3600");
    EXPECT_NE(node_of("t/.snapshot/s1"), nullptr);
    // Ten characters more than the 50 the list keeps, to show where a listed name is cut.
    const std::string long_name(60, 'n');
    ASSERT_EQ(qzcl_qzp_snapshot_create_ext(&cd, "t", 3, long_name.c_str(), -1), nullptr);

    qzcl_snapshot_list_t l{};
    ASSERT_EQ(qzcl_qzp_snapshot_list(0, "t", 3, &l), nullptr);
    ASSERT_EQ(l.count, 2u);
    // Fixes the size of an entry: 176 bytes for two entries is 88 each.
    EXPECT_EQ(l.count * sizeof(qzcl_snapshot_entry_t), 176u);
    // The long name was created second but is expected first: the entries are checked in name
    // order, and "n" comes before "s".
    EXPECT_EQ(std::string(l.entries[0].name), long_name.substr(0, 50)) << "a name is kept to the 50 characters a create accepts";
    EXPECT_STREQ(l.entries[1].name, "s1");
    EXPECT_EQ(l.entries[1].snap_time2, 3600);
    EXPECT_EQ(l.entries[1].snap_word, 3u);
    EXPECT_EQ(l.list_value2, 0x22u);
    EXPECT_EQ(l.list_value3, 0x33u);
    // The list call allocates the entries and the caller has to free them.
    qz_free(l.entries);

    ASSERT_EQ(qzcl_qzp_snapshot_rename(0, "t", 3, "s1", "s2"), nullptr);
    // A rename must drop the old path from the handle cache, or a later lookup could still find
    // the snapshot under its former name.
    EXPECT_EQ(removed, (std::vector<std::string>{"t/.snapshot/s1"}));
    EXPECT_NE(node_of("t/.snapshot/s2"), nullptr);
    EXPECT_EQ(node_of("t/.snapshot/s1"), nullptr);
    ASSERT_EQ(qzcl_qzp_snapshot_expire(0, "t", 3, "s2", 10), nullptr);
    EXPECT_EQ(m().snapshots["t"]["s2"].retention, 10);
    // Makes the appliance refuse, to show that the error text names both the snapshot and its
    // storage unit.
    m().snap_status = 2;
    qz_err_t *e = qzcl_qzp_snapshot_expire(0, "t", 3, "s2", 10);
    EXPECT_EQ(code(e), err_of(2));
    EXPECT_NE(msg(e).find("Update retention of snapshot [s2] on Storage Unit [t] failed"), std::string::npos);
    m().snap_status = 0;
}

TEST_F(MetaTest, snapshot_operations_refuse_below_version_10_and_send_nothing)
{
    // The order of the rows matters: at version 10 the calls really run, so "s" must be created
    // before it can be expired, listed and renamed.
    struct row {
        const char *what;
        std::function<qz_err_t *()> call;
    } rows[] = {
        {"create", [] { int cd = 0; return qzcl_qzp_snapshot_create_ext(&cd, "t", 1, "s", 0); }},
        {"expire", [] { return qzcl_qzp_snapshot_expire(0, "t", 1, "s", 0); }},
        {"list", [] {
             qzcl_snapshot_list_t l{};
             // The row frees the list itself, because only the error is handed back to the loop.
             qz_err_t *e = qzcl_qzp_snapshot_list(0, "t", 1, &l);
             qz_free(l.entries);
             return e;
         }},
        {"rename", [] { return qzcl_qzp_snapshot_rename(0, "t", 1, "s", "s9"); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // 9 is the last version refused and 10 the first accepted, so each call is tried on both
        // sides of the limit.
        mode(true, 9);
        srv->clear_calls();
        resolves.clear();
        qz_err_t *e = r.call();
        EXPECT_EQ(code(e), 5045);
        EXPECT_EQ(msg(e), "Incompatible Version");
        EXPECT_EQ(snapshot_calls(this), 0u);
        EXPECT_TRUE(resolves.empty());
        mode(true, 10);
        e = r.call();
        EXPECT_EQ(e, nullptr) << msg(e);
        // The log was not cleared between the two passes, so 1 means none from the refused call
        // and one from the accepted call.
        EXPECT_EQ(snapshot_calls(this), 1u);
    }
}

TEST_F(MetaTest, existing_names_are_refused_without_a_call)
{
    int cd = 0;
    ASSERT_EQ(qzcl_qzp_snapshot_create_ext(&cd, "t", 1, "a", 0), nullptr);
    ASSERT_EQ(qzcl_qzp_snapshot_create_ext(&cd, "t", 1, "b", 0), nullptr);
    // Forgets the two creates, so that the final count covers only the refused calls.
    srv->clear_calls();
    qz_err_t *e = qzcl_qzp_snapshot_create_ext(&cd, "t", 1, "a", 0);
    EXPECT_EQ(code(e), 5008);
    EXPECT_EQ(msg(e), "snapshot [a] already exists");
    e = qzcl_qzp_snapshot_rename(0, "t", 1, "a", "b");
    EXPECT_EQ(code(e), 5008);
    EXPECT_EQ(msg(e), "new snapshot name [b] exists");
    // Four refusals with two codes: 5008 for a name that is already there, 5004 for an old name or
    // a unit that cannot be found.
    EXPECT_EQ(code(qzcl_qzp_snapshot_rename(0, "t", 1, "nosuch", "c")), 5004) << "the old name must resolve";
    EXPECT_EQ(code(qzcl_qzp_snapshot_create_ext(&cd, "nosu", 1, "x", 0)), 5004) << "the unit must resolve";
    EXPECT_EQ(snapshot_calls(this), 0u);
}

TEST_F(MetaTest, snapshot_answers_that_mean_done_count_only_after_a_reconnect)
{
    // These rows use the lower-level calls, which send without checking for existing names first,
    // so the appliance's own "exists" answer gets through. The rename needs the c1 that the create
    // row leaves behind.
    struct row {
        const char *what;
        qz_uint32_t proc;
        std::function<qz_err_t *(MetaTest *)> call;
    } rows[] = {
        {"create", 87, [](MetaTest *t) { return qzcl_nfs_snapshot_create(t->hp(), "t", 1, "c1", 0); }},
        {"rename", 89, [](MetaTest *t) { return qzcl_nfs_snapshot_rename(t->hp(), "t", 1, "c1", "c2"); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const qz_uint64_t gen = nc().reconnect_gen;
        // The answer to the first attempt is lost after the work is done, so the resent call is
        // told that the name exists or has gone, and must still succeed.
        const int rule = srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, r.proc).first(1).drop_before());
        qz_err_t *e = r.call(this);
        EXPECT_EQ(e, nullptr) << msg(e);
        // Exactly one reconnect took place, which is what allows such an answer to be read as
        // done.
        EXPECT_EQ(nc().reconnect_gen, gen + 1);
        srv->remove_rule(rule);
    }
    // Without a reconnect the same answers are errors.
    ASSERT_EQ(qzcl_nfs_snapshot_create(hp(), "t", 1, "c1", 0), nullptr);
    EXPECT_EQ(code(qzcl_nfs_snapshot_create(hp(), "t", 1, "c1", 0)), err_of(17));
    EXPECT_EQ(code(qzcl_nfs_snapshot_rename(hp(), "t", 1, "c1", "c2")), err_of(17));
}

TEST_F(MetaTest, a_restricted_connection_takes_snapshots_of_its_unit_only)
{
    // The unit has to exist: otherwise the refusals below could come from a failed lookup, 5004,
    // and not from the restriction, 5075.
    make_dir("B", 0777, kUser, kUser);
    restrict_to("t");
    int cd = 0;
    ASSERT_EQ(qzcl_qzp_snapshot_create_ext(&cd, "/t/", 1, "s", 0), nullptr) << "slashes around the name are allowed";
    srv->clear_calls();
    qzcl_snapshot_list_t l{};
    EXPECT_EQ(code(qzcl_qzp_snapshot_create_ext(&cd, "B", 1, "s", 0)), 5075);
    EXPECT_EQ(code(qzcl_qzp_snapshot_list(0, "B", 1, &l)), 5075);
    EXPECT_EQ(code(qzcl_qzp_snapshot_rename(0, "B", 1, "s", "t")), 5075);
    EXPECT_EQ(code(qzcl_qzp_snapshot_expire(0, "B", 1, "s", 0)), 5075);
    EXPECT_EQ(snapshot_calls(this), 0u);
    restrict_to("");
}

TEST_F(MetaTest, renaming_a_storage_unit_onto_one_that_resolves_is_5056_and_sends_nothing)
{
    qzsim::query(*srv).s.units = {"from", "taken"};
    // Stands in for path resolution in this test: both units resolve and other names fail with
    // 5004. The file handle is not filled in, since only success or failure matters here.
    core->resolve_fn = [](qzcl_conn **, const char *path, qzcl_fh_t *) -> qz_err_t * {
        const std::string p = path;
        return p == "from" || p == "taken" ? nullptr : qz_err_fmt(5004, "no such path %s", path);
    };
    srv->clear_calls();
    qz_err_t *e = qzcl_qzp_rename_su(0, "from", "taken");
    EXPECT_EQ(code(e), 5056);
    EXPECT_EQ(msg(e), "new storage-unit name [taken] exists");
    EXPECT_EQ(sent(83), 0u);
    // "to" does not resolve, and here that failure is the good case: it shows that the name is
    // free, so the rename goes out.
    ASSERT_EQ(qzcl_qzp_rename_su(0, "from", "to"), nullptr);
    EXPECT_EQ(sent(83), 1u);
}

}  // namespace
