// Attribute wrappers: the conversions (type bits, blocks, times), Windows
// rights, the plain, 64-bit, located and extended reads with their hostile
// answers, configured set-attributes and relocation, access checks,
// file-system, compression and storage-unit figures.
#include <functional>
#include <tuple>

#include "remote/qzcl_nfs3_files_fixture.h"

namespace {

// Checks how file attributes are converted and how the wrapper calls choose a procedure, fill its
// arguments and treat bad replies. The AttrConvert tests hand prepared records straight to the
// conversion functions; the AttrTest ones call the simulated server about one small file, then
// look at the call log and the decoded arguments. mode() selects the protocol variant and version,
// and settings().rewrite alters a reply before the client judges it. Steps within a test build on
// each other, since the settings, the log and the changed file carry over.
fattr3 attrs(qz_uint32_t type, qz_uint32_t mode)
{
    fattr3 a{};
    a.type = static_cast<ftype3>(type);
    a.mode = mode;
    a.nlink = 2;
    a.uid = 5;
    a.gid = 6;
    a.size = 1ull << 40;
    // One byte more than 2048 blocks of 512, so the block count shows the rounding: 1048577 / 512
    // gives 2048 and the odd byte is dropped.
    a.used = 1048577;
    a.rdev.specdata1 = 9;
    // Needs more than 32 bits, so the narrower dev field shows the truncation: 0x123456789 becomes
    // 0x23456789.
    a.fsid = 0x123456789ull;
    a.fileid = 77;
    a.atime = {10, 11};
    a.mtime = {20, 21};
    a.ctime = {30, 31};
    return a;
}

TEST(AttrConvert, type_bits_blocks_and_times)
{
    // Pairs the NFSv3 file types with their POSIX type bits: regular, directory, block device,
    // character device, symbolic link, socket and FIFO.
    struct row {
        qz_uint32_t type, bits;
    } rows[] = {{1, 0x8000}, {2, 0x4000}, {3, 0x6000}, {4, 0x2000}, {5, 0xA000}, {6, 0xC000}, {7, 0x1000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.type);
        fattr3 a = attrs(r.type, 0755);
        qzcl_stat_t st;
        ASSERT_EQ(qzcl_attr_to_stat(&a, &st), nullptr);
        EXPECT_EQ(st.mode, r.bits | 0755u);
        qzcl_stat64_t s64;
        ASSERT_EQ(qzcl_attr_to_stat64(&a, &s64), nullptr);
        EXPECT_EQ(s64.mode, r.bits | 0755u);
    }
    fattr3 a = attrs(2, 0755);
    qzcl_stat_t st;
    ASSERT_EQ(qzcl_attr_to_stat(&a, &st), nullptr);
    // The directory bit 0x4000 joined with 0755, which is 0x1ED, gives 0x41ED.
    EXPECT_EQ(st.mode, 0x41EDu);
    EXPECT_EQ(st.blocks, 2048u);
    EXPECT_EQ(st.blksize, 512u);
    EXPECT_EQ(st.dev, 0x23456789u);
    EXPECT_EQ(st.size, 1ull << 40);
    EXPECT_EQ(st.atime, 10u);
    EXPECT_EQ(st.ctime, 30u);
    qzcl_stat64_t s64;
    ASSERT_EQ(qzcl_attr_to_stat64(&a, &s64), nullptr);
    EXPECT_EQ(s64.mtime.sec, 20u);
    EXPECT_EQ(s64.mtime.nsec, 21u);
    // Another type fills the record without type bits and fails.
    a = attrs(8, 0644);
    qz_err_t *e = qzcl_attr_to_stat(&a, &st);
    EXPECT_EQ(code(e), 5040);
    EXPECT_STREQ(e->msg, "invalid mode bits");
    EXPECT_EQ(st.mode, 0644u);
    EXPECT_EQ(st.ino, 77u);
}

TEST(AttrConvert, extended_stat_by_mask)
{
    qzp_ext_attr_v1 x{};
    x.attr = attrs(1, 0600);
    x.ext_time = {100, 200};
    x.ext_word = 0x55;
    qzcl_ext_stat_t st;
    // The pattern makes a zero found afterwards proof that the conversion wrote it, not that the
    // memory happened to be clear.
    std::memset(&st, 0xAB, sizeof st);
    ASSERT_EQ(qzcl_attr_to_ext_stat(4 | 8, &x, &st), nullptr);
    EXPECT_EQ(st.st.mode, 0u) << "bit 1 not asked";
    EXPECT_EQ(st.ext_time.sec, 100u);
    EXPECT_EQ(st.ext_word, 0x55u);
    ASSERT_EQ(qzcl_attr_to_ext_stat(1, &x, &st), nullptr);
    EXPECT_EQ(st.st.mode, 0x8180u);
    // The previous call left 0x55 here. Mask 1 does not ask for the word, and it reads 0, so parts
    // outside the mask are cleared rather than kept.
    EXPECT_EQ(st.ext_word, 0u);
}

TEST(AttrConvert, windows_rights)
{
    // The top bits are Windows generic rights, which expand to specific ones. Generic read becomes
    // 0x120089: read data, extended attributes and attributes (0x89), plus read control and
    // synchronize (0x120000).
    EXPECT_EQ(qzcl_ext_access_mask(0x8000, 0x80000000u), 0x120089u);
    // Generic all already covers generic execute and the read-data bit 0x1, so adding them leaves
    // 0x1F01FF.
    EXPECT_EQ(qzcl_ext_access_mask(0x8000, 0x20000000u | 0x10000000u | 0x1), 0x1F01FFu);
    EXPECT_EQ(qzcl_ext_access_mask(0x4000, 0x40000000u), 0x120116u);
    EXPECT_EQ(qzcl_ext_access_mask(0x8000, 0x20000000u), 0x120020u);
    // With no generic bit set, the specific rights pass through unchanged.
    EXPECT_EQ(qzcl_ext_access_mask(0x8000, 0x5), 0x5u);
}

// Adds one 3000-byte file with mode 0640, made in vendor mode at version 40. Tests that need
// another variant call mode() again, and several rely on the size.
class AttrTest : public FilesTest {
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        mode(true, 40);
        file = make_file("a", text(3000), 0640);
    }
    qzcl_fh_t file{};
};

TEST_F(AttrTest, getattr_forms_by_mode)
{
    for (bool vendor : {false, true}) {
        SCOPED_TRACE(vendor);
        mode(vendor, 40);
        qzcl_stat_t st;
        ASSERT_EQ(qzcl_nfs_getattr(hp(), &file, &st), nullptr);
        // The same wrapper sends procedure 26 in vendor mode and the standard GETATTR, 1,
        // otherwise.
        EXPECT_EQ(last().proc, vendor ? 26u : 1u);
        EXPECT_EQ(st.mode, 0x8000u | 0640u);
        EXPECT_EQ(st.size, 3000u);
        qzcl_stat64_t s64;
        ASSERT_EQ(qzcl_nfs_getattr64(hp(), &file, &s64), nullptr);
        EXPECT_EQ(s64.size, 3000u);
    }
    qzcl_fh_t gone{};
    gone.len = 16;
    qzcl_stat_t st;
    EXPECT_NE(msg(qzcl_nfs_getattr(hp(), &gone, &st)).find("nfs getattr failed"), std::string::npos);
    qzcl_stat64_t s64;
    EXPECT_NE(msg(qzcl_nfs_getattr64(hp(), &gone, &s64)).find("nfs getattr64 failed"), std::string::npos);
}

TEST_F(AttrTest, located_attributes_give_5545_with_both_locations_on_scale_out)
{
    qzcl_stat_t st{};
    qzcl_location_t md{}, data{};
    // 35 and 36 sit on either side of the version limit: the first is refused with the message
    // below, the second is served.
    mode(true, 35);
    EXPECT_STREQ(qzcl_nfs_getattr_v2(h(), &file, &st, &md, &data)->msg,
                 "Unsupported QZOS version. Requires QZOS Version  6.3.0 or higher.");
    mode(true, 36, true);
    ASSERT_EQ(qzcl_nfs_getattr_v2(h(), &file, &st, &md, &data), nullptr);
    EXPECT_EQ(last_arg("rpc_version"), "3");
    EXPECT_EQ(st.size, 3000u);
    EXPECT_STREQ(md.host, srv->node(0).name.c_str());
    // The data lives on another node.
    settings().owner_node[st.ino] = 1;
    // Cleared only after st.ino has served as the owner_node key, so the 3000 checked below has to
    // come from the second reply.
    std::memset(&st, 0, sizeof st);
    qz_err_t *e = qzcl_nfs_getattr_v2(h(), &file, &st, &md, &data);
    EXPECT_EQ(code(e), 5545);
    EXPECT_EQ(st.size, 3000u) << "the attributes are filled too";
    EXPECT_STREQ(md.host, srv->node(1).name.c_str());
    EXPECT_STREQ(data.host, srv->node(0).name.c_str());
    // A reply of another kind is refused before any arm is read.
    settings().rewrite = [](std::uint32_t proc, void *res) {
        if (proc != 150)
            return;
        auto *r = static_cast<QZP_GETATTR_V23res *>(res);
        // The v3 arm's error record is released before the discriminant changes to 4, because a
        // clean-up that follows the discriminant would no longer find it.
        std::free(r->QZP_GETATTR_V23res_u.v3.err);
        r->QZP_GETATTR_V23res_u.v3.err = nullptr;
        r->rpc_version = static_cast<nfsstat3>(4);
    };
    std::memset(&st, 0, sizeof st);
    e = qzcl_nfs_getattr_v2(h(), &file, &st, &md, &data);
    EXPECT_EQ(code(e), 5008);
    EXPECT_STREQ(e->msg, "RPC version doesn't match, actual = 4, expected = 3");
    // st was zeroed before the call, so a size of 0 shows that the refused reply was not
    // converted.
    EXPECT_EQ(st.size, 0u);
}

TEST_F(AttrTest, extended_attributes_and_their_hostile_answers)
{
    mode(true, 33);
    qzcl_ext_stat_t st{};
    EXPECT_EQ(code(qzcl_nfs_extgetattr(hp(), 0xF, &file, &st)), 5045);
    mode(true, 34);
    // Mask bits above the low four are dropped before sending: 0xFF goes out as 15.
    ASSERT_EQ(qzcl_nfs_extgetattr(hp(), 0xFF, &file, &st), nullptr);
    EXPECT_EQ(last_arg("rpc_version"), "2");
    EXPECT_EQ(last_arg("attr_mask"), "15");
    EXPECT_EQ(st.st.size, 3000u);
    EXPECT_EQ(st.ext_word, 0x55u);
    // Each row spoils an otherwise good version 2 reply in one way and names the expected error. A
    // null text means that only the code is compared.
    struct row {
        const char *what;
        std::function<void(QZP_GETATTR_V23res *)> bend;
        int err;
        const char *text;
    } rows[] = {
        {"another kind", [](QZP_GETATTR_V23res *r) { r->rpc_version = static_cast<nfsstat3>(3); }, 5008,
         "RPC version doesn't match, actual = 3, expected = 2"},
        {"an error record with status 0",
         [](QZP_GETATTR_V23res *r) {
             // The record is left hanging on the reply, which carries it from here on, so the hook
             // does not free it. calloc also leaves the fields not set here at zero.
             qz_err_t *e = static_cast<qz_err_t *>(std::calloc(1, sizeof(qz_err_t)));
             e->code = 5189;
             std::strcpy(e->msg, "no such attribute");
             r->QZP_GETATTR_V23res_u.v1.err = e;
         },
         5189, "no such attribute"},
        {"an error record without a code",
         [](QZP_GETATTR_V23res *r) {
             // A zeroed record has code 0, which cannot be reported as an error, so the client's
             // own 5040 and message are expected instead.
             r->QZP_GETATTR_V23res_u.v1.err = static_cast<qz_err_t *>(std::calloc(1, sizeof(qz_err_t)));
         },
         5040, "nfs getattr3_v2 RPC failed"},
        {"a status without a record",
         [](QZP_GETATTR_V23res *r) { r->QZP_GETATTR_V23res_u.v1.status = static_cast<nfsstat3>(NFS3ERR_IO); },
         5009, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // The hook gets its own copy of the function. Capturing r would tie it to the local rows,
        // while the hook stays installed in the settings.
        auto bend = r.bend;
        settings().rewrite = [bend](std::uint32_t proc, void *res) {
            if (proc == 150)
                bend(static_cast<QZP_GETATTR_V23res *>(res));
        };
        std::memset(&st, 0, sizeof st);
        qz_err_t *e = qzcl_nfs_extgetattr(hp(), 0xF, &file, &st);
        EXPECT_EQ(code(e), r.err) << msg(e);
        if (r.text != nullptr) {
            EXPECT_STREQ(msg(e).c_str(), r.text);
        }
        EXPECT_EQ(st.st.size, 0u) << "nothing converted";
    }
}

TEST_F(AttrTest, set_attributes_and_configured_attributes)
{
    // Vendor mode switches to procedure 98 at version 17. At 16, and in plain mode even at 40, the
    // standard SETATTR, 2, is sent.
    for (auto [vendor, version, proc] : {std::tuple{true, 17u, 98u}, {true, 16u, 2u}, {false, 40u, 2u}}) {
        mode(vendor, version);
        sattr3 s{};
        s.mode.set_it = 1;
        s.mode.set_mode3_u.mode = 0600;
        ASSERT_EQ(qzcl_nfs_setattr(hp(), &file, &s), nullptr);
        EXPECT_EQ(last().proc, proc);
    }
    mode(true, 40);
    qzcl_attr_config_t cfg{};
    cfg.attr_version = 2;
    // Emptied so that the check below can prove that the refused attr_version 2 never reached the
    // wire.
    srv->clear_calls();
    EXPECT_EQ(code(qzcl_nfs_ext_setattr(hp(), &cfg, &file)), 5008);
    EXPECT_TRUE(calls_of(156).empty());
    cfg.attr_version = 1;
    cfg.file_attr_flag = 2 | 4 | 8 | 16;
    cfg.file_time_mask = 2 | 1 | 4;
    cfg.file_time[0] = 0xFFFFFFFFu;  // unset
    cfg.file_time[1] = 1700000000;
    cfg.file_time[2] = 1600000000;
    cfg.file_mode = 0604;
    cfg.size = 10;
    cfg.uid = 0xFFFFFFFFu;
    cfg.gid = kUser;
    ASSERT_EQ(qzcl_nfs_ext_setattr(hp(), &cfg, &file), nullptr);
    // Slot 0 is selected by the time mask but holds the unset value, so it travels as 0, "don't
    // change". The other two carry 2, the NFSv3 code for a time supplied by the client.
    EXPECT_EQ(last_arg("atime"), "0:0");
    EXPECT_EQ(last_arg("mtime"), "2:1700000000");
    EXPECT_EQ(last_arg("time3"), "2:1600000000");
    // The log prints the mode in decimal: 0604 is 6 * 64 + 4 = 388.
    EXPECT_EQ(last_arg("mode"), "388");
    EXPECT_EQ(last_arg("size"), "10");
    EXPECT_EQ(last_arg("uid"), "-");
    // The size in the same request cut the file from 3000 bytes to 10.
    EXPECT_EQ(content(file).size(), 10u);
    // A time that does not fit 32-bit seconds is refused before sending.
    cfg.file_time[1] = 1ull << 33;
    srv->clear_calls();
    EXPECT_EQ(code(qzcl_nfs_ext_setattr(hp(), &cfg, &file)), 5002);
    EXPECT_TRUE(calls_of(156).empty());
    // Relocation next to another file.
    qzcl_fh_t base = make_file("base", {});
    ASSERT_EQ(qzcl_nfs_relocate_file(hp(), &base, &file), nullptr);
    EXPECT_EQ(last_arg("flag"), "32");
    EXPECT_EQ(last_arg("ext_data"), std::to_string(qzsim::FH_SIZE));
    qzcl_fh_t gone{};
    gone.len = 16;
    EXPECT_NE(msg(qzcl_nfs_relocate_file(hp(), &gone, &file)).find("EXT_SETATTR with FILE_ATTR_RELOCATE failed"),
              std::string::npos);
}

TEST_F(AttrTest, access_checks)
{
    // The owner (the vendor mode's ids) may read and write, not execute.
    ASSERT_EQ(qzcl_nfs_access(hp(), &file, ACCESS3_READ | ACCESS3_MODIFY), nullptr);
    EXPECT_EQ(last().proc, 28u);
    qz_err_t *e = qzcl_nfs_access(hp(), &file, ACCESS3_EXECUTE);
    // The call succeeds only if the requested right is granted; a valid reply that lacks it still
    // becomes an error.
    EXPECT_EQ(code(e), 5034);
    EXPECT_STREQ(e->msg, "access denied");
    ASSERT_EQ(qzcl_nfs_access_ext(hp(), &file, 0x80000000u), nullptr);
    EXPECT_EQ(last().proc, 160u);
    e = qzcl_nfs_access_ext(hp(), &file, 0x10000000u);
    EXPECT_EQ(code(e), 5034);
    // The check works on expanded rights: generic all needs 0x1f01ff, and the granted 0x12019f
    // lacks 0xd0060 of it. Generic read passed above because 0x120089 lies wholly inside 0x12019f.
    EXPECT_STREQ(e->msg, "access denied: expected mode = 0x10000000, compare = 0x1f01ff, got 0x12019f");
    qzcl_fh_t gone{};
    gone.len = 16;
    EXPECT_NE(msg(qzcl_nfs_access_ext(hp(), &gone, 1)).find("ACCESSEXT failed: no such object"), std::string::npos);
}

TEST_F(AttrTest, file_system_and_compression_figures)
{
    for (bool vendor : {false, true}) {
        SCOPED_TRACE(vendor);
        mode(vendor, 40);
        // The connection gets a pointer, not a copy, so dir has to stay alive while the connection
        // uses it.
        nc().root_fh = &dir;
        nfs_fh3 h3{};
        h3.data.data_len = file.len;
        h3.data.data_val = reinterpret_cast<char *>(file.data);
        qzcl_statfs_t fsst;
        ASSERT_EQ(qzcl_nfs_statfs(hp(), &h3, &fsst), nullptr);
        EXPECT_EQ(fsst.bsize, 512u);
        EXPECT_EQ(fsst.blocks, srv->opts().capacity / 512);
        EXPECT_EQ(fsst.namelen, 255u);
        // One statfs costs two calls: FSSTAT (18) and PATHCONF (20) in plain mode, 34 and 103 in
        // vendor mode.
        EXPECT_EQ(calls_of(vendor ? 34 : 18).size(), 1u);
        EXPECT_EQ(calls_of(vendor ? 103 : 20).size(), 1u);
        srv->clear_calls();
        qz_uint64_t cs[5];
        ASSERT_EQ(qzcl_nfs_compstats(hp(), &file, cs), nullptr);
        EXPECT_EQ(cs[0], 3000u);
        EXPECT_EQ(cs[4], 4u);
    }
}

TEST_F(AttrTest, storage_unit_figures_exchange_each_pair_and_derive_the_available_bytes_before_34)
{
    qzcl_su_info_t info;
    ASSERT_EQ(qzcl_nfs_ksv2_getlsuinfo(hp(), "su1", &info), nullptr);
    EXPECT_EQ(info.w[0], 1000u);
    EXPECT_EQ(info.w[2], 100u);
    EXPECT_EQ(info.w[10], 77u) << "su_size7 from 34";
    // In each group of four the first two words change places: 1 2 3 4 reads 2 1 3 4, and 5 6 7 8
    // reads 6 5 7 8.
    const qz_uint32_t streams[12] = {2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12};
    for (int i = 0; i < 12; i++)
        EXPECT_EQ(info.w[12 + i], streams[i]) << i;
    // Below 34 the client works out w[10] itself by subtraction, and w[11] is 0.
    mode(true, 33);
    ASSERT_EQ(qzcl_nfs_ksv2_getlsuinfo(hp(), "su1", &info), nullptr);
    EXPECT_EQ(info.w[10], 70u) << "100 - 30";
    EXPECT_EQ(info.w[11], 0u);
    qz_uint32_t flag = 0;
    EXPECT_EQ(qzcl_qzos_compatible(0, &flag), nullptr);
    EXPECT_EQ(flag, 1u);
    // A null output pointer is answered with an error instead of being written through.
    EXPECT_EQ(code(qzcl_qzos_compatible(0, nullptr)), 5008);
}

}  // namespace
