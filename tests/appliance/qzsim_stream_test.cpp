// The appliance's stream procedures driven call by call: what it asks for,
// what it refuses (a corrupted or undecodable segment, offsets, sequence
// numbers, references out of order), duplicates, the close's checks, and
// the store shared by every stream.
#include "appliance/qzsim_stream_procs.h"
#include "appliance/qzsim_vendor.h"

#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

extern char **environ;

namespace {

using namespace qzsim_stream_test;

// A segment whose bytes do not match its fingerprint is refused and not
// stored; the right bytes under the same sequence number then go in, a
// repeat is a duplicate, and the close checks length and checksum.
TEST_F(StreamProcs, CorruptedSegmentIsRefusedAndTheGoodOneAssembles)
{
    const bytes a = noise(3000, 1), b = noise(2000, 2);
    const seg_ref_t ra = full_ref(a), rb = full_ref(b);
    const std::uint32_t idx = d_->open(fh1_);
    ASSERT_EQ(d_->send_refs(fh1_, idx, 1, 0, {ra, rb}), 0);
    std::uint32_t pending = 99;
    std::vector<seg_ref_t> miss = d_->recv_refs(fh1_, idx, &pending);
    ASSERT_EQ(miss.size(), 2u);
    EXPECT_EQ(pending, 0u);

    bytes bad = cat({&a, &b});
    bad[4000] ^= 0x20;
    EXPECT_EQ(d_->send_segs(fh1_, idx, 1, miss, bad), 5011);
    qzsim::stream_counters n = qzsim::stream_counts(*srv_);
    EXPECT_EQ(n.segments_refused, 2u);
    EXPECT_EQ(n.segments_received, 0u);
    EXPECT_EQ(n.stored_segments, 0u);
    EXPECT_EQ(d_->close(fh1_, idx, 5000, crc32c(cat({&a, &b}))), 5042) << "a segment never came";

    EXPECT_EQ(d_->send_segs(fh1_, idx, 1, miss, cat({&a, &b})), 0);
    EXPECT_EQ(d_->send_segs(fh1_, idx, 1, miss, cat({&a, &b})), 17);
    EXPECT_EQ(d_->close(fh1_, idx, 5000, crc32c(cat({&a, &b})) ^ 1), 5011);
    EXPECT_EQ(d_->close(fh1_, idx, 4999, crc32c(cat({&a, &b}))), 5008);
    EXPECT_EQ(d_->close(fh1_, idx, 5000, crc32c(cat({&a, &b}))), 0);
    EXPECT_TRUE(content(fh1_) == cat({&a, &b}));
    EXPECT_EQ(d_->close(fh1_, idx, 5000, crc32c(cat({&a, &b}))), 9) << "closed streams are gone";
    n = qzsim::stream_counts(*srv_);
    EXPECT_EQ(n.segments_received, 2u);
    EXPECT_EQ(n.segment_bytes, 5000u);
    EXPECT_EQ(n.duplicate_messages, 1u);
    EXPECT_EQ(n.logical_bytes, 5000u);
    EXPECT_EQ(qzsim::open_streams(*srv_), 0u);
}

// Messages the appliance refuses before taking any of them.
TEST_F(StreamProcs, OutOfOrderOrMalformedMessagesAreRefused)
{
    const bytes a = noise(1500, 3), b = noise(700, 4);
    const seg_ref_t ra = full_ref(a), rb = full_ref(b);
    seg_ref_t right = rb;
    right.flags = SEG_REF_RIGHT;
    const std::uint32_t idx = d_->open(fh1_);
    EXPECT_EQ(d_->send_refs(fh1_, idx + 1000, 1, 0, {ra}), 9) << "no such stream";
    EXPECT_EQ(d_->send_refs(fh1_, idx, 2, 0, {ra}), 5008) << "a sequence gap";
    EXPECT_EQ(d_->send_refs(fh1_, idx, 1, 10, {ra}), 5008) << "not at the stream's offset";
    EXPECT_EQ(d_->send_refs(fh1_, idx, 1, 0, {ra}, 1499), 5008) << "length disagrees with the references";
    EXPECT_EQ(d_->send_refs(fh1_, idx, 1, 0, {ra, right}), 5008) << "a right part without its left";
    EXPECT_EQ(d_->send_refs(fh1_, idx, 1, 0, {ra, rb}, -1, list_crc({rb, ra})), 5011) << "the list's checksum";
    ASSERT_EQ(d_->send_refs(fh1_, idx, 1, 0, {ra, rb}, -1, list_crc({ra, rb})), 0);
    EXPECT_EQ(d_->send_refs(fh1_, idx, 1, 0, {ra, rb}), 17) << "a repeat after a reconnect";
    std::vector<seg_ref_t> miss = d_->recv_refs(fh1_, idx);
    ASSERT_EQ(miss.size(), 2u);

    const bytes ab = cat({&a, &b});
    bytes gz(compressBound(ab.size()));
    uLongf gz_len = gz.size();
    ASSERT_EQ(compress2(gz.data(), &gz_len, ab.data(), ab.size(), 6), Z_OK);
    gz.resize(gz_len);
    EXPECT_EQ(d_->send_segs(fh1_, idx, 2, miss, ab), 5008) << "a sequence gap";
    EXPECT_EQ(d_->send_segs(fh1_, idx, 1, miss, bytes(ab.begin(), ab.end() - 1)), 5011) << "short data";
    EXPECT_EQ(d_->send_segs(fh1_, idx, 1, miss, bytes(gz.begin(), gz.end() - 3), QZ_LC_GZ), 5011) << "cut deflate";
    EXPECT_EQ(d_->send_segs(fh1_, idx, 1, miss, gz, QZ_LC_LZ), 5011) << "a codec not offered";
    EXPECT_EQ(d_->send_segs(fh1_, idx, 1, miss, gz, QZ_LC_GZ, crc32c(gz) ^ 4), 5011) << "data CRC";
    EXPECT_EQ(qzsim::stream_counts(*srv_).stored_segments, 0u);
    EXPECT_EQ(d_->send_segs(fh1_, idx, 1, miss, gz, QZ_LC_GZ, crc32c(gz), list_crc(miss) ^ 1), 5011)
        << "the list's checksum";
    EXPECT_EQ(qzsim::stream_counts(*srv_).stored_segments, 0u);
    EXPECT_EQ(d_->send_segs(fh1_, idx, 1, miss, gz, QZ_LC_GZ, crc32c(gz), list_crc(miss)), 0);
    EXPECT_EQ(d_->close(fh1_, idx, ab.size(), crc32c(ab)), 0);
    EXPECT_TRUE(content(fh1_) == ab);
}

// Answers hold at most what the client asked for, in the order sent, with
// the pending count and the window that follows from it; inline
// references carry their bytes and wait for nothing.
TEST_F(StreamProcs, AnswersFollowTheCapacityAskedFor)
{
    const bytes a = noise(900, 10), b = noise(800, 11), c = noise(700, 12), tiny = noise(12, 13);
    seg_ref_t in{};
    in.size = static_cast<qz_uint16_t>(tiny.size());
    in.flags = SEG_REF_INLINE;
    std::memcpy(in.fp.digest, tiny.data(), tiny.size());
    const std::uint32_t idx = d_->open(fh1_);
    ASSERT_EQ(d_->send_refs(fh1_, idx, 1, 0, {full_ref(a), in, full_ref(b), full_ref(c)}), 0);
    std::uint32_t pending = 0, window = 0;
    std::vector<seg_ref_t> m1 = d_->recv_refs(fh1_, idx, &pending, 1, &window);
    ASSERT_EQ(m1.size(), 1u);
    EXPECT_EQ(m1[0].size, 900u);
    EXPECT_EQ(pending, 2u);
    EXPECT_EQ(window, 498u);
    std::vector<seg_ref_t> m2 = d_->recv_refs(fh1_, idx, &pending, 5, &window);
    ASSERT_EQ(m2.size(), 2u);
    EXPECT_EQ(m2[0].size, 800u);
    EXPECT_EQ(m2[1].size, 700u);
    EXPECT_EQ(pending, 0u);
    EXPECT_EQ(window, 500u);
    ASSERT_EQ(d_->send_segs(fh1_, idx, 1, m1, a), 0);
    // More than the stream's data limit in one message is refused.
    qzsim::stream_settings v = qzsim::get_stream_settings(*srv_);
    EXPECT_EQ(v.max_data, 1u << 20);
    std::vector<seg_ref_t> many(17, full_ref(noise(65535, 14)));
    EXPECT_EQ(d_->send_segs(fh1_, idx, 2, many, bytes(17 * 65535)), 5008);
    ASSERT_EQ(d_->send_segs(fh1_, idx, 2, m2, cat({&b, &c})), 0);
    const bytes all = cat({&a, &tiny, &b, &c});
    EXPECT_EQ(d_->close(fh1_, idx, all.size(), crc32c(all)), 0);
    EXPECT_TRUE(content(fh1_) == all);
}

// The store serves every stream: a second file of the same segments asks
// for none, and its content comes from the store.
TEST_F(StreamProcs, StoreIsSharedByStreamsOfAllFiles)
{
    const bytes a = noise(4000, 5), b = noise(3000, 6), c = noise(100, 7);
    const std::uint32_t s1 = d_->open(fh1_);
    ASSERT_EQ(d_->send_refs(fh1_, s1, 1, 0, {full_ref(a), full_ref(b)}), 0);
    std::vector<seg_ref_t> miss = d_->recv_refs(fh1_, s1);
    ASSERT_EQ(miss.size(), 2u);
    ASSERT_EQ(d_->send_segs(fh1_, s1, 1, miss, cat({&a, &b})), 0);
    ASSERT_EQ(d_->close(fh1_, s1, 7000, crc32c(cat({&a, &b}))), 0);

    // b, c, b, a on another connection: only c is new, and asked once.
    auto other = std::make_unique<stream_driver>();
    ASSERT_TRUE(other->connect(srv_->port()));
    std::swap(d_, other);
    const std::uint32_t s2 = d_->open(fh2_);
    ASSERT_EQ(d_->send_refs(fh2_, s2, 1, 0, {full_ref(b), full_ref(c), full_ref(b), full_ref(a)}), 0);
    miss = d_->recv_refs(fh2_, s2);
    ASSERT_EQ(miss.size(), 1u);
    EXPECT_EQ(miss[0].size, 100u);
    ASSERT_EQ(d_->send_segs(fh2_, s2, 1, miss, c), 0);
    const bytes want = cat({&b, &c, &b, &a});
    EXPECT_EQ(d_->close(fh2_, s2, want.size(), crc32c(want)), 0);
    std::swap(d_, other);
    EXPECT_TRUE(content(fh2_) == want);
    EXPECT_TRUE(content(fh1_) == cat({&a, &b}));
    const qzsim::stream_counters n = qzsim::stream_counts(*srv_);
    EXPECT_EQ(n.duplicate_refs, 3u);
    EXPECT_EQ(n.stored_segments, 3u);
    EXPECT_EQ(n.segment_bytes, 7100u);
    EXPECT_EQ(n.logical_bytes, 7000u + want.size());
    EXPECT_NE(qzsim::stream_counts_text(n).find("duplicate_refs=3"), std::string::npos);
}

// References to stored segments are placed into the file after the answer
// that follows them; messages sent one after the other without an answer,
// and a close with none at all, still give the whole file.
TEST_F(StreamProcs, StoredReferencesArePlacedWithoutAnAnswerBetween)
{
    const bytes a = noise(4000, 15), b = noise(3000, 16);
    const std::uint32_t s1 = d_->open(fh1_);
    ASSERT_EQ(d_->send_refs(fh1_, s1, 1, 0, {full_ref(a), full_ref(b)}), 0);
    std::vector<seg_ref_t> miss = d_->recv_refs(fh1_, s1);
    ASSERT_EQ(miss.size(), 2u);
    ASSERT_EQ(d_->send_segs(fh1_, s1, 1, miss, cat({&a, &b})), 0);
    ASSERT_EQ(d_->close(fh1_, s1, 7000, crc32c(cat({&a, &b}))), 0);

    const std::uint32_t s2 = d_->open(fh2_);
    ASSERT_EQ(d_->send_refs(fh2_, s2, 1, 0, {full_ref(b)}), 0);
    ASSERT_EQ(d_->send_refs(fh2_, s2, 2, 3000, {full_ref(a), full_ref(b)}), 0);
    ASSERT_EQ(d_->send_refs(fh2_, s2, 3, 10000, {full_ref(a)}), 0);
    const bytes want = cat({&b, &a, &b, &a});
    EXPECT_TRUE(d_->recv_refs(fh2_, s2).empty());
    ASSERT_EQ(d_->send_refs(fh2_, s2, 4, 14000, {full_ref(b)}), 0);
    EXPECT_EQ(d_->close(fh2_, s2, want.size() + b.size(), crc32c(cat({&want, &b}))), 0);
    EXPECT_TRUE(content(fh2_) == cat({&want, &b}));
    EXPECT_EQ(qzsim::stream_counts(*srv_).duplicate_refs, 4u);
}

// HA recovery puts a stream back to what its file holds: the pending
// reference goes, the sequence numbers restart, and a replay from the
// synced offset is asked for what never came.
TEST_F(StreamProcs, HaRecoveryResetsAStreamToItsSyncedOffset)
{
    const bytes a = noise(2500, 8), b = noise(1800, 9);
    const std::uint32_t idx = d_->open(fh1_);
    ASSERT_EQ(d_->send_refs(fh1_, idx, 1, 0, {full_ref(a), full_ref(b)}), 0);
    std::vector<seg_ref_t> miss = d_->recv_refs(fh1_, idx);
    ASSERT_EQ(miss.size(), 2u);
    ASSERT_EQ(d_->send_segs(fh1_, idx, 1, {miss[0]}, a), 0);
    EXPECT_EQ(content(fh1_), a);

    std::uint64_t t = 1;
    EXPECT_EQ(d_->ha(2, {}, &t), 0);
    EXPECT_EQ(t, 0u) << "no failover yet";
    EXPECT_EQ(d_->ha(1, {}), 0);
    EXPECT_EQ(d_->ha(2, {}, &t), 0);
    EXPECT_GT(t, 0u);
    EXPECT_EQ(d_->ha(9, {idx}), 5008);
    EXPECT_EQ(d_->ha(0, {idx, idx + 77}), 0);
    EXPECT_EQ(d_->send_refs(fh1_, idx, 2, a.size(), {full_ref(b)}), 5008) << "sequence numbers restarted";
    ASSERT_EQ(d_->send_refs(fh1_, idx, 1, a.size(), {full_ref(b)}), 0);
    miss = d_->recv_refs(fh1_, idx);
    ASSERT_EQ(miss.size(), 1u) << "asked again for what never came";
    ASSERT_EQ(d_->send_segs(fh1_, idx, 1, miss, b), 0);
    const bytes ab = cat({&a, &b});
    EXPECT_EQ(d_->close(fh1_, idx, ab.size(), crc32c(ab)), 0);
    EXPECT_TRUE(content(fh1_) == ab);
    const qzsim::stream_counters n = qzsim::stream_counts(*srv_);
    EXPECT_EQ(n.failovers, 1u);
    EXPECT_EQ(n.streams_recovered, 1u);
}

// A close without a stream context is only noted; one of an unknown stream
// is stale.
TEST_F(StreamProcs, CloseWithoutAStream)
{
    EXPECT_EQ(d_->close(fh1_, 4242, 0, 0, 2), 0);
    EXPECT_EQ(d_->close(fh1_, 4242, 0, 0, 0), 9);
}

// The qzsim program prints the counters on SIGUSR1 and again when it stops.
TEST(StreamProgram, CountersOnSignalAndAtTheEnd)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string exe = QZSIM_EXE_PATH, port = "--port", zero = "0";
    char *argv[] = {exe.data(), port.data(), zero.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    // One line, waited for at most 60 s.
    std::string pending;
    auto next_line = [&]() -> std::string {
        for (;;) {
            const std::size_t nl = pending.find('\n');
            if (nl != std::string::npos) {
                std::string line = pending.substr(0, nl + 1);
                pending.erase(0, nl + 1);
                return line;
            }
            char buf[512];
            struct pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 60000) != 1)
                return "";
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                return "";
            pending.append(buf, static_cast<std::size_t>(n));
        }
    };
    EXPECT_EQ(next_line().rfind("qzsim listening on", 0), 0u);
    EXPECT_EQ(next_line().rfind("qzsim node 0", 0), 0u);
    kill(pid, SIGUSR1);
    std::string l = next_line();
    EXPECT_EQ(l.rfind("qzsim stream counters: streams_opened=0 ", 0), 0u) << l;
    EXPECT_NE(l.find(" segment_wire_bytes=0 "), std::string::npos) << l;
    kill(pid, SIGTERM);
    l = next_line();
    EXPECT_EQ(l.rfind("qzsim stream counters: ", 0), 0u) << l;
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

namespace {

// The appliance's fast checksum (the processor's instruction, else its
// tables) must agree with the plain bitwise definition at every length and
// alignment.
TEST(ApplianceChecksum, BothFormsEqualTheBitwiseDefinition)
{
    auto bitwise = [](const std::uint8_t *p, std::size_t n) {
        std::uint32_t crc = 0;
        for (std::size_t i = 0; i < n; i++) {
            crc ^= p[i];
            for (int b = 0; b < 8; b++)
                crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
        }
        return crc;
    };
    std::vector<std::uint8_t> buf(300);
    std::uint32_t x = 12345;
    for (auto &b : buf) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    // The form the processor allows, and the tables every processor has.
    for (auto crc32c : {qzsim::sim_crc32c, qzsim::sim_crc32c_table}) {
        for (std::size_t off = 0; off < 8; off++)
            for (std::size_t n = 0; n + off <= buf.size(); n += 7)
                ASSERT_EQ(crc32c(buf.data() + off, n, 0), bitwise(buf.data() + off, n))
                    << "offset " << off << " length " << n;
        // Continued from a register: a file checked a piece at a time.
        for (std::size_t cut = 0; cut <= buf.size(); cut += 13)
            ASSERT_EQ(crc32c(buf.data() + cut, buf.size() - cut, crc32c(buf.data(), cut, 0)),
                      bitwise(buf.data(), buf.size()))
                << "cut at " << cut;
    }
}

} // namespace
