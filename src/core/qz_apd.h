// Access-pattern detection: a file split into at most 16 regions, each
// classifying every read against its last 16 reads as sequential, random
// incremental or random, and deciding the region's pattern from the shares.
#pragma once

#include <cstddef>

#include "runtime/qz_tinylock.h"
#include "runtime/qz_types.h"

#define QZ_ACCESS_PATTERN_SEQUENTIAL 0u
#define QZ_ACCESS_PATTERN_RANDOM 1u
#define QZ_ACCESS_PATTERN_RANDOM_INCREMENTAL 2u
#define QZ_ACCESS_PATTERN_MAX 3u

#define APD_MAX_IO_REGIONS_MAX 16u
#define APD_RING_SIZE 16u
// Default region size when none (or 0) is configured.
#define APD_DEFAULT_REGION_MIB 2048ull

typedef struct apd_io {
    qz_uint64_t offset;
    qz_uint64_t length;
    qz_uint32_t cls;
    qz_uint32_t spare;
} apd_io_t;

typedef struct apd_region {
    qz_uint64_t start;
    qz_uint32_t next;   // next ring slot
    qz_uint32_t oldest; // oldest ring slot, 16 while empty
    qz_uint64_t nreads;
    qz_uint32_t nseq;   // sequential reads in the ring
    qz_uint32_t nrinc;  // random-incremental reads in the ring
    qz_uint32_t pattern;
    apd_io_t ring[APD_RING_SIZE];
} apd_region_t;

// No pointer: the same size on every platform.
typedef struct apd_fctx {
    qz_lwmutex_t mutex;
    qz_uint32_t default_pattern;
    qz_uint32_t regions;
    qz_uint64_t region_size; // bytes
    qz_uint32_t data_threshold;
    qz_uint32_t seq_threshold;  // counts out of 16
    qz_uint32_t rand_threshold;
    qz_uint32_t rinc_threshold;
    apd_region_t region[APD_MAX_IO_REGIONS_MAX];
} apd_fctx;
static_assert(sizeof(qz_lwmutex_t) == 4, "light-weight mutex word");
static_assert(sizeof(apd_fctx) == 6824, "detector record");

// The name of a pattern as logs show it; "UNKNOWN" outside the table.
const char *apd_pattern_name(qz_uint32_t pattern);
// floor(16 x percent / 100), the percentage taken at most 100.
qz_uint32_t apd_pct_to_count(qz_uint32_t pct);

// Settings are taken as given except where the detector cannot work with
// them: regions 0 or above 16 become 16, a region size of 0 becomes 2048 MiB
// and a size whose regions do not fit 64 bits is cut so that they do, a
// count above 16 becomes 16 and a pattern outside the table SEQUENTIAL.
void apd_file_ctx_init(apd_fctx *ctx, qz_uint32_t default_pattern, qz_uint64_t data_threshold,
                       qz_uint64_t region_size, qz_uint32_t regions, qz_uint32_t seq_threshold,
                       qz_uint32_t rand_threshold, qz_uint32_t rinc_threshold, qz_uint64_t file_size);
void apd_file_ctx_destroy(apd_fctx *ctx);
// Records a read; the new pattern of its region.
qz_uint32_t apd_file_access_update(apd_fctx *ctx, qz_uint64_t offset, qz_uint64_t length);
// The pattern of the region of offset, recording nothing; beyond the
// covered range the default pattern.
qz_uint32_t apd_file_get_access_pattern(apd_fctx *ctx, qz_uint64_t offset, qz_uint64_t length);
// Under the detector's mutex: may grow the regions.
apd_region_t *apd_get_region_ctx(apd_fctx *ctx, qz_uint64_t offset, qz_uint64_t length);
qz_uint32_t apd_classify_io(apd_fctx *ctx, apd_region_t *region, qz_uint64_t offset, qz_uint64_t length);
// Trace lines of a region's stored reads (selector 1: the general trace
// switch; 0: the trace class 0x80000000).
void apd_print_access_pattern_ctx(const apd_region_t *region, int selector);
void apd_print_region_access_pattern(apd_fctx *ctx, qz_uint64_t offset, qz_uint64_t length);
// Appends the table (header, a row per region with reads, closing line) at
// *pos; the number of regions that saw reads (nothing is written for 0).
int apd_print_access_pattern_summary(apd_fctx *ctx, char *buf, size_t size, size_t *pos, int with_table);
