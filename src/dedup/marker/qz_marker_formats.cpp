// The parsers of the backup stream formats. Each finds the next marker of
// its format in a range and leaves it in the context's current marker.
// Lengths read from the stream are summed in 64 bits and checked against
// the range before anything is read at them.
#include "dedup/marker/qz_marker_priv.h"
#include "runtime/qz_log.h"

namespace {

// The zero in eighth place is part of the pattern the search matches, but cv1_marker_size_tagged
// compares just the first 7 bytes, so the headers it walks to may differ in that byte.
constexpr qz_uint8_t k_cv1_id[8] = {'T', 'A', 'G', 'H', 'D', '0', '1', 0};
constexpr qz_uint8_t k_tsm1_id0[8] = {0x52, 0x46, 0x45, 0x53, 0x02, 0x00, 0x20, 0x00};
constexpr qz_uint8_t k_tsm2_id0[8] = {0x53, 0x45, 0x46, 0x52, 0x00, 0x02, 0x00, 0x20};
// Second pattern of both tsm formats; their first patterns differ, which is why tsm1 and tsm2 have
// separate set-ups but share one find function.
constexpr qz_uint8_t k_tsm_id1[8] = {0x5A, 0x4D, 0x4E, 0x50, 0x00, 0x00, 0x00, 0x05};
constexpr qz_uint8_t k_lm1_id0[9] = {'L', 'I', 'N', 'D', 'M', 'A', 'R', ' ', ' '};
constexpr qz_uint8_t k_lm1_id1[3] = {'V', 'O', 'L'};
constexpr qz_uint8_t k_eti1_id[7] = {0x1E, 0xD4, 0x5B, 0x82, 0xF0, 0x3A, 0xB9};
constexpr qz_uint8_t k_hpdp1_id0[7] = {0xAA, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0x00};
constexpr qz_uint8_t k_hpdp1_id1[4] = {0x00, 0x00, 0x03, 0xEA};
constexpr qz_uint8_t k_hpdp1_id2[8] = {'n', 'N', 'B', 'S', 'A', 'B', 'C', 'D'};
constexpr qz_uint8_t k_besr1_id[8] = {'$', 'C', 'A', 'N', '`', 0, 0, 0};
constexpr qz_uint8_t k_ssrt1_id[8] = {0x1E, 0x02, 0xA5, 0x5A, 0x1E, 0x00, 0x00, 0x00};
constexpr qz_uint8_t k_ssrt1_sig[8] = {'S', 'S', 'B', 'E', ' ', ' ', ' ', ' '};
constexpr qz_uint8_t k_ism1_id[16] = {};
constexpr qz_uint8_t k_ism1_sig[9] = {'I', 'N', 'F', 'O', 'R', 'M', 'I', 'X', ':'};
constexpr qz_uint8_t k_mvx1_id[8] = {'m', 'v', 'x', ' ', 'u', 'l', 's', 'k'};
constexpr qz_uint8_t k_mvx1_hdr2[4] = {0xFF, 0x6B, 0x65, 0x5A};
constexpr qz_uint8_t k_fdr1_id[6] = {0xD3, 0xE4, 0xD4, 0xC9, 0xD5, 0xC5};

constexpr qz_uint32_t k_trace_cat = 0x20000;

// The ID patterns are set separately by the callers. The two sizes have the same type, so swapping
// them would compile without complaint.
void setup(qz_marker_ctx_t *ctx, qz_marker_find_fn_t find, qz_uint32_t hdr, qz_uint32_t msz)
{
    ctx->find = find;
    ctx->hdr_search_size = hdr;
    ctx->marker_size = msz;
}

// The simple formats: a marker `back` bytes before the end of ID pattern 0,
// of a fixed size; a pattern closer to the range start gives none.
void find_fixed(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n, qz_uint32_t back, qz_uint64_t size,
                qz_uint32_t kind)
{
    qz_marker_check_magic(ctx);
    // Starting from no marker lets the returns below leave at once without a result from an
    // earlier search staying current.
    qz_marker_none(ctx);
    if (size == 0)
        return;
    // A match too close to the range start belongs to a marker that starts
    // before it (the search before this one judged it): go on after it.
    for (qz_uint64_t s = 0; s < n;) {
        // The search gives the position just past the match, counted from s, or a negative number
        // when there is none. The casts lose nothing, since s stays below the 32-bit n.
        const qz_int64_t pos = qz_marker_search(&ctx->id[0], range, static_cast<qz_uint32_t>(s),
                                                static_cast<qz_uint32_t>(n - s));
        if (pos < 0)
            return;
        const qz_uint64_t end = s + static_cast<qz_uint64_t>(pos);
        if (end >= back) {
            // Only the start is known to lie in the range: end - back + size is not compared with
            // n, so a marker may run past the range end.
            qz_marker_set(ctx, kind, end - back, size);
            return;
        }
        s = end;
    }
}

// The 8 is the whole length of the pattern, so the marker begins with it.
void besr1_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    find_fixed(ctx, range, n, 8, 96, QZ_MARKER_HEADER);
}
void ssrt1_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    find_fixed(ctx, range, n, 8, 1100, QZ_MARKER_HEADER);
}
// The pattern has 6 bytes and the marker starts 14 before its end, so the pattern sits at offset
// 8: a match ending at 114 gives a marker at 100.
void fdr1_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    find_fixed(ctx, range, n, 14, 40, QZ_MARKER_HEADER);
}

// The configured offset is where the pattern lies within the marker. A 4-byte pattern at offset 12
// makes the marker start 16 bytes before the end of the match. A configured marker size of 0
// reports no marker.
void custom1_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    const qzp_marker_info &p = ctx->params;
    const qz_uint32_t kind =
        (p.qz_marker_misc_flags & QZ_MARKER_MISC_CUSTOM_BOUNDARY) ? QZ_MARKER_BOUNDARY : QZ_MARKER_HEADER;
    // The set-up left ID pattern 0 empty for a pattern it cannot match; the
    // search then finds nothing.
    find_fixed(ctx, range, n, ctx->id[0].size + p.qz_custom_marker_offset, p.qz_custom_marker_size, kind);
}

// tsm1 and tsm2: a 32-byte header, or 80 bytes with the header 48 bytes
// before it.
void tsm_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_check_magic(ctx);
    const qz_int64_t pos = qz_marker_search(&ctx->id[0], range, 0, n);
    if (pos < 0) {
        qz_marker_none(ctx);
        return;
    }
    // Steps back over the 8 bytes of the pattern to the start of the 32-byte header.
    const qz_uint64_t off = static_cast<qz_uint64_t>(pos) - 8;
    // Testing off >= 48 first keeps the unsigned subtraction from wrapping. With a match ending at
    // 56, off is 48, and if the second pattern is at 0 the marker is the 80 bytes from 0;
    // otherwise it is the 32 bytes from 48.
    if (off >= 48 && qz_marker_match_at_offset(range, n, &ctx->id[1], off - 48))
        qz_marker_set(ctx, QZ_MARKER_HEADER, off - 48, 80);
    else
        qz_marker_set(ctx, QZ_MARKER_HEADER, off, 32);
}

// The type byte stands directly before the 7-byte pattern and is the first byte of the marker,
// hence end - 8. Its value picks the kind and size; a match with another type is passed over and
// the search goes on.
void eti1_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_check_magic(ctx);
    qz_marker_none(ctx);
    for (qz_uint64_t s = 0; s < n;) {
        const qz_int64_t pos = qz_marker_search(&ctx->id[0], range, static_cast<qz_uint32_t>(s),
                                                static_cast<qz_uint32_t>(n - s));
        if (pos < 0)
            return;
        const qz_uint64_t end = s + static_cast<qz_uint64_t>(pos);
        s = end;
        qz_uint8_t type = 0;
        // At the range start the type byte lies before the range.
        if (end <= 7 || !qz_marker_read(range, n, end - 8, &type, 1))
            continue;
        if (type == '2') {
            qz_marker_set(ctx, QZ_MARKER_HEADER, end - 8, 44);
            return;
        }
        // With EOF markers disabled a '1' is skipped like an unknown type, so a later '2' in the
        // same range can still be found.
        if (type == '1' && !qz_marker_eof_disabled(ctx)) {
            qz_marker_set(ctx, QZ_MARKER_EOF, end - 8, 426);
            return;
        }
    }
}

bool cv1_marker_check_hdr(const qz_matcher_t *m, const qz_pointer_t *range, qz_uint32_t n, qz_uint64_t off)
{
    return qz_marker_match_at_offset(range, n, m, off);
}

// Looks for a second tag to choose among three sizes, each ending 96 bytes after the last tag
// found: 1352 + 96 = 1448, 96 + 96 = 192, or 96 alone. The far tag is tried first, so it wins when
// both are present.
void cv1_marker_size_fixed(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n, qz_uint64_t off)
{
    if (cv1_marker_check_hdr(&ctx->id[0], range, n, off + 1352))
        qz_marker_set_eof(ctx, off, 1448);
    else if (cv1_marker_check_hdr(&ctx->id[0], range, n, off + 96))
        qz_marker_set(ctx, QZ_MARKER_HEADER, off, 192);
    else
        qz_marker_set(ctx, QZ_MARKER_HEADER, off, 96);
}

// A chain of 96-byte tagged headers, each followed by its payload.
void cv1_marker_size_tagged(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n, qz_uint64_t off)
{
    // The range ends inside the first header, so its fields cannot be read and the marker gets the
    // plain header size.
    if (n - off < 96) {
        qz_marker_set(ctx, QZ_MARKER_HEADER, off, 96);
        return;
    }
    qz_uint64_t at = off;
    qz_uint64_t size = 0;
    qz_uint8_t h[96];
    do {
        if (!qz_marker_read(range, n, at, h, sizeof h) || std::memcmp(h, k_cv1_id, 7) != 0)
            break;
        // The header is counted before its fields are judged, so a header that ends the chain
        // below is still part of the marker, without its payload.
        size += 96;
        at += 96;
        const qz_uint32_t t = qz_marker_be32(h + 32), a = qz_marker_be32(h + 36), b = qz_marker_be32(h + 40),
                          f = qz_marker_be32(h + 72);
        if (t == 2 && (f == 1 || a > 1160))
            break;
        // The field at 40 takes precedence and the one at 36 is used when it is zero. The payload
        // is taken in only if another 96-byte header would fit after it in the range. A first
        // header with a payload of 1000, followed by a tagged header that stops the chain, gives
        // 96 + 1000 + 96 = 1192.
        const qz_uint64_t payload = b != 0 ? b : a;
        if (payload + 96 > n - at)
            break;
        at += payload;
        size += payload;
    } while (size < 8192);
    // More than a lone header makes it an EOF marker. The 8192 limit is tested after a payload has
    // been added, so the size can end up above it.
    if (size > 96)
        qz_marker_set_eof(ctx, off, size);
    else
        qz_marker_set(ctx, QZ_MARKER_HEADER, off, 96);
}

void cv1_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_check_magic(ctx);
    const qz_int64_t pos = qz_marker_search(&ctx->id[0], range, 0, n);
    if (pos < 0) {
        qz_marker_none(ctx);
        return;
    }
    const qz_uint64_t off = static_cast<qz_uint64_t>(pos) - 8;
    if (ctx->params.qz_cv1_tagged)
        cv1_marker_size_tagged(ctx, range, n, off);
    else
        cv1_marker_size_fixed(ctx, range, n, off);
}

// Sizes the volume label at off: false rejects it, or, with *short_range
// set, leaves it unjudged because the range ends inside it.
bool lm1_marker_set_size(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n, qz_uint64_t off,
                         bool *short_range)
{
    constexpr qz_uint64_t k_max = 1024;
    // The fixed part is 164 bytes and ends with the big-endian entry count at offset 160. A label
    // without entries is just these 164 bytes.
    qz_uint8_t h[164];
    *short_range = !qz_marker_read(range, n, off, h, sizeof h);
    if (*short_range)
        return false;
    const qz_uint32_t count = qz_marker_be32(h + 160);
    if (count > 2)
        return false;
    // Lengths from the stream are summed in 64 bits; a label that can no
    // longer fit the limit is rejected before anything more is read.
    qz_uint64_t at = off + sizeof h;
    bool payloads_allowed = true;
    for (qz_uint32_t i = 0; i < count; i++) {
        qz_uint8_t e[32];
        // The limit is tested before the range, here and for the payload, so a label that is too
        // long is rejected outright and not left unjudged.
        if (at + sizeof e - off > k_max)
            return false;
        if (!qz_marker_read(range, n, at, e, sizeof e)) {
            *short_range = true;
            return false;
        }
        at += sizeof e;
        const qz_uint32_t type = qz_marker_be32(e), len = qz_marker_be32(e + 28);
        // Types 28 and 0xFFFFFFFF are followed by len bytes of payload; another type has none, and
        // its len is ignored. Once such an entry has been seen, a later entry of the two payload
        // types rejects the label.
        if (type != 28 && type != 0xFFFFFFFFu) {
            payloads_allowed = false;
            continue;
        }
        if (!payloads_allowed || at + len - off > k_max)
            return false;
        if (at + len > n) {
            *short_range = true;
            return false;
        }
        at += len;
    }
    // One entry of type 28 with a length of 60 gives 164 + 32 + 60 = 256, which is accepted; a
    // length of 61 gives 257 and is refused.
    const qz_uint64_t size = at - off;
    if (size % 4 == 0 && size <= k_max) {
        qz_marker_set(ctx, QZ_MARKER_HEADER, off, size);
        return true;
    }
    // Clearing the flag keeps a stream with many such labels from filling the log.
    // mvx1_marker_check uses the same flag.
    if (size % 4 != 0 && ctx->log_once) {
        ctx->log_once = 0;
        qz_log(QZ_MARKER_LOG_MODULE, QZ_LOG_INFO, nullptr,
               "%s: Detected marker of size:%d not a multiple of 4,skipping this marker.\n", __func__,
               static_cast<int>(size));
    }
    return false;
}

void lm1_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_check_magic(ctx);
    qz_marker_none(ctx);
    if (n < 11)
        return;
    // Starting at 10 means a match begins at 10 or later, so q - 10 below cannot wrap.
    for (qz_uint64_t s = 10; s < n;) {
        const qz_int64_t pos = qz_marker_search(&ctx->id[0], range, static_cast<qz_uint32_t>(s),
                                                static_cast<qz_uint32_t>(n - s));
        if (pos < 0)
            return;
        const qz_uint64_t q = s + static_cast<qz_uint64_t>(pos) - 9;
        s = q + 9;
        qz_uint64_t off;
        // The label starts 21 or 10 bytes before the pattern, wherever the second pattern stands.
        // The farther place is tried first. A match with neither is passed over without being
        // counted as a rejected marker.
        if (q >= 21 && qz_marker_match_at_offset(range, n, &ctx->id[1], q - 21))
            off = q - 21;
        else if (qz_marker_match_at_offset(range, n, &ctx->id[1], q - 10))
            off = q - 10;
        else
            continue;
        bool short_range = false;
        if (lm1_marker_set_size(ctx, range, n, off, &short_range))
            return;
        if (short_range) {
            // The next search starts again at this label.
            if (ctx->stats)
                ctx->stats->w[QZ_MSTAT_LM1_RESETS]++;
            qz_marker_none(ctx);
            // The label's start is kept for the next search. It lies inside the range, so it fits
            // in 32 bits.
            ctx->unjudged = static_cast<qz_uint32_t>(off);
            return;
        }
        qz_marker_reject(ctx);
    }
}

// Whether the mvx1 candidate whose header starts at off is a marker; a
// rejected one is counted and the search goes on after it.
bool mvx1_marker_check(qz_marker_ctx_t *ctx, const qz_uint8_t *h, qz_uint64_t off)
{
    // h holds the first 64 bytes of the candidate; the searched pattern follows directly after
    // them. The tests go from the constant to the fields, and the size at offset 60 must be a
    // multiple of 4 from 4 to 4096.
    if (std::memcmp(h + 4, k_mvx1_hdr2, 4) != 0) {
        QZ_TRACE(8, k_trace_cat, 0, "%s: MVX1 hdr2 did not match:%x", __func__, qz_marker_be32(h + 4));
        return false;
    }
    if (qz_marker_le32(h + 8) < 512)
        return false;
    const qz_uint32_t size = qz_marker_le32(h + 60);
    if (size < 1 || size > 4096) {
        QZ_TRACE(8, k_trace_cat, 0, "%s: Marker size:%u is invalid Skipping", __func__, size);
        return false;
    }
    if (size % 4 != 0) {
        if (ctx->log_once) {
            ctx->log_once = 0;
            qz_log(QZ_MARKER_LOG_MODULE, QZ_LOG_WARNING, nullptr,
                   "%s: Detected marker of size:%u not a multiple of 4,skipping this marker.\n", __func__, size);
        }
        return false;
    }
    qz_marker_set(ctx, QZ_MARKER_HEADER, off, size);
    return true;
}

void mvx1_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_check_magic(ctx);
    qz_marker_none(ctx);
    for (qz_uint64_t s = 0; s < n;) {
        const qz_int64_t pos = qz_marker_search(&ctx->id[0], range, static_cast<qz_uint32_t>(s),
                                                static_cast<qz_uint32_t>(n - s));
        if (pos < 0)
            return;
        const qz_uint64_t end = s + static_cast<qz_uint64_t>(pos);
        s = end;
        qz_uint8_t h[64];
        // The marker starts 72 bytes before the end of the match: 64 of header and 8 of pattern. A
        // match ending before 72 belongs to a marker that starts ahead of the range and is skipped
        // without being counted as rejected.
        if (end < 72 || !qz_marker_read(range, n, end - 72, h, sizeof h))
            continue;
        if (mvx1_marker_check(ctx, h, end - 72))
            return;
        qz_marker_reject(ctx);
    }
}

// Both type bytes come from the 16-byte record: type at offset 7, right after the searched
// pattern, and subtype at offset 11.
struct hpdp1_rec_t {
    qz_uint64_t at; // from the start of the search
    qz_uint8_t type;
    qz_uint8_t subtype;
};

// The next 16-byte double-A record in the n bytes at `from`.
bool hpdp1_find_double_a_sig(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t size, qz_uint64_t from,
                             qz_uint64_t n, hpdp1_rec_t *rec)
{
    // Callers must keep from + n within size; the casts to 32 bits rely on it. The search covers n
    // bytes at from, while the read is checked against the whole range.
    for (qz_uint64_t s = 0; n >= 16 && s + 16 <= n;) {
        const qz_int64_t pos = qz_marker_search(&ctx->id[0], range, static_cast<qz_uint32_t>(from + s),
                                                static_cast<qz_uint32_t>(n - s));
        if (pos < 0)
            return false;
        const qz_uint64_t m = s + static_cast<qz_uint64_t>(pos) - 7;
        qz_uint8_t r[16];
        // A later match would leave even fewer bytes, so a record cut off by the end of the n
        // bytes ends the search.
        if (n - m < 16 || !qz_marker_read(range, size, from + m, r, sizeof r))
            return false;
        // The searched pattern covers just the first 7 bytes; these last 4 confirm the record.
        if (std::memcmp(r + 12, k_hpdp1_id1, 4) == 0) {
            *rec = hpdp1_rec_t{m, r[7], r[11]};
            return true;
        }
        // Goes on one byte after the rejected start, as a real record may begin inside the 16
        // bytes just read.
        s = m + 1;
    }
    return false;
}

bool hpdp1_is(const hpdp1_rec_t &r, qz_uint8_t type, qz_uint8_t subtype)
{
    return r.type == type && r.subtype == subtype;
}

// Size of the EOF trailer whose opening record is at `from`, within n bytes;
// 0 when it does not end there. Nested trailers are walked in a loop.
qz_uint64_t hpdp1_find_eof_size(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t size, qz_uint64_t from,
                                qz_uint64_t n)
{
    qz_uint64_t start = 0; // of the innermost trailer, from `from`
    qz_uint64_t cur = 80;
    // The next search begins at start + cur, 80 bytes into the trailer at first. Both only move
    // forward within n, so the subtractions cannot wrap and the walk ends.
    while (n - start >= 81 && start + cur < n) {
        hpdp1_rec_t r{};
        const qz_uint64_t left = n - start - cur;
        if (left < 16 || !hpdp1_find_double_a_sig(ctx, range, size, from + start + cur, left, &r))
            return 0;
        const qz_uint64_t at = start + cur + r.at;
        // A closing record ends the whole trailer, however many nested ones were opened, and the
        // size counts from the outermost start. One found 40 bytes into the first search is at 120
        // and gives 208; if n is smaller than that, the result is 0.
        if (hpdp1_is(r, 9, 7) || hpdp1_is(r, 3, 7))
            return at + 88 <= n ? at + 88 : 0;
        if (hpdp1_is(r, 5, 7)) {
            start = at;
            cur = 80;
            continue;
        }
        // Other records are stepped over whole, 16 bytes each, and the search stays in the same
        // trailer.
        cur += r.at + 16;
    }
    return 0;
}

void hpdp1_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_check_magic(ctx);
    hpdp1_rec_t r{};
    if (!hpdp1_find_double_a_sig(ctx, range, n, 0, n, &r)) {
        qz_marker_none(ctx);
        return;
    }
    // In this longer form the third pattern lies 80 bytes into the marker and the record 224 bytes
    // in, so the size is 224 + 88 = 312. It is tested before the record type, so it applies to a
    // 5/7 record too.
    if (r.at >= 224 && qz_marker_match_at_offset(range, n, &ctx->id[2], r.at - 144)) {
        qz_marker_set(ctx, QZ_MARKER_HEADER, r.at - 224, 312);
        return;
    }
    // An opening record whose trailer cannot be sized within the window falls through to the plain
    // 88-byte header. With EOF markers disabled it gives no marker at all, and the search does not
    // go on to later records.
    if (hpdp1_is(r, 5, 7) && !qz_marker_eof_disabled(ctx)) {
        const qz_uint64_t left = n - r.at < 4096 ? n - r.at : 4096;
        const qz_uint64_t eof = hpdp1_find_eof_size(ctx, range, n, r.at, left);
        if (eof != 0) {
            qz_marker_set(ctx, QZ_MARKER_EOF, r.at, eof);
            return;
        }
    } else if (hpdp1_is(r, 5, 7)) {
        qz_marker_none(ctx);
        return;
    }
    qz_marker_set(ctx, QZ_MARKER_HEADER, r.at, 88);
}

void ism1_marker_find_hdr(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n)
{
    qz_marker_check_magic(ctx);
    qz_marker_none(ctx);
    for (qz_uint64_t s = 0; s < n;) {
        const qz_int64_t pos = qz_marker_search(&ctx->id[0], range, static_cast<qz_uint32_t>(s),
                                                static_cast<qz_uint32_t>(n - s));
        if (pos < 0)
            return;
        const qz_uint64_t e = s + static_cast<qz_uint64_t>(pos);
        s = e;
        qz_uint8_t b[160];
        // Looks at up to 160 bytes after the match, fewer near the range end, for the first byte
        // that is not zero.
        const qz_uint32_t k = static_cast<qz_uint32_t>(n - e < sizeof b ? n - e : sizeof b);
        if (!qz_marker_read(range, n, e, b, k))
            return;
        qz_uint32_t i = 0;
        while (i < k && b[i] == 0)
            i++;
        if (i == k)
            continue;
        // The 0x80 may be that byte or the one after it, and a zero must follow. Then t is the
        // offset just past that zero, where the 128-byte head ends.
        if (b[i] != 0x80) {
            if (i + 1 < k && b[i + 1] == 0x80)
                i++;
            else
                continue;
        }
        if (i + 1 >= k || b[i + 1] != 0)
            continue;
        const qz_uint64_t t = e + i + 2;
        if (t < 128)
            continue;
        qz_uint8_t head[128];
        if (!qz_marker_read(range, n, t - 128, head, sizeof head))
            continue;
        bool zero = true;
        // The last 4 bytes of the head are not required to be zero, since they hold the 0x80 and
        // what surrounds it. For a match ending at 16 with 0x80 at offset 126 and zero at 127, i
        // is 110 and t is 128, so the 160-byte marker starts at 0.
        for (qz_uint32_t j = 0; j < 124 && zero; j++)
            zero = head[j] == 0;
        if (zero) {
            qz_marker_set(ctx, QZ_MARKER_HEADER, t - 128, 160);
            return;
        }
    }
}

} // namespace

void custom1_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    const qzp_marker_info &p = ctx->params;
    setup(ctx, custom1_marker_find_hdr, 0, 0);
    // A pattern of 0 or more than 16 bytes (the record holds 512) cannot be
    // matched: custom1 then reports no markers. So does an offset that would
    // put the pattern beyond any segment.
    const qz_uint64_t reach = qz_uint64_t{p.qz_custom_pattern_len} + p.qz_custom_marker_offset;
    // The tests run in order, so the matcher is built only for a non-empty pattern within reach; a
    // non-null result from it means failure. The failure branch then clears whatever it left in ID
    // pattern 0.
    if (p.qz_custom_pattern_len == 0 || reach > 65535 ||
        qz_matcher_init_checked(&ctx->id[0], p.qz_custom_pattern_len, p.qz_custom_pattern) != nullptr) {
        std::memset(&ctx->id[0], 0, sizeof ctx->id[0]);
        ctx->find = nullptr;
        ctx->hdr_search_size = ctx->marker_size = 1;
        return;
    }
    // Both sizes reach to the end of the pattern: 8 bytes at offset 24 give 32.
    ctx->hdr_search_size = ctx->marker_size = static_cast<qz_uint32_t>(reach);
    // A signature length larger than its buffer is treated as no signature, which keeps the call
    // below from reading past the array.
    const qz_uint32_t sig_len = p.qz_custom_sig_len <= sizeof p.qz_custom_sig ? p.qz_custom_sig_len : 0;
    if (sig_len != 0)
        qz_marker_set_id_pattern(ctx, p.qz_custom_sig, sig_len);
}

void cv1_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    qz_marker_set_id(ctx, 0, k_cv1_id, sizeof k_cv1_id);
    setup(ctx, cv1_marker_find_hdr, 4096, 0);
}

void tsm1_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    qz_marker_set_id(ctx, 0, k_tsm1_id0, sizeof k_tsm1_id0);
    qz_marker_set_id(ctx, 1, k_tsm_id1, sizeof k_tsm_id1);
    // 56 is the distance to the end of the first pattern in the 80-byte form: 48 bytes before the
    // header plus the 8 of the pattern.
    setup(ctx, tsm_marker_find_hdr, 56, 56);
}

void tsm2_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    qz_marker_set_id(ctx, 0, k_tsm2_id0, sizeof k_tsm2_id0);
    qz_marker_set_id(ctx, 1, k_tsm_id1, sizeof k_tsm_id1);
    setup(ctx, tsm_marker_find_hdr, 56, 56);
}

void lm1_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    qz_marker_set_id(ctx, 0, k_lm1_id0, sizeof k_lm1_id0);
    qz_marker_set_id(ctx, 1, k_lm1_id1, sizeof k_lm1_id1);
    setup(ctx, lm1_marker_find_hdr, 512, 512);
}

void eti1_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    qz_marker_set_id(ctx, 0, k_eti1_id, sizeof k_eti1_id);
    setup(ctx, eti1_marker_find_hdr, 8, 8);
}

void hpdp1_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    qz_marker_set_id(ctx, 0, k_hpdp1_id0, sizeof k_hpdp1_id0);
    qz_marker_set_id(ctx, 1, k_hpdp1_id1, sizeof k_hpdp1_id1);
    qz_marker_set_id(ctx, 2, k_hpdp1_id2, sizeof k_hpdp1_id2);
    // The third pattern serves twice: the find function tests it at a fixed distance before a
    // record, and it is also set as the context's ID pattern.
    qz_marker_set_id_pattern(ctx, k_hpdp1_id2, sizeof k_hpdp1_id2);
    // The header search reaches as far as an EOF trailer is looked for, so a
    // trailer that starts inside the window is sized whole.
    setup(ctx, hpdp1_marker_find_hdr, 4096 + 16, 240);
}

void besr1_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    qz_marker_set_id(ctx, 0, k_besr1_id, sizeof k_besr1_id);
    setup(ctx, besr1_marker_find_hdr, 96, 96);
}

void ssrt1_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    qz_marker_set_id(ctx, 0, k_ssrt1_id, sizeof k_ssrt1_id);
    qz_marker_set_id_pattern(ctx, k_ssrt1_sig, sizeof k_ssrt1_sig);
    setup(ctx, ssrt1_marker_find_hdr, 1100, 8);
}

void ism1_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    qz_marker_set_id(ctx, 0, k_ism1_id, sizeof k_ism1_id);
    qz_marker_set_id_pattern(ctx, k_ism1_sig, sizeof k_ism1_sig);
    setup(ctx, ism1_marker_find_hdr, 160, 160);
}

void mvx1_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    qz_marker_set_id(ctx, 0, k_mvx1_id, sizeof k_mvx1_id);
    // 72 covers the 64-byte header and the 8-byte pattern behind it, which is as much as the find
    // function needs to judge a candidate.
    setup(ctx, mvx1_marker_find_hdr, 72, 72);
}

void fdr1_marker_ctx_init(qz_marker_ctx_t *ctx)
{
    qz_marker_set_id(ctx, 0, k_fdr1_id, sizeof k_fdr1_id);
    // 14 is the distance from the marker start to the end of the pattern, the same value
    // fdr1_marker_find_hdr steps back by; the two must change together.
    setup(ctx, fdr1_marker_find_hdr, 40, 14);
}
