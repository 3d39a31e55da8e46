// The stream's double: an appliance of its own behind the remote calls,
// and the client core's side of the stream's operations table.
#include "support/qzcl_stream_remote_fake.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>

#include "dedup/stream/qzcl_qzcp_remote.h"
#include "rpc/clnt_async.h"
#include "support/clnt_async_peer.h"
#include "support/qz_marker_params.h"

namespace {

// The handle the stream gets from conn() is the address of this struct read as a qzcl_conn, so nfs
// has to stay at offset zero. The constructor points nfs.caps at the caps member here. The
// outstanding counter goes up in op_rpc_started and down in op_rpc_complete, and op_wait_max reads
// it without the appliance's lock, hence the atomic.
struct fake_conn {
    qzcl_nfs_conn_t nfs; // first: the connection handle
    qzcl_caps_t caps{};
    std::atomic<qz_uint32_t> outstanding{0};
};

// ---- the appliance's own checks ----

qz_uint32_t crc32c_bitwise(qz_uint32_t crc, const qz_uint8_t *p, size_t n)
{
    // A reflected CRC-32C one bit at a time, with no inversion at the start or the end. From a
    // start value of 0 an empty buffer gives 0, and so does any run of zero bytes. The factor 0u -
    // (crc & 1u) is all ones when the low bit is set and zero otherwise, which replaces a branch.
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc;
}

// XOR of the little-endian 32-bit words aligned to the stream's start.
struct xor32 {
    // The position carries over from one add to the next, so a stream cut at odd places sums the
    // same as one passed whole. The bytes 01 02 03 04 05 give 0x04030201 ^ 0x05 = 0x04030204.
    qz_uint64_t len = 0;
    qz_uint32_t sum = 0;
    void add(const qz_uint8_t *p, size_t n)
    {
        for (size_t i = 0; i < n; ++i, ++len)
            sum ^= static_cast<qz_uint32_t>(p[i]) << (8 * (len % 4));
    }
};

// One entry for both algorithms: the CRC when crc is true, the word XOR otherwise. The XOR starts
// at position 0 on each call, so p has to be the start of the segment or stream that the expected
// value covers.
qz_uint32_t checksum_of(const qz_uint8_t *p, size_t n, bool crc)
{
    if (crc)
        return crc32c_bitwise(0, p, n);
    xor32 x;
    x.add(p, n);
    return x.sum;
}

// The digest is SHA-1 over a 16-byte header, the data, and the same header again. The type is the
// header's third word, so equal bytes of two different types get different fingerprints. out must
// have room for 20 bytes.
void sha1_fp(const qz_uint8_t *d, size_t n, qz_uint32_t type, qz_uint8_t out[20])
{
    // The header words are laid down byte by byte, low byte first, so the digest doesn't depend on
    // the host's byte order.
    qz_uint8_t h[16] = {};
    const qz_uint32_t w[4] = {SEG_FP_HDR_WORD0, SEG_FP_HDR_WORD1, type, 0};
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b)
            h[i * 4 + b] = static_cast<qz_uint8_t>(w[i] >> (8 * b));
    EVP_MD_CTX *m = EVP_MD_CTX_new();
    EVP_DigestInit_ex(m, EVP_sha1(), nullptr);
    EVP_DigestUpdate(m, h, 16);
    EVP_DigestUpdate(m, d, n);
    EVP_DigestUpdate(m, h, 16);
    unsigned len = 20;
    EVP_DigestFinal_ex(m, out, &len);
    EVP_MD_CTX_free(m);
}

using fp_key = std::string;
// The key is the raw bytes of the whole fingerprint, checksum included. Size, type and flags of
// the reference are not part of it, which lets recv_refs change a reference's size and still look
// up the same segment.
fp_key key_of(const seg_ref_t &r) { return std::string(reinterpret_cast<const char *>(&r.fp), sizeof(seg_fp_t)); }

// One piece of a stream: a reference or raw bytes.
struct piece {
    // Tells assemble which member to read: bytes when true, ref when false. Raw pieces come from
    // plain writes, included extents and the zeros of a gap.
    bool raw = false;
    seg_ref_t ref{};
    std::vector<qz_uint8_t> bytes;
};

// What the appliance holds of one open stream. Nothing is put together until the close: references
// and raw bytes queue up in pieces in stream order, and the segments they name are looked up in
// the store at the end.
struct astream {
    int file = 0;
    // The next offset the stream will accept. It starts at the profile's start_offset and grows
    // with each accepted message, so data has to come in order.
    qz_uint64_t recv_offset = 0;
    std::vector<piece> pieces;
    // Holds positions in pieces, not pointers, because the vector moves its elements as it grows.
    std::deque<size_t> unanswered; // pieces that use the window
    // A multiset because one missing segment can be asked for more than once before it arrives.
    // Each arrival then strikes out one request.
    std::multiset<fp_key> asked;
    // The number expected on the next segment message, starting at 1. A lower number counts as a
    // duplicate, a higher one as a gap.
    qz_uint32_t next_seg_seq = 1;
    bool closed = false, chk_crc = true, no_dedup = false;
    std::vector<qz_uint8_t> final_bytes;
    qz_uint32_t close_chk = 0;
};

// Encodes in and decodes the result into out, so the fake and the stream exchange what XDR would
// carry and not each other's memory. The decoder may allocate for variable-length fields, so
// arguments with such fields are released with xdr_free after use. The buffer is 6 MiB per thread,
// and an encoding that doesn't fit makes this return false.
template <typename T>
bool roundtrip(xdrproc_t x, T *in, T *out)
{
    static thread_local std::vector<char> buf(6u << 20);
    XDR e;
    xdrmem_create(&e, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    if (!x(&e, in, 0))
        return false;
    const u_int len = xdr_getpos(&e);
    XDR dd;
    xdrmem_create(&dd, buf.data(), len, XDR_DECODE);
    return x(&dd, out, 0);
}

// The generated XDR routines each take their own argument type; the cast gives them the common
// type that roundtrip and xdr_free expect.
template <typename F>
xdrproc_t xp(F *f)
{
    return reinterpret_cast<xdrproc_t>(f);
}

} // namespace

struct qzs_fake::impl {
    qzs_fake *self;
    fake_conn conn;
    std::vector<std::unique_ptr<qzs_file_record>> files;
    qzcl_qzcp_core_ops_t ops{};
    // Recursive because sync_call holds it for its whole run and calls take_rule and send_segs,
    // which take it again. The peer's calls and the test's getters use the same lock.
    mutable std::recursive_mutex mu; // the appliance's state
    // Shared by all streams of this fake, so a segment sent for one file is already present when
    // another file refers to it.
    std::map<fp_key, std::vector<qz_uint8_t>> store;
    std::map<qz_uint32_t, astream> streams;
    // Each successful open takes the next number, so a file opened twice gets two streams and the
    // older one has the lower index.
    qz_uint32_t next_idx = 7;
    std::vector<qzs_rule> rules;
    std::vector<std::string> calls, errors, log;
    std::vector<qz_uint32_t> include_flags, include_seqs; // as the include wrapper sends them
    dl_list_t handed{}; // the pages of the last write, as far as the stream left them
    std::map<std::string, qz_uint64_t> stats;
    qz_uint64_t seg_bytes = 0, seg_msgs = 0, dups = 0, bounces = 0, refs_in = 0;
    // Pages handed out by pages() and not yet freed by op_free_pages; after a test a leftover
    // count shows pages that nobody gave back.
    std::atomic<qz_uint32_t> live{0};
    std::atomic<qz_uint32_t> max_out{0};
    std::unique_ptr<clnt_async_peer> peer;
    bool hold = false;
    // Runs in parallel with held_status: the same position in both describes one withheld reply,
    // so they are filled and swapped together.
    std::vector<qz_uint32_t> held_xids;

    void start_client()
    {
        // The peer comes first because the client needs its address, and on_call is set before the
        // client exists so that no call can arrive without a handler.
        peer = std::make_unique<clnt_async_peer>();
        peer->on_call = [this](clnt_async_peer &p, const clnt_async_peer_call &c) { on_async(p, c); };
        // 100003 and 3 are the program number and version of NFS v3.
        clnt_async_createerr_t ce{};
        conn.nfs.nfs_client = clnt_async_create(peer->addr(), 100003, 3, 30, 0, &ce, 0, 0, nullptr, nullptr, nullptr,
                                                0, nullptr, nullptr);
    }
    // The client goes before the peer it is connected to. Clearing nfs_client makes a later wait
    // report "no client" instead of polling a destroyed one.
    void stop_client()
    {
        if (conn.nfs.nfs_client != nullptr)
            clnt_async_destroy(conn.nfs.nfs_client);
        conn.nfs.nfs_client = nullptr;
        peer.reset();
    }

    // A rule for the procedure, used up by one call; null for none.
    bool take_rule(qz_uint32_t proc, qzs_rule *out)
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        // The first rule added that still has uses left wins, and used-up rules stay in the list
        // with a count of 0. With two rules for 59 of counts 1 and 2, the first call takes the
        // first rule, the next two take the second, and the fourth finds none.
        for (auto &r : rules)
            if (r.proc == proc && r.count > 0) {
                --r.count;
                *out = r;
                return true;
            }
        return false;
    }

    qzs_file_record *file_of_idx(qz_uint32_t idx)
    {
        auto it = streams.find(idx);
        return it == streams.end() ? nullptr : files[it->second.file].get();
    }

    // SEND_SEGS, both paths: the status.
    qz_uint32_t send_segs(const QZP_SEND_SEGS3args &a)
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        auto it = streams.find(a.idx);
        if (it == streams.end())
            return 9;
        astream &s = it->second;
        // A message at or below the last accepted number is answered with 17 and only counted.
        // With next_seg_seq at 4, message 3 is a duplicate, 4 is taken, and 5 is a gap recorded as
        // an error.
        if (a.seq < s.next_seg_seq) {
            ++dups;
            return 17;
        }
        if (a.seq > s.next_seg_seq) {
            errors.push_back("send_segs gap " + std::to_string(a.seq));
            return 5083;
        }
        // The references give the uncompressed sizes, so their sum is the exact length the payload
        // must have after decoding.
        qz_uint64_t want = 0;
        for (u_int i = 0; i < a.refs.refs_len; ++i)
            want += a.refs.refs_val[i].size;
        std::vector<qz_uint8_t> data(want);
        const auto *src = reinterpret_cast<const qz_uint8_t *>(a.data.data_val);
        const qz_uint32_t type = static_cast<qz_uint32_t>(a.comp_type);
        // Checked on the bytes as they came, before any decompression, and only when the
        // capability bit is on. Without the bit data_crc is not looked at.
        if ((conn.caps.cap_flags & 0x80u) != 0 && crc32c_bitwise(0, src, a.data.data_len) != a.data_crc) {
            errors.push_back("data crc");
            return 5011;
        }
        if (type == QZ_LC_NONE) {
            if (a.data.data_len != want) {
                errors.push_back("plain length");
                return 5011;
            }
            std::memcpy(data.data(), src, want);
        } else if (type == 3 || type == 5 || type == 6) {
            // uncompress takes the room available in out and leaves the length produced there. A
            // stream that ends short is refused as well as one that fails, since the segments are
            // cut by position afterwards.
            uLongf out = static_cast<uLongf>(want);
            if (uncompress(data.data(), &out, src, a.data.data_len) != Z_OK || out != want) {
                errors.push_back("inflate");
                return 5011;
            }
        } else {
            // lz and smk: the library's decoder (see the header).
            dl_list_t l;
            // The decoder writes to a list of pages, so a single page on the stack is made to
            // point at data and the output lands there directly. Neither the page nor its buffer
            // is allocated, so the list must not be passed to op_free_pages.
            dl_init(&l);
            qz_page_t pg{};
            pg.data = data.data();
            pg.size = static_cast<qz_uint32_t>(want);
            dl_enqueue(&l, &pg.dlink);
            qz_pointer_t dst;
            qz_page_pointer_init(&dst, &l);
            if (_qzlc_decompress_data_intern(type, QZLC_ENC_NONE_ARG, src, nullptr, a.data.data_len, &dst,
                                             static_cast<qz_uint32_t>(want), 0) != nullptr) {
                errors.push_back("decode");
                return 5011;
            }
        }
        // The segments lie back to back in the order of the references; at is the start of the
        // current one. Sizes of 4096 and 8192 put the second segment at 4096 and end at 12288,
        // which is want.
        size_t at = 0;
        for (u_int i = 0; i < a.refs.refs_len; ++i) {
            const seg_ref_t &r = a.refs.refs_val[i];
            qz_uint8_t dg[20];
            // The fingerprint is computed again from the decoded bytes, so a wrong size, type or
            // order in the references shows up here as well as damaged data.
            sha1_fp(data.data() + at, r.size, r.type, dg);
            // The flag on a reference can ask for the CRC even in a stream whose own algorithm is
            // the XOR; a CRC stream uses it for all its segments.
            const bool crc = (r.flags & SEG_REF_CHKSUM_CRC32C) != 0 || s.chk_crc;
            if (std::memcmp(dg, r.fp.digest, 20) != 0 || checksum_of(data.data() + at, r.size, crc) != r.fp.chksum) {
                errors.push_back("fingerprint of send_segs #" + std::to_string(a.seq));
                return 5011;
            }
            // A normal stream may send only what recv_refs has asked for. With deduplication
            // switched off at open there need be no request, but one that exists is still struck
            // out.
            auto ak = s.asked.find(key_of(r));
            if (ak == s.asked.end() && s.no_dedup) {
                // Every segment of a stream without deduplication is sent.
            } else if (ak == s.asked.end()) {
                errors.push_back("segment not asked for");
                return 5042;
            } else {
                // Erasing through the iterator removes one request. Erasing by key would drop all
                // requests for the segment, and a second copy on its way would be refused as not
                // asked for.
                s.asked.erase(ak);
            }
            store[key_of(r)].assign(data.begin() + long(at), data.begin() + long(at + r.size));
            at += r.size;
        }
        // These count accepted messages, and the bytes are the uncompressed ones. The sequence
        // number moves on here alone, so a message refused earlier can come again under the same
        // number.
        seg_bytes += want;
        ++seg_msgs;
        ++s.next_seg_seq;
        return 0;
    }

    void on_async(clnt_async_peer &p, const clnt_async_peer_call &c)
    {
        // Segments are the one thing the stream may send over the asynchronous client; another
        // procedure gets an error status, so the caller still has its reply.
        if (c.proc != 62) {
            p.reply(c.xid, clnt_async_peer::u32(10004));
            return;
        }
        QZP_SEND_SEGS3args a{};
        XDR x;
        // Decoding only reads the buffer, which is why the const may be cast away.
        xdrmem_create(&x, reinterpret_cast<char *>(const_cast<uint8_t *>(c.args.data())),
                      static_cast<u_int>(c.args.size()), XDR_DECODE);
        // The answer when the arguments can't be decoded; otherwise send_segs replaces it.
        qz_uint32_t st = 10001;
        if (xdr_QZP_SEND_SEGS3args(&x, &a))
            st = send_segs(a);
        // Runs after a failed decode too, since a decoder can stop after it has allocated some of
        // the fields.
        xdr_free(xp(xdr_QZP_SEND_SEGS3args), reinterpret_cast<char *>(&a));
        qzs_rule r;
        {
            std::lock_guard<std::recursive_mutex> g(mu);
            // The "a" tells these entries in the call list from the synchronous resends, which are
            // listed as plain "62".
            calls.push_back("62a");
            // A rule is used only on a message that was accepted, and by then its segments are
            // stored and the number has moved on. If message 3 is answered with the rule's status,
            // a resend of 3 gets 17 as a duplicate.
            if (st == 0 && take_rule(62, &r))
                st = r.status;
            // The message has been processed and only its reply waits, so the client goes on
            // counting the call as outstanding until hold_async(false) sends the status kept here.
            if (hold) {
                held_xids.push_back(c.xid);
                held_status.push_back(st);
                return;
            }
        }
        // Sent after the lock is released, so the peer's own work is not done under the
        // appliance's lock.
        p.reply(c.xid, clnt_async_peer::u32(st));
    }
    std::vector<qz_uint32_t> held_status;

    // The missing references of the next answer.
    void recv_refs(astream &s, qz_uint32_t max, QZP_RECV_REFS3res *res, std::vector<seg_ref_t> &out)
    {
        // References whose segments are already stored are taken off the queue without using up
        // max. The loop ends when max missing ones are found or the queue is empty, so a short or
        // empty answer can still clear many references.
        while (!s.unanswered.empty() && out.size() < max) {
            const size_t i = s.unanswered.front();
            s.unanswered.pop_front();
            seg_ref_t r = s.pieces[i].ref;
            // An L0 segment cut in two is stored whole under one fingerprint, so the request has
            // to name the full size. A left part of 3000 bytes followed by a right part of 1096 is
            // asked for as 4096. The first right part after it in stream order is taken as its
            // partner.
            if (seg_ref_kind(&r) == SEG_REF_LEFT && r.type == SEG_TYPE_L0) {
                for (size_t j = i + 1; j < s.pieces.size(); ++j)
                    if (seg_ref_kind(&s.pieces[j].ref) == SEG_REF_RIGHT) {
                        r.size = static_cast<qz_uint16_t>(r.size + s.pieces[j].ref.size);
                        break;
                    }
            }
            // A missing segment goes into the answer for each reference to it, even while an
            // earlier request is still open, and each time one more entry is added to asked.
            const fp_key k = key_of(r);
            if (store.count(k) == 0 && s.asked.count(k) == 0) {
                s.asked.insert(k);
                out.push_back(r);
            } else if (store.count(k) == 0) {
                s.asked.insert(k);
                out.push_back(r);
            }
        }
        // The window is what the client may still send before it must collect answers. A limit of
        // 100 with 30 references pending leaves 70.
        res->refs_pending = static_cast<qz_uint32_t>(s.unanswered.size());
        res->refs_window = profile().server_ref_limit - res->refs_pending;
    }
    const qzs_profile &profile() const { return self->profile; }

    // Builds the file's bytes from the pieces in order. If a segment is not in the store, ok turns
    // false and what was built so far comes back, so the caller must look at ok first.
    std::vector<qz_uint8_t> assemble(astream &s, bool *ok)
    {
        std::vector<qz_uint8_t> f;
        *ok = true;
        // The tail of the last split L0 segment, kept from its left reference until the right one
        // comes. Raw bytes between the two parts stay between them in the result.
        std::vector<qz_uint8_t> right;
        for (size_t i = 0; i < s.pieces.size(); ++i) {
            const piece &p = s.pieces[i];
            if (p.raw) {
                f.insert(f.end(), p.bytes.begin(), p.bytes.end());
                continue;
            }
            const qz_uint32_t k = seg_ref_kind(&p.ref);
            // An inline reference carries its bytes in the digest field itself, so size is their
            // length and the store is not consulted.
            if (k == SEG_REF_INLINE) {
                f.insert(f.end(), p.ref.fp.digest, p.ref.fp.digest + p.ref.size);
                continue;
            }
            // Must come before the store lookup: the bytes of a right part were fetched with the
            // left part and are waiting in right.
            if (k == SEG_REF_RIGHT && p.ref.type == SEG_TYPE_L0) {
                f.insert(f.end(), right.begin(), right.end());
                continue;
            }
            auto it = store.find(key_of(p.ref));
            if (it == store.end()) {
                *ok = false;
                return f;
            }
            // ref.size is the length of the left part, not of the stored segment. With 4096 bytes
            // stored and a size of 3000, 3000 bytes go out now and 1096 wait for the right
            // reference.
            if (k == SEG_REF_LEFT && p.ref.type == SEG_TYPE_L0) {
                f.insert(f.end(), it->second.begin(), it->second.begin() + p.ref.size);
                right.assign(it->second.begin() + p.ref.size, it->second.end());
            } else {
                f.insert(f.end(), it->second.begin(), it->second.end());
            }
        }
        return f;
    }

    qz_err_t *sync_call(qzcl_nfs_stub_t stub, void *args, enum clnt_stat *st, void *res);
};

namespace {
// The functions in the operations table are plain C pointers without a context argument, so they
// find their fake here. That allows one fake at a time; the constructor sets it and the destructor
// clears it.
qzs_fake *g_fake = nullptr;

qzs_fake::impl *D() { return g_fake->d.get(); }
// The stream sees a file as an opaque handle, which is the address of its record; file() does the
// opposite cast.
qzs_file_record *R(struct qzcl_file *f) { return reinterpret_cast<qzs_file_record *>(f); }

// The table of pointers filled in by add_file. The stream reads and writes the file's state
// through it, so the record's values change without a call to the fake.
const qzcl_qzcp_file_fields_t *op_fields(struct qzcl_file *f) { return &R(f)->ff; }
const char *op_host(struct qzcl_conn *) { return "qzs1.example"; }
void op_log(struct qzcl_conn *, int level, const char *text)
{
    // The log, the counters and the call list can be read by the test while the stream adds to
    // them, so each function that changes them takes the lock.
    std::lock_guard<std::recursive_mutex> g(D()->mu);
    D()->log.push_back(std::to_string(level) + " " + text);
}
void op_set_current(struct qzcl_conn *, struct qzcl_file *) {}
void op_stream_open(struct qzcl_conn *, int) {}
void op_store_mi(struct qzcl_conn *, const qzp_marker_info *) {}
void op_stat_add(struct qzcl_conn *, const char *name, qz_uint64_t v)
{
    std::lock_guard<std::recursive_mutex> g(D()->mu);
    D()->stats[name] += v;
}
void op_stat_set(struct qzcl_conn *, const char *name, qz_uint64_t v)
{
    std::lock_guard<std::recursive_mutex> g(D()->mu);
    D()->stats[name] = v;
}
qz_err_t *op_max_rpcs(struct qzcl_conn *, qz_uint32_t n)
{
    D()->conn.nfs.max_outstanding = n;
    return nullptr;
}
void op_rpc_started(struct qzcl_conn *)
{
    // Keeps a high-water mark without the lock. When another thread changes max_out first, the
    // failed exchange reloads seen, and the loop stops once the mark is at least this thread's
    // count.
    const qz_uint32_t now = ++D()->conn.outstanding;
    qz_uint32_t seen = D()->max_out.load();
    while (now > seen && !D()->max_out.compare_exchange_weak(seen, now)) {
    }
}
// Lowers the connection's count only. The file's own async_pending is separate, and op_wait_all
// looks at that one.
void op_rpc_complete(struct qzcl_file *, struct qzcl_conn *) { D()->conn.outstanding--; }
void op_pending_zero(struct qzcl_file *) {}

// Polling is what delivers the replies, so the waiting thread has to do it itself. A condition
// that doesn't come true within two seconds ends in an error, so a lost reply fails the test
// instead of hanging it.
qz_err_t *poll_until(const std::function<bool()> &done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!done()) {
        // Read again on each round, because a bounce can replace the client in the middle of a
        // wait.
        CLIENT *cl = D()->conn.nfs.nfs_client;
        if (cl == nullptr)
            return qz_err_fmt(QZ_ERR_IO, "no client");
        if (qz_err_t *e = clnt_async_poll(cl, 0, 20))
            return qz_err_fmt(QZ_ERR_IO, "poll failed: %s", qz_errstr(e));
        if (std::chrono::steady_clock::now() > end)
            return qz_err_fmt(QZ_ERR_IO, "wait without end");
    }
    return nullptr;
}
qz_err_t *op_wait_all(struct qzcl_file *f)
{
    return poll_until([f] { return __atomic_load_n(&R(f)->async_pending, __ATOMIC_SEQ_CST) == 0; });
}
qz_err_t *op_wait_max(struct qzcl_file *)
{
    // Returns while there is still room for a few more calls. Were the limit 10, it would wait at
    // 7 outstanding (7 + 3 is not below 10) and return at 6.
    return poll_until([] { return D()->conn.outstanding.load() + 3 < QZCL_QZCP_MAX_RPCS; });
}
// One round of polling with no condition: it can return without error although no reply came in,
// so the caller has to test its own state and call again.
qz_err_t *op_wait_one(struct qzcl_conn *)
{
    CLIENT *cl = D()->conn.nfs.nfs_client;
    if (cl == nullptr)
        return qz_err_fmt(QZ_ERR_IO, "no client");
    if (qz_err_t *e = clnt_async_poll(cl, 0, 20))
        return qz_err_fmt(QZ_ERR_IO, "poll failed: %s", qz_errstr(e));
    return nullptr;
}
void op_free_pages(dl_list_t *l)
{
    // The pages must be those of pages(), as buffer and page are deleted the way they were
    // allocated there. An emptied list ends the loop at once, so a second call on it changes
    // nothing.
    while (dl_elem_t *e = _dl_dequeue(l)) {
        qz_page_t *pg = qz_page_from_elem(e);
        delete[] pg->data;
        delete pg;
        D()->live--;
    }
}
qz_uint32_t op_free_bufs(struct qzcl_file *f) { return R(f)->free_bufs; }
qz_uint32_t op_max_bufs(struct qzcl_file *) { return 776; }
qz_err_t *op_redirect(struct qzcl_conn **, const qzcl_fh_t *, const char *)
{
    std::lock_guard<std::recursive_mutex> g(D()->mu);
    // Leaves the connection as it is and just records the call, so a test can see that a redirect
    // was asked for.
    D()->calls.push_back("redirect");
    return nullptr;
}
qz_err_t *op_resolve(struct qzcl_conn *) { return nullptr; }
qz_err_t *op_ha_fss(struct qzcl_file *) { return nullptr; }
void op_ha_point(struct qzcl_file *, qz_uint64_t) {}
qz_err_t *op_ha_sync(struct qzcl_file *) { return nullptr; }
void op_park(struct qzcl_file *, dl_list_t *) {}
qz_uint32_t op_sse2() { return 1; }
void op_pools(qz_pool_t **a, qz_pool_t **b)
{
    *a = nullptr;
    *b = nullptr;
}
qz_uint32_t op_limit() { return 64; }
} // namespace

qzs_fake *qzs_current(void) { return g_fake; }

qzs_fake::qzs_fake(const qzs_profile &p) : profile(p), d(std::make_unique<impl>())
{
    // Set before the operations are registered, since those functions reach the fake through it.
    g_fake = this;
    d->self = this;
    // Clears just the C struct, not the members beside it, and has to precede the mutex and the
    // other fields that are set up in it. It also leaves nfs_client null until start_client
    // creates one.
    std::memset(&d->conn.nfs, 0, sizeof(d->conn.nfs));
    qz_mutex_init(&d->conn.nfs.async_mutex, "qzcl async conn 0 mutex");
    d->conn.caps.cap_flags = p.caps;
    d->conn.nfs.caps = &d->conn.caps;
    d->conn.nfs.qzr_max_version = p.version;
    d->conn.nfs.conn_timeout = 30;
    d->conn.nfs.server_flags = p.scale_out ? 0x2u : 0u;
    d->start_client();
    // The table lives in impl, so the pointer registered below stays valid until the destructor
    // withdraws it.
    qzcl_qzcp_core_ops_t &o = d->ops;
    o.magic = QZCL_QZCP_CORE_OPS_MAGIC;
    o.file_fields = op_fields;
    o.host_text = op_host;
    o.log_qzr = op_log;
    o.set_current_file = op_set_current;
    o.set_stream_open = op_stream_open;
    o.store_marker_info = op_store_mi;
    o.conn_stat_add = op_stat_add;
    o.conn_stat_set = op_stat_set;
    o.set_conn_max_rpcs = op_max_rpcs;
    o.rpc_started = op_rpc_started;
    o.rpc_complete = op_rpc_complete;
    o.async_pending_zero = op_pending_zero;
    o.wait_all_rpcs = op_wait_all;
    o.wait_max_rpcs = op_wait_max;
    o.wait_for_rpc = op_wait_one;
    o.free_pages = op_free_pages;
    o.free_bufs = op_free_bufs;
    o.ha_max_file_bufs = op_max_bufs;
    o.referral_redirect = op_redirect;
    o.resolve_current_file = op_resolve;
    o.ha_fss_sync_after_recovery = op_ha_fss;
    o.ha_sync_point = op_ha_point;
    o.ha_sync_file = op_ha_sync;
    o.ha_park_pages = op_park;
    o.ha_unpark_pages = op_park;
    o.sse2 = op_sse2;
    o.marker_pools = op_pools;
    o.open_file_limit = op_limit;
    qzcl_qzcp_core_ops_register(&o);
    // File 0 exists from the start, so a test with a single file need not add one.
    add_file("/data/col1/su1/f0");
}

qzs_fake::~qzs_fake()
{
    // The order matters from here on. Pages and streams are released while the operations, the
    // client and g_fake still exist, because cleanup may call back into them. Then the client
    // goes, then the mutex in its connection, and g_fake is cleared last.
    op_free_pages(&d->handed);
    for (size_t i = 0; i < d->files.size(); ++i) {
        qzcl_qzcp_cleanup(file(int(i)));
        // Freed after the stream's cleanup, since the stream reaches the marker context through
        // the file's fields until then.
        if (d->files[i]->marker != nullptr)
            qz_marker_ctx_free(d->files[i]->marker);
    }
    d->stop_client();
    qz_mutex_destroy(&d->conn.nfs.async_mutex);
    qzcl_qzcp_core_ops_register(nullptr);
    g_fake = nullptr;
}

int qzs_fake::add_file(const std::string &path)
{
    auto r = std::make_unique<qzs_file_record>();
    r->path = path;
    r->fh.len = 8;
    const int i = int(d->files.size());
    // The handle is seven letters and the file's index in the eighth byte. Open finds the file by
    // comparing handles, so they stay distinct for indexes 0 to 255.
    std::memcpy(r->fh.data, "qzsfile", 7);
    r->fh.data[7] = static_cast<qz_uint8_t>(i);
    // The fields point into the record on the heap. The vector holds owning pointers, so adding
    // more files doesn't move the records and the addresses stay good.
    qzcl_qzcp_file_fields_t &f = r->ff;
    f.fh = &r->fh;
    // Points into the record's own string, so path must not be changed after this.
    f.path = r->path.c_str();
    f.open_flags = &r->open_flags;
    f.open_state = &r->open_state;
    f.qzcp_ctx = &r->qzcp_ctx;
    f.last_error = &r->last_error;
    f.ha_on = &r->ha_on;
    f.ha_state = &r->ha_state;
    f.ha_owner = &r->ha_owner;
    f.ha_failover_cnt = &r->ha_failover_cnt;
    f.ha_synced_offset = &r->ha_synced;
    f.async_pending_count = &r->async_pending;
    f.marker_ctx = &r->marker;
    f.marker_stats = &r->mstats;
    f.recorded_size = &r->recorded_size;
    f.fss_value = &r->fss;
    f.fixed_block_units = &r->fbu;
    f.keep_open = &r->keep_open;
    f.reentry_flag = &r->reentry_flag;
    f.reentry_count = &r->reentry_count;
    f.stats_total = r->st_total;
    f.stats_running = r->st_run;
    f.saved_chksum = &r->saved_chksum;
    f.include_stream = &r->include_stream;
    f.include_seq = &r->include_seq;
    d->files.push_back(std::move(r));
    return i;
}

struct qzcl_conn *qzs_fake::conn() { return reinterpret_cast<struct qzcl_conn *>(&d->conn); }
struct qzcl_file *qzs_fake::file(int i) { return reinterpret_cast<struct qzcl_file *>(d->files[size_t(i)].get()); }
qzs_file_record *qzs_fake::rec(int i) { return d->files[size_t(i)].get(); }
qzcl_fh_t *qzs_fake::fh(int i) { return &d->files[size_t(i)]->fh; }
qzcl_qzcp_ctx_t *qzs_fake::ctx(int i) { return static_cast<qzcl_qzcp_ctx_t *>(rec(i)->qzcp_ctx); }

// Cuts the data into 32 KiB pages on the list that impl owns. The returned list is valid until the
// next call, which frees whatever the stream left on it.
dl_list_t *qzs_fake::pages(const std::vector<qz_uint8_t> &data)
{
    // Pages a refused write left with the caller go back first.
    dl_list_t &l = d->handed;
    op_free_pages(&l);
    dl_init(&l);
    size_t at = 0;
    // A do-while, so that empty data still gives one page. 40000 bytes make two pages, the second
    // with 7232 bytes of data and 25536 of filler.
    do {
        auto *pg = new qz_page_t{};
        pg->data = new qz_uint8_t[32768];
        pg->size = 32768;
        const size_t n = std::min<size_t>(32768, data.size() - at);
        if (n != 0)
            std::memcpy(pg->data, data.data() + at, n);
        // The rest of the page is filled with 0xEE, so bytes read past the given length differ
        // from zeros and from an uninitialised page.
        std::memset(pg->data + n, 0xEE, 32768 - n);
        at += n;
        dl_enqueue(&l, &pg->dlink);
        d->live++;
    } while (at < data.size());
    return &l;
}

qz_err_t *qzs_fake::open(int i, qz_uint32_t flags)
{
    // The stream also reads the flags through the file's fields, so the record has to have them
    // before the open.
    rec(i)->open_flags = flags;
    // The open takes the address of a connection pointer; a local one is passed, so a change to it
    // ends with this call.
    struct qzcl_conn *c = conn();
    return qzcl_qzcp_open(&c, fh(i), file(i), flags);
}

qz_err_t *qzs_fake::write(const std::vector<qz_uint8_t> &data, qz_uint64_t offset, int i, qz_uint32_t *written)
{
    // Starts at 0 and is copied out even when the write fails, so the caller sees how much was
    // taken before the error.
    qz_uint32_t w = 0;
    qz_err_t *e = qzcl_qzcp_pwrite(conn(), file(i), pages(data), static_cast<qz_uint32_t>(data.size()), offset, &w);
    if (written != nullptr)
        *written = w;
    return e;
}

qz_err_t *qzs_fake::close(int i, qz_uint32_t keep) { return qzcl_qzcp_close(conn(), file(i), keep); }

void qzs_fake::add_rule(const qzs_rule &r)
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    d->rules.push_back(r);
}

// Switching the hold off sends the withheld replies in the order their calls came in. They are
// taken out under the same lock that clears the flag, so a call arriving meanwhile is either in
// the lists or answered directly.
void qzs_fake::hold_async(bool hold)
{
    std::vector<qz_uint32_t> xids, sts;
    {
        std::lock_guard<std::recursive_mutex> g(d->mu);
        d->hold = hold;
        if (!hold) {
            xids.swap(d->held_xids);
            sts.swap(d->held_status);
        }
    }
    for (size_t i = 0; i < xids.size(); ++i)
        d->peer->reply(xids[i], clnt_async_peer::u32(sts[i]));
}

void qzs_fake::drop_connection()
{
    // Under the lock: a bounce on the writer's thread replaces the peer.
    std::lock_guard<std::recursive_mutex> g(d->mu);
    if (d->peer)
        d->peer->close_conn();
}

std::vector<qz_uint8_t> qzs_fake::file_bytes(int i)
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    // A file opened more than once has several streams, and the map runs by index, so the earliest
    // closed one is used. An empty result can mean an empty file or no closed stream; closed()
    // tells them apart.
    for (auto &[idx, s] : d->streams)
        if (s.file == i && s.closed)
            return s.final_bytes;
    return {};
}
bool qzs_fake::closed(int i)
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    for (auto &[idx, s] : d->streams)
        if (s.file == i && s.closed)
            return true;
    return false;
}
// The checksum the appliance computed itself from the assembled bytes, not the one the client
// sent. It is 0 when no stream of the file is closed.
qz_uint32_t qzs_fake::close_checksum(int i)
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    for (auto &[idx, s] : d->streams)
        if (s.file == i && s.closed)
            return s.close_chk;
    return 0;
}
// Read under the lock: a test thread watches them while the peer's thread counts.
qz_uint64_t qzs_fake::segs_received_bytes() const
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->seg_bytes;
}
qz_uint64_t qzs_fake::segs_messages() const
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->seg_msgs;
}
qz_uint64_t qzs_fake::refs_received() const
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->refs_in;
}
qz_uint64_t qzs_fake::duplicates() const
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->dups;
}
// Returns a copy taken under the lock, as do the other list getters, so the caller can walk it
// while the stream keeps running.
std::vector<std::string> qzs_fake::calls() const
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->calls;
}
std::vector<qz_uint32_t> qzs_fake::include_flags() const
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->include_flags;
}
std::vector<qz_uint32_t> qzs_fake::include_seqs() const
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->include_seqs;
}
std::vector<std::string> qzs_fake::errors() const
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->errors;
}
// A counter the stream has never touched reads as 0, the same as one set to 0.
qz_uint64_t qzs_fake::stat(const std::string &name) const
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    auto it = d->stats.find(name);
    return it == d->stats.end() ? 0 : it->second;
}
qz_uint64_t qzs_fake::bounces() const { return d->bounces; }
qz_uint32_t qzs_fake::max_outstanding() const { return d->max_out.load(); }
std::vector<std::string> qzs_fake::log_lines() const
{
    std::lock_guard<std::recursive_mutex> g(d->mu);
    return d->log;
}
qz_uint32_t qzs_fake::live_pages() const { return d->live.load(); }

// ---- the synchronous procedures ----

qz_err_t *qzs_fake::impl::sync_call(qzcl_nfs_stub_t stub, void *args, enum clnt_stat *st, void *res)
{
    // Held for the whole procedure, so a test thread or the peer's thread never sees one half
    // done. The transport is reported as successful from the start; failures the appliance wants
    // to show travel in the status of the result.
    std::lock_guard<std::recursive_mutex> g(mu);
    *st = RPC_SUCCESS;
    // Records the call before looking for a rule, so the list also has the calls that no rule
    // touched.
    auto rule = [&](qz_uint32_t proc, qzs_rule *r) {
        calls.push_back(std::to_string(proc));
        return take_rule(proc, r);
    };
    qzs_rule r{};
    // The stub's address identifies the procedure. Each branch decodes its own copy of the
    // arguments, acts on it, and encodes the result back into res.
    if (stub == qzcl_nfs_stub(nfsproc3_qzp_open_file_3)) {
        QZP_OPEN_FILE3args a{};
        roundtrip(xp(xdr_QZP_OPEN_FILE3args), static_cast<QZP_OPEN_FILE3args *>(args), &a);
        QZP_OPEN_FILE3res o{};
        const qzs_profile &p = profile();
        // A rule refuses the open: no stream is created and no index is used up.
        if (rule(57, &r)) {
            o.status = static_cast<nfsstat3>(r.status);
        } else {
            // Stays -1 when no file has this handle, and such a stream is not found by the getters
            // that search by file.
            int fi = -1;
            for (size_t i = 0; i < self->d->files.size(); ++i)
                if (files[i]->fh.len == a.file.data.data_len &&
                    std::memcmp(files[i]->fh.data, a.file.data.data_val, a.file.data.data_len) == 0)
                    fi = int(i);
            const qz_uint32_t idx = next_idx++;
            astream &s = streams[idx];
            s.file = fi;
            // What lies before start_offset counts as already held, so the first references must
            // begin exactly there.
            s.recv_offset = p.start_offset;
            // Algorithm 2 is the CRC for this fake; another value selects the word XOR.
            s.chk_crc = p.chksum_algo == 2;
            s.no_dedup = (a.open_flags & QZCL_OF_NO_DEDUP) != 0;
            o.protocol_version = static_cast<nfsstat3>(p.qzcp_version);
            o.server_max_refs = p.server_ref_limit;
            o.anchor_version = p.anchor_version;
            o.comp_type = static_cast<nfsstat3>(p.comp_type);
            o.max_data = p.max_data;
            o.seg_min = p.seg_min;
            o.seg_avg = p.seg_avg;
            o.seg_max = p.seg_max;
            o.anchor_size = p.anchor_size;
            o.t1_seg_size = p.restart_interval;
            o.idx = idx;
            o.t1_fanout_max = p.t1_fanout_max;
            o.max_refs_per_send = p.max_refs_per_send;
            o.start_offset = p.start_offset;
            o.chksum_algo = static_cast<nfsstat3>(p.chksum_algo);
            o.prior_chksum = p.prior_chksum;
            o.reentry = static_cast<nfsstat3>(p.reentry);
        }
        xdr_free(xp(xdr_QZP_OPEN_FILE3args), reinterpret_cast<char *>(&a));
        roundtrip(xp(xdr_QZP_OPEN_FILE3res), &o, static_cast<QZP_OPEN_FILE3res *>(res));
        return nullptr;
    }
    if (stub == qzcl_nfs_stub(nfsproc3_qzp_send_refs_3)) {
        QZP_SEND_REFS3args a{};
        roundtrip(xp(xdr_QZP_SEND_REFS3args), static_cast<QZP_SEND_REFS3args *>(args), &a);
        nfsstat3 out = static_cast<nfsstat3>(0);
        const bool ruled = rule(59, &r);
        // Raising the generation makes the stream see a reconnect during this call, whether or not
        // the references were applied.
        if (ruled && r.bump_reconnect)
            __atomic_add_fetch(&conn.nfs.reconnect_gen, 1, __ATOMIC_SEQ_CST);
        // Without applied the rule answers alone and the stream stays as it was. With it the
        // references are taken in below and the status is returned afterwards, like a request that
        // was carried out although its caller was told of a failure.
        if (ruled && !r.applied) {
            out = static_cast<nfsstat3>(r.status);
        } else if (streams.count(a.idx) == 0) {
            out = static_cast<nfsstat3>(9);
        } else {
            astream &s = streams[a.idx];
            qz_uint64_t bytes = 0;
            for (u_int i = 0; i < a.refs.refs_len; ++i)
                bytes += a.refs.refs_val[i].size;
            if ((static_cast<qz_uint32_t>(a.flags) & 1u) != 0 && a.offset > s.recv_offset) {
                // A restart further on: the bytes between read as zeros.
                piece gap;
                // With 1000 bytes received and a restart at 5000, a raw piece of 4000 zeros is
                // added and recv_offset becomes 5000, so the offset check below then holds.
                gap.raw = true;
                gap.bytes.assign(a.offset - s.recv_offset, 0);
                s.pieces.push_back(gap);
                s.recv_offset = a.offset;
            }
            // References must start where the stream stands, and the stated length must be the sum
            // of their sizes; otherwise none of them is added.
            if (a.offset != s.recv_offset || a.length != bytes) {
                errors.push_back("send_refs offset " + std::to_string(a.offset) + " for " +
                                 std::to_string(s.recv_offset));
                out = static_cast<nfsstat3>(5008);
            } else {
                for (u_int i = 0; i < a.refs.refs_len; ++i) {
                    piece pc;
                    pc.ref = a.refs.refs_val[i];
                    s.pieces.push_back(pc);
                    ++refs_in;
                    const qz_uint32_t k = seg_ref_kind(&pc.ref);
                    // Picks the references that use the window and need an answer. An L0 right
                    // part needs none because its bytes come with the left part, and inline bytes
                    // are already here.
                    if (pc.ref.type != SEG_TYPE_L0 || k == SEG_REF_FULL || k == SEG_REF_LEFT || k == SEG_REF_EMBEDDED)
                        s.unanswered.push_back(s.pieces.size() - 1);
                }
                s.recv_offset += bytes;
                // Reached with a rule only when it is an applied one: the references are in, and
                // the caller still gets the rule's status.
                if (ruled)
                    out = static_cast<nfsstat3>(r.status);
            }
        }
        xdr_free(xp(xdr_QZP_SEND_REFS3args), reinterpret_cast<char *>(&a));
        roundtrip(xp(xdr_nfsstat3), &out, static_cast<nfsstat3 *>(res));
        return nullptr;
    }
    if (stub == qzcl_nfs_stub(nfsproc3_qzp_recv_refs_3)) {
        QZP_RECV_REFS3args a{};
        roundtrip(xp(xdr_QZP_RECV_REFS3args), static_cast<QZP_RECV_REFS3args *>(args), &a);
        QZP_RECV_REFS3res o{};
        std::vector<seg_ref_t> miss;
        const bool ruled = rule(61, &r);
        auto it = streams.find(a.idx);
        // A plain rule answers with its status. A hold rule gives a successful but empty answer
        // instead, with the queue untouched, so the stream finds no progress and has to ask again.
        if (ruled && !r.hold) {
            o.eno = static_cast<nfsstat3>(r.status);
        } else if (it == streams.end()) {
            o.eno = static_cast<nfsstat3>(9);
        } else if (ruled && r.hold) {
            // Runs on this thread with the lock held. It may call the fake's getters, as the lock
            // is recursive, but must not wait for another thread that needs the lock.
            if (self->on_hold)
                self->on_hold();
            o.refs_pending = static_cast<qz_uint32_t>(it->second.unanswered.size());
            o.refs_window = profile().server_ref_limit - o.refs_pending;
        } else {
            recv_refs(it->second, a.max_refs, &o, miss);
        }
        // The result borrows the vector's memory, so miss has to live until roundtrip has encoded
        // it, and the result must not be passed to xdr_free.
        o.refs.refs_len = static_cast<u_int>(miss.size());
        o.refs.refs_val = miss.data();
        roundtrip(xp(xdr_QZP_RECV_REFS3res), &o, static_cast<QZP_RECV_REFS3res *>(res));
        return nullptr;
    }
    if (stub == qzcl_nfs_stub(nfsproc3_qzp_send_segs_3)) {
        QZP_SEND_SEGS3args a{};
        roundtrip(xp(xdr_QZP_SEND_SEGS3args), static_cast<QZP_SEND_SEGS3args *>(args), &a);
        // A rule for 162 answers in place of send_segs, so nothing is stored and the sequence
        // number stays. That differs from the asynchronous path, where the rule's status follows
        // an accepted message.
        calls.push_back("62");
        // Resends have rules of their own (162).
        nfsstat3 out = static_cast<nfsstat3>(take_rule(162, &r) ? r.status : send_segs(a));
        xdr_free(xp(xdr_QZP_SEND_SEGS3args), reinterpret_cast<char *>(&a));
        roundtrip(xp(xdr_nfsstat3), &out, static_cast<nfsstat3 *>(res));
        return nullptr;
    }
    if (stub == qzcl_nfs_stub(nfsproc3_qzcp_write_3)) {
        QZCP_WRITE3args a{};
        roundtrip(xp(xdr_QZCP_WRITE3args), static_cast<QZCP_WRITE3args *>(args), &a);
        QZP_CLOSE_FILE3res o{};
        auto it = streams.find(a.idx);
        // Plain bytes follow the same offset rule as references, but they are kept raw, with no
        // fingerprint, no request and no entry in the store.
        if (rule(92, &r)) {
            o.status = static_cast<nfsstat3>(r.status);
        } else if (it == streams.end() || a.offset != it->second.recv_offset || a.length != a.data.data_len) {
            o.status = static_cast<nfsstat3>(5008);
        } else {
            piece pc;
            pc.raw = true;
            pc.bytes.assign(a.data.data_val, a.data.data_val + a.data.data_len);
            it->second.pieces.push_back(pc);
            it->second.recv_offset += a.length;
        }
        xdr_free(xp(xdr_QZCP_WRITE3args), reinterpret_cast<char *>(&a));
        roundtrip(xp(xdr_QZP_CLOSE_FILE3res), &o, static_cast<QZP_CLOSE_FILE3res *>(res));
        return nullptr;
    }
    if (stub == qzcl_nfs_stub(nfsproc3_qzp_close_file_3)) {
        QZP_CLOSE_FILE3args a{};
        roundtrip(xp(xdr_QZP_CLOSE_FILE3args), static_cast<QZP_CLOSE_FILE3args *>(args), &a);
        QZP_CLOSE_FILE3res o{};
        auto it = streams.find(a.idx);
        if (rule(58, &r)) {
            o.status = static_cast<nfsstat3>(r.status);
            // The rule leaves the stream open with all its pieces, so a later close can still
            // succeed.
            if (r.bump_reconnect)
                __atomic_add_fetch(&conn.nfs.reconnect_gen, 1, __ATOMIC_SEQ_CST);
        } else if (it == streams.end()) {
            o.status = static_cast<nfsstat3>(9);
        } else {
            astream &s = it->second;
            bool ok = false;
            std::vector<qz_uint8_t> f = assemble(s, &ok);
            const qz_uint64_t start = profile().start_offset;
            // The pieces cover the stream from start_offset on. With a start of 4096 and 1000
            // assembled bytes, close_offset must be 5096. A segment asked for but never sent ends
            // here too, through ok.
            if (!ok || a.close_offset != s.recv_offset || f.size() + start != a.close_offset) {
                errors.push_back("close: data missing or offset " + std::to_string(a.close_offset));
                o.status = static_cast<nfsstat3>(5042);
            } else {
                s.close_chk = checksum_of(f.data(), f.size(), s.chk_crc);
                // The client's checksum is compared only when the stream began at 0, since
                // otherwise the fake lacks the earlier bytes, and only when bit 0 of the close
                // flags is clear.
                if ((a.close_flags & 1u) == 0 && start == 0 && s.close_chk != a.stream_chksum) {
                    errors.push_back("close checksum");
                    o.status = static_cast<nfsstat3>(5011);
                } else {
                    // The closed stream stays in the map with its bytes, which is how file_bytes
                    // and close_checksum find it later.
                    s.final_bytes = std::move(f);
                    s.closed = true;
                }
            }
        }
        xdr_free(xp(xdr_QZP_CLOSE_FILE3args), reinterpret_cast<char *>(&a));
        roundtrip(xp(xdr_QZP_CLOSE_FILE3res), &o, static_cast<QZP_CLOSE_FILE3res *>(res));
        return nullptr;
    }
    if (stub == qzcl_nfs_stub(nfsproc3_ha_recovery_3)) {
        HA_RECOVERY3args a{};
        roundtrip(xp(xdr_HA_RECOVERY3args), static_cast<HA_RECOVERY3args *>(args), &a);
        // Listed with its option and file count, such as "131 op 3 n 1", so it takes its rule
        // directly instead of through the helper that logs a bare number.
        calls.push_back("131 op " + std::to_string(static_cast<int>(a.option)) + " n " +
                        std::to_string(a.files.files_len));
        HA_RECOVERY3res o{};
        o.failover_time = 42;
        qzs_rule rr{};
        // A rule's status comes in place of the recovery, so the streams keep their numbering.
        // Options other than 3 get just the failover time.
        if (take_rule(131, &rr))
            o.status = static_cast<nfsstat3>(rr.status);
        else if (static_cast<qz_uint32_t>(a.option) == 3)
            // Recovery: each stream goes on from what it holds, numbering
            // its messages afresh.
            for (u_int i = 0; i < a.files.files_len; ++i)
                if (streams.count(a.files.files_val[i]) != 0)
                    streams[a.files.files_val[i]].next_seg_seq = 1;
        xdr_free(xp(xdr_HA_RECOVERY3args), reinterpret_cast<char *>(&a));
        roundtrip(xp(xdr_HA_RECOVERY3res), &o, static_cast<HA_RECOVERY3res *>(res));
        return nullptr;
    }
    // The one case where the call itself fails, not the status in its result: a procedure the fake
    // doesn't know.
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "fake appliance: unknown procedure");
}

// ---- the library calls the fake stands in for ----

qz_err_t *qzs_do_nfs_proc(struct qzcl_conn **, qzcl_nfs_stub_t stub, void *args, enum clnt_stat *rpc_stat,
                                    void *res, int, const char *, qz_uint32_t proc)
{
    if (g_fake == nullptr)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "no fake appliance");
    // An HA failover scripted on a stream procedure: the recovery ran.
    qzs_rule r{};
    // Failovers are scripted as 1000 plus the procedure number, so 1059 hits the next send_refs.
    // The recovery call, 131, is left out so that it reaches the appliance itself.
    if (proc != 131 && g_fake->d->take_rule(1000 + proc, &r)) {
        std::lock_guard<std::recursive_mutex> g(g_fake->d->mu);
        g_fake->d->calls.push_back(std::to_string(proc) + " failover");
        // All files share the connection, so each one's counter goes up; the stream reads it
        // through its fields to learn that a failover took place.
        for (auto &f : g_fake->d->files)
            f->ha_failover_cnt++;
        // These two report success with a zeroed result, leaving the raised counter as the one
        // sign of the failover. The other procedures return error 5549. res must be as large as a
        // close result here.
        if (proc == 92 || proc == 55) {
            *rpc_stat = RPC_SUCCESS;
            std::memset(res, 0, sizeof(QZP_CLOSE_FILE3res));
            return nullptr;
        }
        return qz_err_fmt(5549, "HA failover");
    }
    return g_fake->d->sync_call(stub, args, rpc_stat, res);
}

qz_err_t *qzs_nfs_getmarkerinfo(struct qzcl_conn **, qzp_marker_info *info, qz_uint32_t)
{
    *info = qz_marker_params(0);
    return nullptr;
}

qz_err_t *qzs_nfs_send_marker_stats(struct qzcl_conn **, const qzcl_fh_t *, const qz_marker_stats_t *)
{
    std::lock_guard<std::recursive_mutex> g(g_fake->d->mu);
    // The statistics are not kept; the entry shows that they were sent.
    g_fake->d->calls.push_back("74");
    return nullptr;
}

// As the remote layer's wrapper: flags 0x100 added, 0x4 only with a
// checksum output; the counter sent and raised; result1 the bytes included.
qz_err_t *qzs_nfs_include(struct qzcl_conn **, const qzcl_fh_t *, const qzcl_fh_t *, qz_uint64_t to_offset,
                          qz_uint32_t flags, qz_uint32_t *stream, qz_uint32_t n, const qzp_extent *extents,
                          qz_uint32_t *checksum, qz_uint64_t *result1, qz_uint64_t *, qz_uint64_t *,
                          qz_uint32_t *counter)
{
    std::lock_guard<std::recursive_mutex> g(g_fake->d->mu);
    // Flags of 0x4 go out as 0x104 with a checksum output and as 0x100 without one.
    const qz_uint32_t sent = checksum != nullptr ? flags | 0x104u : (flags | 0x100u) & ~0x4u;
    // The value before the increment is the one sent, and the counter goes up even if the include
    // fails further down.
    const qz_uint32_t seq = counter != nullptr ? (*counter)++ : 0;
    g_fake->d->calls.push_back("55");
    g_fake->d->include_flags.push_back(sent);
    g_fake->d->include_seqs.push_back(seq);
    if (checksum != nullptr)
        *checksum = 0;
    if (result1 != nullptr)
        *result1 = 0;
    qzs_rule r{};
    // A scripted failover returns no error but includes nothing: result1 stays 0 and the stream is
    // unchanged, so the caller has to notice the raised counters.
    if (g_fake->d->take_rule(1055, &r)) {
        for (auto &f : g_fake->d->files)
            f->ha_failover_cnt++;
        return nullptr;
    }
    if (stream == nullptr)
        return qz_err_fmt(5008, "include failed");
    auto it = g_fake->d->streams.find(*stream);
    // The included range must begin where the stream stands, as with references and plain writes.
    if (it == g_fake->d->streams.end() || it->second.recv_offset != to_offset)
        return qz_err_fmt(5008, "include failed");
    qz_uint64_t len = 0;
    // Each extent becomes a raw piece of its own length, so extents of 4096 and 8192 move the
    // stream on by 12288.
    for (qz_uint32_t i = 0; i < n; ++i) {
        piece pc;
        pc.raw = true;
        pc.bytes.assign(extents[i].length, 0x11); // the source file's bytes: 0x11 in these tests
        it->second.pieces.push_back(pc);
        len += extents[i].length;
    }
    it->second.recv_offset += len;
    if (result1 != nullptr)
        *result1 = len;
    return nullptr;
}

qz_err_t *qzs_nfs_getattr(struct qzcl_conn **, const qzcl_fh_t *, qzcl_stat_t *attr)
{
    // The attributes are all zero, so a size read from them is 0.
    std::memset(attr, 0, sizeof(*attr));
    return nullptr;
}

qz_err_t *qzs_nfs_bounce_connection(struct qzcl_conn *)
{
    qzs_fake::impl *d = g_fake->d.get();
    // Replaces the peer and the client but leaves streams and store alone, so the appliance
    // remembers everything across the reconnect. The generation is raised once the new client
    // exists, so whoever sees the new number also finds a connection to use.
    d->stop_client();
    d->start_client();
    __atomic_add_fetch(&d->conn.nfs.reconnect_gen, 1, __ATOMIC_SEQ_CST);
    d->bounces++;
    return nullptr;
}
