// An XDR encoder of one call record that leaves long byte runs (a WRITE's
// data) where the caller holds them instead of copying them into the send
// buffer: the record then goes out as its pieces in one gathered send.
// The runs are read only by that send, which happens before the call's
// entry point returns, while the caller's arguments are still its own.
#pragma once

#include <rpc/rpc.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>

// Runs at least this long are referenced, not copied.
constexpr u_int CAT_GATHER_MIN_RUN = 8192;
// At most this many runs per record; later ones are copied.
constexpr int CAT_GATHER_MAX_RUNS = 15;

struct cat_gather_t {
    XDR xdrs;  // its x_private leads back here
    char *base = nullptr;
    size_t cap = 0;   // bytes the buffer takes
    size_t used = 0;  // bytes in the buffer
    size_t run_bytes = 0;
    struct run {
        size_t at;  // buffer bytes before it
        const char *p;
        size_t len;
    } runs[CAT_GATHER_MAX_RUNS];
    int nruns = 0;
};

// Starts encoding into buf[0, cap).
void cat_gather_create(cat_gather_t *g, char *buf, size_t cap);
// Bytes encoded so far, the runs included.
inline size_t cat_gather_len(const cat_gather_t *g) { return g->used + g->run_bytes; }
// The record as pieces in order: buffer bytes and runs, the first piece
// starting `head` bytes before the buffer (the record mark laid there).
// `iov` takes 2 * CAT_GATHER_MAX_RUNS + 1 pieces; returns how many.
int cat_gather_pieces(const cat_gather_t *g, size_t head, struct iovec *iov);
