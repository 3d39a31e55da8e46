// Extended attributes, the placement tag and metadata tags through the
// whole library against the simulated appliance.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_meta.h"
#include "qzp_api_sim_fixture.h"

namespace {

using namespace qzp_api_sim;

// Runs attribute and tag calls through a real connection and then compares the library's answer
// with what the simulated appliance holds. The fixture first adjusts the appliance's options and
// fills its file system with the directory su1, then logs in as a user; the tests work below that
// directory. A test looks at or changes the appliance's state directly, under the mutex of the
// part it touches, and lets go of it before the next library call. Values the library returns are
// blocks the test frees with qzpi_free.
class XattrSim : public ApiSim {
protected:
    XattrSim() : ApiSim("qzp_xattr_sim_test", false) {}
    // The appliance announces metadata tags (capability bit 28).
    void tune(qzsim::options &o) override
    {
        // front() on an empty vector is undefined, so a zero word is added first. The bit is then
        // ORed in, which keeps the capabilities already there.
        if (o.prof.capabilities.empty())
            o.prof.capabilities.push_back(0);
        o.prof.capabilities.front() |= 0x10000000u;
    }
    void populate() override
    {
        // The new directory is linked under the export's root with mode 0777, so the ordinary user
        // that SetUp logs in can create files in it.
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        f.link(f.get(f.export_id), "su1", f.create(qzsim::T_DIR, 0777, 0, 0));
    }
    void SetUp() override
    {
        ApiSim::SetUp();
        // A failed ASSERT in the base SetUp returns from that function alone. Without this check
        // the connect would go on with a fixture that is not ready.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(qzp_connect_with_user_pwd(inst, kHost, "col1", "alice", "correct horse", &conn), 0);
    }
    qzp_path_t at(const char *name)
    {
        // The returned path points into the kept string. A deque does not move its elements when
        // it grows at the end, so paths handed out earlier stay valid; a vector could move them.
        keep.emplace_back(name);
        return qzp_path_t{su.data(), keep.back().data()};
    }
    // The appliance's attributes of the file su1/name.
    std::map<std::string, std::vector<std::uint8_t>> attrs_of(const char *name)
    {
        // The file's id is looked up under the file system's lock, and that lock is released
        // before the metadata lock is taken, so the two are not held together here. An unknown
        // name gives an empty map.
        std::uint64_t id = 0;
        {
            qzsim::fs &f = srv->namespace_();
            std::lock_guard<std::mutex> g(f.mu);
            qzsim::node *n = nullptr;
            if (f.walk(std::string("/data/col1/su1/") + name, &n) != qzsim::S_OK)
                return {};
            id = n->fileid;
        }
        qzsim::meta_state &m = qzsim::meta(*srv);
        std::lock_guard<std::mutex> g(m.mu);
        // Returned as a copy, so the caller can search it without the lock. The lookup adds an
        // empty entry for a file that has no attributes yet.
        return m.s.xattrs[id];
    }
    std::string su = "su1";
    std::deque<std::string> keep;
};

TEST_F(XattrSim, AttributesAndThePlacementTag)
{
    qzp_path_t p = at("f");
    qzp_descriptor_t fd = -1;
    ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_CREAT | QZP_O_RDWR, 0644, &fd), 0);
    std::string name = "user.note";
    char val[] = "hello";
    // The size of 5 leaves the terminator out. The value comes back as a pointer and a length, so
    // it is turned into a string by its length.
    qzp_xattr_t x{name.data(), val, 5};
    ASSERT_EQ(qzp_set_file_xattr(fd, &x, 0), 0);
    qzp_xattr_t g{name.data(), nullptr, 0};
    ASSERT_EQ(qzp_get_file_xattr(fd, &g), 0);
    EXPECT_EQ(std::string(static_cast<char *>(g.attr_val), g.attr_size), "hello");
    qzpi_free(g.attr_val);

    // 42 goes as its text and terminator, comes back as 8 bytes.
    std::string znl = "DM_QZP_ZNL_TAG";
    uint64_t tag = 42;
    qzp_xattr_t z{znl.data(), &tag, 8};
    ASSERT_EQ(qzp_set_file_xattr(fd, &z, 0), 0);
    auto held = attrs_of("f");
    EXPECT_EQ(held[znl], (std::vector<std::uint8_t>{'4', '2', 0}));
    qzp_xattr_t zg{znl.data(), nullptr, 0};
    ASSERT_EQ(qzp_get_file_xattr(fd, &zg), 0);
    ASSERT_EQ(zg.attr_size, 8u);
    uint64_t back = 0;
    std::memcpy(&back, zg.attr_val, 8);
    EXPECT_EQ(back, 42u);
    qzpi_free(zg.attr_val);

    // 2^64 is no u64.
    {
        qzsim::meta_state &m = qzsim::meta(*srv);
        // The stored text is replaced behind the library's back, in whichever file holds the tag.
        // sizeof includes the terminator, so the 20 digits are stored as 21 bytes and just the
        // value is out of range.
        std::lock_guard<std::mutex> gm(m.mu);
        for (auto &[id, a] : m.s.xattrs)
            if (a.count(znl) != 0) {
                const char big[] = "18446744073709551616";
                a[znl].assign(big, big + sizeof big);
            }
    }
    qzp_xattr_t zb{znl.data(), nullptr, 0};
    EXPECT_EQ(qzp_get_file_xattr(fd, &zb), 5025);

    ASSERT_EQ(qzp_delete_file_xattr(fd, &x), 0);
    EXPECT_EQ(attrs_of("f").count(name), 0u);
    ASSERT_EQ(qzp_close_file(fd), 0);

    // By path, and the segment type the two block-size attributes give.
    uint32_t type = 9;
    ASSERT_EQ(qzp_get_file_segment_type(conn, &p, &type), 0);
    EXPECT_EQ(type, 0u);
    std::string a4k = "fm_fss_attr_4k";
    char one[] = "1";
    qzp_xattr_t s4{a4k.data(), one, 1};
    ASSERT_EQ(qzp_set_file_xattr_by_pathname(conn, &p, &s4, 0), 0);
    ASSERT_EQ(qzp_get_file_segment_type(conn, &p, &type), 0);
    EXPECT_EQ(type, 1u);
    qzp_xattr_t g4{a4k.data(), nullptr, 0};
    ASSERT_EQ(qzp_get_file_xattr_by_pathname(conn, &p, &g4), 0);
    EXPECT_EQ(std::string(static_cast<char *>(g4.attr_val), g4.attr_size), "1");
    qzpi_free(g4.attr_val);

    std::string tc = "QZP_SPECIAL_XATTR_TOKEN_CLASS";
    qzp_xattr_t gen{tc.data(), nullptr, 0};
    ASSERT_EQ(qzp_generate_xattr_value(conn, &gen), 0);
    EXPECT_EQ(std::string(static_cast<char *>(gen.attr_val), gen.attr_size), "gen");
    qzpi_free(gen.attr_val);
}

// A create with a tag string sets the file's placement tag on the appliance.
TEST_F(XattrSim, CreateSetsThePlacementTagString)
{
    qzp_path_t p = at("tagged");
    qzp_attr_config_t ac{};
    ac.file_attr_flag = QZP_ATTR_TAG_STRING;
    std::strcpy(ac.tag_string, "rack7");
    qzp_descriptor_t fd = -1;
    ASSERT_EQ(qzp_open_file_ext(conn, &p, QZP_O_CREAT | QZP_O_WRITE, 0x40000000u, -2, 1, &ac, &fd), 0);
    ASSERT_EQ(qzp_close_file(fd), 0);
    qzsim::meta_state &m = qzsim::meta(*srv);
    std::lock_guard<std::mutex> g(m.mu);
    // Tags are kept under the path, not the file's id. If none had been set, the lookup would
    // create an empty set and the check below would fail.
    const auto &tags = m.s.tags["su1/tagged"];
    auto it = tags.find("qz-placement-tag-string");
    ASSERT_NE(it, tags.end());
    // The string is stored with its terminator: five letters and a zero, six bytes.
    EXPECT_EQ(it->second.type, 2u);
    EXPECT_EQ(it->second.bytes, (std::vector<std::uint8_t>{'r', 'a', 'c', 'k', '7', 0}));
}

// Tags set from the caller's stack come back as the library's; the
// caller's own tags are never freed.
TEST_F(XattrSim, TagsRoundTrip)
{
    char text[] = "blue";
    char blob[] = {9, 8, 7, 6};
    qzp_mdtag_t in[3] = {};
    std::strcpy(in[0].name, "count");
    in[0].type = QZP_MDTAG_TYPE_INT;
    // Larger than 2^32, so a value cut to 32 bits on the way would be noticed.
    in[0].int_value = 12345678901ull;
    std::strcpy(in[1].name, "color");
    in[1].type = QZP_MDTAG_TYPE_STRING;
    in[1].str_value = text;
    std::strcpy(in[2].name, "raw");
    in[2].type = QZP_MDTAG_TYPE_BLOB;
    in[2].blob_value = blob;
    in[2].blob_len = 4;
    qzp_tagset_t set{1, 3, in};
    // A null path_name makes su1 itself the target instead of a file in it.
    qzp_path_t unit{su.data(), nullptr};
    ASSERT_EQ(qzp_mdtag_set(conn, &unit, 2, &set), 0);
    EXPECT_STREQ(text, "blue");
    // A successful call may put the answer's array in place of the caller's. The array on the
    // stack must not be passed to qzpi_free, so the pointers are compared first.
    if (set.tags != in)
        qzpi_free(set.tags);

    qzp_tagset_t out{1, 0, nullptr};
    uint64_t more = 0;
    ASSERT_EQ(qzp_mdtag_get(conn, &unit, 2, &out, &more), 0);
    ASSERT_EQ(out.num_tags, 3u);
    // Looked up by name, so the test does not depend on the order of the answer. The map's size of
    // 3 also shows that no name came twice.
    std::map<std::string, const qzp_mdtag_t *> by;
    for (uint32_t i = 0; i < out.num_tags; i++)
        by[out.tags[i].name] = &out.tags[i];
    ASSERT_EQ(by.size(), 3u);
    EXPECT_EQ(by["count"]->int_value, 12345678901ull);
    EXPECT_STREQ(by["color"]->str_value, "blue");
    ASSERT_EQ(by["raw"]->blob_len, 4u);
    EXPECT_EQ(std::memcmp(by["raw"]->blob_value, blob, 4), 0);
    // Each string and blob is a block of its own, and its pointer sits in the array, so these are
    // freed before the array is. An integer tag has nothing to free.
    for (uint32_t i = 0; i < out.num_tags; i++) {
        if (out.tags[i].type == QZP_MDTAG_TYPE_STRING)
            qzpi_free(out.tags[i].str_value);
        if (out.tags[i].type == QZP_MDTAG_TYPE_BLOB)
            qzpi_free(out.tags[i].blob_value);
    }
    qzpi_free(out.tags);

    // Remove one by name; a list then names the other two.
    qzp_mdtag_t rm{};
    std::strcpy(rm.name, "color");
    qzp_tagset_t rs{1, 1, &rm};
    ASSERT_EQ(qzp_mdtag_remove(conn, &unit, 2, &rs), 0);
    qzp_tagset_t ls{1, 0, nullptr};
    ASSERT_EQ(qzp_mdtag_list(conn, &unit, 2, &ls, &more), 0);
    EXPECT_EQ(ls.num_tags, 2u);
    qzpi_free(ls.tags);

    {
        // Tag support is switched off on the appliance while the connection stays open. The next
        // list then gives 5045.
        qzsim::meta_state &m = qzsim::meta(*srv);
        std::lock_guard<std::mutex> g(m.mu);
        m.s.mdtag_capable = false;
    }
    qzp_tagset_t none{1, 0, nullptr};
    EXPECT_EQ(qzp_mdtag_list(conn, &unit, 2, &none, &more), 5045);
}

}  // namespace
