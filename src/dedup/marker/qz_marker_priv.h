#pragma once
// Helpers shared by the marker context and the format parsers: bounded
// searches and reads over a range of a page list. Every helper stays inside
// the range it is given, so no stream content can walk a cursor off it.

#include <cstring>

#include "dedup/marker/qz_marker.h"
#include "runtime/qz_panic.h"

#define QZ_MARKER_LOG_MODULE 2

// qz_page_iterate3 takes callbacks that return an error record; the
// matcher's and the anchoring's updates return int (1: stop here). This is
// the one adapter between them: 1 when fn stopped on some piece, else 0.
template <typename T>
int qz_marker_iterate_int(int (*fn)(const void *, size_t, T *), T *arg, qz_uint32_t n, const qz_pointer_t *pp)
{
    struct call_t {
        int (*fn)(const void *, size_t, T *);
        T *arg;
    } call{fn, arg};
    static qz_err_t stop{};
    auto cb = [](qz_uint8_t *data, qz_uint32_t len, void *a) -> qz_err_t * {
        auto *c = static_cast<call_t *>(a);
        return c->fn(data, len, c->arg) ? &stop : nullptr;
    };
    return qz_page_iterate3(cb, &call, n, pp) == &stop ? 1 : 0;
}

// Position just past the first occurrence of m's pattern in the `len`
// bytes at offset `from` of the range (counted from `from`), or -1.
qz_int64_t qz_marker_search(qz_matcher_t *m, const qz_pointer_t *range, qz_uint32_t from, qz_uint32_t len);
// Copies n bytes at offset `off`; false when they are not all within the
// range of `size` bytes (nothing is read then).
bool qz_marker_read(const qz_pointer_t *range, qz_uint32_t size, qz_uint64_t off, void *dst, qz_uint32_t n);
// Whether m's whole pattern lies at offset `off` of the range.
bool qz_marker_match_at_offset(const qz_pointer_t *range, qz_uint32_t size, const qz_matcher_t *m,
                               qz_uint64_t off);

inline qz_uint32_t qz_marker_be32(const qz_uint8_t *p)
{
    return (qz_uint32_t{p[0]} << 24) | (qz_uint32_t{p[1]} << 16) | (qz_uint32_t{p[2]} << 8) | p[3];
}
inline qz_uint32_t qz_marker_le32(const qz_uint8_t *p)
{
    return (qz_uint32_t{p[3]} << 24) | (qz_uint32_t{p[2]} << 16) | (qz_uint32_t{p[1]} << 8) | p[0];
}

inline void qz_marker_check_magic(const qz_marker_ctx_t *ctx)
{
    QZ_ASSERT_AS(ctx->magic == QZ_MARKER_CTX_MAGIC, "ctx->magic == QZ_MARKER_CTX_MAGIC");
}
inline void qz_marker_set(qz_marker_ctx_t *ctx, qz_uint32_t kind, qz_uint64_t off, qz_uint64_t size)
{
    ctx->marker = qz_marker_t{kind ? ctx->algo_flags : 0u, kind, static_cast<qz_uint32_t>(off), 0u,
                              static_cast<qz_uint32_t>(size)};
}
inline void qz_marker_none(qz_marker_ctx_t *ctx) { ctx->marker = qz_marker_t{}; }
inline void qz_marker_reject(qz_marker_ctx_t *ctx)
{
    qz_marker_none(ctx);
    if (ctx->stats)
        qz_mstat_count(ctx->stats, ctx->algo_idx, QZ_MARKER_COL_REJECTED)++;
}
inline bool qz_marker_eof_disabled(const qz_marker_ctx_t *ctx)
{
    return (static_cast<qz_uint32_t>(ctx->params.qz_marker_config_flags) & QZ_DISABLE_EOF_MARKERS) != 0;
}
// An EOF trailer, or no marker while EOF markers are disabled.
inline void qz_marker_set_eof(qz_marker_ctx_t *ctx, qz_uint64_t off, qz_uint64_t size)
{
    if (qz_marker_eof_disabled(ctx))
        qz_marker_none(ctx);
    else
        qz_marker_set(ctx, QZ_MARKER_EOF, off, size);
}
inline void qz_marker_set_id(qz_marker_ctx_t *ctx, qz_uint32_t i, const void *pattern, qz_uint32_t n)
{
    qz_matcher_init(&ctx->id[i], n, pattern);
}

// Set-up functions of the formats (the find functions are theirs).
void custom1_marker_ctx_init(qz_marker_ctx_t *ctx);
void cv1_marker_ctx_init(qz_marker_ctx_t *ctx);
void tsm1_marker_ctx_init(qz_marker_ctx_t *ctx);
void tsm2_marker_ctx_init(qz_marker_ctx_t *ctx);
void lm1_marker_ctx_init(qz_marker_ctx_t *ctx);
void eti1_marker_ctx_init(qz_marker_ctx_t *ctx);
void hpdp1_marker_ctx_init(qz_marker_ctx_t *ctx);
void besr1_marker_ctx_init(qz_marker_ctx_t *ctx);
void ssrt1_marker_ctx_init(qz_marker_ctx_t *ctx);
void ism1_marker_ctx_init(qz_marker_ctx_t *ctx);
void mvx1_marker_ctx_init(qz_marker_ctx_t *ctx);
void fdr1_marker_ctx_init(qz_marker_ctx_t *ctx);
void oracle1_marker_ctx_init(qz_marker_ctx_t *ctx);
// Automatic detection and fixed sets (false: no memory for their state).
bool auto_marker_ctx_init(qz_marker_ctx_t *ctx);
bool multi_marker_ctx_init(qz_marker_ctx_t *ctx);
// Counts the archive-log patterns of the range (row ora_arclog1).
void oracle1_arc_log_check_pattern(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t n);
int oracle1_sig_match_func(qz_marker_ctx_t *ctx, const qz_pointer_t *range, qz_uint32_t size);

// A temporary page list over a range of a stream's pages (at most
// QZ_MARKER_PAGE_LIST_MAX pieces, nothing copied), out of which one run of
// bytes may be punched: a multi set searches its other members over the
// bytes before and after a marker laid end to end.
#define QZ_MARKER_PAGE_PTR_MAGIC 0xABBACAFEu
#define QZ_MARKER_PAGE_LIST_MAX 16u

struct qz_marker_page_ptr_t {
    qz_pointer_t ptr; // the first byte of the list
    qz_uint32_t magic;
    qz_uint32_t punched_hole;
    qz_uint32_t count; // pieces in use (one more after a punch inside a piece)
    dl_list_t list;
    qz_page_t *pages;
};

// Describes the first bytes of the n at range (at most max_pages pieces and
// max_bytes bytes) with the caller's page headers; the bytes covered.
qz_uint32_t qz_marker_make_page_list(const qz_pointer_t *range, qz_uint32_t n, qz_marker_page_ptr_t *mp,
                                     qz_page_t *pages, qz_uint32_t max_pages, qz_uint32_t max_bytes);
// Removes the n bytes at off from the list; `spare` takes the second half of
// a piece the hole lies inside. One punch per list.
void qz_marker_punch_hole(qz_marker_page_ptr_t *mp, qz_uint32_t off, qz_uint32_t n, qz_page_t *spare);
