// Vendor procedures of attributes and deduplication support: located and
// extended attributes, the configured set-attributes and relocation,
// Windows access rights, compression and storage-unit figures, the stored
// file's checksum, the include, marker information and statistics, and the
// close of a stream without a client context.
#include "appliance/qzsim_fs.h"
#include "appliance/qzsim_vendor.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qzsim {

namespace {

// The code getattr_v2 puts in a reply's error record when another node owns the file; the
// procedure's own status stays S_OK.
constexpr std::int32_t NOT_LOCAL = 5545;

// The caller's uid, gid and supplementary groups as the call recorded them, in the form mode_bits
// wants.
caller who(const call_ctx &c) { return {c.rec->uid, c.rec->gid, c.rec->gids}; }

// Runs a standard NFS procedure's handler in process, under the same call context, so a vendor
// twin gives the same answer as the standard call. The pointers are untyped: a and r must be
// exactly the argument and result records of procedure proc. If the procedure is not registered, r
// is left untouched.
int call_std(call_ctx &c, std::uint32_t proc, void *a, void *r)
{
    procedure p;
    if (!c.srv->find_proc(NFS_PROG, NFS_VERS, proc, &p))
        return S_SERVERFAULT;
    return p.fn(c, a, r);
}

// The node's attributes through the standard GETATTR.
int attrs_of(call_ctx &c, const nfs_fh3 &fh, fattr3 *out)
{
    // call_std takes non-const pointers, hence the copy of the handle. On failure *out is not
    // written, so callers pass in a zeroed fattr3.
    nfs_fh3 h = fh;
    GETATTR3res r{};
    int st = call_std(c, 1, &h, &r);
    if (st == S_OK)
        *out = r.GETATTR3res_u.resok.obj_attributes;
    return st;
}

// Copies at most cap - 1 bytes and always terminates: with cap 4, "qzsim" becomes "qzs". cap must
// be at least 1, or cap - 1 wraps. Callers take it with sizeof, so dst has to be a true array
// member and not a pointer.
void put_text(char *dst, std::size_t cap, const std::string &s)
{
    std::size_t n = std::min(cap - 1, s.size());
    std::memcpy(dst, s.data(), n);
    dst[n] = '\0';
}

void put_location(server &s, int node_index, qzp_object_location *loc)
{
    node_info ni = s.node(node_index);
    put_text(loc->host, sizeof loc->host, ni.name);
    put_text(loc->addr1, sizeof loc->addr1, ni.address);
}

// An error record in a reply (xdr_free releases it).
qz_err_t *server_error(std::int32_t code, const char *text)
{
    // xdr_free releases with free(), so the record must come from the C allocator and not from
    // new. The zero fill leaves the fields not set below empty.
    qz_err_t *e = static_cast<qz_err_t *>(std::calloc(1, sizeof(qz_err_t)));
    if (e == nullptr)
        return nullptr;
    e->code = code;
    put_text(e->msg, sizeof e->msg, text);
    put_text(e->func, sizeof e->func, "qzsim");
    return e;
}

// The requested rpc_version picks the reply arm: 1 and 2 share v1, and 3 adds the file's
// locations. For another version only the version is echoed, with the GETATTR status as the return
// value.
int getattr_v2(call_ctx &c, QZP_GETATTR_V23args *a, QZP_GETATTR_V23res *r)
{
    c.arg("rpc_version", std::to_string(a->rpc_version));
    c.arg("attr_mask", std::to_string(a->attr_mask));
    const std::uint32_t kind = a->rpc_version;
    // This is the union's discriminator: the encoder picks the arm by it, so it must agree with
    // the arm filled below.
    r->rpc_version = a->rpc_version;
    fattr3 at{};
    int st = attrs_of(c, a->file, &at);
    if (kind == 1 || kind == 2) {
        qzp_getattr_v2_reply_v1 &v = r->QZP_GETATTR_V23res_u.v1;
        v.status = static_cast<nfsstat3>(st);
        v.attr_mask = a->attr_mask;
        v.attrs.attr = at;
        v.attrs.ext_time = at.mtime;
        v.attrs.ext_word = 0x55;
        return st;
    }
    if (kind != 3)
        return st;
    qzp_getattr_v2_reply_v3 &v = r->QZP_GETATTR_V23res_u.v3;
    v.status = static_cast<nfsstat3>(st);
    v.attr_mask = a->attr_mask;
    v.attrs.attr = at;
    v.attrs.ext_time = at.mtime;
    // Without attributes there is no file id to look up an owner by, so a failed call leaves the
    // locations unset.
    if (st != S_OK)
        return st;
    // The node that took the call counts as owner unless the settings name another. With file id
    // 42 mapped to node 2 and the call on node 1, location names node 2, alt_location names node
    // 1, and the error record carries 5545 beside valid attributes.
    int owner = c.rec->node;
    {
        // The settings are locked for the lookup only; the lock is released before the server is
        // asked for node details.
        vendor_state &vs = vendor(*c.srv);
        std::lock_guard<std::mutex> g(vs.mu);
        auto it = vs.s.owner_node.find(at.fileid);
        if (it != vs.s.owner_node.end())
            owner = it->second;
    }
    put_location(*c.srv, owner, &v.attrs.location);
    put_location(*c.srv, c.rec->node, &v.attrs.alt_location);
    if (owner != c.rec->node)
        v.err = server_error(NOT_LOCAL, "The file requested is not local, but present in a different VCD node");
    return st;
}

// ext_setattr hands its wcc to the standard SETATTR through a cast. This catches a change of size
// only, so the two records must also be kept alike field by field.
static_assert(sizeof(qzp_ext_setattr_wcc) == sizeof(SETATTR3res), "the wcc of the extended set is SETATTR3res");

// Records the arguments first, so they can be seen even when the call fails, then either resolves
// a relocation target or applies the standard SETATTR. Both paths report their status in
// ext_status as well as in the wcc.
int ext_setattr(call_ctx &c, QZP_EXT_SETATTR3args *a, QZP_EXT_SETATTR3res *r)
{
    const sattr3 &s = a->sattr.new_attributes;
    c.arg("flag", std::to_string(a->file_attr_flag));
    // Times are recorded as "how:seconds". Only how = 2 (client time) carries a time in the union,
    // so otherwise 0 is printed and the union is not read: 2 with 100 seconds gives "2:100",
    // server time gives "1:0".
    c.arg("atime", std::to_string(s.atime.set_it) + ":" +
                       std::to_string(s.atime.set_it == 2 ? s.atime.set_atime_u.atime.seconds : 0));
    c.arg("mtime", std::to_string(s.mtime.set_it) + ":" +
                       std::to_string(s.mtime.set_it == 2 ? s.mtime.set_mtime_u.mtime.seconds : 0));
    c.arg("time3", std::to_string(a->time3.time3_how) + ":" +
                       std::to_string(a->time3.time3_how == 2 ? a->time3.qzp_set_time3_u.time3.seconds : 0));
    // "-" keeps an attribute that was not sent apart from one set to 0. Values are decimal, so
    // mode 0644 shows as "420".
    c.arg("mode", s.mode.set_it ? std::to_string(s.mode.set_mode3_u.mode) : "-");
    c.arg("size", s.size.set_it ? std::to_string(s.size.set_size3_u.size) : "-");
    c.arg("uid", s.uid.set_it ? std::to_string(s.uid.set_uid3_u.uid) : "-");
    c.arg("gid", s.gid.set_it ? std::to_string(s.gid.set_gid3_u.gid) : "-");
    c.arg("dos", std::to_string(a->dos_mode_flag) + "/" + std::to_string(a->dos_mode_mask));
    c.arg("ext_data", std::to_string(a->ext_data.ext_data_len));
    int st;
    // With bit 32 set, ext_data is read as a file handle and the status tells only whether it
    // resolves. The attributes in sattr are recorded but not applied.
    if ((a->file_attr_flag & 32) != 0) {
        // Relocation: the namespace is one over every node; nothing moves.
        node *n = nullptr;
        fs &f = c.srv->namespace_();
        std::lock_guard<std::mutex> g(f.mu);
        st = f.from_fh(a->ext_data.ext_data_val, a->ext_data.ext_data_len, &n);
        r->wcc.status = st;
    } else {
        // The guard is cleared on a copy, leaving the decoded arguments as they came. With check 0
        // the standard procedure makes no ctime comparison, so the set cannot be refused as out of
        // sync.
        SETATTR3args sa = a->sattr;
        sa.guard.check = 0;
        st = call_std(c, 2, &sa, reinterpret_cast<SETATTR3res *>(&r->wcc));
    }
    r->ext_status = static_cast<nfsstat3>(st);
    return st;
}

// Windows rights the caller's POSIX bits give: read, write, execute, all.
int accessext(call_ctx &c, QZP_ACCESSEXT3args *a, QZP_ACCESSEXT3res *r)
{
    c.arg("mask", std::to_string(a->access_mask));
    fs &f = c.srv->namespace_();
    // Held to the end, because n points into the namespace and is read until the reply is filled.
    std::lock_guard<std::mutex> g(f.mu);
    node *n = nullptr;
    int st = f.from_fh(fh_val(a->file), fh_len(a->file), &n);
    r->reply.status = static_cast<nfsstat3>(st);
    if (st != S_OK) {
        r->reply.qzp_accessext_reply_u.err = server_error(st, "no such object");
        return st;
    }
    // The masks share bits, so they are combined with OR: read and write together give 0x120089 |
    // 0x120116 = 0x12019F. The requested access_mask is recorded but does not narrow the result.
    std::uint32_t bits = mode_bits(*n, who(c));
    std::uint32_t granted = 0;
    if (bits & MAY_R)
        granted |= 0x120089;
    if (bits & MAY_W)
        granted |= 0x120116;
    if (bits & MAY_X)
        granted |= 0x120020;
    // Holding all three bits gives more than the sum of the masks above: 0x1F01FF adds 0x0D0040 to
    // their union, 0x1201BF.
    if ((bits & (MAY_R | MAY_W | MAY_X)) == (MAY_R | MAY_W | MAY_X))
        granted |= 0x1F01FF;
    // The reply record types this field as a status, so the rights mask goes through a cast. It
    // shares a union with err, which is why only one of them is set.
    r->reply.qzp_accessext_reply_u.granted = static_cast<nfsstat3>(granted);
    r->obj_attributes.attributes_follow = 1;
    fattr3 &at = r->obj_attributes.post_op_attr_u.attributes;
    at.type = static_cast<ftype3>(n->type);
    at.mode = n->mode;
    at.uid = n->uid;
    at.gid = n->gid;
    at.fileid = n->fileid;
    at.size = n->size();
    return st;
}

// Derives its figures from the file size alone and compresses nothing. Integer division rounds
// down: a 10-byte file answers 10, 5, 2, 3, 4.
int compstats(call_ctx &c, nfs_fh3 *a, COMPSTATS3res *r)
{
    fattr3 at{};
    int st = attrs_of(c, *a, &at);
    r->status = static_cast<nfsstat3>(st);
    if (st == S_OK) {
        std::uint64_t *v = r->COMPSTATS3res_u.resok.comp_stat;
        v[0] = at.size;
        v[1] = at.size / 2;
        v[2] = at.size / 4;
        v[3] = 3;
        v[4] = 4;
    }
    return st;
}

// Answers the configured figures whatever unit is named; the name is only recorded, with null
// taken as empty.
int stu_info(call_ctx &c, filename3 *a, QZP_STU_INFO3res *r)
{
    c.arg("unit", *a != nullptr ? *a : "");
    vendor_state &vs = vendor(*c.srv);
    std::lock_guard<std::mutex> g(vs.mu);
    const vendor_settings &s = vs.s;
    r->su_size1 = s.su_size[0];
    r->su_size2 = s.su_size[1];
    r->su_size3 = s.su_size[2];
    r->su_size4 = s.su_size[3];
    r->su_size5 = s.su_size[4];
    r->su_size6 = s.su_size[5];
    r->su_size7 = s.su_size[6];
    // The twelve configured numbers fill three groups of four: by default streams gets 1 to 4,
    // limits1 5 to 8 and limits2 9 to 12. The copies into the limits rely on each being four
    // adjacent 32-bit integers.
    std::memcpy(r->su_streams.streams, s.su_streams, 4 * sizeof(std::int32_t));
    std::memcpy(&r->su_streams.limits1, s.su_streams + 4, 4 * sizeof(std::int32_t));
    std::memcpy(&r->su_streams.limits2, s.su_streams + 8, 4 * sizeof(std::int32_t));
    // An empty string on the heap: the XDR string encoder needs a non-null pointer, and xdr_free
    // will free it.
    r->su_text = static_cast<char *>(std::calloc(1, 1));
    return 0;
}

// The whole content of a regular file.
int content(fs &f, const nfs_fh3 &fh, std::vector<std::uint8_t> *out, node **np)
{
    node *n = nullptr;
    int st = f.from_fh(fh_val(fh), fh_len(fh), &n);
    if (st == S_OK && n->type != T_REG)
        st = S_INVAL;
    if (st == S_OK) {
        out->resize(n->data.size);
        n->data.read(0, out->size(), out->data());
    }
    *np = n;
    return st;
}

// Size and checksum come from one copy of the content taken under the lock, so they describe the
// same state of the file. An empty file answers size 0 and checksum 0, as the CRC starts at 0 and
// has no final inversion.
int checksum(call_ctx &c, QZP_CHECKSUM3args *a, QZP_CHECKSUM3res *r)
{
    c.arg("kind", std::to_string(a->request_kind));
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    std::vector<std::uint8_t> d;
    node *n = nullptr;
    int st = content(f, a->file, &d, &n);
    r->status = static_cast<nfsstat3>(st);
    if (st != S_OK)
        return st;
    QZP_CHECKSUM3resok &ok = r->QZP_CHECKSUM3res_u.resok;
    ok.file_size = d.size();
    ok.checksum = sim_crc32c(d.data(), d.size());
    ok.checksum_type = static_cast<nfsstat3>(2);
    return st;
}

// Copies the listed extents of from_file into file, packed one after another from to_offset.
// Extents (0, 100) and (500, 50) with to_offset 1000 are written at 1000 and 1100, and result1 is
// 150.
int syn_wr(call_ctx &c, QZP_SYN_WR3args *a, QZP_SYN_WR3res *r)
{
    c.arg("flags", std::to_string(a->include_flags));
    c.arg("stream", std::to_string(a->stream));
    c.arg("seq", std::to_string(a->seq));
    c.arg("extents", std::to_string(a->extents.extents_len));
    c.arg("to_offset", std::to_string(a->to_offset));
    // A copy of the settings is taken so that their lock is released before the namespace lock is
    // acquired; the two are not held together here.
    vendor_settings s;
    {
        vendor_state &vs = vendor(*c.srv);
        std::lock_guard<std::mutex> g(vs.mu);
        s = vs.s;
    }
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    std::vector<std::uint8_t> src;
    node *from = nullptr, *to = nullptr;
    // The source is read whole before the first write, so a file included into itself supplies its
    // old bytes throughout. With no extents the source handle is not even resolved.
    int st = a->extents.extents_len != 0 ? content(f, a->from_file, &src, &from) : S_OK;
    if (st == S_OK)
        st = f.from_fh(fh_val(a->file), fh_len(a->file), &to);
    if (st == S_OK && to->type != T_REG)
        st = S_INVAL;
    std::uint64_t at = a->to_offset, done = 0;
    std::vector<std::uint8_t> included;
    for (u_int i = 0; st == S_OK && i < a->extents.extents_len; i++) {
        const qzp_extent &e = a->extents.extents_val[i];
        // Written as a subtraction because from_offset + length could wrap in 64 bits; the first
        // test keeps the subtraction from going below zero. With a 100-byte source, offset 60 and
        // length 50 fail, as 50 > 40. Extents already written stay in place.
        if (e.from_offset > src.size() || e.length > src.size() - e.from_offset) {
            st = S_INVAL;
            break;
        }
        st = f.write(to, at, src.data() + e.from_offset, e.length, true);
        included.insert(included.end(), src.begin() + e.from_offset, src.begin() + e.from_offset + e.length);
        at += e.length;
        done += e.length;
    }
    // Applied after the writes, so a test can get an error answer although the bytes are already
    // in the target.
    if (st == S_OK && s.include_status != 0)
        st = static_cast<int>(s.include_status);
    r->status = static_cast<nfsstat3>(st);
    // The stream and msec are answered on failure too; the fields after the status check are
    // filled on success only.
    r->stream = a->stream;
    r->msec = s.msec;
    if (st != S_OK)
        return st;
    r->result1 = done;
    // The write verifier the included bytes are held under, as a WRITE reports it.
    r->result2 = f.verifier();
    // Covers the included bytes in extent order as one run, not the whole target file. Bits 0x4
    // and 0x40 are independent: flags 0x44 ask for both the checksum and a new stream.
    r->checksum = (a->include_flags & 0x4) != 0 ? sim_crc32c(included.data(), included.size()) : 0;
    r->max_len = s.max_len_mib;
    if ((a->include_flags & 0x40) != 0)
        r->new_stream = s.new_stream;
    return st;
}

// Answers the same configured record for every idx, copied under the settings lock.
int marker_info(call_ctx &c, QZP_MARKER_INFO3args *a, QZP_MARKER_INFO3res *r)
{
    c.arg("idx", std::to_string(a->idx));
    vendor_state &vs = vendor(*c.srv);
    std::lock_guard<std::mutex> g(vs.mu);
    r->info = vs.s.marker_info;
    return 0;
}

// Decimal words separated by commas, such as "1,2,3". With n = 0 the result is empty and w is not
// read.
std::string join(const std::uint64_t *w, u_int n)
{
    std::string s;
    for (u_int i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(w[i]);
    return s;
}

// Stores no statistics: it records enough of the arrays for a test to check what the client sent,
// and answers success.
int marker_stats(call_ctx &c, QZP_MARKER_STATS3args *a, QZP_CLOSE_FILE3res *r)
{
    c.arg("layout", std::to_string(a->layout_version));
    // The four array lengths, in the order misc, cut reasons, marker counts, marker bytes.
    c.arg("words", std::to_string(a->misc_counts.misc_counts_len) + "/" +
                       std::to_string(a->cut_reasons.cut_reasons_len) + "/" +
                       std::to_string(a->marker_counts.marker_counts_len) + "/" +
                       std::to_string(a->marker_bytes.marker_bytes_len));
    c.arg("oracle", std::to_string(a->oracle_block_size));
    // The first 20 count words, enough to show how the rows were packed.
    c.arg("counts", join(a->marker_counts.marker_counts_val, std::min<u_int>(20, a->marker_counts.marker_counts_len)));
    // Each first word is read only when its array has one; "-" marks an empty array.
    c.arg("misc0", a->misc_counts.misc_counts_len ? std::to_string(a->misc_counts.misc_counts_val[0]) : "-");
    c.arg("reason0", a->cut_reasons.cut_reasons_len ? std::to_string(a->cut_reasons.cut_reasons_val[0]) : "-");
    c.arg("bytes0", a->marker_bytes.marker_bytes_len ? std::to_string(a->marker_bytes.marker_bytes_val[0]) : "-");
    r->status = static_cast<nfsstat3>(0);
    return 0;
}

// Only records the flags and answers success; no stream state is kept here to release.
int close_file(call_ctx &c, QZP_CLOSE_FILE3args *a, QZP_CLOSE_FILE3res *r)
{
    c.arg("close_flags", std::to_string(a->close_flags));
    r->status = static_cast<nfsstat3>(0);
    return 0;
}

}  // namespace

// The caller supplies add, which enters each procedure under its number. In every make the
// argument and result types must match the XDR routines and the handler, since records travel as
// untyped pointers.
void register_vendor_attr_procs(server &s, void (*add)(server &, std::uint32_t, procedure, std::uint32_t))
{
    add(s, 150, make<QZP_GETATTR_V23args, QZP_GETATTR_V23res>("NFSPROC3_QZP_GETATTR_V2", xdr_QZP_GETATTR_V23args,
                                                               xdr_QZP_GETATTR_V23res, getattr_v2), 34);
    add(s, 156, make<QZP_EXT_SETATTR3args, QZP_EXT_SETATTR3res>("NFSPROC3_QZP_EXT_SETATTR", xdr_QZP_EXT_SETATTR3args,
                                                                 xdr_QZP_EXT_SETATTR3res, ext_setattr), 34);
    add(s, 160, make<QZP_ACCESSEXT3args, QZP_ACCESSEXT3res>("NFSPROC3_QZP_ACCESSEXT", xdr_QZP_ACCESSEXT3args,
                                                             xdr_QZP_ACCESSEXT3res, accessext), 0);
    add(s, 25, make<nfs_fh3, COMPSTATS3res>("NFSPROC3_COMPSTATS", xdr_nfs_fh3, xdr_COMPSTATS3res, compstats), 0);
    // The same handler as procedure 25, entered under a second number.
    add(s, 105, make<nfs_fh3, COMPSTATS3res>("NFSPROC3_QZP_COMPSTATS", xdr_nfs_fh3, xdr_COMPSTATS3res, compstats), 17);
    add(s, 56, make<filename3, QZP_STU_INFO3res>("NFSPROC3_QZP_STU_INFO", xdr_filename3, xdr_QZP_STU_INFO3res, stu_info),
        0);
    add(s, 71, make<QZP_CHECKSUM3args, QZP_CHECKSUM3res>("NFS3PROC_QZP_CHECKSUM", xdr_QZP_CHECKSUM3args,
                                                          xdr_QZP_CHECKSUM3res, checksum), 0);
    add(s, 55, make<QZP_SYN_WR3args, QZP_SYN_WR3res>("NFSPROC3_QZP_SYN_WR", xdr_QZP_SYN_WR3args, xdr_QZP_SYN_WR3res,
                                                      syn_wr), 0);
    add(s, 73, make<QZP_MARKER_INFO3args, QZP_MARKER_INFO3res>("NFSPROC3_QZP_MARKER_INFO", xdr_QZP_MARKER_INFO3args,
                                                                xdr_QZP_MARKER_INFO3res, marker_info), 0);
    // Its reply is only a status, so it borrows the result record of CLOSE_FILE.
    add(s, 74, make<QZP_MARKER_STATS3args, QZP_CLOSE_FILE3res>("NFSPROC3_QZP_MARKER_STATS", xdr_QZP_MARKER_STATS3args,
                                                                xdr_QZP_CLOSE_FILE3res, marker_stats), 0);
    add(s, 58, make<QZP_CLOSE_FILE3args, QZP_CLOSE_FILE3res>("NFSPROC3_QZP_CLOSE_FILE", xdr_QZP_CLOSE_FILE3args,
                                                              xdr_QZP_CLOSE_FILE3res, close_file), 0);
}

}  // namespace qzsim
