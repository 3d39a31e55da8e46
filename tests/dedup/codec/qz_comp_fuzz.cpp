// libFuzzer target of one decoder (QZ_FUZZ_LCTYPE picks the type).
//
// The first input byte picks page shapes and a mode; the rest is either fed
// to the decoder as it is, or compressed first, damaged in one byte and then
// decoded (close-to-valid blocks reach deep into the decoder). Every input is
// also round-tripped through the compressor, which must give it back.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dedup/codec/qz_comp.h"
#include "dedup/codec/qz_lzcomp.h"
#include "support/qz_comp_pagelist.h"

#ifndef QZ_FUZZ_LCTYPE
#define QZ_FUZZ_LCTYPE 1
#endif

namespace {

using bytes_t = std::vector<qz_uint8_t>;
constexpr qz_uint32_t SIZES[] = {1, 3, 64, 4093, 65536, 1u << 20};
constexpr size_t MAX_OUT = 1u << 16;

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "qz_comp_fuzz: %s\n", what);
    abort();
}

bytes_t compress(const bytes_t &in, qz_uint32_t page)
{
    qzlc_compressor_t *c = nullptr;
    if (qzlc_compressor_alloc_impl(QZ_FUZZ_LCTYPE, QZLC_ENC_NONE_ARG, &c, nullptr))
        fail("alloc");
    bytes_t out(16 * in.size() + 1024); // gz with 1-byte pages: a sync flush per byte
    qzlc_reset(c, out.data(), static_cast<qz_uint32_t>(out.size()));
    qz_comp_pagelist src(in, page);
    qz_pointer_t pp = src.start();
    if (c->funcs->compress_block(c->state, &pp, static_cast<int>(in.size())) < 0 || qzlc_flush(c))
        fail("compress refused an input that fits");
    out.resize(static_cast<size_t>(qzlc_compressed_len(c)));
    qzlc_compressor_free(c);
    return out;
}

// Decodes through the codec's slots; returns their result (all must agree).
int decode(const bytes_t &comp, qz_uint32_t dst_page, qz_uint32_t src_page, size_t room, bytes_t *got)
{
    const qzlc_funcs_t *f = qzlc_init_funcs(QZ_FUZZ_LCTYPE, 1);
    qz_comp_pagelist dst(qz_comp_pagelist::split(static_cast<qz_uint32_t>(room), dst_page));
    qz_pointer_t dp = dst.start();
    qz_uint32_t n = static_cast<qz_uint32_t>(comp.size());
    int r = f->decompress_block(comp.data(), &n, &dp, 0, 0);
    *got = dst.bytes();
    {
        // Pages too small for a decoder's fast loop: its general loop must
        // agree with whatever path the pages above took.
        qz_comp_pagelist small(qz_comp_pagelist::split(static_cast<qz_uint32_t>(room), 64));
        qz_pointer_t sp = small.start();
        int rs = f->decompress_block(comp.data(), &n, &sp, 0, 0);
        if (rs != r || (r >= 0 && small.bytes() != *got))
            fail("fast and general decoding disagree");
    }
    if (f->decompress_pages) {
        qz_comp_pagelist src(comp, src_page), dst2(qz_comp_pagelist::split(static_cast<qz_uint32_t>(room), dst_page));
        qz_pointer_t sp = src.start(), dp2 = dst2.start();
        int r2 = f->decompress_pages(&sp, n, &dp2);
        if (r2 != r || (r >= 0 && dst2.bytes() != *got))
            fail("decompress_pages and decompress_block disagree");
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const qz_uint8_t shape = data[0];
    bytes_t in(data + 1, data + size);
    const qz_uint32_t dst_page = SIZES[shape % 6], src_page = SIZES[(shape >> 3) % 6];
    // Tiny pages make many page records: keep their lists short.
    const size_t room = std::min<size_t>(MAX_OUT, dst_page * 1024u);

    bytes_t comp = compress(in, src_page);
    bytes_t got;
    if (shape & 0x80) {
        if (comp.empty())
            return 0;
        // Damage one byte of a valid block.
        size_t at = (in.empty() ? 0 : in[0] * 131u + in.size()) % comp.size();
        comp[at] ^= static_cast<qz_uint8_t>(in.size() > 1 ? in[1] | 1 : 0x5A);
        (void)decode(comp, dst_page, src_page, room, &got);
        return 0;
    }
    // The raw bytes as a block: any result but a crash is fine.
    (void)decode(in, dst_page, src_page, room, &got);
    // The round trip must hold exactly.
    int r = in.empty() ? 0 : decode(comp, dst_page, src_page, in.size(), &got);
    if (r != static_cast<int>(in.size()) || (r > 0 && got != in))
        fail("round trip lost data");
    return 0;
}
