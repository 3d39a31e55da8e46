// Reference-list checksums, the unfilled test and reference verification.
#include "dedup/segment/qz_qzcp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <rpc/rpc.h>

#include "runtime/qz_alloc.h"

// The protocol's routine for one reference (proto/ksv_common.h); declared here
// so that this module does not wait for that header to be generated.
extern "C" bool_t xdr_seg_ref_t(XDR *xdrs, seg_ref_t *objp);

namespace {

// The memcpy reads the word at any alignment and leaves it in host byte order, which is enough for
// equality tests and diagnostics. j runs from 0 to 4.
qz_uint32_t digest_word(const seg_fp_t *fp, int j)
{
    qz_uint32_t w;
    std::memcpy(&w, fp->digest + 4 * j, 4);
    return w;
}

// Appends to text, cut so that text and its NUL fit in size bytes.
void append(char *text, size_t size, const char *fmt, ...) QZ_PRINTF_FMT(3, 4);
void append(char *text, size_t size, const char *fmt, ...)
{
    // With size 0, strnlen looks at no byte and the test below returns before text is touched.
    size_t used = strnlen(text, size);
    if (used + 1 >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text + used, size - used, fmt, ap);
    va_end(ap);
}

} // namespace

int qz_qzcp_generate_refs_net_order_crc(qz_uint32_t max_refs, seg_ref_t **refs, qz_uint32_t n, qz_uint32_t *crc)
{
    if (n > max_refs)
        return 0;
    // XDR writes a 4-byte element count ahead of the references, so 2 references take 36 * 2 + 4 =
    // 76 bytes. The length must also fit the 32-bit u_int that xdrmem_create takes.
    const size_t len = static_cast<size_t>(QZ_QZCP_XDR_SEG_REF_LEN) * n + 4;
    if (len > 0xFFFFFFFFu)
        return 0;
    char *buf = static_cast<char *>(qz_malloc(len, QZ_MTYPE_BUF));
    if (buf == nullptr)
        return 0;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(len), XDR_ENCODE);
    u_int count = n;
    char *arr = reinterpret_cast<char *>(*refs);
    const bool ok = xdr_array(&xdrs, &arr, &count, ~0u, sizeof(seg_ref_t),
                              reinterpret_cast<xdrproc_t>(xdr_seg_ref_t)) == TRUE;
    // The checksum covers the bytes really written, count word included. On failure *crc keeps its
    // old value.
    if (ok)
        *crc = qz_crc32c_buf(0, buf, xdr_getpos(&xdrs));
    xdr_destroy(&xdrs);
    qz_free(buf);
    return ok ? 1 : 0;
}

// An empty list passes.
int qz_qzcp_refs_fp_valid(const seg_ref_t *refs, qz_uint32_t n)
{
    for (qz_uint32_t i = 0; i < n; i++) {
        int unfilled = 0;
        // A real digest may hold the unfilled word by chance, so a reference is refused only when
        // all five words match it.
        for (int j = 0; j < 5; j++)
            unfilled += digest_word(&refs[i].fp, j) == SEG_FP_UNFILLED_WORD;
        if (unfilled == 5)
            return 0;
    }
    return 1;
}

int qz_qzcp_verify_refs(const seg_ref_t *refs, qz_uint32_t n, const qz_uint8_t *data, size_t len, size_t text_size,
                        char *text)
{
    if (text_size)
        text[0] = '\0';
    // Summed in 64 bits so that 32-bit sizes cannot wrap. The total is checked before any hashing,
    // which keeps the walk over data within len.
    qz_uint64_t sum = 0;
    for (qz_uint32_t i = 0; i < n; i++)
        sum += refs[i].size;
    if (sum != len) {
        append(text, text_size, "size mismatch expected %d got %d", static_cast<int>(sum), static_cast<int>(len));
        return 0;
    }
    int same = 1;
    for (qz_uint32_t i = 0; i < n; i++) {
        append(text, text_size, "ref [%d] mismatch fp ", static_cast<int>(i));
        seg_fp_t fp;
        seg_fp_buf_t0(data, refs[i].size, 0, &fp);
        // A mismatch does not end the walk: later words and references are still compared and
        // reported, stored value first, recomputed value second.
        for (int j = 0; j < 5; j++) {
            const qz_uint32_t have = digest_word(&refs[i].fp, j), want = digest_word(&fp, j);
            if (have != want) {
                append(text, text_size, "[%d] %08x-%08x, ", j, have, want);
                same = 0;
            }
        }
        data += refs[i].size;
    }
    return same;
}
