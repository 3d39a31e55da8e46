// The references of the deduplicating benchmarks that need no appliance:
// SHA-1 + anchoring alone (content-defined cuts with the appliance's
// anchoring parameters over 32 KiB pages, fingerprints on the four-lane
// batch, as the stream computes them, with no stream around them) and the
// stream's codec alone over messages of the stream's data size.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "appliance/qzsim_stream.h"
#include "dedup/codec/qz_comp.h"
#include "dedup/segment/seg_anchor.h"
#include "dedup/segment/seg_common.h"
#include "support/qz_page_testlist.h"

namespace qzb {

class sha1_anchor {
public:
    static constexpr std::uint32_t kPage = 32768;

    // The bytes are copied into pages once, outside any measurement.
    explicit sha1_anchor(const std::vector<std::uint8_t> &bytes)
        : total_(bytes.size() / kPage * kPage), pages_(std::vector<qz_uint32_t>(total_ / kPage, kPage))
    {
        size_t at = 0;
        for (auto &pg : pages_.pages) {
            std::memcpy(pg->data, bytes.data() + at, pg->size);
            at += pg->size;
        }
        const qzsim::stream_settings v{};
        fenv_ = ssa_alloc();
        if (fenv_ != nullptr &&
            ssa_init(v.seg_min, v.seg_avg, v.seg_max, v.anchor_size, v.anchor_version, 3, fenv_) != nullptr) {
            ssa_release(fenv_);
            fenv_ = nullptr;
        }
        refs_.resize(total_ / v.seg_min + 16);
    }
    ~sha1_anchor()
    {
        if (fenv_ != nullptr)
            ssa_release(fenv_);
    }
    sha1_anchor(const sha1_anchor &) = delete;
    sha1_anchor &operator=(const sha1_anchor &) = delete;

    bool ok() const { return fenv_ != nullptr; }
    size_t bytes() const { return total_; }

    // One pass over every byte: the number of segments.
    size_t run()
    {
        seg_fp_batch_t batch;
        seg_fp_pages_batch_init(&batch, 0);
        qz_pointer_t pp = pages_.begin();
        size_t n = 0;
        for (size_t start = 0; start < total_ && n < refs_.size();) {
            ssa_anchor_ctx_t ctx;
            ssa_anchor_ctx_init(&ctx, fenv_);
            size_t len = total_ - start;
            bool cut = false;
            for (size_t pos = start; pos < total_ && !cut;) {
                const size_t k = std::min<size_t>(kPage - pos % kPage, total_ - pos);
                cut = ssa_anchor_ctx_update(pages_.pages[pos / kPage]->data + pos % kPage, k, &ctx) != 0;
                pos += k;
            }
            if (cut)
                len = ctx.target;
            seg_ref_t &r = refs_[n++];
            std::memset(&r, 0, sizeof r);
            r.size = static_cast<qz_uint16_t>(len);
            r.type = SEG_TYPE_L0;
            r.flags = SEG_REF_FULL;
            seg_fp_pages_batch_addref_t0(&batch, &pp, &r, sizeof r);
            qz_page_advance_pointer_or_panic(static_cast<qz_uint32_t>(len), &pp);
            start += len;
        }
        seg_fp_pages_batch_sync(&batch);
        return n;
    }

private:
    size_t total_;
    qz_page_testlist pages_;
    ssa_fenv_t *fenv_ = nullptr;
    std::vector<seg_ref_t> refs_;
};

// The codec of type lctype alone over bytes, in messages of 7/8 of the
// appliance's data limit (as the stream sends them): the compressed size,
// or -1 when the codec failed.
inline long long codec_alone(std::uint32_t lctype, const std::vector<std::uint8_t> &bytes)
{
    const qzsim::stream_settings v{};
    const std::uint32_t msg = v.max_data / 8 * 7, cap = 2 * v.max_data;
    qzlc_compressor_t *comp = nullptr;
    if (qzlc_compressor_alloc_impl(lctype, QZLC_ENC_NONE_ARG, &comp, nullptr) != nullptr)
        return -1;
    std::vector<std::uint8_t> out(cap);
    long long total = 0;
    for (size_t at = 0; at < bytes.size(); at += msg) {
        const int n = static_cast<int>(std::min<size_t>(msg, bytes.size() - at));
        qzlc_reset(comp, out.data(), cap);
        if (qzlc_compress_block(comp, bytes.data() + at, n) != nullptr || qzlc_flush(comp) != nullptr) {
            total = -1;
            break;
        }
        total += qzlc_compressed_len(comp);
    }
    qzlc_compressor_free(comp);
    return total;
}

}  // namespace qzb
