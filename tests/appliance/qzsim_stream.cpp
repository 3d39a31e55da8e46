// The appliance's deduplicating-write streams (see qzsim_stream.h).
//
// A stream keeps, in stream order, the pieces whose bytes are not in the
// file yet: references waiting for their segment, and raw tails. A piece
// goes into the file as soon as everything before it is there, so the file
// holds a prefix of the stream at all times and the close only checks it.
#include "appliance/qzsim_stream.h"

#include "appliance/qzsim_codec.h"
#include "appliance/qzsim_connect.h"
#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_vendor.h"
#include "appliance/qzsim_wire.h"
#include "dedup/codec/qz_comp.h"
#include "dedup/segment/seg_common.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <iterator>
#include <unordered_map>
#include <vector>

namespace qzsim {

namespace {

// Statuses the stream answers beyond the namespace's: the appliance's own
// error numbers, which the library reports as they are.
constexpr int ST_STALE = 9;         // no such stream (closed, or never opened)
constexpr int ST_DUPLICATE = 17;    // a message already applied
constexpr int ST_INVALID = 5008;    // offsets, lengths, sequence numbers, references
constexpr int ST_BAD_DATA = 5011;   // a segment that does not match its reference, undecodable data
constexpr int ST_MISSING = 5042;    // close of a stream whose segments never all came

constexpr std::uint32_t NO_IDX = 65535;
constexpr std::uint32_t CLOSE_NO_CHECKSUM = 1;
constexpr std::uint32_t CLOSE_NO_CONTEXT = 2;
constexpr std::uint32_t CLOSE_KEEP = 4;
// Memory bounds against clients that open and never close, or send
// references and never the segments.
constexpr std::size_t MAX_STREAMS = 4096;
constexpr std::size_t MAX_PIECES = 1u << 20;

// The 24 bytes of a fingerprint, held in place: a lookup per reference
// allocates nothing.
using key_t = std::array<char, sizeof(seg_fp_t)>;
struct key_hash {
    // The three words mixed: digests are already spread, and every byte
    // still counts (a client may send fingerprints alike in most bytes).
    std::size_t operator()(const key_t &k) const noexcept
    {
        std::uint64_t w[3];
        std::memcpy(w, k.data(), sizeof w);
        std::uint64_t h = (w[0] ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
        h = (h ^ (h >> 31) ^ w[1]) * 0x94D049BB133111EBull;
        h = (h ^ (h >> 29) ^ w[2]) * 0x9E3779B97F4A7C15ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
};
static_assert(sizeof(key_t) == 3 * sizeof(std::uint64_t), "a fingerprint is three words");
struct key_eq {
    bool operator()(const key_t &a, const key_t &b) const noexcept
    {
        std::uint64_t x[3], y[3];
        std::memcpy(x, a.data(), sizeof x);
        std::memcpy(y, b.data(), sizeof y);
        return ((x[0] ^ y[0]) | (x[1] ^ y[1]) | (x[2] ^ y[2])) == 0;
    }
};

// A stored segment: its bytes, shared with the files that hold them by
// reference, and its checksums as this appliance computed them from the
// bytes (each on first need).
struct segment {
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;
    std::uint32_t crc = 0, xr = 0;
    bool crc_known = false, xr_known = false;
};

key_t key_of(const seg_ref_t &r)
{
    key_t k;
    std::memcpy(k.data(), &r.fp, k.size());
    return k;
}

std::uint32_t kind_of(const seg_ref_t &r) { return r.flags & SEG_REF_KIND_MASK; }
bool l0(const seg_ref_t &r, std::uint32_t kind) { return r.type == SEG_TYPE_L0 && kind_of(r) == kind; }
// References that wait for an answer (and use the window).
bool answered(const seg_ref_t &r)
{
    const std::uint32_t k = kind_of(r);
    return r.type != SEG_TYPE_L0 || k == SEG_REF_FULL || k == SEG_REF_LEFT || k == SEG_REF_EMBEDDED;
}

// The segment store: segments at fixed addresses (a deque that only grows:
// the store never drops one), found through an open-addressed table whose
// slots hold the whole fingerprint, so that a lookup reads one slot and a
// message's lookups can be fetched ahead together.
class segment_store {
  public:
    segment *find(const key_t &k) const
    {
        if (slots_.empty())
            return nullptr;
        for (std::size_t i = key_hash()(k) & mask();; i = (i + 1) & mask()) {
            const slot &e = slots_[i];
            if (e.seg == nullptr)
                return nullptr;
            if (key_eq()(e.key, k))
                return e.seg;
        }
    }
    // The segment of k, and whether it was made now (empty).
    std::pair<segment *, bool> insert(const key_t &k)
    {
        if (segment *g = find(k))
            return {g, false};
        if (2 * (segs_.size() + 1) > slots_.size())
            grow();
        segs_.emplace_back();
        put(k, &segs_.back());
        return {&segs_.back(), true};
    }
    void prefetch(const key_t &k) const
    {
        if (!slots_.empty())
            __builtin_prefetch(&slots_[key_hash()(k) & mask()]);
    }

  private:
    struct slot {
        key_t key{};
        segment *seg = nullptr;
    };
    std::size_t mask() const { return slots_.size() - 1; }
    void put(const key_t &k, segment *g)
    {
        std::size_t i = key_hash()(k) & mask();
        while (slots_[i].seg != nullptr)
            i = (i + 1) & mask();
        slots_[i] = {k, g};
    }
    void grow()
    {
        std::vector<slot> old(std::max<std::size_t>(1024, 2 * slots_.size()));
        old.swap(slots_);
        for (const slot &e : old)
            if (e.seg != nullptr)
                put(e.key, e.seg);
    }
    std::vector<slot> slots_;  // a power of two, at most half full
    std::deque<segment> segs_;
};

struct piece {
    std::uint64_t offset = 0;
    seg_ref_t ref{};
    bool raw = false;                 // bytes below, not a reference
    std::vector<std::uint8_t> bytes;  // raw tails and inline references
    segment *seg = nullptr;           // the stored segment, once known (the store never drops one)
};

// A reference waiting for RECV_REFS, and whether the store held its
// segment when it came.
struct ask {
    seg_ref_t ref{};
    bool held = false;
};

struct stream {
    std::uint32_t idx = 0;
    std::uint64_t fileid = 0;
    std::uint32_t algo = 2;
    std::uint32_t ref_limit = 0;
    std::uint32_t max_data = 0;
    std::uint64_t recv_offset = 0;    // stream offset past the last piece accepted
    std::deque<piece> pieces;         // accepted, not yet in the file
    std::deque<ask> unanswered;       // in the form they are asked for (a LEFT with its right part)
    std::vector<std::uint8_t> right;  // the right part of the group being placed
    bool right_set = false;
    std::uint32_t refs_seq = 1, segs_seq = 1;
    // The last RECV_REFS answer: a call repeated after a lost reply (same
    // sequence number) gets it again instead of losing the references it
    // listed.
    std::uint32_t recv_seq = 0;
    std::vector<seg_ref_t> recv_missing;
    std::uint32_t recv_window = 0, recv_pending = 0;
    bool failed_write = false;        // the file refused bytes (full, removed)
    // The fan-out limit (0: none) and the references taken in the span
    // being filled; span_at is where the stream stood at the last count (a
    // stream put back by a recovery starts its span afresh).
    std::uint32_t t1 = 0, fanout_max = 0;
    std::uint64_t span = 0, span_refs = 0, span_at = 0;
    // The checksum of the file's first sum_end bytes, carried along as
    // pieces land; trusted at close only while nothing else changed the
    // file's content (its change count is still the one the last piece left).
    std::uint32_t sum = 0;
    std::uint64_t sum_end = 0;
    bool sum_ok = false;
    std::uint64_t stamp = 0;
};

struct state {
    // Guards everything; taken before the namespace's. Recursive so that a
    // test's rewrite of an answer, run under it, may read the counters.
    std::recursive_mutex mu;
    stream_settings settings;
    stream_counters counts;
    std::map<std::uint32_t, std::unique_ptr<stream>> streams;
    std::uint32_t next_idx = 1;
    segment_store store;  // shared by all files
    // Asked for and not received yet, by the stream that was asked.
    std::unordered_map<key_t, std::uint32_t, key_hash, key_eq> asked;
    // Signalled when segments arrive: a close waits on another stream's.
    std::condition_variable_any arrived;
    std::uint64_t failover_time = 0;  // seconds of the last failover request, 0 before any
    std::vector<placed_marker> markers;
};

std::mutex g_states_mu;
std::map<const server *, std::unique_ptr<state>> g_states;

state &st_of(server &s)
{
    std::lock_guard<std::mutex> g(g_states_mu);
    auto &p = g_states[&s];
    if (!p)
        p = std::make_unique<state>();
    return *p;
}

// ---- the appliance's own checks ----

std::uint32_t checksum(std::uint32_t algo, const std::uint8_t *p, std::size_t n)
{
    return algo == QZ_CKSUM_XOR32 ? sim_xor32(p, n) : sim_crc32c(p, n);
}

// The checksum of a file's first n bytes, read a piece at a time rather
// than copied whole (a close would otherwise fault in a file-sized buffer).
std::uint32_t file_checksum(std::uint32_t algo, const file_data &d, std::uint64_t n)
{
    constexpr std::size_t PIECE = 1u << 20;  // a multiple of 4: XOR32's words stay aligned
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(n, PIECE)));
    std::uint32_t sum = 0;
    for (std::uint64_t at = 0; at < n; at += PIECE) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, n - at));
        d.read(at, k, buf.data());
        sum = algo == QZ_CKSUM_XOR32 ? sum ^ sim_xor32(buf.data(), k) : sim_crc32c(buf.data(), k, sum);
    }
    return sum;
}

// CRC-32C register arithmetic (reflected, no inversions, as sim_crc32c
// runs it): a * b modulo the polynomial.
std::uint32_t crc_mul(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t p = 0;
    for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if ((a & m) != 0)
            p ^= b;
        b = (b & 1u) != 0 ? (b >> 1) ^ 0x82F63B78u : b >> 1;
    }
    return p;
}

// The register after n more zero bytes: crc of A followed by B is
// crc_zeros(crc(A), |B|) ^ crc(B). Powers x^(8n) for every segment size.
std::uint32_t crc_zeros(std::uint32_t crc, std::uint64_t n)
{
    constexpr std::size_t N = 65536;
    static const std::vector<std::uint32_t> pow = [] {
        std::vector<std::uint32_t> t(N);
        t[0] = 1u << 31;  // x^0
        for (std::size_t i = 1; i < N; i++)
            t[i] = crc_mul(t[i - 1], 1u << 23);  // times x^8
        return t;
    }();
    for (; n >= N; n -= N - 1)
        crc = crc_mul(crc, pow[N - 1]);
    return crc_mul(crc, pow[static_cast<std::size_t>(n)]);
}

std::uint32_t rotl32(std::uint32_t x, unsigned r) { return r == 0 ? x : (x << r) | (x >> (32 - r)); }

// The stream's checksum carried over a piece at off whose own checksum
// (of its bytes alone) is piece.
std::uint32_t extend_sum(std::uint32_t algo, std::uint32_t sum, std::uint64_t off, std::uint32_t piece,
                         std::uint64_t len)
{
    if (algo == QZ_CKSUM_XOR32)
        return sum ^ rotl32(piece, 8u * static_cast<unsigned>(off % 4));
    return crc_zeros(sum, len) ^ piece;
}

std::uint32_t segment_sum(segment &g, std::uint32_t algo)
{
    if (algo == QZ_CKSUM_XOR32) {
        if (!g.xr_known)
            g.xr = sim_xor32(g.bytes->data(), g.bytes->size()), g.xr_known = true;
        return g.xr;
    }
    if (!g.crc_known)
        g.crc = sim_crc32c(g.bytes->data(), g.bytes->size()), g.crc_known = true;
    return g.crc;
}

void fp_header(std::uint8_t out[SEG_FP_HDR_LEN], std::uint32_t type)
{
    const std::uint32_t w[4] = {SEG_FP_HDR_WORD0, SEG_FP_HDR_WORD1, type & 0xFFu, 0};
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++)
            out[4 * i + k] = static_cast<std::uint8_t>(w[i] >> (8 * k));
}

// SHA-1 of H, the data, H; and the data's checksum of the stream's kind
// (into *sum).
bool segment_matches(const seg_ref_t &r, const std::uint8_t *p, std::size_t n, std::uint32_t algo,
                     std::uint32_t *sum)
{
    std::uint8_t hdr[SEG_FP_HDR_LEN];
    fp_header(hdr, r.type);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // One digest context per thread, reset by each init.
    thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_MD_CTX *c = ctx.get();
    bool ok = c != nullptr && EVP_DigestInit_ex(c, EVP_sha1(), nullptr) == 1 &&
              EVP_DigestUpdate(c, hdr, sizeof hdr) == 1 && EVP_DigestUpdate(c, p, n) == 1 &&
              EVP_DigestUpdate(c, hdr, sizeof hdr) == 1 && EVP_DigestFinal_ex(c, md, &len) == 1 &&
              len == sizeof r.fp.digest;
    *sum = checksum(algo, p, n);
    return ok && std::memcmp(md, r.fp.digest, sizeof r.fp.digest) == 0 && *sum == r.fp.chksum;
}

// CRC-32C of the reference list as XDR carries it: the count, then per
// reference its size, type and flags as words, the digest as five
// little-endian words and the checksum, all big-endian.
std::uint32_t refs_crc(const seg_ref_t *refs, std::uint32_t n)
{
    std::vector<std::uint8_t> b;
    b.reserve(4 + 36 * static_cast<std::size_t>(n));
    auto put = [&b](std::uint32_t w) {
        for (int k = 3; k >= 0; k--)
            b.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
    };
    put(n);
    for (std::uint32_t i = 0; i < n; i++) {
        const seg_ref_t &r = refs[i];
        put(r.size);
        put(r.type);
        put(r.flags);
        for (int j = 0; j < 5; j++) {
            const std::uint8_t *d = r.fp.digest + 4 * j;
            put(std::uint32_t(d[0]) | std::uint32_t(d[1]) << 8 | std::uint32_t(d[2]) << 16 | std::uint32_t(d[3]) << 24);
        }
        put(r.fp.chksum);
    }
    return sim_crc32c(b.data(), b.size());
}

// Inflates one or more zlib streams back to back into exactly want bytes.
bool inflate_exact(const std::uint8_t *in, std::size_t n, std::size_t want, std::vector<std::uint8_t> *out)
{
    out->assign(want + 1, 0);  // one spare byte shows a longer output
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit2(&zs, 15) != Z_OK)
        return false;
    zs.next_in = const_cast<Bytef *>(in);
    zs.avail_in = static_cast<uInt>(n);
    zs.next_out = out->data();
    zs.avail_out = static_cast<uInt>(out->size());
    bool ok = false;
    for (;;) {
        const uInt in_before = zs.avail_in, out_before = zs.avail_out;
        const int r = inflate(&zs, Z_FINISH);
        if (r == Z_STREAM_END) {
            if (zs.avail_in == 0) {
                ok = true;
                break;
            }
            if (inflateReset(&zs) != Z_OK)
                break;
            continue;
        }
        if ((r != Z_OK && r != Z_BUF_ERROR) || zs.avail_out == 0 || zs.avail_in == 0 ||
            (zs.avail_in == in_before && zs.avail_out == out_before))
            break;
    }
    const std::size_t produced = out->size() - zs.avail_out;
    inflateEnd(&zs);
    out->resize(std::min(produced, want));
    return ok && produced == want;
}

// ---- markers ----

// The backup formats whose markers the appliance knows: the registry flag,
// the pattern a marker starts with, and its size.
struct marker_format {
    std::uint32_t flag;
    const char *pattern;
    std::size_t pattern_len;
    std::uint32_t size;
};
constexpr marker_format k_formats[] = {
    {0x200, "$CAN`\0\0\0", 8, 96},
};
constexpr std::size_t MAX_PLACED_MARKERS = 65536;

const marker_format *format_of(std::uint32_t flag)
{
    for (const marker_format &f : k_formats)
        if (f.flag == flag)
            return &f;
    return nullptr;
}

// An embedded reference placed: one marker of the named format, or several
// that touched and were merged, holds its pattern at every marker's start.
void note_marker(state &S, stream &s, std::uint64_t offset, const std::uint8_t *p, std::size_t n)
{
    const marker_format *f = format_of(S.settings.marker_algo);
    bool ok = f != nullptr && n != 0 && n % f->size == 0;
    for (std::size_t at = 0; ok && at < n; at += f->size)
        ok = std::memcmp(p + at, f->pattern, f->pattern_len) == 0;
    if (ok)
        S.counts.embedded_markers++;
    else
        S.counts.foreign_embedded++;
    if (S.markers.size() < MAX_PLACED_MARKERS)
        S.markers.push_back(placed_marker{s.idx, offset, static_cast<std::uint32_t>(n), ok});
}

// ---- placing pieces into the file ----

// Writes every piece whose bytes are known, in order, into the file:
// stored segments by reference, the rest as copies.
// Called with the state's lock held; takes the namespace's.
void place(state &S, stream &s, fs &f)
{
    std::lock_guard<std::mutex> g(f.mu);
    node *n = f.get(s.fileid);
    while (!s.pieces.empty() && !s.failed_write) {
        piece &p = s.pieces.front();
        const std::uint8_t *bytes = nullptr;
        std::size_t len = 0;
        std::vector<std::uint8_t> right;
        segment *whole = nullptr;  // the piece is this stored segment, all of it
        if (p.raw || l0(p.ref, SEG_REF_INLINE)) {
            bytes = p.bytes.data();
            len = p.bytes.size();
        } else if (l0(p.ref, SEG_REF_RIGHT)) {
            if (!s.right_set || s.right.size() != p.ref.size)
                break;
            right.swap(s.right);
            s.right_set = false;
            bytes = right.data();
            len = right.size();
        } else {
            if (p.seg == nullptr) {
                p.seg = S.store.find(key_of(p.ref));
                if (p.seg == nullptr)
                    break;
            }
            const std::vector<std::uint8_t> &seg = *p.seg->bytes;
            if (l0(p.ref, SEG_REF_LEFT)) {
                // The store holds the group's left and right parts together.
                if (seg.size() < p.ref.size)
                    break;
                s.right.assign(seg.begin() + p.ref.size, seg.end());
                s.right_set = true;
            } else if (seg.size() != p.ref.size) {
                break;
            } else {
                whole = p.seg;
            }
            bytes = seg.data();
            len = p.ref.size;
        }
        if (n == nullptr || n->type != T_REG) {
            s.failed_write = true;
            break;
        }
        // A change by anyone else since the last piece, or a gap (an
        // include, a recovery), ends the carried checksum.
        if (n->data.changes != s.stamp || p.offset != s.sum_end)
            s.sum_ok = false;
        const int st = whole != nullptr ? f.write_shared(n, p.offset, whole->bytes, 0, len)
                                        : f.write(n, p.offset, bytes, len, true);
        if (st != S_OK) {
            s.failed_write = true;
            break;
        }
        if (s.sum_ok) {
            const std::uint32_t own = whole != nullptr ? segment_sum(*whole, s.algo) : checksum(s.algo, bytes, len);
            s.sum = extend_sum(s.algo, s.sum, p.offset, own, len);
            s.sum_end = p.offset + len;
        }
        s.stamp = n->data.changes;
        if (l0(p.ref, SEG_REF_EMBEDDED))
            note_marker(S, s, p.offset, bytes, len);
        s.pieces.pop_front();
    }
}

stream *find(state &S, std::uint32_t idx)
{
    auto it = S.streams.find(idx);
    return it == S.streams.end() ? nullptr : it->second.get();
}

// Places a stream's pieces once the reply has been written, while the
// client works on its next references: the placing stays off the client's
// wait. Whatever reads the stream's file or its pieces (close, raw write,
// include, recovery) places first, so nothing sees the difference.
void place_after_reply(call_ctx &c, state &S, std::uint32_t idx)
{
    server *srv = c.srv;
    c.after_reply([&S, srv, idx](connection &) {
        std::lock_guard<std::recursive_mutex> g(S.mu);
        if (stream *s = find(S, idx))
            place(S, *s, srv->namespace_());
        return true;
    });
}

// The vendor procedures' hostile-answer hook applies to these too.
template <typename R> void rewrite(call_ctx &c, std::uint32_t num, R *r)
{
    vendor_state &vs = vendor(*c.srv);
    std::function<void(std::uint32_t, void *)> rw;
    {
        std::lock_guard<std::mutex> g(vs.mu);
        rw = vs.s.rewrite;
    }
    if (rw)
        rw(num, r);
}

// ---- procedures ----

int open_file(call_ctx &c, QZP_OPEN_FILE3args *a, QZP_OPEN_FILE3res *r)
{
    c.arg("open_flags", std::to_string(a->open_flags));
    c.arg("open_arg", std::to_string(a->open_arg));
    // The fan-out limit holds for clients told to detect markers.
    const bool markers = (connect_settings_of(*c.srv).cap_flags & 0x40u) != 0;
    state &S = st_of(*c.srv);
    fs &f = c.srv->namespace_();
    std::lock_guard<std::recursive_mutex> g(S.mu);
    const stream_settings &v = S.settings;
    int st = static_cast<int>(v.open_status);
    if (st == 0 && S.streams.size() >= MAX_STREAMS)
        st = S_NOSPC;
    node *n = nullptr;
    std::uint64_t fileid = 0, start = 0;
    std::uint32_t prior = 0;
    std::uint64_t stamp = 0;
    if (st == 0) {
        std::lock_guard<std::mutex> fg(f.mu);
        st = f.from_fh(fh_val(a->file), fh_len(a->file), &n);
        if (st == S_OK && n->type != T_REG)
            st = n->type == T_DIR ? S_ISDIR : S_INVAL;
        if (st == S_OK) {
            fileid = n->fileid;
            stamp = n->data.changes;
            if (v.start_at_size && v.qzcp_version >= 2) {
                std::vector<std::uint8_t> d(n->data.size);
                n->data.read(0, d.size(), d.data());
                start = d.size();
                prior = checksum(v.chksum_algo, d.data(), d.size());
            }
        }
    }
    r->status = static_cast<nfsstat3>(st);
    if (st == 0) {
        auto s = std::make_unique<stream>();
        do {
            s->idx = S.next_idx++;
            if (S.next_idx >= NO_IDX)
                S.next_idx = 1;
        } while (S.streams.count(s->idx) != 0);
        s->fileid = fileid;
        s->algo = v.chksum_algo;
        s->ref_limit = v.server_max_refs;
        s->max_data = v.max_data;
        s->recv_offset = start;
        if (markers && v.t1_seg_size != 0) {
            s->t1 = v.t1_seg_size;
            s->fanout_max = v.t1_fanout_max;
            s->span = start / s->t1;
            s->span_at = start;
        }
        s->sum = start != 0 ? prior : 0;
        s->sum_end = start;
        s->sum_ok = true;
        s->stamp = stamp;
        r->protocol_version = static_cast<nfsstat3>(v.qzcp_version);
        r->server_max_refs = v.server_max_refs;
        r->anchor_version = v.anchor_version;
        r->comp_type = static_cast<nfsstat3>(v.comp_type);
        r->max_data = v.max_data;
        r->seg_min = v.seg_min;
        r->seg_avg = v.seg_avg;
        r->seg_max = v.seg_max;
        r->anchor_size = v.anchor_size;
        r->t1_seg_size = v.t1_seg_size;
        r->idx = s->idx;
        r->t1_fanout_max = v.t1_fanout_max;
        r->max_refs_per_send = v.max_refs_per_send;
        r->start_offset = start;
        r->chksum_algo = static_cast<nfsstat3>(v.chksum_algo);
        r->prior_chksum = prior;
        c.arg("idx", std::to_string(s->idx));
        S.streams[s->idx] = std::move(s);
        S.counts.streams_opened++;
    }
    rewrite(c, 57, r);
    return st;
}

int send_refs(call_ctx &c, QZP_SEND_REFS3args *a, nfsstat3 *r)
{
    c.arg("idx", std::to_string(a->idx));
    c.arg("seq", std::to_string(a->seq));
    c.arg("offset", std::to_string(a->offset));
    c.arg("refs", std::to_string(a->refs.refs_len));
    c.arg("checked", a->refs_crc != 0 ? "1" : "0");
    state &S = st_of(*c.srv);
    std::lock_guard<std::recursive_mutex> g(S.mu);
    auto answer = [&](int st) {
        *r = static_cast<nfsstat3>(st);
        rewrite(c, 59, r);
        return st;
    };
    stream *s = find(S, a->idx);
    if (s == nullptr)
        return answer(ST_STALE);
    if (a->seq < s->refs_seq)
        return answer(ST_DUPLICATE);
    if (a->seq == 1 && s->refs_seq == 1 && a->offset < s->recv_offset && s->pieces.empty()) {
        // A stream that the HA recovery put back goes on where the client
        // cut the file back to (its own synced offset), below the position
        // the recovery found.
        fs &f = c.srv->namespace_();
        std::lock_guard<std::mutex> fg(f.mu);
        node *n = f.get(s->fileid);
        if (n != nullptr && n->type == T_REG && n->data.size == a->offset)
            s->recv_offset = a->offset;
    }
    // Pieces left by an earlier message go in before the limit is judged.
    if (s->pieces.size() + a->refs.refs_len > MAX_PIECES)
        place(S, *s, c.srv->namespace_());
    if (a->seq != s->refs_seq || a->offset != s->recv_offset || s->pieces.size() + a->refs.refs_len > MAX_PIECES)
        return answer(ST_INVALID);
    // The message is checked whole before any of it is taken.
    std::uint64_t bytes = 0;
    bool in_group = false;
    for (u_int i = 0; i < a->refs.refs_len; i++) {
        const seg_ref_t &ref = a->refs.refs_val[i];
        const std::uint32_t k = kind_of(ref);
        bytes += ref.size;
        if (ref.size == 0 || k > SEG_REF_INLINE || (k == SEG_REF_INLINE && ref.size > SEG_INLINE_MAX_SZ))
            return answer(ST_INVALID);
        if (ref.type != SEG_TYPE_L0)
            continue;
        if (k == SEG_REF_LEFT) {
            if (in_group)
                return answer(ST_INVALID);
            in_group = true;
        } else if (k == SEG_REF_RIGHT) {
            if (!in_group)
                return answer(ST_INVALID);
            in_group = false;
        }
    }
    if (in_group || bytes != a->length)
        return answer(ST_INVALID);
    // The list's checksum, when the client sends one (the appliance asks
    // for checks).
    if (a->refs_crc != 0 && refs_crc(a->refs.refs_val, a->refs.refs_len) != a->refs_crc)
        return answer(ST_BAD_DATA);
    if (c.refuse != 0) {
        // A refusal (fan-out) takes nothing; the client sends the
        // references again under the next sequence number.
        s->refs_seq++;
        S.counts.refused_ref_messages++;
        return answer(c.refuse);
    }
    // The appliance's own fan-out limit: references counted by the span
    // their first byte lies in.
    std::uint64_t span = s->span, span_refs = a->offset < s->span_at ? 0 : s->span_refs, most = 0;
    if (s->fanout_max != 0) {
        if (a->offset < s->span_at)
            span = a->offset / s->t1;
        std::uint64_t at = a->offset;
        for (u_int i = 0; i < a->refs.refs_len; i++) {
            if (at / s->t1 != span) {
                span = at / s->t1;
                span_refs = 0;
            }
            most = std::max(most, ++span_refs);
            at += a->refs.refs_val[i].size;
        }
        if (most > s->fanout_max) {
            s->refs_seq++;
            S.counts.fanout_refusals++;
            return answer(5048);
        }
    }
    // The message's slots are fetched together before they are read.
    for (u_int i = 0; i < a->refs.refs_len; i++)
        if (answered(a->refs.refs_val[i]))
            S.store.prefetch(key_of(a->refs.refs_val[i]));
    std::uint64_t at = a->offset;
    ask left{};
    bool asks = false;
    for (u_int i = 0; i < a->refs.refs_len; i++) {
        const seg_ref_t &ref = a->refs.refs_val[i];
        piece p;
        p.offset = at;
        p.ref = ref;
        if (l0(ref, SEG_REF_INLINE))
            p.bytes.assign(ref.fp.digest, ref.fp.digest + ref.size);
        if (answered(ref)) {
            // One look into the store serves the answer and the placing.
            p.seg = S.store.find(key_of(ref));
            asks = true;
        }
        if (l0(ref, SEG_REF_LEFT)) {
            left = {ref, p.seg != nullptr};
        } else if (answered(ref)) {
            s->unanswered.push_back({ref, p.seg != nullptr});
        } else if (l0(ref, SEG_REF_RIGHT)) {
            // A LEFT is asked for with its right part, once its group is
            // whole: after the group's embedded marker, the order in which
            // the client keeps the group's segments.
            const std::uint32_t whole = std::uint32_t(left.ref.size) + ref.size;
            left.ref.size = static_cast<std::uint16_t>(std::min<std::uint32_t>(whole, SEG_SIZE_MAX));
            s->unanswered.push_back(left);
        }
        s->pieces.push_back(std::move(p));
        at += ref.size;
    }
    s->recv_offset = at;
    if (s->fanout_max != 0) {
        s->span = span;
        s->span_refs = span_refs;
        s->span_at = at;
        S.counts.max_span_refs = std::max(S.counts.max_span_refs, most);
    }
    s->refs_seq++;
    S.counts.refs_received += a->refs.refs_len;
    S.counts.logical_bytes += bytes;
    // References that wait for an answer are placed after the answer's
    // reply (RECV_REFS), while the client anchors its next references:
    // placing them after this reply held up that RECV_REFS. Whatever reads
    // the file places first. The rest now.
    if (!asks)
        place(S, *s, c.srv->namespace_());
    return answer(0);
}

// Fills a RECV_REFS answer from the stream's last one.
int answer_recv(const stream &s, QZP_RECV_REFS3res *r)
{
    if (!s.recv_missing.empty()) {
        const std::size_t n = s.recv_missing.size() * sizeof(seg_ref_t);
        r->refs.refs_val = static_cast<seg_ref_t *>(std::malloc(n));
        if (r->refs.refs_val == nullptr)
            return S_SERVERFAULT;
        std::memcpy(r->refs.refs_val, s.recv_missing.data(), n);
    }
    r->refs.refs_len = static_cast<u_int>(s.recv_missing.size());
    r->refs_pending = s.recv_pending;
    r->refs_window = s.recv_window;
    return 0;
}

int recv_refs(call_ctx &c, QZP_RECV_REFS3args *a, QZP_RECV_REFS3res *r)
{
    c.arg("idx", std::to_string(a->idx));
    c.arg("max_refs", std::to_string(a->max_refs));
    state &S = st_of(*c.srv);
    std::lock_guard<std::recursive_mutex> g(S.mu);
    stream *s = find(S, a->idx);
    int st = 0;
    if (s == nullptr) {
        st = ST_STALE;
    } else if (a->seq != 0 && a->seq == s->recv_seq) {
        st = s->recv_missing.size() > a->max_refs ? ST_INVALID : answer_recv(*s, r);
        S.counts.repeated_recv_answers++;
    } else {
        std::vector<seg_ref_t> miss;
        const std::size_t cap = std::min<std::size_t>(a->max_refs, QZ_XDR_REFS_MAX);
        while (!s->unanswered.empty() && miss.size() < cap) {
            const seg_ref_t ref = s->unanswered.front().ref;
            const bool held = s->unanswered.front().held;
            s->unanswered.pop_front();
            const key_t k = key_of(ref);
            if (held || S.store.find(k) != nullptr || (!S.asked.empty() && S.asked.count(k) != 0)) {
                S.counts.duplicate_refs++;
                continue;
            }
            S.asked.emplace(k, s->idx);
            miss.push_back(ref);
        }
        S.counts.refs_asked += miss.size();
        const std::size_t pending = s->unanswered.size();
        s->recv_seq = a->seq;
        s->recv_missing = std::move(miss);
        s->recv_pending = static_cast<std::uint32_t>(pending);
        s->recv_window = pending < s->ref_limit ? s->ref_limit - static_cast<std::uint32_t>(pending) : 0;
        st = answer_recv(*s, r);
    }
    if (s != nullptr && st == 0) {
        c.arg("missing", std::to_string(r->refs.refs_len));
        place_after_reply(c, S, s->idx);
    }
    r->eno = static_cast<nfsstat3>(st);
    rewrite(c, 61, r);
    return st;
}

int send_segs(call_ctx &c, QZP_SEND_SEGS3args *a, nfsstat3 *r)
{
    c.arg("idx", std::to_string(a->idx));
    c.arg("seq", std::to_string(a->seq));
    c.arg("comp", std::to_string(a->comp_type));
    c.arg("refs", std::to_string(a->refs.refs_len));
    c.arg("data", std::to_string(a->data.data_len));
    c.arg("checked", a->data_crc != 0 && a->refs_crc != 0 ? "1" : "0");
    state &S = st_of(*c.srv);
    std::lock_guard<std::recursive_mutex> g(S.mu);
    auto answer = [&](int st) {
        *r = static_cast<nfsstat3>(st);
        rewrite(c, 62, r);
        return st;
    };
    stream *s = find(S, a->idx);
    if (s == nullptr)
        return answer(ST_STALE);
    if (a->seq < s->segs_seq) {
        S.counts.duplicate_messages++;
        return answer(ST_DUPLICATE);
    }
    if (a->seq != s->segs_seq || a->refs.refs_len == 0)
        return answer(ST_INVALID);
    auto refuse = [&](int st) {
        S.counts.segments_refused += a->refs.refs_len;
        return answer(st);
    };
    std::uint64_t want = 0;
    for (u_int i = 0; i < a->refs.refs_len; i++)
        want += a->refs.refs_val[i].size;
    if (want > s->max_data)
        return refuse(ST_INVALID);
    const auto *wire = reinterpret_cast<const std::uint8_t *>(a->data.data_val);
    if ((a->data_crc != 0 && sim_crc32c(wire, a->data.data_len) != a->data_crc) ||
        (a->refs_crc != 0 && refs_crc(a->refs.refs_val, a->refs.refs_len) != a->refs_crc))
        return refuse(ST_BAD_DATA);
    std::vector<std::uint8_t> plain;
    const std::uint8_t *data = wire;
    switch (static_cast<std::uint32_t>(a->comp_type)) {
    case QZ_LC_NONE:
        if (a->data.data_len != want)
            return refuse(ST_BAD_DATA);
        break;
    case QZ_LC_GZ:
    case QZ_LC_GZFAST:
    case QZ_LC_GZTUNED:
        if (!inflate_exact(wire, a->data.data_len, want, &plain))
            return refuse(ST_BAD_DATA);
        data = plain.data();
        break;
    case QZ_LC_LZ:
    case QZ_LC_SMK: {
        auto decode = static_cast<std::uint32_t>(a->comp_type) == QZ_LC_LZ ? lz_decode : smk_decode;
        const bool ok = decode(wire, a->data.data_len, want, &plain);
        if (!ok || plain.size() != want)
            return refuse(ST_BAD_DATA);
        data = plain.data();
        break;
    }
    default:
        return refuse(ST_BAD_DATA);
    }
    // Every segment must be what its reference names; then all are taken.
    const std::uint8_t *p = data;
    std::vector<std::uint32_t> sums(a->refs.refs_len);
    for (u_int i = 0; i < a->refs.refs_len; i++) {
        const seg_ref_t &ref = a->refs.refs_val[i];
        if (ref.size == 0 || !segment_matches(ref, p, ref.size, s->algo, &sums[i]))
            return refuse(ST_BAD_DATA);
        p += ref.size;
    }
    p = data;
    for (u_int i = 0; i < a->refs.refs_len; i++) {
        const seg_ref_t &ref = a->refs.refs_val[i];
        const key_t k = key_of(ref);
        S.asked.erase(k);
        S.arrived.notify_all();
        auto [seg, fresh] = S.store.insert(k);
        if (fresh) {
            segment &g = *seg;
            g.bytes = std::make_shared<const std::vector<std::uint8_t>>(p, p + ref.size);
            (s->algo == QZ_CKSUM_XOR32 ? g.xr : g.crc) = sums[i];
            (s->algo == QZ_CKSUM_XOR32 ? g.xr_known : g.crc_known) = true;
            S.counts.stored_segments++;
            S.counts.stored_bytes += ref.size;
        }
        p += ref.size;
    }
    s->segs_seq++;
    S.counts.segments_received += a->refs.refs_len;
    S.counts.segment_bytes += want;
    S.counts.segment_wire_bytes += a->data.data_len;
    place(S, *s, c.srv->namespace_());
    return answer(0);
}

int raw_write(call_ctx &c, QZCP_WRITE3args *a, QZP_CLOSE_FILE3res *r)
{
    c.arg("idx", std::to_string(a->idx));
    c.arg("offset", std::to_string(a->offset));
    c.arg("length", std::to_string(a->length));
    state &S = st_of(*c.srv);
    std::lock_guard<std::recursive_mutex> g(S.mu);
    int st = 0;
    stream *s = find(S, a->idx);
    if (s == nullptr) {
        st = ST_STALE;
    } else if (a->offset != s->recv_offset || a->length != a->data.data_len || s->pieces.size() >= MAX_PIECES) {
        st = ST_INVALID;
    } else {
        piece p;
        p.offset = a->offset;
        p.raw = true;
        p.bytes.assign(a->data.data_val, a->data.data_val + a->data.data_len);
        s->pieces.push_back(std::move(p));
        s->recv_offset += a->length;
        S.counts.logical_bytes += a->length;
        S.counts.raw_write_bytes += a->length;
        place(S, *s, c.srv->namespace_());
    }
    r->status = static_cast<nfsstat3>(st);
    rewrite(c, 92, r);
    return st;
}

int close_file(call_ctx &c, QZP_CLOSE_FILE3args *a, QZP_CLOSE_FILE3res *r)
{
    c.arg("close_flags", std::to_string(a->close_flags));
    c.arg("idx", std::to_string(a->idx));
    c.arg("close_offset", std::to_string(a->close_offset));
    state &S = st_of(*c.srv);
    fs &f = c.srv->namespace_();
    std::unique_lock<std::recursive_mutex> g(S.mu);
    int st = 0;
    stream *s = find(S, a->idx);
    if (s != nullptr) {
        place(S, *s, f);
        // Segments this stream's references wait for may still be on their
        // way from another stream that was asked for them: wait a while.
        const std::uint32_t me = s->idx;
        auto others_owe = [&] {
            for (const auto &e : S.asked)
                if (e.second != me)
                    return true;
            return false;
        };
        for (int i = 0; i < 100 && s != nullptr && !s->pieces.empty() && others_owe(); i++) {
            S.arrived.wait_for(g, std::chrono::milliseconds(50));
            if ((s = find(S, a->idx)) != nullptr)
                place(S, *s, f);
        }
    }
    if (s == nullptr) {
        // A close of a file without a stream context is only noted.
        st = (a->close_flags & CLOSE_NO_CONTEXT) != 0 ? 0 : ST_STALE;
    } else {
        if (s->failed_write)
            st = S_IO;
        else if (!s->pieces.empty())
            st = ST_MISSING;
        else if (a->close_offset != s->recv_offset)
            st = ST_INVALID;
        if (st == 0) {
            std::lock_guard<std::mutex> fg(f.mu);
            node *n = f.get(s->fileid);
            if (n == nullptr || n->type != T_REG) {
                st = S_STALE;
            } else {
                // The carried checksum stands for the file while nothing
                // else changed it since the last piece; else it is read.
                const bool carried = s->sum_ok && s->sum_end == a->close_offset && n->data.changes == s->stamp;
                if (n->data.size != a->close_offset)
                    st = f.truncate(n, a->close_offset);
                if (st == S_OK && (a->close_flags & CLOSE_NO_CHECKSUM) == 0 &&
                    (carried ? s->sum : file_checksum(s->algo, n->data, a->close_offset)) != a->stream_chksum)
                    st = ST_BAD_DATA;
                if (st == S_OK)
                    f.touch(n, true, true);
            }
        }
        if (st == 0) {
            S.counts.streams_closed++;
            if ((a->close_flags & CLOSE_KEEP) == 0)
                S.streams.erase(a->idx);
        }
    }
    r->status = static_cast<nfsstat3>(st);
    rewrite(c, 58, r);
    return st;
}

// HA recovery: a failover request is noted with its time; recovery puts
// each named stream back to what the file holds (its synced offset), with
// its sequence numbers restarted, for the client to replay from there.
int ha_recovery(call_ctx &c, HA_RECOVERY3args *a, HA_RECOVERY3res *r)
{
    const std::uint32_t op = static_cast<std::uint32_t>(a->option);
    c.arg("option", std::to_string(op));
    c.arg("files", std::to_string(a->files.files_len));
    state &S = st_of(*c.srv);
    fs &f = c.srv->namespace_();
    std::lock_guard<std::recursive_mutex> g(S.mu);
    r->version = a->version;
    int st = 0;
    if (op == 1) {
        S.failover_time = static_cast<std::uint64_t>(fs::now().sec);
        S.counts.failovers++;
    } else if (op == 2) {
        r->failover_time = S.failover_time;
    } else if (op == 0 || (op >= 3 && op <= 7)) {
        // A begin (0 a stream, 5 an include) puts streams back; done (3, 6)
        // and failed (4, 7) are only noted.
        for (u_int i = 0; (op == 0 || op == 5) && i < a->files.files_len; i++) {
            stream *s = find(S, a->files.files_val[i]);
            if (s == nullptr)
                continue;
            place(S, *s, f);
            const std::uint64_t synced = s->pieces.empty() ? s->recv_offset : s->pieces.front().offset;
            // What it was asked for and never sent, it will be asked again.
            for (auto it = S.asked.begin(); it != S.asked.end();)
                it = it->second == s->idx ? S.asked.erase(it) : std::next(it);
            s->pieces.clear();
            s->unanswered.clear();
            s->right.clear();
            s->right_set = false;
            s->recv_offset = synced;
            s->refs_seq = s->segs_seq = 1;
            s->recv_seq = 0;
            s->recv_missing.clear();
            std::lock_guard<std::mutex> fg(f.mu);
            node *n = f.get(s->fileid);
            if (n != nullptr && n->type == T_REG && n->data.size > synced)
                f.truncate(n, synced);
            S.counts.streams_recovered++;
        }
    } else {
        st = ST_INVALID;
    }
    r->status = static_cast<nfsstat3>(st);
    rewrite(c, 131, r);
    return st;
}

// The include copies into the file on its own; a stream it names moves on
// past the included bytes.
int stream_include(call_ctx &c, void *av, void *rv, const procedure &inner)
{
    auto *a = static_cast<QZP_SYN_WR3args *>(av);
    auto *r = static_cast<QZP_SYN_WR3res *>(rv);
    int st = inner.fn(c, av, rv);
    if (st != 0 || r->status != 0)
        return st;
    state &S = st_of(*c.srv);
    std::lock_guard<std::recursive_mutex> g(S.mu);
    stream *s = find(S, a->stream);
    if (s != nullptr)
        place(S, *s, c.srv->namespace_());
    if (s != nullptr && s->pieces.empty() && a->to_offset == s->recv_offset) {
        s->recv_offset += r->result1;
        S.counts.logical_bytes += r->result1;
        S.counts.include_bytes += r->result1;
    }
    return st;
}

// MARKER_INFO for the named marker format: a record the appliance makes
// for it (one algorithm, no anchoring markers, no inline markers); without
// a format named, the vendor record.
int stream_marker_info(call_ctx &c, void *av, void *rv, const procedure &inner)
{
    auto *a = static_cast<QZP_MARKER_INFO3args *>(av);
    auto *r = static_cast<QZP_MARKER_INFO3res *>(rv);
    state &S = st_of(*c.srv);
    std::unique_lock<std::recursive_mutex> g(S.mu);
    const std::uint32_t algo = S.settings.marker_algo;
    if (algo == 0) {
        g.unlock();
        return inner.fn(c, av, rv);
    }
    // The record has no status: a stream index the appliance does not
    // know is only noted.
    c.arg("idx", std::to_string(a->idx));
    c.arg("open", find(S, a->idx) != nullptr ? "1" : "0");
    std::memset(&r->info, 0, sizeof r->info);
    r->info.qz_marker_algo_flags = static_cast<nfsstat3>(algo);
    r->info.qz_marker_algo_count = 1;
    r->info.qz_anchor_on_marker_algo = static_cast<nfsstat3>(0x1);
    c.arg("algo", std::to_string(algo));
    return 0;
}

// MARKER_STATS of a file with an open stream: the header markers that the
// named format's row counts (layout 2 has seven kind columns a row, the
// older layouts six).
int stream_marker_stats(call_ctx &c, void *av, void *rv, const procedure &inner)
{
    auto *a = static_cast<QZP_MARKER_STATS3args *>(av);
    const int st = inner.fn(c, av, rv);
    state &S = st_of(*c.srv);
    fs &f = c.srv->namespace_();
    std::uint64_t fileid = 0;
    {
        std::lock_guard<std::mutex> fg(f.mu);
        node *n = nullptr;
        if (f.from_fh(fh_val(a->file), fh_len(a->file), &n) != S_OK)
            return st;
        fileid = n->fileid;
    }
    std::lock_guard<std::recursive_mutex> g(S.mu);
    bool open = false;
    for (const auto &e : S.streams)
        open = open || e.second->fileid == fileid;
    const marker_format *mf = format_of(S.settings.marker_algo);
    if (!open || mf == nullptr)
        return st;
    const std::uint32_t cols = a->layout_version == 2 ? 7 : 6;
    const std::uint32_t row = static_cast<std::uint32_t>(__builtin_ctz(mf->flag));
    const std::uint64_t w = std::uint64_t(row) * cols + 1;
    S.counts.marker_stats_calls++;
    if (w < a->marker_counts.marker_counts_len)
        S.counts.markers_reported += a->marker_counts.marker_counts_val[w];
    return st;
}

}  // namespace

std::vector<placed_marker> placed_markers(server &s)
{
    state &S = st_of(s);
    std::lock_guard<std::recursive_mutex> g(S.mu);
    return S.markers;
}

stream_settings get_stream_settings(server &s)
{
    state &S = st_of(s);
    std::lock_guard<std::recursive_mutex> g(S.mu);
    return S.settings;
}

void set_stream_settings(server &s, const stream_settings &v)
{
    state &S = st_of(s);
    std::lock_guard<std::recursive_mutex> g(S.mu);
    S.settings = v;
}

stream_counters stream_counts(server &s)
{
    state &S = st_of(s);
    std::lock_guard<std::recursive_mutex> g(S.mu);
    return S.counts;
}

void set_failover_time(server &s, std::uint64_t t)
{
    state &S = st_of(s);
    std::lock_guard<std::recursive_mutex> g(S.mu);
    S.failover_time = t;
}

std::size_t open_streams(server &s)
{
    state &S = st_of(s);
    std::lock_guard<std::recursive_mutex> g(S.mu);
    return S.streams.size();
}

std::string stream_counts_text(const stream_counters &c)
{
    const std::pair<const char *, std::uint64_t> f[] = {
        {"streams_opened", c.streams_opened},       {"streams_closed", c.streams_closed},
        {"logical_bytes", c.logical_bytes},         {"refs_received", c.refs_received},
        {"duplicate_refs", c.duplicate_refs},       {"refs_asked", c.refs_asked},
        {"segments_received", c.segments_received}, {"segment_bytes", c.segment_bytes},
        {"segment_wire_bytes", c.segment_wire_bytes}, {"segments_refused", c.segments_refused},
        {"duplicate_messages", c.duplicate_messages}, {"raw_write_bytes", c.raw_write_bytes},
        {"include_bytes", c.include_bytes},         {"stored_segments", c.stored_segments},
        {"failovers", c.failovers},                 {"streams_recovered", c.streams_recovered},
        {"stored_bytes", c.stored_bytes},
        {"refused_ref_messages", c.refused_ref_messages}, {"repeated_recv_answers", c.repeated_recv_answers},
        {"fanout_refusals", c.fanout_refusals},     {"max_span_refs", c.max_span_refs},
        {"embedded_markers", c.embedded_markers},   {"foreign_embedded", c.foreign_embedded},
        {"marker_stats_calls", c.marker_stats_calls}, {"markers_reported", c.markers_reported},
    };
    std::string out;
    for (auto &x : f)
        out += (out.empty() ? "" : " ") + std::string(x.first) + "=" + std::to_string(x.second);
    return out;
}

void register_stream_procs(server &s)
{
    {
        // A server made at the address of an earlier one starts afresh.
        std::lock_guard<std::mutex> g(g_states_mu);
        g_states[&s] = std::make_unique<state>();
    }
    auto add = [&s](std::uint32_t num, procedure p) {
        s.register_proc(NFS_PROG, NFS_VERS, num, std::move(p).vendor());
    };
    add(57, make<QZP_OPEN_FILE3args, QZP_OPEN_FILE3res>("NFSPROC3_QZP_OPEN_FILE", xdr_QZP_OPEN_FILE3args,
                                                         xdr_QZP_OPEN_FILE3res, open_file));
    add(59, make<QZP_SEND_REFS3args, nfsstat3>("NFSPROC3_QZP_SEND_REFS", xdr_QZP_SEND_REFS3args, xdr_nfsstat3,
                                                send_refs)
                .refuses());
    add(61, make<QZP_RECV_REFS3args, QZP_RECV_REFS3res>("NFSPROC3_QZP_RECV_REFS", xdr_QZP_RECV_REFS3args,
                                                         xdr_QZP_RECV_REFS3res, recv_refs));
    add(62, make<QZP_SEND_SEGS3args, nfsstat3>("NFSPROC3_QZP_SEND_SEGS", xdr_QZP_SEND_SEGS3args, xdr_nfsstat3,
                                                send_segs));
    add(92, make<QZCP_WRITE3args, QZP_CLOSE_FILE3res>("NFSPROC3_QZCP_WRITE", xdr_QZCP_WRITE3args,
                                                       xdr_QZP_CLOSE_FILE3res, raw_write));
    add(58, make<QZP_CLOSE_FILE3args, QZP_CLOSE_FILE3res>("NFSPROC3_QZP_CLOSE_FILE", xdr_QZP_CLOSE_FILE3args,
                                                           xdr_QZP_CLOSE_FILE3res, close_file));
    add(131, std::move(make<HA_RECOVERY3args, HA_RECOVERY3res>("NFSPROC3_HA_RECOVERY", xdr_HA_RECOVERY3args,
                                                               xdr_HA_RECOVERY3res, ha_recovery))
                 .versions(25));
    s.wrap_proc(55, stream_include);
    s.wrap_proc(73, stream_marker_info);
    s.wrap_proc(74, stream_marker_stats);
}

}  // namespace qzsim
