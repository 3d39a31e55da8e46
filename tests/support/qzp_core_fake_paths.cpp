/*
 * Plays the core's path, directory-stream and appliance-job calls against a small in-memory
 * namespace: a map from path text to object, with no tree behind it. Entry points log under the
 * record's mutex, mostly through enter, simple or stat_call, and then read or change the map.
 * Symlink, rename, unlink and mkdir change what later stats find, while calls such as chmod, link
 * and rmdir are only logged. Directory streams walk one shared list of entries, each with its own
 * position. Job status calls count polls and may run a test's hook.
 */
#include "support/qzp_core_fake_paths.h"

#include <cstring>
#include <new>

#include "core/qzcl_path.h"
#include "runtime/qz_time.h"

#define FAKE_WEAK __attribute__((weak))

qzp_paths_fake &qzp_paths_fake_get(void)
{
    static qzp_paths_fake fake;
    return fake;
}

// The mutex and the namespace are destroyed and built anew at the same address, so pointers into
// objects are dead afterwards, while references to the record itself remain good. No other thread
// may be using the record.
qzp_paths_fake &qzp_paths_fake_reset(void)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    f.~qzp_paths_fake();
    new (&f) qzp_paths_fake();
    return f;
}

namespace {

std::string text(const char *s) { return s != nullptr ? s : "(null)"; }

// Records the call; the scripted error of its name, if any.
qz_err_t *enter(qzp_paths_fake &f, const char *name, const std::string &args)
{
    // Needs f.mu held by the caller. Logging comes first, so calls that are scripted to fail are
    // counted too.
    f.calls.push_back(std::string(name) + " " + args);
    auto it = f.fail.find(name);
    return it != f.fail.end() ? qz_err_fmt(it->second, "scripted %s failure", name) : nullptr;
}

// The object at path, following links (at most 8) when follow.
const qzp_paths_fake::object *find(qzp_paths_fake &f, std::string path, bool follow)
{
    // Eight lookups in all: seven links ending in a file resolve, while a longer chain or a loop
    // gives null, just like a missing path. The pointer returned leads into the map, so it is good
    // only while f.mu is held and the entry stays.
    for (int i = 0; i < 8; i++) {
        auto it = f.objects.find(path);
        if (it == f.objects.end())
            return nullptr;
        // The mask 0xF000 selects the file type in a Unix mode, and 0xA000 is a symbolic link.
        if (!follow || (it->second.mode & 0xF000u) != 0xA000u)
            return &it->second;
        std::string t = it->second.link;
        // Keys have no leading slash, so the target "/x/y" is looked up as "x/y". A relative
        // target replaces the last component: "a/b/l" to "f" gives "a/b/f". Without a slash in
        // path, rfind returns npos, which wraps to 0 when 1 is added, leaving the target alone.
        // Dots are not folded, so the joined text must match a key as it is.
        path = t[0] == '/' ? t.substr(1) : path.substr(0, path.rfind('/') + 1) + t;
    }
    return nullptr;
}

void fill(const qzp_paths_fake::object &o, qzcl_stat_t *st)
{
    *st = qzcl_stat_t{};
    st->dev = o.dev;
    st->ino = o.ino;
    st->nlink = 1;
    st->mode = o.mode;
    st->uid = 10;
    st->gid = 20;
    st->rdev = 3;
    st->size = o.size;
    st->blksize = 512;
    // Rounds up to whole 512-byte blocks: size 0 gives 0, 512 gives 1 and 513 gives 2.
    st->blocks = (o.size + 511) / 512;
    st->atime = 1000;
    st->mtime = 2000;
    st->ctime = 3000;
}

void fill64(const qzp_paths_fake::object &o, qzcl_stat64_t *st)
{
    qzcl_stat_t s;
    // Built from the smaller record so that both forms agree on the same object. Only the second
    // parts of the times, 1, 2 and 3, are new; being different, they reveal times that a caller
    // mixes up.
    fill(o, &s);
    *st = qzcl_stat64_t{};
    st->dev = s.dev;
    st->ino = s.ino;
    st->nlink = s.nlink;
    st->mode = s.mode;
    st->uid = s.uid;
    st->gid = s.gid;
    st->rdev = s.rdev;
    st->size = s.size;
    st->blksize = 512;
    st->blocks = s.blocks;
    st->atime = {s.atime, 1};
    st->mtime = {s.mtime, 2};
    st->ctime = {s.ctime, 3};
}

// Shared by the four stat calls: name picks both the log text and the script entry, and fillf must
// accept the record type of st. The lock is held until fillf is done because o points into the
// map. On error st is not written.
template <typename Rec, typename Fill>
qz_err_t *stat_call(const char *name, const char *path, bool follow, Rec *st, Fill fillf)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, name, text(path)))
        return e;
    const qzp_paths_fake::object *o = find(f, text(path), follow);
    if (o == nullptr)
        return qz_err_fmt(5004, "No such file or directory (nfs: %s)", name);
    fillf(*o, st);
    return nullptr;
}

// For calls that need no more than a log line and a scripted result. Nothing in objects changes: a
// stat after a chmod still shows the old mode.
qz_err_t *simple(const char *name, const std::string &args)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    return enter(f, name, args);
}

// Polls answer 0 until polls_to_done of them have passed: with 2, the first two say 0 and the
// third says 1. The counter is shared by both kinds of job and is not restarted by a start call. A
// poll scripted to fail returns early and is not counted.
qz_err_t *job_poll(const char *name, const char *key, qz_uint32_t *state)
{
    std::function<void()> hook;
    {
        qzp_paths_fake &f = qzp_paths_fake_get();
        std::lock_guard<std::mutex> g(f.mu);
        if (qz_err_t *e = enter(f, name, text(key)))
            return e;
        // Whole seconds, rounded down, so a test can check the spacing between polls.
        f.poll_seconds.push_back(qz_clock_monotonic_ns() / 1000000000u);
        f.poll_keys.push_back(text(key));
        *state = f.polls++ >= f.polls_to_done ? 1u : 0u;
        // Copied under the lock but run after it is released: the mutex is not recursive, so a
        // hook that calls back into the fake would otherwise block itself.
        hook = f.on_poll;
    }
    if (hook)
        hook();
    return nullptr;
}

}  // namespace

// ---- attributes ----

FAKE_WEAK qz_err_t *qzcl_stat(qz_int32_t, const char *path, qzcl_stat_t *st)
{
    return stat_call("stat", path, true, st, fill);
}
FAKE_WEAK qz_err_t *qzcl_lstat(qz_int32_t, const char *path, qzcl_stat_t *st)
{
    return stat_call("lstat", path, false, st, fill);
}
FAKE_WEAK qz_err_t *qzcl_stat64(qz_int32_t, const char *path, qzcl_stat64_t *st)
{
    return stat_call("stat64", path, true, st, fill64);
}
FAKE_WEAK qz_err_t *qzcl_lstat64(qz_int32_t, const char *path, qzcl_stat64_t *st)
{
    return stat_call("lstat64", path, false, st, fill64);
}

FAKE_WEAK qz_err_t *qzcl_ext_lstat(qz_int32_t, qz_uint32_t flags, const char *path, qzcl_ext_stat_t *st)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Stored ahead of enter, so the flags are visible after a scripted failure as well. The answer
    // is f.ext for any path, with no lookup in objects.
    f.ext_flags = flags;
    if (qz_err_t *e = enter(f, "ext_lstat", text(path)))
        return e;
    *st = f.ext;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_fstat(qz_int32_t fd, qzcl_stat_t *st)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "fstat", std::to_string(fd)))
        return e;
    qzp_paths_fake::object o;
    // The low 16 bits, 0x81A4, are a regular file with permissions 0644. A further bit is set
    // above them, so a caller has to mask with 0xF000 before comparing the type.
    o.mode = 0x181A4;
    // A descriptor without an entry keeps the default size; it is not an error.
    if (auto it = f.fstat_size.find(fd); it != f.fstat_size.end())
        o.size = it->second;
    fill(o, st);
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_fstat64(qz_int32_t fd, qzcl_stat64_t *st)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "fstat64", std::to_string(fd)))
        return e;
    fill64(qzp_paths_fake::object{}, st);
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_ext_fstat(qz_uint32_t flags, qz_int32_t fd, qzcl_ext_stat_t *st)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.ext_flags = flags;
    if (qz_err_t *e = enter(f, "ext_fstat", std::to_string(fd)))
        return e;
    *st = f.ext;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_statfs(qz_int32_t, const char *path, qzcl_statfs_t *out)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "statfs", text(path)))
        return e;
    // Only calls that succeed are added here, while calls also holds the failed ones.
    f.statfs_paths.push_back(path != nullptr ? path : "");
    *out = f.statfs;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_chmod(qz_int32_t, const char *path, qz_uint32_t mode)
{
    // The mode is logged in decimal: 0644 appears as 420.
    return simple("chmod", text(path) + " " + std::to_string(mode));
}
FAKE_WEAK qz_err_t *qzcl_fchmod(qz_int32_t fd, qz_uint32_t mode)
{
    return simple("fchmod", std::to_string(fd) + " " + std::to_string(mode));
}
FAKE_WEAK qz_err_t *qzcl_fchown(qz_int32_t fd, qz_int32_t owner, qz_int32_t group)
{
    return simple("fchown", std::to_string(fd) + " " + std::to_string(owner) + " " + std::to_string(group));
}

FAKE_WEAK qz_err_t *qzcl_utime(qz_int32_t, const char *path, const qz_int64_t times[2])
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // With null times, utimes keeps what an earlier call left. The values are not part of the log
    // line.
    if (times != nullptr) {
        f.utimes[0] = times[0];
        f.utimes[1] = times[1];
    }
    return enter(f, "utime", text(path));
}

FAKE_WEAK qz_err_t *qzcl_access(qz_int32_t, const char *path, qz_uint32_t mode)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // The same field serves qzcl_access_ext, so it holds the mask of whichever ran last; the log
    // tells the two apart.
    f.access_mode = mode;
    return enter(f, "access", text(path));
}

FAKE_WEAK qz_err_t *qzcl_access_ext(qz_int32_t, const char *path, qz_uint32_t mask)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.access_mode = mask;
    return enter(f, "access_ext", text(path));
}

FAKE_WEAK qz_err_t *qzcl_ext_setattr(int, const qzcl_attr_config_t *config, const char *path)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.setattr = *config;
    return enter(f, "ext_setattr", text(path));
}

// ---- the namespace ----

FAKE_WEAK qz_err_t *qzcl_link(qz_int32_t, const char *existing, const char *path)
{
    return simple("link", text(existing) + " " + text(path));
}

FAKE_WEAK qz_err_t *qzcl_symlink(qz_int32_t, const char *dir, const char *name, const char *target)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "symlink", text(dir) + " " + text(name) + " " + text(target)))
        return e;
    qzp_paths_fake::object o;
    // A symbolic link with permissions 0777. The inode number uses the object count before the
    // insertion: with three objects present the link gets 903.
    o.mode = 0xA1FF;
    o.ino = 900 + f.objects.size();
    // The target is stored as given and not checked. A dangling link can be made: lstat then finds
    // it, while stat answers 5004.
    o.link = text(target);
    f.objects[text(dir) + "/" + text(name)] = o;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_readlink(qz_int32_t, const char *path, char *buf, qz_uint64_t *size, qzcl_stat64_t *st,
                                  qz_uint32_t)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "readlink", text(path) + " " + std::to_string(*size)))
        return e;
    // Does not follow, since the link itself is wanted. A missing path gives 5004, and an object
    // of another type gives 5008.
    const qzp_paths_fake::object *o = find(f, text(path), false);
    if (o == nullptr)
        return qz_err_fmt(5004, "No such file or directory");
    if ((o->mode & 0xF000u) != 0xA000u)
        return qz_err_fmt(5008, "not a link");
    // As the client core: at most *size bytes, no terminator.
    qz_uint64_t n = o->link.size() < *size ? o->link.size() : *size;
    // size is the room on entry and the bytes copied on return: a six-byte target with room for 4
    // yields 4 bytes and size 4. The caller has to terminate the text itself.
    std::memcpy(buf, o->link.data(), n);
    *size = n;
    fill64(*o, st);
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_rename(qz_int32_t, const char *from, const char *to)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "rename", text(from) + " " + text(to)))
        return e;
    auto it = f.objects.find(text(from));
    if (it != f.objects.end()) {
        // Copied before the erase, which destroys the original. Just this one key moves: after
        // renaming "a" to "b", an object at "a/f" keeps its old path. An object already at the new
        // path is replaced, and a source that is not in the map still succeeds.
        qzp_paths_fake::object o = it->second;
        f.objects.erase(it);
        f.objects[text(to)] = o;
    }
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_unlink(qz_int32_t, const char *path)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "unlink", text(path)))
        return e;
    f.objects.erase(text(path));
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_mkdir_ext(qz_int32_t *cd, const char *path, qz_uint32_t mode)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "mkdir", text(path) + " " + std::to_string(mode)))
        return e;
    // cd is both input and output: a slot of 0 or more moves the caller to that connection, and a
    // negative one leaves it as it is.
    if (f.mkdir_slot >= 0)
        *cd = f.mkdir_slot;
    qzp_paths_fake::object o;
    // Adds the directory type to the permissions, so 0755 becomes 0x41ED. The parent need not
    // exist, and an object already at the path is replaced.
    o.mode = 0x4000u | mode;
    f.objects[text(path)] = o;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_rmdir(qz_int32_t, const char *path) { return simple("rmdir", text(path)); }

// ---- directory streams ----

FAKE_WEAK qz_err_t *qzcl_opendir(qz_int32_t, const char *path, qz_int32_t *fd)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "opendir", text(path)))
        return e;
    *fd = f.next_dir_fd++;
    // The path is not looked up: any name opens, and every stream reads f.entries from position 0.
    f.dir_pos[*fd] = 0;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_readdir(qz_int32_t fd, qzcl_dirent_t *ent)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "readdir", std::to_string(fd)))
        return e;
    auto it = f.dir_pos.find(fd);
    if (it == f.dir_pos.end())
        return qz_err_fmt(5008, "not a directory stream");
    // Also catches a position that seekdir set beyond the list. The end is reported as error 5006,
    // not as an empty entry.
    if (it->second >= f.entries.size())
        return qz_err_fmt(5006, "end of directory");
    // The increment happens here, so offset below is the position of the next entry: the first one
    // read carries 1, and seeking to 1 continues with the second.
    const qzp_paths_fake::dirent_rec &r = f.entries[it->second++];
    *ent = qzcl_dirent_t{};
    ent->inode = r.ino;
    ent->offset = static_cast<qz_uint32_t>(it->second);  // the position after it
    ent->type = r.type;
    // As the client core's record: at most 1,020 characters (longer names
    // would only come from a core that failed to cut them).
    std::memcpy(ent->name, r.name.data(), r.name.size() < sizeof(ent->name) ? r.name.size() : sizeof(ent->name));
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_telldir(qz_int32_t fd, qz_uint64_t *pos)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "telldir", std::to_string(fd)))
        return e;
    *pos = f.dir_pos[fd];
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_seekdir(qz_int32_t fd, qz_uint64_t pos)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "seekdir", std::to_string(fd) + " " + std::to_string(pos)))
        return e;
    // Any position is accepted; one past the end shows up only at the next read.
    f.dir_pos[fd] = pos;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_rewinddir(qz_int32_t fd)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "rewinddir", std::to_string(fd)))
        return e;
    f.dir_pos[fd] = 0;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_closedir(qz_int32_t fd)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Bypasses enter, so the failure is scripted through closedir_error and an entry in fail has
    // no effect. The stream is gone even when an error is returned, and a later readdir on it
    // answers 5008.
    f.calls.push_back("closedir " + std::to_string(fd));
    f.closed_dirs.push_back(fd);
    f.dir_pos.erase(fd);
    return f.closedir_error != 0 ? qz_err_fmt(f.closedir_error, "scripted closedir failure") : nullptr;
}

// ---- appliance jobs ----

FAKE_WEAK qz_err_t *qzcl_rmdir_rf_start(int, const char *path, char *key, qz_uint32_t key_size)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "rmdir_rf_start", text(path) + " " + std::to_string(key_size)))
        return e;
    // key_size bounds the copy into the caller's buffer. The tree under path stays in objects, and
    // the job finishes only by the poll count.
    qz_safe_strncpy(key, f.rmdir_key.c_str(), key_size);
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_rmdir_rf_status(int, const char *key, qz_uint32_t *state, const char *)
{
    return job_poll("rmdir_rf_status", key, state);
}

FAKE_WEAK qz_err_t *qzcl_clone_start(int, const char *src, const char *dst, qz_uint32_t flags, char *key,
                                     qz_uint32_t key_size)
{
    qzp_paths_fake &f = qzp_paths_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // The flags are logged but key_size is not, unlike in the removal above. No copy appears in
    // objects.
    if (qz_err_t *e = enter(f, "clone_start", text(src) + " " + text(dst) + " " + std::to_string(flags)))
        return e;
    qz_safe_strncpy(key, f.clone_key.c_str(), key_size);
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_clone_status(int, const char *key, qz_uint32_t *done, const char *, const char *)
{
    // The key is logged and kept in poll_keys but not compared with clone_key, so a test has to
    // check that the right one came back.
    return job_poll("clone_status", key, done);
}
