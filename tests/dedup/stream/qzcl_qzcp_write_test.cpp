// The write entry: sequential writes, restarts at block multiples, small
// writes merged into the last page, page counts, the window and the
// number of sends in flight.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "dedup/stream/qzcl_qzcp_fixture.h"
#include "support/clnt_async_peer.h"
#include "support/qzcl_stream_remote_fake.h"

namespace {

TEST(QzcpWrite, OneByteOffClosesTheStreamAndAsksForThePlainPath)
{
    qzs_fake f;
    const auto a = bytes_of(60000, 1);
    ASSERT_EQ(f.open(), nullptr);
    ASSERT_EQ(f.write(a, 0), nullptr);
    qz_uint32_t w = 7;
    qz_err_t *e = f.write(bytes_of(100, 2), a.size() + 1, 0, &w);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_OVERFLOW);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(f.ctx(), nullptr);
    EXPECT_EQ(f.file_bytes(), a); // what came before is closed intact
    EXPECT_EQ(f.stat("qzcp_n_non_seq_writes"), 1u);
    EXPECT_EQ(f.live_pages(), 1u); // the refused write's pages stay the caller's
}

TEST(QzcpWrite, RestartAtABlockMultipleDrainsAndContinues)
{
    qzs_fake f;
    f.rec()->fbu = 16; // 64 KiB blocks
    const auto a = bytes_of(100000, 3), b = bytes_of(90000, 4);
    ASSERT_EQ(f.open(0, QZCL_OF_KRN | QZCL_OF_BLOCK_RESTART), nullptr);
    ASSERT_EQ(f.write(a, 0), nullptr);
    const qz_uint64_t at = 3 * 65536;
    ASSERT_EQ(f.write(b, at), nullptr);
    EXPECT_EQ(f.ctx()->chk.chksum_disabled, 1u);
    EXPECT_EQ(f.ctx()->offset_rebased, 1u);
    ASSERT_EQ(f.close(), nullptr);
    std::vector<qz_uint8_t> want(a);
    want.resize(at, 0);
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(f.file_bytes(), want);

    // Not a multiple: refused like any other non-sequential write.
    qzs_fake g;
    g.rec()->fbu = 16;
    ASSERT_EQ(g.open(0, QZCL_OF_KRN | QZCL_OF_BLOCK_RESTART), nullptr);
    ASSERT_EQ(g.write(a, 0), nullptr);
    qz_err_t *e = g.write(b, at + 4096);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_OVERFLOW);
}

TEST(QzcpWrite, SmallWritesAreMergedIntoTheLastPage)
{
    qzs_fake f;
    std::vector<qz_uint8_t> all;
    ASSERT_EQ(f.open(), nullptr);
    for (int i = 0; i < 200; ++i) {
        const auto part = bytes_of(100, 100 + unsigned(i));
        ASSERT_EQ(f.write(part, all.size()), nullptr);
        all.insert(all.end(), part.begin(), part.end());
    }
    // 20,000 bytes in one page, not 200.
    EXPECT_EQ(f.ctx()->page_list.count, 1u);
    EXPECT_EQ(f.live_pages(), 1u);
    EXPECT_EQ(f.stat("qzcp_n_unaligned_writes"), 199u);
    // A write larger than the room follows on pages of its own.
    const auto big = bytes_of(40000, 5);
    ASSERT_EQ(f.write(big, all.size()), nullptr);
    all.insert(all.end(), big.begin(), big.end());
    ASSERT_EQ(f.close(), nullptr);
    EXPECT_EQ(f.file_bytes(), all);
    EXPECT_EQ(f.live_pages(), 0u);
}

TEST(QzcpWrite, PagesGoBackAsTheReferencesCoveringThemGo)
{
    qzs_fake f;
    const auto a = bytes_of(2u << 20, 6);
    ASSERT_EQ(f.open(), nullptr);
    for (size_t at = 0; at < a.size(); at += 65536) {
        std::vector<qz_uint8_t> part(a.begin() + long(at), a.begin() + long(at + 65536));
        qz_err_t *e = f.write(part, at);
        ASSERT_EQ(e, nullptr) << qz_errstr(e);
        // Pages held never exceed what the rings may pin.
        EXPECT_LE(f.ctx()->page_list.count, 776u);
    }
    ASSERT_EQ(f.close(), nullptr);
    EXPECT_EQ(f.live_pages(), 0u);
    EXPECT_EQ(f.file_bytes(), a);
}

TEST(QzcpWrite, ManyMessagesInFlightAndASpanBeyondTheClientWindow)
{
    qzs_profile p;
    p.server_ref_limit = 40; // the client window is 40: a file of ~1,000 references
    p.comp_type = 2;
    p.max_refs_per_send = 4; // many small messages
    qzs_fake f(p);
    f.hold_async(true);
    const auto a = bytes_of(3u << 20, 7);
    ASSERT_EQ(f.open(), nullptr);
    ASSERT_EQ(f.ctx()->client_window, 40u);
    std::thread release([&f] {
        // Let the messages pile up, then answer them all.
        clnt_async_wait_until([&f] { return f.segs_messages() >= 10; });
        f.hold_async(false);
    });
    for (size_t at = 0; at < a.size(); at += 131072) {
        std::vector<qz_uint8_t> part(a.begin() + long(at), a.begin() + long(at + 131072));
        ASSERT_EQ(f.write(part, at), nullptr);
    }
    release.join();
    ASSERT_EQ(f.close(), nullptr);
    EXPECT_EQ(f.file_bytes(), a);
    EXPECT_GT(f.stat("qzcp_n_segments"), 3u * 40u);
    EXPECT_GE(f.max_outstanding(), 10u);
    EXPECT_LE(f.max_outstanding(), 63u);
    EXPECT_EQ(f.errors().size(), 0u);
}

// Fresh data through a small window: the writer is held while messages
// wait for their acknowledgements, and each reply it waits for makes room,
// so it never sleeps on the throttling clock.
TEST(QzcpWrite, AWriterHeldForAcknowledgementsWaitsForRepliesNotTheClock)
{
    qzs_profile p;
    p.server_ref_limit = 40;
    p.comp_type = 2;
    p.max_refs_per_send = 4;
    qzs_fake f(p);
    const auto a = bytes_of(3u << 20, 11);
    ASSERT_EQ(f.open(), nullptr);
    for (size_t at = 0; at < a.size(); at += 131072) {
        std::vector<qz_uint8_t> part(a.begin() + long(at), a.begin() + long(at + 131072));
        ASSERT_EQ(f.write(part, at), nullptr);
    }
    ASSERT_EQ(f.close(), nullptr);
    EXPECT_EQ(f.file_bytes(), a);
    EXPECT_GT(f.stat("qzcp_n_send_segs_calls"), 100u);
    EXPECT_EQ(f.stat("qzcp_n_pauses"), 0u);
}

TEST(QzcpWrite, NoDedupModeSendsEverySegmentWithoutAsking)
{
    qzs_fake f;
    const auto a = bytes_of(300000, 8);
    ASSERT_EQ(f.open(0, QZCL_OF_KRN | QZCL_OF_NO_DEDUP), nullptr);
    ASSERT_EQ(f.write(a, 0), nullptr);
    ASSERT_EQ(f.close(), nullptr);
    EXPECT_EQ(count_calls(f, "61"), 0u);
    EXPECT_EQ(f.file_bytes(), a);
    EXPECT_EQ(f.segs_received_bytes(), a.size());
}

TEST(QzcpWrite, DuplicatesAboutHalf)
{
    qzs_fake f;
    const int second = f.add_file("/data/col1/su1/f1");
    const auto a = bytes_of(1u << 20, 9);
    ASSERT_EQ(f.open(0), nullptr);
    ASSERT_EQ(f.write(a, 0), nullptr);
    ASSERT_EQ(f.close(0), nullptr);
    const qz_uint64_t first = f.segs_received_bytes();
    std::vector<qz_uint8_t> b(a.begin(), a.begin() + long(a.size() / 2));
    const auto fresh = bytes_of(a.size() / 2, 10);
    b.insert(b.end(), fresh.begin(), fresh.end());
    ASSERT_EQ(f.open(second), nullptr);
    ASSERT_EQ(f.write(b, 0, second), nullptr);
    ASSERT_EQ(f.close(second), nullptr);
    const double sent = double(f.segs_received_bytes() - first) / double(b.size());
    EXPECT_GT(sent, 0.45);
    EXPECT_LT(sent, 0.6);
    EXPECT_EQ(f.file_bytes(second), b);
}

TEST(QzcpWrite, EmptyWriteFreesThePages)
{
    qzs_fake f;
    ASSERT_EQ(f.open(), nullptr);
    qz_uint32_t w = 9;
    ASSERT_EQ(qzcl_qzcp_pwrite(f.conn(), f.file(), f.pages({}), 0, 0, &w), nullptr);
    EXPECT_EQ(w, 0u);
    EXPECT_EQ(f.live_pages(), 0u);
}

TEST(QzcpWrite, WithoutAContextTheWriteIsRefused)
{
    qzs_fake f;
    dl_list_t *pages = f.pages(bytes_of(10, 1));
    qz_err_t *e = qzcl_qzcp_pwrite(f.conn(), f.file(), pages, 10, 0, nullptr);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_OVERFLOW);
    qzcl_qzcp_core_ops()->free_pages(pages);
}

} // namespace

namespace {

// An include at the stream's offset: the wrapper gets the stream's index,
// no checksum output (so 0x4 is not sent whatever the caller's flags) and
// the file's include counter, which it raises.
TEST(QzcpWrite, IncludeSendsTheStreamAndCounterAndMovesTheOffset)
{
    qzs_fake f;
    const int src = f.add_file("/src");
    const auto a = bytes_of(60000, 9);
    ASSERT_EQ(f.open(), nullptr);
    ASSERT_EQ(f.write(a, 0), nullptr);
    qzp_extent ext[2] = {{0, 5000}, {8192, 3000}};
    qz_uint64_t len = 0;
    ASSERT_EQ(qzcl_qzcp_include(f.conn(), f.file(src), f.file(), a.size(), 0x4u, 2, ext, 0, 0, &len, nullptr,
                                nullptr),
              nullptr);
    EXPECT_EQ(len, 8000u);
    EXPECT_EQ(f.ctx()->write_offset, a.size() + 8000u);
    EXPECT_EQ(f.ctx()->chk.chksum_disabled, 1u); // algorithm 0 cannot be combined
    ASSERT_EQ(qzcl_qzcp_include(f.conn(), f.file(src), f.file(), a.size() + 8000u, 0, 1, ext, 0, 0, &len, nullptr,
                                nullptr),
              nullptr);
    EXPECT_EQ(f.include_flags(), (std::vector<qz_uint32_t>{0x102u, 0x102u}));
    EXPECT_EQ(f.include_seqs(), (std::vector<qz_uint32_t>{0u, 1u}));
    EXPECT_EQ(f.rec()->include_seq, 2u);
    ASSERT_EQ(f.close(), nullptr);
    std::vector<qz_uint8_t> want(a);
    want.insert(want.end(), 8000 + 5000, 0x11);
    EXPECT_EQ(f.file_bytes(), want);
}

} // namespace
