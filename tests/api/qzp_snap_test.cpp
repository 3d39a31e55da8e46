// Snapshot, token and HA exports on the core double.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api/qzp_dt.h"
#include "qzp_plugin_test_env.h"
#include "support/qzp_core_fake_copy.h"

namespace {

// Each test loads the double behind cf with what it should answer (snapshots, a token, an HA
// record, planted errors), calls the exports through the connected handle conn, then compares the
// return code, the structures filled in and the calls the double recorded. A call list that stays
// empty shows that an argument was refused before anything went down. Where a failure must also be
// reported, the test looks for its text through AppLog. The double's state lasts between calls, so
// tests clear the call list or planted errors before counting again.
class SnapTest : public qzp_test::ConnectedTest {
protected:
    void SetUp() override
    {
        ConnectedTest::SetUp();
        // Comes after the base SetUp, so that anything connecting left on the double is gone
        // before a test starts to count calls.
        cf = &qzp_copy_fake_reset();
    }
    void TearDown() override
    {
        // Runs before the base TearDown, so an error or record planted by the test cannot affect
        // the disconnecting.
        qzp_copy_fake_reset();
        ConnectedTest::TearDown();
    }
    // Every number is derived from v by a different rule, so that two fields swapped in the copy
    // show up: v = 5 gives value 5, time2 50 and word 6, while time1 stays -1 to test the sign.
    static qzcl_snapshot_entry_t entry(const std::string &name, qz_uint64_t v)
    {
        qzcl_snapshot_entry_t e{};
        // No terminator is added. A shorter name ends in the zeros of e{}, but one that fills the
        // field is left unterminated, which the list test relies on.
        std::memcpy(e.name, name.data(), name.size() < sizeof(e.name) ? name.size() : sizeof(e.name));
        e.snap_value = v;
        e.snap_time1 = -1;
        e.snap_time2 = static_cast<qz_int64_t>(v) * 10;
        e.snap_word = static_cast<qz_uint32_t>(v) + 1;
        return e;
    }
    int calls_named(const std::string &prefix)
    {
        int n = 0;
        // rfind with position 0 matches only at the start of the string, so this counts the
        // recorded calls that begin with the prefix, whatever arguments follow.
        for (const auto &c : cf->calls)
            n += c.rfind(prefix, 0) == 0;
        return n;
    }
    qzp_copy_fake *cf = nullptr;
};

// ---- snapshots ----

TEST_F(SnapTest, NameChecksOfCreateRenameAndExpire)
{
    // 50 characters is the longest snapshot name accepted, 51 the first refused. The rows keep
    // only c_str() pointers, so both strings must outlive the table.
    std::string n50(50, 's'), n51(51, 's');
    struct row {
        const char *su;
        const char *snap;
        int rc;
    } rows[] = {
        {"su1", n50.c_str(), 0}, {"su1", n51.c_str(), 5008}, {"su1", "", 0},   {"/su1/", "a", 0},
        {"a/b", "a", 5008},      {"", "a", 5008},            {nullptr, "a", 5008}, {"su1", nullptr, 5008},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.su != nullptr ? r.su : "(null)") + "," + std::to_string(r.snap ? std::strlen(r.snap) : 0));
        cf->calls.clear();
        EXPECT_EQ(qzp_snapshot_create(conn, r.su, r.snap, 3600, 0), r.rc);
        EXPECT_EQ(qzp_snapshot_rename(conn, r.su, r.snap, "new", 0), r.rc);
        // An accepted row sends down one create and one rename, a refused row neither. The list
        // was cleared at the top of the loop, so the count belongs to this row alone.
        EXPECT_EQ(cf->calls.size(), r.rc == 0 ? 2u : 0u);
    }
    // Expire takes any name the appliance knows.
    EXPECT_EQ(qzp_snapshot_expire(conn, "su1", n51.c_str(), -5, 0x10), 0);
    // The instance's client type (3) goes down as the kind.
    EXPECT_EQ(cf->calls.back(), "snapshot_expire 0 su1 3 " + n51 + " -5");
    // The old name is fine here, so the refusal comes from the new one: rename checks both.
    EXPECT_EQ(qzp_snapshot_rename(conn, "su1", "old", n51.c_str(), 0), 5008);
    EXPECT_EQ(qzp_snapshot_create(conn + 1, "su1", "a", 0, 0), 5008);

    // Errors are planted under the name of the core call. The export hands 5075 back unchanged and
    // logs it with all its arguments.
    cf->fail["snapshot_create"] = 5075;
    EXPECT_EQ(qzp_snapshot_create(conn, "su1", "a", 7, 2), 5075);
    EXPECT_TRUE(qzp_test::AppLog::contains("qzp_snapshot_create() failed for SUName su1, snapshot: a, retention: 7, flags: 2 Err: 5075"));
    // Without this the next create would still return 5075 and never get to the moved slot.
    cf->fail.clear();
    // A create that moved to a slot this connection does not hold.
    cf->create_moves_to = 9;
    EXPECT_EQ(qzp_snapshot_create(conn, "su1", "a", 7, 2), 5004);
}

TEST_F(SnapTest, ListsCopyWholeNamesIntoTheCallersOrANewArray)
{
    std::string n50(50, 'n');
    cf->snapshots = {entry(n50, 1), entry("b", 2), entry("c", 3), entry("d", 4), entry("e", 5)};

    // Three places for five snapshots: the count needed, the array untouched.
    qzp_snapshot_entry_t three[3];
    // A known fill makes any write into the array visible. A zeroed array would not show an entry
    // cleared by mistake.
    std::memset(three, 0xAB, sizeof(three));
    qzp_snapshot_list_t l{3, three, {}};
    EXPECT_EQ(qzp_snapshot_list(conn, "su1", &l, 0), 5002);
    // The count is both input and output: it went in as 3 places and comes back as the 5 needed,
    // so a caller can size its array and ask again.
    EXPECT_EQ(l.count, 5u);
    for (const auto &e : three)
        EXPECT_EQ(static_cast<unsigned char>(e.snap_name[0]), 0xABu);
    EXPECT_TRUE(qzp_test::AppLog::contains("Snapshot List of size 5 does not fit into supplied buffer of size 3."));

    // Room enough: the caller's array.
    qzp_snapshot_entry_t five[5];
    l = qzp_snapshot_list_t{5, five, {}};
    ASSERT_EQ(qzp_snapshot_list(conn, "su1", &l, 0), 0);
    // The pointer must still be the caller's own, which shows that no second array was allocated
    // in its place.
    EXPECT_EQ(l.entries, five);
    EXPECT_EQ(std::string(five[0].snap_name), n50);
    EXPECT_EQ(five[4].snap_value, 5u);
    EXPECT_EQ(five[4].snap_time1, -1);
    EXPECT_EQ(five[4].snap_time2, 50);
    EXPECT_EQ(five[4].snap_word, 6u);
    EXPECT_EQ(l.list_words[0], 1u);
    EXPECT_EQ(l.list_words[1], 2u);
    EXPECT_EQ(l.list_words[2], 3u);
    EXPECT_EQ(l.list_words[3], 4u);

    // Count 0: allocated for the caller, released with qzpi_free.
    l = qzp_snapshot_list_t{0, nullptr, {}};
    ASSERT_EQ(qzp_snapshot_list(conn, "su1", &l, 0), 0);
    ASSERT_EQ(l.count, 5u);
    ASSERT_NE(l.entries, nullptr);
    EXPECT_EQ(std::string(l.entries[0].snap_name), n50);
    EXPECT_STREQ(l.entries[1].snap_name, "b");
    EXPECT_EQ(qzpi_free(l.entries), 0);

    // A name the appliance sent unterminated in its field is cut to 50.
    cf->snapshots = {entry(std::string(56, 'z'), 1)};
    // The list must be set up afresh. The call before left a count of 5 and a pointer that has
    // since been freed, and a count other than 0 means that the caller supplies the array.
    l = qzp_snapshot_list_t{0, nullptr, {}};
    ASSERT_EQ(qzp_snapshot_list(conn, "su1", &l, 0), 0);
    EXPECT_EQ(std::string(l.entries[0].snap_name), std::string(50, 'z'));
    EXPECT_EQ(qzpi_free(l.entries), 0);

    // No snapshots: nothing allocated.
    cf->snapshots.clear();
    l = qzp_snapshot_list_t{0, nullptr, {}};
    ASSERT_EQ(qzp_snapshot_list(conn, "su1", &l, 0), 0);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.entries, nullptr);

    // A count without an array, a unit name the client type refuses.
    cf->calls.clear();
    l = qzp_snapshot_list_t{2, nullptr, {}};
    EXPECT_EQ(qzp_snapshot_list(conn, "su1", &l, 0), 5008);
    l = qzp_snapshot_list_t{0, nullptr, {}};
    EXPECT_EQ(qzp_snapshot_list(conn, "a/b", &l, 0), 5008);
    EXPECT_EQ(qzp_snapshot_list(conn, "su1", nullptr, 0), 5008);
    // All three refusals above happen before the appliance is asked.
    EXPECT_EQ(calls_named("snapshot_list"), 0);
}

// ---- tokens ----

struct token_cfg {
    // These vectors own the memory that c points into. Adding an element can move them, so get()
    // has to come after the last host(), path() or xattr(), and the object must outlive the call
    // that uses the result.
    std::vector<std::array<char, 256>> hosts;
    std::vector<qzp_token_path_t> paths;
    std::vector<qzp_token_xattr_t> xattrs;
    qzp_token_config_t c{};
    // Copies at most 256 bytes into a zeroed slot. A name of 255 still ends in a zero, while one
    // of 256 fills the slot without a terminator, the case the "host of 256" row needs.
    void host(const std::string &h)
    {
        std::array<char, 256> a{};
        std::memcpy(a.data(), h.data(), h.size() < 256 ? h.size() : 256);
        hosts.push_back(a);
    }
    // Only the pointers are kept, so su and pn must stay valid until the token call is done. The
    // tests pass string literals.
    void path(const char *su, const char *pn, uint32_t perm) { paths.push_back(qzp_token_path_t{perm, su, pn}); }
    // Works like host() with a field of 1024 bytes: a value that fills it is left without a
    // terminator.
    void xattr(const std::string &v, uint32_t perm)
    {
        qzp_token_xattr_t x{};
        std::memcpy(x.value, v.data(), v.size() < 1024 ? v.size() : 1024);
        x.permission = perm;
        xattrs.push_back(x);
    }
    // Writes just the counts and array pointers, so options and token words that a test set
    // directly on c are kept. An empty vector becomes a null pointer with count 0.
    const qzp_token_config_t *get()
    {
        c.num_hosts = static_cast<uint32_t>(hosts.size());
        // The arrays lie one after another without gaps, so the vector's data can be handed over
        // as rows of 256 characters.
        c.hosts = hosts.empty() ? nullptr : reinterpret_cast<char (*)[256]>(hosts.data());
        c.num_paths = static_cast<uint32_t>(paths.size());
        c.paths = paths.empty() ? nullptr : paths.data();
        c.num_xattrs = static_cast<uint32_t>(xattrs.size());
        c.xattrs = xattrs.empty() ? nullptr : xattrs.data();
        return &c;
    }
};

// A token starts with its own total length in decimal and a colon, then filler up to that length:
// token_of(200) is "200:" and 196 fill characters.
std::string token_of(size_t len, char fill = 'a')
{
    std::string t = std::to_string(len) + ":";
    // len must be at least the length of the prefix. For less, the unsigned subtraction wraps and
    // append throws.
    t.append(len - t.size(), fill);
    return t;
}

// The table pairs each limit with the first value beyond it: 16 hosts, 4 paths, 4 xattrs. Xattrs
// are not counted under version 1, where five pass. The logged permissions are hexadecimal, so 32
// reads as 20 and 0x0F as f. The unit "*" needs the full 0x1F and must be the only path.
TEST_F(SnapTest, TokenConfigurationsRefusedBeforeTheAppliance)
{
    // Long enough to pass the minimum of 128, so a row that fails does so because of its
    // configuration and not the reply.
    cf->token = token_of(200);
    // make fills a fresh configuration, and text is the log line expected, or null where the row
    // checks none.
    struct row {
        const char *what;
        std::function<void(token_cfg &)> make;
        uint32_t version;
        int rc;
        const char *text;
    } rows[] = {
        {"16 hosts", [](token_cfg &t) { for (int i = 0; i < 16; i++) t.host("h" + std::to_string(i)); }, 1, 0, nullptr},
        {"17 hosts", [](token_cfg &t) { for (int i = 0; i < 17; i++) t.host("h" + std::to_string(i)); }, 1, 5008,
         "Host count = 17 > max Host count = 16"},
        {"host with ','", [](token_cfg &t) { t.host("a,b"); }, 1, 5008, "Invalid Client Hostname a,b"},
        {"host of 256", [](token_cfg &t) { t.host(std::string(256, 'h')); }, 1, 5008, "Invalid Client Hostname"},
        {"empty host", [](token_cfg &t) { t.host(""); }, 1, 5008, "Invalid Client Hostname"},
        {"4 paths", [](token_cfg &t) { for (int i = 0; i < 4; i++) t.path("su1", "p", 1); }, 1, 0, nullptr},
        {"5 paths", [](token_cfg &t) { for (int i = 0; i < 5; i++) t.path("su1", "p", 1); }, 1, 5008,
         "Path count = 5 > max Path count = 4"},
        {"';' in path", [](token_cfg &t) { t.path("su1", "a;b", 1); }, 1, 5008, "Invalid File Pathname a;b"},
        {"'|' in unit", [](token_cfg &t) { t.path("su|1", "a", 1); }, 1, 5008, "Invalid File Pathname a"},
        {"',' in unit", [](token_cfg &t) { t.path("s,u", "a", 1); }, 1, 5008, "Invalid File Pathname a"},
        {"climbing path", [](token_cfg &t) { t.path("su1", "../x", 1); }, 1, 5008, "Invalid File Pathname ../x"},
        {"permission 32", [](token_cfg &t) { t.path("su1", "a", 32); }, 1, 5008, "Invalid File Permission 20"},
        {"*/ all", [](token_cfg &t) { t.path("*", "", 0x1F); }, 1, 0, nullptr},
        {"*/ partial", [](token_cfg &t) { t.path("*", "", 0x0F); }, 1, 5008,
         "Invalid File Pathname/Permission combination */-f"},
        {"*/ and another", [](token_cfg &t) { t.path("su1", "a", 1); t.path("*", "", 0x1F); }, 1, 5008,
         "Invalid File Pathname "},
        {"4 xattrs", [](token_cfg &t) { for (int i = 0; i < 4; i++) t.xattr("v", 1); }, 2, 0, nullptr},
        {"5 xattrs", [](token_cfg &t) { for (int i = 0; i < 5; i++) t.xattr("v", 1); }, 2, 5008,
         "xattr count = 5 > max xattr count = 4"},
        {"5 xattrs, version 1", [](token_cfg &t) { for (int i = 0; i < 5; i++) t.xattr("v", 1); }, 1, 0, nullptr},
        {"xattr with '|'", [](token_cfg &t) { t.xattr("a|b", 1); }, 2, 5008, "Invalid extended attribute value  a|b"},
        {"options 0x1", [](token_cfg &t) { t.c.options = 0x1; }, 1, 5008, "Invalid Token Options 0x01"},
        {"options 0x4 alone", [](token_cfg &t) { t.c.options = 0x4; }, 1, 5008,
         "Invalid Token 0ptions 0x04: DNS lookup configured when no client is configured"},
        {"options 0x4 with a host", [](token_cfg &t) { t.c.options = 0x6; t.host("h"); }, 1, 0, nullptr},
        {"version 3", [](token_cfg &) {}, 3, 5008, "Invalid token configuration version number = 3"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        token_cfg t;
        r.make(t);
        cf->calls.clear();
        // Starts as null so that a refused row can show that the export stored no pointer.
        void *tok = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(qzp_get_token(conn, r.version, t.get(), &tok, &len), r.rc);
        EXPECT_EQ(calls_named("get_token"), r.rc == 0 ? 1 : 0);
        if (r.text != nullptr) {
            EXPECT_TRUE(qzp_test::AppLog::contains(r.text));
        }
        if (r.rc == 0) {
            EXPECT_EQ(len, 200u);
            // Built from pointer and length, since the token's end is given by len and not by a
            // terminator.
            EXPECT_EQ(std::string(static_cast<char *>(tok), len), cf->token);
            EXPECT_EQ(qzpi_free(tok), 0);
        } else {
            EXPECT_EQ(tok, nullptr);
        }
    }
    // What went down for a configuration of every part.
    token_cfg t;
    t.host("client1");
    t.path("*", "", 0x1F);
    t.xattr("uid", 7);
    t.c.token_word1 = 11;
    t.c.token_word2 = 22;
    t.c.options = 0x2;
    void *tok = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(qzp_get_token(conn, 2, t.get(), &tok, &len), 0);
    EXPECT_EQ(cf->token_hosts, (std::vector<std::string>{"client1"}));
    EXPECT_EQ(cf->token_paths, (std::vector<std::string>{"*/:31"}));
    EXPECT_EQ(cf->token_users, (std::vector<std::string>{"uid:7"}));
    EXPECT_EQ(cf->token_words[0], 11u);
    EXPECT_EQ(cf->token_words[1], 22u);
    // The options travel as the third word, after the two token words.
    EXPECT_EQ(cf->token_words[2], 2u);
    EXPECT_EQ(qzpi_free(tok), 0);
}

TEST_F(SnapTest, TokensShorterThan128AreRefused)
{
    // A configuration with no hosts, paths or xattrs is valid, so only the length of the reply
    // decides the outcome.
    token_cfg t;
    for (size_t n : {127u, 128u}) {
        SCOPED_TRACE(n);
        cf->token = token_of(n);
        void *tok = nullptr;
        uint32_t len = 0;
        int rc = qzp_get_token(conn, 1, t.get(), &tok, &len);
        if (n == 127) {
            // 5009 and not 5008: the arguments were fine and it is the appliance's reply that is
            // unusable. Nothing is handed to the caller, so there is nothing to free.
            EXPECT_EQ(rc, 5009);
            EXPECT_EQ(tok, nullptr);
            EXPECT_TRUE(qzp_test::AppLog::contains("Invalid Token len = 127 < Min token length of 128"));
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(len, 128u);
            EXPECT_EQ(qzpi_free(tok), 0);
        }
    }
    EXPECT_EQ(qzp_get_token(conn, 1, nullptr, nullptr, nullptr), 5008);
}

TEST_F(SnapTest, ExtendKeepsTheTokensOwnLength)
{
    // The caller's token in a block of exactly its length (ASan sees any
    // write past it).
    const std::string t = token_of(300);
    // The vector has no terminator after the 300 bytes, so the export has to take the length from
    // the "300:" at the front and cannot search for an end.
    std::vector<char> held(t.begin(), t.end());
    // The export takes the address of the pointer. The checks on p below make sure it still points
    // to the same block.
    void *p = held.data();
    ASSERT_EQ(qzp_extend_token(conn, &p, 60, 0), 0);
    EXPECT_EQ(cf->extend_bound, 300u);
    EXPECT_EQ(held.back(), 'x');  // rewritten in place
    // Only the last byte may differ. The other 299, length prefix included, stay as they were.
    EXPECT_EQ(std::string(held.begin(), held.end() - 1), t.substr(0, 299));

    // Renewed at another length: 5009, the caller's bytes as they were.
    const std::vector<char> before = held;
    // Makes the renewed token's length differ from the 300 the caller's block holds. Copying it
    // would overrun the block or leave a wrong prefix, so the call must fail before it writes.
    cf->extend_len_delta = 3;
    EXPECT_EQ(qzp_extend_token(conn, &p, 60, 0), 5009);
    EXPECT_EQ(held, before);
    EXPECT_EQ(p, held.data());
    // Only the life extended: nothing rewritten, the delta never matters.
    EXPECT_EQ(qzp_extend_token(conn, &p, 60, 1), 0);
    EXPECT_EQ(held, before);
    // Back to 0, so that the refusals below come from their own arguments.
    cf->extend_len_delta = 0;

    cf->calls.clear();
    std::string short_token = token_of(127);
    std::vector<char> s(short_token.begin(), short_token.end());
    void *sp = s.data();
    // A readable prefix that gives a length below 128 is reported as 5009, while a length that is
    // too large or missing gives 5008.
    EXPECT_EQ(qzp_extend_token(conn, &sp, 60, 0), 5009);
    // The text is six bytes long but claims 20481. The refusal has to come from the prefix alone,
    // without reading as far as it says.
    std::string huge = "20481:";
    void *hp = huge.data();
    EXPECT_EQ(qzp_extend_token(conn, &hp, 60, 0), 5008);
    std::string none = "abc";
    void *np = none.data();
    EXPECT_EQ(qzp_extend_token(conn, &np, 60, 0), 5008);
    // The last argument accepts 0 (rewrite the token) and 1 (extend the life only). The token
    // itself is still good here, so the 2 is what fails.
    EXPECT_EQ(qzp_extend_token(conn, &p, 60, 2), 5008);
    void *null_token = nullptr;
    EXPECT_EQ(qzp_extend_token(conn, &null_token, 60, 0), 5008);
    EXPECT_EQ(qzp_extend_token(conn, nullptr, 60, 0), 5008);
    EXPECT_TRUE(cf->calls.empty());
}

// ---- HA ----

TEST_F(SnapTest, HaRecordVersionsTwoAndThree)
{
    // A reference to the double's own record, so the assignments below are what the next query
    // returns. Nearly all the values differ, so a field copied to the wrong place is noticed.
    qzcl_ha_info_t &h = cf->ha;
    h.enabled = 1;
    h.local_state = 4;
    h.f6 = 61;
    h.f7 = 71;
    std::memset(h.local_text, 'L', sizeof(h.local_text));  // unterminated: cut to 63
    h.f5 = 51;
    h.f9 = 91;
    h.local_enabled = 1;
    h.remote_state = 7;
    h.f13 = 0x1FF;  // narrowed to 8 bits
    h.f14 = 141;
    std::strcpy(h.remote_text, "node-b");
    h.f12 = 121;
    h.f16 = 161;
    h.remote_enabled = 1;
    h.f18 = 18;
    h.last_word = 2;
    for (uint32_t v : {2u, 3u}) {
        SCOPED_TRACE(v);
        qzp_ha_info_t info;
        // Fills the record with a pattern so that a field the export leaves alone can be told from
        // one it set to zero. The version has to be set after this, or it would be overwritten.
        std::memset(&info, 0xEE, sizeof(info));
        info.version = v;
        ASSERT_EQ(qzp_get_ha_info(conn, &info), 0);
        EXPECT_EQ(info.version, v);
        EXPECT_EQ(info.enabled, 1u);
        EXPECT_EQ(info.local_state, 4u);
        EXPECT_EQ(std::string(info.local_name), std::string(63, 'L'));
        EXPECT_EQ(info.local_enabled, 1);
        // Only the low eight bits of f13 survive: 0x1FF becomes 0xFF.
        EXPECT_EQ(info.local_value5, 0xFF);
        EXPECT_EQ(info.remote_state, 7u);
        EXPECT_STREQ(info.remote_name, "node-b");
        EXPECT_EQ(info.remote_enabled, 1);
        EXPECT_EQ(info.remote_value4, 18);
        // sys_type belongs to version 3 only.
        EXPECT_EQ(info.sys_type, v == 3 ? 2u : 0xEEEEEEEEu);
    }
    // The version the caller put in the record is the one asked of the appliance, with one query
    // per call.
    EXPECT_EQ(cf->ha_versions, (std::vector<qz_uint32_t>{2, 3}));
    cf->calls.clear();
    // The versions just outside the accepted range get their own code, 5045, while a null record
    // is 5008. Neither reaches the appliance.
    for (uint32_t v : {1u, 4u}) {
        qzp_ha_info_t info{};
        info.version = v;
        EXPECT_EQ(qzp_get_ha_info(conn, &info), 5045);
    }
    EXPECT_EQ(qzp_get_ha_info(conn, nullptr), 5008);
    EXPECT_TRUE(cf->calls.empty());
    EXPECT_TRUE(qzp_test::AppLog::contains("Invalid ha_info version = 4"));
}

// A failover needs HA enabled, local state 4, remote state 7 and both sides enabled. Each 5007 row
// breaks exactly one of these and must leave the failover count at 0. In the last row the pair is
// fine but the core call fails: its 5010 is reported as 5040, and the attempt still counts.
TEST_F(SnapTest, FailoverOnlyOfAnActivePair)
{
    struct row {
        qz_uint32_t enabled, local_state, local_enabled, remote_state, remote_enabled;
        qz_errno_t failover_error;
        int rc;
        int failovers;
    } rows[] = {
        {1, 4, 1, 7, 1, 0, 0, 1},    {1, 4, 1, 6, 1, 0, 5007, 0}, {0, 4, 1, 7, 1, 0, 5007, 0},
        {1, 3, 1, 7, 1, 0, 5007, 0}, {1, 4, 0, 7, 1, 0, 5007, 0}, {1, 4, 1, 7, 0, 0, 5007, 0},
        {1, 4, 1, 7, 1, 5010, 5040, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.remote_state * 10 + r.rc);
        // Failover counts, queried versions and planted errors would otherwise add up from row to
        // row. The pointer is fetched again after the reset.
        qzp_copy_fake_reset();
        cf = &qzp_copy_fake_get();
        cf->ha.enabled = r.enabled;
        cf->ha.local_state = r.local_state;
        cf->ha.local_enabled = r.local_enabled;
        cf->ha.remote_state = r.remote_state;
        cf->ha.remote_enabled = r.remote_enabled;
        if (r.failover_error != 0)
            cf->fail["failover"] = r.failover_error;
        EXPECT_EQ(qzpi_failover_qzr(conn), r.rc);
        EXPECT_EQ(cf->failovers, r.failovers);
        // Even the rows that are refused ask for the HA record once, in version 3, because the
        // decision is made from it.
        EXPECT_EQ(cf->ha_versions, (std::vector<qz_uint32_t>{3}));
    }
    // This text belongs to the sixth row, the one where only the remote side is disabled.
    EXPECT_TRUE(qzp_test::AppLog::contains(
        "QZR not HA active: enabled = 1, local state = 4, remote state = 7, local enabled = 1, remote enabled = 0"));
    EXPECT_TRUE(qzp_test::AppLog::contains("FAILED calling qzcl_failover_qzr, status = 5010"));
    EXPECT_EQ(qzpi_failover_qzr(-1), 5008);
}

}  // namespace
