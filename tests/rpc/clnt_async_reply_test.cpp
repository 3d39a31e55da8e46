// Replies of any framing: their data lands in the caller's own buffer, and
// every record is taken to its end, whatever its decode did, so the next
// reply is read from its mark.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "rpc/clnt_async.h"
#include "support/clnt_async_peer.h"

namespace {

constexpr uint32_t kProg = 400100, kVers = 1;
constexpr uint32_t kData = 200 * 1024;  // larger than the client's read-ahead of the stream
const struct timeval kTmo = {25, 0};

CLIENT *make_client(const clnt_async_peer &p)
{
    clnt_async_createerr_t ce{};
    CLIENT *cl = clnt_async_create(p.addr(), kProg, kVers, 0, 0, &ce, 0, 0, nullptr, nullptr, nullptr, 0, nullptr,
                                   nullptr);
    EXPECT_NE(cl, nullptr) << ce.cf_stat;
    return cl;
}

// The result: opaque bytes decoded into the caller's buffer (xdr_bytes
// with the pointer preset), then a trailing word.
struct into_buf {
    char *p;
    u_int len;
    uint32_t tail = 0;
    static bool_t xdr(XDR *x, void *a)
    {
        auto *r = static_cast<into_buf *>(a);
        return xdr_bytes(x, &r->p, &r->len, r->len) && xdr_u_int(x, &r->tail);
    }
};

std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> d(n);
    for (size_t i = 0; i < n; i++)
        d[i] = uint8_t(i * 7 + i / 4096);
    return d;
}

// The body of a result of `n` data bytes (length word, data, padding) and
// the trailing word.
std::vector<uint8_t> body_of(const std::vector<uint8_t> &data, uint32_t tail)
{
    std::vector<uint8_t> b = clnt_async_peer::u32(uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    b.resize((b.size() + 3) / 4 * 4, 0);
    auto t = clnt_async_peer::u32(tail);
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// A record cut into fragments at `cuts` (offsets into the record), each
// behind its own mark.
std::vector<uint8_t> fragments(const std::vector<uint8_t> &rec, std::vector<size_t> cuts)
{
    cuts.push_back(rec.size());
    std::vector<uint8_t> out;
    size_t from = 0;
    for (size_t i = 0; i < cuts.size(); i++) {
        const size_t to = cuts[i];
        const uint32_t mark = uint32_t(to - from) | (i + 1 == cuts.size() ? 0x80000000u : 0u);
        auto m = clnt_async_peer::u32(mark);
        out.insert(out.end(), m.begin(), m.end());
        out.insert(out.end(), rec.begin() + long(from), rec.begin() + long(to));
        from = to;
    }
    return out;
}

struct framing {
    const char *name;
    // Where the record is cut, given the offset of the data's first byte.
    std::vector<size_t> (*cuts)(size_t data_at);
    size_t driblet;  // the peer writes this many bytes at a time (0: all at once)
};

class ClntAsyncReplyFraming : public ::testing::TestWithParam<framing> {};

// Two calls, their replies sent back to back: the first carries the data
// in the framing of the case, the second a plain word.
TEST_P(ClntAsyncReplyFraming, DataLandsInTheCallersBufferAndTheNextReplyFollows)
{
    const framing &f = GetParam();
    const std::vector<uint8_t> data = pattern(kData);
    clnt_async_peer peer;
    std::vector<uint8_t> held;  // the first reply, sent with the second
    peer.on_call = [&](clnt_async_peer &p, const clnt_async_peer_call &c) {
        if (c.proc == 1) {
            auto rec = clnt_async_peer::accepted(c.xid, SUCCESS, body_of(data, 0xA5A5A5A5u));
            const size_t data_at = rec.size() - body_of(data, 0).size() + 4;
            held = fragments(rec, f.cuts(data_at));
            return;
        }
        std::vector<uint8_t> all = held;
        auto second = fragments(clnt_async_peer::accepted(c.xid, SUCCESS, clnt_async_peer::u32(77)), {});
        all.insert(all.end(), second.begin(), second.end());
        const size_t step = f.driblet != 0 ? f.driblet : all.size();
        for (size_t at = 0; at < all.size(); at += step)
            p.send_raw(std::vector<uint8_t>(all.begin() + long(at), all.begin() + long(std::min(all.size(), at + step))));
    };
    CLIENT *cl = make_client(peer);
    std::vector<char> buf(kData + 4096, 'z');
    into_buf res{buf.data(), kData};
    struct done_t {
        int calls = 0;
        enum clnt_stat st = RPC_FAILED;
    } d1, d2;
    auto cb = [](CLIENT *, uint32_t, void *, void *, void *arg, struct rpc_err e) {
        auto *d = static_cast<done_t *>(arg);
        d->st = e.re_status;
        d->calls++;
    };
    uint32_t none = 0, word = 0;
    clnt_async_send(cl, 1, cat_xdrproc(xdr_u_int), &none, cat_xdrproc(into_buf::xdr), &res, cb, &d1);
    clnt_async_send(cl, 2, cat_xdrproc(xdr_u_int), &none, cat_xdrproc(xdr_u_int), &word, cb, &d2);
    for (int i = 0; i < 400 && (d1.calls == 0 || d2.calls == 0); i++)
        ASSERT_EQ(clnt_async_poll(cl, 0, 50), nullptr);
    ASSERT_EQ(d1.calls, 1);
    ASSERT_EQ(d2.calls, 1);
    EXPECT_EQ(d1.st, RPC_SUCCESS);
    EXPECT_EQ(d2.st, RPC_SUCCESS);
    EXPECT_EQ(res.p, buf.data()) << "the data went elsewhere";
    EXPECT_EQ(res.len, kData);
    EXPECT_EQ(std::memcmp(buf.data(), data.data(), kData), 0);
    EXPECT_EQ(buf[kData], 'z') << "written past the data";
    EXPECT_EQ(res.tail, 0xA5A5A5A5u);
    EXPECT_EQ(word, 77u);
    CLNT_DESTROY(cl);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClntAsyncReplyFraming,
    ::testing::Values(
        framing{"one_fragment", [](size_t) { return std::vector<size_t>{}; }, 0},
        framing{"cut_in_the_length_word", [](size_t at) { return std::vector<size_t>{at - 2}; }, 0},
        framing{"cut_in_the_data", [](size_t at) { return std::vector<size_t>{at + 1, at + 70000, at + 70001}; }, 0},
        framing{"empty_fragments", [](size_t at) { return std::vector<size_t>{at, at, at + 4096}; }, 0},
        framing{"cut_before_the_padding_and_tail",
                [](size_t at) { return std::vector<size_t>{at + kData}; }, 0},
        framing{"driblets", [](size_t at) { return std::vector<size_t>{at + 5000}; }, 997}),
    [](const ::testing::TestParamInfo<framing> &i) { return std::string(i.param.name); });

// A result whose decode stops early (its data is longer than the caller's
// buffer) leaves the rest of its record unread; the stream must still be in
// step for the replies after it, here one for no job and a real one.
TEST(ClntAsyncReply, RecordsAreTakenToTheirEndWhateverTheDecode)
{
    const std::vector<uint8_t> data = pattern(kData);
    clnt_async_peer peer;
    peer.on_call = [&](clnt_async_peer &p, const clnt_async_peer_call &c) {
        if (c.proc == 1) {
            p.send_records({clnt_async_peer::accepted(c.xid, SUCCESS, body_of(data, 1))});
        } else {
            // A large reply nobody asked for, then the answer.
            p.send_records({clnt_async_peer::accepted(c.xid + 12345, SUCCESS, body_of(data, 2)),
                            clnt_async_peer::accepted(c.xid, SUCCESS, clnt_async_peer::u32(9))});
        }
    };
    CLIENT *cl = make_client(peer);
    std::vector<char> small(1024);
    into_buf res{small.data(), u_int(small.size())};
    uint32_t none = 0;
    EXPECT_EQ(clnt_async_call(cl, 1, cat_xdrproc(xdr_u_int), &none, cat_xdrproc(into_buf::xdr), &res, kTmo),
              RPC_CANTDECODERES);
    clnt_async_reset_error(cl);
    uint32_t word = 0;
    EXPECT_EQ(clnt_async_call(cl, 2, cat_xdrproc(xdr_u_int), &none, cat_xdrproc(xdr_u_int), &word, kTmo), RPC_SUCCESS);
    EXPECT_EQ(word, 9u);
    CLNT_DESTROY(cl);
}

}  // namespace
