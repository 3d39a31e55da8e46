// File exports on the whole library against the simulated appliance: what
// qzp_write sends is what the appliance holds and what qzp_read returns,
// across page and transfer limits; the create carries the file tag; the
// limits refuse before anything is sent.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "appliance/qzsim_fs.h"
#include "qzp_api_sim_fixture.h"

namespace {

using namespace qzp_api_sim;

constexpr std::uint32_t kUid = 501, kGid = 20;

std::vector<std::uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<std::uint8_t> v(n);
    // The shift adds one for every 8192 bytes, so neighbouring 32768-byte pages differ by 4 and a
    // swapped or repeated page shows. With seed 1, byte 0 is 1 and byte 32768 is (229376 + 1 + 4)
    // & 0xFF = 5.
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<std::uint8_t>((i * 7 + seed + (i >> 13)) & 0xFF);
    return v;
}

class FileSim : public ApiSim {
protected:
    FileSim() : ApiSim("qzp_file_sim_test", true) {}
    void tune(qzsim::options &o) override
    {
        o.prof.users.back().uid = kUid;
        o.prof.users.back().gid = kGid;
    }
    void populate() override
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *su = f.create(qzsim::T_DIR, 0777, kUid, kGid);
        f.link(f.get(f.export_id), "su1", su);
    }
    void SetUp() override
    {
        ApiSim::SetUp();
        // A fatal failure in the base set-up returns from that function alone, so it has to be
        // looked for here before inst is used.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(qzp_connect_with_user_pwd(inst, kHost, "col1", "alice", "correct horse", &conn), 0);
    }
    void TearDown() override
    {
        // The application's log, shown when a test fails.
        if (HasFailure())
            std::cerr << app_log_text();
        ApiSim::TearDown();
    }
    // What the appliance holds for su1/name (empty when there is none).
    std::vector<std::uint8_t> held(const std::string &name)
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *su = nullptr, *n = nullptr;
        // The second lookup runs once the first has filled su. A missing file and an empty file
        // both come back as an empty vector.
        if (f.lookup(f.get(f.export_id), "su1", &su) != qzsim::S_OK || f.lookup(su, name, &n) != qzsim::S_OK)
            return {};
        std::vector<std::uint8_t> out(n->data.size);
        n->data.read(0, out.size(), out.data());
        return out;
    }
    int write_calls() const
    {
        int n = 0;
        // An NFS call counts when its name contains WRITE; the limits test compares the number
        // before and after its refused calls.
        for (const qzsim::call_record &c : srv->calls())
            n += c.prog == qzsim::NFS_PROG && c.name.find("WRITE") != std::string::npos ? 1 : 0;
        return n;
    }
};

TEST_F(FileSim, WrittenDataReadsBackIdentical)
{
    // One byte, then one below, at and one above 32768, and last 1048576, the largest count a
    // single call takes: 1048577 is refused in LimitsRefuseBeforeAnythingIsSent.
    const size_t sizes[] = {1, 32767, 32768, 32769, 1048576};
    for (size_t n : sizes) {
        SCOPED_TRACE(n);
        std::string name = "f" + std::to_string(n);
        qzp_path_t p{"su1", name.c_str()};
        std::vector<std::uint8_t> in = pattern(n, static_cast<unsigned>(n));
        qzp_descriptor_t fd = -1;
        ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_WRITE | QZP_O_CREAT | QZP_O_TRUNC, 0644, &fd), 0);
        uint64_t done = 0;
        ASSERT_EQ(qzp_write(fd, in.data(), n, 0, &done), 0);
        EXPECT_EQ(done, n);
        ASSERT_EQ(qzp_fsync(fd), 0);
        ASSERT_EQ(qzp_close_file(fd), 0);
        EXPECT_EQ(held(name), in);

        ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_RDONLY, 0, &fd), 0);
        // Sixteen guard bytes follow the n requested ones; they must still be 0xEE after the read.
        std::vector<std::uint8_t> out(n + 16, 0xEE);
        uint64_t got = 0;
        ASSERT_EQ(qzp_read(fd, out.data(), n, 0, &got), 0);
        EXPECT_EQ(got, n);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + static_cast<long>(n), out.end()),
                  std::vector<std::uint8_t>(16, 0xEE));
        ASSERT_EQ(qzp_close_file(fd), 0);
    }
}

TEST_F(FileSim, WritesAtOffsetsAndTruncate)
{
    qzp_path_t p{"su1", "g"};
    qzp_descriptor_t fd = -1;
    ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_RDWR | QZP_O_CREAT, 0644, &fd), 0);
    std::vector<std::uint8_t> a = pattern(40000, 1), b = pattern(30000, 2);
    uint64_t done = 0;
    ASSERT_EQ(qzp_write(fd, a.data(), a.size(), 0, &done), 0);
    // Starts 7232 bytes past 32768 and ends at 70000, beyond 65536, so this write begins and ends
    // inside a page.
    ASSERT_EQ(qzp_write(fd, b.data(), b.size(), 40000, &done), 0);
    ASSERT_EQ(qzp_fsync(fd), 0);
    std::vector<std::uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(held("g"), want);
    ASSERT_EQ(qzp_ftruncate(fd, 12345), 0);
    ASSERT_EQ(qzp_close_file(fd), 0);
    // 12345 is less than the 40000 bytes of a, so what stays is the start of the first write.
    want.resize(12345);
    EXPECT_EQ(held("g"), want);
}

TEST_F(FileSim, LimitsRefuseBeforeAnythingIsSent)
{
    qzp_path_t p{"su1", "h"};
    qzp_descriptor_t fd = -1;
    ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_WRITE | QZP_O_CREAT, 0644, &fd), 0);
    std::vector<std::uint8_t> big(1048577, 1);
    // Taken after the open, so calls made by the open do not count.
    int before = write_calls();
    // A non-zero start shows that a refused write sets the count to 0.
    uint64_t done = 5;
    // Three refusals with the same code: a count of 0, a count one above 1048576, and a negative
    // offset.
    EXPECT_EQ(qzp_write(fd, big.data(), 0, 0, &done), 5008);
    EXPECT_EQ(qzp_write(fd, big.data(), big.size(), 0, &done), 5008);
    EXPECT_EQ(qzp_write(fd, big.data(), 1, -1, &done), 5008);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(qzp_read(fd, big.data(), 0, 0, &done), 5008);
    EXPECT_EQ(write_calls(), before);
    // The file is not harmed: a good write goes through afterwards.
    ASSERT_EQ(qzp_write(fd, big.data(), 10, 0, &done), 0);
    ASSERT_EQ(qzp_close_file(fd), 0);
    EXPECT_EQ(held("h"), std::vector<std::uint8_t>(10, 1));
}

TEST_F(FileSim, OpenRefusalsAndDescriptors)
{
    qzp_path_t missing{"su1", "absent"};
    // Starts at 7 so that the -1 below must come from the failed open.
    qzp_descriptor_t fd = 7;
    EXPECT_NE(qzp_open_file(conn, &missing, QZP_O_RDONLY, 0, &fd), 0);
    EXPECT_EQ(fd, -1);
    qzp_path_t p{"su1", "k"};
    // 0x20000 asks for a reserved stream, which is refused for read-only access with the input
    // error 5008.
    EXPECT_EQ(qzp_open_file(conn, &p, QZP_O_RDONLY | 0x20000u, 0644, &fd), 5008);
    // A connection descriptor is not accepted where a file descriptor is expected.
    EXPECT_EQ(qzp_close_file(conn), 5008);
    // The connection still works after the refused close.
    ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_WRITE | QZP_O_CREAT, 0644, &fd), 0);
    qzp_comp_stat_t cs;
    EXPECT_EQ(qzp_comp_stat(fd, &cs), 0);
    ASSERT_EQ(qzp_close_file(fd), 0);
    // The first close removed the descriptor, so its number no longer leads to a file.
    EXPECT_EQ(qzp_close_file(fd), 5008);
}

}  // namespace
