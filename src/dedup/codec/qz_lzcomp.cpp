/*
 * Turns page input into a stream of literal and match tokens and back. On the way in,
 * qzlz_compress_block gathers bytes in the staging buffer and stage_compress turns them into one
 * block of tokens, finding matches through a hash table of earlier positions. A pass starts with
 * the reset and ends with the flush, which encodes what is still staged. On the way out, lz_decode
 * alternates between a raw-pointer loop (lz_fast) and a bounds-checked step for one token, and the
 * two input types let the same decoder read flat or paged data.
 */
#include "dedup/codec/qz_lzcomp.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "dedup/codec/qz_comp_pages.h"
#include "dedup/codec/qz_smkcomp.h"
#include "runtime/qz_alloc.h"

namespace {

constexpr qz_uint32_t MAX_RUN = 63;
// Fourteen bits: six from the first token byte and eight from the next. The short form has only
// four plus eight, hence 4095.
constexpr qz_uint32_t MAX_DIST = 16383;
constexpr qz_uint32_t MAX_SHORT_DIST = 4095;
// Longest token: a literal run of 63 bytes and its header.
constexpr qz_uint32_t MAX_TOKEN = 1 + MAX_RUN;

// Reads three bytes. The sum is at most 91 * 255 = 23205, so it cannot overflow before the modulo.
inline qz_uint32_t hash3(const qz_uint8_t *p)
{
    return (81u * p[0] + 9u * p[1] + p[2]) % QZLZ_HASH_SIZE;
}

// Splits n literals into runs of at most 63: 100 bytes become runs of 63 and 37, 102 bytes of
// output. With n = 0 nothing is written, which keeps the invalid 0x00 token out of the stream.
inline qz_uint8_t *emit_literals(qz_uint8_t *o, const qz_uint8_t *b, qz_uint32_t n)
{
    while (n > 0) {
        qz_uint32_t k = std::min(n, MAX_RUN);
        *o++ = static_cast<qz_uint8_t>(k);
        std::memcpy(o, b, k);
        o += k;
        b += k;
        n -= k;
    }
    return o;
}

// Encodes the staged bytes as one block and empties the staging buffer. With nothing staged the
// output count stays the same, so callers need not test for it.
void stage_compress(qzlz_compressor_t *st)
{
    st->out.used = qzlz_compress_buf(st, st->staging, st->pending);
    st->pending = 0;
}

// Compressed input in one flat buffer.
struct flat_in {
    const qz_uint8_t *p, *end;
    bool empty() const { return p == end; }
    const qz_uint8_t *take(qz_uint32_t k)
    {
        if (static_cast<size_t>(end - p) < k)
            return nullptr;
        const qz_uint8_t *r = p;
        p += k;
        return r;
    }
};

// Compressed input spread over pages: a token that crosses a page boundary
// is gathered into a small buffer, everything else is read in place.
struct pages_in {
    qzlc_src_t src;
    qz_uint32_t left;
    qz_uint8_t gather[MAX_TOKEN];
    bool empty() const { return left == 0; }
    // Returns k contiguous bytes, valid until the next call because gather is reused. A piece that
    // comes out short has already moved the cursor, so the cursor is put back before the bytes are
    // gathered. k must not exceed MAX_TOKEN.
    const qz_uint8_t *take(qz_uint32_t k)
    {
        if (left < k)
            return nullptr;
        const qz_uint8_t *p;
        qzlc_src_t save = src;
        if (src.piece(&p, k) == k) {
            left -= k;
            return p;
        }
        src = save;
        if (src.read(gather, k) != k)
            return nullptr;
        left -= k;
        return gather;
    }
};

// Margins of the fast loop: the most one token writes (a match of 258) and
// reads (a literal run of 63 and its header).
constexpr qz_uint32_t FAST_OUT_MARGIN = 258;
constexpr size_t FAST_IN_MARGIN = MAX_TOKEN;

// Decodes tokens between raw pointers while the input and the current page
// have room for the longest token. Leaves a match it cannot check here
// (reaching into earlier pages, or corrupt) to the general loop. False for
// corrupt input.
bool lz_fast(flat_in &in, qzlc_dst_t &out)
{
    qzlc_dst_t::window_t w;
    if (static_cast<size_t>(in.end - in.p) <= FAST_IN_MARGIN || !out.window(&w, FAST_OUT_MARGIN))
        return true;
    // Below slim at least 65 input bytes remain, so a whole token can be read without a check per
    // byte.
    const qz_uint8_t *s = in.p, *const slim = in.end - FAST_IN_MARGIN;
    qz_uint8_t *d = w.d;
    bool ok = true;
    while (s < slim && d < w.lim) {
        qz_uint32_t t = s[0], dist, len, n;
        if (t < 0x40) {
            if (t == 0) {
                ok = false;
                break;
            }
            d = qzlc_dst_t::window_put(d, s + 1, t);
            s += 1 + t;
            continue;
        }
        if (t < 0x80) {
            dist = ((t & 0x3F) << 8) | s[1];
            len = s[2] + 3u;
            n = 3;
        } else {
            dist = ((t & 0x0F) << 8) | s[1];
            len = ((t >> 4) & 7) + 3;
            n = 2;
        }
        // Stops with s still on the token's first byte, so the general loop reads the same token
        // again and either follows the match into earlier pages or rejects it.
        if (dist == 0 || dist > static_cast<size_t>(d - w.low))
            break;
        d = qzlc_dst_t::window_match(d, dist, len);
        s += n;
    }
    w.d = d;
    out.commit(w);
    in.p = s;
    return ok;
}

// The fast loop over the rest of the current source page: the tokens that
// lie wholly inside it are decoded in place, the last ones (which may cross
// into the next page) are left to the general loop.
bool lz_fast(pages_in &in, qzlc_dst_t &out)
{
    const qz_uint8_t *p = nullptr;
    // piece() moves the cursor, so this first call is only a peek; the cursor is restored and
    // later advanced by just the bytes the fast loop consumed.
    const qzlc_src_t at = in.src;
    const qz_uint32_t k = in.src.piece(&p, in.left);
    in.src = at;
    if (k == 0)
        return true;
    flat_in f{p, p + k};
    if (!lz_fast(f, out))
        return false;
    const qz_uint32_t used = static_cast<qz_uint32_t>(f.p - p);
    if (used != 0) {
        (void)in.src.piece(&p, used);
        in.left -= used;
    }
    return true;
}

// Empty input is an error, not an empty result. After the fast loop stops, one token goes through
// the checked path, which can cross pages on both sides, and then the fast loop is tried again.
template <class In> int lz_decode(In &in, qzlc_dst_t &out)
{
    if (in.empty())
        return -1;
    while (!in.empty()) {
        if (!lz_fast(in, out))
            return -1;
        if (in.empty())
            break;
        const qz_uint8_t *b = in.take(1);
        if (!b || *b == 0)
            return -1;
        qz_uint32_t t = *b;
        if (t < 0x40) {
            if (!(b = in.take(t)) || !out.put(b, t))
                return -1;
        } else if (t < 0x80) {
            if (!(b = in.take(2)) || !out.match(((t & 0x3F) << 8) | b[0], b[1] + 3u))
                return -1;
        } else {
            if (!(b = in.take(1)) || !out.match(((t & 0x0F) << 8) | b[0], ((t >> 4) & 7) + 3))
                return -1;
        }
    }
    return out.produced > INT_MAX ? -1 : static_cast<int>(out.produced);
}

} // namespace

void *qzlz_compressor_alloc(void)
{
    return qzlc_state_zalloc(sizeof(qzlz_compressor_t));
}

void qzlz_compressor_free(void *state)
{
    qz_free(state);
}

// Drops input still staged from an earlier pass. The hash table is not cleared, since its entries
// are verified before use.
qz_uint8_t *qzlz_compressor_reset(void *state, qz_uint8_t *out, qz_uint8_t *spare, qz_uint32_t capacity)
{
    auto *st = static_cast<qzlz_compressor_t *>(state);
    st->pending = 0;
    return qzlc_outbuf_reset(&st->out, out ? out : spare, capacity);
}

// Estimates how many more input bytes fit, counting staged bytes at five quarters of their size.
// With capacity 1000 and nothing used or staged, s is 996 and the result 3984 / 5 - 4 = 792. The
// arithmetic is signed because a small capacity gives a negative result.
int qzlz_space_left(void *state)
{
    auto *st = static_cast<const qzlz_compressor_t *>(state);
    qz_int64_t s = static_cast<qz_int64_t>(st->out.capacity) - (static_cast<qz_int64_t>(st->pending) * 5) / 4 -
                   st->out.used - 4;
    s = s < 16 ? s / 2 : (4 * s) / 5 - 4;
    return qzlc_to_int(s);
}

int qzlz_flush(void *state)
{
    auto *st = static_cast<qzlz_compressor_t *>(state);
    stage_compress(st);
    return qzlc_to_int(st->out.used);
}

int qzlz_compress_block(void *state, qz_pointer_t *src, int n)
{
    auto *st = static_cast<qzlz_compressor_t *>(state);
    if (n < 0)
        return -1;
    if (qzlz_space_left(st) < n) {
        // Encoding the staged bytes replaces their pessimistic estimate with their real size,
        // which may make enough room.
        stage_compress(st);
        if (qzlz_space_left(st) < n)
            return -1;
    }
    bool compressed = false;
    // Leaves at most 98304 bytes staged, so the next chunk has at least 32768 bytes free and the
    // staging loop always advances.
    auto big_enough = [&] {
        if (st->pending > QZLZ_STAGE_TRIGGER) {
            stage_compress(st);
            compressed = true;
        }
    };
    if (!qzlc_stage(src, static_cast<qz_uint32_t>(n), st->staging, QZLZ_STAGING, st->pending, big_enough)) {
        stage_compress(st);
        return -1;
    }
    // Once a call has encoded a block, its remainder is encoded too. For n = 200000 on an empty
    // buffer, 131072 bytes go first and the other 68928 follow here.
    if (compressed && st->pending > 0)
        stage_compress(st);
    return qzlz_space_left(st);
}

qz_uint32_t qzlz_compress_buf(qzlz_compressor_t *st, const qz_uint8_t *b, qz_uint32_t n)
{
    qz_uint8_t *const base = st->out.output;
    qz_uint8_t *o = base + st->out.used;
    qz_uint32_t *table = st->hash;
    qz_uint32_t run = 0; // start of the pending literal run
    qz_uint32_t p = std::min<qz_uint32_t>(n, 3);
    // Position 3 is entered before the loop looks it up, so the first lookup finds itself and c <
    // p turns it down.
    if (p + 9 <= n)
        table[hash3(b + p)] = p;
    // Nine bytes must remain because the match test below reads up to b[p + 8].
    while (p + 9 <= n) {
        qz_uint32_t h = hash3(b + p);
        qz_uint32_t c = table[h];
        table[h] = p;
        qz_uint32_t d = p - c; // wraps for a stale entry at or after p
        // c < p comes first: it rules out a wrapped distance and keeps the reads at c inside this
        // block.
        bool cand = c < p && d <= MAX_DIST && b[c] == b[p] && b[c + 1] == b[p + 1] && b[c + 2] == b[p + 2];
        // A match of exactly three bytes is worth taking only in the two-byte short form, which
        // cannot hold a distance above 4095.
        if (cand && b[c + 3] != b[p + 3] && d > MAX_SHORT_DIST)
            cand = false;
        if (!cand) {
            if (p + 1 - run == MAX_RUN) {
                o = emit_literals(o, b + run, MAX_RUN);
                run = p + 1;
            }
            p++;
            continue;
        }
        o = emit_literals(o, b + run, p - run);
        // Exactly three bytes match: the length bits stay zero, which decodes as 3.
        if (b[c + 3] != b[p + 3]) {
            *o++ = static_cast<qz_uint8_t>(0x80 | (d >> 8));
            *o++ = static_cast<qz_uint8_t>(d);
            p += 3;
            run = p;
            continue;
        }
        qz_uint32_t len = 4;
        while (len <= 8 && b[p + len] == b[c + len])
            len++;
        if (len == 9) {
            qz_uint32_t limit = std::min(p + 258, n);
            qz_uint32_t q = p + 9;
            while (q < limit && b[q] == b[q - d])
                q++;
            // A match that reaches the limit is cut one byte short, so the longest is 257, and a
            // match never covers the block's last byte, which goes out as a literal.
            len = q < limit ? q - p : limit - p - 1;
        }
        // For d = 300 and len = 5 the short form gives 0xA1 0x2C: length bits 2 (+ 3) and distance
        // 0x12C. For d = 5000 the long form gives 0x53 0x88 0x02.
        if (len >= 10 || d > MAX_SHORT_DIST) {
            *o++ = static_cast<qz_uint8_t>(0x40 | (d >> 8));
            *o++ = static_cast<qz_uint8_t>(d);
            *o++ = static_cast<qz_uint8_t>(len - 3);
        } else {
            *o++ = static_cast<qz_uint8_t>(0x80 | ((len - 3) << 4) | (d >> 8));
            *o++ = static_cast<qz_uint8_t>(d);
        }
        // Positions inside the match are not entered in the table, which saves time at the cost of
        // some later matches.
        p += len;
        run = p;
    }
    o = emit_literals(o, b + run, n - run);
    return static_cast<qz_uint32_t>(o - base);
}

int qzlz_decompress_block(const qz_uint8_t *src, qz_uint32_t *len, qz_pointer_t *dst, int, int)
{
    flat_in in{src, src + *len};
    qzlc_dst_t out(dst);
    return lz_decode(in, out);
}

int qzlz_decompress_pages(qz_pointer_t *src, qz_uint32_t n, qz_pointer_t *dst)
{
    pages_in in{qzlc_src_t(src), n, {}};
    qzlc_dst_t out(dst);
    return lz_decode(in, out);
}

// The length function is borrowed from the smk codec, which relies on the output bookkeeping
// staying the first member of the state.
const qzlc_funcs_t qzlz_funcs = {
    qzlz_compressor_alloc, qzlz_compressor_free,  qzlz_compressor_reset, qzlz_flush,
    qzsmk_compressed_len,  qzlz_space_left,       qzlz_compress_block,   qzlz_decompress_block,
    qzlz_decompress_pages, nullptr,               nullptr,               nullptr,
};
