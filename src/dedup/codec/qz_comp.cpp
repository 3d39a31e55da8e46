/*
 * Chooses a compression codec by its type number and runs it through a common function table. A
 * compressor pairs that table with the codec's state, which is fed by block calls, then flushed
 * and freed. Decompression needs no compressor: each call looks up the table itself, picks the
 * cheapest way to reach the input and checks the size of the output. Failures come back as errors,
 * except an unknown encryption type, which panics.
 */
#include "dedup/codec/qz_comp.h"

#include <cstring>

#include "dedup/codec/qz_gzcomp.h"
#include "dedup/codec/qz_lzcomp.h"
#include "dedup/codec/qz_nocomp.h"
#include "dedup/codec/qz_smkcomp.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

bool qzlc_decompress_pages_enabled = true;

const qzlc_funcs_t *qzlc_init_funcs(qz_uint32_t lctype, qz_uint32_t enctype)
{
    if (enctype >= 2)
        qz_panic("%s: %s: %d: unknown encryption type: %u\n", __FILE__, __func__, __LINE__, enctype);
    // An unknown compression type gives null rather than a panic, so callers must test the result.
    switch (lctype) {
    case QZ_LC_LZ:
        return &qzlz_funcs;
    case QZ_LC_NONE:
        return &qzno_funcs;
    case QZ_LC_GZ:
        return &qzgz_funcs_default;
    case QZ_LC_SMK:
        return &qzsmk_funcs;
    case QZ_LC_GZFAST:
        return &qzgz_funcs_fast;
    case QZ_LC_GZTUNED:
        return &qzgz_funcs_tuned;
    default:
        return nullptr;
    }
}

static qz_err_t *unknown_type(qz_uint32_t lctype)
{
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "unknown compression type %u", lctype);
}

qz_err_t *qzlc_compressor_alloc_impl(qz_uint32_t lctype, qz_uint32_t enc_arg, qzlc_compressor_t **out,
                                     void *state)
{
    // Only the low byte is the encryption type: 0x101 gives 1 and passes the check in
    // qzlc_init_funcs.
    qz_uint32_t enctype = enc_arg & 0xFF;
    const qzlc_funcs_t *funcs = qzlc_init_funcs(lctype, enctype);
    if (!funcs)
        return unknown_type(lctype);
    auto *comp = static_cast<qzlc_compressor_t *>(qz_malloc(sizeof(qzlc_compressor_t), QZ_MTYPE_BUF));
    if (!comp)
        return qz_err(QZ_ERR_NOMEM);
    comp->lctype = lctype;
    comp->enctype = enctype;
    comp->funcs = funcs;
    // State supplied by the caller stays the caller's; qzlc_compressor_free leaves it alone.
    comp->external = state != nullptr;
    comp->state = state ? state : funcs->alloc();
    if (!comp->state) {
        std::memset(comp, 0, sizeof(*comp));
        qz_free(comp);
        return qz_err(QZ_ERR_NOMEM);
    }
    *out = comp;
    return nullptr;
}

void qzlc_compressor_free(qzlc_compressor_t *comp)
{
    QZ_ASSERT(comp->lctype != QZ_LC_INVALID);
    if (!comp->external)
        comp->funcs->free(comp->state);
    std::memset(comp, 0, sizeof(*comp));
    qz_free(comp);
}

qz_err_t *qzlc_compress_block(qzlc_compressor_t *comp, const qz_uint8_t *buf, int n)
{
    if (n < 0)
        return qz_err(QZ_ERR_OVERFLOW);
    // The flat buffer as a page list of one page.
    qz_page_t page;
    std::memset(&page, 0, sizeof(page));
    page.size = static_cast<qz_uint32_t>(n);
    page.data = const_cast<qz_uint8_t *>(buf);
    dl_list_t list;
    // The page and the list live on the stack, so they are valid only during this call.
    list.head = list.tail = &page.dlink;
    list.count = 1;
    qz_pointer_t pp = {&list, &page, 0};
    if (comp->funcs->compress_block(comp->state, &pp, n) < 0)
        return qz_err(QZ_ERR_OVERFLOW);
    return nullptr;
}

qz_err_t *qzlc_flush(qzlc_compressor_t *comp)
{
    if (comp->funcs->flush(comp->state) < 0)
        return qz_err(QZ_ERR_OVERFLOW);
    return nullptr;
}

qz_err_t *_qzlc_decompress_data_intern(qz_uint32_t lctype, qz_uint32_t, const qz_uint8_t *flat,
                                       qz_pointer_t *src, qz_uint32_t n, qz_pointer_t *dst,
                                       qz_uint32_t expected, qz_uint32_t)
{
    const qzlc_funcs_t *funcs = qzlc_init_funcs(lctype, 1);
    if (!funcs)
        return unknown_type(lctype);
    int got = 0;
    // Empty input skips the codec and succeeds only if the expected size is 0.
    if (n == 0) {
        got = 0;
    } else if (flat) {
        got = funcs->decompress_block(flat, &n, dst, 0, 0);
    } else if (src->page && src->page->size >= src->offset && src->page->size - src->offset >= n) {
        got = funcs->decompress_block(src->page->data + src->offset, &n, dst, 0, 0);
    } else if (funcs->decompress_pages && qzlc_decompress_pages_enabled) {
        got = funcs->decompress_pages(src, n, dst);
    } else {
        // Last resort: input spread over pages is gathered into one block for codecs that cannot
        // walk a page list, or when that path is switched off.
        auto *copy = static_cast<qz_uint8_t *>(qz_malloc(n, QZ_MTYPE_BUF));
        if (!copy)
            return qz_err(QZ_ERR_NOMEM);
        if (qz_err_t *e = qzno_pp2buf(copy, n, src)) {
            qz_free(copy);
            return e;
        }
        got = funcs->decompress_block(copy, &n, dst, 0, 0);
        qz_free(copy);
    }
    // The sign is tested before the cast, which would turn -1 into 4294967295.
    if (got < 0 || static_cast<qz_uint32_t>(got) != expected) {
        QZ_TRACE(0, 0, 0, "qzlc_decompress_data size mismatch %d vs %d, after_decrypt=%d", got,
                 static_cast<int>(expected), 0);
        return qz_err(QZ_ERR_CORRUPTED);
    }
    return nullptr;
}
