// Deduplication support wrappers against the simulated appliance: marker
// information and statistics by layout (the caller's record unchanged),
// the stored file's checksum with its full size, the include's flags,
// stream, counter and outputs, and the close of a stream without context.
#include "remote/qzcl_nfs3_files_fixture.h"

namespace {

// Calls the deduplication wrappers and checks both sides: the arguments the simulated appliance
// recorded, read through last_arg, and the outputs written back to the caller. The appliance's
// behaviour is steered through settings(), where a rewrite hook can alter a result by procedure
// number before the wrapper sees it. A hook stays installed until replaced, so the failure cases
// come after the good ones in the tests that use it.
class DedupTest : public FilesTest {
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        // The second argument is the appliance's version word; the statistics test sets it anew
        // for its rows.
        mode(true, 40);
    }
};

TEST_F(DedupTest, marker_information_is_copied_whole)
{
    settings().marker_info.qz_custom_marker_offset = 17;
    settings().marker_info.qz_custom_marker_size = 33;
    qzp_marker_info info{};
    ASSERT_EQ(qzcl_nfs_getmarkerinfo(hp(), &info, 11), nullptr);
    EXPECT_EQ(last_arg("idx"), "11");
    // Compares the whole record and not just the two fields set above, so a member left out of the
    // copy would show.
    EXPECT_EQ(std::memcmp(&info, &settings().marker_info, sizeof info), 0);
}

TEST_F(DedupTest, marker_statistics_go_in_the_layout_of_the_version_and_leave_the_callers_record_alone)
{
    qz_marker_stats_t st;
    // Each word holds 1000 plus its index, so a value seen on the wire tells where it came from:
    // 1147 is word 147.
    for (qz_uint32_t i = 0; i < QZ_MSTAT_WORDS; i++)
        st.w[i] = 1000 + i;
    // Sets a bit above the low 32, which must not reach the appliance: 8192 is expected there.
    st.w[QZ_MSTAT_ORACLE_BLOCK_SIZE] = (1ull << 32) | 8192;
    // Kept to prove that packing for an older layout works on a copy.
    const qz_marker_stats_t before = st;
    qzcl_fh_t f = make_file("m", {});
    struct row {
        qz_uint32_t version;
        const char *layout, *words;
        std::string counts;  // the first 20 count words sent
    };
    // Rows of 7 words, packed to their first 6 below version 18.
    auto packed = [](int cols) {
        std::string s;
        for (int k = 0; k < 20; k++) {
            // The source rows are 7 words wide whatever is sent. With 6 columns the seventh value
            // (k = 6) is row 1, column 0, hence 1007, and word 1006 is skipped; with 7 columns it
            // is 1006.
            int row = k / cols, col = k % cols;
            s += (k ? "," : "") + std::to_string(1000 + row * 7 + col);
        }
        return s;
    };
    // The versions sit on both sides of the layout changes: 12 and 13 part layouts 0 and 1, 17 and
    // 18 part layouts 1 and 2.
    const row rows[] = {
        {12, "0", "11/16/78/13", packed(6)},
        {13, "1", "13/17/90/15", packed(6)},
        {17, "1", "13/17/90/15", packed(6)},
        {18, "2", "15/19/112/16", packed(7)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        mode(true, r.version);
        // Sent twice (as a retry would): the same words both times.
        for (int pass = 0; pass < 2; pass++) {
            // Packing in place would pass the first time and send shifted words the second.
            ASSERT_EQ(qzcl_nfs_send_marker_stats(hp(), &f, &st), nullptr);
            EXPECT_EQ(last_arg("layout"), r.layout);
            EXPECT_EQ(last_arg("words"), r.words);
            EXPECT_EQ(last_arg("counts"), r.counts);
            EXPECT_EQ(last_arg("misc0"), "1147");
            EXPECT_EQ(last_arg("reason0"), "1128");
            EXPECT_EQ(last_arg("bytes0"), "1112");
            EXPECT_EQ(last_arg("oracle"), "8192");
        }
        EXPECT_EQ(std::memcmp(&st, &before, sizeof st), 0) << "the caller's record is left as it was";
    }
    // Procedure 74 is the statistics call. The hook writes no more than the status of its result,
    // enough to make the wrapper report a failure.
    settings().rewrite = [](std::uint32_t proc, void *res) {
        if (proc == 74)
            static_cast<QZP_CLOSE_FILE3res *>(res)->status = NFS3ERR_IO;
    };
    qz_err_t *e = qzcl_nfs_send_marker_stats(hp(), &f, &st);
    EXPECT_NE(msg(e).find("send marker stats failed"), std::string::npos) << msg(e);
}

TEST_F(DedupTest, the_checksum_keeps_the_whole_size)
{
    std::vector<std::uint8_t> d = text(5000);
    qzcl_fh_t f = make_file("c", d);
    qz_uint64_t size = 0;
    qz_uint32_t sum = 0, type = 0;
    ASSERT_EQ(qzcl_nfs_ksvchecksum(hp(), &f, 1, &size, &sum, &type), nullptr);
    EXPECT_EQ(last_arg("kind"), "1");
    EXPECT_EQ(size, 5000u);
    EXPECT_EQ(sum, qzsim::sim_crc32c(d.data(), d.size()));
    EXPECT_EQ(type, 2u);
    // Reports a size of 2^32 + 5; a size cut to 32 bits on the way would come back as 5.
    settings().rewrite = [](std::uint32_t proc, void *res) {
        if (proc == 71)
            static_cast<QZP_CHECKSUM3res *>(res)->QZP_CHECKSUM3res_u.resok.file_size = (1ull << 32) + 5;
    };
    ASSERT_EQ(qzcl_nfs_ksvchecksum(hp(), &f, 1, &size, &sum, &type), nullptr);
    EXPECT_EQ(size, (1ull << 32) + 5);
    // A directory handle instead of a file's makes the appliance refuse, and its status number has
    // to appear in the message.
    qzcl_fh_t d2 = dir;
    qz_err_t *e = qzcl_nfs_ksvchecksum(hp(), &d2, 1, &size, &sum, &type);
    EXPECT_NE(msg(e).find("nfs qzp ksvchecksum failed with status 22"), std::string::npos) << msg(e);
}

TEST_F(DedupTest, include_flags_stream_counter_and_outputs)
{
    std::vector<std::uint8_t> src = text(10000, 3);
    qzcl_fh_t from = make_file("src", src);
    qzcl_fh_t to = make_file("dst", {});
    // Pairs of source offset and length, 1000 + 500 = 1500 bytes in all, which is what r1 must
    // report.
    qzp_extent ext[2] = {{100, 1000}, {5000, 500}};
    qz_uint32_t stream = 3, counter = 41, sum = 77;
    qz_uint64_t r1 = 9, r2 = 0, max_len = 0;
    // With a checksum output: 0x104 added; flags 0x48 ask for a stream.
    ASSERT_EQ(qzcl_nfs_include(hp(), &to, &from, 0, 0x48 | 0x4, &stream, 2, ext, &sum, &r1, &r2, &max_len, &counter),
              nullptr);
    // The caller passed 0x4C and 0x14C goes out: 0x100 joins the 0x4 because there is a place for
    // the checksum.
    EXPECT_EQ(last_arg("flags"), std::to_string(0x48 | 0x104));
    EXPECT_EQ(last_arg("stream"), "3");
    EXPECT_EQ(last_arg("seq"), "41");
    // The counter goes out as it was, 41, and is raised afterwards for the next call.
    EXPECT_EQ(counter, 42u);
    EXPECT_EQ(stream, 9u) << "the appliance's new stream";
    EXPECT_EQ(max_len, 4194304u);
    EXPECT_EQ(r1, 1500u);
    // Rebuilds the expected bytes from the source, extent by extent in order, for both the
    // checksum and the content of the target.
    std::vector<std::uint8_t> included(src.begin() + 100, src.begin() + 1100);
    included.insert(included.end(), src.begin() + 5000, src.begin() + 5500);
    EXPECT_EQ(sum, qzsim::sim_crc32c(included.data(), included.size()));
    EXPECT_EQ(content(to), included);
    // Without a checksum output 0x4 goes, 0x100 stays; 0x08 leaves the stream.
    ASSERT_EQ(qzcl_nfs_include(hp(), &to, &from, 1500, 0x08 | 0x4, &stream, 1, ext, nullptr, nullptr, nullptr,
                               nullptr, nullptr),
              nullptr);
    // From 0x0C the wrapper takes out 0x4, as nobody receives a checksum, and adds 0x100, giving
    // 0x108.
    EXPECT_EQ(last_arg("flags"), std::to_string(0x108));
    // Without a counter the sequence goes as 0.
    EXPECT_EQ(last_arg("seq"), "0");
    EXPECT_EQ(stream, 9u);
    // No extents: the short log forms, and the call still goes.
    ASSERT_EQ(qzcl_nfs_include(hp(), &to, &from, 0, 0x48, &stream, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr),
              nullptr);
    EXPECT_EQ(last_arg("extents"), "0");
    // A failing status.
    settings().include_status = NFS3ERR_IO;
    qz_err_t *e = qzcl_nfs_include(hp(), &to, &from, 0, 0, nullptr, 1, ext, &sum, &r1, nullptr, nullptr, nullptr);
    EXPECT_NE(msg(e).find("include failed"), std::string::npos) << msg(e);
    // r1 still held 1500 and sum the first checksum, so the zeros show that a failure clears the
    // outputs.
    EXPECT_EQ(r1, 0u);
    EXPECT_EQ(sum, 0u);
}

TEST_F(DedupTest, special_close_sends_flag_2_and_ignores_the_status)
{
    qzcl_fh_t f = make_file("s", {});
    nfs_fh3 h3{};
    h3.data.data_len = f.len;
    // Points into f without copying, so f has to outlive h3.
    h3.data.data_val = reinterpret_cast<char *>(f.data);
    settings().rewrite = [](std::uint32_t proc, void *res) {
        if (proc == 58)
            static_cast<QZP_CLOSE_FILE3res *>(res)->status = NFS3ERR_IO;
    };
    // The hook has already turned the reply into an I/O error, and still no error may come back.
    ASSERT_EQ(qzcl_nfs_special_close(hp(), &h3), nullptr);
    EXPECT_EQ(last_arg("close_flags"), "2");
    EXPECT_EQ(code(qzcl_nfs_special_close(hp(), nullptr)), 5008);
    qzcl_conn *none = nullptr;
    // Here the pointer to the handle is good but the connection in it is null, which is refused
    // like a null file handle.
    qz_err_t *e = qzcl_nfs_special_close(&none, &h3);
    EXPECT_STREQ(e->msg, "Input connection or NFS file handle null");
}

}  // namespace
