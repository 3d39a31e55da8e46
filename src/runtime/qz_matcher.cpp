// Streaming pattern matcher: a prefix-function byte loop and, for patterns of
// 7 bytes and more, an aligned 16-byte block scan that runs the byte loop only
// around candidates. Both find exactly the same occurrences.
#include "runtime/qz_matcher.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "runtime/qz_error.h"
#include "runtime/qz_panic.h"

namespace {

constexpr qz_uint32_t k_block_min_size = 7;

// The byte loop over [p, p + len): returns 1 at the first completed pattern
// (position advanced by the bytes consumed including its last byte, partial
// match cleared); otherwise the position advances by len and the partial
// match is kept for the next piece.
int byte_loop(const qz_uint8_t *p, size_t len, qz_matcher_t *m)
{
    const qz_uint32_t size = m->size;
    if (size == 0) {
        m->position += static_cast<qz_uint32_t>(len);
        return 0;
    }
    qz_uint32_t k = m->partial;
    for (size_t i = 0; i < len; i++) {
        const qz_uint8_t c = p[i];
        while (k > 0 && c != m->pattern[k])
            k = m->fail[k - 1];
        if (c == m->pattern[k] && ++k == size) {
            m->position += static_cast<qz_uint32_t>(i + 1);
            m->partial = 0;
            return 1;
        }
    }
    m->position += static_cast<qz_uint32_t>(len);
    m->partial = k;
    return 0;
}

// A find ends the count: the next call counts from the byte after the pattern.
void start_call(qz_matcher_t *m)
{
    if (m->found) {
        m->found = 0;
        m->position = 0;
    }
}

int end_call(qz_matcher_t *m, int r)
{
    m->found = static_cast<qz_uint32_t>(r);
    return r;
}

int block_search(const qz_uint8_t *p, size_t len, qz_matcher_t *m)
{
    const qz_uint32_t base = m->position;
    const size_t need = m->size - 1; // a match begun before here ends within these
    auto run_from = [&](size_t s, size_t n) {
        m->partial = 0;
        m->position = base + static_cast<qz_uint32_t>(s);
        return byte_loop(p + s, n, m);
    };

    size_t off = std::min(len, static_cast<size_t>((16 - (reinterpret_cast<uintptr_t>(p) & 15)) & 15));
    if (byte_loop(p, off, m))
        return 1;
    if (off == len)
        return 0;
    if (m->partial > 0) {
        // Settle the match in progress; afterwards the scan re-covers these
        // bytes from a clean state, since any later match starts at `off`.
        if (len - off <= need)
            return byte_loop(p + off, len - off, m);
        if (byte_loop(p + off, need, m))
            return 1;
        m->partial = 0;
        m->position = base + static_cast<qz_uint32_t>(off);
    }

    const size_t scan_start = off;
    const size_t nblocks = (len - off) / 16;
    const __m128i v0 = _mm_load_si128(reinterpret_cast<const __m128i *>(m->vec[0]));
    const __m128i v1 = _mm_load_si128(reinterpret_cast<const __m128i *>(m->vec[1]));
    const __m128i v2 = _mm_load_si128(reinterpret_cast<const __m128i *>(m->vec[2]));
    const __m128i v3 = _mm_load_si128(reinterpret_cast<const __m128i *>(m->vec[3]));
    for (size_t b = 0; b < nblocks; b++) {
        const size_t at = off + 16 * b;
        __builtin_prefetch(p + at + 256);
        const __m128i x = _mm_load_si128(reinterpret_cast<const __m128i *>(p + at));
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(x, v0), _mm_cmpeq_epi32(x, v1)),
                                         _mm_or_si128(_mm_cmpeq_epi32(x, v2), _mm_cmpeq_epi32(x, v3)));
        if (_mm_movemask_epi8(hit) == 0)
            continue;
        // The pattern may start up to 4 bytes before the block; every match
        // starting there or in the block's first 13 bytes ends within n.
        const size_t s = std::max(scan_start, at >= 4 ? at - 4 : 0);
        const size_t n = std::min(static_cast<size_t>(m->size) + 16, len - s);
        if (run_from(s, n))
            return 1;
        if (s + n == len)
            return 0;
    }
    // The tail, from far enough back that a partial match pending at the end
    // of the piece is the same as the byte loop's.
    size_t fs = scan_start;
    if (nblocks > 0) {
        const size_t blocks_end = off + 16 * nblocks;
        fs = std::max(scan_start, std::min(blocks_end - 4, len > need ? len - need : 0));
    }
    return run_from(fs, len - fs);
}

} // namespace

qz_err_t *qz_matcher_init_checked(qz_matcher_t *m, qz_uint32_t pattern_size, const void *pattern)
{
    std::memset(m, 0, sizeof *m);
    m->search = qz_matcher_match_bytes;
    if (pattern_size > QZ_MATCHER_MAX_PATTERN_SIZE)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "matcher pattern of %u bytes, at most %u allowed", pattern_size,
                          QZ_MATCHER_MAX_PATTERN_SIZE);
    m->size = pattern_size;
    std::memcpy(m->pattern, pattern, pattern_size);
    // Prefix function: fail[i] = longest proper border of pattern[0..i].
    for (qz_uint32_t i = 1, k = 0; i < pattern_size; i++) {
        while (k > 0 && m->pattern[i] != m->pattern[k])
            k = m->fail[k - 1];
        if (m->pattern[i] == m->pattern[k])
            k++;
        m->fail[i] = static_cast<qz_uint8_t>(k);
    }
    if (pattern_size >= k_block_min_size) {
        for (int k = 0; k < 4; k++)
            for (int r = 0; r < 4; r++)
                std::memcpy(&m->vec[k][4 * r], m->pattern + k, 4);
        m->search = qz_matcher_match_blocks;
    }
    return nullptr;
}

void qz_matcher_init(qz_matcher_t *m, qz_uint32_t pattern_size, const void *pattern)
{
    QZ_ASSERT(pattern_size <= QZ_MATCHER_MAX_PATTERN_SIZE);
    qz_matcher_init_checked(m, pattern_size, pattern);
}

void qz_matcher_reset(qz_matcher_t *m)
{
    m->partial = 0;
    m->position = 0;
    m->found = 0;
}

int qz_matcher_match(const void *buf, size_t len, qz_matcher_t *m) { return m->search(buf, len, m); }

int qz_matcher_match_bytes(const void *buf, size_t len, qz_matcher_t *m)
{
    if (len == 0)
        return 0;
    start_call(m);
    return end_call(m, byte_loop(static_cast<const qz_uint8_t *>(buf), len, m));
}

int qz_matcher_match_blocks(const void *buf, size_t len, qz_matcher_t *m)
{
    if (len == 0)
        return 0;
    start_call(m);
    if (m->size < k_block_min_size)
        return end_call(m, byte_loop(static_cast<const qz_uint8_t *>(buf), len, m));
    return end_call(m, block_search(static_cast<const qz_uint8_t *>(buf), len, m));
}
