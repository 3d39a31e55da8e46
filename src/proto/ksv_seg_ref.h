#pragma once
// A segment reference as the protocol carries it: the segment's size, type
// and flags, and its fingerprint (SHA-1 digest and a 32-bit checksum). The
// deduplication engine fills it (dedup/segment/seg_common.h names the kinds
// and flags); the protocol only moves it.

#include "runtime/qz_types.h"

#define KSV_SEG_DIGEST_LEN 20u

struct seg_fp_t {
    qz_uint8_t digest[KSV_SEG_DIGEST_LEN]; // SHA-1 bytes in standard order
    qz_uint32_t chksum;
};
static_assert(sizeof(seg_fp_t) == 24, "fingerprint layout");

struct seg_ref_t {
    qz_uint16_t size;
    qz_uint8_t type;
    qz_uint8_t flags;
    seg_fp_t fp;
};
static_assert(sizeof(seg_ref_t) == 28, "segment reference layout");
