#include "dedup/codec/qz_smkcomp_core.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "dedup/codec/qz_comp_pages.h"

namespace {

constexpr qz_uint32_t HASH_SIZE = 4096;
constexpr qz_uint32_t MAX_DIST = 32767;
constexpr qz_uint32_t MAX_LEN = 4095;
// Bytes at the end of a chunk that are never matched: the key and the first
// compared bytes are read without bounds checks.
constexpr qz_uint32_t TAIL_GUARD = 13;

// A slot of the match finder. Keys are 24-bit, so a slot filled with 0xFF
// bytes never matches: an empty slot must not pass for a real position.
struct slot_t {
    qz_uint32_t key;
    qz_uint32_t pos;
};

// Header bytes of a literal run of r bytes that follows a match token.
inline qz_uint32_t run_header_len(qz_uint32_t r)
{
    return r <= 3 ? 0 : r <= 31 ? 1 : r <= 255 ? 2 : r <= 65535 ? 3 : 4;
}

inline qz_uint8_t *emit_run(qz_uint8_t *o, const qz_uint8_t *lit, qz_uint32_t r)
{
    if (r == 0)
        return o;
    if (r <= 3) {
        o[-1] |= static_cast<qz_uint8_t>(r); // the T bits of the match before
    } else if (r <= 31) {
        *o++ = static_cast<qz_uint8_t>(r);
    } else if (r <= 255) {
        *o++ = 0x01;
        *o++ = static_cast<qz_uint8_t>(r);
    } else if (r <= 65535) {
        *o++ = 0x02;
        *o++ = static_cast<qz_uint8_t>(r >> 8);
        *o++ = static_cast<qz_uint8_t>(r);
    } else {
        *o++ = 0x03;
        *o++ = static_cast<qz_uint8_t>(r >> 16);
        *o++ = static_cast<qz_uint8_t>(r >> 8);
        *o++ = static_cast<qz_uint8_t>(r);
    }
    std::memcpy(o, lit, r);
    return o + r;
}

inline qz_uint32_t token_len(qz_uint32_t len, qz_uint32_t dist)
{
    if (len <= 7)
        return dist <= 1023 ? 2 : dist <= 8191 ? 3 : 4;
    if (len <= 31 && dist <= 63)
        return 2;
    return len <= 63 && dist <= 8191 ? 3 : 4;
}

inline qz_uint8_t *emit_match(qz_uint8_t *o, qz_uint32_t len, qz_uint32_t dist)
{
    switch (token_len(len, dist)) {
    case 2:
        if (len <= 7) {
            *o++ = static_cast<qz_uint8_t>(0x80 | (len << 4) | (dist >> 6));
            *o++ = static_cast<qz_uint8_t>((dist & 0x3F) << 2);
        } else {
            *o++ = static_cast<qz_uint8_t>(0x20 | len);
            *o++ = static_cast<qz_uint8_t>(dist << 2);
        }
        break;
    case 3:
        *o++ = static_cast<qz_uint8_t>(0x40 | (len >> 1));
        *o++ = static_cast<qz_uint8_t>(((len & 1) << 7) | (dist >> 6));
        *o++ = static_cast<qz_uint8_t>((dist & 0x3F) << 2);
        break;
    default:
        *o++ = static_cast<qz_uint8_t>(0x60 | (len >> 7));
        *o++ = static_cast<qz_uint8_t>(((len & 0x7F) << 1) | (dist >> 14));
        *o++ = static_cast<qz_uint8_t>(dist >> 6);
        *o++ = static_cast<qz_uint8_t>((dist & 0x3F) << 2);
        break;
    }
    return o;
}

// Compresses one chunk b[s, e) at o; returns the new output position.
qz_uint8_t *compress_chunk(qz_uint8_t *o, const qz_uint8_t *b, qz_uint32_t s, qz_uint32_t e, slot_t *table)
{
    qz_uint8_t *const o0 = o;
    const qz_uint32_t m = e - s, mid = s + m / 2;
    qz_uint32_t a = s, misses = 0;
    bool give_up = false;
    for (qz_uint32_t p = s + 4; p + TAIL_GUARD < e;) {
        qz_uint32_t key = b[p] | b[p + 1] << 8 | b[p + 2] << 16;
        slot_t &sl = table[((key >> 12) ^ key) & (HASH_SIZE - 1)];
        bool hit = sl.key == key && sl.pos >= s && sl.pos < p && p - sl.pos <= MAX_DIST;
        qz_uint32_t c = sl.pos;
        sl = {key, p};
        if (!hit) {
            misses += 2;
            p++;
            if (p > mid && misses > p - s) {
                give_up = true;
                break;
            }
            continue;
        }
        const qz_uint32_t dist = p - c, limit = std::min(p + MAX_LEN, e);
        qz_uint32_t len = 3;
        while (len < 8 && b[p + len] == b[c + len])
            len++;
        if (len == 8)
            while (p + len < limit && b[p + len] == b[c + len])
                len++;
        const qz_uint32_t r = p - a;
        // Once the tokens outgrow the chunk it is stored as it is anyway;
        // stopping here keeps the output within the chunk's size.
        if (static_cast<qz_uint32_t>(o - o0) + run_header_len(r) + r + token_len(len, dist) > m) {
            give_up = true;
            break;
        }
        o = emit_run(o, b + a, r);
        o = emit_match(o, len, dist);
        p += len;
        a = p;
    }
    if (give_up || static_cast<qz_uint32_t>(o - o0) + (e - a) > m) {
        o = o0;
        a = s;
    }
    const qz_uint32_t r = e - a;
    if (r > 0 && o == o0 && r < 31) {
        *o++ = 0x01;
        *o++ = static_cast<qz_uint8_t>(r);
        std::memcpy(o, b + a, r);
        return o + r;
    }
    return emit_run(o, b + a, r);
}

inline bool need(const qzsmk_decompressor_t *d, qz_uint32_t k)
{
    return d->len - d->pos >= k;
}

// Bytes of the match token that starts with t (t >= 0x20).
inline qz_uint32_t match_token_len(qz_uint32_t t)
{
    return t >= 0x80 ? 2 : (t >> 5) + 1; // 001: 2, 010: 3, 011: 4 bytes
}

// Length and distance of the match token at b.
inline void match_fields(const qz_uint8_t *b, qz_uint32_t *len, qz_uint32_t *dist)
{
    qz_uint32_t t = b[0];
    if (t >= 0x80) {
        *len = (t >> 4) & 7;
        *dist = ((t & 0x0F) << 6) | (b[1] >> 2);
    } else if (t < 0x40) {
        *len = t & 0x1F;
        *dist = b[1] >> 2;
    } else if (t < 0x60) {
        *len = ((t & 0x1F) << 1) | (b[1] >> 7);
        *dist = ((b[1] & 0x7F) << 6) | (b[2] >> 2);
    } else {
        *len = ((t & 0x1F) << 7) | (b[1] >> 1);
        *dist = ((b[1] & 1) << 14) | (b[2] << 6) | (b[3] >> 2);
    }
}

// Margins of the fast loop: the most one token writes (a match of 4,095 and
// 3 trailing literals) and reads (a short literal run of 31 and its header).
constexpr qz_uint32_t FAST_OUT_MARGIN = 4095 + 3;
constexpr qz_uint32_t FAST_IN_MARGIN = 32;

// Decodes tokens between raw pointers while the input and the current page
// have room for them; long literal runs and matches it cannot check here
// (reaching into earlier pages, or corrupt) are left to the general loop.
// False for corrupt input.
bool smk_fast(qzsmk_decompressor_t *dc, qzlc_dst_t &out)
{
    qzlc_dst_t::window_t w;
    if (dc->len - dc->pos <= FAST_IN_MARGIN || !out.window(&w, FAST_OUT_MARGIN))
        return true;
    const qz_uint8_t *s = dc->src + dc->pos, *const slim = dc->src + dc->len - FAST_IN_MARGIN;
    qz_uint8_t *d = w.d;
    bool ok = true;
    while (s < slim && d < w.lim) {
        qz_uint32_t t = s[0], len, dist;
        if (t < 0x20) {
            if (t < 4) {
                ok = t != 0;
                break;
            }
            d = qzlc_dst_t::window_put(d, s + 1, t);
            s += 1 + t;
            continue;
        }
        match_fields(s, &len, &dist);
        if (len > 0 && (dist == 0 || dist > static_cast<size_t>(d - w.low)))
            break;
        if (len > 0)
            d = qzlc_dst_t::window_match(d, dist, len);
        s += match_token_len(t);
        qz_uint32_t trail = s[-1] & 3;
        for (qz_uint32_t i = 0; i < trail; i++)
            *d++ = *s++;
    }
    w.d = d;
    out.commit(w);
    dc->pos = static_cast<qz_uint32_t>(s - dc->src);
    return ok;
}

} // namespace

qz_uint32_t qzsmk_compress_buf(qz_uint8_t *dst, const qz_uint8_t *src, qz_uint32_t n)
{
    if (n == 0)
        return 0;
    slot_t table[HASH_SIZE];
    std::memset(table, 0xFF, sizeof(table));
    qz_uint8_t *o = dst;
    for (qz_uint32_t s = 0; s < n;) {
        qz_uint32_t e = s + std::min(n - s, QZSMK_MAX_CHUNK);
        o = compress_chunk(o, src, s, e, table);
        s = e;
    }
    return static_cast<qz_uint32_t>(o - dst);
}

void qzsmk_decompressor_init(qzsmk_decompressor_t *d, const qz_uint8_t *src, qz_uint32_t len)
{
    d->src = src;
    d->len = len;
    d->pos = 0;
}

int qzsmk_decompress_block(const qz_uint8_t *src, qz_uint32_t *len, qz_pointer_t *dst, int, int)
{
    qzsmk_decompressor_t d;
    qzsmk_decompressor_init(&d, src, *len);
    qzlc_dst_t out(dst);
    if (d.len == 0)
        return -1;
    while (d.pos < d.len) {
        if (!smk_fast(&d, out))
            return -1;
        if (d.pos == d.len)
            break;
        const qz_uint8_t *b = d.src + d.pos;
        qz_uint32_t t = b[0], count, mlen, dist, tlen;
        if (t < 0x20) {
            if (t == 0)
                return -1;
            if (t >= 4) {
                count = t;
                d.pos += 1;
            } else {
                if (!need(&d, 1 + t))
                    return -1;
                count = 0;
                for (qz_uint32_t i = 1; i <= t; i++)
                    count = count << 8 | b[i];
                if (count == 0)
                    return -1;
                d.pos += 1 + t;
            }
            if (!need(&d, count) || !out.put(d.src + d.pos, count))
                return -1;
            d.pos += count;
            continue;
        }
        tlen = match_token_len(t);
        if (!need(&d, tlen))
            return -1;
        match_fields(b, &mlen, &dist);
        count = b[tlen - 1] & 3;
        d.pos += tlen;
        if (mlen > 0 && !out.match(dist, mlen))
            return -1;
        if (!need(&d, count) || !out.put(d.src + d.pos, count))
            return -1;
        d.pos += count;
    }
    return out.produced > INT_MAX ? -1 : static_cast<int>(out.produced);
}
