// The appliance's call reader over a transport that hands out its bytes in
// pieces of a chosen size: records come out whole whatever the pieces, and
// the buffer a large call is read into is neither moved again and again as
// the bytes trickle in nor grown anew for every call.
#include "appliance/qzsim_io.h"
#include "appliance/qzsim_transport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace qzsim {
namespace {

// The client's bytes, `piece` at most per read, `per_step` reads before it
// answers "nothing ready yet".
struct feeder {
    std::vector<char> bytes;
    std::size_t at = 0;
    std::size_t piece = 1;
    int per_step = 1 << 30;
    int reads_left = 0;
    // Where the reader's record buffer began at each read (watch_read).
    std::set<const char *> bases;
    std::size_t record_so_far = 0;
};

thread_local feeder *g_feed = nullptr;

long feed_read(transport &, void *p, std::size_t n)
{
    feeder &f = *g_feed;
    if (f.at == f.bytes.size())
        return -1;
    if (f.reads_left-- <= 0)
        return 0;
    std::size_t k = std::min({n, f.piece, f.bytes.size() - f.at});
    std::memcpy(p, f.bytes.data() + f.at, k);
    f.at += k;
    return static_cast<long>(k);
}
bool feed_pending(transport &) { return false; }
long feed_write(transport &, const void *, std::size_t n) { return static_cast<long>(n); }
void feed_close(transport &) {}
const transport_ops feed_ops = {"feed", feed_read, feed_pending, feed_write, feed_close};

// One record of `len` bytes (a byte pattern of `seed`) in fragments of at
// most `frag` bytes.
void add_record(std::vector<char> *out, std::size_t len, std::size_t frag, char seed, std::string *body)
{
    body->resize(len);
    for (std::size_t i = 0; i < len; i++)
        (*body)[i] = static_cast<char>(seed + i * 7 + i / 251);
    for (std::size_t off = 0;;) {
        std::size_t k = std::min(frag, len - off);
        std::uint32_t mark = htonl(static_cast<std::uint32_t>(k) | (off + k == len ? LAST_FRAG : 0));
        const char *m = reinterpret_cast<const char *>(&mark);
        out->insert(out->end(), m, m + 4);
        out->insert(out->end(), body->begin() + static_cast<std::ptrdiff_t>(off),
                    body->begin() + static_cast<std::ptrdiff_t>(off + k));
        off += k;
        if (off == len)
            break;
    }
}

// Reads one record, stepping as a connection does: the last step's result
// and, when done, the record.
record_reader::result read_via(record_reader &rd, feeder &f, std::vector<char> *rec, const transport_ops *ops)
{
    transport t;
    t.ops = ops;
    g_feed = &f;
    for (int guard = 0; guard < 1 << 22; guard++) {
        f.reads_left = f.per_step;
        record_reader::result r = rd.step(t);
        if (r == record_reader::done)
            *rec = rd.take();
        if (r != record_reader::more)
            return r;
    }
    return record_reader::closed;
}

record_reader::result read_one(record_reader &rd, feeder &f, std::vector<char> *rec)
{
    return read_via(rd, f, rec, &feed_ops);
}

// The feeder's read, noting where in the reader's buffer the record
// begins: a read's target less the record's bytes read before it.
long watch_read(transport &t, void *p, std::size_t n)
{
    feeder &f = *g_feed;
    long k = feed_read(t, p, n);
    // Reads of a mark ask for 4 bytes at most and land outside the buffer.
    if (k > 0 && n > 4) {
        f.bases.insert(static_cast<const char *>(p) - f.record_so_far);
        f.record_so_far += static_cast<std::size_t>(k);
    }
    return k;
}
const transport_ops watch_ops = {"watch", watch_read, feed_pending, feed_write, feed_close};

record_reader::result read_watched(record_reader &rd, feeder &f, std::vector<char> *rec)
{
    f.bases.clear();
    f.record_so_far = 0;
    return read_via(rd, f, rec, &watch_ops);
}

constexpr std::size_t MAX = 4u << 20;
// A 256 KiB write's call: a little over 256 KiB.
constexpr std::size_t WRITE_CALL = (256u << 10) + 104;

TEST(QzsimRecordReader, RecordsComeOutWholeWhateverThePieces)
{
    struct row {
        const char *what;
        std::size_t len, frag, piece;
        int per_step;
    } rows[] = {
        {"one byte at a time", 3000, 3000, 1, 1},
        {"pieces across fragment marks", 70000, 1000, 333, 5},
        {"a write call in 1 KiB pieces", WRITE_CALL, WRITE_CALL, 1024, 3},
        {"a write call in large pieces", WRITE_CALL, WRITE_CALL, 1u << 20, 1 << 30},
        {"empty fragments before the last", 10, 0, 64, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        feeder f;
        std::string body1, body2;
        if (r.frag == 0) {
            // Two empty fragments, then the record's bytes.
            std::uint32_t empty = htonl(0);
            const char *m = reinterpret_cast<const char *>(&empty);
            f.bytes.insert(f.bytes.end(), m, m + 4);
            f.bytes.insert(f.bytes.end(), m, m + 4);
            add_record(&f.bytes, r.len, r.len, 'a', &body1);
        } else {
            add_record(&f.bytes, r.len, r.frag, 'a', &body1);
        }
        add_record(&f.bytes, r.len / 2 + 1, r.frag == 0 ? r.len : r.frag, 'q', &body2);
        f.piece = r.piece;
        f.per_step = r.per_step;
        record_reader rd(MAX);
        std::vector<char> rec;
        ASSERT_EQ(read_one(rd, f, &rec), record_reader::done);
        EXPECT_EQ(std::string(rec.begin(), rec.end()), body1);
        EXPECT_TRUE(rd.idle());
        rd.recycle(std::move(rec));
        EXPECT_TRUE(rd.idle()) << "a recycled buffer holds no record";
        std::vector<char> rec2;
        ASSERT_EQ(read_one(rd, f, &rec2), record_reader::done);
        EXPECT_EQ(std::string(rec2.begin(), rec2.end()), body2) << "no byte of the first record left over";
        EXPECT_EQ(read_one(rd, f, &rec2), record_reader::closed);
    }
}

// Bytes that trickle in used to move the record's buffer on nearly every
// read until it passed 64 KiB; doubling moves it a handful of times, and a
// recycled buffer serves the next call where it is.
TEST(QzsimRecordReader, ALargeCallsBufferMovesAFewTimesAndIsKept)
{
    for (std::size_t piece : {std::size_t(1000), std::size_t(4096), std::size_t(65536)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        feeder f;
        std::string b1, b2, b3;
        add_record(&f.bytes, WRITE_CALL, WRITE_CALL, 'x', &b1);
        add_record(&f.bytes, WRITE_CALL, WRITE_CALL, 'y', &b2);
        add_record(&f.bytes, WRITE_CALL - 50, WRITE_CALL, 'z', &b3);
        f.piece = piece;
        f.per_step = 1;
        record_reader rd(MAX);
        std::vector<char> rec;
        ASSERT_EQ(read_watched(rd, f, &rec), record_reader::done);
        EXPECT_EQ(std::string(rec.begin(), rec.end()), b1);
        // 64, 128, 256 and 512 KiB.
        EXPECT_LE(f.bases.size(), 4u);
        const char *kept = rec.data();
        rd.recycle(std::move(rec));
        for (const std::string *b : {&b2, &b3}) {
            std::vector<char> next;
            ASSERT_EQ(read_watched(rd, f, &next), record_reader::done);
            EXPECT_EQ(std::string(next.begin(), next.end()), *b);
            ASSERT_EQ(f.bases.size(), 1u) << "the next call is read into the kept buffer";
            EXPECT_EQ(*f.bases.begin(), kept);
            EXPECT_EQ(next.data(), kept);
            rd.recycle(std::move(next));
        }
    }
}

TEST(QzsimRecordReader, ABigRecordsBufferIsNotKeptAndTheBoundHolds)
{
    feeder f;
    std::string big, small;
    add_record(&f.bytes, 3u << 20, 1u << 20, 'b', &big);
    add_record(&f.bytes, 100, 100, 's', &small);
    f.piece = 1u << 20;
    record_reader rd(MAX);
    std::vector<char> rec;
    ASSERT_EQ(read_one(rd, f, &rec), record_reader::done);
    EXPECT_EQ(rec.size(), big.size());
    rd.recycle(std::move(rec));
    EXPECT_EQ(rd.buffered(), 0u) << "a 3 MiB record's buffer stays with its call";
    ASSERT_EQ(read_one(rd, f, &rec), record_reader::done);
    EXPECT_EQ(std::string(rec.begin(), rec.end()), small);

    // The whole record's fragments count against the bound, a kept buffer
    // or not: 3 MiB, then a fragment announcing 2 MiB more.
    feeder g;
    std::string part;
    add_record(&g.bytes, 1u << 20, 1u << 20, 'k', &part);
    for (int i = 0; i < 3; i++) {
        std::uint32_t mark = htonl(1u << 20);
        const char *m = reinterpret_cast<const char *>(&mark);
        g.bytes.insert(g.bytes.end(), m, m + 4);
        g.bytes.insert(g.bytes.end(), part.begin(), part.end());
    }
    std::uint32_t last = htonl(LAST_FRAG | (2u << 20));
    const char *m = reinterpret_cast<const char *>(&last);
    g.bytes.insert(g.bytes.end(), m, m + 4);
    g.piece = 1u << 20;
    record_reader rd2(MAX);
    rd2.recycle(std::vector<char>(1u << 20));
    ASSERT_EQ(read_one(rd2, g, &rec), record_reader::done);
    EXPECT_EQ(read_one(rd2, g, &rec), record_reader::too_big);
}

}  // namespace
}  // namespace qzsim
