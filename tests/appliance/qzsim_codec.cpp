// The appliance's lz and smk decoders (see qzsim_codec.h). Every read of a
// token's bytes is checked against the input's end before it is made, and
// every write against the output limit: the bytes come from the network.
#include "appliance/qzsim_codec.h"

namespace qzsim {

namespace {

// Appends len bytes that start dist bytes back, one at a time, so that a
// distance below the length repeats the last bytes.
bool copy_match(std::vector<std::uint8_t> *out, std::size_t dist, std::size_t len, std::size_t limit)
{
    if (len == 0)
        return true;
    // A distance of 0 would copy bytes onto themselves: no encoder writes it.
    if (dist == 0 || dist > out->size() || len > limit - out->size())
        return false;
    const std::size_t at = out->size(), from = at - dist;
    out->resize(at + len);
    std::uint8_t *d = out->data();
    for (std::size_t i = 0; i < len; i++)
        d[at + i] = d[from + i];
    return true;
}

bool copy_literals(std::vector<std::uint8_t> *out, const std::uint8_t *p, std::size_t len, std::size_t limit)
{
    if (len > limit - out->size())
        return false;
    out->insert(out->end(), p, p + len);
    return true;
}

}  // namespace

bool lz_decode(const std::uint8_t *in, std::size_t n, std::size_t limit, std::vector<std::uint8_t> *out)
{
    out->clear();
    if (n == 0)
        return false;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t t = in[i];
        if (t == 0)
            return false;
        if (t < 0x40) {
            // A literal run of t bytes.
            if (n - i - 1 < t || !copy_literals(out, in + i + 1, t, limit))
                return false;
            i += 1 + std::size_t(t);
        } else if (t < 0x80) {
            if (n - i < 3)
                return false;
            const std::size_t dist = (std::size_t(t & 0x3F) << 8) | in[i + 1];
            const std::size_t len = std::size_t(in[i + 2]) + 3;
            if (!copy_match(out, dist, len, limit))
                return false;
            i += 3;
        } else {
            if (n - i < 2)
                return false;
            const std::size_t len = std::size_t((t >> 4) & 7) + 3;
            const std::size_t dist = (std::size_t(t & 0x0F) << 8) | in[i + 1];
            if (!copy_match(out, dist, len, limit))
                return false;
            i += 2;
        }
    }
    return true;
}

bool smk_decode(const std::uint8_t *in, std::size_t n, std::size_t limit, std::vector<std::uint8_t> *out)
{
    out->clear();
    if (n == 0)
        return false;
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t t = in[i];
        const std::size_t left = n - i;
        if (t < 0x20) {
            // Literal runs: the count in the byte itself, or in the next
            // one, two or three bytes (most significant first).
            std::size_t count = 0, head = 1;
            if (t == 0)
                return false;
            if (t >= 0x04) {
                count = t;
            } else {
                head = 1 + std::size_t(t);
                if (left < head)
                    return false;
                for (std::size_t k = 1; k < head; k++)
                    count = (count << 8) | in[i + k];
                if (count == 0)
                    return false;
            }
            if (left - head < count || !copy_literals(out, in + i + head, count, limit))
                return false;
            i += head + count;
            continue;
        }
        // Matches: length, distance and trailing literals by form.
        std::size_t len = 0, dist = 0, size = 0;
        if (t >= 0x80) {
            size = 2;
        } else if (t >= 0x60) {
            size = 4;
        } else if (t >= 0x40) {
            size = 3;
        } else {
            size = 2;
        }
        if (left < size)
            return false;
        const std::uint8_t b1 = in[i + 1];
        const std::uint8_t b2 = size > 2 ? in[i + 2] : 0;
        const std::uint8_t b3 = size > 3 ? in[i + 3] : 0;
        if (t >= 0x80) {
            len = (t >> 4) & 7;
            dist = (std::size_t(t & 0x0F) << 6) | (b1 >> 2);
        } else if (t >= 0x60) {
            len = (std::size_t(t & 0x1F) << 7) | (b1 >> 1);
            dist = (std::size_t(b1 & 1) << 14) | (std::size_t(b2) << 6) | (b3 >> 2);
        } else if (t >= 0x40) {
            len = (std::size_t(t & 0x1F) << 1) | (b1 >> 7);
            dist = (std::size_t(b1 & 0x7F) << 6) | (b2 >> 2);
        } else {
            len = t & 0x1F;
            dist = b1 >> 2;
        }
        const std::size_t trail = in[i + size - 1] & 3u;
        if (!copy_match(out, dist, len, limit))
            return false;
        i += size;
        if (n - i < trail || !copy_literals(out, in + i, trail, limit))
            return false;
        i += trail;
    }
    return true;
}

}  // namespace qzsim
