// libFuzzer target: marker information, page shapes and range ends chosen
// by the input, then the whole stream segmented call by call and searched
// by every format parser. Nothing may stop, hang, leak or write a
// malformed reference list.
//
// Input: 48 bytes of settings (below), then the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/qz_marker_cuts_fuzz.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    fprintf(stderr, "qz_marker_fuzz: %s\n", what);
    abort();
}

qz_uint32_t word(const std::uint8_t *p) { return qz_uint32_t{p[0]} | qz_uint32_t{p[1]} << 8 | qz_uint32_t{p[2]} << 16 | qz_uint32_t{p[3]} << 24; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    constexpr size_t k_hdr = 48;
    if (size < k_hdr)
        return 0;
    static ssa_fenv_t *fenv = [] {
        ssa_fenv_t *f = ssa_alloc();
        if (ssa_init(512, 2048, 8192, 48, 9, 0, f) != nullptr)
            fail("ssa_init");
        return f;
    }();
    qzp_marker_info p;
    std::memset(&p, 0, sizeof p);
    const qz_uint32_t flag = 1u << (data[0] & 15);
    p.qz_marker_algo_flags = static_cast<nfsstat3>(data[1] & 1 ? word(data + 4) : flag);
    p.qz_anchor_on_marker_algo = static_cast<nfsstat3>(data[1] & 2 ? word(data + 8) : (data[1] & 4 ? flag : 1));
    p.qz_marker_algo_count = data[1] & 8 ? word(data + 12) : 1;
    p.qz_anchor_on_boundary_type = static_cast<nfsstat3>(data[2] & 1);
    p.qz_marker_misc_flags = static_cast<nfsstat3>(data[2] >> 1 & 3);
    p.qz_marker_config_flags = static_cast<nfsstat3>(data[2] >> 3 & 1);
    p.qz_cv1_tagged = data[2] >> 4 & 1;
    p.qz_inline_markers = data[2] >> 5 & 1;
    p.qz_inline_marker_max = word(data + 16);
    p.qz_custom_marker_offset = data[3] & 0x80 ? word(data + 20) : data[3] & 31;
    p.qz_custom_marker_size = data[3] & 0x40 ? word(data + 24) : word(data + 24) & 0x1FFF;
    p.qz_custom_pattern_len = data[3] & 0x20 ? word(data + 28) : (data[28] & 15) + 1;
    p.qz_custom_sig_len = word(data + 32);
    std::memcpy(p.qz_custom_pattern, data + 36, 8);
    std::memcpy(p.qz_custom_sig, data + 36, 8);
    // Automatic detection: a window of up to 15 KiB, a rate range that takes
    // any rate or a chosen one, a fallback of one algorithm or any mask.
    p.qz_auto_detect_window = qz_uint32_t{data[47] & 15u} * 1024;
    p.qz_auto_rate_range = data[47] & 0x10 ? 0xFFFF0001u : word(data + 20);
    p.qz_auto_fallback_algo = static_cast<nfsstat3>(data[47] & 0x20 ? word(data + 8) : flag);
    p.qz_auto_ism_algo = static_cast<nfsstat3>(data[47] & 0x40 ? word(data + 4) : flag);
    const std::vector<qz_uint32_t> shape = {qz_uint32_t{data[44]} + 1, qz_uint32_t{data[45]} * 64 + 1};
    const qz_uint32_t range = data[46] % 8 == 0 ? 0xFFFFFFFFu : qz_uint32_t{data[46]} * 37 + 1;
    const qzp_marker_info before = p;

    std::vector<qz_uint8_t> stream(data + k_hdr, data + size);
    if (stream.empty())
        return 0;
    auto pl = qz_marker_pages(stream, shape);
    qz_marker_stats_t st{};
    qz_marker_ctx_t *ctx = qz_marker_ctx_alloc(&st, &p, nullptr, nullptr);
    if (ctx == nullptr)
        fail("context");
    if (std::memcmp(&before, &p, sizeof p) != 0)
        fail("the marker information was written");
    qz_marker_fuzz_segment(ctx, *pl, fenv, range, fail);
    qz_marker_ctx_free(ctx);

    // Every parser over ranges of the stream, in order.
    for (qz_uint32_t i = 0; i < QZ_MARKER_MAX_ALGOS; i++) {
        qzp_marker_info q = p;
        q.qz_marker_algo_flags = static_cast<nfsstat3>(qz_marker_algo_table[i].flag);
        q.qz_anchor_on_marker_algo = static_cast<nfsstat3>(1);
        q.qz_marker_algo_count = 1;
        qz_marker_ctx_t *c = qz_marker_ctx_alloc(&st, &q, nullptr, nullptr);
        if (c == nullptr)
            fail("context");
        qz_marker_fuzz_search(c, *pl, range, fail);
        qz_marker_ctx_free(c);
    }
    return 0;
}
