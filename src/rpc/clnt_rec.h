// Record marking of ONC RPC over a byte stream: a record is one or more
// fragments, each behind a 4-byte mark (bit 31: the last fragment; bits
// 0-30: the fragment's length).  One reader for the client, the port lookup
// and the test peers and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum : uint32_t { CLNT_REC_LAST = 0x80000000u, CLNT_REC_LEN_MASK = 0x7FFFFFFFu };

// Big-endian 32-bit words, as on the wire.
inline uint32_t clnt_rec_get32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void clnt_rec_put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
// The mark of a record sent as one fragment of `len` bytes.
inline void clnt_rec_put_mark(uint8_t *p, uint32_t len) { clnt_rec_put32(p, CLNT_REC_LAST | len); }

// Where a record's bytes come from: `get` takes exactly `n` bytes into
// `dst`, or fails (false) and the read stops.
struct clnt_rec_source_t {
    bool (*get)(void *ctx, void *dst, size_t n);
    void *ctx;
};

enum clnt_rec_status_t { CLNT_REC_OK = 0, CLNT_REC_SOURCE_FAILED = 1, CLNT_REC_TOO_LARGE = 2 };

// Reads one record, every fragment, into `buf` (grown when too small, never
// shrunk); `*len` is its length.  A record whose fragments add up to more
// than `max` is refused before the fragment that crosses the limit is read
// (its length may be garbage); `*len` then tells the size it announced.
// The record starts `room_before` bytes into `buf`, and the buffer keeps at
// least `room_after` bytes behind it: a transport may lay its own headers
// and padding out there around the bytes it reads in place.
clnt_rec_status_t clnt_rec_read(const clnt_rec_source_t &src, std::vector<uint8_t> &buf, size_t max,
                                size_t *len, size_t room_before = 0, size_t room_after = 0);
