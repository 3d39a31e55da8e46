// The appliance's own decoders of the library's two block formats, lz and
// smk, written from their token tables. The segments of a SEND_SEGS
// message arrive as one compressed block stream (the concatenation of the
// blocks the client compressed); the appliance expands it here and checks
// every segment against its reference afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qzsim {

// Expand n bytes of lz (or smk) tokens into *out. False on corrupt input:
// an empty block, a zero token or count, a token or a literal run cut off
// by the end of the input, a match of distance 0 or reaching back before
// the first byte decoded, or more than `limit` bytes of output. On false
// *out holds what was decoded before the fault.
bool lz_decode(const std::uint8_t *in, std::size_t n, std::size_t limit, std::vector<std::uint8_t> *out);
bool smk_decode(const std::uint8_t *in, std::size_t n, std::size_t limit, std::vector<std::uint8_t> *out);

}  // namespace qzsim
