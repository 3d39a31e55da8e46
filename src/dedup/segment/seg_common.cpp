// Segment checksums, one-at-a-time fingerprints, embedded-marker groups and
// the four-slot fingerprint batch.
#include "dedup/segment/seg_common.h"

#include <openssl/evp.h>

#include <cstring>

#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

namespace {

// Computes checksums and SHA-1 fingerprints for segment references, either at once through the
// crypto library or queued on a four-slot engine. Both routes hash the header, the data and the
// header again, while the checksum covers the data alone. The batch starts with its init call,
// takes references through the addref call, and has its digests complete only after the sync call.
// A group of LEFT, middle and RIGHT references is fingerprinted as two things: the middle by
// itself, and LEFT joined directly to RIGHT, stored in the LEFT reference.
constexpr int k_log_module = 0;

inline void check_l0(const seg_chksum_ctx_t *ctx) { QZ_ASSERT(ctx->seg_type == SEG_TYPE_L0); }

inline bool is_crc(qz_uint32_t flags) { return (flags & SEG_REF_CHKSUM_CRC32C) != 0; }

void chksum_piece(void *arg, qz_uint8_t *data, qz_uint32_t len)
{
    seg_chksum_update_t0(static_cast<seg_chksum_ctx_t *>(arg), data, len);
}

void fp_piece(void *arg, qz_uint8_t *data, qz_uint32_t len) { seg_fp_update_t0(static_cast<seg_fp_ctx_t *>(arg), data, len); }

// The group and batch paths: the caller guarantees the pages hold the bytes.
void iterate_or_stop(qz_page_iter2_cb_t cb, void *arg, qz_uint32_t n, qz_pointer_t *pp)
{
    // A non-null result is an error. The group paths return byte counts, so they have no way to
    // hand an error to their caller.
    if (qz_page_iterate2(cb, arg, n, pp) != nullptr)
        QZ_PANIC_TEXT("Fatal Error\n");
}

// One fingerprint through the crypto library. A digest that cannot be made
// leaves the unfilled preset in place, which the senders refuse, rather than
// a wrong fingerprint.
struct fp_session {
    seg_fp_ctx_t c{};
    qz_uint8_t hdr[SEG_FP_HDR_LEN];
    // Once false it stays false: each later digest step is tried only while it is true, and
    // finish() then writes the preset.
    bool ok = false;

    fp_session(qz_uint32_t flags, qz_uint32_t type)
    {
        seg_chksum_init_t0(&c.chksum, flags);
        // The header goes to the digest only. It must not pass through seg_fp_update_t0, which
        // would also add it to the checksum.
        seg_fp_header(hdr, type);
        c.md = EVP_MD_CTX_new();
        ok = c.md != nullptr && qz_EVP_DigestInit(c.md);
        if (ok)
            ok = EVP_DigestUpdate(c.md, hdr, sizeof hdr) == 1;
    }
    ~fp_session() { EVP_MD_CTX_free(c.md); }
    // The session owns c.md and frees it in its destructor, so a copy would free the same context
    // twice.
    fp_session(const fp_session &) = delete;
    fp_session &operator=(const fp_session &) = delete;

    void finish(seg_fp_t *fp)
    {
        // The checksum does not depend on the crypto library, so it is stored even when the digest
        // fails and is replaced by the preset.
        seg_chksum_final_t0(&c.chksum, &fp->chksum);
        if (ok)
            ok = EVP_DigestUpdate(c.md, hdr, sizeof hdr) == 1 && qz_EVP_DigestFinal(c.md, fp->digest);
        if (!ok)
            std::memset(fp->digest, SEG_FP_UNFILLED_BYTE, sizeof fp->digest);
    }
};

void fp_buf(const void *buf, size_t len, qz_uint32_t type, qz_uint32_t flags, seg_fp_t *fp)
{
    fp_session s(flags, type);
    seg_fp_update_t0(&s.c, buf, len);
    s.finish(fp);
}

qz_err_t *fp_pages(qz_pointer_t *pp, qz_uint32_t len, qz_uint32_t type, qz_uint32_t flags, seg_fp_t *fp)
{
    fp_session s(flags, type);
    // An early return leaves *fp untouched; the session's destructor still frees the digest
    // context.
    if (qz_err_t *e = qz_page_iterate2(fp_piece, &s.c, len, pp))
        return e;
    s.finish(fp);
    return nullptr;
}

// The RIGHT checksum that makes LEFT, middle and RIGHT combine to the CRC of
// the whole group: C_R XOR (C_LR XOR C_L) x^(8(m + r)).
qz_uint32_t right_correction(qz_uint32_t c_l, qz_uint32_t c_lr, qz_uint64_t m, qz_uint64_t r)
{
    // A CRC from 0 without inversion is linear, so C_LR = C_L x^(8r) XOR C_R. Extending C_L by r
    // zero bytes and XORing it out of C_LR therefore gives C_R without reading the right part
    // again.
    qz_crc32c_ctx_t t{0, c_l};
    qz_crc32c_extend_zeros(&t, r);
    const qz_uint32_t c_r = c_lr ^ t.crc;
    // The LEFT reference stores C_LR where a plain combine needs C_L. That difference gets shifted
    // by the m + r bytes that follow LEFT, so the same shifted difference is put into RIGHT to
    // cancel it.
    qz_crc32c_ctx_t u{0, c_lr ^ c_l};
    qz_crc32c_extend_zeros(&u, m + r);
    return c_r ^ u.crc;
}

// The RIGHT reference closing the group that starts at left.
seg_ref_t *group_right(seg_ref_t *left, size_t stride, size_t first)
{
    // The index is relative to LEFT, which is record 0. The assertion catches a group whose middle
    // is not followed directly by its RIGHT reference.
    seg_ref_t *r = seg_ref_at(left, stride, first);
    QZ_ASSERT(seg_ref_is_l0(r, SEG_REF_RIGHT));
    return r;
}

// The middle of the group that starts at `left`, whose bytes start at mid:
// an EMBEDDED reference handed to `embedded` (which fingerprints it), or a
// run of INLINE references filled here. Sets *m to the middle's bytes and
// returns the RIGHT reference.
template <class F> seg_ref_t *group_middle(const qz_pointer_t *mid, seg_ref_t *left, size_t stride, qz_uint32_t *m, F embedded)
{
    seg_ref_t *next = seg_ref_at(left, stride, 1);
    if (seg_ref_is_l0(next, SEG_REF_EMBEDDED)) {
        embedded(mid, next);
        *m = next->size;
        return group_right(left, stride, 2);
    }
    // With no INLINE reference the count and *m are 0 and RIGHT is expected at record 1; with
    // three, they fill records 1 to 3 and RIGHT is record 4.
    qz_uint32_t count = 0;
    *m = seg_fp_inline_refs(mid, next, stride, &count);
    return group_right(left, stride, 1 + count);
}

// qz_printbuf's result: a cut line is a buffer the caller sized wrongly.
void printed(int r, const char *buf)
{
    if (r == 0)
        return;
    qz_panic_prepare();
    qz_panic("%s: %s: %d: qz_printbuf() overran the buffer %p.\n", __FILE__, __func__, __LINE__,
             static_cast<const void *>(buf));
}

// XORs a byte into the 64-bit little-endian word at its stream offset; offset 13, for example,
// lands in byte 5, a shift of 40 bits.
inline void put_byte(qz_uint64_t &acc, qz_uint8_t b, qz_uint64_t off) { acc ^= static_cast<qz_uint64_t>(b) << (8 * (off & 7)); }

} // namespace

void seg_fp_header(qz_uint8_t out[SEG_FP_HDR_LEN], qz_uint32_t type)
{
    // Only the low byte of the type enters the header. The words are written out by shifts, so the
    // bytes are the same whatever the host's byte order.
    const qz_uint32_t w[4] = {SEG_FP_HDR_WORD0, SEG_FP_HDR_WORD1, type & 0xFFu, 0};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++)
            out[4 * i + k] = static_cast<qz_uint8_t>(w[i] >> (8 * k));
}

int qz_EVP_DigestInit(EVP_MD_CTX *md)
{
    if (EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 1)
        return 1;
    qz_log(k_log_module, QZ_LOG_ERR, nullptr, "%s: EVP_DigestInit failure", "qz_EVP_DigestInit");
    return 0;
}

int qz_EVP_DigestFinal(EVP_MD_CTX *md, qz_uint8_t *out)
{
    unsigned int n = 0;
    // A digest of another length counts as a failure too, since the callers store exactly
    // QZ_SHA1_DIGEST_LEN bytes.
    if (EVP_DigestFinal_ex(md, out, &n) == 1 && n == QZ_SHA1_DIGEST_LEN)
        return 1;
    qz_log(k_log_module, QZ_LOG_ERR, nullptr, "%s: EVP_DigestFinal failure", "qz_EVP_DigestFinal");
    return 0;
}

void seg_chksum_init_t0(seg_chksum_ctx_t *ctx, qz_uint32_t flags)
{
    // Zeroing the whole union starts either checksum at 0, so one init serves both kinds; the
    // flags then decide which member is live.
    std::memset(ctx, 0, sizeof *ctx);
    ctx->seg_type = SEG_TYPE_L0;
    ctx->flags = flags;
}

void seg_chksum_update_t0(seg_chksum_ctx_t *ctx, const void *buf, size_t len)
{
    check_l0(ctx);
    if (is_crc(ctx->flags)) {
        qz_crc32c_update(&ctx->u.crc, buf, len);
        return;
    }
    // The XOR engine takes less than 4 GiB a call; an application's buffer
    // may be larger.
    const qz_uint8_t *p = static_cast<const qz_uint8_t *>(buf);
    constexpr size_t chunk = size_t(1) << 30;
    // The strict comparison leaves the last 1 to 2^30 bytes of a non-empty buffer for the call
    // after the loop. A buffer of 2.5 GiB takes two full chunks and a half one.
    for (; len > chunk; p += chunk, len -= chunk)
        qz_xor32_buf(&ctx->u.x, p, chunk);
    qz_xor32_buf(&ctx->u.x, p, len);
}

void seg_chksum_combine_t0(seg_chksum_ctx_t *ctx, qz_uint32_t piece_checksum, qz_uint64_t piece_len)
{
    check_l0(ctx);
    if (is_crc(ctx->flags)) {
        qz_crc32c_combine(&ctx->u.crc, piece_checksum, piece_len);
        return;
    }
    // The piece's XOR32 was taken as if it began on a word boundary, so it is rotated to where its
    // bytes really fall. After 5 bytes the rotation is 8 bits, turning 0x11223344 into 0x22334411.
    const unsigned rot = 8 * (ctx->u.x.length & 3);
    // Rotation 0 has its own case because shifting a 32-bit value right by 32 is undefined.
    ctx->u.x.xor_sum ^= rot ? (piece_checksum << rot) | (piece_checksum >> (32 - rot)) : piece_checksum;
    // Narrowing the length keeps its low two bits, and those are all the rotation needs.
    ctx->u.x.length += static_cast<qz_uint32_t>(piece_len);
}

void seg_chksum_final_t0(const seg_chksum_ctx_t *ctx, qz_uint32_t *out)
{
    check_l0(ctx);
    *out = is_crc(ctx->flags) ? ctx->u.crc.crc : ctx->u.x.xor_sum;
}

void seg_chksum_buf_t0(const void *buf, size_t len, qz_uint32_t flags, qz_uint32_t *out)
{
    seg_chksum_ctx_t c;
    seg_chksum_init_t0(&c, flags);
    seg_chksum_update_t0(&c, buf, len);
    seg_chksum_final_t0(&c, out);
}

qz_err_t *seg_chksum_pages_t0(qz_pointer_t *pp, qz_uint32_t len, qz_uint32_t flags, qz_uint32_t *out)
{
    seg_chksum_ctx_t c;
    seg_chksum_init_t0(&c, flags);
    if (qz_err_t *e = qz_page_iterate2(chksum_piece, &c, len, pp))
        return e;
    seg_chksum_final_t0(&c, out);
    return nullptr;
}

void seg_fp_update_t0(seg_fp_ctx_t *fpctx, const void *buf, size_t len)
{
    seg_chksum_update_t0(&fpctx->chksum, buf, len);
    // With no digest context the call still keeps the checksum going, so a failed EVP_MD_CTX_new
    // does not stop the data pass.
    if (fpctx->md)
        EVP_DigestUpdate(fpctx->md, buf, len);
}

void seg_fp_buf_t0(const void *buf, size_t len, qz_uint32_t flags, seg_fp_t *fp) { fp_buf(buf, len, SEG_TYPE_L0, flags, fp); }

qz_err_t *seg_fp_pages_t0(qz_pointer_t *pp, qz_uint32_t len, qz_uint32_t flags, seg_fp_t *fp)
{
    return fp_pages(pp, len, SEG_TYPE_L0, flags, fp);
}

qz_uint32_t seg_fp_inline_refs(const qz_pointer_t *pp0, seg_ref_t *first_ref, size_t stride, qz_uint32_t *count)
{
    qz_pointer_t pp = *pp0;
    qz_uint32_t total = 0, n = 0;
    // The run has no stored length: it ends at the first reference that is not an L0 INLINE one,
    // so a different record must follow it in the array.
    for (seg_ref_t *r = first_ref; seg_ref_is_l0(r, SEG_REF_INLINE); r = seg_ref_at(r, stride, 1)) {
        QZ_ASSERT(r->size >= 1 && r->size <= SEG_INLINE_MAX_SZ);
        // An inline reference keeps the data itself in the digest field. Clearing it first makes
        // the unused tail zero: 5 bytes of data are followed by 15 zero bytes.
        std::memset(&r->fp, 0, sizeof r->fp);
        if (qz_page_read(r->fp.digest, r->size, &pp) != nullptr)
            QZ_PANIC_TEXT("Fatal Error\n");
        // Runs over the copy just placed in the digest field, because the page pointer has already
        // moved past these bytes.
        seg_chksum_buf_t0(r->fp.digest, r->size, r->flags, &r->fp.chksum);
        total += r->size;
        n++;
    }
    *count = n;
    return total;
}

qz_uint32_t seg_fp_embedded_region(const qz_pointer_t *pp0, seg_ref_t *left, size_t stride)
{
    qz_pointer_t pp = *pp0;
    // One session spans both outer parts, so its digest and checksum treat LEFT and RIGHT as
    // adjacent bytes.
    fp_session s(left->flags, SEG_TYPE_L0);
    const qz_uint32_t l = left->size;
    iterate_or_stop(fp_piece, &s.c, l, &pp);
    // The running CRC has to be taken here, before RIGHT's bytes enter the same context. It is
    // used only on the CRC path below.
    const qz_uint32_t c_l = s.c.chksum.u.crc.crc;

    qz_uint32_t m = 0;
    seg_ref_t *right = group_middle(&pp, left, stride, &m, [](const qz_pointer_t *mid, seg_ref_t *emb) {
        qz_pointer_t mp = *mid;
        if (seg_fp_pages_t0(&mp, emb->size, emb->flags, &emb->fp) != nullptr)
            QZ_PANIC_TEXT("Fatal Error\n");
    });
    // The pointer stands at the end of LEFT; the middle is stepped over because it was
    // fingerprinted separately through copies of the pointer.
    qz_page_advance_pointer_or_panic(m, &pp);
    const qz_uint32_t r = right->size;
    iterate_or_stop(fp_piece, &s.c, r, &pp);
    s.finish(&left->fp);
    // RIGHT has no digest of its own, its bytes being covered by LEFT's. Its checksum stays 0 for
    // XOR32; for CRC it is computed from the LEFT checksum that finish() has just stored.
    std::memset(&right->fp, 0, sizeof right->fp);
    if (is_crc(left->flags))
        right->fp.chksum = right_correction(c_l, left->fp.chksum, m, r);
    return l + m + r;
}

// ---- the four-slot batch ----

qz_uint32_t seg_fp_pages_batch_chksum_seed(qz_uint32_t n)
{
    // The words that the headers, the padding byte and the bit count add to
    // the engine's accumulator; XORing them out leaves the data's XOR32.
    qz_uint8_t hdr[SEG_FP_HDR_LEN];
    seg_fp_header(hdr, SEG_TYPE_L0);
    qz_uint64_t acc = 0;
    // The hashed message is the data plus two headers. For n = 100 it is 132 bytes, so the 0x80
    // byte sits at offset 132.
    const qz_uint64_t len = static_cast<qz_uint64_t>(n) + 2 * SEG_FP_HDR_LEN;
    for (qz_uint32_t i = 0; i < SEG_FP_HDR_LEN; i++) {
        put_byte(acc, hdr[i], i);
        put_byte(acc, hdr[i], SEG_FP_HDR_LEN + n + i);
    }
    put_byte(acc, 0x80, len);
    // SHA-1 pads to whole 64-byte blocks with room for the 0x80 byte and an 8-byte bit count. For
    // 132 bytes that gives 192, and the count 1056 (0x420) puts 0x04 and 0x20 in the last two
    // bytes.
    const qz_uint64_t total = (len + 1 + 8 + 63) / 64 * 64;
    const qz_uint64_t bits = len * 8;
    for (int i = 0; i < 8; i++)
        put_byte(acc, static_cast<qz_uint8_t>(bits >> (8 * (7 - i))), total - 8 + i);
    // XORing the two halves folds the 64-bit words into the XOR of all 32-bit words, which is what
    // XOR32 is.
    return static_cast<qz_uint32_t>(acc >> 32) ^ static_cast<qz_uint32_t>(acc);
}

void seg_fp_pages_iterator_init(seg_fp_pages_iter_t *it, const qz_pointer_t *pp, qz_uint32_t size, qz_uint32_t type,
                                const qz_pointer_t *right_pp, qz_uint32_t right_size)
{
    std::memset(it, 0, sizeof *it);
    it->state = 0;
    seg_fp_header(it->hdr, type);
    qz_page_iter_init(&it->cursor, pp->list, pp->page, pp->offset, size);
    if (right_pp)
        it->right_pp = *right_pp;
    it->right_size = right_size;
}

qz_uint32_t seg_fp_pages_qz_sha1_iterator(void *arg, const qz_uint8_t **ptr)
{
    // Each call hands out one piece and remembers its place in state. Contiguous data goes 0, 1, 5
    // and a pair goes 0, 2, 3, 5; 4 is only passed through on the way to the closing header. The
    // header pointer refers into the iterator itself, so the iterator must not move while its slot
    // is in use.
    seg_fp_pages_iter_t *it = static_cast<seg_fp_pages_iter_t *>(arg);
    qz_uint8_t *data = nullptr;
    qz_uint32_t n;
    switch (it->state) {
    case 0:
        it->state = it->right_size ? 2 : 1;
        *ptr = it->hdr;
        return SEG_FP_HDR_LEN;
    case 2:
        if ((n = qz_page_iterate4_next(&it->cursor, &data)) != 0) {
            *ptr = data;
            return n;
        }
        // The left part is used up, so the cursor restarts on the right part and the same call
        // goes on to deliver its first piece. No empty piece is returned between them, as 0 marks
        // the end.
        qz_page_iter_init(&it->cursor, it->right_pp.list, it->right_pp.page, it->right_pp.offset, it->right_size);
        it->state = 3;
        [[fallthrough]];
    case 1:
    case 3:
        if ((n = qz_page_iterate4_next(&it->cursor, &data)) != 0) {
            *ptr = data;
            return n;
        }
        it->state = 4;
        [[fallthrough]];
    case 4:
        it->state = 5;
        *ptr = it->hdr;
        return SEG_FP_HDR_LEN;
    case 5:
        return 0;
    default:
        break;
    }
    qz_panic_prepare();
    qz_panic("%s: %s: %d: page iterator in unexpected state: %d\n", __FILE__, __func__, __LINE__,
             static_cast<int>(it->state));
}

void seg_fp_pages_batch_init(seg_fp_batch_t *b, qz_uint32_t synchronous)
{
    b->synchronous = synchronous;
    // In synchronous mode the rest of the batch stays unset. The addref and sync calls test this
    // flag before touching it; the slot functions do not, so they must not be called in that mode.
    if (synchronous)
        return;
    b->busy_mask = 0;
    qz_sha1_init(&b->engine);
    std::memset(b->iter, 0, sizeof b->iter);
    std::memset(b->fp, 0, sizeof b->fp);
}

unsigned seg_fp_pages_batch_wait_slot(seg_fp_batch_t *b)
{
    // Takes the lowest free slot: with busy mask 0101 the free bits are 1010 and slot 1 is
    // returned. The bit is left clear for the caller to set.
    if (b->busy_mask != 0xF)
        return static_cast<unsigned>(__builtin_ctz(~b->busy_mask & 0xF));
    const qz_uint32_t done = qz_sha1_compute(&b->engine, 0xF);
    QZ_ASSERT(done != 0);
    const unsigned slot = static_cast<unsigned>(__builtin_ctz(done));
    // Several slots may finish together. The returned one stays marked busy because the caller
    // refills it at once, and the others are released: done 0110 returns slot 1 and leaves the
    // mask at 1011.
    b->busy_mask &= ~(done & ~(1u << slot));
    return slot;
}

void seg_fp_pages_batch_add_seg(seg_fp_batch_t *b, const qz_pointer_t *pp, qz_uint32_t size, qz_uint32_t type,
                                qz_uint32_t flags, seg_fp_t *fp)
{
    const unsigned slot = seg_fp_pages_batch_wait_slot(b);
    b->busy_mask |= 1u << slot;
    seg_fp_pages_iterator_init(&b->iter[slot], pp, size, type, nullptr, 0);
    qz_uint32_t want_xor = 0, seed = 0;
    // The engine can take the XOR32 along with the digest, but the seed is built from an L0
    // header, so other types and CRC need a separate pass over the pages. That pass stores the
    // checksum now, while the digest comes later.
    if (type == SEG_TYPE_L0 && !is_crc(flags)) {
        want_xor = 1;
        seed = seg_fp_pages_batch_chksum_seed(size);
    } else {
        qz_pointer_t p = *pp;
        if (seg_chksum_pages_t0(&p, size, flags, &fp->chksum) != nullptr)
            QZ_PANIC_TEXT("Fatal Error\n");
    }
    qz_sha1_occupy_slot(&b->engine, slot, fp, seg_fp_pages_qz_sha1_iterator, &b->iter[slot], seed, want_xor);
    b->fp[slot] = fp;
}

void seg_fp_pages_batch_add_embedded(seg_fp_batch_t *b, const qz_pointer_t *pp, qz_uint32_t l, qz_uint32_t m,
                                     qz_uint32_t r, size_t stride, seg_ref_t *left_ref)
{
    const unsigned slot = seg_fp_pages_batch_wait_slot(b);
    b->busy_mask |= 1u << slot;
    qz_pointer_t rp = *pp;
    // RIGHT's bytes start after both LEFT and the middle, so the iterator can go from one outer
    // part straight to the other.
    qz_page_advance_pointer_or_panic(l + m, &rp);
    seg_fp_pages_iterator_init(&b->iter[slot], pp, l, SEG_TYPE_L0, &rp, r);
    qz_uint32_t want_xor = 0, seed = 0;
    if (is_crc(left_ref->flags)) {
        seg_chksum_ctx_t c;
        seg_chksum_init_t0(&c, left_ref->flags);
        qz_pointer_t p = *pp;
        iterate_or_stop(chksum_piece, &c, l, &p);
        const qz_uint32_t c_l = c.u.crc.crc;
        p = rp;
        iterate_or_stop(chksum_piece, &c, r, &p);
        left_ref->fp.chksum = c.u.crc.crc;
        // Walks forward from LEFT, past the embedded or inline records, with no bound of its own.
        // The group must therefore hold a RIGHT reference, which the addref call has already
        // asserted.
        seg_ref_t *right = left_ref;
        do
            right = seg_ref_at(right, stride, 1);
        while (!seg_ref_is_l0(right, SEG_REF_RIGHT));
        right->fp.chksum = right_correction(c_l, left_ref->fp.chksum, m, r);
    } else {
        want_xor = 1;
        // The engine sees one message of l + r data bytes, so the seed must use that sum; the
        // padding and bit count depend on it.
        seed = seg_fp_pages_batch_chksum_seed(l + r);
    }
    qz_sha1_occupy_slot(&b->engine, slot, &left_ref->fp, seg_fp_pages_qz_sha1_iterator, &b->iter[slot], seed,
                        want_xor);
    b->fp[slot] = &left_ref->fp;
}

qz_uint32_t seg_fp_pages_batch_addref_t0(seg_fp_batch_t *b, const qz_pointer_t *pp, seg_ref_t *ref, size_t stride)
{
    const bool left = seg_ref_is_l0(ref, SEG_REF_LEFT);
    if (b->synchronous) {
        if (left)
            return seg_fp_embedded_region(pp, ref, stride);
        qz_pointer_t p = *pp;
        if (fp_pages(&p, ref->size, ref->type, ref->flags, &ref->fp) != nullptr)
            QZ_PANIC_TEXT("Fatal Error\n");
        return ref->size;
    }
    if (!left) {
        seg_fp_pages_batch_add_seg(b, pp, ref->size, ref->type, ref->flags, &ref->fp);
        return ref->size;
    }
    const qz_uint32_t l = ref->size;
    qz_pointer_t mid = *pp;
    qz_page_advance_pointer_or_panic(l, &mid);
    qz_uint32_t m = 0;
    // An embedded middle takes a slot of its own before the outer pair takes another, so one group
    // may wait for a slot twice.
    seg_ref_t *right = group_middle(&mid, ref, stride, &m, [b](const qz_pointer_t *at, seg_ref_t *emb) {
        seg_fp_pages_batch_add_seg(b, at, emb->size, emb->type, emb->flags, &emb->fp);
    });
    const qz_uint32_t r = right->size;
    // Must come before the pair is queued, since for CRC that step writes RIGHT's corrected
    // checksum into this field.
    std::memset(&right->fp, 0, sizeof right->fp);
    seg_fp_pages_batch_add_embedded(b, pp, l, m, r, stride, ref);
    return l + m + r;
}

void seg_fp_pages_batch_sync(seg_fp_batch_t *b)
{
    if (b->synchronous)
        return;
    // One compute call may finish only some of the slots, so it repeats with those still busy:
    // mask 0111 with 0010 done goes on with 0101.
    while (b->busy_mask)
        b->busy_mask &= ~qz_sha1_compute(&b->engine, b->busy_mask);
}

// ---- trace text ----

void seg_fp_print(char *buf, size_t size, size_t *pos, const seg_fp_t *fp)
{
    // Six words hold the 20-byte digest and the 32-bit checksum. They are printed as host-order
    // integers, so on a little-endian machine the digest bytes appear reversed within each word.
    qz_uint32_t w[6];
    std::memcpy(w, fp, sizeof w);
    for (qz_uint32_t v : w)
        printed(qz_printbuf(buf, size, pos, "0x%8.8x ", v), buf);
}

void seg_ref_print_with_marker(char *buf, size_t size, size_t *pos, const seg_ref_t *ref, const char *marker_text)
{
    printed(qz_printbuf(buf, size, pos, "#SEGMENT# %s fp=", marker_text), buf);
    seg_fp_print(buf, size, pos, &ref->fp);
    printed(qz_printbuf(buf, size, pos, " flags= 0x%x type=%u size=%u", ref->flags, ref->type, ref->size), buf);
}
