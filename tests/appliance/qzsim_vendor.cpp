// Vendor procedures of files, reads and writes: the twins of the standard
// procedures (the same records, the vendor numbers), READEXT with
// compressed replies, enhanced create and write, symbolic links, the
// vendor listing, commit and sync; and the appliance's own lz encoder.
#include "appliance/qzsim_vendor.h"

#include "appliance/qzsim_family.h"
#include "appliance/qzsim_fs.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace qzsim {

namespace {

// Holds the vendor state of each server, reached through vendor(); its settings are read under the
// state's own mutex.
per_server<vendor_state> g_states;

constexpr std::uint32_t HA_STABLE = 16;
// Chunk size for a request whose unit_size is 0.
constexpr std::uint32_t READEXT_UNIT = 32768;

// Runs the handler registered under a standard number, found anew at each call. The pointers are
// untyped, so a and r must be the very records that procedure expects; when it isn't registered, r
// is left untouched.
int call_std(call_ctx &c, std::uint32_t proc, void *a, void *r)
{
    procedure p;
    if (!c.srv->find_proc(NFS_PROG, NFS_VERS, proc, &p))
        return S_SERVERFAULT;
    return p.fn(c, a, r);
}

std::string words(const std::uint32_t *w, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(w[i]);
    // An empty list becomes "-", so a recorded argument is never blank; {1, 2, 3} becomes "1,2,3".
    return s.empty() ? "-" : s;
}

// Every vendor procedure's result passes the test's rewrite before it is
// encoded.
procedure vendor_proc(server &s, std::uint32_t num, procedure p, std::uint32_t min_version = 0)
{
    return rewritten(vendor, s, num, std::move(p)).vendor().versions(min_version);
}

void add(server &s, std::uint32_t num, procedure p, std::uint32_t min_version = 0)
{
    s.register_proc(NFS_PROG, NFS_VERS, num, vendor_proc(s, num, std::move(p), min_version));
}

// A twin: the standard procedure's records and handler under a vendor number.
void twin(server &s, std::uint32_t num, std::uint32_t std_num, const char *name, std::uint32_t min_version = 0)
{
    procedure p;
    // A standard procedure that isn't registered yet is skipped without a word, so the standard
    // ones must be registered before the twins.
    if (!s.find_proc(NFS_PROG, NFS_VERS, std_num, &p))
        return;
    p.name = name;
    add(s, num, std::move(p), min_version);
}

// ---- READEXT ----

int readext(call_ctx &c, QZP_READEXT3args *a, QZP_READEXT3res *r)
{
    vendor_state &vs = vendor(*c.srv);
    std::uint32_t comp;
    int tuned;
    std::vector<std::uint32_t> flags;
    {
        // Held only while the settings are copied, so the read and the compression below run
        // without blocking other users of the state.
        std::lock_guard<std::mutex> g(vs.mu);
        comp = vs.s.comp_type;
        tuned = vs.s.gz_tuned_level;
        flags = vs.s.readext_reply_flags;
    }
    // The data through the standard READ.
    READ3args ra{a->file, a->offset, std::min<std::uint32_t>(a->count, MAX_IO)};
    READ3res rr{};
    // The standard handler does the reading; from here on its buffer belongs to this function,
    // which must pass it on or free it.
    int st = call_std(c, 6, &ra, &rr);
    c.arg("count", std::to_string(a->count));
    c.arg("unit", std::to_string(a->unit_size));
    c.arg("read_flags", std::to_string(a->read_flags));
    r->status = rr.status;
    if (st != S_OK) {
        r->QZP_READEXT3res_u.file_attributes = rr.READ3res_u.resfail.file_attributes;
        return st;
    }
    READ3resok &ok = rr.READ3res_u.resok;
    const std::uint8_t *data = reinterpret_cast<const std::uint8_t *>(ok.data.data_val);
    const std::size_t n = ok.count;
    std::vector<std::uint8_t> packed;
    bool compressed = false;
    // Type 2 means plain data. Type 1 is the lz encoder, and 3, 5 and 6 are zlib at its default
    // level, level 1 and the tuned level; other values leave the data plain as well.
    if (comp != 2 && n != 0) {
        bool done = false;
        if (comp == 1) {
            packed = sim_lz_encode(data, n);
            done = true;
        } else if (comp == 3 || comp == 5 || comp == 6) {
            done = sim_gz_encode(data, n, comp == 3 ? Z_DEFAULT_COMPRESSION : comp == 5 ? 1 : tuned, &packed);
        }
        // Packed data that has grown is dropped: 100 bytes without a repeat take 102 in lz, as
        // their runs of 63 and 37 each cost a control byte, so they go out plain. An equal size
        // still counts as compressed.
        compressed = done && packed.size() <= n;
    }
    const std::uint8_t *wire = compressed ? packed.data() : data;
    const std::size_t wire_len = compressed ? packed.size() : n;
    QZP_READEXT3resok &x = r->QZP_READEXT3res_u.resok;
    const std::uint32_t unit = a->unit_size != 0 ? a->unit_size : READEXT_UNIT;
    // Rounds up: 70000 bytes in units of 32768 make 3 chunks, of 32768, 32768 and 4464 bytes. No
    // data makes no chunks.
    const std::size_t nchunks = (wire_len + unit - 1) / unit;
    x.chunks.chunks_val = nchunks ? static_cast<qzp_readext_chunk *>(std::calloc(nchunks, sizeof(qzp_readext_chunk))) : nullptr;
    x.chunks.chunks_len = static_cast<u_int>(nchunks);
    // Plain data keeps READ's buffer as its first chunk (shrunk to it once
    // the others are copied out), and compressed data lets it go before
    // the chunks are made: each call then holds no more memory than a
    // READ of the same size, so serving READEXT costs the allocator (and
    // the page faults of what it trims and takes back) no more than READ.
    if (compressed) {
        // From here data points to freed memory; wire already points into packed.
        std::free(ok.data.data_val);
        ok.data.data_val = nullptr;
    }
    // For plain data chunk 0 is left out, as it takes over READ's buffer below. The other chunks
    // must be copied first, because wire points into that buffer and shrinking it cuts off their
    // bytes.
    for (std::size_t i = compressed ? 0 : 1; i < nchunks; i++) {
        std::size_t len = std::min<std::size_t>(unit, wire_len - i * unit);
        x.chunks.chunks_val[i].qzp_readext_chunk_len = static_cast<u_int>(len);
        x.chunks.chunks_val[i].qzp_readext_chunk_val = reinterpret_cast<char *>(dup_array(wire + i * unit, len));
    }
    if (!compressed && nchunks != 0) {
        const std::size_t len = std::min<std::size_t>(unit, wire_len);
        char *first = ok.data.data_val;
        if (len < wire_len) {
            // If realloc fails, the old block is still valid and serves as the first chunk at its
            // full size.
            if (char *shrunk = static_cast<char *>(std::realloc(first, len)))
                first = shrunk;
        }
        x.chunks.chunks_val[0].qzp_readext_chunk_len = static_cast<u_int>(len);
        x.chunks.chunks_val[0].qzp_readext_chunk_val = first;
        // The first chunk owns the buffer now; without this the free at the end would release
        // memory the reply still uses.
        ok.data.data_val = nullptr;
    }
    // data_len counts the bytes sent, count the bytes of the file they stand for; the two differ
    // when the data is compressed.
    x.data_len = static_cast<std::uint32_t>(wire_len);
    // Reports what was really done, so data that didn't shrink is marked 2 whatever type is
    // configured.
    x.comp_type = compressed ? comp : 2;
    x.count = static_cast<std::uint32_t>(n);
    x.eof = ok.eof;
    x.file_attributes = ok.file_attributes;
    x.reply_flags.reply_flags_len = static_cast<u_int>(flags.size());
    x.reply_flags.reply_flags_val = dup_array(flags.data(), flags.size());
    c.arg("comp", std::to_string(x.comp_type));
    // Releases the buffer of an empty read, which no chunk took over; otherwise the pointer is
    // null and this does nothing.
    std::free(ok.data.data_val);
    return st;
}

// ---- enhanced create and write ----

int enhanced_create(call_ctx &c, QZP_ENHANCED_CREATE3args *a, QZP_ENHANCED_CREATE3res *r)
{
    // Only the place and the mode reach the standard CREATE; the flags, attribute bits and
    // extension words are just recorded as arguments.
    CREATE3args ca{a->where, a->how};
    CREATE3res cr{};
    int st = call_std(c, 8, &ca, &cr);
    c.arg("how", std::to_string(a->how.mode));
    c.arg("create_flags", std::to_string(a->create_flags));
    c.arg("attr_bits", std::to_string(a->create_attr_bits));
    c.arg("ext_words", words(a->ext_words.ext_words_val, a->ext_words.ext_words_len));
    r->status = cr.status;
    // The status appears twice in the reply, and this one selects the union member filled in
    // below.
    r->reply.create_status = cr.status;
    if (st == S_OK) {
        CREATE3resok &ok = r->reply.qzp_enhanced_create_reply_u.resok;
        ok = cr.CREATE3res_u.resok;
        if (ok.obj.handle_follows)  // the handle lives in its own record's buffer
            fh_set(&ok.obj.post_op_fh3_u.handle, fh_val(cr.CREATE3res_u.resok.obj.post_op_fh3_u.handle),
                   fh_len(cr.CREATE3res_u.resok.obj.post_op_fh3_u.handle));
    } else {
        // On failure only the directory's before-and-after attributes are carried over.
        r->reply.qzp_enhanced_create_reply_u.resfail = cr.CREATE3res_u.resfail.dir_wcc;
    }
    return st;
}

// The HA mark (16 added to stable) is recorded and taken off.
int write_marked(call_ctx &c, const nfs_fh3 &fh, std::uint64_t off, std::uint32_t count, std::uint32_t stable,
                 char *data, std::uint32_t len, WRITE3res *r)
{
    // A stable of 18 reaches the standard WRITE as 2, since 18 is 16 + 2; without the mask the
    // handler would see a value outside its enum.
    WRITE3args wa{fh, off, count, static_cast<stable_how>(stable & ~HA_STABLE), {len, data}};
    int st = call_std(c, 7, &wa, r);
    // Records the value as the client sent it, mark included.
    c.arg("stable", std::to_string(stable));
    return st;
}

// Uses WRITE's own records but is no twin, because the mark has to come off before the standard
// handler runs.
int vendor_write(call_ctx &c, WRITE3args *a, WRITE3res *r)
{
    return write_marked(c, a->file, a->offset, a->count, a->stable, a->data.data_val, a->data.data_len, r);
}

// enhanced_write has the standard handler fill the reply in place through a cast, which needs the
// two records to be laid out alike. This stops the build if their sizes part; a reordering of
// fields would go unnoticed.
static_assert(sizeof(qzp_enhanced_write_reply) == sizeof(WRITE3res), "the enhanced reply is WRITE3res");

int enhanced_write(call_ctx &c, QZP_ENHANCED_WRITE3args *a, QZP_ENHANCED_WRITE3res *r)
{
    int st = write_marked(c, a->file, a->offset, a->count, a->stable, a->data.data_val, a->data.data_len,
                          reinterpret_cast<WRITE3res *>(&r->reply));
    c.arg("kind", std::to_string(a->write_kind));
    c.arg("ext_words", words(a->ext_words.ext_words_val, a->ext_words.ext_words_len));
    vendor_state &vs = vendor(*c.srv);
    // Taken after the write, so the file operation doesn't run under the lock; the copied words
    // are then from one moment.
    std::lock_guard<std::mutex> g(vs.mu);
    // The configured words go into the reply whether the write succeeded or not.
    r->ext_words.ext_words_len = static_cast<u_int>(vs.s.write_reply_words.size());
    r->ext_words.ext_words_val = dup_array(vs.s.write_reply_words.data(), vs.s.write_reply_words.size());
    return st;
}

// ---- links, listing, commit, sync ----

static_assert(sizeof(qzp_symlink_reply) == sizeof(CREATE3res), "the symlink reply is CREATE3res");

int qzp_symlink(call_ctx &c, QZP_SYMLINK3args *a, QZP_SYMLINK3res *r)
{
    // sa only regroups the fields of a into the standard layout and borrows what they point to, so
    // it must not be freed on its own.
    SYMLINK3args sa{};
    sa.where = a->where;
    sa.symlink.symlink_attributes = a->symlink_attributes;
    sa.symlink.symlink_data = a->symlink_data;
    r->rpc_version = a->rpc_version;
    int st = call_std(c, 10, &sa, reinterpret_cast<CREATE3res *>(&r->reply));
    c.arg("rpc_version", std::to_string(a->rpc_version));
    // The mode is optional in the attributes; "-" records that the client set none.
    c.arg("mode", a->symlink_attributes.mode.set_it ? std::to_string(a->symlink_attributes.mode.set_mode3_u.mode) : "-");
    return st;
}

int qzp_readlink(call_ctx &c, QZP_READLINK3args *a, QZP_READLINK3res *r)
{
    // The client's version value is echoed back, also when the call fails.
    r->rpc_version = a->rpc_version;
    return call_std(c, 5, &a->file, &r->res);
}

static_assert(sizeof(qzp_ksvreaddirplus_reply) == sizeof(READDIRPLUS3res), "the listing reply is READDIRPLUS3res");

int ksvreaddirplus(call_ctx &c, KSVREADDIRPLUS3args *a, KSVREADDIRPLUS3res *r)
{
    // The nested args are already the standard record, so they pass through unchanged.
    int st = call_std(c, 17, &a->args, reinterpret_cast<READDIRPLUS3res *>(&r->reply));
    c.arg("dircount", std::to_string(a->args.dircount));
    c.arg("maxcount", std::to_string(a->args.maxcount));
    return st;
}

static_assert(sizeof(qzp_commit_reply) == sizeof(COMMIT3res), "the commit reply is COMMIT3res");

int qzp_commit(call_ctx &c, QZP_COMMIT3args *a, QZP_COMMIT3res *r)
{
    // COMMIT is handed its arguments as READ3args, the same file, offset and count; qzp_sync does
    // likewise, so the handler of 21 must go on taking that type.
    READ3args ca{a->file, a->offset, a->count};
    int st = call_std(c, 21, &ca, reinterpret_cast<COMMIT3res *>(&r->reply));
    c.arg("option", words(a->ext_words.ext_words_val, a->ext_words.ext_words_len));
    return st;
}

int qzp_sync(call_ctx &c, nfs_fh3 *a, nfsstat3 *r)
{
    // In NFSv3 a commit with offset 0 and count 0 covers the whole file. Only the status goes back
    // to the client.
    READ3args ca{*a, 0, 0};
    COMMIT3res cr{};
    int st = call_std(c, 21, &ca, &cr);
    *r = cr.status;
    return st;
}

}  // namespace

vendor_state &vendor(server &s) { return g_states.of(s); }

void register_vendor_attr_procs(server &s, void (*add)(server &, std::uint32_t, procedure, std::uint32_t));

// Call this after the standard procedures are registered, because twin copies them from the
// server's table. It also resets the server's vendor state, so settings made earlier don't carry
// over.
void register_vendor_procs(server &s)
{
    g_states.reset(s);
    twin(s, 26, 1, "NFSPROC3_QZP_GETATTR");
    twin(s, 27, 3, "NFSPROC3_QZP_LOOKUP");
    twin(s, 28, 4, "NFSPROC3_QZP_ACCESS");
    twin(s, 29, 6, "NFSPROC3_QZP_READ");
    add(s, 30, make<WRITE3args, WRITE3res>("NFSPROC3_QZP_WRITE", xdr_WRITE3args, xdr_WRITE3res, vendor_write));
    twin(s, 31, 8, "NFSPROC3_QZP_CREATE");
    twin(s, 32, 12, "NFSPROC3_QZP_REMOVE");
    twin(s, 33, 16, "NFSPROC3_QZP_READDIR");
    twin(s, 34, 18, "NFSPROC3_QZP_FSSTAT");
    // The last argument is the lowest version that offers the procedure; those without one get 0.
    twin(s, 98, 2, "NFSPROC3_QZP_SETATTR", 17);
    twin(s, 99, 9, "NFSPROC3_QZP_MKDIR", 17);
    twin(s, 100, 13, "NFSPROC3_QZP_RMDIR", 17);
    twin(s, 101, 14, "NFSPROC3_QZP_RENAME", 17);
    twin(s, 102, 15, "NFSPROC3_QZP_LINK", 17);
    twin(s, 103, 20, "NFSPROC3_QZP_PATHCONF", 17);
    // The same handler serves two numbers: 24 with no minimum version and 104 from version 17.
    add(s, 24, make<nfs_fh3, nfsstat3>("NFSPROC3_SYNC", xdr_nfs_fh3, xdr_nfsstat3, qzp_sync));
    add(s, 104, make<nfs_fh3, nfsstat3>("NFSPROC3_QZP_SYNC", xdr_nfs_fh3, xdr_nfsstat3, qzp_sync), 17);
    add(s, 97, make<QZP_COMMIT3args, QZP_COMMIT3res>("NFSPROC3_QZP_COMMIT", xdr_QZP_COMMIT3args, xdr_QZP_COMMIT3res,
                                                      qzp_commit), 14);
    add(s, 110, make<QZP_READEXT3args, QZP_READEXT3res>("NFSPROC3_QZP_READEXT", xdr_QZP_READEXT3args,
                                                         xdr_QZP_READEXT3res, readext));
    add(s, 125, make<QZP_ENHANCED_CREATE3args, QZP_ENHANCED_CREATE3res>(
                    "NFSPROC3_QZP_ENHANCED_CREATE", xdr_QZP_ENHANCED_CREATE3args, xdr_QZP_ENHANCED_CREATE3res,
                    enhanced_create));
    add(s, 126, make<QZP_ENHANCED_WRITE3args, QZP_ENHANCED_WRITE3res>(
                    "NFSPROC3_QZP_ENHANCED_WRITE", xdr_QZP_ENHANCED_WRITE3args, xdr_QZP_ENHANCED_WRITE3res,
                    enhanced_write));
    add(s, 139, make<QZP_SYMLINK3args, QZP_SYMLINK3res>("NFSPROC3_QZP_SYMLINK", xdr_QZP_SYMLINK3args,
                                                         xdr_QZP_SYMLINK3res, qzp_symlink), 32);
    add(s, 140, make<QZP_READLINK3args, QZP_READLINK3res>("NFSPROC3_QZP_READLINK", xdr_QZP_READLINK3args,
                                                           xdr_QZP_READLINK3res, qzp_readlink), 32);
    add(s, 149, make<KSVREADDIRPLUS3args, KSVREADDIRPLUS3res>("NFSPROC3_KSVREADDIRPLUS", xdr_KSVREADDIRPLUS3args,
                                                               xdr_KSVREADDIRPLUS3res, ksvreaddirplus), 33);
    // add is local to this file, so it is handed over as a pointer; procedures registered there
    // then get the same wrapping.
    register_vendor_attr_procs(s, add);
}

// ---- the appliance's own encoders ----

// Greedy LZ77 in the lz block format: literal runs of at most 63 bytes,
// matches of 3 to 258 bytes at distances up to 16,383 (overlapping ones
// too), each found through a table of the last position of three bytes.
std::vector<std::uint8_t> sim_lz_encode(const std::uint8_t *p, std::size_t n)
{
    std::vector<std::uint8_t> out;
    // Indexed by a 16-bit hash of three bytes; -1 marks a hash not seen yet.
    std::vector<std::int64_t> last(1 << 16, -1);
    std::size_t lit_start = 0, i = 0;
    // Writes the literals from lit_start up to end, a control byte with the length before each
    // run: 150 literals become runs of 63, 63 and 24.
    auto flush_literals = [&](std::size_t end) {
        while (lit_start < end) {
            std::size_t run = std::min<std::size_t>(63, end - lit_start);
            out.push_back(static_cast<std::uint8_t>(run));
            out.insert(out.end(), p + lit_start, p + lit_start + run);
            lit_start += run;
        }
    };
    // A match needs three bytes to look up, so the last one or two unmatched bytes leave as
    // literals.
    while (i + 3 <= n) {
        // Different bytes can share a key: 00 10 00 and 00 00 01 (hex) both give 0x0010. The
        // comparison below therefore checks the bytes themselves.
        std::uint32_t key = (std::uint32_t(p[i]) << 8 | p[i + 1]) ^ (std::uint32_t(p[i + 2]) << 4);
        key &= 0xFFFF;
        std::int64_t cand = last[key];
        last[key] = static_cast<std::int64_t>(i);
        std::size_t len = 0, dist = cand >= 0 ? i - static_cast<std::size_t>(cand) : 0;
        // The compared bytes may run past i, which gives overlapping matches. For "aaaaaa" the
        // first byte is a literal, then position 1 matches 5 bytes at distance 1, and the output
        // is 01 61 A0 01.
        if (cand >= 0 && dist >= 1 && dist <= 16383)
            while (len < 258 && i + len < n && p[static_cast<std::size_t>(cand) + len] == p[i + len])
                len++;
        if (len < 3) {
            i++;
            continue;
        }
        // Waiting literals must go out first, since the decoder rebuilds the data in order.
        flush_literals(i);
        // The top bits tell the items apart: 1 for this short match, 01 for a long one, 00 for a
        // literal run. The short form has 3 bits for length - 3 and 12 for the distance. Length 20
        // at distance 5000 needs the long form: 53 88 11.
        if (len <= 10 && dist <= 4095) {
            out.push_back(static_cast<std::uint8_t>(0x80 | ((len - 3) << 4) | (dist >> 8)));
            out.push_back(static_cast<std::uint8_t>(dist & 0xFF));
        } else {
            out.push_back(static_cast<std::uint8_t>(0x40 | (dist >> 8)));
            out.push_back(static_cast<std::uint8_t>(dist & 0xFF));
            out.push_back(static_cast<std::uint8_t>(len - 3));
        }
        // Positions inside the match are not entered in the table, which is faster but can miss
        // some later matches.
        i += len;
        lit_start = i;
    }
    flush_literals(n);
    return out;
}

// Produces a zlib stream, the format compress2 writes, not a gzip file. False, for instance for a
// level zlib rejects, leaves out with unusable content; readext then sends the data plain.
bool sim_gz_encode(const std::uint8_t *p, std::size_t n, int level, std::vector<std::uint8_t> *out)
{
    // The bound covers the worst case for n bytes; compress2 then replaces cap with the real size,
    // to which the buffer is cut.
    uLongf cap = compressBound(static_cast<uLong>(n));
    out->resize(cap);
    if (compress2(out->data(), &cap, p, static_cast<uLong>(n), level) != Z_OK)
        return false;
    out->resize(cap);
    return true;
}

namespace {

// Slicing-by-8 tables derived from the bitwise rule below, so the appliance
// keeps its own code and still checks a stream at memory speed.
struct crc32c_tables {
    std::uint32_t t[8][256];
    crc32c_tables()
    {
        for (std::uint32_t i = 0; i < 256; i++) {
            std::uint32_t c = i;
            // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the
            // polynomial is applied without a branch.
            for (int b = 0; b < 8; b++)
                c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
            t[0][i] = c;
        }
        // t[k][i] is the effect of byte i followed by k zero bytes, which is what lets eight bytes
        // be looked up independently and combined.
        for (int k = 1; k < 8; k++)
            for (std::uint32_t i = 0; i < 256; i++)
                t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};

const crc32c_tables &crc_tables()
{
    // Built at the first call; C++ makes this safe when several threads arrive together.
    static const crc32c_tables tables;
    return tables;
}

} // namespace

// The processor's CRC-32C instruction runs the same register update (no
// inversions); a close's check of a whole file then costs little beside
// the stream.
static __attribute__((target("sse4.2"))) std::uint32_t crc32c_insn(const std::uint8_t *p, std::size_t n,
                                                                    std::uint32_t crc)
{
    std::uint64_t c = crc;
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t w;
        // memcpy allows p to be unaligned.
        std::memcpy(&w, p, 8);
        c = __builtin_ia32_crc32di(c, w);
    }
    for (; n > 0; n--, p++)
        c = __builtin_ia32_crc32qi(static_cast<std::uint32_t>(c), *p);
    return static_cast<std::uint32_t>(c);
}

// Takes and returns the bare register, so a stream can be checked in pieces by passing each result
// into the next call. For the usual CRC-32C the caller starts with 0xFFFFFFFF and inverts the
// final value.
std::uint32_t sim_crc32c(const std::uint8_t *p, std::size_t n, std::uint32_t crc)
{
    // The instruction would fault on a processor without SSE4.2, so support is tested once before
    // crc32c_insn can run.
    static const bool insn = __builtin_cpu_supports("sse4.2");
    return insn ? crc32c_insn(p, n, crc) : sim_crc32c_table(p, n, crc);
}

std::uint32_t sim_crc32c_table(const std::uint8_t *p, std::size_t n, std::uint32_t crc)
{
    const auto &t = crc_tables().t;
    for (; n >= 8; n -= 8, p += 8) {
        // Built byte by byte, so the result doesn't depend on the machine's byte order.
        std::uint32_t lo = crc ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 |
                                  std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
        // The first byte has seven more after it in the block and so uses t[7]; the last has none
        // and uses t[0].
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; n > 0; n--, p++)
        crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
    return crc;
}

// XORs the data as little-endian 32-bit words, a short last word being filled with zeros: 01 02 03
// 04 05 gives 0x04030201 ^ 0x00000005 = 0x04030204. Empty input gives 0.
std::uint32_t sim_xor32(const std::uint8_t *p, std::size_t n)
{
    std::uint32_t x = 0;
    for (std::size_t i = 0; i < n; i += 4) {
        std::uint32_t w = 0;
        for (std::size_t k = 0; k < 4 && i + k < n; k++)
            w |= std::uint32_t(p[i + k]) << (8 * k);
        x ^= w;
    }
    return x;
}

}  // namespace qzsim
