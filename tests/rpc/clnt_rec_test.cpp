// Record limits of every record reader of the RPC layer (the client's reply
// reader and the port lookup's), over records of several fragments: the
// limit holds for the sum of a record's fragments, not for each one.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/clnt_async_peer.h"
#include "rpc/clnt_async.h"
#include "rpc/clnt_rec.h"
#include "rpc/qz_rpcb_clnt.h"

namespace {

void put(std::vector<uint8_t> &v, uint32_t w)
{
    auto b = clnt_async_peer::u32(w);
    v.insert(v.end(), b.begin(), b.end());
}

// An accepted reply of exactly `size` bytes (a multiple of 4, at least 32)
// whose result is an XDR string ending in "::1.8.1" (port 2049) padded in
// front with 'x': both readers decode it.
std::vector<uint8_t> reply_of_size(uint32_t xid, size_t size)
{
    std::vector<uint8_t> r;
    for (uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u}) put(r, w);
    const size_t text_len = size - r.size() - 4;
    std::string text(text_len - 7, 'x');
    text += "::1.8.1";
    put(r, uint32_t(text.size()));
    r.insert(r.end(), text.begin(), text.end());
    return r;
}

// The record's bytes behind one mark per fragment of the given sizes; the
// last fragment takes what is left.
std::vector<uint8_t> in_fragments(const std::vector<uint8_t> &rec, size_t frag)
{
    std::vector<uint8_t> out;
    for (size_t off = 0; off < rec.size(); off += frag) {
        const size_t n = std::min(frag, rec.size() - off);
        put(out, (off + n == rec.size() ? CLNT_REC_LAST : 0u) | uint32_t(n));
        out.insert(out.end(), rec.begin() + long(off), rec.begin() + long(off + n));
    }
    return out;
}

// One record reader under test: its limit, and whether it accepted a
// record sent by the peer in answer to its call.
struct reader_t {
    const char *name;
    size_t limit;
    std::function<bool(size_t size, size_t frag)> accepts;
};

// The client created with a receive size of 64 KiB: replies up to 128 KiB.
bool client_accepts(size_t size, size_t frag)
{
    clnt_async_peer peer;
    peer.on_call = [&](clnt_async_peer &p, const clnt_async_peer_call &c) {
        p.send_raw(in_fragments(reply_of_size(c.xid, size), frag));
    };
    clnt_async_createerr_t ce{};
    CLIENT *cl = clnt_async_create(peer.addr(), 400100, 1, 30, 0, &ce, 0, 65536, nullptr, nullptr, nullptr, 0,
                                   nullptr, nullptr);
    EXPECT_NE(cl, nullptr);
    if (!cl) return false;
    struct text_res {
        u_int len = 0;
        std::vector<char> buf;
        static bool_t xdr(XDR *x, void *p)
        {
            auto *t = static_cast<text_res *>(p);
            if (!xdr_u_int(x, &t->len)) return FALSE;
            t->buf.assign(t->len + 1, '\0');
            return xdr_opaque(x, t->buf.data(), t->len);
        }
    } res;
    const struct timeval tmo = {25, 0};
    enum clnt_stat st = clnt_async_call(cl, 3, nullptr, nullptr, cat_xdrproc(text_res::xdr), &res, tmo);
    const bool ok = st == RPC_SUCCESS && qz_rpcb_uaddr2port(res.buf.data()) == 2049;
    if (!ok) {
        EXPECT_EQ(st, RPC_CANTRECV);
    }
    CLNT_DESTROY(cl);
    return ok;
}

// The IPv6 port lookup, pointed at a scripted rpcbind: replies up to 9000
// bytes.
bool lookup_accepts(size_t size, size_t frag)
{
    clnt_async_peer peer(true);
    qz_rpcb_set_lookup_port(peer.port());
    peer.on_call = [&](clnt_async_peer &p, const clnt_async_peer_call &c) {
        p.send_raw(in_fragments(reply_of_size(c.xid, size), frag));
    };
    qz_sockaddr_t a{};
    a.sin6.sin6_family = AF_INET6;
    a.sin6.sin6_addr = in6addr_loopback;
    const uint32_t port = qz_rpcb_getaddr6(&a.sa, 400177, 3, IPPROTO_TCP);
    qz_rpcb_set_lookup_port(0);
    return port == 2049;
}

TEST(ClntRecLimits, SumOfFragmentsAgainstEachReadersLimit)
{
    const reader_t readers[] = {
        {"client", 128u << 10, client_accepts},
        {"port lookup", 9000, lookup_accepts},
    };
    struct size_case {
        const char *name;
        long over;     // bytes beyond the limit
        size_t parts;  // fragments the record is sent in
        bool accepted;
    } cases[] = {
        {"exactly the limit in one fragment", 0, 1, true},
        {"exactly the limit in several fragments", 0, 7, true},
        {"over the limit in fragments each far under it", 4, 7, false},
        {"over the limit in one fragment", 4, 1, false},
    };
    for (const auto &r : readers)
        for (const auto &c : cases) {
            const size_t size = size_t(long(r.limit) + c.over);
            const size_t frag = (size + c.parts - 1) / c.parts;
            EXPECT_EQ(r.accepts(size, frag), c.accepted) << r.name << ": " << c.name;
        }
}

// A reader that keeps room around the record (a transport lays its own
// headers and padding out there): the record lands behind the room before
// it, whole across fragments, with at least the room after it still in the
// buffer, and the room's bytes are not the reader's to touch.
TEST(ClntRecLimits, RecordLandsBetweenTheRoomKeptAroundIt)
{
    std::vector<uint8_t> rec(10000);
    for (size_t i = 0; i < rec.size(); ++i) rec[i] = uint8_t(i * 7 + 1);
    struct room_case {
        size_t before, after, frag;
        size_t start_size;  // the buffer as the reader finds it
    } cases[] = {
        {0, 0, 10000, 0},
        {80, 512, 10000, 0},
        {80, 512, 999, 0},
        {80, 512, 999, 80 + 10000 + 512},  // large enough already: not grown
        {1104, 512, 4096, 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + "/" + std::to_string(c.after) + "/" + std::to_string(c.frag));
        const std::vector<uint8_t> wire = in_fragments(rec, c.frag);
        size_t at = 0;
        auto get = [&](void *dst, size_t n) {
            if (wire.size() - at < n) return false;
            std::memcpy(dst, wire.data() + at, n);
            at += n;
            return true;
        };
        std::function<bool(void *, size_t)> fn = get;
        const clnt_rec_source_t src = {
            [](void *ctx, void *dst, size_t n) { return (*static_cast<std::function<bool(void *, size_t)> *>(ctx))(dst, n); },
            &fn};
        std::vector<uint8_t> buf(c.start_size, 0xEE);
        size_t len = 0;
        ASSERT_EQ(clnt_rec_read(src, buf, 1u << 20, &len, c.before, c.after), CLNT_REC_OK);
        ASSERT_EQ(len, rec.size());
        ASSERT_GE(buf.size(), c.before + len + c.after);
        EXPECT_EQ(std::memcmp(buf.data() + c.before, rec.data(), len), 0);
        for (size_t i = 0; i < c.before && i < c.start_size; ++i)
            ASSERT_EQ(buf[i], 0xEE) << "room byte " << i;
        EXPECT_EQ(at, wire.size());
    }
}

}  // namespace
