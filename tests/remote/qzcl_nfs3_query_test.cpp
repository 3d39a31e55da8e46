// The small queries and the storage-unit operations against the simulated
// appliance through the real call engine: server-property rules, version
// gates, restricted connections, "already" answers after a reconnect,
// bounded copies of what the appliance sends, and trace shipping.
#include <functional>
#include <set>
#include <string>

#include "appliance/qzsim_query.h"
#include "remote/qzcl_nfs3_files_fixture.h"
#include "remote/qzcl_nfs3_query.h"
#include "runtime/qz_alloc.h"

// The client core's path calls the storage-unit operations make (below
// version 6, and the existence checks of a rename): recorded here.
struct path_calls {
    // Both members are static and outlive a test, so a test that compares the list or depends on
    // the set has to clear them itself.
    static inline std::vector<std::string> seen;
    // Paths the resolve stub reports as present; with the set empty nothing resolves and every
    // lookup answers 5004.
    static inline std::set<std::string> existing;
};

namespace {

using qzsim::fault_rule;

// The base fixture supplies the simulated appliance and the connection; this one adds the client
// core's path stubs and short ways to set the appliance's answers and the connection's identity.
class QueryTest : public FilesTest {
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        // The second argument is the protocol version. 40 is above the version gates tested here,
        // so an operation is refused for its version only where a test lowers it.
        mode(true, 40);
        core->mkdir_fn = [](int cd, const char *path, qz_uint32_t m) -> qz_err_t * {
            path_calls::seen.push_back("mkdir " + std::to_string(cd) + " " + path + " " + std::to_string(m));
            return nullptr;
        };
        core->rmdir_fn = [](int cd, const char *path) -> qz_err_t * {
            path_calls::seen.push_back("rmdir " + std::to_string(cd) + " " + path);
            return nullptr;
        };
        // The stub leaves the handle unset, so a caller under test can rely only on whether the
        // path resolved.
        core->resolve_fn = [](qzcl_conn **, const char *path, qzcl_fh_t *) -> qz_err_t * {
            path_calls::seen.push_back(std::string("resolve ") + path);
            return path_calls::existing.count(path) != 0 ? nullptr : qz_err_fmt(5004, "no such path %s", path);
        };
    }
public:
    // Public because the row functions in the tests reach it through a QueryTest pointer, which a
    // test class derived from this one could not do with a protected member.
    qzsim::query_settings &q() { return qzsim::query(*srv).s; }
    // A name stored here makes the connection a restricted one: the storage-unit operations then
    // compare their argument with it before they send.
    void restrict_to(const char *su) { qz_safe_strncpy(nc().saved_auth.storage_object, su, 52); }
    // Has to follow mode in the property test: the granted row comes after three ungranted ones
    // and sets no ids of its own, so it counts on mode to put them back.
    void ungranted()
    {
        nc().saved_auth.cred.granted_uid = 0;
        nc().saved_auth.cred.granted_gid = 0;
    }
};

// ---- Server properties ----

TEST_F(QueryTest, server_property_fills_the_answer_and_the_capability_word_by_version_and_identity)
{
    // An ungranted caller gets the fixed capability 9 from version 9 up and 0 at version 8, so
    // rows two and three pin the two sides of that boundary. A granted caller gets the word from
    // the server information instead.
    struct row {
        const char *what;
        qz_uint32_t version;
        bool granted, enabled;
        int err;
        qz_uint32_t capability;  // ~0u: the server information's word
    } rows[] = {
        {"ungranted, enabled, 40", 40, false, true, 0, 9},
        {"ungranted, enabled, 9", 9, false, true, 0, 9},
        {"ungranted, enabled, 8: no capability", 8, false, true, 0, 0},
        {"granted: the appliance's capability word", 40, true, true, 0, ~0u},
        {"not enabled", 40, false, false, err_of(13), 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mode(true, r.version);
        if (!r.granted)
            ungranted();
        q().prop_enabled = r.enabled;
        qzcl_server_property_t p;
        // The fill makes a field the call forgot to write visible: an untouched word would read
        // 0x5A5A5A5A, not 0 or 1.
        std::memset(&p, 0x5A, sizeof p);
        // Cleared for each row, so the counts of one below belong to this call alone.
        srv->clear_calls();
        qz_err_t *e = qzcl_ksv_get_server_property(0, &p);
        ASSERT_EQ(code(e), r.err) << msg(e);
        EXPECT_EQ(calls_of(38).size(), 1u) << "the legacy query first";
        EXPECT_EQ(calls_of(39).size(), 1u);
        // The caller's record must not look valid after a failure: supported has to read 0
        // although it was filled with 0x5A before the call.
        if (r.err != 0) {
            EXPECT_NE(msg(e).find("ksv get property failed: not enabled"), std::string::npos) << msg(e);
            EXPECT_EQ(p.supported, 0u);
            continue;
        }
        EXPECT_EQ(p.supported, 1u);
        EXPECT_EQ(p.flag2, 1u);
        EXPECT_EQ(p.value[0], 7u);
        EXPECT_EQ(p.value[1], 11u);
        EXPECT_EQ(p.query.protocol_version, r.version);
        EXPECT_EQ(p.query.rsa_exponent, nullptr) << "no key is kept";
        EXPECT_EQ(p.query.rsa_modulus, nullptr);
        // The expected word of a granted caller is no constant, so it is compared with the server
        // information the connection slot holds after the call.
        if (r.capability == ~0u) {
            qzcl_server_info_t *si = core->slot(0).server_info;
            ASSERT_NE(si, nullptr) << "the appliance information was read again";
            EXPECT_EQ(p.capability, si->w[QZCL_SERVER_INFO_CAP_WORD]);
        } else {
            EXPECT_EQ(p.capability, r.capability);
        }
    }
}

// A null record is refused with 5008. For a slot number past the last slot only the presence of an
// error is pinned, not its code.
TEST_F(QueryTest, server_property_without_a_record_or_connection_fails_cleanly)
{
    EXPECT_EQ(code(qzcl_ksv_get_server_property(0, nullptr)), 5008);
    qzcl_server_property_t p{};
    EXPECT_NE(code(qzcl_ksv_get_server_property(qzcl_remote_core_fake::kSlots + 5, &p)), 0);
}

// ---- Storage units ----

TEST_F(QueryTest, storage_unit_operations_refuse_below_their_versions_and_send_nothing)
{
    // Create, delete, list and stream counts answer 5008; rename, streams and the QFC name answer
    // 5045, all with the same text. Create and delete have two gates: at 3 they are refused, while
    // at 5 they still work as directory calls.
    struct row {
        const char *what;
        qz_uint32_t version;
        int err;
        std::function<qz_err_t *()> call;
    } rows[] = {
        {"create at 3", 3, 5008, [] { return qzcl_qzp_create_su(0, "su1", 1); }},
        {"delete at 3", 3, 5008, [] { return qzcl_qzp_delete_su(0, "su1", 1); }},
        {"rename at 12", 12, 5045, [] { return qzcl_qzp_rename_su(0, "su1", "su2"); }},
        {"list at 5", 5, 5008,
         [] {
             qzcl_su_list_t l{};
             return qzcl_qzp_get_su(0, 4, &l);
         }},
        {"stream counts at 6", 6, 5008,
         [] {
             qzcl_stream_counts_t c{};
             return qzcl_qzp_get_stream_counts(0, &c);
         }},
        {"streams at 16", 16, 5045,
         [] {
             qzcl_su_info_t i{};
             return qzcl_ksv_get_lsu_streams(0, "su1", &i);
         }},
        {"qfc name at 16", 16, 5045,
         [] {
             char *n = nullptr;
             return qzcl_get_qfc_server_name(0, &n);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mode(true, r.version);
        srv->clear_calls();
        qz_err_t *e = r.call();
        EXPECT_EQ(code(e), r.err) << msg(e);
        EXPECT_EQ(msg(e), "Incompatible Version");
        // The version check must come before the send. 67, 68, 69 and 83 are create, delete, list
        // and rename.
        EXPECT_TRUE(calls_of(67).empty() && calls_of(68).empty() && calls_of(69).empty() && calls_of(83).empty() &&
                    calls_of(46).empty() && calls_of(56).empty() && calls_of(106).empty());
    }
}

// The steps build on each other: the list expects the three units created first, the rename takes
// beta from them, and the delete takes the renamed delta.
TEST_F(QueryTest, create_list_rename_and_delete_go_through_the_appliance)
{
    ASSERT_EQ(qzcl_qzp_create_su(0, "alpha", 3), nullptr);
    EXPECT_EQ(last_arg("su"), "alpha");
    EXPECT_EQ(last_arg("kind"), "3");
    ASSERT_EQ(qzcl_qzp_create_su(0, "beta", 3), nullptr);
    ASSERT_EQ(qzcl_qzp_create_su(0, "gamma", 3), nullptr);
    EXPECT_EQ(code(qzcl_qzp_create_su(0, "beta", 3)), err_of(17)) << "exists, no reconnect";

    qzcl_su_list_t l{};
    ASSERT_EQ(qzcl_qzp_get_su(0, 4, &l), nullptr);
    EXPECT_EQ(q().last_list_kind, 4u);
    ASSERT_EQ(l.count, 3u);
    // Pins the entry size at 264 bytes, as 3 * 264 = 792; a changed entry layout fails here.
    EXPECT_EQ(l.count * sizeof(qzcl_su_entry_t), 792u);
    // The appliance keeps its units in a sorted set, so the order is alphabetical and not that of
    // creation.
    EXPECT_STREQ(l.entries[0].name, "alpha");
    EXPECT_STREQ(l.entries[2].name, "gamma");
    // The entries are allocated for the caller, who has to free them after a successful list.
    qz_free(l.entries);

    ASSERT_EQ(qzcl_nfs_rename_su(hp(), "beta", "delta"), nullptr);
    EXPECT_EQ(last_arg("spare"), "0");
    // The first rename took beta away, so a second one finds no such unit and gets status 2.
    EXPECT_EQ(code(qzcl_nfs_rename_su(hp(), "beta", "x")), err_of(2));
    ASSERT_EQ(qzcl_qzp_delete_su(0, "delta", 3), nullptr);
    EXPECT_EQ(code(qzcl_qzp_delete_su(0, "delta", 3)), err_of(2));
    EXPECT_EQ(q().units.count("delta"), 0u);

    // Forces the status of the appliance's next unit answers, to see that a full appliance gets
    // its own message text as well as its code.
    q().su_status = 28;
    qz_err_t *e = qzcl_qzp_create_su(0, "full", 3);
    EXPECT_EQ(code(e), err_of(28));
    EXPECT_NE(msg(e).find("no space available"), std::string::npos) << msg(e);
}

TEST_F(QueryTest, below_version_6_a_storage_unit_is_a_directory)
{
    path_calls::seen.clear();
    // Version 5 lies above the refusal tested at 3 and below 6, where the storage-unit procedures
    // begin to be used.
    mode(true, 5);
    srv->clear_calls();
    ASSERT_EQ(qzcl_qzp_create_su(0, "old", 2), nullptr);
    ASSERT_EQ(qzcl_qzp_delete_su(0, "old", 2), nullptr);
    // 484 is octal 0744, the mode the directory is made with. The kind, 2 in both calls, has no
    // place in a directory call and is dropped.
    EXPECT_EQ(path_calls::seen, (std::vector<std::string>{"mkdir 0 old 484", "rmdir 0 old"}));
    EXPECT_TRUE(calls_of(67).empty() && calls_of(68).empty());
}

TEST_F(QueryTest, rename_needs_the_old_name_and_refuses_an_existing_new_one)
{
    // The appliance's units and the paths the stub resolves are separate sets, and a rename
    // changes only the first. The three calls therefore see: neither name resolving (5004), both
    // resolving (5056), and only the old one resolving, which is the one case that is sent.
    q().units = {"from", "taken"};
    path_calls::seen.clear();
    path_calls::existing.clear();
    EXPECT_EQ(code(qzcl_qzp_rename_su(0, "from", "to")), 5004) << "the old name does not resolve";
    path_calls::existing = {"from", "taken"};
    EXPECT_EQ(code(qzcl_qzp_rename_su(0, "from", "taken")), 5056);
    EXPECT_TRUE(calls_of(83).empty());
    ASSERT_EQ(qzcl_qzp_rename_su(0, "from", "to"), nullptr);
    EXPECT_EQ(calls_of(83).size(), 1u);
    EXPECT_EQ(q().units, (std::set<std::string>{"taken", "to"}));
    // The set is static, so it is emptied for the tests that run after this one.
    path_calls::existing.clear();
}

TEST_F(QueryTest, done_answers_after_a_reconnect_succeed_and_without_one_fail)
{
    // When a reply is lost after the appliance did the work, the resend is answered with 17
    // (exists) or 2 (no such unit). The client has to take that answer as success if it
    // reconnected during the call, and as an error if it did not.
    struct row {
        const char *what;
        qz_uint32_t proc;
        // Delete and rename need their unit to be there; create needs it to be absent and so
        // prepares nothing.
        std::function<void(QueryTest *)> prepare;
        std::function<qz_err_t *(QueryTest *)> call;
        int plain_err;
    } rows[] = {
        {"create", 67, [](QueryTest *) {}, [](QueryTest *t) { return qzcl_nfs_create_su(t->hp(), "c1", 1); },
         err_of(17)},
        {"delete", 68, [](QueryTest *t) { t->q().units.insert("d1"); },
         [](QueryTest *t) { return qzcl_nfs_delete_su(t->hp(), "d1", 1); }, err_of(2)},
        {"rename", 83, [](QueryTest *t) { t->q().units.insert("r1"); },
         [](QueryTest *t) { return qzcl_nfs_rename_su(t->hp(), "r1", "r2"); }, err_of(2)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        r.prepare(this);
        const qz_uint64_t gen = nc().reconnect_gen;
        // Only the first sending loses its connection. The call must then raise the reconnect
        // generation by exactly one and show up twice at the appliance.
        const int rule = srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, r.proc).first(1).drop_before());
        qz_err_t *e = r.call(this);
        EXPECT_EQ(e, nullptr) << msg(e);
        EXPECT_EQ(nc().reconnect_gen, gen + 1);
        EXPECT_EQ(calls_of(r.proc).size(), 2u);
        srv->clear_calls();
        srv->remove_rule(rule);
        // The same operation again without a drop: c1 now exists, d1 and r1 are gone, so the
        // answer that could pass as done above is now a plain error.
        EXPECT_EQ(code(r.call(this)), r.plain_err);
        srv->clear_calls();
    }
}

TEST_F(QueryTest, a_restricted_connection_acts_only_on_its_storage_unit)
{
    q().units = {"A", "B"};
    restrict_to("A");
    // The result 1 means the name is the connection's own unit. Slashes at the ends do not count
    // in the comparison, but a path below the unit is not the unit, and a null name or connection
    // matches nothing.
    EXPECT_EQ(qzcl_nfs_validate_su_name(h(), "/A/"), 1);
    EXPECT_EQ(qzcl_nfs_validate_su_name(h(), "A/sub"), 0);
    EXPECT_EQ(qzcl_nfs_validate_su_name(h(), nullptr), 0);
    EXPECT_EQ(qzcl_nfs_validate_su_name(nullptr, "A"), 0);
    nc().saved_auth.cred.client_type = 25;
    EXPECT_EQ(qzcl_nfs_validate_su_name(h(), "/A/"), 0) << "client type 25 uses the name as given";
    // Back to 0, because the delete of "/A/" further down passes only while the outer slashes are
    // ignored.
    nc().saved_auth.cred.client_type = 0;

    srv->clear_calls();
    qzcl_su_list_t l{};
    qzcl_su_info_t info{};
    EXPECT_EQ(code(qzcl_qzp_delete_su(0, "B", 1)), 5075);
    EXPECT_EQ(code(qzcl_qzp_create_su(0, "C", 1)), 5075);
    // A list would show other units too, so it is refused as a whole and not narrowed to A.
    EXPECT_EQ(code(qzcl_qzp_get_su(0, 4, &l)), 5075);
    EXPECT_EQ(code(qzcl_qzp_rename_su(0, "B", "D")), 5075);
    EXPECT_EQ(code(qzcl_ksv_get_lsu_property(0, "B", &info)), 5075);
    EXPECT_TRUE(srv->calls().empty() || (calls_of(67).empty() && calls_of(68).empty() && calls_of(69).empty() &&
                                         calls_of(56).empty()));
    // Only the comparison ignores the slashes; the name goes to the appliance as the caller gave
    // it.
    ASSERT_EQ(qzcl_qzp_delete_su(0, "/A/", 1), nullptr);
    EXPECT_EQ(last_arg("su"), "/A/");

    // A rename on a restricted connection follows the new name.
    q().units.insert("E");
    // The restriction is checked in the qzp call, which refused B above. The nfs call beneath it
    // renames E although the connection is bound to A, and then stores the new name as the
    // connection's unit.
    ASSERT_EQ(qzcl_nfs_rename_su(hp(), "E", "F"), nullptr);
    EXPECT_STREQ(nc().saved_auth.storage_object, "F");
}

// Versions 36 and 37 lie on both sides of the gate for two words, and the two are marked
// differently when absent: word 14 becomes all ones, word 23 becomes 0.
TEST_F(QueryTest, stream_counts_mark_the_words_an_older_appliance_lacks)
{
    for (qz_uint32_t v : {36u, 37u}) {
        SCOPED_TRACE(v);
        mode(true, v);
        qzcl_stream_counts_t c;
        std::memset(&c, 0x77, sizeof c);
        ASSERT_EQ(qzcl_qzp_get_stream_counts(0, &c), nullptr);
        for (int i = 0; i < 14; i++)
            EXPECT_EQ(c.w[i], static_cast<qz_uint32_t>(i + 1));
        EXPECT_EQ(c.w[14], v < 37 ? 0xFFFFFFFFu : 15u);
        // The record does not follow the appliance's numbering here: word 14 holds 15 but word 15
        // holds 21, so the values 16 to 20 never reach the caller.
        for (int i = 15; i < 23; i++)
            EXPECT_EQ(c.w[i], static_cast<qz_uint32_t>(i + 6));
        EXPECT_EQ(c.w[23], v < 37 ? 0u : 29u);
    }
}

TEST_F(QueryTest, storage_unit_lists_and_figures_survive_hostile_answers)
{
    q().units = {"u1", "u2"};
    const std::string longname(300, 'n');
    q().rewrite = [&](std::uint32_t proc, void *res) {
        // The hook is handed the result of whichever procedure ran, so the cast below is valid
        // only for the list, procedure 69.
        if (proc != 69)
            return;
        auto *r = static_cast<QZP_LIST_STU3res *>(res);
        // Each old string is freed and its replacement is null or comes from strdup, so the result
        // still owns plain heap memory when it is released.
        std::free(r->su_names.su_names_val[0]);
        r->su_names.su_names_val[0] = nullptr;  // an empty string on the wire
        std::free(r->su_names.su_names_val[1]);
        r->su_names.su_names_val[1] = strdup(longname.c_str());
    };
    qzcl_su_list_t l{};
    ASSERT_EQ(qzcl_qzp_get_su(0, 4, &l), nullptr);
    ASSERT_EQ(l.count, 2u);
    EXPECT_STREQ(l.entries[0].name, "");
    // A name is cut at 255 characters plus its terminator; the other 45 of the 300 are lost
    // without an error.
    EXPECT_EQ(std::string(l.entries[1].name), longname.substr(0, 255));
    qz_free(l.entries);

    // A failed list leaves the caller's record empty.
    q().rewrite = nullptr;
    q().su_status = 5;
    // The record still points at the array freed above. A failed list has to reset both fields, or
    // a caller that frees the entries after an error would free them twice.
    l.count = 9;
    EXPECT_EQ(code(qzcl_qzp_get_su(0, 4, &l)), err_of(5));
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.entries, nullptr);
}

TEST_F(QueryTest, storage_unit_property_is_copied_only_when_its_first_figure_is_set)
{
    qzcl_su_info_t info;
    std::memset(&info, 0x33, sizeof info);
    ASSERT_EQ(qzcl_ksv_get_lsu_property(0, "su1", &info), nullptr);
    EXPECT_EQ(info.w[0], 1000u);
    EXPECT_EQ(info.w[12], 2u) << "the appliance's stream figures, pairs exchanged";
    // The first figure decides the copy. At 0 the whole record must come back as zeros, neither
    // partly filled nor left at the 0x33 fill.
    settings().su_size[0] = 0;
    std::memset(&info, 0x33, sizeof info);
    ASSERT_EQ(qzcl_ksv_get_lsu_property(0, "su1", &info), nullptr);
    for (qz_uint32_t w : info.w)
        EXPECT_EQ(w, 0u);
    std::memset(&info, 0x33, sizeof info);
    // This call has no such condition: the first size is still 0, yet word 2 carries the stream
    // figure 100.
    ASSERT_EQ(qzcl_ksv_get_lsu_streams(0, "su1", &info), nullptr);
    EXPECT_EQ(info.w[0], 0u) << "the streams take the whole record";
    EXPECT_EQ(info.w[2], 100u);
}

// ---- Replication peers, events, the QFC name, test points ----

TEST_F(QueryTest, replication_peers_are_bounded_and_too_many_fail_without_copying)
{
    // Both are longer than the record allows, so the copy has to cut them, to 512 and 50
    // characters.
    const std::string host(600, 'h'), su(80, 's');
    q().sources = {{host, su}, {"h2", "s2"}};
    q().targets = {{"t1", "ts1"}};
    qzcl_repl_entry_t se[2], te[1];
    std::memset(se, 0x41, sizeof se);
    // The lists point at the caller's own arrays and start with a count of 0; the capacities, 2
    // and 1, are passed separately in the call.
    qzcl_repl_list_t sl{0, se}, tl{0, te};
    ASSERT_EQ(qzcl_ksv_get_lsu_replication(0, "su1", 2, &sl, 1, &tl), nullptr);
    EXPECT_EQ(last_arg("max_sources"), "2");
    ASSERT_EQ(sl.count, 2u);
    ASSERT_EQ(tl.count, 1u);
    EXPECT_EQ(std::string(se[0].system_name), host.substr(0, 512));
    EXPECT_EQ(std::string(se[0].su_name), su.substr(0, 50));
    EXPECT_STREQ(te[0].system_name, "t1");

    std::memset(se, 0x41, sizeof se);
    sl.count = 0;
    // Room for one source while the appliance has two. The numbers are compared before the copy,
    // so not even the source that would fit is stored.
    qz_err_t *e = qzcl_ksv_get_lsu_replication(0, "su1", 1, &sl, 1, &tl);
    EXPECT_EQ(code(e), err_of(10006)) << msg(e);
    EXPECT_NE(msg(e).find("expected 1 sources, 1 targets, RPC returned 2 sources, 1 targets"), std::string::npos);
    EXPECT_EQ(sl.count, 0u);
    EXPECT_EQ(se[0].system_name[0], 0x41) << "nothing copied";
}

TEST_F(QueryTest, events_fill_the_record_by_kind_and_cut_the_text)
{
    qzcl_event_t ev{};
    // The id has bits in both 32-bit halves (8589934593 in decimal), so a lost or swapped half
    // would show in the argument check.
    ASSERT_EQ(qzcl_ksv_get_event(0, "get_event_id", 0x0000000200000001ull, "uid-1", &ev), nullptr);
    EXPECT_EQ(last_arg("source"), "get_event_id");
    EXPECT_EQ(last_arg("id"), std::to_string(0x0000000200000001ull));
    EXPECT_EQ(ev.value[0], 0x2222u);
    EXPECT_EQ(ev.value[1], 0x3333u);
    EXPECT_EQ(ev.value3, 0u);

    q().event_text = std::string(2000, 'p');
    ev = qzcl_event_t{};
    // The kind decides which fields are filled: an id event sets the value pair and leaves value3
    // at 0, a path event does the reverse. The record is reset in between so that no field is left
    // over.
    ASSERT_EQ(qzcl_ksv_get_event(0, "get_event_path", 5, "uid-2", &ev), nullptr);
    EXPECT_EQ(ev.value[0], 0u);
    EXPECT_EQ(ev.value3, 0x1111u);
    EXPECT_EQ(std::string(ev.text), std::string(1024, 'p'));
}

TEST_F(QueryTest, qfc_server_name_needs_the_service_enabled)
{
    // On success the caller owns the name and frees it; on failure the pointer stays null, so
    // there is nothing to free.
    char *name = nullptr;
    ASSERT_EQ(qzcl_get_qfc_server_name(0, &name), nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "qfc-node-1");
    qz_free(name);
    q().qfc_enabled = 0;
    name = nullptr;
    qz_err_t *e = qzcl_get_qfc_server_name(0, &name);
    EXPECT_EQ(code(e), err_of(13));
    EXPECT_NE(msg(e).find("Stravo-over-FC is not enabled"), std::string::npos) << msg(e);
    EXPECT_EQ(name, nullptr);
}

TEST_F(QueryTest, test_points_send_their_words_and_a_bounded_name)
{
    qzcl_conn *c = h();
    // The name is cut to 255 characters, while the two words before it go through unchanged.
    ASSERT_EQ(qzcl_nfs_remote_test_point(&c, 3, 9, std::string(300, 't').c_str()), nullptr);
    ASSERT_EQ(q().test_points.size(), 1u);
    EXPECT_EQ(q().test_points[0].kind, 3u);
    EXPECT_EQ(q().test_points[0].word, 9u);
    EXPECT_EQ(q().test_points[0].name, std::string(255, 't'));
}

// ---- Trace configuration and shipping ----

TEST_F(QueryTest, trace_buffers_ship_compressed_with_the_configured_type_or_plain)
{
    // Mostly one repeated letter, so that every real compression type makes it clearly smaller
    // than its 3010 bytes.
    const std::string text = std::string(3000, 'a') + "trace line";
    // Types 3, 5 and 6 are used as configured; 0 and 7 fall back to 2. Type 2 is left out of the
    // size check at the end.
    struct row {
        qz_uint32_t configured, sent;
    } rows[] = {{0, 2}, {7, 2}, {3, 3}, {5, 5}, {6, 6}, {2, 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.configured);
        q().fisl_comp = r.configured;
        q().logs.clear();
        qzcl_fisl_config_t cfg{};
        cfg.spare = 0xABCD;
        // The send takes its type from the configuration last read on this connection, so the read
        // has to come first in each row.
        ASSERT_EQ(qzcl_nfs_get_fisl_config(h(), &cfg), nullptr);
        EXPECT_EQ(cfg.comp_type, r.configured);
        EXPECT_EQ(cfg.state[0], 5u);
        EXPECT_EQ(cfg.state[1], 6u);
        EXPECT_EQ(cfg.spare, 0xABCDu) << "not touched";
        EXPECT_EQ(cfg.value[0], 0x100000001ull);
        EXPECT_EQ(cfg.value[1], 42u);
        // Success here says only that the buffer was sent, since a one-way call gets no reply.
        ASSERT_EQ(qzcl_nfs_send_compressed_fisl_logbuf(h(), text.c_str()), nullptr);
        // The one-way call is in once the appliance has taken a later call.
        qzcl_fisl_config_t again{};
        ASSERT_EQ(qzcl_nfs_get_fisl_config(h(), &again), nullptr);
        ASSERT_EQ(q().logs.size(), 1u);
        const qzsim::fisl_log &l = q().logs[0];
        EXPECT_EQ(l.version, 1u);
        EXPECT_EQ(l.word1, 1u);
        EXPECT_EQ(l.comp_type, r.sent);
        EXPECT_EQ(l.text_len, text.size());
        EXPECT_EQ(l.text, text);
        if (r.sent != 2) {
            EXPECT_LT(l.data.size(), text.size());
        }
    }
}

TEST_F(QueryTest, trace_configuration_of_another_version_and_shipping_without_one_fail)
{
    q().fisl_version = 2;
    qzcl_fisl_config_t cfg{};
    qz_err_t *e = qzcl_nfs_get_fisl_config(h(), &cfg);
    EXPECT_EQ(code(e), 5040);
    EXPECT_EQ(msg(e), "RPC version doesn't match, received = 2");
    // Has to follow the refused read: the version mismatch must leave the connection without a
    // configuration, even though the appliance did answer.
    e = qzcl_nfs_send_compressed_fisl_logbuf(h(), "x");
    EXPECT_EQ(code(e), 5008) << "a failed read leaves no configuration to ship with";
    EXPECT_EQ(msg(e), "received NULL FISL config");
    EXPECT_TRUE(q().logs.empty());
    EXPECT_EQ(code(qzcl_nfs_send_compressed_fisl_logbuf(nullptr, "x")), 5008);
    EXPECT_EQ(code(qzcl_nfs_get_fisl_config(nullptr, &cfg)), 5008);
}

}  // namespace
