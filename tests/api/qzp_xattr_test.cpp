// Extended attributes, segment types and metadata tags on the core double.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qzp_plugin_test_env.h"
#include "support/qzp_core_fake_meta.h"
#include "support/qzp_core_fake_paths.h"

namespace {

// Checks argument limits, value conversion and ownership of returned blocks for attribute and tag
// calls. XattrTest opens one file and keeps the library's descriptor for calls and the core's for
// finding the stored value in the double. Its double logs attribute calls as text lines in calls
// and tag operations as records in tag_ops, so an empty list shows that a request was refused
// before it was sent. TagTest adds the two kinds of target, a whole su1 and a file within it.
// Prepared answers and failures are set on mf before the call they are meant for.
char *c(std::string &s) { return s.data(); }

class XattrTest : public qzp_test::ConnectedTest {
protected:
    void SetUp() override
    {
        // The doubles are reset before the open, and mf is taken from that reset. cfd is read from
        // the last recorded open, which is the one just made.
        ConnectedTest::SetUp();
        qzp_paths_fake_reset();
        mf = &qzp_meta_fake_reset();
        std::string su = "su1", n = "f";
        qzp_path_t p{c(su), c(n)};
        ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_CREAT | QZP_O_WRITE, 0644, &fd), 0);
        cfd = fake->opens.back().dfd;
    }
    // The file is closed before the doubles are reset and the connection goes, and the reset drops
    // prepared failures, so they do not reach the next test.
    void TearDown() override
    {
        (void)qzp_close_file(fd);
        qzp_meta_fake_reset();
        qzp_paths_fake_reset();
        ConnectedTest::TearDown();
    }
    qzp_meta_fake *mf = nullptr;
    qzp_descriptor_t fd = -1;
    qz_int32_t cfd = -1;
};

// The descriptor exports' limits: all refused before any call below.
TEST_F(XattrTest, DescriptorLimits)
{
    std::string n1024(1024, 'n'), n1025(1025, 'n');
    // One byte more than the largest accepted value, so even the row with size 1,025 describes
    // memory that exists.
    char val[1025] = {};
    struct row {
        const char *what;
        char *name;
        size_t size;
        uint32_t in_flags;
        int rc;
    } rows[] = {
        {"name of 1,024", n1024.data(), 4, 0, 0},  {"name of 1,025", n1025.data(), 4, 0, 5008},
        {"size 1,024", n1024.data(), 1024, 1, 0}, {"size 1,025", n1024.data(), 1025, 0, 5008},
        {"in_flags 2", n1024.data(), 4, 2, 5008},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Cleared per row, so the count tells for this row alone whether the request was sent: one
        // call on success, none on a refusal.
        mf->calls.clear();
        qzp_xattr_t x{r.name, val, r.size};
        EXPECT_EQ(qzp_set_file_xattr(fd, &x, r.in_flags), r.rc);
        EXPECT_EQ(mf->calls.size(), r.rc == 0 ? 1u : 0u);
    }
    qzp_xattr_t nulls{nullptr, val, 4};
    EXPECT_EQ(qzp_set_file_xattr(fd, &nulls, 0), 5008);
    qzp_xattr_t noval{n1024.data(), nullptr, 4};
    EXPECT_EQ(qzp_set_file_xattr(fd, &noval, 0), 5008);
    // The name limit holds for get and delete as well. The null value is no obstacle there: the
    // delete further down succeeds with one.
    qzp_xattr_t longget{n1025.data(), nullptr, 0};
    EXPECT_EQ(qzp_get_file_xattr(fd, &longget), 5008);
    EXPECT_EQ(qzp_delete_file_xattr(fd, &longget), 5008);
    EXPECT_EQ(qzp_set_file_xattr(conn, &noval, 0), 5008) << "a connection is no file";
    mf->calls.clear();
    qzp_xattr_t del{n1024.data(), nullptr, 0};
    EXPECT_EQ(qzp_delete_file_xattr(fd, &del), 0);
    EXPECT_EQ(mf->calls, std::vector<std::string>{"delete_xattr 0 " + std::to_string(cfd) + " " + n1024});
}

TEST_F(XattrTest, ValueRoundTripIsTheLibrarysBlock)
{
    std::string name = "user.x";
    // The zero in the middle shows that the length decides and not a terminator: a copy made as a
    // C string would store one byte.
    char val[] = {'a', 0, 'b'};
    qzp_xattr_t x{c(name), val, sizeof val};
    ASSERT_EQ(qzp_set_file_xattr(fd, &x, 1), 0);
    EXPECT_EQ(mf->fd_xattrs[cfd][name], std::string(val, 3));
    qzp_xattr_t g{c(name), nullptr, 0};
    ASSERT_EQ(qzp_get_file_xattr(fd, &g), 0);
    ASSERT_EQ(g.attr_size, 3u);
    EXPECT_EQ(std::memcmp(g.attr_val, val, 3), 0);
    // The value is in a block of the library's own, which the caller has to free; it is not the
    // buffer that was passed to set.
    EXPECT_NE(g.attr_val, static_cast<void *>(val));
    EXPECT_EQ(qzpi_free(g.attr_val), 0);
    // An attribute that is not there gives 5189 and leaves the value pointer null, so there is
    // nothing to free.
    std::string missing = "user.none";
    qzp_xattr_t m{c(missing), nullptr, 0};
    EXPECT_EQ(qzp_get_file_xattr(fd, &m), 5189);
    EXPECT_EQ(m.attr_val, nullptr);
}

// The placement tag travels as its decimal text and comes back as the
// 8-byte number in a block of its own (ASan sees a read past a 3-byte one).
TEST_F(XattrTest, PlacementTag)
{
    std::string name = "DM_QZP_ZNL_TAG";
    uint64_t v = 42;
    qzp_xattr_t x{c(name), &v, 8};
    ASSERT_EQ(qzp_set_file_xattr(fd, &x, 0), 0);
    EXPECT_EQ(mf->fd_xattrs[cfd][name], std::string("42\0", 3));
    // The call line ends with the size and the flags. The size sent is 3, the length of the text
    // with its terminator, and not the 8 bytes the caller passed.
    EXPECT_NE(mf->calls.back().find(" 3 0"), std::string::npos) << mf->calls.back();
    qzp_xattr_t g{c(name), nullptr, 0};
    ASSERT_EQ(qzp_get_file_xattr(fd, &g), 0);
    ASSERT_EQ(g.attr_size, 8u);
    uint64_t back = 0;
    std::memcpy(&back, g.attr_val, 8);
    EXPECT_EQ(back, 42u);
    qzpi_free(g.attr_val);

    // The tag has to be given as a full 8-byte number; with 4 bytes it is refused before any call.
    qzp_xattr_t four{c(name), &v, 4};
    mf->calls.clear();
    EXPECT_EQ(qzp_set_file_xattr(fd, &four, 0), 5008);
    EXPECT_TRUE(mf->calls.empty());

    // Texts that are no whole decimal u64 within their size.
    struct row {
        // Stored texts are built with an explicit length where a zero byte matters. In the row
        // with 4, zero, 2 the literal is in two parts, because "\02" in one piece would be read as
        // a single octal escape. A terminator is optional: "42" without one is accepted, but
        // digits after a zero are not.
        std::string stored;
        int rc;
        uint64_t value;
    } rows[] = {
        {std::string("18446744073709551615\0", 21), 0, ~0ull},
        {"18446744073709551616", 5025, 0},  // 2^64
        {"42", 0, 42},
        {std::string("4\0" "2", 3), 5025, 0},
        {"4x", 5025, 0},
        {std::string("\0", 1), 5025, 0},
        {"-1", 5025, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.stored);
        // Written straight into the double's store, since the library's own set would not produce
        // the malformed texts.
        mf->fd_xattrs[cfd][name] = r.stored;
        qzp_xattr_t t{c(name), nullptr, 0};
        ASSERT_EQ(qzp_get_file_xattr(fd, &t), r.rc);
        if (r.rc == 0) {
            ASSERT_EQ(t.attr_size, 8u);
            std::memcpy(&back, t.attr_val, 8);
            EXPECT_EQ(back, r.value);
            qzpi_free(t.attr_val);
        } else {
            // After a refused conversion the result is empty, so the block that held the text is
            // not handed to the caller.
            EXPECT_EQ(t.attr_val, nullptr);
            EXPECT_EQ(t.attr_size, 0u);
        }
    }
}

TEST_F(XattrTest, ByPathLimitsAndCalls)
{
    std::string su = "su1", pn = "d/f", name = "user.p";
    qzp_path_t p{c(su), c(pn)};
    char val[] = "vv";
    qzp_xattr_t x{c(name), val, 2};
    ASSERT_EQ(qzp_set_file_xattr_by_pathname(conn, &p, &x, 1), 0);
    EXPECT_EQ(mf->calls.back(), "set_xattr_path 0 su1/d/f user.p 2 1");
    qzp_xattr_t g{c(name), nullptr, 0};
    ASSERT_EQ(qzp_get_file_xattr_by_pathname(conn, &p, &g), 0);
    EXPECT_EQ(std::string(static_cast<char *>(g.attr_val), g.attr_size), "vv");
    qzpi_free(g.attr_val);

    // By path the name limit is one lower than by descriptor: 1,023 characters pass and 1,024 do
    // not.
    std::string n1023(1023, 'n'), n1024(1024, 'n'), dots = "a/../b";
    qzp_path_t climb{c(su), c(dots)};
    struct row {
        const char *what;
        // The path is a pointer so that a row can also pass none. The refused rows break one rule
        // each and keep the other arguments valid, so the refusal can be tied to that rule.
        qzp_path_t *path;
        char *name;
        size_t size;
        uint32_t flags;
        int rc;
    } rows[] = {
        {"name of 1,023", &p, n1023.data(), 2, 0, 0},   {"name of 1,024", &p, n1024.data(), 2, 0, 5008},
        {"size 1,025", &p, n1023.data(), 1025, 0, 5008}, {"in_flags 2", &p, n1023.data(), 2, 2, 5008},
        {"climbing path", &climb, n1023.data(), 2, 0, 5008}, {"no path", nullptr, n1023.data(), 2, 0, 5008},
    };
    // Large enough for the biggest size in the rows, so the 1,025 row is refused for its size and
    // not for a short buffer.
    std::vector<char> big(1025, 'v');
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mf->calls.clear();
        qzp_xattr_t t{r.name, big.data(), r.size};
        EXPECT_EQ(qzp_set_file_xattr_by_pathname(conn, r.path, &t, r.flags), r.rc);
        EXPECT_EQ(mf->calls.size(), r.rc == 0 ? 1u : 0u);
    }
    EXPECT_EQ(qzp_set_file_xattr_by_pathname(conn, &p, nullptr, 0), 5008);
    // The same limit of 1,023 holds when reading by path.
    qzp_xattr_t longname{n1024.data(), nullptr, 0};
    EXPECT_EQ(qzp_get_file_xattr_by_pathname(conn, &p, &longname), 5008);
}

TEST_F(XattrTest, GenerateOnlyTheTokenClass)
{
    std::string other = "user.x", token = "QZP_SPECIAL_XATTR_TOKEN_CLASS";
    qzp_xattr_t x{c(other), nullptr, 0};
    // The refusal depends on the name alone, and the check below shows that the double was not
    // asked.
    EXPECT_EQ(qzp_generate_xattr_value(conn, &x), 5008);
    EXPECT_TRUE(mf->calls.empty());
    qzp_xattr_t t{c(token), nullptr, 0};
    ASSERT_EQ(qzp_generate_xattr_value(conn, &t), 0);
    EXPECT_EQ(std::string(static_cast<char *>(t.attr_val), t.attr_size), "generated-value");
    qzpi_free(t.attr_val);
}

TEST_F(XattrTest, SegmentTypes)
{
    std::string su = "su1", pn = "f";
    qzp_path_t p{c(su), c(pn)};
    // The 8k attribute decides first: with it the type is 2 whether or not the 4k one is there.
    // The 4k attribute alone gives 1, and neither gives 0, so an absent attribute is not an error
    // here.
    struct row {
        bool has8k, has4k;
        uint32_t type;
    } rows[] = {{true, true, 2}, {true, false, 2}, {false, true, 1}, {false, false, 0}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        mf->path_xattrs.clear();
        if (r.has8k)
            mf->path_xattrs["su1/f"]["fm_fss_attr_8k"] = "1";
        if (r.has4k)
            mf->path_xattrs["su1/f"]["fm_fss_attr_4k"] = "1";
        uint32_t t = 99;
        EXPECT_EQ(qzp_get_file_segment_type(conn, &p, &t), 0);
        EXPECT_EQ(t, r.type);
    }
    // Another failure is not taken for an absent attribute: 5009 is passed on, and the caller's
    // variable keeps its 99.
    mf->fail["get_xattr_path"] = 5009;
    uint32_t t = 99;
    EXPECT_EQ(qzp_get_file_segment_type(conn, &p, &t), 5009);
    EXPECT_EQ(t, 99u);
    EXPECT_EQ(qzp_get_file_segment_type(conn, &p, nullptr), 5008);
}

// ---- tags ----

class TagTest : public XattrTest {
protected:
    // A null path_name means su1 as a whole. Both functions point into strings that are members,
    // so the paths stay valid for the whole test.
    qzp_path_t unit() { return qzp_path_t{su.data(), nullptr}; }
    qzp_path_t file() { return qzp_path_t{su.data(), pn.data()}; }
    std::string su = "su1", pn = "dir/f";
};

// The caller's tags live on its stack: the library copies them, the double
// frees what it is given on success (as the remote operation does), and
// the caller's strings stay as they were.
TEST_F(TagTest, SetCopiesAndAnswerReplacesTags)
{
    char text[] = "hello";
    char blob[] = {1, 2, 3};
    qzp_mdtag_t tags[3] = {};
    std::strcpy(tags[0].name, "n");
    tags[0].type = QZP_MDTAG_TYPE_INT;
    tags[0].int_value = 7;
    std::strcpy(tags[1].name, "s");
    tags[1].type = QZP_MDTAG_TYPE_STRING;
    tags[1].str_value = text;
    std::strcpy(tags[2].name, "b");
    tags[2].type = QZP_MDTAG_TYPE_BLOB;
    // The blob carries no terminator, so its length travels in blob_len.
    tags[2].blob_value = blob;
    tags[2].blob_len = 3;
    qzp_tagset_t set{1, 3, tags};
    qzp_path_t p = file();
    // The double will answer with one string tag, which makes the replaced set easy to tell from
    // the three tags sent.
    mf->answer = {{"ok", QZP_MDTAG_TYPE_STRING, 0, "yes"}};
    ASSERT_EQ(qzp_mdtag_set(conn, &p, 2, &set), 0);
    ASSERT_EQ(mf->tag_ops.size(), 1u);
    // The double records values as text: the integer 7 appears as "7" and the blob as its three
    // bytes.
    const auto &seen = mf->tag_ops[0];
    EXPECT_EQ(seen.target, "su1/dir/f");
    EXPECT_EQ(seen.op, 1u);
    EXPECT_FALSE(seen.has_more);
    EXPECT_EQ(seen.names, (std::vector<std::string>{"n", "s", "b"}));
    EXPECT_EQ(seen.values, (std::vector<std::string>{"7", "hello", std::string(blob, 3)}));
    EXPECT_STREQ(text, "hello");
    EXPECT_STREQ(tags[1].name, "s");
    // The answer takes the place of the caller's set, both count and pointer. The new array and
    // the string in it are separate blocks, and the string is freed first because its pointer is
    // in the array.
    ASSERT_EQ(set.num_tags, 1u);
    ASSERT_NE(set.tags, tags);
    EXPECT_STREQ(set.tags[0].name, "ok");
    EXPECT_STREQ(set.tags[0].str_value, "yes");
    qzpi_free(set.tags[0].str_value);
    qzpi_free(set.tags);

    // A failure leaves the set as the caller gave it.
    mf->fail["mdtag"] = 5009;
    qzp_tagset_t again{1, 3, tags};
    EXPECT_EQ(qzp_mdtag_set(conn, &p, 2, &again), 5009);
    EXPECT_EQ(again.tags, tags);
    EXPECT_EQ(again.num_tags, 3u);
}

// Only what travels is read: a list passes names, a get with cmd 1 no
// tags, so values the caller left unset are never touched.
TEST_F(TagTest, OnlyTheFieldsThatTravelAreRead)
{
    qzp_mdtag_t tags[1] = {};
    std::strcpy(tags[0].name, "only");
    tags[0].type = QZP_MDTAG_TYPE_STRING;
    // The pointer is not null but points to no usable memory, so a stray read would most likely
    // crash the test instead of passing unnoticed.
    tags[0].str_value = reinterpret_cast<char *>(static_cast<uintptr_t>(0x10));  // never to be read
    qzp_path_t p = unit();
    uint64_t more = 5;
    struct row {
        int (*fn)(qzp_descriptor_t, qzp_path_t *, uint32_t, qzp_tagset_t *, uint64_t *);
        // With cmd 4 the one tag is sent, for a list as for a get; with cmd 2 for the list and cmd
        // 1 for the get the count sent is 0, although the set holds a tag.
        uint32_t cmd, op, num_sent;
    } rows[] = {
        {qzp_mdtag_list, 4, 3, 1},
        {qzp_mdtag_list, 2, 3, 0},
        {qzp_mdtag_get, 1, 2, 0},
        {qzp_mdtag_get, 4, 2, 1},
    };
    mf->more_out = 9;
    for (const row &r : rows) {
        SCOPED_TRACE(r.cmd * 10 + r.op);
        mf->tag_ops.clear();
        // Built anew for each row, because a successful call replaces its contents.
        qzp_tagset_t set{1, 1, tags};
        more = 5;
        ASSERT_EQ(r.fn(conn, &p, r.cmd, &set, &more), 0);
        ASSERT_EQ(mf->tag_ops.size(), 1u);
        EXPECT_EQ(mf->tag_ops[0].target, "su1");
        EXPECT_EQ(mf->tag_ops[0].op, r.op);
        EXPECT_EQ(mf->tag_ops[0].num_tags, r.num_sent);
        // The counter goes both ways: the caller's 5 reaches the double and the double's 9 comes
        // back.
        EXPECT_EQ(mf->tag_ops[0].more_in, 5u);
        EXPECT_EQ(more, 9u);
        // The double has no tags to answer with, so the set becomes empty and its pointer null.
        // The old array was the caller's, on the stack, and is simply let go.
        EXPECT_EQ(set.num_tags, 0u);
        EXPECT_EQ(set.tags, nullptr);
    }
    // A remove sends names only. The double notes "-" in place of a value, and the bad string
    // pointer is again not followed.
    mf->tag_ops.clear();
    qzp_tagset_t rm{1, 1, tags};
    ASSERT_EQ(qzp_mdtag_remove(conn, &p, 2, &rm), 0);
    EXPECT_EQ(mf->tag_ops[0].names, std::vector<std::string>{"only"});
    EXPECT_EQ(mf->tag_ops[0].values, std::vector<std::string>{"-"});
}

TEST_F(TagTest, RefusedBeforeAnyCall)
{
    std::string s16383(16383, 's'), s16384(16384, 's');
    qzp_mdtag_t t{};
    std::strcpy(t.name, "x");
    qzp_path_t p = file(), u = unit();
    std::string inner = "a/b", dots = "..";
    qzp_path_t slash{inner.data(), nullptr}, climb{su.data(), dots.data()};
    uint64_t more = 0;
    // The same valid set serves most of the calls below, so what is refused is the argument that
    // differs. A refusal leaves it usable for the next call.
    qzp_tagset_t set{1, 1, &t};
    qzp_tagset_t v2{2, 0, nullptr};
    EXPECT_EQ(qzp_mdtag_get(conn, &p, 2, &set, nullptr), 5008) << "more_data null";
    EXPECT_EQ(qzp_mdtag_list(conn, &u, 2, &set, nullptr), 5008);
    EXPECT_EQ(qzp_mdtag_set(conn, &p, 3, &set), 5008) << "cmd 3";
    EXPECT_EQ(qzp_mdtag_set(conn, &slash, 2, &set), 5008) << "inner slash";
    EXPECT_EQ(qzp_mdtag_set(conn, &climb, 2, &set), 5008) << "climbing path";
    EXPECT_EQ(qzp_mdtag_set(conn, &p, 2, &v2), 5008) << "version 2";
    EXPECT_EQ(qzp_mdtag_set(conn, nullptr, 2, &set), 5008);
    EXPECT_EQ(qzp_mdtag_set(conn, &p, 2, nullptr), 5008);
    // The longer path is one character over the limit. With su1 in front, a path_name of 1,006
    // characters is accepted (3 + 1,006 = 1,009) and one of 1,007 is refused.
    std::string long_pn = "/" + std::string(1008 - 3, 'p'), too_long = long_pn + "p";
    qzp_path_t edge{su.data(), long_pn.data()}, over{su.data(), too_long.data()};
    EXPECT_EQ(qzp_mdtag_remove(conn, &over, 2, &set), 5008);
    // Has to come before the two accepted calls, which add records of their own.
    EXPECT_TRUE(mf->tag_ops.empty());
    EXPECT_EQ(qzp_mdtag_remove(conn, &edge, 2, &set), 0);
    EXPECT_EQ(qzp_mdtag_get(conn, &u, 1, &set, &more), 0);
    mf->tag_ops.clear();

    // Values checked while copying: nothing reaches the operation.
    struct row {
        // A string may have 16,383 characters, which makes 16,384 bytes with its terminator. A
        // blob must have at least one byte, and 65,537 is too many.
        const char *what;
        qz_uint32_t type;
        char *str;
        qz_uint32_t blob_len;
        int rc;
    } rows[] = {
        {"string of 16,383", QZP_MDTAG_TYPE_STRING, s16383.data(), 0, 0},
        {"string of 16,384", QZP_MDTAG_TYPE_STRING, s16384.data(), 0, 5008},
        {"missing string", QZP_MDTAG_TYPE_STRING, nullptr, 0, 5008},
        {"blob of 0", QZP_MDTAG_TYPE_BLOB, s16383.data(), 0, 5008},
        {"blob of 65,537", QZP_MDTAG_TYPE_BLOB, s16383.data(), 65537, 5008},
        {"type 4", 4, nullptr, 0, 5008},
    };
    // The blob really has 65,537 bytes, so the largest row describes memory that exists and is
    // refused for its length.
    std::vector<char> blob(65537, 'b');
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        qzp_mdtag_t v{};
        std::strcpy(v.name, "v");
        v.type = r.type;
        v.str_value = r.str;
        v.blob_len = r.blob_len;
        v.blob_value = r.type == QZP_MDTAG_TYPE_BLOB ? static_cast<void *>(blob.data()) : nullptr;
        qzp_tagset_t one{1, 1, &v};
        // The records are not cleared between rows, so each row is judged by the growth of the
        // list: one more on success, none on a refusal.
        size_t before = mf->tag_ops.size();
        EXPECT_EQ(qzp_mdtag_set(conn, &p, 8, &one), r.rc);
        EXPECT_EQ(mf->tag_ops.size(), before + (r.rc == 0 ? 1 : 0));
        // v is on the stack and must not be freed; the pointer is passed on only when the call has
        // put another one in its place.
        if (r.rc == 0 && one.tags != &v)
            qzpi_free(one.tags);
    }
    // A name filling its 256 bytes has no terminator.
    qzp_mdtag_t full{};
    // The name check must stop at the field's end; looking for a terminator beyond it would read
    // the fields that follow.
    std::memset(full.name, 'n', sizeof full.name);
    qzp_tagset_t fs{1, 1, &full};
    EXPECT_EQ(qzp_mdtag_remove(conn, &p, 4, &fs), 5008);
    // 3,641 tags: the array alone exceeds 1 MiB.
    std::vector<qzp_mdtag_t> many(3641);
    qzp_tagset_t big{1, 3641, many.data()};
    EXPECT_EQ(qzp_mdtag_remove(conn, &p, 4, &big), 5002);
    // A count of 2 with no array is refused before the array is read.
    qzp_tagset_t lying{1, 2, nullptr};
    EXPECT_EQ(qzp_mdtag_set(conn, &p, 2, &lying), 5008);
}

TEST_F(TagTest, FailureLinesNameTheTarget)
{
    mf->fail["mdtag"] = 5009;
    qzp_tagset_t set{1, 0, nullptr};
    uint64_t more = 0;
    qzp_path_t u = unit(), p = file();
    // Earlier lines are dropped, so a match can only come from the calls below.
    qzp_test::AppLog::clear();
    EXPECT_EQ(qzp_mdtag_list(conn, &u, 2, &set, &more), 5009);
    // The wording depends on the target: without a path_name the line gives just LSU and the name,
    // with one it gives su_name and path_name. The search looks for a part of the line, so what is
    // kept in front of it, such as the level, does not matter.
    EXPECT_TRUE(qzp_test::AppLog::contains("qzp_mdtag_list() failed, LSU su1, Err: 5009"));
    EXPECT_EQ(qzp_mdtag_get(conn, &p, 2, &set, &more), 5009);
    EXPECT_TRUE(qzp_test::AppLog::contains("qzp_mdtag_get() failed, su_name=su1, path_name=dir/f, Err: 5009"));
}

}  // namespace
