// Extended attributes, security descriptors and metadata tags against the
// simulated appliance through the real call engine: version gates, value
// limits, the "already removed" rule, the by-path passes and the cache
// mutex, descriptor ownership, and the tag set's limits and conversions.
#include <cstdlib>
#include <cstring>
#include <map>
#include <functional>
#include <string>

#include "remote/qzcl_nfs3_meta_fixture.h"
#include "runtime/qz_alloc.h"

namespace {

using qzsim::fault_rule;

// ---- Extended attributes ----

TEST_F(MetaTest, attribute_operations_refuse_below_their_versions_and_send_nothing)
{
    const int fd = open("f");
    // Each row is tried at min - 1, where it must be refused, and again at min, where it must go
    // out. The same get function has two rows because its gate depends on the target: 25 for a
    // file, 35 for the connection.
    struct row {
        const char *what;
        qz_uint32_t min;
        std::function<qz_err_t *(MetaTest *)> call;
    } rows[] = {
        {"get of a file", 25, [fd](MetaTest *) {
             void *v = nullptr;
             qz_uint32_t n = 0;
             qz_err_t *e = qzcl_get_file_xattr(0, fd, "a", &v, &n);
             qz_free(v);
             return e;
         }},
        {"get of the connection", 35, [](MetaTest *) {
             // Descriptor -1 selects the connection's own attributes instead of a file's.
             void *v = nullptr;
             qz_uint32_t n = 0;
             qz_err_t *e = qzcl_get_file_xattr(0, -1, "a", &v, &n);
             qz_free(v);
             return e;
         }},
        {"set", 25, [fd](MetaTest *) { return qzcl_set_file_xattr(0, fd, "a", "v", 1, 0); }},
        {"delete", 25, [fd](MetaTest *) { return qzcl_delete_file_xattr(0, fd, "a"); }},
        {"generate", 30, [](MetaTest *) {
             void *v = nullptr;
             qz_uint32_t n = 0;
             qz_err_t *e = qzcl_generate_xattr_value(0, "a", &v, &n);
             qz_free(v);
             return e;
         }},
        {"set by path", 25, [](MetaTest *) { return qzcl_set_file_xattr_by_filepath(0, "t/f", "a", "v", 1, 0); }},
        {"security descriptor", 34, [fd](MetaTest *) {
             qzcl_sd_t sd{};
             return qzcl_qzp_get_sd(0, fd, 4, &sd);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mode(true, r.min - 1);
        srv->clear_calls();
        qz_err_t *e = r.call(this);
        EXPECT_EQ(code(e), 5045);
        EXPECT_EQ(msg(e), "Incompatible Version");
        EXPECT_EQ(sent(132) + sent(157), 0u);
        // The call log is not cleared between the two runs. It held none of these procedures after
        // the refusal, so the one call counted below belongs to the second run. That run may still
        // fail for another reason, such as an attribute that was never set; it just must not be
        // 5045.
        mode(true, r.min);
        e = r.call(this);
        EXPECT_NE(code(e), 5045) << msg(e);
        EXPECT_EQ(sent(132) + sent(157), 1u);
    }
}

TEST_F(MetaTest, a_file_value_is_limited_to_1024_bytes_and_the_connection_value_is_not)
{
    const int fd = open("f");
    // One byte over the limit. The set takes it and passes its flags through unchanged; the limit
    // shows up on the way back, when the get refuses the same value.
    const std::string big(1025, 'x');
    ASSERT_EQ(qzcl_set_file_xattr(0, fd, "big", big.data(), 1025, 7), nullptr);
    EXPECT_EQ(last_arg("flags"), "7");
    void *v = nullptr;
    qz_uint32_t n = 0;
    qz_err_t *e = qzcl_get_file_xattr(0, fd, "big", &v, &n);
    EXPECT_EQ(code(e), 5002);
    EXPECT_EQ(msg(e), "Attribute size is too large (>1024)");
    EXPECT_EQ(v, nullptr);

    // Exactly at the limit: 1,024 bytes are stored and come back whole, which together with the
    // 1,025 case above pins the boundary.
    ASSERT_EQ(qzcl_set_file_xattr(0, fd, "ok", big.data(), 1024, 0), nullptr);
    ASSERT_EQ(qzcl_get_file_xattr(0, fd, "ok", &v, &n), nullptr);
    EXPECT_EQ(n, 1024u);
    EXPECT_EQ(std::string(static_cast<char *>(v), n), big.substr(0, 1024));
    qz_free(v);
    // Reset so that the next get does not start from a pointer that has just been freed.
    v = nullptr;

    // The connection's attributes sit under key 0 in the simulated appliance. The value is planted
    // there directly, with the same 1,025 bytes that were refused for a file.
    m().xattrs[0]["conn"] = std::vector<std::uint8_t>(1025, 'c');
    ASSERT_EQ(qzcl_get_file_xattr(0, -1, "conn", &v, &n), nullptr);
    EXPECT_EQ(n, 1025u);
    EXPECT_EQ(last_arg("op"), "4");
    qz_free(v);
    v = nullptr;

    // A generated value is held to the file limit, not the connection's: 1,025 bytes give 5002,
    // and two bytes pass.
    m().generated = std::vector<std::uint8_t>(1025, 'g');
    EXPECT_EQ(code(qzcl_generate_xattr_value(0, "g", &v, &n)), 5002);
    m().generated = {'g', '1'};
    ASSERT_EQ(qzcl_generate_xattr_value(0, "g", &v, &n), nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(v), n), "g1");
    EXPECT_EQ(last_arg("op"), "3");
    qz_free(v);

    EXPECT_EQ(code(qzcl_get_file_xattr(0, fd, "missing", &v, &n)), 5189) << "the core's missing attribute";
}

TEST_F(MetaTest, deleting_an_attribute_answered_5002_succeeds_only_after_a_reconnect)
{
    const int fd = open("f");
    ASSERT_EQ(qzcl_set_file_xattr(0, fd, "a", "1", 1, 0), nullptr);
    // Taken before the fault, so that the difference afterwards counts the reconnects caused by
    // the delete itself.
    const qz_uint64_t gen = nc().reconnect_gen;
    const int rule = srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, 132).first(1).drop_before());
    EXPECT_EQ(qzcl_delete_file_xattr(0, fd, "a"), nullptr) << "done before the reconnect";
    EXPECT_EQ(nc().reconnect_gen, gen + 1);
    srv->remove_rule(rule);
    // The attribute is gone by now and nothing breaks the connection during this call, so the
    // appliance's status reaches the caller, mapped by err_of. A caller that repeats a delete has
    // to expect this error.
    EXPECT_EQ(code(qzcl_delete_file_xattr(0, fd, "a")), err_of(5002)) << "without a reconnect it is an error";
}

TEST_F(MetaTest, by_path_calls_run_without_the_cache_mutex_and_retry_a_stale_handle_once)
{
    open("f");
    // Opening the file may have resolved paths and sent calls of its own. Both logs are emptied so
    // that the counts below describe the by-path call alone.
    resolves.clear();
    srv->clear_calls();
    // The appliance looks at the client's cache mutex while it answers: a
    // redirection or bounce inside the call would take it again.
    bool held_in_call = false;
    // The hook runs while the appliance is answering, which is the moment the mutex must be free.
    // The |= keeps a single bad observation from being overwritten by a later good one. It
    // captures locals by reference, so it has to be removed before this test returns.
    m().rewrite = [&](std::uint32_t proc, void *) {
        if (proc == 132)
            held_in_call |= cache_held;
    };
    const int rule = srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, 132).first(1).answer_status(70));
    // The expected path is: resolve, send, receive status 70, lock and flush the cache, unlock,
    // resolve again, send again. That gives two sends, two resolutions, one flush and one lock, as
    // checked below.
    ASSERT_EQ(qzcl_set_file_xattr_by_filepath(0, "t/f", "a", "v", 1, 0), nullptr);
    srv->remove_rule(rule);
    EXPECT_EQ(sent(132), 2u) << "a second pass after the stale handle";
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(resolves.size(), 2u) << "the second pass resolves again";
    EXPECT_FALSE(resolved_under_cache) << "no resolution under the cache mutex";
    EXPECT_EQ(cache_locks, 1) << "the mutex is taken for the flush only";

    void *v = nullptr;
    qz_uint32_t n = 0;
    // The leading slash makes no difference: this reads back the value that was set through "t/f".
    ASSERT_EQ(qzcl_get_file_xattr_by_filepath(0, "/t/f", "a", &v, &n), nullptr);
    EXPECT_EQ(std::string(static_cast<char *>(v), n), "v");
    qz_free(v);
    EXPECT_FALSE(held_in_call);

    // Two stale answers: the second pass's error is the call's.
    const int twice = srv->add_rule(fault_rule{}.call(qzsim::NFS_PROG, 132).first(2).answer_status(70));
    // Both passes now get status 70. There is no third pass, so the stale handle surfaces as 5057.
    EXPECT_EQ(code(qzcl_set_file_xattr_by_filepath(0, "t/f", "a", "v", 1, 0)), 5057);
    srv->remove_rule(twice);

    m().rewrite = nullptr;

    // An overlong path and a path that does not exist are told apart: 5008 for the first, 5004 for
    // the second.
    EXPECT_EQ(code(qzcl_set_file_xattr_by_filepath(0, std::string(1025, 'p').c_str(), "a", "v", 1, 0)), 5008);
    EXPECT_EQ(code(qzcl_set_file_xattr_by_filepath(0, "t/none", "a", "v", 1, 0)), 5004);
}

TEST_F(MetaTest, a_restricted_connection_reaches_attributes_and_tags_of_its_unit_only)
{
    open("f");
    restrict_to("t");
    ASSERT_EQ(qzcl_set_file_xattr_by_filepath(0, "/t/f", "a", "v", 1, 0), nullptr);
    // The second unit exists and has mode 0777, so the 5075 answers below come from the
    // restriction and not from a missing directory or a lack of permission.
    make_dir("other", 0777, kUser, kUser);
    srv->clear_calls();
    EXPECT_EQ(code(qzcl_set_file_xattr_by_filepath(0, "other/f", "a", "v", 1, 0)), 5075);
    qzp_tagset_t ts{1, 0, nullptr};
    EXPECT_EQ(code(qzcl_mdtag_operation(0, "other", 1, &ts, nullptr, QZCL_MDTAG_OP_SET)), 5075);
    // Other traffic is tolerated here. What matters is that neither the attribute procedure (132)
    // nor the tag procedure (162) went out for the foreign unit.
    EXPECT_TRUE(srv->calls().empty() || (sent(132) == 0 && sent(162) == 0));
    restrict_to("");
}

TEST_F(MetaTest, extended_set_attributes_resolve_the_path_after_their_checks)
{
    open("f");
    qzcl_attr_config_t cfg{};
    // This list shows the order of the checks. The overlong path and the version gate must both
    // return before anything is added to it; at version 34 the call gets as far as resolving the
    // path and fails there with 5004.
    resolves.clear();
    EXPECT_EQ(code(qzcl_ext_setattr(0, &cfg, std::string(1025, 'p').c_str())), 5008);
    mode(true, 33);
    qz_err_t *e = qzcl_ext_setattr(0, &cfg, "t/f");
    EXPECT_EQ(code(e), 5045);
    // Lower case here, while the attribute calls answer "Incompatible Version". The comparison is
    // exact, so the two texts cannot be merged without changing these tests.
    EXPECT_EQ(msg(e), "incompatible version");
    EXPECT_TRUE(resolves.empty());
    mode(true, 34);
    EXPECT_EQ(code(qzcl_ext_setattr(0, &cfg, "t/none")), 5004);
    EXPECT_EQ(resolves, (std::vector<std::string>{"100 t/none"}));
    // An unknown descriptor pins nothing.
    void *v = nullptr;
    qz_uint32_t n = 0;
    EXPECT_EQ(code(qzcl_get_file_xattr(0, 99, "a", &v, &n)), 5008);
}

// ---- Security descriptors ----

namespace {

// Fills the variable part of an identifier. The array comes from malloc, not from the library's
// allocator, because the descriptors built here are released with xdr_free. Fields not set here
// keep the caller's values, so the target should start zeroed.
qzp_sid *sid_of(std::initializer_list<qz_uint32_t> subs, qz_uint32_t word, qzp_sid *out)
{
    out->subauths.subauths_len = static_cast<u_int>(subs.size());
    out->subauths.subauths_val = static_cast<qz_uint32_t *>(std::malloc(subs.size() * sizeof(qz_uint32_t)));
    std::copy(subs.begin(), subs.end(), out->subauths.subauths_val);
    out->sid_word = word;
    return out;
}

}  // namespace

TEST_F(MetaTest, a_descriptor_round_trip_gives_the_caller_its_own_parts)
{
    const int fd = open("f");
    qzcl_sd_t in{};
    in.revision = 1;
    in.control = static_cast<nfsstat3>(0x4);
    // Owner and group differ just in their last sub-authority, 3 against 513, so checking index 3
    // of the owner after the round trip would reveal a swap of the two.
    sid_of({21, 1, 2, 3}, 0x105, &in.owner);
    sid_of({21, 1, 2, 513}, 0x105, &in.group);
    in.acl1.acl_revision = 2;
    in.acl1.aces.aces_len = 2;
    // Zeroed, so that the entry fields the loop leaves alone hold no stray pointers when the
    // descriptor is encoded and later freed.
    in.acl1.aces.aces_val = static_cast<qzp_ace *>(std::calloc(2, sizeof(qzp_ace)));
    for (int i = 0; i < 2; i++) {
        // The two entries get different masks and last sub-authorities so that their order can be
        // checked: entry 1 has 0x1F01FF + 1 = 0x1F0200 and sub-authority 1.
        in.acl1.aces.aces_val[i].ace_mask = 0x1F01FFu + static_cast<qz_uint32_t>(i);
        sid_of({21, 7, static_cast<qz_uint32_t>(i)}, 1, &in.acl1.aces.aces_val[i].ace_sid);
    }
    ASSERT_EQ(qzcl_qzp_set_sd(0, fd, 0x5, &in), nullptr);
    EXPECT_EQ(syncs, 1) << "the file's writes are committed first";
    EXPECT_EQ(last_arg("aces"), "2");

    // Starts empty; the get attaches arrays of its own to it, separate from those of the
    // descriptor that was set.
    qzcl_sd_t out{};
    ASSERT_EQ(qzcl_qzp_get_sd(0, fd, 0x5, &out), nullptr);
    EXPECT_EQ(out.revision, 1u);
    ASSERT_EQ(out.owner.subauths.subauths_len, 4u);
    EXPECT_EQ(out.owner.subauths.subauths_val[3], 3u);
    ASSERT_EQ(out.acl1.aces.aces_len, 2u);
    EXPECT_EQ(out.acl1.aces.aces_val[1].ace_mask, 0x1F0200u);
    EXPECT_EQ(out.acl1.aces.aces_val[1].ace_sid.subauths.subauths_val[2], 1u);
    // The caller owns what it was given: freed once, here (ASan checks).
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_qzp_sd), reinterpret_cast<char *>(&out));
    // The set only borrowed the input, so its arrays are still the caller's and are released
    // separately from the answer's.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_qzp_sd), reinterpret_cast<char *>(&in));

    // A directory is not committed; a descriptor the appliance lacks fails
    // with the procedure's own text.
    const int d = open_dir();
    qzcl_sd_t none{};
    qz_err_t *e = qzcl_qzp_get_sd(0, d, 0x5, &none);
    EXPECT_EQ(code(e), err_of(2));
    EXPECT_NE(msg(e).find("nfs set_sd failed"), std::string::npos) << msg(e);
    // The set and the get on the file account for the two commits; the call on the directory added
    // none.
    EXPECT_EQ(syncs, 2);
    EXPECT_EQ(code(qzcl_qzp_get_sd(0, fd, 0x5, nullptr)), 5008);

    // Makes the fixture's commit fail. The commit comes before the request, so its error must be
    // returned with procedure 157 never sent.
    sync_error = 5009;
    srv->clear_calls();
    EXPECT_EQ(code(qzcl_qzp_get_sd(0, fd, 0x5, &none)), 5009) << "a failed commit ends the call";
    EXPECT_EQ(sent(157), 0u);
    sync_error = 0;
}

// ---- Metadata tags ----

// A tag set as the library hands them over: everything from its allocator
// (an answer frees the caller's set and replaces it).
struct tag_set {
    // The leading 1 is the structure version. A set that claims version 2 is refused with 5008 in
    // a later test.
    qzp_tagset_t ts{1, 0, nullptr};
    size_t cap = 0;
    explicit tag_set(size_t n = 8) : cap(n)
    {
        // Zeroed memory matters to the tests: a tag added without a value has a null str_value,
        // which is what the "string missing" row relies on.
        ts.tags = static_cast<qzp_mdtag_t *>(qz_calloc(n, sizeof(qzp_mdtag_t), 29));
    }
    ~tag_set()
    {
        // An array to which no tag was added is released here and its pointer cleared, so the call
        // below cannot free it a second time. After a successful operation ts already holds the
        // answer's set, and the destructor works on that one.
        if (ts.num_tags == 0 && ts.tags != nullptr) {
            qz_free(ts.tags);
            ts.tags = nullptr;
        }
        (void)qzcl_mdtag_free_tagset(&ts);
    }
    qzp_tagset_t *get() { return &ts; }
    qzp_mdtag_t &add(const std::string &name, qz_uint32_t type)
    {
        // The count is used as the index without a bounds check, so a caller must not add more
        // tags than it asked for in the constructor (8 by default). The returned reference points
        // into the array and is good only until an operation replaces the set.
        qzp_mdtag_t &t = ts.tags[ts.num_tags++];
        qz_safe_strncpy(t.name, name.c_str(), sizeof t.name);
        t.type = type;
        return t;
    }
    void add_int(const std::string &name, qz_uint64_t v) { add(name, QZP_MDTAG_TYPE_INT).int_value = v; }
    void add_string(const std::string &name, const std::string &v)
    {
        // The value is copied with its terminator into the library's allocator, because the
        // library frees the values together with the set.
        char *c = static_cast<char *>(qz_malloc(v.size() + 1, 29));
        std::memcpy(c, v.c_str(), v.size() + 1);
        add(name, QZP_MDTAG_TYPE_STRING).str_value = c;
    }
    // The claimed length is separate from the data, so a row can state one on its own. The extra
    // byte keeps the allocation from being a zero-byte request for an empty blob, so that case
    // tests the length and not a missing pointer.
    void add_blob(const std::string &name, const std::vector<std::uint8_t> &v, qz_uint32_t len)
    {
        void *c = qz_malloc(v.size() + 1, 29);
        if (!v.empty())
            std::memcpy(c, v.data(), v.size());
        qzp_mdtag_t &t = add(name, QZP_MDTAG_TYPE_BLOB);
        t.blob_value = c;
        t.blob_len = len;
    }
};

TEST_F(MetaTest, tags_set_and_read_back_by_name_with_their_values)
{
    // The zero at index 3 would end the value after three bytes if it were ever handled as a
    // string.
    std::vector<std::uint8_t> blob = {1, 2, 3, 0, 5};
    tag_set in;
    in.add_int("i", 42);
    in.add_string("s", "hello");
    in.add_blob("b", blob, 5);
    ASSERT_EQ(qzcl_mdtag_operation(0, "t", 8, in.get(), nullptr, QZCL_MDTAG_OP_SET), nullptr);
    EXPECT_EQ(last_arg("path"), "/data/col1/t");
    EXPECT_EQ(last_arg("op"), "2");
    EXPECT_EQ(in.ts.num_tags, 0u) << "the answer's (empty) set replaced the request's";

    qzp_tagset_t out{1, 0, nullptr};
    // An in-out cursor. The 9 is there to be recognised: it must go out as the request's key, and
    // the answer must overwrite it with 0.
    qz_uint64_t more = 9;
    ASSERT_EQ(qzcl_mdtag_operation(0, "t", 1, &out, &more, QZCL_MDTAG_OP_GET), nullptr);
    EXPECT_EQ(last_arg("key"), "9");
    EXPECT_EQ(more, 0u);
    ASSERT_EQ(out.num_tags, 3u);
    // Looked up by name, so the order of the answer does not matter. The pointers lead into
    // out.tags and are dead once the list call below replaces that set.
    std::map<std::string, qzp_mdtag_t *> by;
    for (qz_uint32_t i = 0; i < out.num_tags; i++)
        by[out.tags[i].name] = &out.tags[i];
    EXPECT_EQ(by["i"]->int_value, 42u);
    EXPECT_STREQ(by["s"]->str_value, "hello");
    ASSERT_EQ(by["b"]->blob_len, 5u);
    EXPECT_EQ(std::vector<std::uint8_t>(static_cast<std::uint8_t *>(by["b"]->blob_value),
                                        static_cast<std::uint8_t *>(by["b"]->blob_value) + 5),
              blob);

    // A list gives names only.
    qz_uint64_t cookie = 0;
    ASSERT_EQ(qzcl_mdtag_operation(0, "t", 4, &out, &cookie, QZCL_MDTAG_OP_LIST), nullptr);
    EXPECT_EQ(out.num_tags, 3u);
    EXPECT_EQ(out.tags[0].type, 0u);
    EXPECT_EQ(out.tags[0].str_value, nullptr);
    EXPECT_EQ(qzcl_mdtag_free_tagset(&out), nullptr);
    EXPECT_EQ(out.tags, nullptr);
}

TEST_F(MetaTest, what_a_request_carries_follows_its_operation_and_cmd)
{
    // The last column is how many of the caller's two tags are sent. A get or list sends them for
    // cmd 4 and 8 but not for 1 and 2; a set sends them for both commands tried; a remove sends
    // them for all but cmd 1.
    struct row {
        qz_uint32_t op, cmd;
        const char *tags;
    } rows[] = {
        {QZCL_MDTAG_OP_GET, 1, "0"},    {QZCL_MDTAG_OP_GET, 2, "0"},    {QZCL_MDTAG_OP_GET, 4, "2"},
        {QZCL_MDTAG_OP_GET, 8, "2"},    {QZCL_MDTAG_OP_SET, 1, "2"},    {QZCL_MDTAG_OP_SET, 8, "2"},
        {QZCL_MDTAG_OP_LIST, 1, "0"},   {QZCL_MDTAG_OP_LIST, 2, "0"},   {QZCL_MDTAG_OP_LIST, 4, "2"},
        {QZCL_MDTAG_OP_LIST, 8, "2"},   {QZCL_MDTAG_OP_REMOVE, 1, "0"}, {QZCL_MDTAG_OP_REMOVE, 2, "2"},
        {QZCL_MDTAG_OP_REMOVE, 4, "2"}, {QZCL_MDTAG_OP_REMOVE, 8, "2"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.op) + "/" + std::to_string(r.cmd));
        // A new set for each row, since a successful answer replaces the one that was passed in.
        tag_set in;
        in.add_int("x", 1);
        in.add_int("y", 2);
        qz_uint64_t more = 0;
        // A get or list must be given a cursor, while a set must not; the mismatched calls after
        // the loop are refused with 5008, as is operation 5.
        const bool needs_more = r.op == QZCL_MDTAG_OP_GET || r.op == QZCL_MDTAG_OP_LIST;
        qz_err_t *e = qzcl_mdtag_operation(0, "t", r.cmd, in.get(), needs_more ? &more : nullptr, r.op);
        ASSERT_EQ(e, nullptr) << msg(e);
        EXPECT_EQ(last_arg("tags"), r.tags);
        EXPECT_EQ(last_arg("cmd"), std::to_string(r.cmd));
    }
    qzp_tagset_t ts{1, 0, nullptr};
    qz_uint64_t more = 0;
    EXPECT_EQ(code(qzcl_mdtag_operation(0, "t", 1, &ts, &more, QZCL_MDTAG_OP_SET)), 5008);
    EXPECT_EQ(code(qzcl_mdtag_operation(0, "t", 1, &ts, nullptr, QZCL_MDTAG_OP_GET)), 5008);
    EXPECT_EQ(code(qzcl_mdtag_operation(0, "t", 1, &ts, nullptr, 5)), 5008);
    qzp_tagset_t v2{2, 0, nullptr};
    EXPECT_EQ(code(qzcl_mdtag_operation(0, "t", 1, &v2, nullptr, QZCL_MDTAG_OP_SET)), 5008);
}

TEST_F(MetaTest, tag_set_limits_are_checked_before_anything_is_sent)
{
    const std::vector<std::uint8_t> b65536(65536, 1), b65537(65537, 1);
    auto many = [](tag_set &t, int n) {
        for (int i = 0; i < n; i++)
            t.add_int("n" + std::to_string(i), 1);
    };
    // The rows mostly straddle a limit. 12,289 tags would also exceed the size limit but give
    // 5008, so the count is checked before the size. The next two counts fit 288 bytes a tag:
    // 3,641 make 1,048,608 bytes, over the 1,048,576 of 1 MiB, and 3,640 make 1,048,320. Strings
    // and names need room for their terminator, hence 16,383 and 255; the name of 256 is written
    // with memset to leave no terminator at all.
    struct row {
        const char *what;
        size_t cap;
        std::function<void(tag_set &)> fill;
        int err;
    } rows[] = {
        {"12,289 tags", 12289, [&](tag_set &t) { many(t, 12289); }, 5008},
        {"3,641 tags: the array alone exceeds 1 MiB", 3641, [&](tag_set &t) { many(t, 3641); }, 5002},
        {"3,640 tags", 3640, [&](tag_set &t) { many(t, 3640); }, 0},
        {"string of 16,383", 1, [](tag_set &t) { t.add_string("s", std::string(16383, 's')); }, 0},
        {"string of 16,384", 1, [](tag_set &t) { t.add_string("s", std::string(16384, 's')); }, 5008},
        {"string missing", 1, [](tag_set &t) { t.add("s", QZP_MDTAG_TYPE_STRING); }, 5008},
        {"blob of 0", 1, [](tag_set &t) { t.add_blob("b", {}, 0); }, 5008},
        {"blob of 65,536", 1, [&](tag_set &t) { t.add_blob("b", b65536, 65536); }, 0},
        {"blob of 65,537", 1, [&](tag_set &t) { t.add_blob("b", b65537, 65537); }, 5008},
        {"name of 255", 1, [](tag_set &t) { t.add_int(std::string(255, 'n'), 1); }, 0},
        {"name of 256", 1, [](tag_set &t) { std::memset(t.add("x", 1).name, 'n', QZP_MDTAG_NAME_LEN); }, 5008},
        {"unknown type", 1, [](tag_set &t) { t.add("x", 4); }, 5008},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        tag_set in(r.cap);
        r.fill(in);
        // Compared only after a refusal. On success the array is expected to be replaced, so the
        // old address means nothing then.
        const qzp_mdtag_t *before = in.ts.tags;
        srv->clear_calls();
        qz_err_t *e = qzcl_mdtag_operation(0, "t", 8, in.get(), nullptr, QZCL_MDTAG_OP_SET);
        EXPECT_EQ(code(e), r.err) << msg(e);
        EXPECT_EQ(sent(162), r.err == 0 ? 1u : 0u);
        if (r.err != 0) {
            EXPECT_EQ(in.ts.tags, before) << "a refused set is left as it was";
        }
    }
}

TEST_F(MetaTest, an_answer_that_does_not_match_the_request_leaves_the_tag_set_alone)
{
    // The appliance holds "keep" with 5 while the caller below passes "keep" with 1, so the value
    // shows whether a set is still the caller's or came from the answer.
    tag_set stored;
    stored.add_int("keep", 5);
    ASSERT_EQ(qzcl_mdtag_operation(0, "t", 8, stored.get(), nullptr, QZCL_MDTAG_OP_SET), nullptr);

    struct row {
        const char *what;
        std::function<void(QZP_MDTAG_OPS3res *)> rewrite;
        int err;
    } rows[] = {
        {"command", [](QZP_MDTAG_OPS3res *r) { r->tag_word = 2; }, 5008},
        {"operation", [](QZP_MDTAG_OPS3res *r) { r->mdtag_op = static_cast<nfsstat3>(3); }, 5008},
        {"version", [](QZP_MDTAG_OPS3res *r) { r->mdtag_version = static_cast<nfsstat3>(1); }, 5008},
        {"set version", [](QZP_MDTAG_OPS3res *r) { r->tagset.tagset_version = static_cast<nfsstat3>(2); }, 5008},
        {"count beyond the array", [](QZP_MDTAG_OPS3res *r) { r->tagset.num_tags = 1000; }, 0},
        {"string of 0 bytes", [](QZP_MDTAG_OPS3res *r) {
             // The tag stored above is turned into a string inside the answer. The memory comes
             // from malloc because the result belongs to the XDR side. The pointer is valid and
             // the length is 0, so the refusal is due to the length alone.
             r->tagset.tags.tags_val[0].tag_type = static_cast<nfsstat3>(2);
             r->tagset.tags.tags_val[0].tag_string.tag_string_val = static_cast<char *>(std::malloc(1));
             r->tagset.tags.tags_val[0].tag_string.tag_string_len = 0;
         }, 5008},
        {"unterminated string", [](QZP_MDTAG_OPS3res *r) {
             r->tagset.tags.tags_val[0].tag_type = static_cast<nfsstat3>(2);
             // Three bytes with no terminator. The row is accepted, so the client has to add one
             // itself for the caller to read "abc".
             r->tagset.tags.tags_val[0].tag_string.tag_string_val = static_cast<char *>(std::malloc(3));
             std::memcpy(r->tagset.tags.tags_val[0].tag_string.tag_string_val, "abc", 3);
             r->tagset.tags.tags_val[0].tag_string.tag_string_len = 3;
         }, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        m().rewrite = [&r](std::uint32_t proc, void *res) {
            if (proc == 162)
                r.rewrite(static_cast<QZP_MDTAG_OPS3res *>(res));
        };
        tag_set mine;
        mine.add_int("keep", 1);
        qzp_tagset_t *ts = mine.get();
        const qzp_mdtag_t *before = ts->tags;
        qz_uint64_t more = 0;
        qz_err_t *e = qzcl_mdtag_operation(0, "t", 8, ts, &more, QZCL_MDTAG_OP_GET);
        EXPECT_EQ(code(e), r.err) << msg(e);
        // There are two kinds of failure. A mismatch in the answer's header is found before the
        // caller's set is touched; these two rows fail later, once the caller's set has already
        // been given up, so it cannot be handed back.
        const bool converting = std::string(r.what) == "string of 0 bytes" || std::string(r.what) == "set version";
        if (r.err != 0 && !converting) {
            EXPECT_EQ(ts->tags, before);
            EXPECT_EQ(ts->num_tags, 1u);
            EXPECT_EQ(ts->tags[0].int_value, 1u) << "the caller's own tag";
        } else if (r.err != 0) {
            EXPECT_EQ(ts->num_tags, 0u) << "a failed conversion leaves the set empty";
            EXPECT_EQ(ts->tags, nullptr);
        } else {
            // Covers the inflated count as well: the answer claims 1,000 tags but carries one, and
            // the array's real length wins.
            ASSERT_EQ(ts->num_tags, 1u) << "only what the array holds";
            if (ts->tags[0].type == QZP_MDTAG_TYPE_STRING) {
                EXPECT_STREQ(ts->tags[0].str_value, "abc");
            }
        }
    }
    m().rewrite = nullptr;
}

TEST_F(MetaTest, tags_need_version_34_and_the_capability_bit)
{
    qzp_tagset_t ts{1, 0, nullptr};
    mode(true, 33);
    srv->clear_calls();
    qz_err_t *e = qzcl_mdtag_operation(0, "t", 1, &ts, nullptr, QZCL_MDTAG_OP_SET);
    EXPECT_EQ(code(e), 5045);
    EXPECT_EQ(msg(e), "incompatible version");
    mode(true, 34);
    qzcl_server_info_t none{};
    // The slot now points at a local with no capability bits, so it must be cleared before this
    // function ends. With no server information at all the call is still refused, as the next
    // check shows.
    core->slot(0).server_info = &none;
    e = qzcl_mdtag_operation(0, "t", 1, &ts, nullptr, QZCL_MDTAG_OP_SET);
    EXPECT_EQ(code(e), 5045);
    EXPECT_EQ(msg(e), "MDTAG not supported");
    EXPECT_EQ(sent(162), 0u);
    core->slot(0).server_info = nullptr;
    EXPECT_EQ(code(qzcl_mdtag_operation(0, "t", 1, &ts, nullptr, QZCL_MDTAG_OP_SET)), 5045);
    // This path is too long as well, which alone would give 5008. Getting 5045 shows that the
    // capability is checked before the length.
    EXPECT_EQ(code(qzcl_mdtag_operation(0, std::string(1013, 'p').c_str(), 1, &ts, nullptr, QZCL_MDTAG_OP_SET)),
              5045);
}

TEST_F(MetaTest, a_refused_tag_call_raises_the_appliance_error_record)
{
    m().mdtag_capable = false;
    qzp_tagset_t ts{1, 0, nullptr};
    qz_err_t *e = qzcl_mdtag_operation(0, "t", 1, &ts, nullptr, QZCL_MDTAG_OP_SET);
    EXPECT_EQ(code(e), 5045);
    // Here the refusal comes from the appliance, not from the client's own gate: the text is its
    // error record, and 2 is the operation number that a set sends.
    EXPECT_EQ(msg(e), "mdtag operation 2 refused");
    // The 11 matches the length of "/data/col1/", the prefix put before the unit's path: 1,013 +
    // 11 = 1,024.
    EXPECT_EQ(code(qzcl_mdtag_operation(0, std::string(1013, 'p').c_str(), 1, &ts, nullptr, QZCL_MDTAG_OP_SET)),
              5008)
        << "a path whose length plus 11 reaches 1024";
}

}  // namespace
