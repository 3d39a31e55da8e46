// NFS program 100003 version 3 (procedures 0 to 21, RFC 1813) and MOUNT
// program 100005 version 3 (NULL, MNT, UMNT, EXPORT) over the namespace.
#include "qzsim_fs.h"
#include "qzsim_nfs3_args.h"
#include "qzsim_proc.h"
#include "qzsim_server.h"
#include "qzsim_wire.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qzsim {

namespace {

// The XDR filter for an empty body: it moves no bytes and reports success. UMNT uses it for its
// result and EXPORT for its argument.
bool_t xdr_none_c(XDR *, char *) { return TRUE; }

// Copies bytes into malloc'd memory, so that xdr_free releases them.
char *dup_bytes(const void *p, std::size_t n)
{
    // One byte more than asked leaves room for the terminator that XDR strings need, and means
    // malloc is not called with zero, whose null result could be mistaken for a failure.
    char *m = static_cast<char *>(std::malloc(n + 1));
    if (m == nullptr)
        return nullptr;
    // An empty source may come with a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0)
        std::memcpy(m, p, n);
    m[n] = '\0';
    return m;
}

// Turns a null XDR string into an empty one, so that the handlers can log, compare and measure
// names without a null test of their own.
std::string arg_name(const char *s) { return s ? std::string(s) : std::string(); }

std::string hex_id(fs &f, const nfs_fh3 &h)
{
    node *n = nullptr;
    // A handle that does not resolve is no error here, as this is just text for the call log. The
    // handler resolves the handle again itself and answers the status.
    if (f.from_fh(fh_val(h), fh_len(h), &n) != S_OK)
        return "fh=?";
    return "fh=" + std::to_string(n->fileid);
}

// The call-log summary of a READ or COMMIT range.
std::string range_args(fs &f, const READ3args *a)
{
    return hex_id(f, a->file) + " off=" + std::to_string(a->offset) + " count=" + std::to_string(a->count);
}

void to_time(const ntime &t, nfstime3 *o)
{
    o->seconds = t.sec;
    o->nseconds = t.nsec;
}

void fill_fattr(fs &f, const node &n, fattr3 *a)
{
    // The cast holds only while the node type numbers are those of the protocol's ftype3.
    a->type = static_cast<ftype3>(n.type);
    a->mode = n.mode;
    a->nlink = n.nlink;
    a->uid = n.uid;
    a->gid = n.gid;
    a->size = n.size();
    // Space used is derived from the size, rounded up to whole 4096-byte blocks: 0 stays 0, 1 and
    // 4096 give 4096, 4097 gives 8192. Holes in a file therefore count as used.
    a->used = (n.size() + 4095) / 4096 * 4096;
    a->rdev.specdata1 = n.rdev_major;
    a->rdev.specdata2 = n.rdev_minor;
    a->fsid = f.fsid;
    a->fileid = n.fileid;
    to_time(n.atime, &a->atime);
    to_time(n.mtime, &a->mtime);
    to_time(n.ctime, &a->ctime);
}

void post_attr(fs &f, const node *n, post_op_attr *p)
{
    // A null node is a normal case: the failure paths pass whatever they resolved, and the reply
    // then says that no attributes follow.
    if (n == nullptr) {
        p->attributes_follow = 0;
        return;
    }
    p->attributes_follow = 1;
    fill_fattr(f, *n, &p->post_op_attr_u.attributes);
}

// Attributes before an operation, for wcc_data.
struct pre_snap {
    // Stays false when take was not reached or got a null node; put then sends no earlier
    // attributes.
    bool have = false;
    std::uint64_t size = 0;
    ntime mtime, ctime;
    // Must run before the operation touches the node. It copies the values and keeps no pointer,
    // because the node is changed in place.
    void take(const node *n)
    {
        if (n == nullptr)
            return;
        have = true;
        size = n->size();
        mtime = n->mtime;
        ctime = n->ctime;
    }
    void put(pre_op_attr *p) const
    {
        p->attributes_follow = have ? 1 : 0;
        if (!have)
            return;
        p->pre_op_attr_u.attributes.size = size;
        to_time(mtime, &p->pre_op_attr_u.attributes.mtime);
        to_time(ctime, &p->pre_op_attr_u.attributes.ctime);
    }
};

void wcc(fs &f, const pre_snap &before, const node *after, wcc_data *w)
{
    // The earlier half comes from the snapshot and the later half from the node as it is now, so
    // this call belongs after the change and under the same lock. A client compares the two halves
    // with its cache to tell its own change from somebody else's.
    before.put(&w->before);
    post_attr(f, after, &w->after);
}

void put_fh(fs &f, const node &n, nfs_fh3 *h)
{
    std::uint8_t b[FH_SIZE];
    f.make_fh(n, b);
    fh_set(h, b, FH_SIZE);
}

void post_fh(fs &f, const node *n, post_op_fh3 *p)
{
    p->handle_follows = n ? 1 : 0;
    if (n)
        put_fh(f, *n, &p->post_op_fh3_u.handle);
}

// Resolves a handle to its node. The handlers call this with f.mu held and keep the lock until the
// reply is filled, since the node belongs to the shared namespace.
int get_node(fs &f, const nfs_fh3 &h, node **out) { return f.from_fh(fh_val(h), fh_len(h), out); }

// The caller's AUTH_UNIX identity.
caller who(const call_ctx &c) { return {c.rec->uid, c.rec->gid, c.rec->gids}; }

// Creation common to CREATE, MKDIR, SYMLINK and MKNOD: checks the directory,
// the name and the caller's search and write permission on the directory
// (an existing name answers S_EXIST before the write permission counts);
// on success *dir is the directory.
int prepare_create(fs &f, const diropargs3 &where, const caller &c, node **dir, pre_snap *before)
{
    if (int st = get_node(f, where.dir, dir); st != S_OK)
        return st;
    // Taken as soon as the directory is known, so that the refusals below still report its
    // attributes.
    before->take(*dir);
    if ((*dir)->type != T_DIR)
        return S_NOTDIR;
    if (int st = may(**dir, c, MAY_X); st != S_OK)
        return st;
    std::string name = arg_name(where.name);
    if (int st = fs::check_name(name); st != S_OK)
        return st;
    // CREATE depends on this status arriving with *dir already set: it then looks up the existing
    // object and may turn S_EXIST into success.
    if ((*dir)->entries.count(name))
        return S_EXIST;
    if (int st = may(**dir, c, MAY_W); st != S_OK)
        return st;
    // Space is tested last, so an existing name answers S_EXIST even in a full namespace, and an
    // UNCHECKED create of an existing file can still go through.
    return f.full() ? S_NOSPC : S_OK;
}

// Makes a node of this type under name in dir, owned by the caller, with
// the attributes s: S_OK with *made, or the status that refused it (and
// nothing is made).
int make_node(fs &f, node *dir, const std::string &name, std::uint32_t type, std::uint32_t mode, const caller &c,
              const sattr3 &s, node **made)
{
    // Refusing bad attributes before the node exists leaves nothing to undo in this case.
    if (int st = check_new_sattr(f, type, s, c); st != S_OK)
        return st;
    *made = f.create(type, mode, c.uid, c.gid);
    f.link(dir, name, *made);
    if (int st = apply_sattr(f, *made, s); st != S_OK) {
        // The name is already in the directory at this point, so a failure to apply the attributes
        // has to take it out again. *made goes back to null with it.
        f.unlink(dir, name);
        *made = nullptr;
        return st;
    }
    return S_OK;
}

// The result of CREATE, MKDIR, SYMLINK and MKNOD.
int create_result(fs &f, int st, node *dir, const pre_snap &before, node *made, CREATE3res *r)
{
    // The four procedures can share CREATE3res because their results have the same layout: handle,
    // attributes and directory data on success, directory data alone on failure.
    r->status = static_cast<nfsstat3>(st);
    // The encoder picks the union arm by the status, so the arm filled here must match it. In the
    // failure case made is not looked at.
    if (st == S_OK) {
        post_fh(f, made, &r->CREATE3res_u.resok.obj);
        post_attr(f, made, &r->CREATE3res_u.resok.obj_attributes);
        wcc(f, before, dir, &r->CREATE3res_u.resok.dir_wcc);
    } else {
        wcc(f, before, dir, &r->CREATE3res_u.resfail.dir_wcc);
    }
    return st;
}

// What ACCESS grants: the mode bits as the operations apply them.
std::uint32_t access_allowed(const node &n, const caller &c)
{
    // The caller's bits are worked out once and then translated. A directory on which the caller
    // has read and execute yields READ and LOOKUP; a regular file with the same bits yields READ
    // and EXECUTE.
    std::uint32_t bits = mode_bits(n, c);
    std::uint32_t a = 0;
    if (bits & MAY_R)
        a |= ACCESS3_READ;
    // DELETE is granted on directories alone, since removing a name takes write permission on the
    // directory that holds it and not on the object.
    if (bits & MAY_W)
        a |= ACCESS3_MODIFY | ACCESS3_EXTEND | (n.type == T_DIR ? ACCESS3_DELETE : 0);
    if (bits & MAY_X)
        a |= n.type == T_DIR ? ACCESS3_LOOKUP : ACCESS3_EXECUTE;
    return a;
}

// XDR sizes of directory entries, for READDIR's count and READDIRPLUS's
// dircount and maxcount.
std::size_t name_xdr(const std::string &n) { return 4 + (n.size() + 3) / 4 * 4; }
// The encoded size of fattr3: five 4-byte words (type, mode, nlink, uid, gid) make 20, and eight
// 8-byte items (size, used, rdev, fsid, fileid and three times) make 64, together 84.
constexpr std::size_t FATTR_XDR = 84;
// What a reply costs before its first entry: status 4, attributes flag 4, attributes 84, cookie
// verifier 8, end-of-list marker 4 and eof flag 4, together 108 bytes.
constexpr std::size_t DIR_REPLY_OVERHEAD = 4 + 4 + FATTR_XDR + 8 + 4 + 4;

// Listing of dir after cookie: the names with their cookies, or a status.
struct listing_entry {
    // A cookie names the position just after its entry. Cookies 1 and 2 stand for "." and "..",
    // which are not stored in the directory's own maps.
    std::uint64_t fileid, cookie;
    std::string name;
};

int list_from(fs &f, node *dir, std::uint64_t cookie, const char *verf, std::vector<listing_entry> *out)
{
    if (dir->type != T_DIR)
        return S_NOTDIR;
    // A zero verifier is what a client sends before it has one (as a real
    // server, accept it); any other must be the one this server gave.
    std::uint64_t v;
    // Copied bytewise because the verifier arrives as a char array without alignment. The byte
    // order does not matter: the listing replies copy f.cookieverf out the same way and the client
    // returns it untouched.
    std::memcpy(&v, verf, 8);
    // Cookie 0 starts a new listing, so its verifier is not looked at.
    if (cookie != 0 && v != 0 && v != f.cookieverf)
        return S_BAD_COOKIE;
    // Listing resumes after the cookie: 0 yields ".", ".." and the names, 1 yields ".." and the
    // names, 2 or more yields names alone.
    if (cookie < 1)
        out->push_back({dir->fileid, 1, "."});
    if (cookie < 2) {
        node *p = nullptr;
        f.lookup(dir, "..", &p);
        // If the lookup gave no parent, ".." is reported with the directory's own file id.
        out->push_back({p ? p->fileid : dir->fileid, 2, ".."});
    }
    // upper_bound finds the first cookie strictly above the given one and needs no exact match, so
    // a listing can go on even if the entry it stopped at has since been removed. With names at
    // cookies 3, 7 and 9, cookie 7 yields the one at 9, and so does 8.
    for (auto it = dir->by_cookie.upper_bound(std::max<std::uint64_t>(cookie, 2)); it != dir->by_cookie.end(); ++it)
        out->push_back({dir->entries[it->second].first, it->first, it->second});
    return S_OK;
}

// ---------------------------------------------------------------------
// NFS procedures

int nfs_getattr(call_ctx &c, nfs_fh3 *a, GETATTR3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    c.rec->args = hex_id(f, *a);
    node *n = nullptr;
    int st = get_node(f, *a, &n);
    // GETATTR's failure result is the status alone, so nothing else is filled in when the handle
    // does not resolve.
    r->status = static_cast<nfsstat3>(st);
    if (st == S_OK)
        fill_fattr(f, *n, &r->GETATTR3res_u.resok.obj_attributes);
    return st;
}

int nfs_setattr(call_ctx &c, SETATTR3args *a, SETATTR3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    c.rec->args = hex_id(f, a->object);
    node *n = nullptr;
    pre_snap before;
    int st = get_node(f, a->object, &n);
    if (st == S_OK) {
        before.take(n);
        // The guard makes the change conditional: it goes ahead only if the object's ctime,
        // seconds and nanoseconds, is still the one the client last saw. It is tested before
        // permissions, and a mismatch leaves the object untouched.
        if (a->guard.check == 1 && !(n->ctime == ntime{a->guard.sattrguard3_u.obj_ctime.seconds,
                                                        a->guard.sattrguard3_u.obj_ctime.nseconds}))
            st = S_NOT_SYNC;
        else if ((st = check_sattr(f, *n, a->new_attributes, who(c))) == S_OK)
            st = apply_sattr(f, n, a->new_attributes);
    }
    r->status = st;
    // SETATTR answers the same wcc data for success and failure, so it is filled whatever the
    // status.
    wcc(f, before, n, &r->SETATTR3res_u.obj_wcc);
    return st;
}

int nfs_lookup(call_ctx &c, diropargs3 *a, LOOKUP3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    std::string name = arg_name(a->name);
    c.rec->args = hex_id(f, a->dir) + " name=" + name;
    node *dir = nullptr, *n = nullptr;
    int st = get_node(f, a->dir, &dir);
    // Search permission on the starting directory is needed for a plain name and for a path alike.
    if (st == S_OK)
        st = dir->type != T_DIR ? S_NOTDIR : may(*dir, who(c), MAY_X);
    // The vendor lookup resolves a whole path from version 34 on, checking
    // search permission on every directory it passes.
    bool whole_path = c.rec->proc == 27 && c.srv->protocol_version() >= 34 && name.find('/') != std::string::npos;
    if (st == S_OK && whole_path) {
        // Walks the path one component at a time, with at as the current position. For "a/b" it
        // checks the starting directory, steps to a, checks that a is a directory the caller may
        // search, and steps to b.
        node *at = dir;
        std::size_t pos = 0;
        while (st == S_OK) {
            std::size_t slash = name.find('/', pos);
            std::string part = name.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
            // Empty components are skipped, so "a//b" and "a/b/" both lead to b. After a trailing
            // slash b is not required to be a directory.
            if (!part.empty()) {
                st = at->type != T_DIR ? S_NOTDIR : may(*at, who(c), MAY_X);
                if (st == S_OK)
                    st = f.lookup(at, part, &at);
            }
            if (slash == std::string::npos)
                break;
            pos = slash + 1;
        }
        // n is used only when st is S_OK, so the place where a failed walk stopped does not reach
        // the reply.
        n = at;
    } else if (st == S_OK) {
        // Plain names come here, and so do names with a slash when whole paths do not apply; the
        // name is then looked up as a single component.
        st = f.lookup(dir, name, &n);
    }
    r->status = static_cast<nfsstat3>(st);
    if (st == S_OK) {
        put_fh(f, *n, &r->LOOKUP3res_u.resok.object);
        post_attr(f, n, &r->LOOKUP3res_u.resok.obj_attributes);
        // These are the attributes of the directory the client named, also after a walk that ended
        // several levels below it.
        post_attr(f, dir, &r->LOOKUP3res_u.resok.dir_attributes);
    } else {
        post_attr(f, dir, &r->LOOKUP3res_u.resfail.dir_attributes);
    }
    return st;
}

int nfs_access(call_ctx &c, ACCESS3args *a, ACCESS3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    c.rec->args = hex_id(f, a->object) + " access=" + std::to_string(a->access);
    node *n = nullptr;
    int st = get_node(f, a->object, &n);
    r->status = static_cast<nfsstat3>(st);
    if (st == S_OK) {
        post_attr(f, n, &r->ACCESS3res_u.resok.obj_attributes);
        // Lack of permission is not an error: the status stays S_OK and the missing bits are
        // simply absent. A client asking for READ and MODIFY on a file it may just read gets READ
        // back, and possibly no bits at all.
        r->ACCESS3res_u.resok.access = a->access & access_allowed(*n, who(c));
    } else {
        // An unresolved handle is the one failure here, so there is no object whose attributes
        // could be sent.
        post_attr(f, nullptr, &r->ACCESS3res_u.resfail.obj_attributes);
    }
    return st;
}

// Procedures whose argument is a bare handle and whose failure arm holds
// the object's attributes: body(node, success arm) answers the rest.
template <typename R, typename Arm, typename Body>
int on_handle(call_ctx &c, nfs_fh3 *a, R *r, post_op_attr *fail_attr, Arm *ok, Body body)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    c.rec->args = hex_id(f, *a);
    node *n = nullptr;
    int st = get_node(f, *a, &n);
    // body runs with f.mu held and must not lock it again, as std::mutex is not recursive.
    if (st == S_OK)
        st = body(f, n, ok);
    r->status = static_cast<nfsstat3>(st);
    // fail_attr and ok point into the same union, so the failure arm is written only when body has
    // refused. A body must therefore refuse before it fills its arm, or what it put there is
    // overwritten.
    if (st != S_OK)
        post_attr(f, n, fail_attr);
    return st;
}

int nfs_readlink(call_ctx &c, nfs_fh3 *a, READLINK3res *r)
{
    return on_handle(c, a, r, &r->READLINK3res_u.resfail.symlink_attributes, &r->READLINK3res_u.resok,
                     [](fs &f, node *n, READLINK3resok *ok) {
                         // The casts give both returns the type int, which a lambda without a
                         // declared return type needs.
                         if (n->type != T_LNK)
                             return static_cast<int>(S_INVAL);
                         post_attr(f, n, &ok->symlink_attributes);
                         // The copy is malloc'd so that xdr_free can release it once the reply is
                         // encoded, and terminated because the target travels as an XDR string.
                         ok->data = dup_bytes(n->target.data(), n->target.size());
                         return static_cast<int>(S_OK);
                     });
}

// READ, WRITE and COMMIT work on regular files only.
int regular_file(const node *n)
{
    // A directory gets its own status; other types, such as symbolic links and devices, answer
    // S_INVAL.
    return n->type == T_DIR ? S_ISDIR : n->type != T_REG ? S_INVAL : S_OK;
}

// READ needs read or execute permission (a client loads a program it may
// only run), WRITE write permission; the owner may always, as for a size
// (check_sattr).
int may_io(const node &n, const caller &c, bool write)
{
    // NFSv3 has no open call, so the server cannot know that a file was opened before its mode was
    // restricted. Without this exception, an owner who creates a file with mode 0444 could not
    // write its contents.
    if (c.uid == n.uid)
        return S_OK;
    // One matching bit is enough, so for READ either read or execute permission will do.
    return (mode_bits(n, c) & (write ? MAY_W : MAY_R | MAY_X)) != 0 ? S_OK : S_ACCES;
}

int nfs_read(call_ctx &c, READ3args *a, READ3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    c.rec->args = range_args(f, a);
    node *n = nullptr;
    int st = get_node(f, a->file, &n);
    if (st == S_OK)
        st = regular_file(n);
    if (st == S_OK)
        st = may_io(*n, who(c), false);
    r->status = static_cast<nfsstat3>(st);
    if (st != S_OK) {
        post_attr(f, n, &r->READ3res_u.resfail.file_attributes);
        return st;
    }
    std::uint64_t size = n->data.size;
    // A request above MAX_IO is answered with fewer bytes, not refused; the client sees the
    // smaller count and asks for the rest.
    std::uint64_t count = std::min<std::uint64_t>(a->count, MAX_IO);
    // With size 10000, offset 8192 and count 4096, this gives 1808. The offset is compared first
    // because size - offset is unsigned and would wrap for an offset past the end, which instead
    // reads 0 bytes.
    std::uint64_t n_read = a->offset >= size ? 0 : std::min(count, size - a->offset);
    auto &ok = r->READ3res_u.resok;
    // The extra byte keeps a read of 0 bytes from calling malloc(0), whose null result would look
    // like lack of memory below.
    ok.data.data_val = static_cast<char *>(std::malloc(n_read + 1));
    if (ok.data.data_val != nullptr)
        n->data.read(a->offset, n_read, reinterpret_cast<std::uint8_t *>(ok.data.data_val));
    if (ok.data.data_val == nullptr) {
        r->status = static_cast<nfsstat3>(S_SERVERFAULT);
        return S_SERVERFAULT;
    }
    ok.data.data_len = static_cast<u_int>(n_read);
    ok.count = static_cast<count3>(n_read);
    // True when the read reaches the end exactly or starts at or beyond it. A read shortened by
    // MAX_IO leaves it false unless it got that far.
    ok.eof = a->offset + n_read >= size;
    // Set before the attributes are copied, so that the reply already shows the new access time.
    n->atime = fs::now();
    post_attr(f, n, &ok.file_attributes);
    return st;
}

int nfs_write(call_ctx &c, WRITE3args *a, WRITE3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    c.rec->args = hex_id(f, a->file) + " off=" + std::to_string(a->offset) + " count=" + std::to_string(a->count) +
                  " stable=" + std::to_string(a->stable);
    node *n = nullptr;
    pre_snap before;
    int st = get_node(f, a->file, &n);
    if (st == S_OK) {
        // The snapshot comes before the type and permission checks, so a refused write still
        // reports the file's earlier attributes.
        before.take(n);
        st = regular_file(n);
        if (st == S_OK)
            st = may_io(*n, who(c), true);
        // 3 is the vendor's NVRAM-bypass request: durable only once a
        // COMMIT returns the same verifier, like UNSTABLE.
        bool bypass = a->stable == 3;
        // count may be less than the data sent but not more, or the write would read beyond the
        // buffer. Stability values 0 to 3 pass and 4 or more is refused, FILE_SYNC being 2.
        if (st == S_OK && (a->count > a->data.data_len || (a->stable > FILE_SYNC && !bypass)))
            st = S_INVAL;
        else if (st == S_OK)
            st = f.write(n, a->offset, reinterpret_cast<const std::uint8_t *>(a->data.data_val), a->count,
                         a->stable != UNSTABLE && !bypass);
    }
    r->status = static_cast<nfsstat3>(st);
    if (st != S_OK) {
        wcc(f, before, n, &r->WRITE3res_u.resfail.file_wcc);
        return st;
    }
    auto &ok = r->WRITE3res_u.resok;
    wcc(f, before, n, &ok.file_wcc);
    ok.count = a->count;
    // Requests 0 and 3 are answered as UNSTABLE and need a COMMIT later. Requests 1 and 2 are
    // answered as FILE_SYNC; for DATA_SYNC this promises more than was asked, which the protocol
    // allows.
    ok.committed = static_cast<stable_how>(a->stable == UNSTABLE || a->stable == 3 ? UNSTABLE : FILE_SYNC);
    // The client keeps this value and compares it with the one COMMIT returns. If they differ, it
    // has to send its unstable data again.
    ok.verf = f.verifier();
    return st;
}

int nfs_create(call_ctx &c, CREATE3args *a, CREATE3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    std::string name = arg_name(a->where.name);
    c.rec->args = hex_id(f, a->where.dir) + " name=" + name + " how=" + std::to_string(a->how.mode);
    caller cl = who(c);
    node *dir = nullptr, *made = nullptr;
    pre_snap before;
    // EXCLUSIVE is the highest mode defined. Anything above it is refused before the directory is
    // resolved, so that reply carries no directory attributes.
    int st = a->how.mode > EXCLUSIVE ? S_INVAL : prepare_create(f, a->where, cl, &dir, &before);
    std::uint64_t verf = 0;
    // The verifier shares a union with the attributes and is meaningful in this mode alone.
    if (a->how.mode == EXCLUSIVE)
        std::memcpy(&verf, a->how.createhow3_u.verf, 8);
    // S_EXIST is final for GUARDED, for an UNCHECKED create on something other than a regular
    // file, and for an EXCLUSIVE one whose verifier does not match. The branches below deal with
    // the remaining cases.
    if (st == S_EXIST) {
        node *old = nullptr;
        f.lookup(dir, name, &old);
        if (a->how.mode == UNCHECKED && old->type == T_REG) {
            // UNCHECKED on an existing file: only the size attribute applies.
            sattr3 s{};
            // The zeroed record asks for no change at all, so copying the size alone leaves mode,
            // owner and times as they are. A size of 0 here is how a client truncates a file it
            // opens for creation.
            s.size = a->how.createhow3_u.obj_attributes.size;
            if ((st = check_sattr(f, *old, s, cl)) == S_OK)
                st = apply_sattr(f, old, s);
            made = old;
        } else if (a->how.mode == EXCLUSIVE && old->create_verf && *old->create_verf == verf) {
            // The verifier was stored by the first attempt, whose reply may have been lost. A file
            // not made by an exclusive create has none stored and so cannot match.
            st = S_OK;  // a retransmitted exclusive create
            made = old;
        }
    } else if (st == S_OK && a->how.mode == EXCLUSIVE) {
        // Only the owner's until the client sets the attributes it wants.
        if ((st = make_node(f, dir, name, T_REG, 0600, cl, sattr3{}, &made)) == S_OK)
            made->create_verf = verf;
    } else if (st == S_OK) {
        // GUARDED and UNCHECKED create alike once the name is known to be free. 0644 is the
        // starting mode, before the client's attributes are applied.
        st = make_node(f, dir, name, T_REG, 0644, cl, a->how.createhow3_u.obj_attributes, &made);
    }
    return create_result(f, st, dir, before, made, r);
}

int nfs_mkdir(call_ctx &c, MKDIR3args *a, CREATE3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    c.rec->args = hex_id(f, a->where.dir) + " name=" + arg_name(a->where.name);
    caller cl = who(c);
    node *dir = nullptr, *made = nullptr;
    pre_snap before;
    int st = prepare_create(f, a->where, cl, &dir, &before);
    if (st == S_OK) {
        sattr3 s = a->attributes;
        // A size means nothing for a directory, so it is dropped from this copy while the other
        // attributes are kept.
        s.size.set_it = 0;
        st = make_node(f, dir, arg_name(a->where.name), T_DIR, 0755, cl, s, &made);
    }
    return create_result(f, st, dir, before, made, r);
}

int nfs_symlink(call_ctx &c, SYMLINK3args *a, CREATE3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    std::string target = arg_name(a->symlink.symlink_data);
    c.rec->args = hex_id(f, a->where.dir) + " name=" + arg_name(a->where.name) + " target=" + target;
    caller cl = who(c);
    node *dir = nullptr, *made = nullptr;
    pre_snap before;
    int st = prepare_create(f, a->where, cl, &dir, &before);
    // The target is checked after the directory and the name, so an existing name answers S_EXIST
    // even if the target is bad as well.
    if (st == S_OK && (target.empty() || target.size() > PATH_MAX_LEN))
        st = target.empty() ? S_INVAL : S_NAMETOOLONG;
    if (st == S_OK) {
        sattr3 s = a->symlink.symlink_attributes;
        s.size.set_it = 0;
        // The node exists for a moment without its target, which no other call can see because
        // f.mu is held until the reply is complete.
        if ((st = make_node(f, dir, arg_name(a->where.name), T_LNK, 0777, cl, s, &made)) == S_OK)
            made->target = target;
    }
    return create_result(f, st, dir, before, made, r);
}

int nfs_mknod(call_ctx &c, MKNOD3args *a, CREATE3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    std::uint32_t type = a->what.type;
    c.rec->args = hex_id(f, a->where.dir) + " name=" + arg_name(a->where.name) + " type=" + std::to_string(type);
    caller cl = who(c);
    node *dir = nullptr, *made = nullptr;
    pre_snap before;
    bool device = type == T_CHR || type == T_BLK;
    int st = prepare_create(f, a->where, cl, &dir, &before);
    // The kind of node is judged after the directory and name checks. Regular files, directories
    // and symbolic links have procedures of their own and are refused here as a bad type.
    if (st == S_OK && !device && type != T_SOCK && type != T_FIFO)
        st = S_BADTYPE;
    else if (st == S_OK && device && !cl.root())
        st = S_PERM;  // only root makes device files, as on Linux
    if (st == S_OK) {
        // Devices and pipes or sockets keep their attributes in different union arms, so the type
        // decides which one may be read.
        sattr3 s = device ? a->what.mknoddata3_u.device.dev_attributes : a->what.mknoddata3_u.pipe_attributes;
        s.size.set_it = 0;
        st = make_node(f, dir, arg_name(a->where.name), type, 0644, cl, s, &made);
    }
    // make_node takes no device numbers, so they are set afterwards, but before create_result
    // copies the attributes into the reply.
    if (st == S_OK && device) {
        made->rdev_major = a->what.mknoddata3_u.device.rdev.specdata1;
        made->rdev_minor = a->what.mknoddata3_u.device.rdev.specdata2;
    }
    return create_result(f, st, dir, before, made, r);
}

// REMOVE and RMDIR
int remove_common(call_ctx &c, diropargs3 *a, SETATTR3res *r, bool rmdir)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    std::string name = arg_name(a->name);
    c.rec->args = hex_id(f, a->dir) + " name=" + name;
    caller cl = who(c);
    node *dir = nullptr, *n = nullptr;
    pre_snap before;
    int st = get_node(f, a->dir, &dir);
    if (st == S_OK) {
        // Taken before the type check, so that refusals from here on report the directory.
        before.take(dir);
        st = dir->type != T_DIR ? S_NOTDIR : may(*dir, cl, MAY_X);
    }
    if (st == S_OK) {
        // The two dot names are answered without a lookup. RMDIR gives S_INVAL for "." and
        // S_NOTEMPTY for "..", since a parent holds at least this directory; REMOVE gives S_ISDIR
        // for both.
        if (name == "." || name == "..")
            st = rmdir ? (name == "." ? S_INVAL : S_NOTEMPTY) : S_ISDIR;
        else if (name.empty())
            st = S_INVAL;  // as for a name to create
        else
            st = f.lookup(dir, name, &n);
    }
    if (st == S_OK) {
        // Type and emptiness are tested before write permission, so a caller who lacks it still
        // learns of a wrong type first. entries does not hold "." or "..", so an empty map means
        // an empty directory.
        if (rmdir && n->type != T_DIR)
            st = S_NOTDIR;
        else if (!rmdir && n->type == T_DIR)
            st = S_ISDIR;
        else if (rmdir && !n->entries.empty())
            st = S_NOTEMPTY;
        else if ((st = may(*dir, cl, MAY_W)) == S_OK && (st = may_unlink(*dir, *n, cl)) == S_OK)
            f.unlink(dir, name);
    }
    r->status = st;
    // The result is a status followed by wcc data in both outcomes, the same layout as SETATTR's,
    // which is why both procedures can use that record.
    wcc(f, before, dir, &r->SETATTR3res_u.obj_wcc);
    return st;
}

// RENAME's permissions, as on Linux: write on both directories, their
// sticky bits for both names, and write on a directory that moves to
// another parent (its ".." changes).
int may_rename(const node &fd, const node &td, const node &src, const node *dst, const caller &c)
{
    // The checks run in order and the first refusal is the answer; each later test is skipped once
    // st is set.
    int st = may(fd, c, MAY_W);
    if (st == S_OK)
        st = may(td, c, MAY_W);
    if (st == S_OK)
        st = may_unlink(fd, src, c);
    // dst is null when the new name is free, and then nothing in the target directory is replaced.
    if (st == S_OK && dst != nullptr)
        st = may_unlink(td, *dst, c);
    // Within one directory ".." stays the same, so no permission on the moved directory itself is
    // needed.
    if (st == S_OK && src.type == T_DIR && &fd != &td)
        st = may(src, c, MAY_W);
    return st;
}

int nfs_rename(call_ctx &c, RENAME3args *a, RENAME3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    std::string from = arg_name(a->from.name), to = arg_name(a->to.name);
    c.rec->args = hex_id(f, a->from.dir) + " from=" + from + " " + hex_id(f, a->to.dir) + " to=" + to;
    caller cl = who(c);
    node *fd = nullptr, *td = nullptr, *src = nullptr, *dst = nullptr;
    pre_snap fb, tb;
    int st = get_node(f, a->from.dir, &fd);
    if (st == S_OK) {
        // Taken before the second handle is resolved, so a bad target handle still leaves the
        // source directory's attributes in the reply.
        fb.take(fd);
        st = get_node(f, a->to.dir, &td);
    }
    if (st == S_OK) {
        tb.take(td);
        // Both ends must be directories the caller may search before either name is examined.
        if (fd->type != T_DIR || td->type != T_DIR)
            st = S_NOTDIR;
        else if ((st = may(*fd, cl, MAY_X)) != S_OK || (st = may(*td, cl, MAY_X)) != S_OK)
            ;  // the names cannot be looked up
        else if (from.empty() || from == "." || from == ".." || to == "." || to == "..")
            st = S_INVAL;
        else if ((st = fs::check_name(to)) == S_OK)
            st = f.lookup(fd, from, &src);
    }
    if (st == S_OK) {
        // A missing target is the usual case and not an error, so its status is kept apart from st
        // and dst is set to null.
        int have = f.lookup(td, to, &dst);
        if (have != S_OK)
            dst = nullptr;
        // Two hard links to one file compare equal here. The rename then succeeds and both names
        // stay. A null dst cannot match, as src was found.
        if (dst == src) {
            // Both names already the same object: nothing to do.
        } else if ((st = may_rename(*fd, *td, *src, dst, cl)) != S_OK) {
            // refused
        } else if (src->type == T_DIR && f.is_ancestor(src, td)) {
            // Moving a directory below itself would cut the whole branch off from the root and
            // leave it as a loop.
            st = S_INVAL;
        } else if (dst != nullptr && src->type == T_DIR && dst->type != T_DIR) {
            st = S_NOTDIR;
        } else if (dst != nullptr && src->type != T_DIR && dst->type == T_DIR) {
            st = S_ISDIR;
        } else if (dst != nullptr && dst->type == T_DIR && !dst->entries.empty()) {
            st = S_NOTEMPTY;
        } else {
            // The tree is changed only here; each refusal above leaves both directories as they
            // were.
            f.move(fd, from, td, to);
        }
    }
    r->status = st;
    // Both arms of the result hold the same two wcc records, so writing through resok is right for
    // a failure too. If both directories are the same, the two records describe one node.
    wcc(f, fb, fd, &r->RENAME3res_u.resok.fromdir_wcc);
    wcc(f, tb, td, &r->RENAME3res_u.resok.todir_wcc);
    return st;
}

int nfs_link(call_ctx &c, LINK3args *a, LINK3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    std::string name = arg_name(a->link.name);
    c.rec->args = hex_id(f, a->file) + " " + hex_id(f, a->link.dir) + " name=" + name;
    caller cl = who(c);
    node *n = nullptr, *dir = nullptr;
    pre_snap before;
    int st = get_node(f, a->file, &n);
    if (st == S_OK)
        st = get_node(f, a->link.dir, &dir);
    if (st == S_OK) {
        before.take(dir);
        // The chain leaves its answer in st. The long test fails either because a check set a
        // refusal or because the name is free; the last branch tells these apart by st and asks
        // for write permission only in the second case.
        if (dir->type != T_DIR)
            st = S_NOTDIR;
        else if (n->type == T_DIR)
            st = S_BADTYPE;  // as a real NFSv3 server answers
        else if ((st = may(*dir, cl, MAY_X)) == S_OK && (st = fs::check_name(name)) == S_OK &&
                 dir->entries.count(name))
            st = S_EXIST;
        else if (st == S_OK)
            st = may(*dir, cl, MAY_W);
    }
    if (st == S_OK)
        f.link(dir, name, n);
    r->status = st;
    // The attributes are read after the link was made, so they show the new link count. As in
    // RENAME, the failure arm has the same layout as resok.
    post_attr(f, n, &r->LINK3res_u.resok.file_attributes);
    wcc(f, before, dir, &r->LINK3res_u.resok.linkdir_wcc);
    return st;
}

// The part of dir's listing after cookie that fits (fits(entry) says
// whether one more entry does): S_OK with *fit entries of *all, or a status
// (TOOSMALL when not even one fits). Listing takes read permission.
template <typename Fits>
int take_listing(fs &f, const nfs_fh3 &dh, const caller &c, std::uint64_t cookie, const char *verf, node **dir,
                 std::vector<listing_entry> *all, std::size_t *fit, Fits fits)
{
    int st = get_node(f, dh, dir);
    // Permission is asked of directories only. Anything else goes on to list_from and answers
    // S_NOTDIR, not a permission error.
    if (st == S_OK && (*dir)->type == T_DIR)
        st = may(**dir, c, MAY_R);
    if (st == S_OK)
        st = list_from(f, *dir, cookie, verf, all);
    *fit = 0;
    // fits adds each entry to the caller's running size, so it must be called once per entry and
    // in order. The loop ends at the first entry that does not fit, even if a shorter one follows.
    while (st == S_OK && *fit < all->size() && fits((*all)[*fit]))
        ++*fit;
    // An empty listing after the last cookie is a success with eof set. TOOSMALL is for entries
    // that exist but do not fit, as success with none of them would make the client ask again for
    // ever.
    if (st == S_OK && *fit == 0 && !all->empty())
        st = S_TOOSMALL;
    return st;
}

// Chains the first n entries into malloc'd records that xdr_free releases;
// more(entry record, node) fills what READDIRPLUS adds.
template <typename E, typename More>
void chain_entries(fs &f, const std::vector<listing_entry> &all, std::size_t n, E **head, More more)
{
    for (std::size_t i = 0; i < n; i++) {
        // Zeroed memory gives the last record a null nextentry, which ends the list.
        auto *e = static_cast<E *>(std::calloc(1, sizeof(E)));
        e->fileid = all[i].fileid;
        e->name = dup_bytes(all[i].name.data(), all[i].name.size());
        e->cookie = all[i].cookie;
        more(e, f.get(all[i].fileid));
        *head = e;
        // head moves on to the link inside the new record, so entries are appended in cookie order
        // without a case for the first one.
        head = &e->nextentry;
    }
}

int nfs_readdir(call_ctx &c, READDIR3args *a, READDIR3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    c.rec->args = hex_id(f, a->dir) + " cookie=" + std::to_string(a->cookie) + " count=" + std::to_string(a->count);
    node *dir = nullptr;
    std::vector<listing_entry> all;
    // The count covers the whole reply, so the fixed part is charged before any entry.
    std::size_t fit, used = DIR_REPLY_OVERHEAD;
    int st = take_listing(f, a->dir, who(c), a->cookie, a->cookieverf, &dir, &all, &fit, [&](const listing_entry &e) {
        // An entry costs a list marker 4, file id 8, padded name and cookie 8. For "." the name
        // takes 4 + 4, so the entry takes 28 and the reply 136; with a count of 135 the first call
        // answers TOOSMALL.
        used += 4 + 8 + name_xdr(e.name) + 8;
        return used <= a->count;
    });
    r->status = static_cast<nfsstat3>(st);
    if (st != S_OK) {
        post_attr(f, dir, &r->READDIR3res_u.resfail.dir_attributes);
        return st;
    }
    auto &ok = r->READDIR3res_u.resok;
    post_attr(f, dir, &ok.dir_attributes);
    // The client sends this back with its next cookie, where list_from compares it.
    std::memcpy(ok.cookieverf, &f.cookieverf, 8);
    chain_entries(f, all, fit, &ok.reply.entries, [](entry3 *, node *) {});
    // Set only when the rest of the listing was sent; otherwise the client goes on from the cookie
    // of the last entry it received.
    ok.reply.eof = fit == all.size();
    return st;
}

int nfs_readdirplus(call_ctx &c, READDIRPLUS3args *a, READDIRPLUS3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    c.rec->args = hex_id(f, a->dir) + " cookie=" + std::to_string(a->cookie) +
                  " dircount=" + std::to_string(a->dircount) + " maxcount=" + std::to_string(a->maxcount);
    node *dir = nullptr;
    std::vector<listing_entry> all;
    std::size_t fit, used = DIR_REPLY_OVERHEAD, dused = 0;
    int st = take_listing(f, a->dir, who(c), a->cookie, a->cookieverf, &dir, &all, &fit, [&](const listing_entry &e) {
        // dircount limits just the directory data: file id, name and cookie. For a one-letter name
        // that is 8 + 8 + 8 = 24.
        std::size_t d = 8 + name_xdr(e.name) + 8;
        // maxcount covers the entry in full: list marker, directory data, attributes with their
        // flag, and the handle with its flag and length word. For the same one-letter name that is
        // 124 bytes plus FH_SIZE.
        used += 4 + d + 4 + FATTR_XDR + 4 + 4 + FH_SIZE;
        dused += d;
        // Whichever limit is reached first ends the reply.
        return used <= a->maxcount && dused <= a->dircount;
    });
    r->status = static_cast<nfsstat3>(st);
    if (st != S_OK) {
        post_attr(f, dir, &r->READDIRPLUS3res_u.resfail.dir_attributes);
        return st;
    }
    auto &ok = r->READDIRPLUS3res_u.resok;
    post_attr(f, dir, &ok.dir_attributes);
    std::memcpy(ok.cookieverf, &f.cookieverf, 8);
    // The node may be null, in which case the entry says that neither attributes nor a handle
    // follow.
    chain_entries(f, all, fit, &ok.reply.entries, [&](entryplus3 *e, node *n) {
        post_attr(f, n, &e->name_attributes);
        post_fh(f, n, &e->name_handle);
    });
    ok.reply.eof = fit == all.size();
    return st;
}

int nfs_fsstat(call_ctx &c, nfs_fh3 *a, FSSTAT3res *r)
{
    return on_handle(c, a, r, &r->FSSTAT3res_u.resfail.obj_attributes, &r->FSSTAT3res_u.resok,
                     [](fs &f, node *n, FSSTAT3resok *ok) {
                         post_attr(f, n, &ok->obj_attributes);
                         ok->tbytes = f.capacity;
                         // min keeps the unsigned subtraction from wrapping if usage exceeds the
                         // capacity, for example after it was lowered: with 100 of capacity and
                         // 120 used, 0 is free. Free and available are equal, as nothing is held
                         // back for root.
                         ok->fbytes = ok->abytes = f.capacity - std::min(f.capacity, f.used_bytes);
                         ok->tfiles = f.max_nodes;
                         ok->ffiles = ok->afiles = f.max_nodes - std::min(f.max_nodes, f.nodes.size());
                         // Zero tells the client not to count on these figures staying the same
                         // for any time.
                         ok->invarsec = 0;
                         return static_cast<int>(S_OK);
                     });
}

int nfs_fsinfo(call_ctx &c, nfs_fh3 *a, FSINFO3res *r)
{
    return on_handle(c, a, r, &r->FSINFO3res_u.resfail.obj_attributes, &r->FSINFO3res_u.resok,
                     [](fs &f, node *n, FSINFO3resok *ok) {
                         post_attr(f, n, &ok->obj_attributes);
                         // The same limit nfs_read applies, so a client that keeps to rtmax does
                         // not have its reads shortened by it.
                         ok->rtmax = ok->wtmax = ok->rtpref = ok->wtpref = MAX_IO;
                         ok->rtmult = ok->wtmult = 4096;
                         ok->dtpref = 64 * 1024;
                         ok->maxfilesize = f.max_file_size;
                         ok->time_delta.seconds = 0;
                         // Times are kept to the nanosecond, so this is the smallest step a client
                         // can set.
                         ok->time_delta.nseconds = 1;
                         ok->properties = 0x1 | 0x2 | 0x8 | 0x10;  // LINK, SYMLINK, HOMOGENEOUS, CANSETTIME
                         return static_cast<int>(S_OK);
                     });
}

int nfs_pathconf(call_ctx &c, nfs_fh3 *a, PATHCONF3res *r)
{
    return on_handle(c, a, r, &r->PATHCONF3res_u.resfail.obj_attributes, &r->PATHCONF3res_u.resok,
                     [](fs &f, node *n, PATHCONF3resok *ok) {
                         post_attr(f, n, &ok->obj_attributes);
                         ok->linkmax = 1024;
                         ok->name_max = NAME_MAX_LEN;
                         // A name that is too long is refused, not cut short.
                         ok->no_trunc = TRUE;
                         ok->chown_restricted = TRUE;
                         ok->case_insensitive = FALSE;
                         ok->case_preserving = TRUE;
                         return static_cast<int>(S_OK);
                     });
}

// The argument record is READ's, because COMMIT's has the same layout: file, offset and count.
int nfs_commit(call_ctx &c, READ3args *a, COMMIT3res *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    c.rec->args = range_args(f, a);
    node *n = nullptr;
    pre_snap before;
    int st = get_node(f, a->file, &n);
    if (st == S_OK) {
        before.take(n);
        st = regular_file(n);
        if (st == S_OK)
            f.commit(n);  // the whole file: a server may commit more than asked
    }
    r->status = static_cast<nfsstat3>(st);
    if (st != S_OK) {
        wcc(f, before, n, &r->COMMIT3res_u.resfail.file_wcc);
        return st;
    }
    wcc(f, before, n, &r->COMMIT3res_u.resok.file_wcc);
    // The same verifier WRITE hands out. If it still equals the one a client got with its unstable
    // writes, that data is safely committed.
    r->COMMIT3res_u.resok.verf = f.verifier();
    return st;
}

// ---------------------------------------------------------------------
// MOUNT procedures

int mnt_mnt(call_ctx &c, dirpath *a, mountres3 *r)
{
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    std::string path = arg_name(*a);
    c.rec->args = "path=" + path;
    // The export root and the storage units below it can be mounted.
    std::string root = EXPORT_ROOT;
    std::string p = path;
    // Trailing slashes are dropped so that the root compares equal with or without them; the size
    // test keeps a lone "/" from becoming empty.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    node *n = nullptr;
    int st;
    // The slash is part of the prefix, so a sibling whose name merely begins like the export root
    // is not accepted.
    if (p != root && p.rfind(root + "/", 0) != 0)
        st = 13;  // MNT3ERR_ACCES: not exported
    else if ((st = f.walk(p, &n)) == S_OK && !f.is_ancestor(f.get(f.export_id), n))
        st = 13;  // ".." climbed out of the export root
    else if (st == S_OK && n->type != T_DIR)
        st = S_NOTDIR;
    // NFS status numbers are passed on as mount statuses, which works because the two sets share
    // the values for common errors such as "not a directory".
    r->fhs_status = static_cast<mountstat3>(st);
    if (st != S_OK)
        return st;
    auto &ok = r->mountres3_u.mountinfo;
    std::uint8_t b[FH_SIZE];
    f.make_fh(*n, b);
    // A mount result holds its handle as a pointer and a length, so it needs malloc'd bytes that
    // xdr_free can release.
    ok.fhandle.fhandle3_val = dup_bytes(b, FH_SIZE);
    ok.fhandle.fhandle3_len = FH_SIZE;
    // sec=sys only: AUTH_NONE calls are refused.
    ok.auth_flavors.auth_flavors_val = static_cast<int *>(std::malloc(sizeof(int)));
    ok.auth_flavors.auth_flavors_val[0] = AUTH_UNIX;
    ok.auth_flavors.auth_flavors_len = 1;
    return st;
}

int mnt_umnt(call_ctx &c, dirpath *a, void *)
{
    // MNT keeps no record of its clients, so there is nothing to undo and logging the path is
    // enough.
    c.rec->args = "path=" + arg_name(*a);
    return 0;
}

int mnt_export(call_ctx &c, void *, exports *r)
{
    (void)c;
    // The zeroed record ends the list after one export and leaves its group list empty. Storage
    // units below the root can be mounted but are not listed.
    auto *e = static_cast<exportnode *>(std::calloc(1, sizeof(exportnode)));
    std::string root = EXPORT_ROOT;
    e->ex_dir = dup_bytes(root.data(), root.size());
    *r = e;
    return 0;
}

}  // namespace

void register_mount_procs(server &s)
{
    s.register_proc(MOUNT_PROG, MOUNT_VERS, 0, null_proc("MOUNTPROC3_NULL"));
    s.register_proc(MOUNT_PROG, MOUNT_VERS, 1, make<dirpath, mountres3>("MOUNTPROC3_MNT", xdr_dirpath, xdr_mountres3, mnt_mnt));
    // char stands in for the missing result type, and the lambda passes its pointer on to a
    // handler that ignores it.
    procedure umnt = make<dirpath, char>("MOUNTPROC3_UMNT", xdr_dirpath, xdr_none_c,
                                         [](call_ctx &c, dirpath *a, char *r) { return mnt_umnt(c, a, r); });
    s.register_proc(MOUNT_PROG, MOUNT_VERS, 3, umnt);
    procedure exp = make<char, exports>("MOUNTPROC3_EXPORT", xdr_none_c, xdr_exports,
                                        [](call_ctx &c, char *a, exports *r) { return mnt_export(c, a, r); });
    s.register_proc(MOUNT_PROG, MOUNT_VERS, 5, exp);
}

void register_nfs3_procs(server &s)
{
    // Each entry ties a procedure number to the filters for its argument and result and to its
    // handler. The filters must match the record types given to make, since the handler reads and
    // fills those records directly.
    s.register_proc(NFS_PROG, NFS_VERS, 0, null_proc("NFSPROC3_NULL"));
    s.register_proc(NFS_PROG, NFS_VERS, 1, make<nfs_fh3, GETATTR3res>("NFSPROC3_GETATTR", xdr_nfs_fh3, xdr_GETATTR3res, nfs_getattr));
    s.register_proc(NFS_PROG, NFS_VERS, 2, make<SETATTR3args, SETATTR3res>("NFSPROC3_SETATTR", xdr_SETATTR3args, xdr_SETATTR3res, nfs_setattr));
    s.register_proc(NFS_PROG, NFS_VERS, 3, make<diropargs3, LOOKUP3res>("NFSPROC3_LOOKUP", xdr_diropargs3, xdr_LOOKUP3res, nfs_lookup));
    s.register_proc(NFS_PROG, NFS_VERS, 4, make<ACCESS3args, ACCESS3res>("NFSPROC3_ACCESS", xdr_ACCESS3args, xdr_ACCESS3res, nfs_access));
    s.register_proc(NFS_PROG, NFS_VERS, 5, make<nfs_fh3, READLINK3res>("NFSPROC3_READLINK", xdr_nfs_fh3, xdr_READLINK3res, nfs_readlink));
    s.register_proc(NFS_PROG, NFS_VERS, 6, make<READ3args, READ3res>("NFSPROC3_READ", xdr_READ3args, xdr_READ3res, nfs_read));
    s.register_proc(NFS_PROG, NFS_VERS, 7, make<WRITE3args, WRITE3res>("NFSPROC3_WRITE", xdr_WRITE3args, xdr_WRITE3res, nfs_write));
    s.register_proc(NFS_PROG, NFS_VERS, 8, make<CREATE3args, CREATE3res>("NFSPROC3_CREATE", xdr_CREATE3args, xdr_CREATE3res, nfs_create));
    // MKDIR, SYMLINK and MKNOD use CREATE's result filter, as create_result fills that record for
    // them.
    s.register_proc(NFS_PROG, NFS_VERS, 9, make<MKDIR3args, CREATE3res>("NFSPROC3_MKDIR", xdr_MKDIR3args, xdr_CREATE3res, nfs_mkdir));
    s.register_proc(NFS_PROG, NFS_VERS, 10, make<SYMLINK3args, CREATE3res>("NFSPROC3_SYMLINK", xdr_SYMLINK3args, xdr_CREATE3res, nfs_symlink));
    s.register_proc(NFS_PROG, NFS_VERS, 11, make<MKNOD3args, CREATE3res>("NFSPROC3_MKNOD", xdr_MKNOD3args, xdr_CREATE3res, nfs_mknod));
    // REMOVE and RMDIR share one handler and differ just in the flag the lambda adds.
    s.register_proc(NFS_PROG, NFS_VERS, 12, make<diropargs3, SETATTR3res>("NFSPROC3_REMOVE", xdr_diropargs3, xdr_SETATTR3res,
        [](call_ctx &c, diropargs3 *a, SETATTR3res *r) { return remove_common(c, a, r, false); }));
    s.register_proc(NFS_PROG, NFS_VERS, 13, make<diropargs3, SETATTR3res>("NFSPROC3_RMDIR", xdr_diropargs3, xdr_SETATTR3res,
        [](call_ctx &c, diropargs3 *a, SETATTR3res *r) { return remove_common(c, a, r, true); }));
    s.register_proc(NFS_PROG, NFS_VERS, 14, make<RENAME3args, RENAME3res>("NFSPROC3_RENAME", xdr_RENAME3args, xdr_RENAME3res, nfs_rename));
    s.register_proc(NFS_PROG, NFS_VERS, 15, make<LINK3args, LINK3res>("NFSPROC3_LINK", xdr_LINK3args, xdr_LINK3res, nfs_link));
    s.register_proc(NFS_PROG, NFS_VERS, 16, make<READDIR3args, READDIR3res>("NFSPROC3_READDIR", xdr_READDIR3args, xdr_READDIR3res, nfs_readdir));
    s.register_proc(NFS_PROG, NFS_VERS, 17, make<READDIRPLUS3args, READDIRPLUS3res>("NFSPROC3_READDIRPLUS", xdr_READDIRPLUS3args, xdr_READDIRPLUS3res, nfs_readdirplus));
    s.register_proc(NFS_PROG, NFS_VERS, 18, make<nfs_fh3, FSSTAT3res>("NFSPROC3_FSSTAT", xdr_nfs_fh3, xdr_FSSTAT3res, nfs_fsstat));
    s.register_proc(NFS_PROG, NFS_VERS, 19, make<nfs_fh3, FSINFO3res>("NFSPROC3_FSINFO", xdr_nfs_fh3, xdr_FSINFO3res, nfs_fsinfo));
    s.register_proc(NFS_PROG, NFS_VERS, 20, make<nfs_fh3, PATHCONF3res>("NFSPROC3_PATHCONF", xdr_nfs_fh3, xdr_PATHCONF3res, nfs_pathconf));
    s.register_proc(NFS_PROG, NFS_VERS, 21, make<READ3args, COMMIT3res>("NFSPROC3_COMMIT", xdr_READ3args, xdr_COMMIT3res, nfs_commit));
}

}  // namespace qzsim
