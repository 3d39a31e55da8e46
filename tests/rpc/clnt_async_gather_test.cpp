// The gathering call encoder: what it sends, piece by piece, is exactly what
// a memory stream encodes, and calls sent through it arrive intact.
#include <gtest/gtest.h>

#include <rpc/rpc.h>

#include <cstring>
#include <vector>

#include "rpc/clnt_async.h"
#include "rpc/clnt_async_gather.h"
#include "support/clnt_async_peer.h"

namespace {

// Words and byte strings of chosen lengths, in turn.
struct shape {
    std::vector<std::vector<char>> strings;
};

bool_t xdr_shape(XDR *x, void *p)
{
    auto *s = static_cast<shape *>(p);
    for (size_t i = 0; i < s->strings.size(); i++) {
        u_int w = static_cast<u_int>(i * 3 + 1);
        char *b = s->strings[i].data();
        u_int len = static_cast<u_int>(s->strings[i].size());
        if (!xdr_u_int(x, &w) || !xdr_bytes(x, &b, &len, ~0u))
            return FALSE;
    }
    u_int end = 0xfeedu;
    return xdr_u_int(x, &end);
}

shape make_shape(std::initializer_list<size_t> lens)
{
    shape s;
    char k = 1;
    for (size_t n : lens) {
        std::vector<char> v(n);
        for (char &c : v)
            c = k++;
        s.strings.push_back(std::move(v));
    }
    return s;
}

std::vector<char> mem_encoding(shape &s)
{
    std::vector<char> out(xdr_sizeof(cat_xdrproc(xdr_shape), &s));
    XDR x;
    xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
    EXPECT_TRUE(xdr_shape(&x, &s));
    out.resize(xdr_getpos(&x));
    return out;
}

std::vector<char> flatten(const cat_gather_t &g, size_t head)
{
    struct iovec iov[2 * CAT_GATHER_MAX_RUNS + 1];
    const int n = cat_gather_pieces(&g, head, iov);
    std::vector<char> out;
    for (int i = 0; i < n; i++) {
        EXPECT_GT(iov[i].iov_len, 0u);
        const char *p = static_cast<const char *>(iov[i].iov_base);
        out.insert(out.end(), p, p + iov[i].iov_len);
    }
    return out;
}

TEST(ClntAsyncGather, PiecesEqualTheMemoryEncoding)
{
    struct row {
        std::initializer_list<size_t> lens;
        int runs;  // strings left in place
    };
    const row rows[] = {
        {{0, 0}, 0},
        {{1, CAT_GATHER_MIN_RUN - 1}, 0},
        {{CAT_GATHER_MIN_RUN, 3}, 1},
        {{CAT_GATHER_MIN_RUN + 1, CAT_GATHER_MIN_RUN + 3}, 2},  // padded runs
        {{300000, 5, 70001}, 2},
        // More long strings than the encoder keeps runs for: the rest are copied.
        {{9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000, 9000,
          9000},
         CAT_GATHER_MAX_RUNS},
    };
    for (const row &r : rows) {
        shape s = make_shape(r.lens);
        const std::vector<char> want = mem_encoding(s);
        std::vector<char> buf(4 + 64 * 1024);
        std::memcpy(buf.data(), "MARK", 4);
        cat_gather_t g;
        cat_gather_create(&g, buf.data() + 4, buf.size() - 4);
        ASSERT_TRUE(xdr_shape(&g.xdrs, &s));
        EXPECT_EQ(g.nruns, r.runs);
        EXPECT_EQ(cat_gather_len(&g), want.size());
        EXPECT_EQ(xdr_getpos(&g.xdrs), want.size());
        std::vector<char> got = flatten(g, 4);
        ASSERT_EQ(got.size(), want.size() + 4);
        EXPECT_EQ(std::memcmp(got.data(), "MARK", 4), 0);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), got.begin() + 4)) << r.lens.size() << " strings";
    }
}

TEST(ClntAsyncGather, BufferBoundsPositionsAndInline)
{
    std::vector<char> buf(64);
    cat_gather_t g;
    cat_gather_create(&g, buf.data(), buf.size());
    std::vector<char> big(CAT_GATHER_MIN_RUN, 'r'), small(61, 's');
    u_int w = 7;
    ASSERT_TRUE(xdr_u_int(&g.xdrs, &w));
    ASSERT_TRUE(XDR_PUTBYTES(&g.xdrs, big.data(), static_cast<u_int>(big.size())));  // left in place
    EXPECT_FALSE(XDR_PUTBYTES(&g.xdrs, small.data(), static_cast<u_int>(small.size())));  // 4 + 61 > 64
    ASSERT_TRUE(xdr_u_int(&g.xdrs, &w));
    const u_int end = xdr_getpos(&g.xdrs);
    EXPECT_EQ(end, 4 + CAT_GATHER_MIN_RUN + 4);
    // Back over the word after the run, not over the run or what precedes it.
    EXPECT_FALSE(xdr_setpos(&g.xdrs, 2));
    EXPECT_FALSE(xdr_setpos(&g.xdrs, CAT_GATHER_MIN_RUN + 2));
    ASSERT_TRUE(xdr_setpos(&g.xdrs, end - 4));
    w = 9;
    ASSERT_TRUE(xdr_u_int(&g.xdrs, &w));
    int32_t *in = XDR_INLINE(&g.xdrs, 8);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(reinterpret_cast<char *>(in), buf.data() + 8);
    EXPECT_EQ(XDR_INLINE(&g.xdrs, 64), nullptr);
    EXPECT_EQ(xdr_getpos(&g.xdrs), end + 8);
    std::vector<char> got = flatten(g, 0);
    ASSERT_EQ(got.size(), end + 8);
    EXPECT_EQ(got[4], 'r');
    EXPECT_EQ(static_cast<unsigned char>(got[end - 1]), 9u);
    // Decoding is not what it is for.
    u_int out = 0;
    g.xdrs.x_op = XDR_DECODE;
    EXPECT_FALSE(xdr_u_int(&g.xdrs, &out));
}

// Through the client over TCP: a call with long strings around short ones,
// one of them larger than the socket takes at once, arrives byte for byte
// as encoded, and the next call after it too.
TEST(ClntAsyncGather, CallsArriveIntact)
{
    clnt_async_peer peer;
    peer.on_call = [](clnt_async_peer &p, const clnt_async_peer_call &c) {
        p.reply(c.xid, clnt_async_peer::u32(uint32_t(c.args.size())));
    };
    clnt_async_createerr_t ce{};
    CLIENT *cl = clnt_async_create(peer.addr(), 400100, 1, 0, 0, &ce, 0, 0, nullptr, nullptr, nullptr, 0, nullptr,
                                   nullptr);
    ASSERT_NE(cl, nullptr);
    shape calls[] = {make_shape({(3u << 20) + 1, 7, 9000}), make_shape({12, 40000})};
    const struct timeval tmo = {25, 0};
    for (shape &s : calls) {
        uint32_t res = 0;
        ASSERT_EQ(clnt_async_call(cl, 5, cat_xdrproc(xdr_shape), &s, cat_xdrproc(xdr_u_int), &res, tmo), RPC_SUCCESS);
        EXPECT_EQ(res, mem_encoding(s).size());
    }
    ASSERT_TRUE(peer.wait_calls(2));
    const auto got = peer.calls();
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const std::vector<char> want = mem_encoding(calls[i]);
        ASSERT_EQ(got[i].args.size(), want.size());
        EXPECT_EQ(std::memcmp(got[i].args.data(), want.data(), want.size()), 0) << "call " << i;
    }
    CLNT_DESTROY(cl);
}

}  // namespace
