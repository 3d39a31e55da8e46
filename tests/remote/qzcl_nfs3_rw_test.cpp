// Reads, extended reads, writes and commit against the simulated appliance
// through the real call engine: procedures and credentials by mode and
// version, data straight into the caller's memory and nothing past it,
// compressed extended reads expanded and exchanged page for page, the
// hostile answers refused, HA marks, enhanced writes and the commit.
#include <cstring>
#include <functional>

#include "dedup/codec/qz_comp.h"
#include "remote/qzcl_nfs3_files_fixture.h"

namespace {

// Each test starts with a 100,000-byte file on the server, the same bytes in data for comparison,
// and a fake open file tied to that handle and connection.
class RwTest : public FilesTest {
protected:
    void SetUp() override
    {
        FilesTest::SetUp();
        data = text(100000);
        file = make_file("data", data);
        ff.fh = file;
        ff.conn = h();
    }

public:
    // The calls take an opaque qzcl_file pointer, so the fake is passed under that type and tests
    // read its counters and spare list directly through ff.
    qzcl_file *fp() { return reinterpret_cast<qzcl_file *>(&ff); }
    // Pages for an extended read: n pages of 32 KiB with a guard byte each.
    // The exchange moves pages between the caller's and the spare list, so
    // every list lives as long as the test.
    qz_page_testlist *pages(qz_uint32_t n)
    {
        keep.push_back(std::make_unique<qz_page_testlist>(std::vector<qz_uint32_t>(n, QZCL_READEXT_UNIT)));
        // The guard sits at index QZCL_READEXT_UNIT, one byte past the usable page, so an overrun
        // by a single byte changes it.
        for (auto &pg : keep.back()->pages)
            pg->data[QZCL_READEXT_UNIT] = 0xEE;
        return keep.back().get();
    }
    // The bytes in a page list, page after page, up to n.
    static std::vector<std::uint8_t> flat(dl_list_t *l, std::size_t n)
    {
        std::vector<std::uint8_t> v;
        for (qz_page_t *pg = qz_page_first(l); pg != nullptr && v.size() < n; pg = qz_page_next(pg))
            v.insert(v.end(), pg->data, pg->data + std::min<std::size_t>(QZCL_READEXT_UNIT, n - v.size()));
        return v;
    }
    // The expected file bytes for a read. The range must lie inside data, so off + n may not
    // exceed 100,000.
    std::vector<std::uint8_t> slice(std::size_t off, std::size_t n) const
    {
        return std::vector<std::uint8_t>(data.begin() + off, data.begin() + off + n);
    }

    // Holds the page lists by pointer, so adding another list does not move those that earlier
    // calls returned.
    std::vector<std::unique_ptr<qz_page_testlist>> keep;
    std::vector<std::uint8_t> data;
    qzcl_fh_t file{};
    fake_file ff;
};

TEST_F(RwTest, reads_writes_and_commits_send_their_procedure_with_the_users_credential)
{
    // One call under one mount mode: vendor and version choose the dialect, and proc is the
    // procedure number the server must then have seen.
    struct row {
        const char *what;
        bool vendor;
        qz_uint32_t version, proc;
        std::function<qz_err_t *(RwTest *)> call;
    };
    auto read = [](RwTest *t) {
        char buf[100];
        qz_uint32_t n;
        return qzcl_nfs_read_remote(t->hp(), &t->file, buf, sizeof buf, 0, &n);
    };
    // Returns a call bound to one write kind, so the table can run the same three-byte write as
    // plain (0) or enhanced (1 and 2).
    auto write = [](qz_uint32_t kind) {
        return [kind](RwTest *t) {
            qz_uint32_t stable = 0, n;
            qz_uint64_t verf;
            return qzcl_nfs_write_remote(t->hp(), &t->file, nullptr, "abc", 3, 0, &stable, kind, &n, &verf);
        };
    };
    auto commit = [](RwTest *t) {
        qz_uint64_t verf;
        return qzcl_nfs_ksv_commit(t->hp(), &t->file, &verf, nullptr, nullptr, nullptr);
    };
    // The kind matters only in vendor mode, where 1 and 2 go out as 126; in standard mode kind 1
    // falls back to the plain write, 7. Commit depends on the version alone: 13 sends 21 and 14
    // sends 97 in both modes.
    const row rows[] = {
        {"read", false, 40, 6, read},           {"read", true, 40, 29, read},
        {"write", false, 40, 7, write(0)},      {"write", true, 40, 30, write(0)},
        {"write kind 1", true, 40, 126, write(1)}, {"write kind 2", true, 40, 126, write(2)},
        {"write kind 1", false, 40, 7, write(1)},  {"commit", false, 13, 21, commit},
        {"commit", false, 14, 97, commit},      {"commit", true, 13, 21, commit},
        {"commit", true, 14, 97, commit},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.what) + (r.vendor ? " vendor " : " standard ") + std::to_string(r.version));
        mode(r.vendor, r.version);
        // Clearing the log first means last() cannot return a record left by the previous row.
        srv->clear_calls();
        qz_err_t *e = r.call(this);
        EXPECT_EQ(e, nullptr) << msg(e);
        qzsim::call_record c = last();
        EXPECT_EQ(c.proc, r.proc);
        if (r.vendor) {
            EXPECT_EQ(c.uid, kUser);
        } else {
            EXPECT_NE(c.machine, "localhost") << "never the root credential";
        }
    }
}

TEST_F(RwTest, a_read_lands_in_the_callers_buffer_and_a_longer_reply_writes_nothing_past_count)
{
    mode(true, 40);
    std::vector<std::uint8_t> buf(200, 0xEE);
    // A nonzero start value shows that the call itself sets the count, both on success and on
    // failure.
    qz_uint32_t n = 9;
    qzcl_nfs_read_counts_t c0{}, c1{};
    // The read counters are cumulative, so each check takes the difference between two snapshots.
    qzcl_nfs_read_counts(&c0);
    ASSERT_EQ(qzcl_nfs_read_remote(hp(), &file, buf.data(), 100, 5000, &n), nullptr);
    EXPECT_EQ(n, 100u);
    qzcl_nfs_read_counts(&c1);
    EXPECT_EQ(c1.payload_bytes - c0.payload_bytes, 100u);
    EXPECT_EQ(c1.in_place_bytes - c0.in_place_bytes, 100u) << "decoded in place: nothing to copy";
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + 100), slice(5000, 100));
    EXPECT_EQ(buf[100], 0xEE) << "the guard past count stays";
    // An answer carrying more than asked fails decoding into the buffer.
    settings().rewrite = [](std::uint32_t proc, void *res) {
        // The hook is called with the procedure number and an untyped result; the cast below is
        // valid only for procedure 29, the vendor read.
        if (proc != 29)
            return;
        auto &ok = static_cast<READ3res *>(res)->READ3res_u.resok;
        ok.data.data_val = static_cast<char *>(std::realloc(ok.data.data_val, 150));
        std::memset(ok.data.data_val, 0x11, 150);
        // Data length and count grow together, so the reply agrees with itself and is wrong only
        // against the 100 bytes asked for.
        ok.data.data_len = ok.count = 150;
    };
    // The first read filled the front of the buffer, so the pattern is laid again before the
    // guards are checked a second time.
    std::fill(buf.begin(), buf.end(), 0xEE);
    qz_err_t *e = qzcl_nfs_read_remote(hp(), &file, buf.data(), 100, 0, &n);
    EXPECT_NE(e, nullptr);
    EXPECT_EQ(n, 0u);
    // Only the bytes from index 100 on are checked; what the failed read leaves in the first 100
    // is not part of the contract here.
    EXPECT_EQ(buf[100], 0xEE);
    EXPECT_EQ(buf[199], 0xEE);
    // The connection serves on.
    settings().rewrite = nullptr;
    // The same request succeeds once the hook is gone, which shows that the refused reply was
    // consumed and left the connection usable.
    EXPECT_EQ(qzcl_nfs_read_remote(hp(), &file, buf.data(), 100, 0, &n), nullptr);
    EXPECT_EQ(n, 100u);
}

TEST_F(RwTest, extended_reads_expand_each_codec_into_the_callers_pages)
{
    mode(true, 40);
    const qz_uint32_t types[] = {QZ_LC_NONE, QZ_LC_LZ, QZ_LC_GZ, QZ_LC_GZFAST, QZ_LC_GZTUNED};
    for (qz_uint32_t type : types) {
        SCOPED_TRACE(type);
        settings().comp_type = type;
        // Two pages hold 65,536 bytes, enough for the 40,000 asked for, and the second page is
        // only partly filled.
        qz_page_testlist *p = pages(2);
        std::vector<qz_page_t *> before;
        // The original page addresses are kept because a compressed read may swap other pages into
        // the list.
        for (auto &pg : p->pages)
            before.push_back(pg.get());
        // One fake file serves the whole loop and its counters keep growing, so each codec is
        // measured from its own starting values.
        const qz_uint64_t replies = ff.replies, wire = ff.wire, read = ff.read;
        qz_uint32_t n = 0;
        qzcl_nfs_read_counts_t c0{}, c1{};
        qzcl_nfs_read_counts(&c0);
        qz_err_t *e = qzcl_nfs_readext_remote(hp(), &file, &p->list, 40000, 1000, fp(), 0x7, &n);
        ASSERT_EQ(e, nullptr) << msg(e);
        EXPECT_EQ(n, 40000u);
        // Each byte lands once: in place, or written by the decompression.
        qzcl_nfs_read_counts(&c1);
        EXPECT_EQ(c1.payload_bytes - c0.payload_bytes, 40000u);
        // The two counters split the payload by path: an uncompressed reply counts its 40,000
        // bytes as in place and none as expanded, and a compressed one the reverse.
        EXPECT_EQ(c1.in_place_bytes - c0.in_place_bytes, type == QZ_LC_NONE ? 40000u : 0u);
        EXPECT_EQ(c1.expanded_bytes - c0.expanded_bytes, type == QZ_LC_NONE ? 0u : 40000u);
        EXPECT_EQ(c1.ctx_waits, c0.ctx_waits);
        EXPECT_EQ(last_arg("comp"), std::to_string(type)) << "the appliance sent this codec";
        EXPECT_EQ(flat(&p->list, 40000), slice(1000, 40000));
        EXPECT_EQ(p->list.count, 2u) << "the caller keeps its page count";
        // Pages go into the caller's list and others come back in exchange, so the spare list must
        // again hold 8 for the next compressed read.
        EXPECT_EQ(ff.spares.list.count, 8u);
        // Pages that came from the caller must have the full unit size, or a later expansion into
        // them would not fit.
        for (qz_page_t *s = qz_page_first(&ff.spares.list); s != nullptr; s = qz_page_next(s))
            EXPECT_EQ(s->size, QZCL_READEXT_UNIT);
        EXPECT_EQ(ff.replies, replies + 1);
        EXPECT_EQ(ff.read, read + 40000);
        if (type == QZ_LC_NONE) {
            EXPECT_EQ(ff.wire, wire + 40000);
            EXPECT_EQ(qz_page_first(&p->list), before[0]) << "uncompressed data stays in the caller's pages";
        } else {
            // The wire counter takes the compressed size while the read counter takes the expanded
            // 40,000, so the two part only for compressed replies.
            EXPECT_LT(ff.wire, wire + 40000);
        }
    }
}

// Uncompressed replies of every chunk split: one short chunk, exactly one,
// one and a byte, whole chunks, a short read at the end of the file.
TEST_F(RwTest, uncompressed_extended_reads_carry_every_byte_whatever_the_chunk_split)
{
    mode(true, 40);
    settings().comp_type = QZ_LC_NONE;
    // With 32,768-byte chunks, a count of 32,769 needs a second chunk for one byte. Eight units
    // ask for 262,144 bytes, more than the file has, so the expected count is what remains:
    // 100,000 from offset 0 and 10,000 from offset 90,000.
    struct {
        qz_uint32_t count;
        qz_uint32_t offset;
        qz_uint32_t expect;
    } const cases[] = {
        {1, 7, 1},
        {QZCL_READEXT_UNIT, 0, QZCL_READEXT_UNIT},
        {QZCL_READEXT_UNIT + 1, 5, QZCL_READEXT_UNIT + 1},
        {3 * QZCL_READEXT_UNIT, 1, 3 * QZCL_READEXT_UNIT},
        {8 * QZCL_READEXT_UNIT, 0, 100000},
        {8 * QZCL_READEXT_UNIT, 90000, 10000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " at " << c.offset);
        // Eight pages cover the largest case, and the smaller ones leave pages over whose guards
        // are checked too.
        qz_page_testlist *p = pages(8);
        qz_uint32_t n = 0;
        qz_err_t *e = qzcl_nfs_readext_remote(hp(), &file, &p->list, c.count, c.offset, fp(), 0, &n);
        ASSERT_EQ(e, nullptr) << msg(e);
        EXPECT_EQ(n, c.expect);
        EXPECT_EQ(last_arg("comp"), std::to_string(QZ_LC_NONE));
        // Comparing n bytes, not c.count, keeps the slice inside the file when the read ends
        // early.
        EXPECT_EQ(flat(&p->list, n), slice(c.offset, n));
        for (auto &pg : p->pages)
            EXPECT_EQ(pg->data[QZCL_READEXT_UNIT], 0xEE) << "nothing past a page";
    }
}

TEST_F(RwTest, a_short_compressed_read_at_eof_leaves_exactly_8_spares_for_the_reads_after_it)
{
    mode(true, 40);
    settings().comp_type = QZ_LC_GZ;
    qz_page_testlist *p = pages(8);
    qz_uint32_t n = 0;
    // 100,000 bytes in all: from 90,000 only 10,000 come back.
    ASSERT_EQ(qzcl_nfs_readext_remote(hp(), &file, &p->list, 8 * QZCL_READEXT_UNIT, 90000, fp(), 0, &n), nullptr);
    EXPECT_EQ(n, 10000u);
    EXPECT_EQ(flat(&p->list, n), slice(90000, 10000));
    // The request covers eight pages but 10,000 bytes fill only part of one, so the exchange has
    // to balance for the pages used and for those left empty.
    EXPECT_EQ(ff.spares.list.count, 8u);
    EXPECT_EQ(p->list.count, 8u);
    // Repeated reads would expose a spare list that drifts by a page each time. The last one
    // starts at 45,000 and ends at 95,000, so each is a full 50,000 bytes over two pages.
    for (int i = 0; i < 10; i++) {
        SCOPED_TRACE(i);
        qz_uint32_t off = static_cast<qz_uint32_t>(i) * 5000;
        ASSERT_EQ(qzcl_nfs_readext_remote(hp(), &file, &p->list, 50000, off, fp(), 0, &n), nullptr);
        EXPECT_EQ(n, 50000u);
        EXPECT_EQ(flat(&p->list, n), slice(off, 50000));
        EXPECT_EQ(ff.spares.list.count, 8u);
    }
    // The sequence number rises by one for each compressed read that carried data: the short one
    // and the ten in the loop.
    EXPECT_EQ(ff.seq, 11u);
}

TEST_F(RwTest, count_0_succeeds_and_changes_nothing_but_the_reply_counter)
{
    mode(true, 40);
    settings().comp_type = QZ_LC_GZ;
    qz_page_testlist *p = pages(1);
    qz_uint32_t n = 5;
    // The offset is the file's size, so the server has nothing to return although 100 bytes were
    // asked for.
    ASSERT_EQ(qzcl_nfs_readext_remote(hp(), &file, &p->list, 100, data.size(), fp(), 0, &n), nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ff.replies, 1u);
    // The counters are unsigned, so a zero sum is a short way to check that each of the three is
    // still zero.
    EXPECT_EQ(ff.wire + ff.read + ff.seq, 0u);
    EXPECT_EQ(last_arg("read_flags"), "0") << "flags only from 64 bytes";
}

TEST_F(RwTest, hostile_extended_read_answers_are_refused_with_the_pages_intact)
{
    mode(true, 40);
    // Each row bends one field of an otherwise good reply to a 40,000-byte read into two pages,
    // and names the error expected for it.
    struct row {
        const char *what;
        qz_uint32_t type;
        std::function<void(QZP_READEXT3resok &)> bend;
        int err;
    } rows[] = {
        {"count above the request", QZ_LC_GZ, [](QZP_READEXT3resok &ok) { ok.count += 1; }, 5011},
        {"count above the pages", QZ_LC_NONE,
         [](QZP_READEXT3resok &ok) { ok.count = 3 * QZCL_READEXT_UNIT; }, 5011},
        {"data_len not what the chunks carried", QZ_LC_GZ, [](QZP_READEXT3resok &ok) { ok.data_len -= 1; }, 5011},
        {"uncompressed data_len not the count", QZ_LC_NONE,
         [](QZP_READEXT3resok &ok) {
             // The count drops to 39,990 while data_len stays at 40,000; an uncompressed reply
             // must have both equal.
             ok.count -= 10;
         },
         5011},
        {"an extra chunk", QZ_LC_GZ,
         [](QZP_READEXT3resok &ok) {
             u_int n = ok.chunks.chunks_len;
             ok.chunks.chunks_val = static_cast<qzp_readext_chunk *>(
                 std::realloc(ok.chunks.chunks_val, (n + 2) * sizeof(qzp_readext_chunk)));
             for (u_int i = n; i < n + 2; i++) {
                 // Four bytes are the three letters and the terminating zero that strdup copies.
                 ok.chunks.chunks_val[i].qzp_readext_chunk_len = 4;
                 ok.chunks.chunks_val[i].qzp_readext_chunk_val = strdup("xyz");
             }
             ok.chunks.chunks_len = n + 2;
         },
         5028},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        settings().comp_type = r.type;
        // The hook captures its own copy of the function, so it stays valid in the server's
        // settings even if an assertion leaves this test early.
        std::function<void(QZP_READEXT3resok &)> bend = r.bend;
        settings().rewrite = [bend](std::uint32_t proc, void *res) {
            // Other procedures pass through unchanged, because the cast holds only for an extended
            // read's result.
            if (proc == 110)
                bend(static_cast<QZP_READEXT3res *>(res)->QZP_READEXT3res_u.resok);
        };
        qz_page_testlist *p = pages(2);
        std::vector<qz_page_t *> before;
        for (auto &pg : p->pages)
            before.push_back(pg.get());
        qz_uint32_t n = 9;
        qz_err_t *e = qzcl_nfs_readext_remote(hp(), &file, &p->list, 40000, 0, fp(), 0, &n);
        EXPECT_EQ(code(e), r.err) << msg(e);
        EXPECT_EQ(n, 0u);
        ASSERT_EQ(p->list.count, 2u);
        // A refused reply must not have exchanged any page: the same two pages are in the list, in
        // the same order.
        EXPECT_EQ(qz_page_first(&p->list), before[0]);
        EXPECT_EQ(qz_page_next(qz_page_first(&p->list)), before[1]);
        EXPECT_EQ(ff.spares.list.count, 8u);
        for (auto &pg : p->pages)
            EXPECT_EQ(pg->data[QZCL_READEXT_UNIT], 0xEE) << "nothing past a page";
    }
    // A good read afterwards.
    settings().rewrite = nullptr;
    qz_page_testlist *p = pages(2);
    qz_uint32_t n = 0;
    ASSERT_EQ(qzcl_nfs_readext_remote(hp(), &file, &p->list, 40000, 0, fp(), 0, &n), nullptr);
    EXPECT_EQ(flat(&p->list, n), slice(0, 40000));
}

TEST_F(RwTest, a_compressed_read_needs_exactly_8_spares)
{
    mode(true, 40);
    settings().comp_type = QZ_LC_LZ;
    // Taking one page out leaves 7 spares, and a compressed read checks for the exact number.
    dl_elem_t *one = _dl_dequeue(&ff.spares.list);
    qz_page_testlist *p = pages(2);
    qz_uint32_t n = 9;
    qz_err_t *e = qzcl_nfs_readext_remote(hp(), &file, &p->list, 40000, 0, fp(), 0, &n);
    EXPECT_EQ(code(e), 5003);
    EXPECT_STREQ(e->msg, "sync rfc buffer not matched");
    EXPECT_EQ(n, 0u);
    // The page goes back so that the next failure comes from the missing caller pages and not from
    // the spare count.
    dl_enqueue(&ff.spares.list, one);
    // Without pages the reply's chunks have nowhere to go: decoding refuses
    // them (nothing is decoded into memory of its own), and the stream stays
    // in step for the next read.
    qz_page_testlist none(std::vector<qz_uint32_t>{});
    e = qzcl_nfs_readext_remote(hp(), &file, &none.list, 40000, 0, fp(), 0, &n);
    ASSERT_NE(e, nullptr) << "no pages to decode into";
    // The refusal comes out of decoding, so it is reported as an RPC connection error and not as
    // one of the reply-check codes such as 5011.
    EXPECT_EQ(code(e), QZ_ERR_RPC_CONN_FAIL);
    EXPECT_NE(std::strstr(e->msg, "retval=2 "), nullptr) << e->msg;
    EXPECT_EQ(n, 0u);
    // An uncompressed read with real pages follows on the same connection; a stream left in the
    // middle of the refused reply would break it.
    settings().comp_type = QZ_LC_NONE;
    qz_page_testlist *q = pages(2);
    ASSERT_EQ(qzcl_nfs_readext_remote(hp(), &file, &q->list, 40000, 0, fp(), 0, &n), nullptr);
    EXPECT_EQ(flat(&q->list, n), slice(0, 40000));
}

TEST_F(RwTest, a_redirection_mark_is_an_error_off_scale_out_and_5545_with_the_data_on_it)
{
    // The server puts this flag word in its replies for both halves of the test; only the client's
    // mode changes between them.
    settings().readext_reply_flags = {1};
    mode(true, 40);
    qz_page_testlist *p = pages(1);
    qz_uint32_t n = 9;
    qz_err_t *e = qzcl_nfs_readext_remote(hp(), &file, &p->list, 1000, 0, fp(), 0, &n);
    EXPECT_EQ(code(e), 5040);
    EXPECT_STREQ(e->msg, "received an unxpected not local error");
    mode(true, 40, true);
    e = qzcl_nfs_readext_remote(hp(), &file, &p->list, 1000, 0, fp(), 0, &n);
    // 5545 is returned together with a full result, so a caller must still take the count and the
    // data when it sees this code.
    EXPECT_EQ(code(e), 5545);
    EXPECT_EQ(n, 1000u);
    EXPECT_EQ(flat(&p->list, n), slice(0, 1000));
}

TEST_F(RwTest, ha_marked_writes_and_the_enhanced_write)
{
    mode(true, 40);
    qz_uint32_t stable = 0, n = 0;
    qz_uint64_t verf = 0;
    // Marked but HA off: the plain write with 16 added.
    ff.open_state = 1;
    // The caller's stable value is 0, so the server sees 0 + 16 = 16, still through the plain
    // vendor write 30.
    ASSERT_EQ(qzcl_nfs_write_remote(hp(), &file, fp(), "abcd", 4, 10, &stable, 0, &n, &verf), nullptr);
    EXPECT_EQ(last().proc, 30u);
    EXPECT_EQ(last_arg("stable"), "16");
    // The write leaves the first bit of the state set and adds the second: 1 becomes 3.
    EXPECT_EQ(ff.open_state, 3u);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(verf, srv->write_verifier());
    // HA on with an include stream: the enhanced write carries it.
    ff.ha_on = 1;
    ff.include_stream = 7;
    stable = 2;
    // The mark is still set in open_state, so the caller's 2 goes out as 2 + 16 = 18. HA moves the
    // write to procedure 126 although the kind stays 0.
    ASSERT_EQ(qzcl_nfs_write_remote(hp(), &file, fp(), "efgh", 4, 14, &stable, 0, &n, &verf), nullptr);
    EXPECT_EQ(last().proc, 126u);
    EXPECT_EQ(last_arg("ext_words"), "7");
    EXPECT_EQ(last_arg("stable"), "18");
    EXPECT_EQ(last_arg("kind"), "0");
    EXPECT_EQ(stable, 1u) << "FILE_SYNC";
    std::vector<std::uint8_t> c = content(file);
    // The first write covers offsets 10 to 13 and the second 14 to 17, so together they read as
    // one run of eight letters.
    EXPECT_EQ(std::string(c.begin() + 10, c.begin() + 18), "abcdefgh");
    // On scale-out a redirection mark is 5545 with the write delivered.
    settings().write_reply_words = {1};
    mode(true, 40, true);
    // Clearing the state takes the HA mark out of this step; the enhanced form is now chosen by
    // kind 2.
    ff.open_state = 0;
    stable = 0;
    qz_err_t *e = qzcl_nfs_write_remote(hp(), &file, fp(), "ijkl", 4, 0, &stable, 2, &n, &verf);
    EXPECT_EQ(code(e), 5545);
    EXPECT_STREQ(e->msg, "nfsproc3_ksv_enhanced_write_3 succeeded with server side redirection");
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(last_arg("kind"), "2");
    // Off scale-out the mark is not read.
    mode(true, 40);
    // The server still sends the redirection word, so success here shows that the client's mode
    // decides whether it counts.
    EXPECT_EQ(qzcl_nfs_write_remote(hp(), &file, fp(), "ijkl", 4, 0, &stable, 2, &n, &verf), nullptr);
}

TEST_F(RwTest, a_failed_write_names_its_form)
{
    mode(true, 40);
    // A directory's handle makes the server refuse the write, which gives a failure without
    // touching the connection.
    qzcl_fh_t d = dir;
    qz_uint32_t stable = 0, n = 7;
    qz_uint64_t verf = 0;
    qz_err_t *e = qzcl_nfs_write_remote(hp(), &d, nullptr, "x", 1, 0, &stable, 0, &n, &verf);
    EXPECT_NE(msg(e).find("nfs write remote failed"), std::string::npos) << msg(e);
    EXPECT_EQ(n, 0u);
    // The same bad target with kind 1 takes the enhanced path, and the message has to say so.
    e = qzcl_nfs_write_remote(hp(), &d, nullptr, "x", 1, 0, &stable, 1, &n, &verf);
    EXPECT_NE(msg(e).find("nfs enhanced write remote failed"), std::string::npos) << msg(e);
}

TEST_F(RwTest, commit_returns_the_verifier_and_size_and_clears_the_option_word)
{
    mode(true, 40);
    qz_uint64_t verf = 0, size = 0;
    qz_uint32_t option = 5, valid = 0;
    ASSERT_EQ(qzcl_nfs_ksv_commit(hp(), &file, &verf, &option, &valid, &size), nullptr);
    EXPECT_EQ(last().proc, 97u);
    EXPECT_EQ(last_arg("option"), "5");
    // The option word is both input and output: the 5 is sent once and then cleared, so the caller
    // does not send it again.
    EXPECT_EQ(option, 0u);
    EXPECT_EQ(verf, srv->write_verifier());
    EXPECT_EQ(valid, 1u);
    EXPECT_EQ(size, data.size());
    // Option is still 0 from the call before, which is what this second commit relies on.
    ASSERT_EQ(qzcl_nfs_ksv_commit(hp(), &file, &verf, &option, &valid, &size), nullptr);
    EXPECT_EQ(last_arg("option"), "-") << "a zero option word is not sent";
    mode(false, 13);
    option = 3;
    // The size and its valid flag are optional outputs, so null is accepted for both. Procedure 21
    // is used at this version, and the option word is cleared all the same.
    ASSERT_EQ(qzcl_nfs_ksv_commit(hp(), &file, &verf, &option, nullptr, nullptr), nullptr);
    EXPECT_EQ(last().proc, 21u);
    EXPECT_EQ(option, 0u);
    qzcl_fh_t gone{};
    // A 16-byte handle that belongs to no file on the server, so the commit comes back as an
    // error.
    gone.len = 16;
    qz_err_t *e = qzcl_nfs_ksv_commit(hp(), &gone, &verf, &option, nullptr, nullptr);
    EXPECT_NE(msg(e).find("nfs ksv commit failed"), std::string::npos) << msg(e);
}

TEST_F(RwTest, shared_memory_forms_carry_nothing)
{
    qz_uint32_t n = 5, stable = 0;
    qz_uint64_t verf = 0;
    EXPECT_EQ(code(qzcl_nfs_read_shm(hp(), &file, nullptr, 0, 10, 0, &n)), 5045);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(code(qzcl_nfs_write_shm(hp(), &file, nullptr, 0, 10, 0, &stable, &n, &verf)), 5045);
    struct seen {
        int calls = 0;
        qz_uint32_t rpc = 0, status = 0;
    } s;
    // The callback has no captures, so it can be passed as a plain function; its state arrives
    // through arg.
    auto cb = [](void *arg, qz_uint32_t rpc, qz_uint32_t status, qz_uint32_t, qz_uint32_t, const qz_uint64_t *) {
        seen *p = static_cast<seen *>(arg);
        p->calls++;
        p->rpc = rpc;
        p->status = status;
    };
    // The call returns no error, and the failure reaches the caller through the callback alone. It
    // has already run when the call returns, since nothing polls before the check.
    EXPECT_EQ(qzcl_nfs_write_shm_async(&nc(), &file, nullptr, 0, 10, 0, &stable, cb, &s), nullptr);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.rpc, 16u);
    EXPECT_EQ(s.status, 5u);
}

}  // namespace
