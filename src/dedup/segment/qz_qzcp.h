#pragma once
// Reference-list helpers of the deduplicating writer: the checksum of a
// list's wire encoding, the unfilled-fingerprint test and the diagnostic
// comparison of references with their data.

#include <cstddef>

#include "dedup/segment/seg_common.h"

// Wire size of one reference (xdr_seg_ref_t).
#define QZ_QZCP_XDR_SEG_REF_LEN 36u

// 1 and the CRC-32C (from 0, no inversion) of the XDR encoding of the n
// references; 0 when n exceeds max_refs, memory is short or encoding fails.
int qz_qzcp_generate_refs_net_order_crc(qz_uint32_t max_refs, seg_ref_t **refs, qz_uint32_t n, qz_uint32_t *crc);
// 0 when any of the n consecutive references still has the unfilled
// fingerprint (all five digest words 0xFAFAFAFA), else 1.
int qz_qzcp_refs_fp_valid(const seg_ref_t *refs, qz_uint32_t n);
// Recomputes the digests of n consecutive references over data (len bytes)
// and compares them; 1 when all match, else 0 with a diagnostic in text
// (never more than text_size bytes with its NUL).
int qz_qzcp_verify_refs(const seg_ref_t *refs, qz_uint32_t n, const qz_uint8_t *data, size_t len, size_t text_size,
                        char *text);
