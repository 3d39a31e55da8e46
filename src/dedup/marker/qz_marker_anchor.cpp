// Marker-aware segmentation. One call makes the references of one cut: a
// content-defined segment, a segment ending before a marker, or a group
// that takes a marker out of a segment (LEFT, EMBEDDED or INLINE, RIGHT).
// A marker whose size no embedded reference can carry is cut as FULL
// references of its own, and no reference is ever 0 bytes or above
// SEG_SIZE_MAX.
#include "dedup/marker/qz_marker_anchor.h"

#include <algorithm>
#include <cstring>

#include "dedup/marker/qz_marker_priv.h"

namespace {

// One reference to be written: `kind` becomes the record's flags, `reason` selects the statistics
// word.
struct piece_t {
    qz_uint32_t size;
    qz_uint32_t kind;
    qz_uint32_t reason;
};

// The references of one cut, gathered before they are written so that a
// group is written whole or not at all.
struct cut_t {
    qz_marker_ctx_t *ctx;
    void *recs;
    qz_uint32_t *count;
    qz_uint32_t max_count;
    qz_uint32_t stride;
    qz_uint32_t no_stats;
    qz_uint32_t size;  // bytes available
    qz_uint32_t added; // references added by this call
    // Room for LEFT, RIGHT and the inline pieces of the largest embeddable marker, with some
    // spare. full() may need more and commits in between.
    piece_t p[2 + QZ_EMBEDDED_MAX_SZ / SEG_INLINE_MAX_SZ + 8];
    qz_uint32_t n;

    void stat(qz_uint32_t word, qz_uint64_t v = 1)
    {
        if (!no_stats && ctx->stats)
            ctx->stats->w[word] += v;
    }
    void push(qz_uint32_t sz, qz_uint32_t kind, qz_uint32_t reason)
    {
        // commit() narrows the size to 16 bits, so the range is enforced here, before anything is
        // queued.
        QZ_ASSERT(n < sizeof p / sizeof p[0] && sz >= 1 && sz <= SEG_SIZE_MAX);
        p[n++] = piece_t{sz, kind, reason};
    }
    // Writes the queued pieces if all of them fit; otherwise writes none but still counts them.
    // With max_count 10 and *count 9, a group of three writes nothing and leaves *count at 12,
    // which tells the caller that the array was too small and keeps later commits from writing.
    // The `*count <= max_count` test comes first because the unsigned subtraction would wrap.
    void commit()
    {
        const bool fits = *count <= max_count && n <= max_count - *count;
        for (qz_uint32_t i = 0; i < n; i++) {
            if (fits) {
                seg_ref_t *r = seg_ref_at(static_cast<seg_ref_t *>(recs), stride, *count + i);
                r->size = static_cast<qz_uint16_t>(p[i].size);
                r->type = SEG_TYPE_L0;
                r->flags = static_cast<qz_uint8_t>(p[i].kind);
                // The fingerprint is not computed here; the fill byte marks it as still open.
                std::memset(&r->fp, SEG_FP_UNFILLED_BYTE, sizeof r->fp);
            }
            if (p[i].reason < QZ_MARKER_REASONS) {
                stat(QZ_MSTAT_REASONS + p[i].reason);
                // Reasons from QZ_CUT_LEFT upwards are counted a second time under the common
                // marker reason.
                if (p[i].reason >= QZ_CUT_LEFT)
                    stat(QZ_MSTAT_REASONS + QZ_CUT_MARKER);
            }
            if (p[i].kind == SEG_REF_INLINE)
                stat(QZ_MSTAT_INLINE_REFS);
        }
        *count += n;
        added += n;
        n = 0;
    }
    // FULL(len, reason), in pieces of at most SEG_SIZE_MAX; 0 bytes add
    // nothing. False when the bytes are not all available.
    bool full(qz_uint64_t len, qz_uint32_t reason)
    {
        // Compared with the whole range, not with what earlier calls already took; a caller that
        // cuts several parts must check their sum itself, as group() does.
        if (len > size)
            return false;
        for (qz_uint64_t left = len; left > 0;) {
            const qz_uint32_t s = static_cast<qz_uint32_t>(left < SEG_SIZE_MAX ? left : SEG_SIZE_MAX);
            push(s, SEG_REF_FULL, reason);
            left -= s;
            // Flushes while one slot is left, so that a very long run cannot trip the bound in
            // push().
            if (n == sizeof p / sizeof p[0] - 1)
                commit();
        }
        commit();
        return true;
    }
    bool inline_ok(qz_uint32_t m) const
    {
        return ctx->params.qz_inline_markers != 0 && m <= ctx->params.qz_inline_marker_max;
    }
    bool embeddable(qz_uint64_t m) const
    {
        // The size limit is tested before the cast, so m fits 32 bits there. A size that is not a
        // multiple of 4 can be carried by inline references alone.
        return m >= 1 && m <= QZ_EMBEDDED_MAX_SZ && (m % 4 == 0 || inline_ok(static_cast<qz_uint32_t>(m)));
    }
    // Queues the marker between LEFT and RIGHT: one EMBEDDED reference, or a chain of INLINE ones
    // when the settings allow inline for this size. A marker of 2 * SEG_INLINE_MAX_SZ + 3 bytes
    // becomes three INLINE references, the last of 3 bytes.
    void middle(qz_uint32_t m)
    {
        if (!inline_ok(m)) {
            push(m, SEG_REF_EMBEDDED, QZ_CUT_EMBEDDED);
            return;
        }
        for (qz_uint32_t left = m; left > 0;) {
            const qz_uint32_t s = left < SEG_INLINE_MAX_SZ ? left : SEG_INLINE_MAX_SZ;
            push(s, SEG_REF_INLINE, QZ_CUT_EMBEDDED);
            left -= s;
        }
    }
    // GROUP(l, m, r, reason): the marker of m bytes after l bytes taken out
    // of the segment of l + m + r bytes. A marker no group can carry is cut
    // as a segment of its own between the two parts.
    bool group(qz_uint64_t l, qz_uint64_t m, qz_uint64_t r, qz_uint32_t reason)
    {
        // Checked before anything is queued, so the three full() calls below cannot fail halfway.
        if (l + m + r > size)
            return false;
        if (l < 1 || l > SEG_SIZE_MAX || r < 1 || r > SEG_SIZE_MAX || !embeddable(m)) {
            full(l, reason);
            full(m, QZ_CUT_MARKER_ALONE);
            full(r, reason);
            return true;
        }
        // The order LEFT, marker, RIGHT is the byte order of the stream. The caller's reason goes
        // on RIGHT, where the cut ends.
        push(static_cast<qz_uint32_t>(l), SEG_REF_LEFT, QZ_CUT_LEFT);
        middle(static_cast<qz_uint32_t>(m));
        push(static_cast<qz_uint32_t>(r), SEG_REF_RIGHT, reason);
        commit();
        return true;
    }
    // SHORT(m, r, reason): a marker at offset 0 whose first 4 bytes stay as
    // the group's LEFT.
    bool short_left(qz_uint64_t m, qz_uint64_t r, qz_uint32_t reason)
    {
        if (m <= QZ_SHORT_LEFT_SEG_SIZE) {
            if (m + r > size)
                return false;
            full(m, QZ_CUT_MARKER_ALONE);
            full(r, reason);
            return true;
        }
        // A marker of 20 bytes followed by 100 becomes LEFT 4, a middle of 16 and RIGHT 100.
        return group(QZ_SHORT_LEFT_SEG_SIZE, m - QZ_SHORT_LEFT_SEG_SIZE, r, reason);
    }
};

// Content-defined chunking whose state lasts over several feeds. Feeding the bytes before a marker
// and then those after it makes the cut independent of the marker's bytes, and the returned length
// does not include them.
struct cdc_t {
    ssa_anchor_ctx_t a;
    qz_uint32_t fed = 0;
    // Feeds n bytes at offset `at` of the position; true with the cut's
    // length (bytes fed in all) when one is due.
    bool feed(const qz_pointer_t *pos, qz_uint64_t at, qz_uint64_t n, qz_uint32_t *t)
    {
        if (n == 0)
            return false;
        // Each feed walks a copy, so offsets keep counting from the caller's unmoved position.
        qz_pointer_t p = *pos;
        qz_uint32_t moved = 0;
        QZ_ASSERT_AS(qz_page_advance_pointer(static_cast<qz_uint32_t>(at), &p, &moved) == nullptr, "e == QZ_OK");
        const int cut = qz_marker_iterate_int(ssa_anchor_ctx_update, static_cast<void *>(&a),
                                              static_cast<qz_uint32_t>(n), &p);
        // Adds all n bytes even when the cut came earlier, so `fed` is exact only while no cut is
        // due.
        fed += static_cast<qz_uint32_t>(n);
        if (!cut)
            return false;
        *t = a.target;
        return true;
    }
};

// Edges end a segment in front of them, whereas header markers are taken out of the segment around
// them.
bool is_edge(const qz_marker_t &m) { return m.kind == QZ_MARKER_EOF || m.kind == QZ_MARKER_BOUNDARY; }
// Meant for edges: any kind other than EOF yields the boundary reason.
qz_uint32_t edge_reason(const qz_marker_t &m)
{
    return m.kind == QZ_MARKER_EOF ? QZ_CUT_BEFORE_EOF : QZ_CUT_BEFORE_BOUNDARY;
}

// Marker 2: the next marker after `start`, within `len` bytes; its offset
// counts from `start`.
qz_marker_t find_next(qz_marker_ctx_t *ctx, const qz_pointer_t *pos, qz_uint64_t stream_off, qz_uint64_t start,
                      qz_uint64_t len)
{
    // Zeroed, so an empty range reports QZ_MARKER_NONE.
    qz_marker_t m{};
    if (len == 0)
        return m;
    qz_pointer_t p = *pos;
    qz_uint32_t moved = 0;
    QZ_ASSERT_AS(qz_page_advance_pointer(static_cast<qz_uint32_t>(start), &p, &moved) == nullptr, "e == QZ_OK");
    qz_marker_and_boundary_find(ctx, &p, stream_off + start, static_cast<qz_uint32_t>(len), &m, nullptr);
    return m;
}

// Puts marker 1 back into the context after a cut that ends at or before it. The search for marker
// 2 ran on the same context, and the next call must meet marker 1 again; its offset counts from
// `stream_off`, hence the matching base.
void keep_pending(qz_marker_ctx_t *ctx, const qz_marker_t &m1, qz_uint64_t stream_off)
{
    ctx->marker = m1;
    ctx->base = stream_off;
}

// Block mode: segments end at block boundaries and each block header is
// taken out as an embedded marker, its first bytes staying with the data
// before it.
void cut_by_distance(cut_t &c, cdc_t &cdc, qz_marker_ctx_t *ctx, const qz_pointer_t *pos, const qz_marker_t &m,
                     const qz_marker_boundary_t &bd, qz_uint64_t max, qz_uint64_t stream_off)
{
    const bool keep = (static_cast<qz_uint32_t>(ctx->params.qz_marker_misc_flags) & QZ_MARKER_MISC_KEEP_IN_BOUNDARY) != 0;
    const bool has_marker = m.kind != QZ_MARKER_NONE;
    const qz_uint64_t b1 = bd.first.off;
    qz_uint32_t t = 0;
    auto remove_marker = [&](qz_uint64_t end) {
        // LEFT up to the header's kept bytes, the rest of the header, RIGHT.
        if (end < qz_uint64_t{m.off} + m.size + 1)
            return c.full(end, QZ_CUT_CDC);
        // With off 0, keep 8, size 24 and end 8192 the parts are 8, 16 and 8168, which add up to
        // 8192.
        return c.group(qz_uint64_t{m.off} + m.keep, m.size - m.keep, end - m.size - m.off, QZ_CUT_CDC);
    };
    // A boundary within the maximum segment size is the cut itself. One farther away serves as the
    // end of the content-defined search, which may find no cut and add nothing.
    auto up_to = [&](qz_uint64_t b) {
        if (b <= max) {
            c.full(b, QZ_CUT_CDC);
            c.stat(QZ_MSTAT_BOUNDARY_CUTS);
        } else if (cdc.feed(pos, 0, b, &t)) {
            c.full(t, QZ_CUT_CDC);
        }
    };
    // True when the header lies between the two boundaries and has bytes to take out beyond the
    // kept ones.
    const bool between = has_marker && bd.second.found && b1 <= m.off && m.off < bd.second.off && m.keep < m.size;
    if (!between) {
        if (b1 > 0) {
            up_to(b1);
        } else if (has_marker && m.keep < m.size && cdc.feed(pos, 0, c.size, &t)) {
            if (t >= m.off && !keep) {
                remove_marker(t);
            } else if (c.full(t, QZ_CUT_CDC)) {
                // The cut ended before the header, or the header is to stay in its segment, so it
                // remains pending with its offset based on this call's start.
                ctx->marker = m;
                ctx->base = stream_off;
            }
        }
        return;
    }
    const qz_uint64_t b2 = bd.second.off;
    if (b1 > 0) {
        up_to(b1);
        // The recorded offsets count from the old position and would be wrong after the cut.
        qz_marker_boundary_clear(&ctx->boundary);
    } else if (b2 < max) {
        if (keep ? c.full(b2, QZ_CUT_SECOND_BOUNDARY) : remove_marker(b2))
            c.stat(QZ_MSTAT_BOUNDARY_CUTS);
    } else if (cdc.feed(pos, 0, b2, &t)) {
        if (keep)
            c.full(t, QZ_CUT_CDC);
        else
            remove_marker(t);
        // The next call starts T bytes on: so does the second boundary.
        ctx->boundary.second.off = static_cast<qz_uint32_t>(b2 - t);
    }
}

} // namespace

// Returns the number of references added, 0 when more data is needed for a cut. `position` is not
// moved: the caller advances by the sizes of the references. Detection comes first, then one case
// decides the cut, and the forced cut at the end applies if that case added nothing.
qz_uint32_t qz_anchor_marker(qz_marker_ctx_t *ctx, void *recs, qz_uint32_t *count, qz_pointer_t *position,
                             qz_uint32_t size, qz_uint32_t must_cut, qz_uint32_t max_count, qz_uint32_t no_detection,
                             qz_uint64_t stream_off, ssa_fenv_t *fenv, qz_uint32_t stride, qz_uint32_t no_stats,
                             qz_uint32_t forced_reason)
{
    qz_marker_check_magic(ctx);
    if (fenv == nullptr)
        fenv = ssa_default_fenv();
    QZ_ASSERT(fenv != nullptr && stride >= sizeof(seg_ref_t));
    cut_t c{ctx, recs, count, max_count, stride, no_stats, size, 0, {}, 0};
    const qz_uint32_t anchor_algos = static_cast<qz_uint32_t>(ctx->params.qz_anchor_on_marker_algo);
    const qz_uint64_t max = fenv->max;
    // Summed in 64 bits so that it cannot wrap before it is limited to `size`.
    const qz_uint64_t window64 = qz_uint64_t{fenv->anchor_size} + fenv->max + ctx->hdr_search_size;
    const qz_uint32_t window = static_cast<qz_uint32_t>(window64 < size ? window64 : size);
    cdc_t cdc;
    ssa_anchor_ctx_init(&cdc.a, fenv);
    qz_uint32_t t = 0;

    const bool block_mode = static_cast<qz_uint32_t>(ctx->params.qz_anchor_on_boundary_type) ==
                                QZ_ANCHOR_ON_BOUNDARY_ORACLE &&
                            !ctx->oracle_boundary_off;
    // Block mode waits for a full window unless a cut is demanded. Leaving before the search keeps
    // the context unchanged.
    if (block_mode && !must_cut && window64 > size)
        return 0;
    qz_marker_t m1{};
    qz_marker_boundary_t bd{};
    if (!no_detection)
        qz_marker_and_boundary_find(ctx, position, stream_off, window, &m1, &bd);

    // A lambda, so that each case can return early and still reach the forced cut below.
    [&] {
        if (!no_detection && block_mode && ctx->boundary_mode == QZ_ANCHOR_ON_BOUNDARY_ORACLE && bd.first.found) {
            cut_by_distance(c, cdc, ctx, position, m1, bd, max, stream_off);
            return;
        }
        if (m1.kind == QZ_MARKER_NONE) {
            if (cdc.feed(position, 0, size, &t))
                c.full(t, QZ_CUT_CDC);
            return;
        }
        const qz_uint64_t o = m1.off;
        const bool anch = (m1.algo_flags & anchor_algos) != 0;
        // An anchoring marker starts a segment, so the cut goes right before it. Beyond the
        // maximum size it is just counted, and without must_cut the call adds nothing.
        if (anch && o > 0) {
            if (o > max) {
                c.stat(QZ_MSTAT_FAR_MARKERS);
            } else if (c.full(o, QZ_CUT_BEFORE_ANCHOR)) {
                c.stat(QZ_MSTAT_ANCHOR_CUTS);
            }
            return;
        }
        if (!anch && o == 0 && m1.kind != QZ_MARKER_BOUNDARY) {
            c.full(m1.size, QZ_CUT_MARKER_ALONE);
            return;
        }
        // Markers that touch marker 1 join it.
        qz_uint64_t msz = m1.size;
        qz_uint32_t kind1 = m1.kind;
        qz_marker_t m2{};
        // With a 512-byte header at 1000 and another at 1512, msz becomes 1024 and the next search
        // starts at 2024. The loop leaves m2 as the next separate marker, as none, or at offset 0
        // when joining it would exceed the size limit.
        while (kind1 != QZ_MARKER_EOF && (kind1 != QZ_MARKER_BOUNDARY || o == 0)) {
            const qz_uint64_t start = o + msz;
            // The marker reaches the end of the data, so whether another one touches it is not
            // known yet.
            if (start >= size)
                return;
            const qz_uint64_t len = std::min<qz_uint64_t>(window - o, size - start);
            m2 = find_next(ctx, position, stream_off, start, len);
            if (m2.kind == QZ_MARKER_NONE || m2.off != 0)
                break;
            const qz_uint64_t total = msz + m2.size;
            const bool boundary = kind1 == QZ_MARKER_BOUNDARY || m2.kind == QZ_MARKER_BOUNDARY;
            // Runs with an edge are cut as FULL references and may grow to SEG_SIZE_MAX; a run of
            // headers must still fit an embedded reference.
            if (m2.kind == QZ_MARKER_EOF) {
                if (total > SEG_SIZE_MAX)
                    break;
                kind1 = QZ_MARKER_EOF;
            } else if (boundary) {
                if (total > SEG_SIZE_MAX)
                    break;
                kind1 = QZ_MARKER_BOUNDARY;
            } else if (total > QZ_EMBEDDED_MAX_SZ) {
                break;
            }
            msz = total;
            // The joined marker is now part of msz; left in m2 it would be handled a second time
            // below.
            m2 = qz_marker_t{};
        }
        // A boundary at offset 0 opens the segment and is fed to the chunking with the data. The
        // segment runs to the content-defined cut or, failing that, to the next edge; a header in
        // between is left inside.
        if (kind1 == QZ_MARKER_BOUNDARY && o == 0) {
            const qz_uint64_t end = is_edge(m2) ? msz + m2.off : window;
            if (cdc.feed(position, 0, end, &t))
                c.full(t, QZ_CUT_CDC);
            else if (is_edge(m2))
                c.full(end, edge_reason(m2));
            return;
        }
        // Marker 2 anchors, so the cut ends exactly before it and no content-defined search is
        // made. With o = 1000, msz = 512 and q = 3000 the group is 1000, 512, 3000 and the next
        // call starts on marker 2 at 4512.
        if (m2.kind != QZ_MARKER_NONE && (m2.algo_flags & anchor_algos) && kind1 != QZ_MARKER_EOF &&
            kind1 != QZ_MARKER_BOUNDARY) {
            const qz_uint64_t q = m2.off;
            if (q + o > max) {
                c.stat(QZ_MSTAT_FAR_MARKERS);
            } else if (q > 0) {
                if (o > 0 ? c.group(o, msz, q, QZ_CUT_BEFORE_ANCHOR) : c.short_left(msz, q, QZ_CUT_BEFORE_ANCHOR))
                    c.stat(QZ_MSTAT_ANCHOR_CUTS);
            } else if (c.full(o + msz, QZ_CUT_MARKER)) {
                c.stat(QZ_MSTAT_ANCHOR_RUNS);
            }
            return;
        }
        // Feeds just the bytes before the marker. Without a cut, the chunking state carries over
        // to the feed that goes on behind the marker.
        if (cdc.feed(position, 0, o, &t)) {
            c.full(t, QZ_CUT_CDC);
            return;
        }
        if (kind1 == QZ_MARKER_EOF || kind1 == QZ_MARKER_BOUNDARY) {
            // A boundary at offset 0 has already returned above, so this is an EOF run, cut on its
            // own.
            if (o == 0)
                c.full(msz, QZ_CUT_MARKER_ALONE);
            else if (c.full(o, kind1 == QZ_MARKER_EOF ? QZ_CUT_BEFORE_EOF : QZ_CUT_BEFORE_BOUNDARY) &&
                     kind1 == QZ_MARKER_BOUNDARY)
                c.stat(QZ_MSTAT_BOUNDARY_MARKER_CUTS);
            return;
        }
        // A header marker: anchoring goes on after it with the same context.
        const qz_uint64_t after = o + msz;
        const qz_uint64_t stop = m2.kind != QZ_MARKER_NONE ? m2.off : (after < size ? size - after : 0);
        // With o = 1000, msz = 512 and t = 5000, RIGHT gets t - o = 4000 bytes and the group
        // covers 5512. The feed stops at marker 2, so its bytes do not influence the cut either.
        if (after <= size && cdc.feed(position, after, std::min<qz_uint64_t>(stop, size - after), &t)) {
            if (t > o) {
                o > 0 ? c.group(o, msz, t - o, QZ_CUT_CDC) : c.short_left(msz, t, QZ_CUT_CDC);
            } else if (c.full(t, QZ_CUT_CDC)) {
                // Here t is at or before the marker: with o = 1000 and t = 900 the cut is a plain
                // 900 bytes and the marker lies 100 bytes into the next call's range.
                c.stat(QZ_MSTAT_CDC_BEFORE_PENDING);
                keep_pending(ctx, m1, stream_off);
            }
            return;
        }
        if (is_edge(m2)) {
            const qz_uint32_t reason = edge_reason(m2);
            const qz_uint64_t q = m2.off;
            bool done = false;
            // Offset 0 means marker 2 touches marker 1 but was too large to join. Data before
            // marker 1 is cut first; if there is none, marker 1 goes alone.
            if (q == 0)
                done = o > 0 ? c.full(o, reason) : c.full(msz, QZ_CUT_MARKER_ALONE);
            else if (q + o > max)
                c.stat(QZ_MSTAT_FAR_MARKERS);
            else
                done = o > 0 ? c.group(o, msz, q, reason) : c.short_left(msz, q, reason);
            if (done && reason == QZ_CUT_BEFORE_BOUNDARY && (q != 0 || o > 0))
                c.stat(QZ_MSTAT_BOUNDARY_MARKER_CUTS);
            return;
        }
        // Marker 2 is one more header, and a group carries one marker run. The data before marker
        // 1 is cut now and marker 1 opens the next call; an anchoring marker 1 is already at
        // offset 0 and is cut alone.
        if (m2.kind != QZ_MARKER_NONE) {
            if (anch) {
                c.full(msz, QZ_CUT_MARKER_ALONE);
            } else if (c.full(o, QZ_CUT_BEFORE_PENDING)) {
                keep_pending(ctx, m1, stream_off);
            }
            c.stat(QZ_MSTAT_WINDOW_END_NO_CUT);
            // `fed` includes the o bytes before the marker, so the difference is what was searched
            // behind it.
            c.stat(QZ_MSTAT_BYTES_AFTER_NO_CUT, cdc.fed - o);
            return;
        }
        // No second marker and no content-defined cut. An anchoring marker, which is at offset 0
        // here, still gets a segment: with s = 20000 and msz = 512, short_left receives 512 and
        // 19488. Other markers wait for more data.
        if (anch) {
            const qz_uint64_t s = ssa_clamp_seg_size(size, fenv);
            if (s > msz)
                c.short_left(msz, s - msz, QZ_CUT_BEFORE_ANCHOR);
            else
                c.full(msz, QZ_CUT_MARKER_ALONE);
        }
    }();

    // Guarantees progress when the caller demands a cut. The boundary record is dropped because
    // its offsets count from the position before this cut.
    if (must_cut && c.added == 0 && size > 0) {
        c.full(ssa_clamp_seg_size(size, fenv), forced_reason);
        qz_marker_boundary_clear(&ctx->boundary);
    }
    return c.added;
}
