// The gathering call encoder: an XDR stream that only encodes.
#include "rpc/clnt_async_gather.h"

#include <arpa/inet.h>

#include <cstring>
#include <type_traits>

namespace {

// Through x_private, which a copy of the XDR shares.
cat_gather_t *of(XDR *x) { return static_cast<cat_gather_t *>(x->x_private); }

// Decoding and control requests fail through these stubs instead of calling a null pointer.
bool_t no_get_long(XDR *, long *) { return FALSE; }
bool_t no_get_bytes(XDR *, char *, u_int) { return FALSE; }
bool_t no_control(XDR *, int, void *) { return FALSE; }
void no_destroy(XDR *) {}

bool_t put_long(XDR *x, const long *lp)
{
    cat_gather_t *g = of(x);
    // `used` never exceeds `cap`, so the subtraction can't wrap.
    if (g->cap - g->used < 4) return FALSE;
    const uint32_t w = htonl(static_cast<uint32_t>(*lp));
    std::memcpy(g->base + g->used, &w, 4);
    g->used += 4;
    return TRUE;
}

bool_t put_bytes(XDR *x, const char *p, u_int len)
{
    cat_gather_t *g = of(x);
    // A referenced run takes no buffer space. With 100 bytes used, a run of 10000 is noted at 100:
    // `used` stays 100 and the encoded length becomes 10100. Short runs, and long ones once the
    // table is full, are copied below.
    if (len >= CAT_GATHER_MIN_RUN && g->nruns < CAT_GATHER_MAX_RUNS) {
        g->runs[g->nruns++] = {g->used, p, len};
        g->run_bytes += len;
        return TRUE;
    }
    if (g->cap - g->used < len) return FALSE;
    std::memcpy(g->base + g->used, p, len);
    g->used += len;
    return TRUE;
}

u_int get_pos(XDR *x) { return static_cast<u_int>(cat_gather_len(of(x))); }

// Back or forth within the bytes after the last run: what lies in a run,
// or before it, is no longer in the buffer to rewrite.
bool_t set_pos(XDR *x, u_int pos)
{
    cat_gather_t *g = of(x);
    if (pos < g->run_bytes) return FALSE;
    // Positions count run bytes, buffer offsets don't. After a run of 10000 noted at 100, position
    // 10104 maps to offset 104, while 10050 maps to 50 and is refused.
    const size_t at = pos - g->run_bytes;
    const size_t floor = g->nruns ? g->runs[g->nruns - 1].at : 0;
    if (at < floor || at > g->cap) return FALSE;
    g->used = at;
    return TRUE;
}

int32_t *in_line(XDR *x, u_int len)
{
    cat_gather_t *g = of(x);
    // Null makes XDR routines fall back to encoding item by item.
    if (g->cap - g->used < len) return nullptr;
    auto *p = reinterpret_cast<int32_t *>(g->base + g->used);
    g->used += len;
    return p;
}

using xdr_ops_t = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;
const xdr_ops_t gather_ops = {no_get_long, put_long, no_get_bytes, put_bytes, get_pos,
                                   set_pos,     in_line,  no_destroy,   no_control};

}  // namespace

void cat_gather_create(cat_gather_t *g, char *buf, size_t cap)
{
    g->xdrs = XDR{};
    g->xdrs.x_op = XDR_ENCODE;
    g->xdrs.x_ops = &gather_ops;
    // Points at this very object, so `g` must stay where it is while encoding.
    g->xdrs.x_private = g;
    g->base = buf;
    g->cap = cap;
    g->used = 0;
    g->run_bytes = 0;
    g->nruns = 0;
}

int cat_gather_pieces(const cat_gather_t *g, size_t head, struct iovec *iov)
{
    int n = 0;
    size_t from = 0;
    auto bytes = [&](size_t to) {
        // Only the first piece reaches back over the mark. With head 4, 120 bytes used and a run
        // of 10000 at 100, the pieces are 104, 10000 and 20 bytes. Empty stretches, as between
        // adjacent runs, yield no piece.
        const size_t extra = n == 0 ? head : 0;
        if (to - from + extra > 0) iov[n++] = {g->base + from - extra, to - from + extra};
        from = to;
    };
    for (int i = 0; i < g->nruns; i++) {
        bytes(g->runs[i].at);
        iov[n++] = {const_cast<char *>(g->runs[i].p), g->runs[i].len};
    }
    bytes(g->used);
    return n;
}
