// The appliance's jobs.  Clones copy the source's bytes at their start and
// report done once their ticks have passed; a recursive delete removes its
// tree when its ticks have passed; a diff compares the two files' bytes
// block by block at its start and pages the differing runs by number; a
// file copy moves bytes per tick into the destination as its status is
// asked.  Keys are "dynamic.sfs.clone.<n>" and "dynamic.sfs.rmdirrf.<n>";
// from version 11 clone status keys carry "_ocpt".
#include "appliance/qzsim_jobs.h"

#include "appliance/qzsim_family.h"
#include "appliance/qzsim_fs.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qzsim {

namespace {

// These are numeric values of nfsstat3. The handlers write one to the result's status and also
// return it as an int, so the two have to stay the same; 0 means the call succeeded.
constexpr std::uint32_t ST_NOENT = 2, ST_EXIST = 17, ST_INVAL = 22, ST_NOSPC = 28, ST_NOTDIR = 20;
// An array rather than a pointer, so that sizeof gives its length. That count includes the closing
// zero byte, which is why key_status takes 1 off.
constexpr char OCPT[] = "_ocpt";

per_server<jobs_state> g_states;
// Guards the map only. peer_of lets go of it before the caller uses the server it found, so a
// registered server has to outlive the calls that may reach it.
std::mutex g_peers_mu;
std::map<std::string, server *> g_peers;  // under g_peers_mu

server *peer_of(const std::string &host)
{
    std::lock_guard<std::mutex> g(g_peers_mu);
    auto it = g_peers.find(host);
    return it != g_peers.end() ? it->second : nullptr;
}

std::string fh_key(const nfs_fh3 &fh)
{
    // A handle is binary and may hold zero bytes, so the string is built from pointer and length.
    // Copies and diffs use this string as their map key.
    return std::string(fh.data.data_val != nullptr ? fh.data.data_val : "", fh.data.data_len);
}

// The next scripted status of a procedure, 0 when none.
std::uint32_t scripted(jobs_state &j, std::uint32_t proc)
{
    // Each procedure number has its own queue, and each call takes one entry off the front. A
    // queued 0 is used up too but counts as "none": with {0, 28} the first call runs normally and
    // the second is answered 28.
    auto it = j.s.script.find(proc);
    if (it == j.s.script.end() || it->second.empty())
        return 0;
    std::uint32_t st = it->second.front();
    it->second.pop_front();
    return st;
}

// The same put in a result's status.
int scripted(jobs_state &j, std::uint32_t proc, nfsstat3 *status)
{
    // When nothing is scripted *status stays untouched, so each handler still has to set it on its
    // own paths.
    std::uint32_t st = scripted(j, proc);
    if (st != 0)
        *status = static_cast<nfsstat3>(st);
    return static_cast<int>(st);
}

// The callers hold f.mu, and the node returned may be used only while they do.
node *walk(fs &f, const std::string &path)
{
    node *n = nullptr;
    return f.walk(path, &n) == S_OK ? n : nullptr;
}

// The directory holding a path and the path's last name.
node *parent_of(fs &f, const std::string &path, std::string *name)
{
    // A relative path (the Public API's "su/path") lies below the export.
    std::string p = !path.empty() && path[0] != '/' ? "/data/col1/" + path : path;
    // "/a/b//" becomes "/a/b", so a trailing slash does not give an empty name. The size test
    // keeps "/" itself, whose name is then empty and is refused below.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    // For "su/x", completed to "/data/col1/su/x", the name is "x" and the parent "/data/col1/su".
    // For "/x" the cut is at 0 and the part before it would be empty, so the walk is given "/"
    // instead. An empty path has no slash and ends here.
    std::size_t cut = p.find_last_of('/');
    if (cut == std::string::npos)
        return nullptr;
    *name = p.substr(cut + 1);
    // "." and ".." name no entry of their own to make or remove.
    if (name->empty() || *name == "." || *name == "..")
        return nullptr;
    // By now *name is already set, so a caller must go by the returned pointer and not by the
    // name. A parent that exists but is no directory counts as missing.
    node *d = walk(f, cut == 0 ? "/" : p.substr(0, cut));
    return d != nullptr && d->type == T_DIR ? d : nullptr;
}

// Returns a copy, so the caller may change or truncate the node afterwards and still have the old
// bytes. The caller holds f.mu.
std::vector<std::uint8_t> bytes_of(const node &n)
{
    std::vector<std::uint8_t> out(n.data.size);
    if (!out.empty())
        n.data.read(0, out.size(), out.data());
    return out;
}

// A tree goes bottom up.
void remove_tree(fs &f, node *dir, const std::string &name)
{
    // A name that is already gone is no error: there is simply nothing left to remove. The caller
    // holds f.mu through the whole recursion.
    node *n = nullptr;
    if (f.lookup(dir, name, &n) != S_OK)
        return;
    if (n->type == T_DIR) {
        // The names are copied out first because the recursive calls unlink entries of n, which
        // must not happen while its entries are being iterated. "." and ".." are left out, or the
        // recursion would go round in the same directory or climb to the parent.
        std::vector<std::string> names;
        for (auto &e : n->entries)
            if (e.first != "." && e.first != "..")
                names.push_back(e.first);
        for (auto &c : names)
            remove_tree(f, n, c);
    }
    f.unlink(dir, name);
}

std::string new_key(jobs_state &j, const char *kind)
{
    // With a fixed key_text every new job gets the same key, and a later job then replaces the
    // earlier one in j.keys.
    if (!j.s.key_text.empty())
        return j.s.key_text;
    // One counter serves both kinds, so a number is not used twice: a delete started right after
    // "dynamic.sfs.clone.4" is "dynamic.sfs.rmdirrf.5".
    return std::string("dynamic.sfs.") + kind + "." + std::to_string(j.next_key++);
}

// Runs what is due on the jobs' clock: deletes whose ticks passed.
void run_due(server &s, jobs_state &j)
{
    // Called with j.mu held and f.mu free, since f.mu is locked here. That order, the jobs' lock
    // before the file system's, is the same in the other handlers and has to stay so to avoid a
    // deadlock.
    fs &f = s.namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    for (auto &[key, job] : j.keys) {
        // A job is due once now reaches done_at, the same test key_status uses for its answer.
        // Clones are passed over because their bytes were copied at the start.
        if (!job.rmdir || job.removed || j.s.now < job.done_at)
            continue;
        std::string name;
        if (node *d = parent_of(f, job.path, &name))
            remove_tree(f, d, name);
        // Set even when the parent is no longer there, so a job runs once and a tree made later
        // under the same path is not removed by it.
        job.removed = true;
    }
}

// ---- Clone ----

int clone_start(call_ctx &c, QZP_CLONE_START3args *a, QZP_CLONE_START3res *r)
{
    // Does the whole copy at once and leaves only the reported end to the clock. Each way out
    // gives r->key a string, an empty one on failure, so a new return has to do the same.
    const std::string src = text_of(a->source_path), dst = text_of(a->dest_path);
    c.arg("src", src);
    c.arg("dst", dst);
    c.arg("flags", std::to_string(a->clone_flags));
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, 65, &r->status)) {
        r->key = dup_text("");
        return st;
    }
    // The same clone asked again while it runs: "exists", with its key.
    for (auto &[key, job] : j.keys)
        if (job.path == dst && !job.rmdir && j.s.now < job.done_at) {
            // Only the destination is compared, so a clone of another source to the same path also
            // gets this key. Once the ticks have passed the loop no longer matches, and a new
            // clone overwrites the destination under a new key.
            r->key = dup_text(key);
            r->status = static_cast<nfsstat3>(ST_EXIST);
            return ST_EXIST;
        }
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> fg(f.mu);
    node *s = walk(f, src);
    std::string name;
    node *d = parent_of(f, dst, &name);
    if (s == nullptr || d == nullptr || s->type != T_REG) {
        r->key = dup_text("");
        // A missing source or destination directory gives ST_NOENT. ST_INVAL is left for a source
        // that exists but is not a regular file.
        r->status = static_cast<nfsstat3>(s == nullptr || d == nullptr ? ST_NOENT : ST_INVAL);
        return static_cast<int>(r->status);
    }
    // A destination that exists keeps its node, mode and owner and only has its bytes replaced. A
    // new one takes mode, uid and gid from the source.
    node *t = nullptr;
    if (f.lookup(d, name, &t) != S_OK) {
        t = f.create(T_REG, s->mode, s->uid, s->gid);
        f.link(d, name, t);
    }
    // The bytes are taken before the truncate because source and destination may be the same node,
    // which would then be emptied before it was read.
    const std::vector<std::uint8_t> data = bytes_of(*s);
    // Without this a shorter source would leave old bytes behind: 4 bytes cloned over a 10-byte
    // file would keep the last 6.
    f.truncate(t, 0);
    if (!data.empty())
        f.write(t, 0, data.data(), data.size(), true);
    const std::string key = new_key(j, "clone");
    // With now at 5 and clone_ticks 3 the job is done at 8. If status_tick is 1, the status calls
    // see 6, 7 and 8, and the third reports done.
    j.keys[key] = jobs_state::key_job{dst, j.s.now + j.s.clone_ticks, false, false};
    r->key = dup_text(key);
    r->status = NFS3_OK;
    return 0;
}

// Answers for clones (66) and recursive deletes (82) alike, as both keep their jobs in j.keys;
// proc picks the script queue and decides whether the key needs its suffix.
int key_status(call_ctx &c, filename3 *a, QZP_CLONE_STATUS3res *r, std::uint32_t proc)
{
    std::string key = text_of(*a);
    c.arg("key", key);
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    // The clock is shared by the server's jobs, so asking about one job brings the others forward
    // as well. It moves, and due deletes run, before the script is consulted, so a scripted answer
    // costs a tick like any other.
    j.s.now += j.s.status_tick;
    run_due(*c.srv, j);
    if (int st = scripted(j, proc, &r->status))
        return st;
    const std::size_t n = sizeof OCPT - 1;
    // "dynamic.sfs.clone.3_ocpt" is looked up as "dynamic.sfs.clone.3", and without the suffix the
    // key is unknown. The size is tested first because key.size() - n is unsigned and would wrap
    // for a shorter key. Keys of deletes are used as they come.
    if (proc == 66 && c.srv->protocol_version() > 10) {
        // From version 11 the client names the clone's registration key.
        if (key.size() < n || key.compare(key.size() - n, n, OCPT) != 0) {
            r->status = static_cast<nfsstat3>(ST_NOENT);
            return ST_NOENT;
        }
        key.resize(key.size() - n);
    }
    auto it = j.keys.find(key);
    // forget_keys makes a known key look unknown, but only in the answer: the clock has moved and
    // due deletes have already run.
    if (it == j.keys.end() || j.s.forget_keys) {
        r->status = static_cast<nfsstat3>(ST_NOENT);
        return ST_NOENT;
    }
    // For a delete, done also means that the tree has been dealt with, because run_due above
    // applied the same test to the same clock value.
    r->done = j.s.now >= it->second.done_at;
    r->status = NFS3_OK;
    return 0;
}

// ---- Recursive delete ----

int rmdir_rf_start(call_ctx &c, const std::string &path, QZP_CLONE_START3res *r, std::uint32_t proc)
{
    // Checks the tree now but removes it later. The job keeps the path as text, and run_due looks
    // it up again, so what stands there at that time is what goes.
    c.arg("path", path);
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, proc, &r->status)) {
        r->key = dup_text("");
        return st;
    }
    // Matches on removed rather than on the clock: a delete counts as pending until run_due has
    // carried it out. Paths are compared as text, so "/a" and "/a/" are two different jobs here.
    for (auto &[key, job] : j.keys)
        if (job.path == path && !job.removed && job.rmdir) {
            r->key = dup_text(key);
            r->status = static_cast<nfsstat3>(ST_EXIST);
            return ST_EXIST;
        }
    {
        // The braces end the hold on f.mu before run_due below locks it again; a std::mutex must
        // not be locked twice by one thread.
        fs &f = c.srv->namespace_();
        std::lock_guard<std::mutex> fg(f.mu);
        node *n = walk(f, path);
        std::string name;
        // The path exists but has no entry of its own that could be unlinked, as with "/" or a
        // path ending in "..".
        if (n != nullptr && parent_of(f, path, &name) == nullptr) {
            r->key = dup_text("");
            r->status = static_cast<nfsstat3>(ST_INVAL);
            return ST_INVAL;
        }
        if (n == nullptr || n->type != T_DIR) {
            r->key = dup_text("");
            r->status = static_cast<nfsstat3>(n == nullptr ? ST_NOENT : ST_NOTDIR);
            return static_cast<int>(r->status);
        }
    }
    const std::string key = new_key(j, "rmdirrf");
    j.keys[key] = jobs_state::key_job{path, j.s.now + j.s.rmdir_ticks, false, true};
    r->key = dup_text(key);
    r->status = NFS3_OK;
    // With rmdir_ticks at 0 the job is due at once, and the tree is gone before the client gets
    // its key.
    run_due(*c.srv, j);
    return 0;
}

// ---- Diff ----

std::string diff_id(const nfs_fh3 &a, const nfs_fh3 &b, std::uint64_t off)
{
    // Only the first file's offset is part of the identity. Start, status and stop must name the
    // same two handles in the same order and the same offset1 to meet the same job.
    return fh_key(a) + "|" + fh_key(b) + "|" + std::to_string(off);
}

// Computes the full result while both locks are held; diff_status then only pages through it, so
// later writes to either file do not change the answer.
int diff_start(call_ctx &c, QZP_DIFF_START3args *a, QZP_DIFF_START3res *r)
{
    c.arg("offset1", std::to_string(a->offset1));
    c.arg("offset2", std::to_string(a->offset2));
    c.arg("length", std::to_string(a->diff_length));
    c.arg("flags", std::to_string(static_cast<std::uint32_t>(a->diff_flags)));
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, 127, &r->status))
        return st;
    const std::string id = diff_id(a->file1, a->file2, a->offset1);
    // A diff stays in the map after its last page has been read. Until diff_stop erases it,
    // starting it again gives ST_EXIST.
    if (j.diffs.count(id) != 0) {
        r->status = static_cast<nfsstat3>(ST_EXIST);
        return ST_EXIST;
    }
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> fg(f.mu);
    node *n1 = nullptr, *n2 = nullptr;
    if (f.from_fh(a->file1.data.data_val, a->file1.data.data_len, &n1) != S_OK ||
        f.from_fh(a->file2.data.data_val, a->file2.data.data_len, &n2) != S_OK) {
        r->status = static_cast<nfsstat3>(70);
        return 70;
    }
    const std::vector<std::uint8_t> b1 = bytes_of(*n1), b2 = bytes_of(*n2);
    // A block size of 0 would keep pos from advancing and the loop from ending, so 4096 stands in
    // for it.
    const std::uint64_t block = j.s.diff_block != 0 ? j.s.diff_block : 4096;
    jobs_state::diff_job job;
    std::uint64_t run_start = 0, run_len = 0, number = 0;
    // For a length of 16384 with offset1 0 and 4096-byte blocks that differ, differ, match,
    // differ, this yields the runs (0, 8192, number 1) and (12288, 4096, number 2).
    for (std::uint64_t pos = 0; pos < a->diff_length; pos += block) {
        const std::uint64_t len = std::min<std::uint64_t>(block, a->diff_length - pos);
        bool same = true;
        for (std::uint64_t k = 0; k < len && same; k++) {
            const std::uint64_t i1 = a->offset1 + pos + k, i2 = a->offset2 + pos + k;
            // -1 stands for "past the end" and equals no byte value, so a file differs from the
            // same file with zeros appended. Where both have ended the two -1 match.
            const int v1 = i1 < b1.size() ? b1[i1] : -1, v2 = i2 < b2.size() ? b2[i2] : -1;
            same = v1 == v2;
        }
        if (!same) {
            if (run_len == 0)
                run_start = a->offset1 + pos;
            run_len += len;
        }
        // A run is closed by the first equal block after it, or by the last block of the range;
        // without the second case a difference reaching the end would be lost.
        if ((same || pos + len >= a->diff_length) && run_len != 0) {
            // Regions lie flat in one vector, three values each: start in the first file, length,
            // and number counted from 1. diff_status relies on this layout and on the rising
            // numbers.
            job.regions.insert(job.regions.end(), {run_start, run_len, ++number});
            run_len = 0;
        }
    }
    j.diffs[id] = std::move(job);
    r->status = NFS3_OK;
    return 0;
}

int diff_status(call_ctx &c, QZP_DIFF_STATUS3args *a, QZP_DIFF_STATUS3res *r)
{
    c.arg("last_diff", std::to_string(a->last_diff));
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, 128, &r->status))
        return st;
    auto it = j.diffs.find(diff_id(a->file1, a->file2, a->offset1));
    if (it == j.diffs.end()) {
        r->status = static_cast<nfsstat3>(ST_NOENT);
        return ST_NOENT;
    }
    const std::vector<std::uint64_t> &v = it->second.regions;
    std::vector<std::size_t> picked;
    // last_diff is the highest number the client already has, so paging keeps no state on the
    // server and a page can be asked for again. Writing i + 2 < size, rather than subtracting from
    // the size, also holds for an empty vector.
    for (std::size_t i = 0; i + 2 < v.size() && picked.size() < j.s.diff_page; i += 3)
        if (v[i + 2] > a->last_diff)
            picked.push_back(i);
    QZP_DIFF_STATUS3resok &ok = r->QZP_DIFF_STATUS3res_u.resok;
    if (!picked.empty()) {
        ok.regions.regions_val = static_cast<qzp_diff_region *>(std::calloc(picked.size(), sizeof(qzp_diff_region)));
        // If the allocation fails the length becomes 0, so the loop below writes nothing through
        // the null pointer.
        ok.regions.regions_len = ok.regions.regions_val != nullptr ? static_cast<u_int>(picked.size()) : 0;
        for (std::size_t k = 0; k < ok.regions.regions_len; k++) {
            ok.regions.regions_val[k].region_value1 = v[picked[k]];
            ok.regions.regions_val[k].region_value2 = v[picked[k] + 1];
            ok.regions.regions_val[k].region_value3 = v[picked[k] + 2];
        }
    }
    // With 5 regions and a page of 2, last_diff 0 returns 1 and 2, then 2 returns 3 and 4, and 4
    // returns 5 with done set. Equal files have a total of 0 and are done on the first call.
    const std::uint64_t last = picked.empty() ? a->last_diff : v[picked.back() + 2];
    const std::uint64_t total = v.size() / 3;
    ok.done = static_cast<nfsstat3>(last >= total ? 1 : 0);
    r->status = NFS3_OK;
    return 0;
}

int diff_stop(call_ctx &c, QZP_DIFF_STOP3args *a, QZP_SNAPSHOT_CREATE3res *r)
{
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, 129, &r->status))
        return st;
    // An unknown diff is ST_INVAL here, while diff_status answers ST_NOENT for the same case.
    if (j.diffs.erase(diff_id(a->file1, a->file2, a->offset1)) == 0) {
        r->status = static_cast<nfsstat3>(ST_INVAL);
        return ST_INVAL;
    }
    r->status = NFS3_OK;
    return 0;
}

// ---- File copy ----

// Moves the bytes a copy has earned on the clock into its destination.
void advance_copy(server &s, jobs_state &j, jobs_state::copy_job &job)
{
    // Expects j.mu held and f.mu free. A finished or stopped copy keeps its counts, which the
    // status calls go on reporting.
    if (!job.running)
        return;
    fs &f = s.namespace_();
    std::lock_guard<std::mutex> fg(f.mu);
    // The job holds file ids rather than node pointers, so a file removed between two calls shows
    // up as null here instead of as a dangling pointer.
    node *src = f.get(job.src), *dst = f.get(job.dst);
    if (src == nullptr || dst == nullptr)
        return;
    // An offset beyond the source's end gives 0 rather than a wrapped unsigned difference. A
    // length of 0 means "to the end", and the size is worked out anew each time, so it follows a
    // source that grows or shrinks while it is copied.
    const std::uint64_t avail = src->data.size > job.offset ? src->data.size - job.offset : 0;
    job.size = job.length != 0 ? std::min(job.length, avail) : avail;
    // For 1000 bytes at 300 per tick, started at tick 2, tick 4 allows 600; if 300 were moved
    // before, the next 300 go now. At tick 6 the 1200 earned are capped to 1000 and the copy ends.
    const std::uint64_t want = std::min(job.size, (j.s.now - job.started) * j.s.copy_bytes_per_tick);
    if (want > job.copied) {
        std::vector<std::uint8_t> buf(want - job.copied);
        src->data.read(job.offset + job.copied, buf.size(), buf.data());
        // Data lands at the same offset it had in the source. Nothing truncates the destination,
        // so bytes outside the copied range stay.
        f.write(dst, job.offset + job.copied, buf.data(), buf.size(), true);
        job.copied = want;
    }
    if (job.copied >= job.size)
        job.running = false;
}

// Shared by both start procedures. It returns the status instead of storing it, and the callers
// write it to their result.
std::uint32_t copy_start(call_ctx &c, const nfs_fh3 &src, const nfs_fh3 &dst, const char *host, std::uint64_t off,
                         std::uint64_t len, std::uint32_t proc)
{
    c.arg("host", text_of(host));
    c.arg("offset", std::to_string(off));
    c.arg("length", std::to_string(len));
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (std::uint32_t st = scripted(j, proc))
        return st;
    const std::string id = fh_key(dst);
    // One copy per destination: a running one is refused with ST_EXIST, a finished or stopped one
    // is replaced below.
    auto it = j.copies.find(id);
    if (it != j.copies.end() && it->second.running)
        return ST_EXIST;
    // Copies advance only when asked about, so one whose ticks have passed still counts against
    // the limit until a status or statistics call has moved its bytes. A stream_limit of 0 means
    // no limit.
    std::uint32_t running = 0;
    for (auto &[k, job] : j.copies)
        running += job.running ? 1 : 0;
    if (j.s.stream_limit != 0 && running >= j.s.stream_limit)
        return ST_NOSPC;
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> fg(f.mu);
    node *s = nullptr, *d = nullptr;
    if (f.from_fh(src.data.data_val, src.data.data_len, &s) != S_OK ||
        f.from_fh(dst.data.data_val, dst.data.data_len, &d) != S_OK)
        return 70;
    jobs_state::copy_job job;
    job.src = s->fileid;
    job.dst = d->fileid;
    job.offset = off;
    job.length = len;
    // Progress is counted from this tick, so no bytes move at the start itself, only once the
    // clock has gone on.
    job.started = j.s.now;
    j.copies[id] = job;
    return 0;
}

int repl_start(call_ctx &c, QZP_REPL_START3args *a, nfsstat3 *r)
{
    *r = static_cast<nfsstat3>(copy_start(c, a->source, a->dest, a->host, 0, 0, 35));
    return static_cast<int>(*r);
}

int filecopy_start_ext(call_ctx &c, FILECOPY_START_EXT3args *a, nfsstat3 *r)
{
    c.arg("version", std::to_string(a->copy_version));
    std::uint64_t off = 0, len = 0;
    // Two 64-bit values, high word first: {1, 0, 0, 512} is offset 4294967296 and length 512. With
    // fewer than four words both stay 0, which copies the whole file. The cast comes before the
    // shift because a 32-bit value cannot be shifted by 32.
    if (a->ext_words.ext_words_len >= 4) {
        const qz_uint32_t *w = a->ext_words.ext_words_val;
        off = (static_cast<std::uint64_t>(w[0]) << 32) | w[1];
        len = (static_cast<std::uint64_t>(w[2]) << 32) | w[3];
    }
    *r = static_cast<nfsstat3>(copy_start(c, a->source, a->dest, a->host, off, len, 134));
    return static_cast<int>(*r);
}

// The copy a destination handle names, advanced on the clock; none when
// there is none.
jobs_state::copy_job *copy_of(call_ctx &c, jobs_state &j, const diropargs3 &a)
{
    // The handle in a.dir is the destination file's own, the same key copy_start stored. The
    // pointer returned is for use while the caller holds j.mu.
    auto it = j.copies.find(fh_key(a.dir));
    if (it == j.copies.end())
        return nullptr;
    advance_copy(*c.srv, j, it->second);
    return &it->second;
}

int repl_status(call_ctx &c, diropargs3 *a, QZP_REPL_STATUS3res *r)
{
    c.arg("host", text_of(a->name));
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    // Of the copy calls this is the one that moves the clock. It does so even for a scripted
    // answer; the bytes of that tick then move with the next call that gets as far as copy_of.
    j.s.now += j.s.status_tick;
    if (int st = scripted(j, 37, &r->status))
        return st;
    jobs_state::copy_job *job = copy_of(c, j, *a);
    if (job == nullptr) {
        r->status = static_cast<nfsstat3>(ST_NOENT);
        return ST_NOENT;
    }
    r->QZP_REPL_STATUS3res_u.resok.bytes_copied = job->copied;
    r->QZP_REPL_STATUS3res_u.resok.file_size = job->size;
    r->status = NFS3_OK;
    return 0;
}

int repl_stop(call_ctx &c, diropargs3 *a, nfsstat3 *r)
{
    c.arg("host", text_of(a->name));
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, 36, r))
        return st;
    // The copy is not advanced first, so its count stays where the last status or statistics call
    // left it. The entry is kept, and repl_status can still report it after the stop.
    auto it = j.copies.find(fh_key(a->dir));
    if (it == j.copies.end() || !it->second.running) {
        *r = static_cast<nfsstat3>(ST_NOENT);
        return ST_NOENT;
    }
    it->second.running = false;
    *r = NFS3_OK;
    return 0;
}

int filecopy_stats(call_ctx &c, diropargs3 *a, QZP_GET_FILECOPY_STATS3res *r)
{
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, 91, &r->status))
        return st;
    // Applies the clock as it stands without moving it on, so repeated calls between two status
    // calls give the same numbers.
    jobs_state::copy_job *job = copy_of(c, j, *a);
    if (job == nullptr) {
        r->status = static_cast<nfsstat3>(ST_NOENT);
        return ST_NOENT;
    }
    QZP_GET_FILECOPY_STATS3resok &ok = r->QZP_GET_FILECOPY_STATS3res_u.resok;
    ok.size = job->size;
    ok.pre_lc_bytes = job->copied;
    ok.nw_bytes = job->copied / 2;
    r->status = NFS3_OK;
    return 0;
}

int filecopy_stats_ext(call_ctx &c, QZP_GET_FILECOPY_STATS_EXT3args *a, QZP_GET_FILECOPY_STATS_EXT3res *r)
{
    c.arg("version", std::to_string(static_cast<std::uint32_t>(a->stats_version)));
    c.arg("host", text_of(a->host));
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    // copy_of reads only the directory handle, so the name can stay empty. The copy is advanced
    // before the script is looked at, unlike in the other two status handlers.
    diropargs3 d{};
    d.dir = a->dest;
    jobs_state::copy_job *job = copy_of(c, j, d);
    r->stats_version = static_cast<nfsstat3>(j.s.stats_ext_version);
    // The version has to be set before this return, as it is all that such a reply carries. Any
    // version but 1 goes out without the statistics, whether or not the copy exists.
    if (j.s.stats_ext_version != 1)
        return 0;
    QZP_GET_FILECOPY_STATS_EXT3resok &ok = r->QZP_GET_FILECOPY_STATS_EXT3res_u.resok;
    if (int st = scripted(j, 168, &ok.stats_status1))
        return st;
    if (job == nullptr) {
        ok.stats_status1 = static_cast<nfsstat3>(ST_NOENT);
        return ST_NOENT;
    }
    ok.size = job->size;
    ok.pre_lc_bytes = job->copied;
    ok.post_lc_bytes = job->copied / 2;
    ok.nw_bytes = job->copied / 4;
    // In ticks of the jobs' clock. It goes on growing after the copy has ended, because no end
    // time is kept.
    ok.duration = j.s.now - job->started;
    return 0;
}

int synth_info(call_ctx &c, QZP_FILECOPY_SYNTH_INFO3args *a, QZP_FILECOPY_SYNTH_INFO3res *r)
{
    c.arg("src", text_of(a->source_path));
    c.arg("host", text_of(a->host));
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, 122, &r->status))
        return st;
    // The answer comes from the server's settings alone; the path and host asked about are only
    // recorded.
    r->synth_repl = static_cast<nfsstat3>(j.s.synth_repl);
    r->num_basefiles = j.s.num_basefiles;
    r->basefiles_usable = j.s.basefiles_usable;
    r->status = NFS3_OK;
    return 0;
}

int hints(call_ctx &c, QZP_FILECOPY_HINTS3args *a, QZP_FILECOPY_HINTS3res *r)
{
    c.arg("type", std::to_string(static_cast<std::uint32_t>(a->hint_type)));
    c.arg("text1", text_of(a->hint_text1));
    c.arg("text2", text_of(a->hint_text2));
    c.arg("text3", text_of(a->hint_text3));
    c.arg("flag", std::to_string(static_cast<std::uint32_t>(a->hint_flag)));
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, 123, &r->status))
        return st;
    // Hints are recorded as call arguments and change nothing in later copies.
    r->status = NFS3_OK;
    return 0;
}

// ---- Files for other appliances, image sets ----

int remfile_create(call_ctx &c, QZP_REMFILECREATE3args *a, QZP_REMFILECREATE3res *r)
{
    const std::string id = text_of(a->host) + ":" + text_of(a->path);
    c.arg("file", id);
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, 108, &r->status))
        return st;
    // Handles travel in their inline buffer.
    nfs_fh3 &fh = r->QZP_REMFILECREATE3res_u.resok.rem_fh;
    // Done before the two cases part, since both write to data_mem and need data_val to point at
    // it.
    fh.data.data_val = fh.data.data_mem;
    // Only the peer's file system lock is taken, not its jobs' lock. Two appliances making files
    // on each other at the same time would otherwise each wait for the jobs' lock the other holds.
    if (server *peer = peer_of(text_of(a->host))) {
        // The file is made on the other appliance; its handle is the peer's.
        fs &f = peer->namespace_();
        std::lock_guard<std::mutex> fg(f.mu);
        std::string name;
        node *d = parent_of(f, text_of(a->path), &name);
        node *n = nullptr;
        if (d == nullptr) {
            r->status = static_cast<nfsstat3>(ST_NOENT);
            return ST_NOENT;
        }
        // A file already there is kept with its contents, and its handle is returned, so asking
        // twice gives the same file.
        if (f.lookup(d, name, &n) != S_OK) {
            n = f.create(T_REG, 0644, 0, 0);
            f.link(d, name, n);
        }
        std::uint8_t b[FH_SIZE];
        f.make_fh(*n, b);
        std::memcpy(fh.data.data_mem, b, FH_SIZE);
        fh.data.data_len = FH_SIZE;
        r->status = NFS3_OK;
        return 0;
    }
    // Without a registered peer only the name is remembered, for remfile_remove to find. The path
    // is not checked, and each such file gets the same fixed handle of 19 bytes, the closing zero
    // included.
    j.s.remote_files.insert(id);
    static const char kHandle[] = "remote-file-handle";
    std::memcpy(fh.data.data_mem, kHandle, sizeof kHandle);
    fh.data.data_len = sizeof kHandle;
    r->status = NFS3_OK;
    return 0;
}

int remfile_remove(call_ctx &c, QZP_REMFILECREATE3args *a, QZP_REMFILEREMOVE3res *r)
{
    const std::string id = text_of(a->host) + ":" + text_of(a->path);
    c.arg("file", id);
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, 109, &r->status))
        return st;
    bool found;
    if (server *peer = peer_of(text_of(a->host))) {
        fs &f = peer->namespace_();
        std::lock_guard<std::mutex> fg(f.mu);
        std::string name;
        node *d = parent_of(f, text_of(a->path), &name);
        node *n = nullptr;
        // The tests run left to right, so n is looked at only after the lookup has set it. A
        // directory counts as not found and is left alone.
        found = d != nullptr && f.lookup(d, name, &n) == S_OK && n->type == T_REG;
        if (found)
            f.unlink(d, name);
    } else {
        found = j.s.remote_files.erase(id) != 0;
    }
    if (!found) {
        r->status = static_cast<nfsstat3>(ST_NOENT);
        return ST_NOENT;
    }
    r->status = NFS3_OK;
    return 0;
}

void copy_fh(nfs_fh3 *out, const nfs_fh3 &in)
{
    // The copy points at its own buffer and not at the request's, so it does not depend on how
    // long the arguments live. A handle longer than the buffer is cut to fit, and an empty one
    // skips the memcpy, whose source could be null.
    out->data.data_val = out->data.data_mem;
    out->data.data_len = std::min<u_int>(in.data.data_len, sizeof out->data.data_mem);
    if (out->data.data_len != 0)
        std::memcpy(out->data.data_mem, in.data.data_val, out->data.data_len);
}

int remfile_ops(call_ctx &c, QZP_REMFILEOPS3args *a, QZP_REMFILEOPS3res *r)
{
    c.arg("op", std::to_string(static_cast<std::uint32_t>(a->rem_op)));
    c.arg("value", std::to_string(a->rem_value));
    c.arg("target", text_of(a->target_host) + ":" + text_of(a->target_path));
    c.arg("local", text_of(a->local_path));
    c.arg("fh2_len", std::to_string(a->fh2.data.data_len));
    c.arg("word", std::to_string(a->rem_word));
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, 84, &r->status))
        return st;
    QZP_REMFILEOPS3resok &ok = r->QZP_REMFILEOPS3res_u.resok;
    // The handles come back crossed over, the second as the first, so a client that mixes up the
    // two fields sees it. A call with op 3 and value 41 is answered with 42 and 3.
    copy_fh(&ok.fh1, a->fh2);
    copy_fh(&ok.fh2, a->fh1);
    ok.rem_result1 = a->rem_value + 1;
    ok.rem_result2 = static_cast<std::uint32_t>(a->rem_op);
    r->status = NFS3_OK;
    return 0;
}

int imageset_ops(call_ctx &c, QZP_IMAGESETOPS3args *a, QZP_IMAGESETOPS3res *r)
{
    c.arg("op", std::to_string(static_cast<std::uint32_t>(a->img_op)));
    c.arg("texts", text_of(a->img_text1) + "," + text_of(a->img_text2) + "," + text_of(a->img_text3) + "," +
                       text_of(a->img_text4));
    c.arg("paths", text_of(a->img_path1) + "," + text_of(a->img_path2) + "," + text_of(a->img_path3));
    c.arg("word", std::to_string(a->img_word));
    c.arg("data0", std::to_string(a->img_data[0]));
    jobs_state &j = jobs(*c.srv);
    std::lock_guard<std::mutex> g(j.mu);
    if (int st = scripted(j, 85, &r->status))
        return st;
    // The op fills the upper 32 bits and a constant 7 the lower: op 2 gives 0x200000007, so both
    // halves of the 64-bit value are in use.
    r->QZP_IMAGESETOPS3res_u.resok.img_result1 = (static_cast<std::uint64_t>(a->img_op) << 32) | 7u;
    r->QZP_IMAGESETOPS3res_u.resok.img_result2 = a->img_value;
    r->status = NFS3_OK;
    return 0;
}

void add(server &s, std::uint32_t num, procedure p) { s.register_proc(NFS_PROG, NFS_VERS, num, std::move(p).vendor()); }

}  // namespace

// Callers lock the state's mu before they touch its other fields; the handlers above hold it until
// they return.
jobs_state &jobs(server &s) { return g_states.of(s); }

// A null peer takes the host out again, and a second registration replaces the first. The map does
// not own the server, so its owner has to remove it before destroying it.
void register_peer(const std::string &host, server *peer)
{
    std::lock_guard<std::mutex> g(g_peers_mu);
    if (peer != nullptr)
        g_peers[host] = peer;
    else
        g_peers.erase(host);
}

// The numbers here must match those the handlers pass to scripted: a script queued for 65 takes
// effect only because clone_start asks for 65.
void register_jobs_procs(server &s)
{
    g_states.reset(s);
    add(s, 65, make<QZP_CLONE_START3args, QZP_CLONE_START3res>("NFSPROC3_QZP_CLONE_START", xdr_QZP_CLONE_START3args,
                                                                xdr_QZP_CLONE_START3res, clone_start));
    // Handlers serving more than one procedure are wrapped in a lambda that supplies the number,
    // as key_status has no other way to tell 66 from 82.
    add(s, 66, make<filename3, QZP_CLONE_STATUS3res>(
                   "NFSPROC3_QZP_CLONE_STATUS", xdr_filename3, xdr_QZP_CLONE_STATUS3res,
                   [](call_ctx &c, filename3 *a, QZP_CLONE_STATUS3res *r) { return key_status(c, a, r, 66); }));
    add(s, 81, make<filename3, QZP_CLONE_START3res>(
                   "NFSPROC3_RMDIR_RF", xdr_filename3, xdr_QZP_CLONE_START3res,
                   [](call_ctx &c, filename3 *a, QZP_CLONE_START3res *r) {
                       return rmdir_rf_start(c, text_of(*a), r, 81);
                   }));
    add(s, 82, make<filename3, QZP_CLONE_STATUS3res>(
                   "NFSPROC3_RMDIR_RF_STATUS", xdr_filename3, xdr_QZP_CLONE_STATUS3res,
                   [](call_ctx &c, filename3 *a, QZP_CLONE_STATUS3res *r) { return key_status(c, a, r, 82); }));
    // Takes the same path as 81; only the recorded version and the script queue differ.
    add(s, 133, make<RMDIR_RF_START_EXT3args, QZP_CLONE_START3res>(
                    "NFSPROC3_RMDIR_RF_START_EXT", xdr_RMDIR_RF_START_EXT3args, xdr_QZP_CLONE_START3res,
                    [](call_ctx &c, RMDIR_RF_START_EXT3args *a, QZP_CLONE_START3res *r) {
                        c.arg("version", std::to_string(a->rmdir_version));
                        return rmdir_rf_start(c, text_of(a->path), r, 133);
                    }));
    add(s, 127, make<QZP_DIFF_START3args, QZP_DIFF_START3res>("NFSPROC3_QZP_DIFF_START", xdr_QZP_DIFF_START3args,
                                                               xdr_QZP_DIFF_START3res, diff_start));
    add(s, 128, make<QZP_DIFF_STATUS3args, QZP_DIFF_STATUS3res>("NFSPROC3_QZP_DIFF_STATUS", xdr_QZP_DIFF_STATUS3args,
                                                                 xdr_QZP_DIFF_STATUS3res, diff_status));
    add(s, 129, make<QZP_DIFF_STOP3args, QZP_SNAPSHOT_CREATE3res>("NFSPROC3_QZP_DIFF_STOP", xdr_QZP_DIFF_STOP3args,
                                                                   xdr_QZP_SNAPSHOT_CREATE3res, diff_stop));
    add(s, 35, make<QZP_REPL_START3args, nfsstat3>("NFSPROC3_QZP_REPL_START", xdr_QZP_REPL_START3args, xdr_nfsstat3,
                                                    repl_start));
    add(s, 134, make<FILECOPY_START_EXT3args, nfsstat3>("NFSPROC3_FILECOPY_START_EXT", xdr_FILECOPY_START_EXT3args,
                                                         xdr_nfsstat3, filecopy_start_ext));
    add(s, 36, make<diropargs3, nfsstat3>("NFSPROC3_QZP_REPL_STOP", xdr_diropargs3, xdr_nfsstat3, repl_stop));
    add(s, 37, make<diropargs3, QZP_REPL_STATUS3res>("NFSPROC3_QZP_REPL_STATUS", xdr_diropargs3,
                                                      xdr_QZP_REPL_STATUS3res, repl_status));
    add(s, 91, make<diropargs3, QZP_GET_FILECOPY_STATS3res>("NFSPROC3_QZP_GET_FILECOPY_STATS", xdr_diropargs3,
                                                             xdr_QZP_GET_FILECOPY_STATS3res, filecopy_stats));
    add(s, 168, make<QZP_GET_FILECOPY_STATS_EXT3args, QZP_GET_FILECOPY_STATS_EXT3res>(
                    "NFSPROC3_QZP_GET_FILECOPY_STATS_EXT", xdr_QZP_GET_FILECOPY_STATS_EXT3args,
                    xdr_QZP_GET_FILECOPY_STATS_EXT3res, filecopy_stats_ext));
    add(s, 122, make<QZP_FILECOPY_SYNTH_INFO3args, QZP_FILECOPY_SYNTH_INFO3res>(
                    "NFSPROC3_QZP_FILECOPY_SYNTH_INFO", xdr_QZP_FILECOPY_SYNTH_INFO3args,
                    xdr_QZP_FILECOPY_SYNTH_INFO3res, synth_info));
    add(s, 123, make<QZP_FILECOPY_HINTS3args, QZP_FILECOPY_HINTS3res>(
                    "NFSPROC3_QZP_FILECOPY_HINTS", xdr_QZP_FILECOPY_HINTS3args, xdr_QZP_FILECOPY_HINTS3res, hints));
    add(s, 108, make<QZP_REMFILECREATE3args, QZP_REMFILECREATE3res>(
                    "NFSPROC3_QZP_REMFILECREATE", xdr_QZP_REMFILECREATE3args, xdr_QZP_REMFILECREATE3res,
                    remfile_create));
    add(s, 109, make<QZP_REMFILECREATE3args, QZP_REMFILEREMOVE3res>(
                    "NFSPROC3_QZP_REMFILEREMOVE", xdr_QZP_REMFILECREATE3args, xdr_QZP_REMFILEREMOVE3res,
                    remfile_remove));
    add(s, 84, make<QZP_REMFILEOPS3args, QZP_REMFILEOPS3res>("NFSPROC3_QZP_REMFILEOPS", xdr_QZP_REMFILEOPS3args,
                                                              xdr_QZP_REMFILEOPS3res, remfile_ops));
    add(s, 85, make<QZP_IMAGESETOPS3args, QZP_IMAGESETOPS3res>("NFSPROC3_QZP_IMAGESETOPS", xdr_QZP_IMAGESETOPS3args,
                                                                xdr_QZP_IMAGESETOPS3res, imageset_ops));
}

}  // namespace qzsim
