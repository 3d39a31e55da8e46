// Marker information records and contexts for the marker tests.
#pragma once

#include <cstring>
#include <memory>

#include "dedup/marker/qz_marker.h"

// Prepares the input for a marker context and owns the result. The record starts zeroed, so fields
// not set here are 0; qz_marker_params_custom can then add a custom pattern before
// qz_marker_ctx_make allocates from it. The returned pointer frees the context through its
// deleter.
inline qzp_marker_info qz_marker_params(qz_uint32_t mask)
{
    qzp_marker_info p;
    std::memset(&p, 0, sizeof p);
    p.qz_marker_algo_flags = static_cast<nfsstat3>(mask);
    p.qz_anchor_on_marker_algo = static_cast<nfsstat3>(QZ_MARKER_ALGO_FLAG_OFF);
    p.qz_marker_algo_count = 1;
    return p;
}

inline void qz_marker_params_custom(qzp_marker_info *p, const char *pattern, qz_uint32_t offset, qz_uint32_t size)
{
    // The length excludes the terminating NUL, which is not copied either.
    p->qz_custom_pattern_len = static_cast<qz_uint32_t>(std::strlen(pattern));
    std::memcpy(p->qz_custom_pattern, pattern, p->qz_custom_pattern_len);
    p->qz_custom_marker_offset = offset;
    p->qz_custom_marker_size = size;
}

struct qz_marker_ctx_deleter {
    void operator()(qz_marker_ctx_t *c) const { qz_marker_ctx_free(c); }
};
using qz_marker_ctx_ptr = std::unique_ptr<qz_marker_ctx_t, qz_marker_ctx_deleter>;

inline qz_marker_ctx_ptr qz_marker_ctx_make(const qzp_marker_info &p, qz_marker_stats_t *stats)
{
    // If the allocation yields null, the pointer is empty and the deleter is not run.
    return qz_marker_ctx_ptr(qz_marker_ctx_alloc(stats, &p, nullptr, nullptr));
}
