/*
 * Plays the client side of NFSv3 and MOUNT over two separate RPC connections, one for each
 * program. An operation typically fills a zeroed argument record with pointers into the caller's
 * strings, makes one blocking call, copies what the caller asked for out of the decoded reply, and
 * lets the reply holder free the rest. Results come back as one int: 0 for success, the server's
 * own status otherwise, or a number below -1000 when the RPC itself failed. The connections must
 * be opened before any operation, and a changed credential applies to both until they are opened
 * again.
 */
#include "appliance/qzsim_nfs_session.h"

#include "appliance/qzsim_client.h"

#include "rpc/clnt_async.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace qzsim {

namespace {

// RPC failures are returned as this base minus the clnt_stat, which keeps them apart from protocol
// statuses and from a plain -1. RPC_PROCUNAVAIL is 10, so it comes back as -1010.
constexpr int RPC_FAIL_BASE = -1000;
const struct timeval CALL_TIMEOUT = {30, 0};

// Handles live in the record's own buffer, so records are filled in place,
// never copied.
void put(nfs_fh3 *dst, const fh &h) { fh_set(dst, h.data(), h.size()); }

fh from_fh3(const nfs_fh3 &h) { return fh(static_cast<const char *>(fh_val(h)), fh_len(h)); }

// The record borrows the characters of name, so that string must outlive the call; encoding only
// reads them, which makes the const_cast harmless. The string is sent up to its first NUL, so a
// name with an embedded NUL cannot be tested through here.
void dirop(diropargs3 *a, const fh &dir, const std::string &name)
{
    put(&a->dir, dir);
    a->name = const_cast<char *>(name.c_str());
}

CLIENT *connect_tcp(const std::string &addr, std::uint16_t port, std::uint32_t prog, std::uint32_t vers)
{
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    // Only a numeric IPv4 address is accepted: inet_pton returns 0 for a host name, and the result
    // is then a null client.
    if (inet_pton(AF_INET, addr.c_str(), &sin.sin_addr) != 1)
        return nullptr;
    // RPC_ANYSOCK makes the library open and connect a socket of its own, which it also closes
    // with the client. As the port is given, no portmapper is asked.
    int sock = RPC_ANYSOCK;
    CLIENT *c = clnttcp_create(&sin, prog, vers, &sock, 0, 0);
    if (c == nullptr)
        return nullptr;
    // Sessions start as uid 0 and gid 0, so permission checks do not get in the way until set_cred
    // picks another user.
    c->cl_auth = authunix_create(const_cast<char *>("qzsim-conformance"), 0, 0, 0, nullptr);
    struct timeval tv = CALL_TIMEOUT;
    // Once set here, this timeout overrides the one passed with each clnt_call.
    clnt_control(c, CLSET_TIMEOUT, reinterpret_cast<char *>(&tv));
    return c;
}

CLIENT *connect_library(const std::string &addr, std::uint16_t port, std::uint32_t prog, std::uint32_t vers)
{
    qz_sockaddr_t a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    if (inet_pton(AF_INET, addr.c_str(), &a.sin.sin_addr) != 1)
        return nullptr;
    clnt_async_createerr_t ce{};
    // Room for 1 MiB writes and reads.
    CLIENT *c = clnt_async_create(&a, prog, vers, 30, 8, &ce, (1u << 20) + 4096, 4u << 20, nullptr, nullptr,
                                  nullptr, 0, nullptr, nullptr);
    if (c != nullptr)
        c->cl_auth = authunix_create(const_cast<char *>("qzsim-conformance"), 0, 0, 0, nullptr);
    return c;
}

// Takes the pointer by reference to null the session's own member, so a second close, such as the
// destructor's after an explicit one, does not meet a freed client.
void destroy(CLIENT *&c)
{
    destroy_library_client(c);  // any client with its credential handle
    c = nullptr;
}

// Runs a call and frees its decoded result when done with it.
template <typename R> struct reply {
    // Must start zeroed: XDR decoding allocates memory where a pointer is null and would write
    // through a stray one.
    R res{};
    xdrproc_t x;
    // Starts as a failure, so the destructor frees nothing if no call was made.
    enum clnt_stat rpc = RPC_FAILED;
    // The routine must be the one for R; the cast to xdrproc_t hides a mismatch from the compiler.
    // Pass a reply by reference, since a copy would free the same memory twice.
    explicit reply(xdrproc_t xr) : x(xr) {}
    ~reply()
    {
        if (rpc == RPC_SUCCESS)
            xdr_free(x, reinterpret_cast<char *>(&res));
    }
    // True when a reply arrived and was decoded; its protocol status may still be an error.
    bool ok() const { return rpc == RPC_SUCCESS; }
    int fail() const { return RPC_FAIL_BASE - static_cast<int>(rpc); }
};

}  // namespace

std::string status_text(int st)
{
    // Undoes reply::fail: for -1010, -1000 - (-1010) gives 10, the clnt_stat to name. Anything
    // above the base, -1 included, is printed as a plain status.
    if (st <= RPC_FAIL_BASE)
        return std::string("RPC error: ") + clnt_sperrno(static_cast<enum clnt_stat>(RPC_FAIL_BASE - st));
    return "status " + std::to_string(st);
}

nfs_session::~nfs_session() { close(); }

bool nfs_session::open(std::uint16_t nfs_port, std::uint16_t mnt_port, rpc_transport t, const std::string &addr)
{
    // Closing first lets a session be reopened on another server. If only one of the two
    // connections succeeds, the result is false and that one stays until the next close.
    close();
    auto *connect = t == rpc_transport::library ? connect_library : connect_tcp;
    // 100003 and 100005 are the registered program numbers of NFS and MOUNT; version 3 of MOUNT is
    // the one that goes with NFSv3.
    nfs_ = connect(addr, nfs_port, 100003, 3);
    mnt_ = connect(addr, mnt_port, 100005, 3);
    return nfs_ != nullptr && mnt_ != nullptr;
}

void nfs_session::set_cred(std::uint32_t uid, std::uint32_t gid, const std::string &machine)
{
    // Clients that are not open are skipped, and open creates new ones with the root credential,
    // so this has to be called after open and again after each reopening.
    for (CLIENT *c : {nfs_, mnt_}) {
        if (c == nullptr)
            continue;
        // The client holds just one credential handle, so the old one is destroyed before its
        // pointer is overwritten.
        if (c->cl_auth)
            auth_destroy(c->cl_auth);
        c->cl_auth = authunix_create(const_cast<char *>(machine.c_str()), static_cast<uid_t>(uid),
                                     static_cast<gid_t>(gid), 0, nullptr);
    }
}

void nfs_session::close()
{
    destroy(nfs_);
    destroy(mnt_);
}

int nfs_session::mount(const std::string &path, fh *root)
{
    char *p = const_cast<char *>(path.c_str());
    reply<mountres3> r(xp(xdr_mountres3));
    r.rpc = mountproc3_mnt_3(&p, &r.res, mnt_);
    if (!r.ok())
        return r.fail();
    // root may be null when only the status matters, and it is left alone on failure. The handle
    // is built by length because its bytes are opaque and may include NULs.
    if (r.res.fhs_status == 0 && root)
        *root = fh(r.res.mountres3_u.mountinfo.fhandle.fhandle3_val,
                   r.res.mountres3_u.mountinfo.fhandle.fhandle3_len);
    return r.res.fhs_status;
}

int nfs_session::getattr(const fh &f, fattr3 *a)
{
    nfs_fh3 h{};
    put(&h, f);
    reply<GETATTR3res> r(xp(xdr_GETATTR3res));
    r.rpc = nfsproc3_getattr_3(&h, &r.res, nfs_);
    if (!r.ok())
        return r.fail();
    if (r.res.status == 0 && a)
        *a = r.res.GETATTR3res_u.resok.obj_attributes;
    return r.res.status;
}

namespace {
// The guard stays zeroed, so the server applies the change without comparing ctime first.
// Attributes whose set_it is 0 are not changed, which is why callers start from a zeroed sattr3.
int setattr(CLIENT *c, const fh &f, const sattr3 &s)
{
    SETATTR3args a{};
    put(&a.object, f);
    a.new_attributes = s;
    reply<SETATTR3res> r(xp(xdr_SETATTR3res));
    r.rpc = nfsproc3_setattr_3(&a, &r.res, c);
    return r.ok() ? r.res.status : r.fail();
}
}  // namespace

int nfs_session::set_size(const fh &f, std::uint64_t size)
{
    sattr3 s{};
    s.size.set_it = 1;
    s.size.set_size3_u.size = size;
    return setattr(nfs_, f, s);
}

int nfs_session::set_mode(const fh &f, std::uint32_t mode)
{
    sattr3 s{};
    s.mode.set_it = 1;
    s.mode.set_mode3_u.mode = mode;
    return setattr(nfs_, f, s);
}

int nfs_session::lookup(const fh &dir, const std::string &name, fh *out)
{
    diropargs3 a{};
    dirop(&a, dir, name);
    reply<LOOKUP3res> r(xp(xdr_LOOKUP3res));
    r.rpc = nfsproc3_lookup_3(&a, &r.res, nfs_);
    if (!r.ok())
        return r.fail();
    // out is optional, so a lookup can also serve as a plain test of whether the name exists.
    if (r.res.status == 0 && out)
        *out = from_fh3(r.res.LOOKUP3res_u.resok.object);
    return r.res.status;
}

int nfs_session::access(const fh &f, std::uint32_t want, std::uint32_t *granted)
{
    ACCESS3args a{};
    put(&a.object, f);
    a.access = want;
    reply<ACCESS3res> r(xp(xdr_ACCESS3res));
    r.rpc = nfsproc3_access_3(&a, &r.res, nfs_);
    if (!r.ok())
        return r.fail();
    // A status of 0 does not mean access was granted: the server may answer successfully with no
    // bits set, so callers have to look at the mask.
    if (r.res.status == 0 && granted)
        *granted = r.res.ACCESS3res_u.resok.access;
    return r.res.status;
}

int nfs_session::read(const fh &f, std::uint64_t off, std::uint32_t count, std::string *data, bool *eof)
{
    READ3args a{};
    put(&a.file, f);
    a.offset = off;
    a.count = count;
    reply<READ3res> r(xp(xdr_READ3res));
    r.rpc = nfsproc3_read_3(&a, &r.res, nfs_);
    if (!r.ok())
        return r.fail();
    if (r.res.status == 0) {
        // The data is taken by length, as file content may hold NULs. A null data_val is replaced
        // by an empty literal so that assign is not given a null pointer.
        auto &ok = r.res.READ3res_u.resok;
        if (data)
            data->assign(ok.data.data_val ? ok.data.data_val : "", ok.data.data_len);
        if (eof)
            *eof = ok.eof;
    }
    return r.res.status;
}

int nfs_session::write(const fh &f, std::uint64_t off, const std::string &data, int stable,
                       std::uint64_t *verf, int *committed)
{
    WRITE3args a{};
    put(&a.file, f);
    a.offset = off;
    // The count has to agree with data_len below; the simulated server answers 22 (INVAL) to a
    // count of 10 with 4 bytes of data.
    a.count = static_cast<count3>(data.size());
    a.stable = static_cast<stable_how>(stable);
    a.data.data_len = static_cast<u_int>(data.size());
    a.data.data_val = const_cast<char *>(data.data());
    reply<WRITE3res> r(xp(xdr_WRITE3res));
    r.rpc = nfsproc3_write_3(&a, &r.res, nfs_);
    if (!r.ok())
        return r.fail();
    // committed tells how stable the server made the data, which may be more than was asked. verf
    // is to be compared with the one from commit: a difference means uncommitted data may have
    // been lost in between.
    if (r.res.status == 0) {
        if (verf)
            *verf = r.res.WRITE3res_u.resok.verf;
        if (committed)
            *committed = r.res.WRITE3res_u.resok.committed;
    }
    return r.res.status;
}

namespace {
sattr3 mode_attr(std::uint32_t mode)
{
    sattr3 s{};
    s.mode.set_it = 1;
    s.mode.set_mode3_u.mode = mode;
    return s;
}

// Serves create, mkdir and symlink, whose replies share one layout. The handle is optional in that
// reply, so status 0 with an empty out means the object was made but has to be looked up.
int create_reply(const reply<CREATE3res> &r, fh *out)
{
    if (!r.ok())
        return r.fail();
    if (r.res.status == 0 && out) {
        auto &obj = r.res.CREATE3res_u.resok.obj;
        *out = obj.handle_follows ? from_fh3(obj.post_op_fh3_u.handle) : fh();
    }
    return r.res.status;
}
}  // namespace

int nfs_session::create(const fh &dir, const std::string &name, int how, fh *out, std::uint64_t verf)
{
    CREATE3args a{};
    dirop(&a.where, dir, name);
    a.how.mode = static_cast<createmode3>(how);
    // Mode 2 is EXCLUSIVE, where the union carries an 8-byte verifier instead of attributes, so no
    // mode is sent. Repeating the call with the same verifier counts as a retry of the same
    // create.
    if (how == 2)
        std::memcpy(a.how.createhow3_u.verf, &verf, 8);
    else
        a.how.createhow3_u.obj_attributes = mode_attr(0644);
    reply<CREATE3res> r(xp(xdr_CREATE3res));
    r.rpc = nfsproc3_create_3(&a, &r.res, nfs_);
    return create_reply(r, out);
}

int nfs_session::mkdir(const fh &dir, const std::string &name, fh *out)
{
    MKDIR3args a{};
    dirop(&a.where, dir, name);
    a.attributes = mode_attr(0755);
    reply<CREATE3res> r(xp(xdr_CREATE3res));
    r.rpc = nfsproc3_mkdir_3(&a, &r.res, nfs_);
    return create_reply(r, out);
}

int nfs_session::symlink(const fh &dir, const std::string &name, const std::string &target, fh *out)
{
    SYMLINK3args a{};
    dirop(&a.where, dir, name);
    a.symlink.symlink_data = const_cast<char *>(target.c_str());
    reply<CREATE3res> r(xp(xdr_CREATE3res));
    // The link's attributes stay zeroed, so none are requested and the server chooses them.
    r.rpc = clnt_call(nfs_, NFSPROC3_SYMLINK, xp(xdr_SYMLINK3args), reinterpret_cast<char *>(&a),
                      xp(xdr_CREATE3res), reinterpret_cast<char *>(&r.res), CALL_TIMEOUT);
    return create_reply(r, out);
}

int nfs_session::readlink(const fh &f, std::string *target)
{
    nfs_fh3 h{};
    put(&h, f);
    reply<READLINK3res> r(xp(xdr_READLINK3res));
    r.rpc = clnt_call(nfs_, NFSPROC3_READLINK, xp(xdr_nfs_fh3), reinterpret_cast<char *>(&h),
                      xp(xdr_READLINK3res), reinterpret_cast<char *>(&r.res), CALL_TIMEOUT);
    if (!r.ok())
        return r.fail();
    if (r.res.status == 0 && target)
        *target = r.res.READLINK3res_u.resok.data ? r.res.READLINK3res_u.resok.data : "";
    return r.res.status;
}

int nfs_session::remove(const fh &dir, const std::string &name)
{
    diropargs3 a{};
    dirop(&a, dir, name);
    // REMOVE and RMDIR answer with a status and the directory's before and after attributes, the
    // same layout as a SETATTR reply, so its record and routine decode them.
    reply<SETATTR3res> r(xp(xdr_SETATTR3res));
    r.rpc = nfsproc3_remove_3(&a, &r.res, nfs_);
    return r.ok() ? r.res.status : r.fail();
}

int nfs_session::rmdir(const fh &dir, const std::string &name)
{
    diropargs3 a{};
    dirop(&a, dir, name);
    reply<SETATTR3res> r(xp(xdr_SETATTR3res));
    r.rpc = nfsproc3_rmdir_3(&a, &r.res, nfs_);
    return r.ok() ? r.res.status : r.fail();
}

int nfs_session::rename(const fh &from_dir, const std::string &from, const fh &to_dir, const std::string &to)
{
    RENAME3args a{};
    dirop(&a.from, from_dir, from);
    dirop(&a.to, to_dir, to);
    reply<RENAME3res> r(xp(xdr_RENAME3res));
    r.rpc = nfsproc3_rename_3(&a, &r.res, nfs_);
    return r.ok() ? r.res.status : r.fail();
}

int nfs_session::link(const fh &f, const fh &dir, const std::string &name)
{
    LINK3args a{};
    put(&a.file, f);
    dirop(&a.link, dir, name);
    reply<LINK3res> r(xp(xdr_LINK3res));
    r.rpc = nfsproc3_link_3(&a, &r.res, nfs_);
    return r.ok() ? r.res.status : r.fail();
}

// Start with cookie 0 and a zeroed verifier, then pass the last entry's cookie with the verifier
// returned. Entries are appended to out, which is not cleared. out, eof and new_verf must not be
// null, and they are written only on status 0.
int nfs_session::readdir(const fh &dir, std::uint64_t cookie, const char verf[8], std::uint32_t count,
                         std::vector<dir_entry> *out, bool *eof, char new_verf[8])
{
    READDIR3args a{};
    put(&a.dir, dir);
    a.cookie = cookie;
    std::memcpy(a.cookieverf, verf, 8);
    a.count = count;
    reply<READDIR3res> r(xp(xdr_READDIR3res));
    r.rpc = nfsproc3_readdir_3(&a, &r.res, nfs_);
    if (!r.ok())
        return r.fail();
    if (r.res.status == 0) {
        auto &ok = r.res.READDIR3res_u.resok;
        for (entry3 *e = ok.reply.entries; e; e = e->nextentry)
            out->push_back({e->name ? e->name : "", e->fileid, e->cookie, false, false, {}});
        *eof = ok.reply.eof;
        std::memcpy(new_verf, ok.cookieverf, 8);
    }
    return r.res.status;
}

// dircount limits the bytes of names, file ids and cookies, while maxcount limits the whole reply
// with attributes and handles. Otherwise the rules of readdir hold.
int nfs_session::readdirplus(const fh &dir, std::uint64_t cookie, const char verf[8], std::uint32_t dircount,
                             std::uint32_t maxcount, std::vector<dir_entry> *out, bool *eof, char new_verf[8])
{
    READDIRPLUS3args a{};
    put(&a.dir, dir);
    a.cookie = cookie;
    std::memcpy(a.cookieverf, verf, 8);
    a.dircount = dircount;
    a.maxcount = maxcount;
    reply<READDIRPLUS3res> r(xp(xdr_READDIRPLUS3res));
    r.rpc = nfsproc3_readdirplus_3(&a, &r.res, nfs_);
    if (!r.ok())
        return r.fail();
    if (r.res.status == 0) {
        auto &ok = r.res.READDIRPLUS3res_u.resok;
        for (entryplus3 *e = ok.reply.entries; e; e = e->nextentry) {
            dir_entry d{e->name ? e->name : "", e->fileid, e->cookie, e->name_attributes.attributes_follow == 1,
                        e->name_handle.handle_follows == 1, {}};
            // The handle arm of the union is meaningful only when its flag is set; without it the
            // entry keeps an empty handle.
            if (d.has_handle)
                d.handle = from_fh3(e->name_handle.post_op_fh3_u.handle);
            out->push_back(d);
        }
        *eof = ok.reply.eof;
        std::memcpy(new_verf, ok.cookieverf, 8);
    }
    return r.res.status;
}

// Reads a whole directory by following cookies. With five entries and two per reply, it asks with
// cookie 0, then the second entry's, then the fourth's; the third reply ends the list and *calls
// is 3. On an error, out keeps the entries gathered so far and *calls includes the failed call.
int nfs_session::list_all(const fh &dir, std::uint32_t dircount, std::uint32_t maxcount,
                          std::vector<dir_entry> *out, int *calls)
{
    char verf[8] = {};
    std::uint64_t cookie = 0;
    *calls = 0;
    for (bool eof = false; !eof;) {
        // Fresh for each round because readdirplus appends; a reused vector would put earlier
        // entries into out again.
        std::vector<dir_entry> part;
        char nv[8];
        int st = readdirplus(dir, cookie, verf, dircount, maxcount, &part, &eof, nv);
        ++*calls;
        if (st != 0)
            return st;
        // The same cookie would be sent again and the loop would not end. An empty reply that does
        // report the end is fine.
        if (part.empty() && !eof)
            return -1;  // no progress: a server fault
        std::memcpy(verf, nv, 8);
        if (!part.empty())
            cookie = part.back().cookie;
        out->insert(out->end(), part.begin(), part.end());
        // Stops a server whose cookies run in circles: such replies are not empty, so the check
        // above does not catch them.
        if (*calls > 100000)
            return -1;
    }
    return 0;
}

// Reports the status alone; the space figures are dropped with the reply.
int nfs_session::fsstat(const fh &f)
{
    nfs_fh3 h{};
    put(&h, f);
    reply<FSSTAT3res> r(xp(xdr_FSSTAT3res));
    r.rpc = nfsproc3_fsstat_3(&h, &r.res, nfs_);
    return r.ok() ? r.res.status : r.fail();
}

int nfs_session::fsinfo(const fh &f, std::uint32_t *rtmax, std::uint32_t *wtmax)
{
    nfs_fh3 h{};
    put(&h, f);
    reply<FSINFO3res> r(xp(xdr_FSINFO3res));
    r.rpc = clnt_call(nfs_, NFSPROC3_FSINFO, xp(xdr_nfs_fh3), reinterpret_cast<char *>(&h), xp(xdr_FSINFO3res),
                      reinterpret_cast<char *>(&r.res), CALL_TIMEOUT);
    if (!r.ok())
        return r.fail();
    // Both limits are stored without a null check, so the caller must supply both pointers; on
    // failure they keep their old values.
    if (r.res.status == 0) {
        *rtmax = r.res.FSINFO3res_u.resok.rtmax;
        *wtmax = r.res.FSINFO3res_u.resok.wtmax;
    }
    return r.res.status;
}

int nfs_session::pathconf(const fh &f, std::uint32_t *name_max)
{
    nfs_fh3 h{};
    put(&h, f);
    reply<PATHCONF3res> r(xp(xdr_PATHCONF3res));
    r.rpc = nfsproc3_pathconf_3(&h, &r.res, nfs_);
    if (!r.ok())
        return r.fail();
    if (r.res.status == 0)
        *name_max = r.res.PATHCONF3res_u.resok.name_max;
    return r.res.status;
}

int nfs_session::commit(const fh &f, std::uint64_t *verf)
{
    // COMMIT takes a handle, an offset and a count, laid out as in READ. Leaving both numbers 0
    // commits the file from its start to its end.
    READ3args a{};
    put(&a.file, f);
    reply<COMMIT3res> r(xp(xdr_COMMIT3res));
    r.rpc = nfsproc3_commit_3(&a, &r.res, nfs_);
    if (!r.ok())
        return r.fail();
    if (r.res.status == 0 && verf)
        *verf = r.res.COMMIT3res_u.resok.verf;
    return r.res.status;
}

}  // namespace qzsim
