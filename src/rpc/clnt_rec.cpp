/*
 * Joins the fragments of one record into contiguous bytes, mark by mark, until the last-fragment
 * bit, a failed source or the size limit ends the loop.
 */
#include "rpc/clnt_rec.h"

clnt_rec_status_t clnt_rec_read(const clnt_rec_source_t &src, std::vector<uint8_t> &buf, size_t max,
                                size_t *len, size_t room_before, size_t room_after)
{
    size_t total = 0;
    for (;;) {
        uint8_t m[4];
        if (!src.get(src.ctx, m, 4)) {
            *len = total;
            return CLNT_REC_SOURCE_FAILED;
        }
        const uint32_t mark = clnt_rec_get32(m);
        const size_t frag = mark & CLNT_REC_LEN_MASK;
        // The sum, not each fragment: legal fragments may add up past it.
        if (frag > max || total > max - frag) {
            *len = total + frag;
            // With max 100 and total 60, a fragment of 50 stops here (60 > 100 - 50) and *len is
            // 110.
            return CLNT_REC_TOO_LARGE;
        }
        const size_t need = room_before + total + frag + room_after;
        if (buf.size() < need) buf.resize(need);
        // An empty fragment skips the source, yet its mark may still end the record.
        if (frag && !src.get(src.ctx, buf.data() + room_before + total, frag)) {
            *len = total;
            return CLNT_REC_SOURCE_FAILED;
        }
        total += frag;
        if (mark & CLNT_REC_LAST) {
            *len = total;
            return CLNT_REC_OK;
        }
    }
}
