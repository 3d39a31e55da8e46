#pragma once
// Segment references, segment checksums and fingerprints.
//
// A segment is 1 to SEG_SIZE_MAX bytes of a file's stream. Its reference
// carries the size, the kind, the checksum kind and the fingerprint: the
// SHA-1 of H, the data, H (H the 16-byte fingerprint header) and a 32-bit
// checksum of the data. Fingerprints are computed four at a time on the
// four-lane engine, or one at a time through the crypto library.

#include <cstddef>

#include "dedup/segment/qz_sha1.h"
#include "proto/ksv_seg_ref.h"
#include "runtime/qz_crc32c.h"
#include "runtime/qz_error.h"
#include "runtime/qz_page.h"
#include "runtime/qz_types.h"

#define SEG_SIZE_MAX 65535u
#define SEG_TYPE_L0 0u

// Reference kinds (flags bits 0-2) and the checksum bit.
#define SEG_REF_FULL 0u
#define SEG_REF_RIGHT 1u
#define SEG_REF_LEFT 2u
#define SEG_REF_EMBEDDED 3u
#define SEG_REF_INLINE 4u
#define SEG_REF_KIND_MASK 0x07u
#define SEG_REF_CHKSUM_CRC32C 0x08u

#define QZ_EMBEDDED_MAX_SZ 4096u
#define SEG_INLINE_MAX_SZ 20u

// Checksum algorithm numbers as the pipeline and the public calls name them.
#define QZ_CKSUM_XOR32 1u
#define QZ_CKSUM_CRC32C 2u

// The preset of a reference not yet fingerprinted.
#define SEG_FP_UNFILLED_BYTE 0xFAu
#define SEG_FP_UNFILLED_WORD 0xFAFAFAFAu

// The two fixed words that open the fingerprint header H in every
// fingerprint of every file; client and appliance must use the same values.
// H = {SEG_FP_HDR_WORD0, SEG_FP_HDR_WORD1, type, 0}, little-endian words.
#define SEG_FP_HDR_WORD0 0x53474650u // "PFGS"
#define SEG_FP_HDR_WORD1 0x00000001u
#define SEG_FP_HDR_LEN 16u

static_assert(KSV_SEG_DIGEST_LEN == QZ_SHA1_DIGEST_LEN, "fingerprint digest is a SHA-1");

inline qz_uint32_t seg_ref_kind(const seg_ref_t *r) { return r->flags & SEG_REF_KIND_MASK; }
inline bool seg_ref_is_l0(const seg_ref_t *r, qz_uint32_t kind)
{
    return r->type == SEG_TYPE_L0 && seg_ref_kind(r) == kind;
}
// The reference `i` records after `r` in an array of records of `stride` bytes.
inline seg_ref_t *seg_ref_at(seg_ref_t *r, size_t stride, size_t i)
{
    return reinterpret_cast<seg_ref_t *>(reinterpret_cast<char *>(r) + i * stride);
}

// The 16-byte fingerprint header for a reference type.
void seg_fp_header(qz_uint8_t out[SEG_FP_HDR_LEN], qz_uint32_t type);

// Segment checksum context: XOR32 (the stream's little-endian words) or,
// with SEG_REF_CHKSUM_CRC32C, CRC-32C from 0 without inversion. Both can
// append a piece known only by its checksum and length.
struct seg_chksum_ctx_t {
    union {
        qz_xor32_ctx_t x;
        qz_crc32c_ctx_t crc;
    } u;
    qz_uint32_t seg_type;
    qz_uint32_t flags;
};

void seg_chksum_init_t0(seg_chksum_ctx_t *ctx, qz_uint32_t flags);
void seg_chksum_update_t0(seg_chksum_ctx_t *ctx, const void *buf, size_t len);
void seg_chksum_combine_t0(seg_chksum_ctx_t *ctx, qz_uint32_t piece_checksum, qz_uint64_t piece_len);
void seg_chksum_final_t0(const seg_chksum_ctx_t *ctx, qz_uint32_t *out);
void seg_chksum_buf_t0(const void *buf, size_t len, qz_uint32_t flags, qz_uint32_t *out);
// Checksum of len bytes from pp (advanced past them); 5002 when the list is
// short (out is then left unset).
qz_err_t *seg_chksum_pages_t0(qz_pointer_t *pp, qz_uint32_t len, qz_uint32_t flags, qz_uint32_t *out);

// One-at-a-time fingerprint state: checksum and digest fed together.
struct seg_fp_ctx_t {
    seg_chksum_ctx_t chksum;
    struct evp_md_ctx_st *md;
};

void seg_fp_update_t0(seg_fp_ctx_t *fpctx, const void *buf, size_t len);
void seg_fp_buf_t0(const void *buf, size_t len, qz_uint32_t flags, seg_fp_t *fp);
qz_err_t *seg_fp_pages_t0(qz_pointer_t *pp, qz_uint32_t len, qz_uint32_t flags, seg_fp_t *fp);
// Fingerprints the embedded-marker group that starts at left_ref; returns the
// group's bytes (left + middle + right). The pages must hold them all.
qz_uint32_t seg_fp_embedded_region(const qz_pointer_t *pp, seg_ref_t *left_ref, size_t stride);
// Fills the run of inline references from first_ref with their bytes and
// checksums; returns the run's bytes and sets *count.
qz_uint32_t seg_fp_inline_refs(const qz_pointer_t *pp, seg_ref_t *first_ref, size_t stride, qz_uint32_t *count);

// Data source of one batch slot.
struct seg_fp_pages_iter_t {
    qz_uint32_t state; // 0 to 5
    qz_uint8_t hdr[SEG_FP_HDR_LEN];
    qz_page_iter_t cursor; // the current part's bytes
    qz_pointer_t right_pp; // the right part of a left-right pair
    qz_uint32_t right_size; // 0 for a contiguous segment
};

struct seg_fp_batch_t {
    qz_sha1_ctx_t engine;
    qz_uint32_t busy_mask;
    seg_fp_pages_iter_t iter[QZ_SHA1_SLOTS];
    seg_fp_t *fp[QZ_SHA1_SLOTS];
    qz_uint32_t synchronous; // every fingerprint through the crypto library
};

void seg_fp_pages_batch_init(seg_fp_batch_t *batch, qz_uint32_t synchronous);
// Fingerprints ref (a whole group for an L0 LEFT) from the bytes at pp and
// returns the bytes covered; pp is not moved. In batch mode the fingerprint
// is written at the latest by seg_fp_pages_batch_sync; references and pages
// stay in place until then.
qz_uint32_t seg_fp_pages_batch_addref_t0(seg_fp_batch_t *batch, const qz_pointer_t *pp, seg_ref_t *ref, size_t stride);
void seg_fp_pages_batch_sync(seg_fp_batch_t *batch);
// Internal steps, exposed for the tests.
unsigned seg_fp_pages_batch_wait_slot(seg_fp_batch_t *batch);
void seg_fp_pages_batch_add_seg(seg_fp_batch_t *batch, const qz_pointer_t *pp, qz_uint32_t size, qz_uint32_t type,
                                qz_uint32_t flags, seg_fp_t *fp);
void seg_fp_pages_batch_add_embedded(seg_fp_batch_t *batch, const qz_pointer_t *pp, qz_uint32_t left, qz_uint32_t middle,
                                     qz_uint32_t right, size_t stride, seg_ref_t *left_ref);
qz_uint32_t seg_fp_pages_batch_chksum_seed(qz_uint32_t n);
void seg_fp_pages_iterator_init(seg_fp_pages_iter_t *it, const qz_pointer_t *pp, qz_uint32_t size, qz_uint32_t type,
                                const qz_pointer_t *right_pp, qz_uint32_t right_size);
qz_uint32_t seg_fp_pages_qz_sha1_iterator(void *arg, const qz_uint8_t **ptr);

// Trace text of a fingerprint ("0x%8.8x " six times) and of a reference.
void seg_fp_print(char *buf, size_t size, size_t *pos, const seg_fp_t *fp);
void seg_ref_print_with_marker(char *buf, size_t size, size_t *pos, const seg_ref_t *ref, const char *marker_text);

// The crypto library's digest start and finish; failures are logged and the
// operation goes on.
int qz_EVP_DigestInit(struct evp_md_ctx_st *md); // 1 on success
int qz_EVP_DigestFinal(struct evp_md_ctx_st *md, qz_uint8_t *out);
