/*
 * Checks the page list functions against a flat byte vector with the same contents. Small lists
 * with empty pages are built, an operation runs from a page and offset, and the resulting bytes
 * and stream position are compared with the model. The end of one page and the start of the next
 * are the same stream position, so page and offset are checked separately where the choice between
 * them matters. Callback iteration is observed through a recorder that can also refuse a chosen
 * piece. Requests the functions treat as fatal run in death tests.
 */
#include "runtime/qz_page.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/qz_page_testlist.h"

namespace {

// Odd small pages, two of them empty, one empty page at the very start.
const std::vector<qz_uint32_t> kSizes = {0, 5, 0, 3, 1, 7};

// page is an index into the test list, or -1 if the data pointer belongs to none of its pages.
struct piece {
    int page;
    qz_uint32_t len;
};

struct recorder {
    qz_page_testlist *tl;
    std::vector<piece> pieces;
    int fail_at = -1; // index of the piece whose callback fails
};

qz_err_t *record_cb(qz_uint8_t *data, qz_uint32_t len, void *arg)
{
    auto *r = static_cast<recorder *>(arg);
    int pg = -1;
    for (size_t i = 0; i < r->tl->pages.size(); i++) {
        qz_page_t *p = r->tl->pages[i].get();
        // The end is inclusive so that a zero-length piece at a page's end, or in an empty page,
        // still finds its page.
        if (data >= p->data && data <= p->data + p->size)
            pg = static_cast<int>(i);
    }
    r->pieces.push_back({pg, len});
    // The piece is recorded before this check, so a refused piece is counted too: with fail_at 1,
    // two pieces are on record when the error is returned.
    if (static_cast<int>(r->pieces.size()) - 1 == r->fail_at)
        return qz_err_fmt(QZ_ERR_IO, "piece %zu refused", r->pieces.size());
    return nullptr;
}

// Every start position of every page (including page ends) and every length
// up to one byte past the end: advance, read and write agree with a flat model.
TEST(QzPage, AdvanceReadWriteMatchFlatModelAcrossBoundaries)
{
    // Supplies the model and the positions and is never written to. The cases work on their own
    // fresh list because the write changes its bytes.
    qz_page_testlist ref(kSizes);
    const std::vector<qz_uint8_t> model = ref.flat();
    const qz_uint32_t total = ref.total();
    for (size_t pi = 0; pi < kSizes.size(); pi++) {
        for (qz_uint32_t off = 0; off <= kSizes[pi]; off++) {
            const qz_uint32_t pos = ref.position(ref.at(pi, off));
            // The last n is one byte too many. From page 3 offset 0, position 5 of 16, n runs from
            // 0 to 12 and 12 must overflow.
            for (qz_uint32_t n = 0; n <= total - pos + 1; n++) {
                SCOPED_TRACE(testing::Message() << "page " << pi << " off " << off << " n " << n);
                const bool fits = pos + n <= total;
                const qz_uint32_t left = total - pos;

                qz_page_testlist tl(kSizes);
                qz_pointer_t p = tl.at(pi, off);
                // More than the 16-byte stream could yield, so a call that left moved unset would
                // be noticed, even for n = 0.
                qz_uint32_t moved = 12345;
                qz_err_t *e = qz_page_advance_pointer(n, &p, &moved);
                if (fits) {
                    ASSERT_EQ(e, nullptr);
                    EXPECT_EQ(moved, n);
                    EXPECT_EQ(tl.position(p), pos + n);
                    // A run that ends on a page's end stays there.
                    if (n > 0) {
                        // Offset 0 would mean the pointer had slipped to the start of a later
                        // page, which position() cannot distinguish from this page's end.
                        EXPECT_GT(p.offset, 0u);
                    }
                } else {
                    ASSERT_NE(e, nullptr);
                    EXPECT_EQ(qz_errno(e), QZ_ERR_OVERFLOW);
                    // On overflow moved still reports how many bytes were available, although the
                    // pointer goes back to its start.
                    EXPECT_EQ(moved, left);
                    EXPECT_EQ(p.page, tl.pages[pi].get());
                    EXPECT_EQ(p.offset, off);
                }

                // The extra byte keeps the buffer from being empty when n is 0.
                std::vector<qz_uint8_t> out(n + 1, 0xEE);
                qz_pointer_t r = tl.at(pi, off);
                e = qz_page_read(out.data(), n, &r);
                // A read that runs off the end has still delivered the bytes before it, so that
                // part is compared even when an error is returned.
                const qz_uint32_t copied = fits ? n : left;
                EXPECT_EQ(0, std::memcmp(out.data(), model.data() + pos, copied));
                if (fits) {
                    ASSERT_EQ(e, nullptr);
                    EXPECT_EQ(tl.position(r), pos + n);
                } else {
                    ASSERT_NE(e, nullptr);
                    EXPECT_EQ(qz_errno(e), QZ_ERR_OVERFLOW);
                    EXPECT_EQ(r.page, tl.pages[pi].get());
                    EXPECT_EQ(r.offset, off);
                }

                std::vector<qz_uint8_t> src(n, 0xA5);
                qz_pointer_t w = tl.at(pi, off);
                e = qz_page_write(src.data(), n, &w);
                EXPECT_EQ(e == nullptr, fits);
                std::vector<qz_uint8_t> expect = model;
                // An overflowing write is likewise not undone: the bytes up to the end of the
                // stream carry the new value.
                std::memset(expect.data() + pos, 0xA5, copied);
                EXPECT_EQ(tl.flat(), expect);
                EXPECT_EQ(tl.total(), total); // sizes untouched
            }
        }
    }
}

TEST(QzPage, AdvanceEdgeCases)
{
    struct row {
        size_t page;
        qz_uint32_t off, n;
        int want_page; // -1: end of list (5002)
        qz_uint32_t want_off, want_moved;
    };
    // kSizes = {0, 5, 0, 3, 1, 7}
    const row rows[] = {
        {1, 0, 5, 1, 5, 5},   // exactly the page's bytes: stays at its end
        {1, 0, 6, 3, 1, 6},   // one more: offset 1 of the next non-empty page
        {0, 0, 1, 1, 1, 1},   // from an empty first page
        {1, 5, 0, 1, 5, 0},   // zero bytes at a page end
        {1, 0, 16, 5, 7, 16}, // the whole stream
        {1, 0, 17, -1, 0, 16},
        {5, 7, 1, -1, 0, 0},
        {3, 1, 10, 5, 7, 10},
        {3, 1, 11, -1, 0, 10},
    };
    // Take {3, 1, 11}: page 3 offset 1 is position 6, leaving 10 of the 16 bytes. Asking for 11
    // overflows with moved 10, while the row asking for 10 ends at offset 7 of the last page.
    for (const row &c : rows) {
        qz_page_testlist tl(kSizes);
        qz_pointer_t p = tl.at(c.page, c.off);
        qz_uint32_t moved = 0;
        qz_err_t *e = qz_page_advance_pointer(c.n, &p, &moved);
        EXPECT_EQ(moved, c.want_moved);
        if (c.want_page < 0) {
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(qz_errno(e), QZ_ERR_OVERFLOW);
            // After an overflow the pointer must be where it started, not at the end of the list.
            EXPECT_EQ(tl.index_of(p.page), static_cast<int>(c.page));
            EXPECT_EQ(p.offset, c.off);
        } else {
            EXPECT_EQ(e, nullptr);
            EXPECT_EQ(tl.index_of(p.page), c.want_page);
            EXPECT_EQ(p.offset, c.want_off);
        }
    }
}

TEST(QzPage, IterateHandsOverPiecesSkippingEmptyPages)
{
    qz_page_testlist tl({4, 0, 4});
    recorder rec{&tl, {}};
    qz_pointer_t p = tl.at(0, 0);
    // Six bytes split as 4 from page 0 and 2 from page 2; the empty page between them causes no
    // callback.
    ASSERT_EQ(qz_page_iterate(record_cb, &rec, 6, &p), nullptr);
    ASSERT_EQ(rec.pieces.size(), 2u);
    EXPECT_EQ(rec.pieces[0].page, 0);
    EXPECT_EQ(rec.pieces[0].len, 4u);
    EXPECT_EQ(rec.pieces[1].page, 2);
    EXPECT_EQ(rec.pieces[1].len, 2u);
    EXPECT_EQ(p.page, tl.pages[2].get());
    EXPECT_EQ(p.offset, 2u);

    // Zero bytes: exactly one call of length 0, pointer unchanged.
    rec.pieces.clear();
    ASSERT_EQ(qz_page_iterate(record_cb, &rec, 0, &p), nullptr);
    ASSERT_EQ(rec.pieces.size(), 1u);
    EXPECT_EQ(rec.pieces[0].len, 0u);
    EXPECT_EQ(p.page, tl.pages[2].get());
    EXPECT_EQ(p.offset, 2u);
}

TEST(QzPage, IterateCallbackErrorStopsAndKeepsPointer)
{
    qz_page_testlist tl({4, 0, 4});
    recorder rec{&tl, {}, 1};
    // Starting at offset 1, six bytes split as 3 and 3, and the recorder refuses the second piece.
    qz_pointer_t p = tl.at(0, 1);
    qz_err_t *e = qz_page_iterate(record_cb, &rec, 6, &p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_IO);
    EXPECT_EQ(rec.pieces.size(), 2u);
    EXPECT_EQ(rec.pieces[0].len, 3u);
    // The pointer stays at the start although the first piece was already handed over, so a caller
    // that retries will see that piece again.
    EXPECT_EQ(p.page, tl.pages[0].get());
    EXPECT_EQ(p.offset, 1u);

    // iterate3 never moves the pointer and returns the first error too.
    rec.pieces.clear();
    // The pieces were cleared because fail_at is compared with the vector's size; otherwise the
    // refusal would not trigger again.
    e = qz_page_iterate3(record_cb, &rec, 6, &p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_IO);
    rec.fail_at = -1;
    rec.pieces.clear();
    // 3 + 4 = 7 bytes, exactly what remains from offset 1.
    EXPECT_EQ(qz_page_iterate3(record_cb, &rec, 7, &p), nullptr);
    EXPECT_EQ(rec.pieces.size(), 2u);
    EXPECT_EQ(p.offset, 1u);
}

// Takes its arguments in a different order from record_cb and returns nothing, so it has no way to
// stop the iteration.
void sum_cb(void *arg, qz_uint8_t *data, qz_uint32_t len)
{
    auto *sum = static_cast<unsigned *>(arg);
    for (qz_uint32_t i = 0; i < len; i++)
        *sum += data[i];
}

TEST(QzPage, Iterate2VisitsEveryByteOnce)
{
    qz_page_testlist tl(kSizes);
    std::vector<qz_uint8_t> f = tl.flat();
    unsigned want = 0;
    for (qz_uint8_t b : f)
        want += b;
    unsigned sum = 0;
    qz_pointer_t p = tl.begin();
    ASSERT_EQ(qz_page_iterate2(sum_cb, &sum, tl.total(), &p), nullptr);
    EXPECT_EQ(sum, want);
    // The previous call moved p to the end of the stream, so even one more byte overflows.
    qz_err_t *e = qz_page_iterate2(sum_cb, &sum, 1, &p);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_OVERFLOW);
}

// Pull iteration, including empty pages at offset 0 (which must be stepped
// over rather than read as the end) and a start at a page's end.
TEST(QzPage, PullIterationSkipsEmptyPages)
{
    // want lists the expected piece lengths in order; empty pages contribute no entry.
    struct row {
        std::vector<qz_uint32_t> sizes;
        size_t page;
        qz_uint32_t off, len;
        std::vector<qz_uint32_t> want;
    };
    const row rows[] = {
        {{0, 4, 0, 0, 3, 0}, 0, 0, 7, {4, 3}},
        {{0, 4, 0, 0, 3, 0}, 1, 2, 3, {2, 1}},
        {{0, 4, 0, 0, 3, 0}, 1, 4, 3, {3}},
        {{2, 2, 2}, 0, 0, 6, {2, 2, 2}},
        {{2, 2, 2}, 0, 1, 4, {1, 2, 1}},
        {{5}, 0, 0, 0, {}},
    };
    // In the second row the walk starts at offset 2 of the 4-byte page and wants 3 bytes: 2 come
    // from that page, two empty pages are passed over, and 1 comes from the next.
    for (const row &c : rows) {
        qz_page_testlist tl(c.sizes);
        qz_page_iter_t it;
        qz_page_iter_init(&it, &tl.list, tl.pages[c.page].get(), c.off, c.len);
        std::vector<qz_uint32_t> got;
        std::vector<qz_uint8_t> bytes;
        qz_uint8_t *d = nullptr;
        // A return of 0 ends the loop, which is why an empty page must not be reported as a piece.
        while (qz_uint32_t n = qz_page_iterate4_next(&it, &d)) {
            got.push_back(n);
            bytes.insert(bytes.end(), d, d + n);
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(it.remaining, 0u);
        qz_pointer_t start = tl.at(c.page, c.off);
        std::vector<qz_uint8_t> f = tl.flat();
        qz_uint32_t pos = tl.position(start);
        EXPECT_EQ(bytes, std::vector<qz_uint8_t>(f.begin() + pos, f.begin() + pos + c.len));
        // Pulling again after the end keeps returning 0.
        EXPECT_EQ(qz_page_iterate4_next(&it, &d), 0u);
    }
}

TEST(QzPage, LogicalToPhysical)
{
    qz_page_testlist tl({5, 0, 3, 7});
    struct row {
        qz_uint32_t offset;
        int page;
        qz_uint32_t off;
    };
    const row rows[] = {{0, 0, 0}, {5, 0, 5}, {6, 2, 1}, {8, 2, 3}, {9, 3, 1}, {15, 3, 7}};
    // An offset on a border resolves to the end of the earlier page: 5 gives page 0 offset 5, and
    // 6 is the first to land in page 2, at offset 1. Likewise 8 stays at the end of page 2.
    for (const row &c : rows) {
        qz_pointer_t p{};
        qz_page_logical_to_physical(&tl.list, c.offset, &p);
        EXPECT_EQ(p.list, &tl.list);
        EXPECT_EQ(tl.index_of(p.page), c.page) << c.offset;
        EXPECT_EQ(p.offset, c.off) << c.offset;
    }
}

// move_left against memmove on the flat stream, for every start, shift and
// length that stays inside the stream.
TEST(QzPage, MoveLeftMatchesFlatModel)
{
    const std::vector<qz_uint32_t> sizes = {3, 0, 2, 5, 1, 4};
    qz_page_testlist ref(sizes);
    const qz_uint32_t total = ref.total();
    for (qz_uint32_t pos = 0; pos <= total; pos++) {
        for (qz_uint32_t shift = 0; pos + shift <= total; shift++) {
            for (qz_uint32_t len = 0; pos + shift + len <= total; len++) {
                SCOPED_TRACE(testing::Message() << pos << "/" << shift << "/" << len);
                qz_page_testlist tl(sizes);
                std::vector<qz_uint8_t> model = tl.flat();
                // Source and destination overlap whenever shift is smaller than len, so the model
                // needs memmove and not memcpy.
                std::memmove(model.data() + pos, model.data() + pos + shift, len);
                qz_pointer_t p{};
                qz_page_logical_to_physical(&tl.list, pos, &p);
                const qz_pointer_t before = p;
                qz_page_move_left(&p, shift, len);
                ASSERT_EQ(tl.flat(), model);
                // The pointer ends just behind the moved bytes: with pos 2, shift 3 and len 4,
                // bytes 5 to 8 land on 2 to 5 and the pointer stands at 6.
                EXPECT_EQ(tl.position(p), pos + len);
                // Moving nothing must not even switch between two forms of the same position, such
                // as a page's end and the next page's start.
                if (len == 0) {
                    EXPECT_EQ(p.page, before.page);
                    EXPECT_EQ(p.offset, before.offset);
                }
            }
        }
    }
}

TEST(QzPageDeath, BrokenCallersStop)
{
    qz_page_testlist tl({4, 0, 4});
    // Three bytes remain from here, so asking for 4 is fatal in the panicking variant.
    qz_pointer_t p = tl.at(2, 1);
    EXPECT_DEATH(qz_page_advance_pointer_or_panic(4, &p), "Fatal Error");
    recorder rec{&tl, {}};
    // 5 wanted minus 3 present leaves 2. Here a short list is fatal, whereas qz_page_iterate2
    // returns an overflow error.
    EXPECT_DEATH(qz_page_iterate3(record_cb, &rec, 5, &p),
                 "qz_page_iterate3: not enough bytes in page list, size left: 2");
    qz_page_iter_t it;
    // Asks for 9 bytes of an 8-byte list. The initialisation accepts that; the panic comes from
    // the pull after both 4-byte pieces, with 1 byte still owed.
    qz_page_iter_init(&it, &tl.list, tl.pages[0].get(), 0, 9);
    EXPECT_DEATH(
        {
            qz_uint8_t *d;
            while (qz_page_iterate4_next(&it, &d) != 0) {
            }
        },
        "qz_page_iterate4_next: not enough bytes in page list, size left: 1");
    qz_pointer_t q{};
    EXPECT_DEATH(qz_page_logical_to_physical(&tl.list, 9, &q), "page == NULL");
    dl_list_t empty;
    dl_init(&empty);
    // An empty list has no page to point to, so even offset 0 is fatal.
    EXPECT_DEATH(qz_page_logical_to_physical(&empty, 0, &q), "page == NULL");
    // Six bytes follow this position, so the source, 7 bytes further on, lies outside the list.
    qz_pointer_t m = tl.at(0, 2);
    EXPECT_DEATH(qz_page_move_left(&m, 7, 1), "e == QZ_OK");
}

} // namespace
