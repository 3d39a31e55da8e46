// The namespace behind the fake remote layer: LOOKUP per component or of a
// whole path, GETATTR in its forms, SETATTR, ACCESS, READLINK, READDIR with
// a verifier and at most the count asked, the namespace procedures, and the
// connect of a further node, bounce and job calls of a logical connection.
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "core/qzcl_core.h"
#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "runtime/qz_alloc.h"
#include "support/qzcl_nfs_fake.h"
#include "support/qzcl_nfs_fake_read.h"

namespace {
// Keeps an object tree in memory and answers the remote file calls from it. Objects live in a map
// by id, a second map leads from path to id, and a handle carries the id, so a handle outlives a
// rename and goes stale once its id is erased. The typical remote call takes the lock, logs a
// line, gives a scripted error if one is pending, resolves its handle and then reads or changes
// the tree. Tests steer this with the qzcl_pfake functions, which share the same state, and call
// qzcl_pfake_reset to start from a lone export root.
struct node_rec {
    qzcl_pfake_node n;
    std::string path;
};

// The two maps must change together: a value in by_path is a key in nodes, and the path in that
// node_rec equals the by_path key. Helpers such as create and erase_tree take no lock themselves,
// so their callers hold mu.
struct pstate {
    std::recursive_mutex mu;
    std::map<qz_uint64_t, node_rec> nodes; // by id; 0 is the export root
    // The sorted order of this map is also the order of directory listings, on which the READDIR
    // cookies depend.
    std::map<std::string, qz_uint64_t> by_path;
    // Starts at 1 because 0 is the root. A removed object's id is not given out again before a
    // reset, so its old handle cannot come to mean a newer object.
    qz_uint64_t next_id = 1;
    std::vector<std::string> calls;
    // Error code and number of answers left, by operation name as the doubles spell it, for
    // example "checksum" for qzcl_nfs_ksvchecksum.
    std::map<std::string, std::pair<qz_errno_t, int>> fails;
    // 0 makes READDIR report the number of entries it really filled in.
    qz_uint32_t report_count = 0;
    bool unterminated = false;
    std::string last_connect;
    std::map<std::string, std::string> node_hosts;
    std::map<qz_int32_t, qz_uint32_t> jobs;
    // Where the dispatch redirect moves a connection (empty: nowhere).
    std::string dispatch_host, dispatch_ip;
};

pstate &ps()
{
    // Built on first use, so it exists even when another file's static initializer calls in early.
    static pstate s;
    return s;
}

using guard = std::lock_guard<std::recursive_mutex>;

void root_init()
{
    // The root is made on demand, so handles resolve even when no test has called
    // qzcl_pfake_reset. An existing root is left alone and keeps any attributes a test gave it.
    if (ps().nodes.count(0) == 0) {
        node_rec r;
        r.n.mode = 0x4000u | 0755u;
        ps().nodes[0] = r;
        ps().by_path[""] = 0;
    }
}

// Packs an id into a handle. The root gets 8 fixed bytes, any other object 9: the letter h and the
// 8 bytes of the id in host order. The differing lengths keep the two forms apart, and id_of must
// be changed along with this layout.
qzcl_fh_t fh_of(qz_uint64_t id)
{
    qzcl_fh_t fh{};
    if (id == 0) {
        fh.len = 8;
        std::memcpy(fh.data, "rootfh00", 8);
        return fh;
    }
    fh.len = 9;
    fh.data[0] = 'h';
    std::memcpy(fh.data + 1, &id, sizeof id);
    return fh;
}

// The object of a handle; false when it is stale.
bool id_of(const qzcl_fh_t *fh, qz_uint64_t *id)
{
    // Needed before the root handle is recognised, because that branch answers true without
    // looking in the map.
    root_init();
    if (fh->len == 8 && std::memcmp(fh->data, "rootfh00", 8) == 0) {
        *id = 0;
        return true;
    }
    // A handle of another shape leaves *id unset, so callers may use the id only after a true
    // result.
    if (fh->len != 9 || fh->data[0] != 'h')
        return false;
    std::memcpy(id, fh->data + 1, sizeof *id);
    // This test is what makes handles stale: erase_tree drops the id, and the bytes in an old
    // handle then lead nowhere.
    return ps().nodes.count(*id) != 0;
}

// The root's path is empty and paths have no leading slash, so join("", "su1") gives "su1" and
// join("su1", "a") gives "su1/a". The name may itself hold slashes, which is how one LOOKUP can
// take a whole path.
std::string join(const std::string &dir, const std::string &name) { return dir.empty() ? name : dir + "/" + name; }

// The parent of "su1/a/f" is "su1/a"; that of "su1" is the empty root path.
std::string parent_of(const std::string &p)
{
    size_t s = p.rfind('/');
    return s == std::string::npos ? std::string() : p.substr(0, s);
}

void log_line(const std::string &line) { ps().calls.push_back(line); }

// Uses up one scripted answer of op. A null result means that nothing is pending and the call goes
// on as normal.
qz_err_t *scripted(const std::string &op)
{
    auto it = ps().fails.find(op);
    if (it == ps().fails.end() || it->second.second <= 0)
        return nullptr;
    it->second.second--;
    return qz_err_fmt(it->second.first, "%s answered %d", op.c_str(), it->second.first);
}

// Adds an object, or replaces the attributes of the one already at path while keeping its id, so
// handles to it stay valid. Missing parents are made first: on an empty tree "su1/a/f" yields su1
// as id 1, su1/a as id 2 and the file as id 3.
qz_uint64_t create(const std::string &path, const qzcl_pfake_node &n)
{
    root_init();
    std::string parent = parent_of(path);
    // The recursion ends at the first parent that exists or at a top-level name, whose parent is
    // the root made above.
    if (!parent.empty() && ps().by_path.count(parent) == 0) {
        qzcl_pfake_node d;
        d.mode = 0x4000u | 0755u;
        create(parent, d);
    }
    auto it = ps().by_path.find(path);
    if (it != ps().by_path.end()) {
        ps().nodes[it->second].n = n;
        return it->second;
    }
    qz_uint64_t id = ps().next_id++;
    ps().nodes[id] = node_rec{n, path};
    ps().by_path[path] = id;
    return id;
}

void erase_tree(const std::string &path)
{
    // Removes path and everything below it. The check for a slash right after the prefix keeps
    // siblings: erasing "su1/a" takes "su1/a/b" but not "su1/ab".
    for (auto it = ps().by_path.begin(); it != ps().by_path.end();) {
        const std::string &p = it->first;
        if (p == path || (p.size() > path.size() && p.compare(0, path.size(), path) == 0 && p[path.size()] == '/')) {
            // The node goes first because its id is read from the index entry that the next step
            // erases.
            ps().nodes.erase(it->second);
            it = ps().by_path.erase(it);
        } else
            ++it;
    }
}

// The fields both stat forms share.
template <typename St> void fill_common(const qzcl_pfake_node &n, qz_uint64_t id, St *st)
{
    *st = {};
    // One above the id, so the root has inode number 1 rather than 0. READDIR uses the same sum
    // for fileid, and the two must agree for one object.
    st->ino = id + 1;
    st->nlink = 1;
    st->mode = n.mode;
    st->uid = n.uid;
    st->gid = n.gid;
    st->size = n.size;
    st->blksize = 512;
    // Whole blocks only: a size of 1000 gives 1.
    st->blocks = n.size / 512;
}

void fill_stat(const qzcl_pfake_node &n, qz_uint64_t id, qzcl_stat_t *st)
{
    // This form carries seconds only; a node's mtime_nsec shows up just in the 64-bit form.
    fill_common(n, id, st);
    st->atime = n.atime;
    st->mtime = n.mtime;
}

void fill_stat64(const qzcl_pfake_node &n, qz_uint64_t id, qzcl_stat64_t *st)
{
    // Clears the whole structure first, so the access time's nanoseconds, which the node does not
    // hold, come out as 0.
    fill_common(n, id, st);
    st->atime.sec = n.atime;
    st->mtime.sec = n.mtime;
    st->mtime.nsec = n.mtime_nsec;
}

qz_err_t *not_found(const std::string &what)
{
    return qz_err_fmt(QZ_ERR_NOT_FOUND, "%s: no such object", what.c_str());
}
qz_err_t *stale() { return qz_err_fmt(QZ_ERR_STALE, "stale file handle"); }

// The directory of a handle, and a name in it.
qz_err_t *dir_entry(const qzcl_fh_t *parent, const char *name, std::string *path)
{
    // Only the parent handle is checked. The name need not exist, since calls such as mkdir and
    // symlink are about to create it. With a stale parent, *path stays as it was.
    qz_uint64_t id;
    if (!id_of(parent, &id))
        return stale();
    *path = join(ps().nodes[id].path, name);
    return nullptr;
}

// A call on an object's handle: logged as "op path[ suffix]", then the
// scripted answer, a stale handle, or fn(id).
template <typename F> qz_err_t *on_handle(const char *op, const qzcl_fh_t *fh, const std::string &suffix, F fn)
{
    qz_uint64_t id;
    // The handle is resolved before logging just to put a path in the line; a stale one is logged
    // as "?".
    bool ok = id_of(fh, &id);
    log_line(std::string(op) + " " + (ok ? ps().nodes[id].path : std::string("?")) + suffix);
    // Comes after the log line and before the stale check, so a call that fails by script is still
    // counted, and the scripted code wins over a stale handle.
    if (qz_err_t *e = scripted(op))
        return e;
    if (!ok)
        return stale();
    return fn(id);
}

// A call on a name in a directory: logged as "op path[ suffix]", then the
// scripted answer, a stale parent, or fn(path).
template <typename F>
qz_err_t *on_entry(const char *op, const qzcl_fh_t *parent, const char *name, const std::string &suffix, F fn)
{
    std::string path;
    // A stale parent is remembered here but reported only after logging and scripting, in the same
    // order as on_handle. The logged path is then empty.
    qz_err_t *e = dir_entry(parent, name, &path);
    log_line(std::string(op) + " " + path + suffix);
    if (qz_err_t *s = scripted(op))
        return s;
    return e != nullptr ? e : fn(path);
}
} // namespace

// ---- Test controls. ----

void qzcl_pfake_reset(void)
{
    guard g(ps().mu);
    // Pointers handed out by qzcl_pfake_find dangle from here on.
    ps().nodes.clear();
    ps().by_path.clear();
    // Ids start over, so a handle saved before the reset can match an object created after it.
    // Look handles up again after a reset.
    ps().next_id = 1;
    ps().calls.clear();
    ps().fails.clear();
    ps().report_count = 0;
    ps().unterminated = false;
    ps().last_connect.clear();
    ps().node_hosts.clear();
    ps().jobs.clear();
    ps().dispatch_host.clear();
    ps().dispatch_ip.clear();
    // Must follow the clearing above, which removed the root too.
    root_init();
}

void qzcl_pfake_file(const std::string &path, qz_uint64_t size)
{
    guard g(ps().mu);
    qzcl_pfake_node n;
    n.size = size;
    create(path, n);
}

void qzcl_pfake_dir(const std::string &path)
{
    guard g(ps().mu);
    qzcl_pfake_node n;
    n.mode = 0x4000u | 0755u;
    create(path, n);
}

void qzcl_pfake_link(const std::string &path, const std::string &target)
{
    guard g(ps().mu);
    qzcl_pfake_node n;
    n.mode = 0xA000u | 0777u;
    n.target = target;
    create(path, n);
}

qzcl_pfake_node *qzcl_pfake_find(const std::string &path)
{
    guard g(ps().mu);
    // The pointer stays good while other objects come and go, because std::map does not move its
    // elements, and across a rename, which changes only the path. It ends with the object's
    // removal or a reset. Changes made through it are not covered by the lock.
    auto it = ps().by_path.find(path);
    return it == ps().by_path.end() ? nullptr : &ps().nodes[it->second].n;
}

void qzcl_pfake_fail(const std::string &op, qz_errno_t code, int times)
{
    guard g(ps().mu);
    // Replaces what was still pending for this op rather than adding to it; a count of 0 cancels
    // it.
    ps().fails[op] = {code, times};
}

std::vector<std::string> qzcl_pfake_calls(void)
{
    guard g(ps().mu);
    return ps().calls;
}

int qzcl_pfake_count(const std::string &op)
{
    // Matches op as a whole first word, so "getattr" does not count "getattr64 su1/a", while a
    // bare line such as "sync" still counts.
    guard g(ps().mu);
    int n = 0;
    for (const std::string &c : ps().calls)
        if (c.compare(0, op.size(), op) == 0 && (c.size() == op.size() || c[op.size()] == ' '))
            n++;
    return n;
}

void qzcl_pfake_readdir_misbehave(qz_uint32_t report_count, bool unterminated)
{
    guard g(ps().mu);
    ps().report_count = report_count;
    ps().unterminated = unterminated;
}

std::string qzcl_pfake_last_connect(void)
{
    guard g(ps().mu);
    return ps().last_connect;
}

void qzcl_pfake_node_host(const std::string &ip, const std::string &host)
{
    guard g(ps().mu);
    ps().node_hosts[ip] = host;
}

void qzcl_pfake_dispatch_to(const std::string &host, const std::string &ip)
{
    guard g(ps().mu);
    ps().dispatch_host = host;
    ps().dispatch_ip = ip;
}

void qzcl_pfake_set_job(qz_int32_t cd, qz_uint32_t job)
{
    guard g(ps().mu);
    // Changes only what qzcl_vplovi_get_job answers. The job field in the connection itself is set
    // by qzcl_vplovi_set_job.
    ps().jobs[cd] = job;
}

// ---- The remote calls, with the remote layer's own signatures. ----
// Each takes the caller's connection variable as the real wrappers do;
// none of them moves it (the redirect tests move connections themselves).

qz_err_t *qzcl_nfs_lookup(struct qzcl_conn **, qzcl_fh_t *fh, const char *name)
{
    guard g(ps().mu);
    // Logs the name as asked, without the directory it is looked up in, so a lookup by component
    // shows as several short lines.
    log_line(std::string("lookup ") + name);
    if (qz_err_t *e = scripted("lookup"))
        return e;
    qz_uint64_t id;
    if (!id_of(fh, &id))
        return stale();
    // The handle passed in is the directory and is overwritten with the object's own only on
    // success. Links are not followed: the joined path must exist as such.
    std::string path = join(ps().nodes[id].path, name);
    auto it = ps().by_path.find(path);
    if (it == ps().by_path.end())
        return not_found(path);
    *fh = fh_of(it->second);
    return nullptr;
}

qz_err_t *qzcl_nfs_getattr(struct qzcl_conn **, const qzcl_fh_t *fh, qzcl_stat_t *attr)
{
    guard g(ps().mu);
    return on_handle("getattr", fh, "", [&](qz_uint64_t id) {
        fill_stat(ps().nodes[id].n, id, attr);
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_nfs_getattr64(struct qzcl_conn **, const qzcl_fh_t *fh, qzcl_stat64_t *attr)
{
    guard g(ps().mu);
    return on_handle("getattr64", fh, "", [&](qz_uint64_t id) {
        fill_stat64(ps().nodes[id].n, id, attr);
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_nfs_extgetattr(struct qzcl_conn **, qz_uint32_t mask, const qzcl_fh_t *fh, qzcl_ext_stat_t *attr)
{
    guard g(ps().mu);
    // Logs the mask instead of the path, unlike the other attribute calls.
    log_line("extgetattr flags=" + std::to_string(mask));
    qz_uint64_t id;
    if (!id_of(fh, &id))
        return stale();
    fill_stat64(ps().nodes[id].n, id, &attr->st);
    // Three different fixed values, so a caller that mixes up the fields gets a visibly wrong
    // number.
    attr->ext_time.sec = 7;
    attr->ext_time.nsec = 8;
    attr->ext_word = 9;
    return nullptr;
}

qz_err_t *qzcl_nfs_setattr(struct qzcl_conn **, const qzcl_fh_t *fh, const sattr3 *sa)
{
    guard g(ps().mu);
    // One row per settable attribute, used only to build the log line. Values print in decimal and
    // in this order: mode 0644 with size 0 logs as " mode=420 size=0".
    const struct {
        bool set;
        const char *name;
        qz_uint64_t value;
    } fields[] = {{sa->mode.set_it != 0, "mode", sa->mode.set_mode3_u.mode},
                  {sa->uid.set_it != 0, "uid", sa->uid.set_uid3_u.uid},
                  {sa->gid.set_it != 0, "gid", sa->gid.set_gid3_u.gid},
                  {sa->size.set_it != 0, "size", sa->size.set_size3_u.size},
                  {sa->atime.set_it != DONT_CHANGE, "atime", sa->atime.set_atime_u.atime.seconds},
                  {sa->mtime.set_it != DONT_CHANGE, "mtime", sa->mtime.set_mtime_u.mtime.seconds}};
    std::string line;
    for (const auto &fld : fields)
        if (fld.set)
            line += std::string(" ") + fld.name + "=" + std::to_string(fld.value);
    return on_handle("setattr", fh, line, [&](qz_uint64_t id) {
        qzcl_pfake_node &n = ps().nodes[id].n;
        // The type bits stay and only the low twelve are replaced: a file of mode 0x81A4 set to
        // 0600 becomes 0x8180, still a regular file.
        if (sa->mode.set_it)
            n.mode = (n.mode & 0xF000u) | (sa->mode.set_mode3_u.mode & 0x0FFFu);
        if (sa->uid.set_it)
            n.uid = sa->uid.set_uid3_u.uid;
        if (sa->gid.set_it)
            n.gid = sa->gid.set_gid3_u.gid;
        if (sa->size.set_it)
            n.size = sa->size.set_size3_u.size;
        if (sa->atime.set_it != DONT_CHANGE)
            n.atime = sa->atime.set_atime_u.atime.seconds;
        if (sa->mtime.set_it != DONT_CHANGE)
            n.mtime = sa->mtime.set_mtime_u.mtime.seconds;
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_nfs_access(struct qzcl_conn **, const qzcl_fh_t *fh, qz_uint32_t bits)
{
    guard g(ps().mu);
    // Succeeds only if every requested bit is granted: with granted 0x01, a request for 0x03
    // leaves 0x01 after masking and is denied.
    return on_handle("access", fh, " " + std::to_string(bits), [&](qz_uint64_t id) {
        return (ps().nodes[id].n.granted & bits) != bits ? qz_err_fmt(QZ_ERR_PRIVILEGE, "access denied") : nullptr;
    });
}

qz_err_t *qzcl_nfs_access_ext(struct qzcl_conn **, const qzcl_fh_t *, qz_uint32_t mask)
{
    guard g(ps().mu);
    // The handle is not looked at, so the result depends on the script alone, even for a stale
    // handle.
    log_line("access_ext " + std::to_string(mask));
    return scripted("access_ext");
}

// FSSTAT takes the protocol's handle (length and pointer).
qz_err_t *qzcl_nfs_statfs(struct qzcl_conn **, const nfs_fh3 *wire, qzcl_statfs_t *out)
{
    guard g(ps().mu);
    qzcl_fh_t fh{};
    // An overlong handle becomes length 0, which keeps the copy within fh.data. Length 0 fits
    // neither handle form, so the call then answers stale.
    fh.len = wire->data.data_len <= QZCL_FH_MAX ? wire->data.data_len : 0;
    if (fh.len != 0 && wire->data.data_val != nullptr)
        std::memcpy(fh.data, wire->data.data_val, fh.len);
    return on_handle("statfs", &fh, "", [&](qz_uint64_t) {
        *out = {};
        // Fixed figures, unrelated to the files in the tree: 2048 blocks of 512 bytes make 1 MiB,
        // half of it free.
        out->bsize = 512;
        out->blocks = 2048;
        out->bfree = out->bavail = 1024;
        out->namelen = 255;
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_nfs_compstats(struct qzcl_conn **, const qzcl_fh_t *fh, qz_uint64_t out[5])
{
    guard g(ps().mu);
    return on_handle("compstats", fh, "", [&](qz_uint64_t id) {
        // The values tell both object and position: id 3 fills in 30 to 34.
        for (int i = 0; i < 5; i++)
            out[i] = id * 10 + static_cast<qz_uint64_t>(i);
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_nfs_ksvchecksum(struct qzcl_conn **, const qzcl_fh_t *fh, qz_uint32_t kind, qz_uint64_t *size,
                               qz_uint32_t *checksum, qz_uint32_t *type)
{
    guard g(ps().mu);
    // Only the size comes from the object. Checksum and type are constants, so they do not change
    // when a file does.
    return on_handle("checksum", fh, " kind=" + std::to_string(kind), [&](qz_uint64_t id) {
        *size = ps().nodes[id].n.size;
        *checksum = 0xC0FFEEu;
        *type = 2;
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_nfs_sync(struct qzcl_conn **, const qzcl_fh_t *)
{
    guard g(ps().mu);
    log_line("sync");
    return scripted("sync");
}

qz_err_t *qzcl_nfs_mkdir(struct qzcl_conn **conn, const qzcl_fh_t *parent, const char *name, qz_uint32_t mode)
{
    guard g(ps().mu);
    // The slot number is logged so that a test can see which connection carried the call.
    return on_entry("mkdir", parent, name, " cd=" + std::to_string((*conn)->cd), [&](const std::string &path) {
        // An existing object is left untouched and the call still succeeds. Calling create
        // directly would overwrite its attributes.
        if (ps().by_path.count(path) == 0) {
            qzcl_pfake_node n;
            n.mode = 0x4000u | (mode & 0x0FFFu);
            create(path, n);
        }
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_nfs_rmdir(struct qzcl_conn **, const qzcl_fh_t *parent, const char *name)
{
    guard g(ps().mu);
    // A directory goes together with its contents, and a name that does not exist also succeeds. A
    // test that needs an error for either has to script it.
    return on_entry("rmdir", parent, name, "", [](const std::string &path) {
        erase_tree(path);
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_nfs_remove(struct qzcl_conn **, const qzcl_fh_t *parent, const char *name)
{
    guard g(ps().mu);
    return on_entry("remove", parent, name, "", [](const std::string &path) {
        erase_tree(path);
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_nfs_link(struct qzcl_conn **, const qzcl_fh_t *target, const qzcl_fh_t *parent, const char *name)
{
    guard g(ps().mu);
    qz_uint64_t tid;
    // Resolved early so that the log can name the target, but a stale target is reported only
    // inside the callback, after a scripted answer or a stale parent.
    bool ok = id_of(target, &tid);
    std::string suffix = " <- " + (ok ? ps().nodes[tid].path : std::string("?"));
    return on_entry("link", parent, name, suffix, [&](const std::string &path) {
        if (!ok)
            return stale();
        // Makes a separate object with a copy of the attributes and its own id, so later changes
        // to one name do not show under the other. Passing a reference into the map is fine, as
        // inserting into a std::map leaves its elements in place.
        create(path, ps().nodes[tid].n);
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_nfs_symlink(struct qzcl_conn **, const qzcl_fh_t *parent, const char *name, const char *target)
{
    guard g(ps().mu);
    return on_entry("symlink", parent, name, std::string(" -> ") + target, [&](const std::string &path) {
        qzcl_pfake_node n;
        n.mode = 0xA000u | 0777u;
        // Kept as plain text; the target need not exist.
        n.target = target;
        create(path, n);
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_nfs_rename(struct qzcl_conn **, const qzcl_fh_t *from_parent, const char *from_name,
                          const qzcl_fh_t *to_parent, const char *to_name)
{
    guard g(ps().mu);
    std::string from, to;
    // Both names are worked out before any check so that the log line can show them.
    qz_err_t *e1 = dir_entry(from_parent, from_name, &from);
    qz_err_t *e2 = dir_entry(to_parent, to_name, &to);
    log_line("rename " + from + " " + to);
    if (qz_err_t *s = scripted("rename"))
        return s;
    if (e1 != nullptr || e2 != nullptr)
        return stale();
    // Tested before the target is erased, so renaming a missing source leaves the target in place.
    if (ps().by_path.count(from) == 0)
        return not_found(from);
    // Clears the old target with everything below it. Leftover entries would otherwise mix with
    // the moved ones, and the insert at the end does not replace keys that exist.
    erase_tree(to);
    // The new names are gathered aside and inserted after the loop, so the walk meets only old
    // names.
    std::map<std::string, qz_uint64_t> moved;
    for (auto it = ps().by_path.begin(); it != ps().by_path.end();) {
        const std::string &p = it->first;
        if (p == from || (p.size() > from.size() && p.compare(0, from.size(), from) == 0 && p[from.size()] == '/')) {
            // Swaps the prefix and keeps the rest: moving su1/a to su1/b turns su1/a/f into
            // su1/b/f. The id is unchanged, which is why handles survive the rename.
            std::string np = to + p.substr(from.size());
            ps().nodes[it->second].path = np;
            moved[np] = it->second;
            it = ps().by_path.erase(it);
        } else
            ++it;
    }
    ps().by_path.insert(moved.begin(), moved.end());
    return nullptr;
}

// As the appliance answers: at most *len bytes of the target, no
// terminator, *len the bytes copied; an object that is no link is an
// error, or with follow its own attributes (the length left as it was).
qz_err_t *qzcl_nfs_readlink(struct qzcl_conn **conn, const qzcl_fh_t *fh, char *buf, qz_uint64_t *len,
                            qzcl_stat64_t *st, qz_uint32_t follow)
{
    guard g(ps().mu);
    // Comes before logging and scripting, so a call refused for its version leaves no line in the
    // log and uses up no scripted error.
    if (qzcl_nfs_of(*conn)->qzr_max_version < 32)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Incompatible Version");
    return on_handle("readlink", fh, "", [&](qz_uint64_t id) {
        const qzcl_pfake_node &n = ps().nodes[id].n;
        // Filled in before the link test, because with follow set the attributes are the whole
        // answer for an object that is no link.
        fill_stat64(n, id, st);
        if ((n.mode & 0xF000u) != 0xA000u)
            return follow == 1 ? nullptr : qz_err_fmt(QZ_ERR_INVALID_ARG, "not a symbolic link");
        // A 10-byte target read with *len 4 copies 4 bytes and reports 4, with no sign that it was
        // cut short.
        qz_uint64_t copy = n.target.size() < *len ? n.target.size() : *len;
        std::memcpy(buf, n.target.data(), copy);
        *len = copy;
        return static_cast<qz_err_t *>(nullptr);
    });
}

qz_err_t *qzcl_nfs_choose_readdir(struct qzcl_conn **, const qzcl_fh_t *dir, qz_uint64_t cookie, qz_uint64_t *verf,
                                  qzcl_dir_entry_t *entries, qz_uint32_t *count, qz_uint32_t *eof)
{
    guard g(ps().mu);
    std::string suffix = " cookie=" + std::to_string(cookie) + " count=" + std::to_string(*count);
    return on_handle("readdir", dir, suffix, [&](qz_uint64_t id) {
        const std::string dpath = ps().nodes[id].path;
        // The children are collected afresh on each call, in path order, and the cookie is a
        // position in this list. Cookies therefore hold only while the directory's entries stay
        // the same.
        std::vector<std::pair<std::string, qz_uint64_t>> kids;
        // Keeps direct children only. The root needs ruling out because its own parent also comes
        // out as the empty path.
        for (const auto &[p, cid] : ps().by_path)
            if (cid != id && parent_of(p) == dpath && !p.empty())
                kids.emplace_back(p.substr(dpath.empty() ? 0 : dpath.size() + 1), cid);
        qz_uint32_t n = 0;
        // Writes at most *count entries, even when a larger number is set to be reported. With
        // three children and a count of 2, the first call returns cookies 1 and 2 with eof 0;
        // going on from cookie 2 returns the last one with eof 1.
        for (size_t i = static_cast<size_t>(cookie); i < kids.size() && n < *count; i++, n++) {
            qzcl_dir_entry_t &e = entries[n];
            e = {};
            // The position of the following entry, so passing it back resumes right after this
            // one.
            e.cookie = i + 1;
            e.fileid = kids[i].second + 1;
            // Fills the entire name array and leaves no zero byte in it, so a caller has to bound
            // its own reads.
            if (ps().unterminated)
                std::memset(e.name, 'n', sizeof e.name);
            else
                qz_safe_strncpy(e.name, kids[i].first.c_str(), sizeof e.name);
            fill_stat(ps().nodes[kids[i].second].n, kids[i].second, &e.attr);
        }
        *verf = 0x3130303066726576ull; // "verf0001"
        *eof = cookie + n >= kids.size() ? 1 : 0;
        *count = ps().report_count != 0 ? ps().report_count : n;
        return static_cast<qz_err_t *>(nullptr);
    });
}

int qzcl_nfs_validate_su_name(struct qzcl_conn *conn, const char *su_name)
{
    // A connection without a restriction accepts any name; a restricted one only an exact match.
    const char *only = qzcl_nfs_of(conn)->saved_auth.storage_object;
    return only[0] == '\0' || std::strcmp(only, su_name) == 0 ? 1 : 0;
}

// ---- Slots of a logical connection. ----

void qzcl_nfs_disconnect(struct qzcl_conn *conn)
{
    guard g(ps().mu);
    log_line("nfs_disconnect " + std::to_string(conn->cd));
    // Both blocks must come from the malloc family. Clearing the pointers makes a second
    // disconnect harmless, as free ignores null.
    std::free(conn->nfs_conn.caps);
    conn->nfs_conn.caps = nullptr;
    std::free(conn->server_info); // the fake's own allocation
    conn->server_info = nullptr;
}

qz_err_t *qzcl_nfs_redirect_from_dispatch(struct qzcl_conn **conn, const char *log_name, qz_uint32_t proc)
{
    std::string host, ip;
    {
        guard g(ps().mu);
        log_line("redirect_from_dispatch " + std::to_string((*conn)->cd) + " " + log_name + " " + std::to_string(proc));
        if (qz_err_t *s = scripted("redirect_from_dispatch"))
            return s;
        // Copied out so that the lock is released before the core is called to move the
        // connection.
        host = ps().dispatch_host;
        ip = ps().dispatch_ip;
    }
    // As the remote layer does: the core moves the caller's shared pin.
    if (host.empty() || std::strcmp((*conn)->nfs_conn.host_ip, ip.c_str()) == 0)
        return nullptr;
    // Reached only when a target is set and the connection is at another address, so one already
    // on that node stays put.
    return qzcl_redirect_connection(conn, host.c_str(), ip.c_str());
}

qz_err_t *qzcl_nfs_bounce_connection(struct qzcl_conn *conn)
{
    {
        guard g(ps().mu);
        log_line("bounce " + std::to_string(conn->cd));
        if (qz_err_t *s = scripted("bounce"))
            return s;
        // A scripted failure returns before this, leaving the recovery flag and the generation as
        // they were and the read double untold.
        conn->nfs_conn.needs_recovery = 0;
        conn->nfs_conn.reconnect_gen++;
    }
    // Outside this double's lock: the read double takes its own.
    qzcl_fake_read_bounced(conn);
    return nullptr;
}

qz_err_t *qzcl_nfs_ksv_reauth(qzcl_nfs_conn_t *conn, int)
{
    guard g(ps().mu);
    log_line("reauth " + std::to_string(conn->cd));
    return scripted("reauth");
}

qz_uint32_t qzcl_vplovi_get_job(int cd)
{
    guard g(ps().mu);
    // A slot that was never given a job answers 0, since the lookup creates a zero entry.
    return ps().jobs[cd];
}

void qzcl_vplovi_set_job(int cd, qz_uint32_t job, const char *)
{
    guard g(ps().mu);
    log_line("set_job " + std::to_string(cd) + " " + std::to_string(job));
    ps().jobs[cd] = job;
    // Kept in step with the map for code that reads the field directly. The atomic store keeps a
    // reader in another thread from seeing a torn value; relaxed order promises nothing about
    // other fields.
    __atomic_store_n(&qzcl->conn[cd].nfs_conn.job, job, __ATOMIC_RELAXED);
}

qz_err_t *qzcl_ksv2_connect_ext(struct qzcl_ksv_ssl_info_t *tls, int *cd, qzcl_ksv_auth_connection_info_t *cred,
                                void **, qz_uint32_t family_pref, qz_int32_t *cds, qz_uint32_t flags,
                                qz_uint32_t slot_param, qz_uint32_t, qz_uint32_t bind_type, const char *)
{
    std::string ip = cred->host != nullptr ? cred->host : "";
    std::string host;
    {
        guard g(ps().mu);
        // Recorded before the scripted answer, so a failed attempt also shows in
        // qzcl_pfake_last_connect. The TLS part reads "none" without TLS settings, otherwise the
        // two numbers joined by a slash.
        std::string line = "ip=" + ip + " user=" + cred->user_name + " tls=" +
                           (tls != nullptr ? std::to_string(tls->auth_mode) + "/" + std::to_string(tls->encr_strength)
                                           : std::string("none")) +
                           " family=" + std::to_string(family_pref) + " flags=" + std::to_string(flags) +
                           " minutes=" + std::to_string(slot_param) + " bind=" + std::to_string(bind_type);
        ps().last_connect = line;
        log_line("connect_ext " + line);
        if (qz_err_t *s = scripted("connect_ext"))
            return s;
        // An address without a registered name serves as its own host name.
        host = ps().node_hosts.count(ip) != 0 ? ps().node_hosts[ip] : ip;
    }
    qzcl_fake_conn_params p;
    p.host = host;
    p.cds = cds;
    qz_err_t *err = nullptr;
    // Runs without this double's lock, which ended with the block above.
    qz_int32_t n = qzcl_fake_connect(p, &err);
    if (n < 0)
        return err;
    qzcl_conn_t *c = &qzcl->conn[n];
    // Stores the address asked for, which the dispatch redirect later compares to decide whether
    // to move.
    qz_safe_strncpy(c->nfs_conn.host_ip, ip.c_str(), sizeof c->nfs_conn.host_ip);
    c->nfs_conn.server_flags = 0x2u;
    // High enough for qzcl_nfs_readlink, which refuses versions below 32.
    c->nfs_conn.qzr_max_version = 40;
    // Takes the first free descriptor: with 5 in entry 0 and -1 in entry 1, the new slot goes into
    // entry 1. A null array skips the loop and ends in the error below.
    for (int i = 0; cds != nullptr && i < 16; i++)
        if (cds[i] == -1) {
            cds[i] = n;
            *cd = n;
            return nullptr;
        }
    // No descriptor was free, so the slot just connected is closed again rather than left without
    // an owner. *cd is not written.
    qzcl_fake_disconnect(n);
    return qz_err_fmt(QZ_ERR_INVALID_ARG, "Cannot allocate slot for a new connection descriptor");
}

void qzcl_send_clientinfo(int cd, const char *version, const char *app)
{
    guard g(ps().mu);
    // A missing app is logged as "-", a missing version as nothing between the two spaces.
    log_line("clientinfo " + std::to_string(cd) + " " + (version != nullptr ? version : "") + " " +
             (app != nullptr ? app : "-"));
}

// Each double above is the one definition of its name: a stale signature
// would be a second overload (and the real call left absent), which makes
// these ambiguous and fails the build.
namespace {
// Deducing auto from the address of a function works only if the name has a single overload. A
// double gets this check only through its own line below, so add one along with each new double.
#define QZ_FAKE_IS_REAL(fn) [[maybe_unused]] const auto fake_is_real_##fn = &fn
QZ_FAKE_IS_REAL(qzcl_nfs_lookup);
QZ_FAKE_IS_REAL(qzcl_nfs_getattr);
QZ_FAKE_IS_REAL(qzcl_nfs_getattr64);
QZ_FAKE_IS_REAL(qzcl_nfs_extgetattr);
QZ_FAKE_IS_REAL(qzcl_nfs_setattr);
QZ_FAKE_IS_REAL(qzcl_nfs_access);
QZ_FAKE_IS_REAL(qzcl_nfs_access_ext);
QZ_FAKE_IS_REAL(qzcl_nfs_statfs);
QZ_FAKE_IS_REAL(qzcl_nfs_compstats);
QZ_FAKE_IS_REAL(qzcl_nfs_ksvchecksum);
QZ_FAKE_IS_REAL(qzcl_nfs_sync);
QZ_FAKE_IS_REAL(qzcl_nfs_mkdir);
QZ_FAKE_IS_REAL(qzcl_nfs_rmdir);
QZ_FAKE_IS_REAL(qzcl_nfs_remove);
QZ_FAKE_IS_REAL(qzcl_nfs_link);
QZ_FAKE_IS_REAL(qzcl_nfs_symlink);
QZ_FAKE_IS_REAL(qzcl_nfs_rename);
QZ_FAKE_IS_REAL(qzcl_nfs_readlink);
QZ_FAKE_IS_REAL(qzcl_nfs_choose_readdir);
QZ_FAKE_IS_REAL(qzcl_nfs_validate_su_name);
QZ_FAKE_IS_REAL(qzcl_nfs_disconnect);
QZ_FAKE_IS_REAL(qzcl_nfs_redirect_from_dispatch);
QZ_FAKE_IS_REAL(qzcl_nfs_bounce_connection);
QZ_FAKE_IS_REAL(qzcl_nfs_ksv_reauth);
QZ_FAKE_IS_REAL(qzcl_vplovi_get_job);
QZ_FAKE_IS_REAL(qzcl_vplovi_set_job);
QZ_FAKE_IS_REAL(qzcl_ksv2_connect_ext);
QZ_FAKE_IS_REAL(qzcl_send_clientinfo);
#undef QZ_FAKE_IS_REAL
} // namespace
