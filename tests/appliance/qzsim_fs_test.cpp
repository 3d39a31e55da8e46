// The namespace's file content: chunked storage with copies of the committed
// content kept only for what uncommitted writes changed, checked against a
// plain model that keeps a whole committed copy of the file.
#include "appliance/qzsim_fs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>

using namespace qzsim;

namespace {

constexpr std::uint64_t CH = file_data::CHUNK;

// The reference: the content as clients see it and, while uncommitted
// writes exist, the whole file as of the last commit.
struct model {
    std::vector<std::uint8_t> data;
    std::optional<std::vector<std::uint8_t>> stable;

    static void put(std::vector<std::uint8_t> &d, std::uint64_t off, const std::vector<std::uint8_t> &b)
    {
        if (d.size() < off + b.size())
            d.resize(off + b.size());
        std::copy(b.begin(), b.end(), d.begin() + static_cast<std::ptrdiff_t>(off));
    }
    void write(std::uint64_t off, const std::vector<std::uint8_t> &b, bool sync)
    {
        if (!sync && !stable)
            stable = data;
        put(data, off, b);
        if (sync && stable)
            put(*stable, off, b);
    }
    void truncate(std::uint64_t n)
    {
        data.resize(n);
        if (stable)
            stable->resize(n);
    }
    void reboot()
    {
        if (stable)
            data = std::move(*stable);
        stable.reset();
    }
};

std::vector<std::uint8_t> content(const node &n)
{
    std::vector<std::uint8_t> out(n.data.size);
    n.data.read(0, out.size(), out.data());
    return out;
}

class QzsimFsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        std::lock_guard<std::mutex> g(f.mu);
        n = f.create(T_REG, 0644, 0, 0);
        f.link(f.get(f.export_id), "file", n);
    }
    fs f;
    node *n = nullptr;
};

// Offsets around chunk edges, sizes from one byte to several chunks: every
// way a write, a size change, a commit and a reboot can meet.
TEST_F(QzsimFsTest, RandomOperationsMatchAWholeCopyModel)
{
    std::mt19937_64 rng(12);
    for (int round = 0; round < 40; round++) {
        model m;
        {
            std::lock_guard<std::mutex> g(f.mu);
            ASSERT_EQ(f.truncate(n, 0), S_OK);
            f.commit(n);
        }
        auto pos = [&] {
            std::uint64_t edge = rng() % 5 * CH;
            return (edge + rng() % 9) - std::min<std::uint64_t>(edge, 4) + (rng() % 4 == 0 ? rng() % CH : 0);
        };
        for (int op = 0; op < 60; op++) {
            int what = static_cast<int>(rng() % 12);
            std::string step = "round " + std::to_string(round) + " op " + std::to_string(op) + " kind " +
                               std::to_string(what);
            if (what == 9) {
                f.reboot();
                m.reboot();
            } else if (what >= 10) {
                // A stable write by reference to a buffer nobody changes
                // (by reference at the end of a committed file, else a copy).
                std::lock_guard<std::mutex> g(f.mu);
                auto buf = std::make_shared<std::vector<std::uint8_t>>(1 + rng() % (rng() % 3 == 0 ? 3 * CH : 4000));
                for (auto &c : *buf)
                    c = static_cast<std::uint8_t>(rng() | 1);
                const std::size_t from = rng() % buf->size(), len = 1 + rng() % (buf->size() - from);
                std::uint64_t off = what == 10 ? n->data.size : pos();
                ASSERT_EQ(f.write_shared(n, off, buf, from, len), S_OK) << step;
                m.write(off, std::vector<std::uint8_t>(buf->begin() + from, buf->begin() + from + len), true);
            } else {
                std::lock_guard<std::mutex> g(f.mu);
                if (what < 6) {
                    std::vector<std::uint8_t> b(1 + rng() % (rng() % 3 == 0 ? 3 * CH : 40));
                    for (auto &c : b)
                        c = static_cast<std::uint8_t>(rng() | 1);
                    std::uint64_t off = pos();
                    bool sync = what >= 4;
                    ASSERT_EQ(f.write(n, off, b.data(), b.size(), sync), S_OK) << step;
                    m.write(off, b, sync);
                } else if (what < 8) {
                    std::uint64_t to = pos();
                    ASSERT_EQ(f.truncate(n, to), S_OK) << step;
                    m.truncate(to);
                } else {
                    f.commit(n);
                    m.stable.reset();
                }
            }
            std::lock_guard<std::mutex> g(f.mu);
            ASSERT_EQ(content(*n), m.data) << step;
            ASSERT_LE(n->committed_size, n->data.size) << step;
            // Used space is the file and the committed copies, no more.
            ASSERT_EQ(f.used_bytes, n->data.size + n->committed_bytes) << step;
            // Copies hold committed content only: nothing at or past the committed size.
            for (auto &[i, copy] : n->committed)
                ASSERT_LE(i * CH + copy.size(), n->committed_size) << step;
            ASSERT_LE(n->committed_bytes, n->committed.size() * CH) << step;
        }
        f.reboot();
        m.reboot();
        std::lock_guard<std::mutex> g(f.mu);
        ASSERT_EQ(content(*n), m.data) << "round " << round;
        EXPECT_EQ(f.used_bytes, n->data.size);
    }
}

// Appends by reference hold the buffer, not a copy; the first change of
// such a chunk copies it in and leaves the buffer as it was.
TEST_F(QzsimFsTest, SharedAppendsKeepTheBufferUntilAChange)
{
    std::lock_guard<std::mutex> g(f.mu);
    auto seg = std::make_shared<const std::vector<std::uint8_t>>(3000, 's');
    for (int i = 0; i < 50; i++)  // 150,000 bytes: across two chunk edges
        ASSERT_EQ(f.write_shared(n, n->data.size, seg, 0, seg->size()), S_OK);
    EXPECT_EQ(seg.use_count(), 1 + 50 + 2) << "an extent per piece, two of them across chunk edges";
    EXPECT_TRUE(n->data.chunks[0].empty());
    EXPECT_EQ(f.used_bytes, 150000u);
    std::uint8_t x = 'x';
    ASSERT_EQ(f.write(n, 70000, &x, 1, true), S_OK);
    EXPECT_TRUE(n->data.shared[1].empty()) << "the changed chunk is its own";
    EXPECT_EQ(seg.use_count(), 1 + 50 + 2 - 23);
    EXPECT_EQ(std::count(seg->begin(), seg->end(), 's'), 3000);
    std::vector<std::uint8_t> want(150000, 's');
    want[70000] = 'x';
    EXPECT_EQ(content(*n), want);
    ASSERT_EQ(f.truncate(n, 1000), S_OK);
    EXPECT_EQ(content(*n), std::vector<std::uint8_t>(1000, 's'));
    ASSERT_EQ(f.write_shared(n, n->data.size, seg, 2990, 10), S_OK);
    EXPECT_EQ(f.write_shared(n, n->data.size, seg, 2990, 11), S_INVAL) << "past the buffer's end";
    EXPECT_EQ(content(*n), std::vector<std::uint8_t>(1010, 's'));
    EXPECT_EQ(f.used_bytes, 1010u);
}

// What an uncommitted write keeps: a copy of the chunks it changes, never
// of the file, counted in used space until the commit, and refused with
// NOSPC (nothing changed) when that copy does not fit.
TEST_F(QzsimFsTest, UncommittedWritesCopyOnlyWhatTheyChange)
{
    std::lock_guard<std::mutex> g(f.mu);
    std::vector<std::uint8_t> big(16 * CH, 'a');
    ASSERT_EQ(f.write(n, 0, big.data(), big.size(), true), S_OK);
    ASSERT_EQ(f.used_bytes, big.size());
    std::uint8_t x = 'x';
    ASSERT_EQ(f.write(n, 5 * CH + 7, &x, 1, false), S_OK);
    EXPECT_EQ(n->committed_bytes, CH) << "one chunk copied";
    EXPECT_EQ(f.used_bytes, big.size() + CH);
    ASSERT_EQ(f.write(n, 5 * CH + 9, &x, 1, false), S_OK);
    EXPECT_EQ(n->committed_bytes, CH) << "the chunk is copied once";
    // Growing uncommitted past the committed end copies nothing more.
    ASSERT_EQ(f.write(n, big.size(), big.data(), CH, false), S_OK);
    EXPECT_EQ(n->committed_bytes, CH);
    f.commit(n);
    EXPECT_EQ(n->committed_bytes, 0u);
    EXPECT_EQ(f.used_bytes, big.size() + CH);

    f.capacity = f.used_bytes + 2 * CH;
    ASSERT_EQ(f.write(n, 0, big.data(), 2 * CH, false), S_OK) << "copies of two chunks fit exactly";
    f.commit(n);
    std::vector<std::uint8_t> before = content(*n);
    EXPECT_EQ(f.write(n, CH / 2, big.data(), 2 * CH, false), S_NOSPC) << "three chunks to copy";
    EXPECT_EQ(content(*n), before);
    EXPECT_EQ(n->committed_bytes, 0u);
    EXPECT_EQ(f.truncate(n, n->data.size + 2 * CH + 1), S_NOSPC);
    EXPECT_EQ(content(*n), before);
}

}  // namespace
