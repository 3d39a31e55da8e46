/*
 * Tests the SCSI layer at three levels: the check of device names, the listing of devices through
 * sysfs, and the table of operations with its sgio back end. The listing runs against a directory
 * tree under /tmp that the fixture builds for each test and names through
 * plat_scsi_set_sysfs_root. That root and the current operations table outlive a single test, so
 * whoever changes one must put it back. Only the last test sends a command to a real device, and
 * it skips itself when there is none it can open.
 */
#include "platform/plat_scsi.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

TEST(PlatScsiName, OnlyScsiGenericNodes)
{
    // The two longest names differ by a single digit and pin the length limit: 31 characters pass,
    // 32 do not.
    struct {
        const char *name;
        bool ok;
    } cases[] = {
        {"/dev/sg0", true},
        {"/dev/sg12345", true},
        {"/dev/sg", false},
        {"/dev/sg1a", false},
        {"/dev/sda", false},
        {"/dev/sg-1", false},
        {"/dev/../dev/sg1", false},
        {"dev/sg1", false},
        {"/dev/sg1/", false},
        {"", false},
        {"/dev/sg000000000000000000000001", true},    // 31 characters
        {"/dev/sg0000000000000000000000001", false},  // 32
    };
    for (const auto &c : cases)
        EXPECT_EQ(plat_scsi_name_valid(c.name), c.ok) << c.name;
    EXPECT_FALSE(plat_scsi_name_valid(nullptr));
}

// A sysfs tree the test builds: class entries with a device link to an
// H:C:T:L directory holding type, vendor and model.
class SysfsTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/plat_scsi_sysfs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        mkdir((root_ + "/class").c_str(), 0755);
        mkdir((root_ + "/devices").c_str(), 0755);
        plat_scsi_set_sysfs_root((root_ + "/class").c_str());
    }
    void TearDown() override
    {
        // The root is reset before the tree is deleted, so later tests do not look for devices in
        // a directory that is gone.
        plat_scsi_set_sysfs_root(nullptr);
        std::string cmd = "rm -rf '" + root_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    void put(const std::string &path, const std::string &text)
    {
        std::ofstream f(path);
        f << text;
    }
    // An entry; empty type, vendor or model leave that file out.
    void entry(const std::string &sg, const std::string &addr, const std::string &type, const std::string &vendor,
               const std::string &model)
    {
        const std::string dev = root_ + "/devices/" + addr;
        mkdir(dev.c_str(), 0755);
        if (!type.empty())
            put(dev + "/type", type);
        if (!vendor.empty())
            put(dev + "/vendor", vendor);
        if (!model.empty())
            put(dev + "/model", model);
        mkdir((root_ + "/class/" + sg).c_str(), 0755);
        // The link sits in class/<sg>/, so its first ".." is class and its second the root, which
        // leads to devices/<addr>. The address is found only in that target's name, as no file in
        // the tree holds it.
        ASSERT_EQ(symlink(("../../devices/" + addr).c_str(), (root_ + "/class/" + sg + "/device").c_str()), 0);
    }
    static std::vector<plat_scsi_dev_info_t> list()
    {
        std::vector<plat_scsi_dev_info_t> v;
        const plat_scsi_ops_t *ops = plat_scsi_sgio_ops();
        // The callback is a plain function pointer, so the lambda can capture nothing and the
        // vector travels as the void pointer. EXPECT is used because ASSERT returns without a
        // value, which a function returning a vector cannot do.
        EXPECT_EQ(ops->enumerate(
                      ops->ctx,
                      [](void *arg, const plat_scsi_dev_info_t *i) {
                          static_cast<std::vector<plat_scsi_dev_info_t> *>(arg)->push_back(*i);
                          return 0;
                      },
                      &v),
                  0);
        return v;
    }
    std::string root_;
};

TEST_F(SysfsTree, ListsInNumericOrderWithAddressTypeVendorModel)
{
    // The entries are made in the order 10, 2, 1. Sorting the names as text would give sg1, sg10,
    // sg2, so the expected 1, 2, 10 shows that the number decides.
    entry("sg10", "2:0:1:7", "3\n", "PENTAR  \n", "Orvalta QFC     \n");
    entry("sg2", "1:0:0:0", "0\n", "ATA     \n", "Some disk       \n");
    entry("sg1", "0:1:2:3", "3\n", "PENTAR  \n", "Orvalta QFC     \n");
    mkdir((root_ + "/class/sgx").c_str(), 0755);   // not an sg number
    mkdir((root_ + "/class/tty0").c_str(), 0755);  // not an sg entry
    auto v = list();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_STREQ(v[0].name, "/dev/sg1");
    EXPECT_STREQ(v[1].name, "/dev/sg2");
    EXPECT_STREQ(v[2].name, "/dev/sg10");
    // The address "0:1:2:3" has four different parts, so any two fields swapped by the parser
    // would show.
    EXPECT_EQ(v[0].host, 0);
    EXPECT_EQ(v[0].channel, 1);
    EXPECT_EQ(v[0].target, 2);
    EXPECT_EQ(v[0].lun, 3);
    EXPECT_EQ(v[2].lun, 7);
    EXPECT_EQ(v[0].type, 3);
    EXPECT_EQ(v[1].type, 0);
    // The newline is dropped but the padding stays: the vendor keeps its 8 characters and the
    // model its 16.
    EXPECT_STREQ(v[0].vendor, "PENTAR  ");
    EXPECT_STREQ(v[0].model, "Orvalta QFC     ");
}

TEST_F(SysfsTree, MissingOrOddAttributesAreUnknownAndReadsBounded)
{
    entry("sg0", "0:0:0:0", "", "", "");
    // Neither text has a newline and both are far longer than their fields, so the results must be
    // cut to 8 and 16 characters and still be terminated for strlen.
    entry("sg1", "0:0:1:0", "three\n", std::string(4096, 'V'), std::string(4096, 'M'));
    entry("sg2", "0:0:2:0", "99\n", "X\n", "Y\n");
    auto v = list();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].type, -1);
    EXPECT_STREQ(v[0].vendor, "");
    EXPECT_EQ(v[1].type, -1);
    EXPECT_EQ(std::strlen(v[1].vendor), 8u);
    EXPECT_EQ(std::strlen(v[1].model), 16u);
    // The largest five-bit value is 31, so 99 is a number but not a type and reads as -1, just
    // like a missing file or the word "three".
    EXPECT_EQ(v[2].type, -1);  // peripheral types are five bits
}

TEST_F(SysfsTree, NoClassDirectoryIsAnError)
{
    plat_scsi_set_sysfs_root((root_ + "/absent").c_str());
    const plat_scsi_ops_t *ops = plat_scsi_sgio_ops();
    // The error comes back as a positive errno value here, while open returns it negated.
    EXPECT_EQ(ops->enumerate(ops->ctx, [](void *, const plat_scsi_dev_info_t *) { return 0; }, nullptr), ENOENT);
}

TEST(PlatScsiOps, SetterReplacesAndRestoresTheBackEnd)
{
    EXPECT_EQ(plat_scsi_get_ops(), plat_scsi_sgio_ops());
    // The copy holds the same functions at another address, so comparing pointers tells which
    // table is current.
    plat_scsi_ops_t mine = *plat_scsi_sgio_ops();
    plat_scsi_set_ops(&mine);
    EXPECT_EQ(plat_scsi_get_ops(), &mine);
    // A null table brings the sgio back end back, which also keeps the local copy from being used
    // after this test returns.
    plat_scsi_set_ops(nullptr);
    EXPECT_EQ(plat_scsi_get_ops(), plat_scsi_sgio_ops());
}

TEST(PlatScsiSgio, OpensOnlyScsiGenericNames)
{
    const plat_scsi_ops_t *ops = plat_scsi_sgio_ops();
    EXPECT_EQ(ops->open(ops->ctx, "/dev/null"), -EINVAL);
    EXPECT_EQ(ops->open(ops->ctx, "/dev/sda"), -EINVAL);
    // This name is well formed, so it gets past the name check and the error is that of a missing
    // node. /dev/null above exists and is still refused for its name.
    EXPECT_EQ(ops->open(ops->ctx, "/dev/sg999999"), -ENOENT);
}

// The real ioctl, only where a SCSI generic device exists: INQUIRY, which
// reads and changes nothing.
TEST(PlatScsiSgio, InquiryOnARealDevice)
{
    std::string name;
    if (DIR *d = opendir("/dev")) {
        while (dirent *e = readdir(d)) {
            std::string n = std::string("/dev/") + e->d_name;
            if (plat_scsi_name_valid(n.c_str())) {
                name = n;
                break;
            }
        }
        closedir(d);
    }
    if (name.empty())
        GTEST_SKIP() << "no SCSI generic device";
    const plat_scsi_ops_t *ops = plat_scsi_sgio_ops();
    int h = ops->open(ops->ctx, name.c_str());
    // A node can be listed and yet not open, for instance for lack of permission, so this is a
    // skip and not a failure.
    if (h < 0)
        GTEST_SKIP() << name << ": open failed, errno " << -h;
    // Opcode 0x12 is INQUIRY, and byte 4 is the allocation length, which must not exceed the 36
    // bytes of buf.
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t buf[36] = {};
    plat_scsi_io_t io{};
    io.cdb = cdb;
    io.cdb_len = 6;
    io.dir = PLAT_SCSI_DIR_IN;
    io.buf = buf;
    io.len = sizeof buf;
    io.timeout_ms = 10000;
    ops->execute(ops->ctx, h, &io);
    ops->close(ops->ctx, h);
    EXPECT_EQ(io.sys_errno, 0);
    EXPECT_LE(io.sense_len, static_cast<unsigned>(PLAT_SCSI_SENSE_MAX));
    // The residual is the part of the 36 bytes that was not transferred, so it has to lie between
    // 0 and 36.
    EXPECT_GE(io.resid, 0);
    EXPECT_LE(io.resid, 36);
}

}  // namespace
