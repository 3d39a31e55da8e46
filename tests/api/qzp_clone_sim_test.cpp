// Clones, file copies and file checksums through the whole library against
// the simulated appliance.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_jobs.h"
#include "qzp_api_sim_fixture.h"

namespace {

using namespace qzp_api_sim;

// The CRC-32C register from 0 without inversion, bit by bit.
std::uint32_t crc_ref(const std::string &s)
{
    // Starting at 0 with no final inversion makes this the bare register: an empty string gives 0,
    // and leading zero bytes leave it unchanged.
    std::uint32_t reg = 0;
    for (unsigned char ch : s) {
        // The polynomial is in its reflected form, so a byte enters at the low end and the loop
        // shifts right. The mask 0u - (reg & 1u) is all ones when the bit shifted out is 1 and
        // zero otherwise, which applies the polynomial without a branch.
        reg ^= ch;
        for (int k = 0; k < 8; k++)
            reg = (reg >> 1) ^ (0x82F63B78u & (0u - (reg & 1u)));
    }
    return reg;
}

class CopySim : public ApiSim {
protected:
    CopySim() : ApiSim("qzp_clone_sim_test", true) {}
    void SetUp() override
    {
        ApiSim::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so the failure has
        // to be asked for here before the connection is used.
        if (HasFatalFailure())
            return;
        connect_with_config();
        add_unit("su1");
    }
    void TearDown() override
    {
        // Files opened through open_kept are closed while their connection still exists. The
        // result is dropped because a failed open leaves -1 in the list.
        for (qzp_descriptor_t fd : open_fds)
            (void)qzp_close_file(fd);
        ApiSim::TearDown();
    }
    qzp_path_t at(const char *name)
    {
        // The returned path points into this string. A deque keeps its elements in place when it
        // grows at the end, so paths handed out earlier stay valid; a vector could move them.
        keep.emplace_back(name);
        return qzp_path_t{su.data(), keep.back().c_str()};
    }
    void make_file(const char *name, const std::string &data)
    {
        qzp_path_t p = at(name);
        qzp_descriptor_t fd = -1;
        ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_CREAT | QZP_O_WRITE, 0644, &fd), 0);
        uint64_t n = 0;
        ASSERT_EQ(qzp_write(fd, data.data(), data.size(), 0, &n), 0);
        ASSERT_EQ(qzp_close_file(fd), 0);
    }
    std::string read_file(const char *name)
    {
        qzp_path_t p = at(name);
        qzp_descriptor_t fd = -1;
        EXPECT_EQ(qzp_open_file(conn, &p, QZP_O_RDONLY, -1, &fd), 0);
        // One read of at most 65536 bytes, cut to the count returned. That is ample for the 5010
        // and 3000 byte files read back here, but a longer file would come back shortened.
        std::string out(65536, '\0');
        uint64_t n = 0;
        EXPECT_EQ(qzp_read(fd, out.data(), out.size(), 0, &n), 0);
        out.resize(n);
        EXPECT_EQ(qzp_close_file(fd), 0);
        return out;
    }
    qzp_descriptor_t open_kept(const char *name, uint32_t flags)
    {
        qzp_path_t p = at(name);
        qzp_descriptor_t fd = -1;
        EXPECT_EQ(qzp_open_file(conn, &p, flags, 0644, &fd), 0);
        open_fds.push_back(fd);
        return fd;
    }
    std::string su = "su1";
    std::deque<std::string> keep;
    std::vector<qzp_descriptor_t> open_fds;
};

TEST_F(CopySim, ClonesWaitedForAndFollowedByHandle)
{
    const std::string data = "clone me, " + std::string(5000, 'c');
    make_file("a", data);
    qzp_path_t a = at("a"), b = at("b"), c = at("c");
    // The waiting form returns after the job has ended, so the copy can be read at once.
    ASSERT_EQ(qzp_clone(conn, &a, &b, false), 0);
    EXPECT_EQ(read_file("b"), data);

    uint64_t handle = 0;
    ASSERT_EQ(qzp_clone_start(conn, &a, &c, true, &handle), 0);
    EXPECT_NE(handle, 0u);
    // 9 is neither possible answer, so the checks below prove that the call wrote the flag.
    uint8_t done = 9;
    ASSERT_EQ(qzp_clone_status(conn, &a, &c, handle, 0, &done), 0);
    EXPECT_EQ(done, 0);  // asked once, the job takes two ticks
    // With a timeout the query repeats until the job ends, which must happen before "c" is read.
    ASSERT_EQ(qzp_clone_status(conn, &a, &c, handle, 10, &done), 0);
    EXPECT_EQ(done, 1);
    EXPECT_EQ(read_file("c"), data);

    // Refused names never reach the appliance.
    srv->clear_calls();
    qzp_path_t unit = at(""), climb = at("../su1/a");
    EXPECT_EQ(qzp_clone(conn, &a, &unit, true), 5008);
    EXPECT_EQ(qzp_clone(conn, &climb, &b, true), 5008);
    // Equal source and destination count as success, with no call made.
    EXPECT_EQ(qzp_clone(conn, &a, &a, false), 0);
    EXPECT_TRUE(srv->calls().empty());

    // A key the appliance makes up: not the prefix and digits alone.
    {
        qzsim::jobs_state &j = qzsim::jobs(*srv);
        // The braces release the lock before the next clone starts.
        std::lock_guard<std::mutex> g(j.mu);
        j.s.key_text = "dynamic.sfs.clone.12x";
    }
    handle = 0;
    EXPECT_EQ(qzp_clone_start(conn, &a, &c, true, &handle), 5025);
    // The digits before the "x" are still stored although the call fails: "12x" gives 5025 and 12.
    EXPECT_EQ(handle, 12u);
}

TEST_F(CopySim, FileCopyPairsItsDestinationUntilStopped)
{
    const std::string data(3000, 'd');
    make_file("src", data);
    qzp_descriptor_t s = open_kept("src", QZP_O_RDONLY);
    qzp_descriptor_t d = open_kept("dst", QZP_O_CREAT | QZP_O_WRITE);
    ASSERT_EQ(qzp_filecopy_start(s, d, nullptr), 0);
    EXPECT_EQ(qzp_filecopy_start(s, d, nullptr), 5012);
    uint64_t copied = 0;
    // Length 0 asks without waiting, so any progress up to the full size is acceptable.
    ASSERT_EQ(qzp_filecopy_status(s, d, 0, 0, &copied), 0);
    EXPECT_LE(copied, data.size());
    // Asked for the whole length: waits until the appliance has copied it.
    ASSERT_EQ(qzp_filecopy_status(s, d, 0, data.size(), &copied), 0);
    EXPECT_EQ(copied, data.size());
    EXPECT_EQ(read_file("dst"), data);
    qzp_filecopy_stats_t st{};
    st.version = 1;
    ASSERT_EQ(qzp_get_filecopy_stats_ext(s, d, &st), 0);
    uint64_t legacy[3] = {};
    ASSERT_EQ(qzp_get_filecopy_stats(s, d, legacy), 0);
    EXPECT_EQ(legacy[0], st.size);
    // The appliance has no running copy left to stop; the destination is
    // free again all the same.
    EXPECT_EQ(qzp_filecopy_stop(conn, d), 5004);
    // This start would return 5012 if the failed stop above had kept the pairing.
    ASSERT_EQ(qzp_filecopy_region_start(s, 0, 1000, d, 0, nullptr), 0);
    EXPECT_EQ(qzp_filecopy_stop(conn, d), 0);
    // One character more than the 255 that fit. The stop above has freed the destination, so the
    // refusal comes from the name and not from a pairing.
    std::string h256(256, 'h');
    srv->clear_calls();
    EXPECT_EQ(qzp_filecopy_start(s, d, h256.c_str()), 5008);
    EXPECT_TRUE(srv->calls().empty());
}

TEST_F(CopySim, FileChecksumIsTheAppliancesOwn)
{
    const std::string data = "checksum of a stored file " + std::string(70000, 'k');
    make_file("f", data);
    qzp_descriptor_t fd = open_kept("f", QZP_O_RDONLY);
    uint32_t sum = 0, type = 0;
    uint64_t size = 0;
    ASSERT_EQ(qzp_checksum_file(fd, &sum, &type, &size), 0);
    EXPECT_EQ(type, QZP_CHECKSUM_CRC32C);
    EXPECT_EQ(size, data.size());
    // Three results must agree: the appliance's sum over the stored 70026 bytes, the bitwise
    // reference, and the library's own sum over the same bytes in memory.
    EXPECT_EQ(sum, crc_ref(data));
    uint32_t local = 0;
    ASSERT_EQ(qzp_checksum_buf(data.data(), data.size(), QZP_CHECKSUM_CRC32C, &local), 0);
    EXPECT_EQ(local, sum);
}

}  // namespace
