// Stream information, file locations and registry values on the core
// double.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/qzp_dt.h"
#include "api/qzp_internal.h"
#include "qzp_plugin_test_env.h"
#include "support/qzp_core_fake_info.h"
#include "support/qzp_core_fake_meta.h"

namespace {

// Adds two more doubles to the connected fixture: info records the calls for stream information
// and locations, and meta holds the attributes behind registry values.
class InfoTest : public qzp_test::ConnectedTest {
protected:
    void SetUp() override
    {
        // The doubles are reset before the base class connects, so that whatever connecting does
        // below meets fresh ones.
        info = &qzp_info_fake_reset();
        meta = &qzp_meta_fake_reset();
        ConnectedTest::SetUp();
        // Each word is ten times its index, so a value tells where it came from: 230 is word 23.
        for (int i = 0; i < QZCL_STREAM_COUNT_WORDS; i++)
            fake->stream_record[i] = static_cast<qz_uint32_t>(i * 10);
    }
    void TearDown() override
    {
        // The invented entry is taken out before the base class tears the connection down, so the
        // teardown meets the connection as it was made.
        if (moved)
            set_entries(-1, 0);
        ConnectedTest::TearDown();
        qzp_info_fake_reset();
        qzp_meta_fake_reset();
    }
    // Entry 1 of the connection (cd) made current (index 1), or put back
    // (cd -1, index 0): calls by path go to the current entry, calls on the
    // connection alone to entry 0.
    void set_entries(qz_int32_t cd, qz_int32_t current)
    {
        // Each _qzp_dt_get is paired with a _qzp_dt_put. The assertion may return before the put,
        // but only when the lookup gave nothing to put back.
        auto *c = reinterpret_cast<qzp_conn_t *>(_qzp_dt_get(conn));
        ASSERT_NE(c, nullptr);
        c->cd[1] = cd;
        c->cur_active_cd = current;
        _qzp_dt_put(conn, &c->hdr);
        // Putting the entries back clears the flag as well, so TearDown restores them only when
        // needed.
        moved = cd != -1;
    }
    qz_int32_t first_cd()
    {
        auto *c = reinterpret_cast<qzp_conn_t *>(_qzp_dt_get(conn));
        // Copied before the put, because the connection must not be read after it has been given
        // back.
        qz_int32_t cd = c->cd[0];
        _qzp_dt_put(conn, &c->hdr);
        return cd;
    }
    // The expected attribute names contain the host's name, so it is asked for at run time and the
    // tests hold on any machine.
    static std::string host_name()
    {
        char h[256] = "";
        EXPECT_EQ(qzcl_nfs_get_full_host_name(h, sizeof(h)), nullptr);
        return h;
    }
    qzp_info_fake *info = nullptr;
    qzp_meta_fake *meta = nullptr;
    bool moved = false;
};

TEST_F(InfoTest, StreamInfoRefusesBeforeAnyCallBelow)
{
    // Both strings must outlive the table, whose rows keep only pointers into them. They sit on
    // either side of the limit: 255 characters pass, 256 don't.
    std::string t255(255, 't'), t256(256, 't');
    const char *su = "su1", *empty = "", *pn = "f";
    // A connd of -2 is a marker that the loop replaces with the live connection; 0 is passed on as
    // it stands. A name is required in a path without a tag and refused in a path with one, where
    // null or empty are both fine. An unknown version gives 5045, the other refusals 5008.
    struct row {
        const char *what;
        qzp_descriptor_t connd;
        qz_uint32_t version;
        bool has_path;
        qzp_path_t path;
        bool has_tag;
        const char *tag_string;
        bool null_record;
        int want;
    } rows[] = {
        {"bad descriptor", 0, 1, false, {}, false, nullptr, false, 5008},
        {"no record", -2, 1, false, {}, false, nullptr, true, 5008},
        {"version 0", -2, 0, false, {}, false, nullptr, false, 5045},
        {"version 4", -2, 4, false, {}, false, nullptr, false, 5045},
        {"tag without path", -2, 1, false, {}, true, nullptr, false, 5008},
        {"path without su", -2, 1, true, {nullptr, pn}, false, nullptr, false, 5008},
        {"path without name", -2, 1, true, {su, nullptr}, false, nullptr, false, 5008},
        {"path that climbs", -2, 1, true, {su, "../other/f"}, false, nullptr, false, 5008},
        {"tag with empty su", -2, 1, true, {empty, nullptr}, true, nullptr, false, 5008},
        {"tag with null su", -2, 1, true, {nullptr, nullptr}, true, nullptr, false, 5008},
        {"tag with a path name", -2, 1, true, {su, pn}, true, nullptr, false, 5008},
        {"tag string of 256", -2, 1, true, {su, nullptr}, true, t256.c_str(), false, 5008},
        {"tag string of 255", -2, 1, true, {su, empty}, true, t255.c_str(), false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        info->calls.clear();
        qzp_stream_counts_t sc{};
        sc.version = r.version;
        qzp_path_t p = r.path;
        qzp_file_tag_t tag{5, r.tag_string};
        int rc = qzp_get_file_stream_info(r.connd == -2 ? conn : r.connd, r.has_path ? &p : nullptr,
                                          r.has_tag ? &tag : nullptr, r.null_record ? nullptr : &sc);
        EXPECT_EQ(rc, r.want);
        // A refused call must not have reached the core at all; the one accepted row makes exactly
        // one call.
        EXPECT_EQ(info->calls.size(), r.want == 0 ? 1u : 0u);
    }
}

TEST_F(InfoTest, StreamInfoVersionsWriteOnlyTheirFields)
{
    // Version 1 and 2 callers may pass shorter records: what lies past
    // their version stays as it was.
    for (qz_uint32_t v = 1; v <= 3; v++) {
        SCOPED_TRACE(v);
        qzp_stream_counts_t sc;
        // The pattern makes untouched fields visible: after a version 1 call, c14 must still read
        // 0xEEEEEEEE. The version is set after the fill, or it would be overwritten too.
        std::memset(&sc, 0xEE, sizeof(sc));
        sc.version = v;
        ASSERT_EQ(qzp_get_file_stream_info(conn, nullptr, nullptr, &sc), 0);
        EXPECT_EQ(sc.version, v);
        EXPECT_EQ(sc.counts.counts[0], 0u);
        EXPECT_EQ(sc.counts.counts[13], 130u);
        // Word 14 is left out of the array, so e0 is word 15 and e4 is word 19: 150 + 190 = 340.
        // In the same way e1 and e5 are words 16 and 20, which gives 360.
        EXPECT_EQ(sc.counts.counts[14], 150u + 190u);  // e0 + e4
        EXPECT_EQ(sc.counts.counts[15], 160u + 200u);  // e1 + e5
        EXPECT_EQ(sc.counts.counts[16], 210u);
        EXPECT_EQ(sc.counts.counts[17], 220u);
        // Word 14 turns up here from version 2 on, together with e8, which is word 23. The node's
        // number and name need version 3.
        EXPECT_EQ(sc.c14, v >= 2 ? 140u : 0xEEEEEEEEu);
        EXPECT_EQ(sc.e8, v >= 2 ? 230u : 0xEEEEEEEEu);
        EXPECT_EQ(sc.node_id, v == 3 ? 7u : 0xEEEEEEEEu);
        if (v == 3)
            EXPECT_STREQ(sc.node_name, "node-seven");
        else
            EXPECT_EQ(static_cast<unsigned char>(sc.node_name[0]), 0xEEu);
    }
    // A node name that fills its field comes back terminated.
    std::memset(info->node.name, 'n', sizeof(info->node.name));
    qzp_stream_counts_t sc{};
    sc.version = 3;
    ASSERT_EQ(qzp_get_file_stream_info(conn, nullptr, nullptr, &sc), 0);
    EXPECT_EQ(std::string(sc.node_name), std::string(63, 'n'));
}

TEST_F(InfoTest, StreamInfoByConnectionPathOrTag)
{
    // Read before the entries change, for comparison with the first recorded call.
    const qz_int32_t cd0 = first_cd();
    // Entry 0 keeps its real number and entry 1 becomes 5, so the recorded number shows which of
    // the two a call used.
    set_entries(5, 1);
    qzp_stream_counts_t sc{};
    sc.version = 3;
    // Neither: the connection's first entry, not the current one.
    ASSERT_EQ(qzp_get_file_stream_info(conn, nullptr, nullptr, &sc), 0);
    qzp_path_t p{"su1", "dir/f"};
    ASSERT_EQ(qzp_get_file_stream_info(conn, &p, nullptr, &sc), 0);
    qzp_path_t su_only{"su1", nullptr}, su_empty{"su1", ""};
    // The numeric value is used when the text is null or empty, so 42 and 43 arrive as they are.
    // With a text the number is ignored: the call carries the 48-bit hash of "abc" and not 44.
    qzp_file_tag_t by_value{42, nullptr}, empty_text{43, ""}, by_text{44, "abc"};
    ASSERT_EQ(qzp_get_file_stream_info(conn, &su_only, &by_value, &sc), 0);
    ASSERT_EQ(qzp_get_file_stream_info(conn, &su_empty, &empty_text, &sc), 0);
    ASSERT_EQ(qzp_get_file_stream_info(conn, &su_only, &by_text, &sc), 0);
    EXPECT_EQ(info->calls, (std::vector<std::string>{
                               "node_id " + std::to_string(cd0),
                               "stream_info 5 1 path su1/dir/f",
                               "stream_info 5 1 tag=42 su1",
                               "stream_info 5 1 tag=43 su1",
                               "stream_info 5 1 tag=" + std::to_string(qzcl_djb2_hash48("abc")) + " su1",
                           }));
    EXPECT_EQ(sc.node_id, 7u);

    // Errors from below come back unchanged. This one stays set for the next call too, so the 5010
    // there shows that a call on the connection alone fails through node_id.
    info->fail["stream_info"] = 5057;
    EXPECT_EQ(qzp_get_file_stream_info(conn, &p, nullptr, &sc), 5057);
    info->fail["node_id"] = 5010;
    EXPECT_EQ(qzp_get_file_stream_info(conn, nullptr, nullptr, &sc), 5010);
}

TEST_F(InfoTest, FileLocation)
{
    // 3 + 1010 + 16 = 1029, which is past the largest sum allowed, 1024.
    std::string long_name(1010, 'x');  // with "su1" and 16: beyond 1,024
    struct row {
        const char *what;
        qzp_descriptor_t connd;
        bool has_path;
        qzp_path_t path;
        bool has_out;
    } bad[] = {
        {"bad descriptor", 0, true, {"su1", "f"}, true},
        {"no path", -2, false, {}, true},
        {"no su", -2, true, {nullptr, "f"}, true},
        {"no name", -2, true, {"su1", nullptr}, true},
        {"too long", -2, true, {"su1", long_name.c_str()}, true},
        {"climbs", -2, true, {"..", "f"}, true},
        {"no record", -2, true, {"su1", "f"}, false},
    };
    for (const row &r : bad) {
        SCOPED_TRACE(r.what);
        qzp_file_location_t loc{};
        qzp_path_t p = r.path;
        EXPECT_EQ(qzp_get_file_location(r.connd == -2 ? conn : r.connd, r.has_path ? &p : nullptr,
                                        r.has_out ? &loc : nullptr),
                  5008);
    }
    // Checked once behind the loop, which is enough because no row is meant to get through.
    EXPECT_TRUE(info->calls.empty());

    // Makes entry 1 the current one with number 6; the recorded call must carry that number, as a
    // location is asked for by path.
    set_entries(6, 1);
    qzp_path_t p{"su1", "d/f"};
    qzp_file_location_t loc;
    // Filled with non-zero bytes so that the string checks depend on terminators written by the
    // call.
    std::memset(&loc, 0xEE, sizeof(loc));
    ASSERT_EQ(qzp_get_file_location(conn, &p, &loc), 0);
    EXPECT_EQ(info->calls, (std::vector<std::string>{"location 6 su1/d/f"}));
    EXPECT_EQ(loc.is_local, 1u);
    EXPECT_STREQ(loc.location_1, "10.0.0.1");
    EXPECT_STREQ(loc.location_2, "10.0.0.1");

    // The assignment sets the whole record, so the fill of md_node has to follow it. The two names
    // go to location_1 and location_2, and the one without an end is cut to 63 characters.
    info->location = qzcl_file_location_t{0, "node-a", ""};
    std::memset(info->location.md_node, 'm', sizeof(info->location.md_node));  // unterminated
    ASSERT_EQ(qzp_get_file_location(conn, &p, &loc), 0);
    EXPECT_EQ(loc.is_local, 0u);
    EXPECT_STREQ(loc.location_1, "node-a");
    EXPECT_EQ(std::string(loc.location_2), std::string(63, 'm'));

    info->fail["location"] = 5075;
    EXPECT_EQ(qzp_get_file_location(conn, &p, &loc), 5075);
}

// Needs no connection: the name is put together from the key, the host and the application text
// alone.
TEST(RegistryName, ClientLibraryKeyCarriesHostAndApplication)
{
    const std::string key = "protocol.ksv.d4.client_library_pathname";
    // Total = key + host + info + 4 for the two separators.
    std::string host_1019(1024 - 4 - key.size() - 1 - 1, 'h');  // total 1023
    // The key has 39 characters, so host_1019 holds 979: 39 + 979 + 1 + 4 = 1023 still fits. One
    // more makes 1024, and the function then gives back the bare key instead of a shortened name.
    std::string host_1020 = host_1019 + "h";                     // total 1024
    // Keys that begin with the library key are extended, also with an ending such as ".x64"; a
    // shorter key or a different one is returned as it is. A null host and a null or empty
    // application text are replaced by fixed words.
    struct row {
        std::string key;
        const char *host;
        const char *info;
        std::string want;
    } rows[] = {
        {key, "h1", "app 1", key + "::h1::app 1"},
        {key + ".x64", "h1", "app 1", key + ".x64::h1::app 1"},
        {key, nullptr, "app 1", key + "::Hostname Unknown::app 1"},
        {key, "h1", "", key + "::h1::Application Unknown"},
        {key, "h1", nullptr, key + "::h1::Application Unknown"},
        {key, host_1019.c_str(), "a", key + "::" + host_1019 + "::a"},
        {key, host_1020.c_str(), "a", key},
        {"protocol.ksv.d4.client_library", "h1", "app", "protocol.ksv.d4.client_library"},
        {"other.key", "h1", "app", "other.key"},
    };
    for (const row &r : rows) {
        // Cut to 80 characters because two of the rows work with names close to a thousand.
        SCOPED_TRACE(r.want.substr(0, 80));
        char out[QZPI_REG_NAME_LEN];
        _qzpi_registry_attr_name(r.key.c_str(), r.host, r.info, out);
        EXPECT_EQ(std::string(out), r.want);
    }
    // cl_info is read within its 128-byte field only.
    char info[128];
    // All 128 bytes are set, so there is no zero to stop at and only the field's length can end
    // the read.
    std::memset(info, 'i', sizeof(info));
    char out[QZPI_REG_NAME_LEN];
    _qzpi_registry_attr_name(key.c_str(), "h", info, out);
    EXPECT_EQ(std::string(out), key + "::h::" + std::string(128, 'i'));
}

TEST_F(InfoTest, RegistryValueChecksAndTheValueBlock)
{
    // A marker that is never followed. It tells two outcomes apart: a refused argument leaves the
    // pointer alone, while a lookup that fails sets it to null.
    char *value = reinterpret_cast<char *>(1);
    std::string k256(256, 'k'), k257(257, 'k');
    EXPECT_EQ(qzpi_get_registry_value(0, "k", &value), 5008);
    EXPECT_EQ(qzpi_get_registry_value(conn, nullptr, &value), 5008);
    EXPECT_EQ(qzpi_get_registry_value(conn, "k", nullptr), 5008);
    EXPECT_EQ(qzpi_get_registry_value(conn, k257.c_str(), &value), 5008);
    EXPECT_TRUE(meta->calls.empty());
    EXPECT_EQ(value, reinterpret_cast<char *>(1));

    // The attributes are kept under -1 in place of a file's number, which is also what the
    // recorded get_xattr call shows. 256 characters is the longest key accepted.
    meta->fd_xattrs[-1][k256] = "v256";
    ASSERT_EQ(qzpi_get_registry_value(conn, k256.c_str(), &value), 0);
    EXPECT_STREQ(value, "v256");
    EXPECT_EQ(qzpi_free(value), 0);

    // The attribute's bytes come back as a terminated text.
    const std::string lib = "protocol.ksv.d4.client_library_pathname";
    const std::string name = lib + "::" + host_name() + "::backup app 1.0";
    // The length 8 covers just the visible characters, so the stored bytes have no terminator and
    // the library has to add it.
    meta->fd_xattrs[-1][name] = std::string("C:\\lib\\x", 8);
    meta->calls.clear();
    ASSERT_EQ(qzpi_get_registry_value(conn, lib.c_str(), &value), 0);
    // The request goes to the connection's first entry and carries the extended name, not the key
    // the caller gave.
    EXPECT_EQ(meta->calls, (std::vector<std::string>{"get_xattr " + std::to_string(first_cd()) + " -1 " + name}));
    EXPECT_STREQ(value, "C:\\lib\\x");
    EXPECT_EQ(qzpi_free(value), 0);

    value = reinterpret_cast<char *>(1);
    EXPECT_EQ(qzpi_get_registry_value(conn, "absent", &value), 5189);
    EXPECT_EQ(value, nullptr);
}

// The application text is given when the instance is made, so the test has to take down the
// connection and the instance and build both again with an empty text.
TEST_F(InfoTest, RegistryValueOfAnUnnamedApplication)
{
    ASSERT_EQ(qzp_disconnect(conn), 0);
    forget(conn);
    ASSERT_EQ(qzp_instance_destroy(inst), 0);
    make_instance(3, "");
    qzp_conn_config_t c = v5();
    // Stored in the fixture's conn again, so that the teardown finds the new connection there.
    ASSERT_EQ(connect5(&c, &conn), 0);
    const std::string lib = "protocol.ksv.d4.client_library_pathname";
    // Stored only under the replacement words, so finding the value proves that the empty text was
    // replaced.
    meta->fd_xattrs[-1][lib + "::" + host_name() + "::Application Unknown"] = "/opt/lib";
    char *value = nullptr;
    ASSERT_EQ(qzpi_get_registry_value(conn, lib.c_str(), &value), 0);
    EXPECT_STREQ(value, "/opt/lib");
    qzpi_free(value);
}

}  // namespace
