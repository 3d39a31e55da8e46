// Tokens, HA information, the lookup service and file tags against the
// simulated appliance: user lists that cannot inject a principal or be
// cut, extensions parsed within the caller's bytes, the HA record's
// versions, the lookup's flags and inconsistent answers, and the hash.
#include <cstring>
#include <string>
#include <vector>

#include "remote/qzcl_nfs3_meta_fixture.h"
#include "runtime/qz_alloc.h"

namespace {

// ---- Tokens ----

struct users_list {
    // Owns the entries that list() points to. A list taken earlier is invalid after another add,
    // which may move the storage, and after this object is gone.
    std::vector<qzcl_token_user_t> v;
    void add(const std::string &name, qz_uint32_t id)
    {
        qzcl_token_user_t u{};
        qz_safe_strncpy(u.name, name.c_str(), sizeof u.name);
        u.id = id;
        v.push_back(u);
    }
    qzcl_token_users_t list() const { return {static_cast<qz_uint32_t>(v.size()), v.data()}; }
};

// Requests a token for one fixed host and path, so that the tests vary only the users and the
// options. The error goes to *err, and a call that yields no token returns an empty string.
std::string get_token(qz_err_t **err, const users_list &users, qz_uint32_t options = 0)
{
    qzcl_token_host_t host{};
    qz_safe_strncpy(host.name, "client1.test", sizeof host.name);
    qzcl_token_path_t path{};
    path.mask = 6;
    qz_safe_strncpy(path.path, "/data/col1/t", sizeof path.path);
    // These lists point at the locals above and do not copy them; the locals have to live until
    // the call has returned.
    const qzcl_token_hosts_t hosts{1, &host};
    const qzcl_token_paths_t paths{1, &path};
    const qzcl_token_users_t ul = users.list();
    void *token = nullptr;
    qz_uint32_t len = 0;
    *err = qzcl_get_token(0, &hosts, &paths, &ul, 5, 6, options, &token, &len);
    // Copied by the returned length, not up to a terminator, and then released, since the token
    // belongs to the caller.
    std::string out = token != nullptr ? std::string(static_cast<char *>(token), len) : std::string();
    qz_free(token);
    return out;
}

TEST_F(MetaTest, a_user_list_never_names_another_principal_and_is_never_cut)
{
    qz_err_t *e = nullptr;
    users_list ok;
    ok.add("alice", 0x1f5);
    ok.add("admin2", 7);
    const std::string token = get_token(&e, ok, 3);
    ASSERT_EQ(e, nullptr) << msg(e);
    // Users travel as one string, name;id joined by commas, with the id in lower-case hex without
    // padding: 0x1f5 stays as it is and 7 becomes 0x7.
    EXPECT_EQ(last_arg("users"), "alice;0x1f5,admin2;0x7");
    EXPECT_EQ(m().last_users, (std::vector<std::string>{"alice", "admin2"}));
    EXPECT_EQ(last_arg("word1"), "5");
    EXPECT_EQ(last_arg("hosts"), "1");
    // stoul stops at the first character that is not a digit, so this compares the decimal number
    // at the front of the token with its full size.
    EXPECT_EQ(std::stoul(token), token.size()) << "the token begins with its own length";

    // Both names contain a separator of the joined string. Unchecked, "eve;0x0" would bring its
    // own id and "eve,root" would read as two users, so the list is refused before procedure 124
    // is sent.
    for (const char *bad : {"eve;0x0", "eve,root"}) {
        SCOPED_TRACE(bad);
        users_list u;
        u.add("alice", 1);
        u.add(bad, 2);
        srv->clear_calls();
        get_token(&e, u);
        EXPECT_EQ(code(e), 5008);
        EXPECT_EQ(sent(124), 0u);
    }

    // 4,095 characters fit: four "name;0x1" of 1,019-character names joined
    // by ","; one character more does not.
    users_list fits, beyond;
    // Each entry is 1,019 characters plus 4 for ";0x1", or 1,023; four of them and three commas
    // make 4,095. Lengthening the last name by one gives 4,096. A different letter for each name
    // lets the check on the fourth user show that the end of the list arrived whole.
    for (int i = 0; i < 4; i++) {
        fits.add(std::string(1019, static_cast<char>('a' + i)), 1);
        beyond.add(std::string(i == 3 ? 1020 : 1019, static_cast<char>('a' + i)), 1);
    }
    get_token(&e, fits);
    EXPECT_EQ(e, nullptr) << msg(e);
    ASSERT_EQ(m().last_users.size(), 4u);
    EXPECT_EQ(m().last_users[3], std::string(1019, 'd'));
    srv->clear_calls();
    get_token(&e, beyond);
    // The list that is too long by one is an error, not a shortened list with the last name cut.
    EXPECT_EQ(code(e), 5002);
    EXPECT_EQ(sent(124), 0u);
}

TEST_F(MetaTest, extending_overwrites_the_token_in_place_or_keeps_it)
{
    qz_err_t *e = nullptr;
    users_list u;
    u.add("alice", 1);
    std::string token = get_token(&e, u);
    ASSERT_EQ(e, nullptr);
    // A writable copy for the call to work on, while token keeps the original bytes for
    // comparison. The call takes the address of p but is expected to change the bytes p leads to.
    std::vector<char> held(token.begin(), token.end());
    void *p = held.data();
    qz_uint32_t len = static_cast<qz_uint32_t>(held.size());

    ASSERT_EQ(qzcl_extend_token(0, &p, 3600, 1, &len), nullptr);
    EXPECT_EQ(last_arg("op"), "2");
    EXPECT_EQ(last_arg("word2"), "3600");
    EXPECT_EQ(std::string(held.begin(), held.end()), token) << "options 1 keep the caller's token";

    ASSERT_EQ(qzcl_extend_token(0, &p, 3600, 0, &len), nullptr);
    EXPECT_EQ(last_arg("op"), "1");
    EXPECT_EQ(len, token.size());
    EXPECT_NE(std::string(held.begin(), held.end()), token) << "options 0 overwrite it";
    // The simulated appliance's extended token ends in 'x', so this shows that the answer's bytes
    // reached the caller's buffer.
    EXPECT_EQ(held.back(), 'x');

    // The answer is now three bytes longer than the buffer the caller holds, so it cannot be
    // written in place. The call fails with 5001 and must not have written part of it.
    m().extend_len_delta = 3;
    const std::string before(held.begin(), held.end());
    e = qzcl_extend_token(0, &p, 60, 0, &len);
    EXPECT_EQ(code(e), 5001);
    EXPECT_EQ(std::string(held.begin(), held.end()), before) << "a token of another length is not taken";
    m().extend_len_delta = 0;

    EXPECT_EQ(code(qzcl_extend_token(0, &p, 60, 2, &len)), 5008);
}

TEST_F(MetaTest, an_extension_reads_the_length_only_within_the_callers_bytes)
{
    // size is what the caller claims to hold and may be less than the token's real bytes. The
    // 20,481 row is consistent with itself (5 digits and 20,476 characters), so it is refused for
    // its size and not for a mismatch. "abc" has no number to read and gives 5040.
    struct row {
        std::string token;
        qz_uint32_t size;
        int err;
    } rows[] = {
        {"40:short", 8, 5008},                     // the length claims more than the caller holds
        {"20481" + std::string(20476, 'x'), 20481, 5008},
        {"abc", 3, 5040},
        {"12345678901234567890123", 2, 5008},     // only "12" is the caller's, and it claims more
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.token.substr(0, 12));
        // A vector has no terminator behind its last byte, unlike a string, so a number parser
        // that relied on one would run past the end.
        std::vector<char> bytes(r.token.begin(), r.token.end());
        void *p = bytes.data();
        qz_uint32_t len = r.size;
        srv->clear_calls();
        EXPECT_EQ(code(qzcl_extend_token(0, &p, 60, 0, &len)), r.err);
        EXPECT_EQ(sent(124), 0u);
        EXPECT_EQ(len, r.size);
    }
    mode(true, 24);
    // A well-formed token, five bytes that begin with 5, so the version is the one thing left to
    // refuse.
    std::vector<char> t = {'5', ':', 'a', 'b', 'c'};
    void *p = t.data();
    qz_uint32_t len = 5;
    qz_err_t *e = qzcl_extend_token(0, &p, 60, 0, &len);
    EXPECT_EQ(code(e), 5045);
    EXPECT_EQ(msg(e), "Incompatible Version");
}

// ---- HA information ----

TEST_F(MetaTest, the_ha_record_follows_the_version_asked_and_answered)
{
    // Version 3 of the record is served even by an appliance at 55, but the request then goes out
    // as version 2 and the last word is worked out from the local state: state 1 gives 2, and
    // state 4, tried after the loop, gives 1. From 56 on the word comes from the answer.
    struct row {
        qz_uint32_t appliance, record;
        const char *sent;
        qz_uint32_t last_word;
    } rows[] = {
        {55, 3, "2", 2},           // derived: local state 1
        {56, 3, "3", 18},          // the answer's extra word
        {56, 2, "2", 0xABCD},      // untouched
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.appliance) + "/" + std::to_string(r.record));
        mode(true, r.appliance);
        m().ha_words[1] = 1;  // the local node of an HA pair
        qzcl_ha_info_t info{};
        info.version = r.record;
        // A marker that no other row expects, so that a version 2 record can be shown to leave
        // this word alone.
        info.last_word = 0xABCD;
        ASSERT_EQ(qzcl_get_ha_info(0, &info), nullptr);
        EXPECT_EQ(last_arg("version"), r.sent);
        EXPECT_EQ(info.last_word, r.last_word);
        // The record keeps the version the caller asked for, even when a lower one was sent.
        EXPECT_EQ(info.version, r.record);
        EXPECT_EQ(info.enabled, 1u) << "answer field 4";
        EXPECT_EQ(info.local_state, 1u) << "field 2";
        // The differing numbers here and below show that each answer word lands in its own field;
        // a swap of two of them would be noticed.
        EXPECT_EQ(info.f5, 4u);
        EXPECT_EQ(info.f6, 5u);
        EXPECT_EQ(info.f7, 6u);
        EXPECT_STREQ(info.local_text, "node-a");
        EXPECT_EQ(info.f9, 0u);
        EXPECT_EQ(info.local_enabled, 9u);
        EXPECT_EQ(info.remote_state, 1u);
        EXPECT_EQ(info.f12, 3u);
        EXPECT_EQ(info.f13, 12u);
        EXPECT_EQ(info.f14, 13u);
        EXPECT_STREQ(info.remote_text, "node-b");
        EXPECT_EQ(info.f16, 0u);
        EXPECT_EQ(info.remote_enabled, 16u);
        EXPECT_EQ(info.f18, 1u);
    }
    // A local state other than 1 derives 1.
    mode(true, 55);
    m().ha_words[1] = 4;
    qzcl_ha_info_t info{};
    info.version = 3;
    ASSERT_EQ(qzcl_get_ha_info(0, &info), nullptr);
    EXPECT_EQ(info.last_word, 1u);
}

TEST_F(MetaTest, ha_information_refuses_what_it_cannot_fill)
{
    qzcl_ha_info_t info{};
    // The neighbours of the two accepted record versions, 2 and 3.
    for (qz_uint32_t v : {1u, 4u}) {
        info.version = v;
        EXPECT_EQ(msg(qzcl_get_ha_info(0, &info)), "Structure version not supported.");
    }
    // The third argument makes this a cluster, for which even the otherwise accepted version 2 is
    // refused, with a text of its own.
    mode(true, 60, true);
    info.version = 2;
    EXPECT_EQ(msg(qzcl_get_ha_info(0, &info)), "Structure version not supported with cluster");
    mode(true, 60);
    m().ha_answer_version = 1;
    info.version = 3;
    qz_err_t *e = qzcl_get_ha_info(0, &info);
    EXPECT_EQ(code(e), 5045);
    EXPECT_EQ(msg(e), "not an HA capable system");
    // The answer version is restored first, so that the next failure comes from the status and not
    // from the capability check.
    m().ha_answer_version = 0;
    m().ha_status = 5;
    e = qzcl_get_ha_info(0, &info);
    EXPECT_EQ(code(e), err_of(5));
    EXPECT_NE(msg(e).find("QZP HA info failed for Version 3 RPC"), std::string::npos) << msg(e);
    mode(true, 24);
    srv->clear_calls();
    EXPECT_EQ(code(qzcl_get_ha_info(0, &info)), 5045);
    EXPECT_EQ(sent(130), 0u);
}

// ---- Location lookup ----

TEST_F(MetaTest, lookup_flags_must_name_a_lookup_or_a_verification)
{
    // Bit 1 asks for a lookup and bit 2 for a verification; at least one must be set, so 0, 4 and
    // 8 are refused before sending. Bit 4 travels separately: flags 7 go out as kind 3 with flag
    // 1.
    struct row {
        qz_uint32_t flags;
        int err;
    } rows[] = {{0, 5008}, {4, 5008}, {8, 5008}, {1, 0}, {2, 0}, {3, 0}, {7, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags);
        // The simulated answer must be of a kind that was asked for, or the call would fail with
        // 5040. Flags 3 are answered as a lookup, flags 2 as a verification.
        m().lookup_answered = (r.flags & 1) != 0 ? 1 : 2;
        qzp_location_info_t info{};
        srv->clear_calls();
        qz_err_t *e = qzcl_location_lookup(0, "su1", "alice", &info, r.flags);
        EXPECT_EQ(code(e), r.err) << msg(e);
        EXPECT_EQ(sent(165), r.err == 0 ? 1u : 0u);
        if (r.err == 0) {
            EXPECT_EQ(last_arg("kind"), std::to_string(r.flags & 3));
            EXPECT_EQ(last_arg("flag"), (r.flags & 4) != 0 ? "1" : "0");
            EXPECT_STREQ(nc().saved_auth.storage_object, "su1");
        }
        qz_free(info.locations);
        // A successful call leaves the unit's name in the connection. It is cleared so that the
        // next row cannot pass on a name left by this one.
        nc().saved_auth.storage_object[0] = '\0';
    }
}

TEST_F(MetaTest, alternatives_add_locations_and_a_count_beyond_the_list_is_refused)
{
    // The appliance's own location comes first and the alternatives follow, which makes three. The
    // value of 2,000 characters comes back cut to 1,024, and the call still succeeds.
    m().alternatives = {{"node2.test", "/v2"}, {"node3.test", std::string(2000, 'v')}};
    qzp_location_info_t info{};
    ASSERT_EQ(qzcl_location_lookup(0, "su1", "alice", &info, 3), nullptr);
    EXPECT_EQ(info.type, 1u);
    ASSERT_EQ(info.count, 3u);
    EXPECT_STREQ(info.locations[0].host, "node1.test");
    EXPECT_STREQ(info.locations[0].value, "/data/col1/su1");
    EXPECT_STREQ(info.locations[1].host, "node2.test");
    EXPECT_EQ(std::strlen(info.locations[2].value), 1024u);
    EXPECT_EQ(last_arg("path"), "/data/col1/su1");
    EXPECT_EQ(last_arg("version"), "2");
    qz_free(info.locations);

    // Each answer contradicts itself. There are two alternatives, so a count of 3 would read past
    // them, and 0xFFFFFFFF plus one for the main location would wrap to 0 in 32 bits. Such an
    // answer gives 5040 and leaves the caller's record empty.
    struct row {
        const char *what;
        std::function<void(QZP_LOCATION_LOOKUP3res *)> rewrite;
    } rows[] = {
        {"count 0xFFFFFFFF", [](QZP_LOCATION_LOOKUP3res *r) {
             r->QZP_LOCATION_LOOKUP3res_u.v1.qzp_location_lookup_res_v1_u.resok.locations_count = 0xFFFFFFFFu;
         }},
        {"count 3 with 2", [](QZP_LOCATION_LOOKUP3res *r) {
             r->QZP_LOCATION_LOOKUP3res_u.v1.qzp_location_lookup_res_v1_u.resok.locations_count = 3;
         }},
        {"flag 5", [](QZP_LOCATION_LOOKUP3res *r) {
             r->QZP_LOCATION_LOOKUP3res_u.v1.qzp_location_lookup_res_v1_u.resok.answered_flag =
                 static_cast<nfsstat3>(5);
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        m().rewrite = [&r](std::uint32_t proc, void *res) {
            if (proc == 165)
                r.rewrite(static_cast<QZP_LOCATION_LOOKUP3res *>(res));
        };
        qzp_location_info_t bad{};
        EXPECT_EQ(code(qzcl_location_lookup(0, "su1", "alice", &bad, 3)), 5040);
        EXPECT_EQ(bad.locations, nullptr);
        EXPECT_EQ(bad.count, 0u);
    }
    m().rewrite = nullptr;

    // An answer version without a form, and a flag answered that was not asked.
    m().lookup_answer_version = 2;
    EXPECT_EQ(code(qzcl_location_lookup(0, "su1", "alice", &info, 3)), 5040);
    m().lookup_answer_version = 1;
    // Kind 2 is answered although flags 1 asked only for kind 1.
    m().lookup_answered = 2;
    EXPECT_EQ(code(qzcl_location_lookup(0, "su1", "alice", &info, 1)), 5040);
}

TEST_F(MetaTest, a_failed_lookup_is_the_error_of_the_server_that_served_it)
{
    m().lookup_status = 6001;
    m().lookup_served = 2;
    qzp_location_info_t info{};
    qz_err_t *e = qzcl_location_lookup(0, "su1", "alice", &info, 3);
    EXPECT_EQ(code(e), err_of(6001));
    EXPECT_NE(msg(e).find("Failed to query location info from"), std::string::npos) << msg(e);
    // The status is still 6001, yet the result is 5040: an answer from an unexpected server is
    // rejected before its status is reported.
    m().lookup_served = 4;
    EXPECT_EQ(code(qzcl_location_lookup(0, "su1", "alice", &info, 3)), 5040) << "served by the wrong server";
    EXPECT_EQ(info.locations, nullptr);
    // At 45 the request uses version 1 of the lookup, where the earlier test saw version 2. The
    // status is reset so that this call can succeed.
    mode(true, 45);
    m().lookup_status = 0;
    m().lookup_answered = 1;
    ASSERT_EQ(qzcl_location_lookup(0, "su1", "alice", &info, 1), nullptr);
    EXPECT_EQ(last_arg("version"), "1");
    qz_free(info.locations);
}

TEST_F(MetaTest, before_version_42_the_storage_unit_query_stands_in_for_the_lookup)
{
    mode(true, 41);
    qzp_location_info_t info{};
    srv->clear_calls();
    ASSERT_EQ(qzcl_location_lookup(0, "su1", "alice", &info, 3), nullptr);
    // The older query yields the type but no list of locations, so there is nothing to free. The
    // unit's name is still saved in the connection, as after a real lookup.
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(info.locations, nullptr);
    EXPECT_STREQ(nc().saved_auth.storage_object, "su1");
    EXPECT_EQ(sent(165), 0u);
    EXPECT_EQ(sent(56), 1u);
    // Cleared so that the empty name checked at the end shows that the failed query saved nothing.
    nc().saved_auth.storage_object[0] = '\0';

    // The appliance's invalid-argument answer means no such unit.
    const int rule = srv->add_rule(qzsim::fault_rule{}.call(qzsim::NFS_PROG, 56).first(1).answer_status(22));
    qz_err_t *e = qzcl_location_lookup(0, "nosuch", "alice", &info, 3);
    srv->remove_rule(rule);
    EXPECT_EQ(code(e), 5004);
    EXPECT_EQ(msg(e), "Storage-unit [nosuch] does not exist.");
    EXPECT_STREQ(nc().saved_auth.storage_object, "");
}

// ---- File tags ----

TEST_F(MetaTest, the_file_tag_hash_is_djb2_on_signed_bytes_cut_to_48_bits)
{
    EXPECT_EQ(qzcl_djb2_hash48(""), 5381u);
    // One step by hand: 5381 * 33 + 97 = 177,670. With "\x80" the byte counts as -128 and gives
    // 177,445; read as unsigned it would give 177,701.
    EXPECT_EQ(qzcl_djb2_hash48("a"), 177670u);
    EXPECT_EQ(qzcl_djb2_hash48("\x80"), 5381u * 33 - 128);
    // The reference value is computed in 64 bits and masked once at the end. Forty characters
    // overflow 64 bits, but the low 48 bits come out the same as if every step had been masked.
    std::uint64_t h = 5381;
    const std::string longer(40, 'z');
    for (char c : longer)
        h = h * 33 + static_cast<std::uint64_t>(static_cast<std::int64_t>(c));
    EXPECT_EQ(qzcl_djb2_hash48(longer.c_str()), h & 0xFFFFFFFFFFFFull);
}

TEST_F(MetaTest, stream_information_by_tag_asks_the_tag_location_on_scale_out_only)
{
    const qz_uint64_t tag = qzcl_djb2_hash48("client1.test");
    m().tag_locations[tag] = {{"node1.test", "10.0.0.1"}, {"node2.test", "10.0.0.2"}};
    qzcl_location_t loc{}, alt{};
    // Of the two locations planted for this tag, the second is returned as the alternative. A tag
    // that was not planted gives the appliance's error 2.
    ASSERT_EQ(qzcl_nfs_get_tag_location(hp(), tag, "t", 1, &loc, &alt), nullptr);
    EXPECT_STREQ(alt.host, "node2.test");
    EXPECT_STREQ(alt.ip, "10.0.0.2");
    EXPECT_EQ(code(qzcl_nfs_get_tag_location(hp(), tag + 1, "t", 1, &loc, &alt)), err_of(2));

    qzcl_stream_counts_t counts{};
    qzcl_node_id_t node{};
    // This reference carries both a tag and a path. Without scale-out the tag location procedure
    // (161) is not asked, and the information comes from procedure 46.
    const qzcl_file_ref_t by_tag{&tag, "t"};
    srv->clear_calls();
    (void)qzcl_get_file_stream_info(0, 1, &by_tag, &counts, &node);
    EXPECT_EQ(sent(161), 0u) << "not a scale-out connection";
    EXPECT_EQ(sent(46), 1u);
    EXPECT_EQ(counts.w[0], 1u);

    restrict_to("t");
    // No tag here, just a path outside the unit the connection is restricted to, so the call must
    // fail before procedure 46 is sent.
    const qzcl_file_ref_t other{nullptr, "other/f"};
    srv->clear_calls();
    EXPECT_EQ(code(qzcl_get_file_stream_info(0, 1, &other, &counts, &node)), 5075);
    EXPECT_TRUE(srv->calls().empty() || sent(46) == 0);
    restrict_to("");
}

}  // namespace
