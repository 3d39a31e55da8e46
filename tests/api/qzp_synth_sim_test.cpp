// Synthesis, diff, remote-file and pass-through exports through the whole
// library against the simulated appliance (and a second one on 127.0.0.2
// for the remote files).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_jobs.h"
#include "appliance/qzsim_stream.h"
#include "qzp_api_sim_fixture.h"

namespace {

using namespace qzp_api_sim;

// The plain CRC-32C register bit by bit (no inversions), as the segment
// checksums carry it.
uint32_t ref_crc(const uint8_t *p, size_t n)
{
    // Starting from zero means that leading zero bytes leave the register at zero, unlike the
    // usual form that starts with all ones.
    uint32_t reg = 0;
    for (size_t i = 0; i < n; i++) {
        reg ^= p[i];
        for (int k = 0; k < 8; k++)
            reg = (reg >> 1) ^ ((reg & 1u) ? 0x82F63B78u : 0u);
    }
    return reg;
}

// i * 31 repeats every 256 bytes. The i >> 11 term shifts the values by one every 2048 bytes, so
// data copied from a wrong offset is usually noticed: with seed 3, byte 0 is 3 and byte 2048 is 4.
std::vector<uint8_t> pattern(size_t n, unsigned seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>((i * 31 + seed + (i >> 11)) & 0xFF);
    return v;
}

// Takes no lock itself, so the caller must hold f.mu, as both callers here do.
qzsim::node *unit_dir(qzsim::fs &f)
{
    qzsim::node *su = f.create(qzsim::T_DIR, 0777, 0, 0);
    f.link(f.get(f.export_id), "su1", su);
    return su;
}

// The fixture for tests against the simulated appliance: it adds unit su1, connects as alice, and
// offers helpers that write files through the API but read them back from the appliance's own
// store, so that a fault in the client's read path cannot hide one in its writes.
class SynthSim : public ApiSim {
protected:
    SynthSim() : ApiSim("qzp_synth_sim_test", true) {}
    // Synthetic writes (0x8) through the deduplicating stream (0x10).
    void tune(qzsim::options &o) override
    {
        // front() needs an element, so an empty list gets a zero word first. The bits are then
        // added to whatever is already set.
        if (o.prof.capabilities.empty())
            o.prof.capabilities.push_back(0);
        o.prof.capabilities.front() |= 0x18u;
    }
    void populate() override
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        unit_dir(f);
    }
    void SetUp() override
    {
        ApiSim::SetUp();
        // A fatal assertion in the base SetUp only returns from that function. Without this check
        // the test would go on to connect with an instance that may not exist.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(qzp_connect_with_user_pwd(inst, kHost, "col1", "alice", "correct horse", &conn), 0);
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << app_log_text();
        ApiSim::TearDown();
    }
    qzp_path_t at(const char *name)
    {
        // The path points into the stored string, so the string must not move while the path is in
        // use. A deque keeps its elements in place when more are added, which a vector would not,
        // and synthesize() holds two such paths at once.
        keep.emplace_back(name);
        return qzp_path_t{su.data(), keep.back().data()};
    }
    void write_file(const char *name, const std::vector<uint8_t> &data)
    {
        qzp_path_t p = at(name);
        qzp_descriptor_t fd = -1;
        ASSERT_EQ(qzp_open_file(conn, &p, QZP_O_CREAT | QZP_O_TRUNC | QZP_O_WRITE, 0644, &fd), 0);
        // Writes pieces of at most 1 MiB: the 3 MiB files take three calls, the 400000 bytes of
        // "src" one.
        for (size_t off = 0; off < data.size(); off += 1u << 20) {
            size_t n = std::min<size_t>(1u << 20, data.size() - off);
            uint64_t w = 0;
            ASSERT_EQ(qzp_write(fd, data.data() + off, n, static_cast<int64_t>(off), &w), 0);
        }
        ASSERT_EQ(qzp_close_file(fd), 0);
    }
    // Takes the appliance's lock for the walk and the copy. A missing file gives an empty result,
    // the same as an empty file.
    std::vector<uint8_t> held(const char *name)
    {
        qzsim::fs &f = srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        if (f.walk(std::string("/data/col1/su1/") + name, &n) != qzsim::S_OK)
            return {};
        std::vector<uint8_t> out(n->data.size);
        n->data.read(0, out.size(), out.data());
        return out;
    }
    // Synthesizes dst from the extents of src with their CRC-32C (one of
    // them wrong when spoil), then closes dst: the two results.
    std::pair<int, int> synthesize(const std::vector<uint8_t> &data, bool spoil, std::vector<uint8_t> *expect)
    {
        qzp_path_t s = at("src"), d = at("dst");
        qzp_descriptor_t sfd = -1, dfd = -1;
        EXPECT_EQ(qzp_open_file(conn, &s, QZP_O_RDONLY, 0, &sfd), 0);
        EXPECT_EQ(qzp_open_file(conn, &d, QZP_O_CREAT | QZP_O_TRUNC | QZP_O_WRITE, 0644, &dfd), 0);
        // The extents are neither in source order nor adjacent, and one has only three bytes. The
        // target gets them in list order, 100000 + 4096 + 3 = 104099 bytes in all.
        const std::pair<uint64_t, uint64_t> parts[] = {{65536, 100000}, {0, 4096}, {300000, 3}};
        std::vector<qzp_extent_t> ext;
        expect->clear();
        for (auto [off, len] : parts) {
            ext.push_back({off, len, ref_crc(data.data() + off, len), 0});
            expect->insert(expect->end(), data.begin() + off, data.begin() + off + len);
        }
        if (spoil)
            ext[1].checksum ^= 1;
        uint64_t done = 0;
        int rc = qzp_synthesize_file(sfd, dfd, 0, 0, ext.size(), ext.data(), 2, &done);
        if (rc == 0) {
            EXPECT_EQ(done, expect->size());
        }
        // The result of this close is returned and not checked here, because a wrong checksum only
        // comes to light at this point.
        int close_rc = qzp_close_file(dfd);
        EXPECT_EQ(qzp_close_file(sfd), 0);
        return {rc, close_rc};
    }
    std::string su = "su1";
    std::deque<std::string> keep;
};

// The appliance copies the extents itself and checks the combined
// checksum against the one it computes over the bytes.
TEST_F(SynthSim, SynthesisChecksumIsTheAppliancesOwn)
{
    std::vector<uint8_t> data = pattern(400000, 3), expect;
    write_file("src", data);
    auto [rc, close_rc] = synthesize(data, false, &expect);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(close_rc, 0);
    EXPECT_EQ(held("dst"), expect);
    EXPECT_EQ(qzsim::stream_counts(*srv).include_bytes, expect.size()) << "through the stream";

    // Opening the target again truncates it, and synthesize() clears expect before filling it.
    auto [bad_rc, bad_close] = synthesize(data, true, &expect);
    // The stream's close carries the combined checksum; the appliance's own
    // over the included bytes differs.
    EXPECT_EQ(bad_rc, 0);
    EXPECT_EQ(bad_close, 5011);
}

TEST_F(SynthSim, DiffRegions)
{
    const size_t n = 3u << 20;
    std::vector<uint8_t> a = pattern(n, 1), b = a;
    // Changes one whole block of 4096 bytes, then a single bit in the last byte of the file, so
    // both a full and a barely touched block are covered.
    for (size_t i = 8192; i < 8192 + 4096; i++)
        b[i] ^= 0x55;
    b[n - 1] ^= 0x1;
    write_file("a", a);
    write_file("b", b);
    qzp_path_t pa = at("a"), pb = at("b");
    qzp_descriptor_t fa = -1, fb = -1;
    ASSERT_EQ(qzp_open_file(conn, &pa, QZP_O_RDONLY, 0, &fa), 0);
    ASSERT_EQ(qzp_open_file(conn, &pb, QZP_O_RDONLY, 0, &fb), 0);
    EXPECT_EQ(qzp_diff_start(fa, 0, fb, 4u << 20, n, n, 0), 5008) << "offsets differ";
    EXPECT_EQ(qzp_diff_start(fa, 4u << 20, fb, 4u << 20, n, n, 0), 5008) << "beyond the files";
    ASSERT_EQ(qzp_diff_start(fa, 0, fb, 0, n, n, 0), 0);
    qzp_diff_result_t res{nullptr, 0};
    uint8_t done = 0;
    ASSERT_EQ(qzp_diff_status(fa, fb, 0, 0, 0, &res, &done), 0);
    ASSERT_EQ(res.count, 2u);
    EXPECT_EQ(res.regions[0].value[0], 8192u);
    EXPECT_EQ(res.regions[0].value[1], 4096u);
    // The single changed byte at n - 1 is reported from the start of its 4096-byte block: 3145728
    // - 4096 = 3141632.
    EXPECT_EQ(res.regions[1].value[0], n - 4096);
    EXPECT_EQ(done, 1);
    qzpi_free(res.regions);
    // The diff is stopped while both files are still open, since it is named by their descriptors.
    ASSERT_EQ(qzp_diff_stop(fa, fb, 0, 0), 0);
    EXPECT_EQ(qzp_close_file(fa), 0);
    EXPECT_EQ(qzp_close_file(fb), 0);
}

// A file made and removed on a second appliance through this connection.
TEST_F(SynthSim, RemoteFileOnASecondAppliance)
{
    qzsim::options o;
    std::string why;
    // The second appliance gets the same user and password as the first connection uses.
    ASSERT_TRUE(o.prof.add_user("alice", "correct horse", {"admin"}, &why)) << why;
    auto peer = std::make_unique<qzsim::server>(o);
    ASSERT_TRUE(peer->start(&why)) << why;
    {
        // The block releases the lock before the calls below, which need the same file system.
        qzsim::fs &f = peer->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        unit_dir(f);
    }
    qzsim::register_peer("127.0.0.2", peer.get());
    // Looks into the second appliance's own store, so the result does not depend on what the
    // client reports.
    auto holds = [&](const char *path) {
        qzsim::fs &f = peer->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        qzsim::node *n = nullptr;
        return f.walk(std::string("/data/col1/") + path, &n) == qzsim::S_OK;
    };
    qzp_path_t p = at("copy");
    qzp_descriptor_t fd = -1;
    EXPECT_EQ(qzp_open_remote_file(conn, "127.0.0.2", &p, 0x101, 0644, &fd), 5008) << "no 0x4";
    ASSERT_EQ(qzp_open_remote_file(conn, "127.0.0.2", &p, 0x105, 0644, &fd), 0);
    EXPECT_GT(fd, 0);
    EXPECT_TRUE(holds("su1/copy"));
    EXPECT_EQ(qzp_close_file(fd), 0);
    ASSERT_EQ(qzp_unlink_remote_file(conn, "127.0.0.2", &p), 0);
    EXPECT_FALSE(holds("su1/copy"));
    // Only a raw pointer is registered, so it is taken back before the peer is stopped and
    // destroyed.
    qzsim::register_peer("127.0.0.2", nullptr);
    peer->stop();
}

TEST_F(SynthSim, PassThroughRecords)
{
    // make_unique zeroes the record, so fields the test does not set are 0 and the copied strings
    // are terminated.
    auto fa = std::make_unique<qzpi_remote_fileop_args_t>();
    fa->operation = 1;
    fa->value = 41;
    std::strcpy(fa->host, "node2");
    std::strcpy(fa->path1, "su1/there");
    fa->fh1.len = 4;
    std::memcpy(fa->fh1.data, "abcd", 4);
    qzpi_remote_fileop_result_t fr{};
    ASSERT_EQ(qzpi_remote_fileop(conn, fa.get(), &fr), 0);
    // The results are tied to the arguments: 41 comes back as 42, operation 1 as the second value,
    // and the handle given as fh1 as fh2.
    EXPECT_EQ(fr.value[0], 42u);
    EXPECT_EQ(fr.value[1], 1u);
    EXPECT_EQ(fr.fh2.len, 4u);
    EXPECT_EQ(std::memcmp(fr.fh2.data, "abcd", 4), 0);

    auto ia = std::make_unique<qzpi_imageset_args_t>();
    ia->operation = 2;
    ia->value = 77;
    std::strcpy(ia->name, "set1");
    // Fills the field to its last byte with no terminator, so the export must stop at the field's
    // size and not at a zero.
    std::memset(ia->su_name, 'u', sizeof ia->su_name);
    qzpi_imageset_result_t ir{};
    ASSERT_EQ(qzpi_imagesetop(conn, ia.get(), &ir), 0);
    // The status is 64 bits wide, with the operation, 2, in the upper half. A copy cut to 32 bits
    // would leave just 7.
    EXPECT_EQ(ir.status, (2ull << 32) | 7u);
    EXPECT_EQ(ir.num_images, 77u);
    // Searches what the appliance recorded for the 51 characters with a comma right after them,
    // which shows that reading ended where the field does.
    bool seen = false;
    for (const qzsim::call_record &c : srv->calls())
        for (const auto &[k, v] : c.fields)
            seen |= k == "texts" && v.find(std::string(51, 'u') + ",") != std::string::npos;
    EXPECT_TRUE(seen) << "the 51-character name whole, bounded by its field";
}

}  // namespace
