/*
 * Answers copy, snapshot, token, HA and checksum calls from one process-wide record, so a test can
 * script results and then read back what was asked. A call locks the record's mutex, logs its
 * short name and arguments through enter, and gives back either the error scripted under that name
 * or success with outputs taken from the record's fields. Calls without outputs go through simple,
 * which does the locking for them. A test resets the record first, then sets its script, then runs
 * the code under test.
 */
#include "support/qzp_core_fake_copy.h"

#include <cstring>
#include <new>
#include <string>

#include "runtime/qz_alloc.h"

// An ordinary definition of the same function linked into the program overrides the weak one
// without a duplicate-symbol error.
#define FAKE_WEAK __attribute__((weak))

// The record is built on the first call and stays at one address, so references to it can be kept
// across resets.
qzp_copy_fake &qzp_copy_fake_get(void)
{
    static qzp_copy_fake fake;
    return fake;
}

qzp_copy_fake &qzp_copy_fake_reset(void)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    // Destroying and rebuilding in place brings every field back to its initial value, the mutex
    // included. No lock is taken, so no other thread may be inside one of the calls or hold the
    // mutex here.
    f.~qzp_copy_fake();
    new (&f) qzp_copy_fake();
    return f;
}

namespace {

// A std::string must not be built from a null pointer, so null is logged as a visible word.
std::string text(const char *s) { return s != nullptr ? s : "(null)"; }
// The parameter is unsigned, so a negative descriptor wraps: -1 is logged as 18446744073709551615.
// Expected log lines must use that form.
std::string num(unsigned long long v) { return std::to_string(v); }

// Records the call; the scripted error of its name, if any.
qz_err_t *enter(qzp_copy_fake &f, const char *name, const std::string &args)
{
    // The caller must hold the mutex. Logging comes before the error lookup, so a refused call is
    // recorded too: qzcl_fastcopy(3, 4) logs "fastcopy 3 4" either way. The script entry is not
    // removed, so the call goes on failing until the test erases it.
    f.calls.push_back(std::string(name) + " " + args);
    auto it = f.fail.find(name);
    return it != f.fail.end() ? qz_err_fmt(it->second, "scripted %s failure", name) : nullptr;
}

// Takes the mutex itself, so it must not be called with the mutex already held.
qz_err_t *simple(const char *name, const std::string &args)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    return enter(f, name, args);
}

}  // namespace

// ---- file copies ----

FAKE_WEAK qz_err_t *qzcl_fastcopy(int src_fd, int dst_fd) { return simple("fastcopy", num(src_fd) + " " + num(dst_fd)); }

FAKE_WEAK qz_err_t *qzcl_filecopy_region_start(int src_fd, qz_uint64_t src_offset, qz_uint64_t length, int dst_fd,
                                               const char *host)
{
    return simple("filecopy_start", num(src_fd) + " " + num(src_offset) + " " + num(length) + " " + num(dst_fd) +
                                        " " + text(host));
}

FAKE_WEAK qz_err_t *qzcl_filecopy_status_by_fd(int src_fd, int dst_fd, qz_uint64_t start, qz_uint64_t length,
                                               qz_uint64_t *bytes, int use_cache)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // On a scripted error the caller's byte count is left as it was.
    if (qz_err_t *e = enter(f, "filecopy_status", num(src_fd) + " " + num(dst_fd) + " " + num(start) + " " +
                                                      num(length) + " " + num(use_cache)))
        return e;
    *bytes = f.bytes_copied;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_filecopy_status_no_wait(int cd, int dst_fd, const char *host, qz_uint64_t *done,
                                                 qz_uint64_t *total)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "filecopy_no_wait", num(cd) + " " + num(dst_fd) + " " + text(host)))
        return e;
    *done = f.done_len;
    *total = f.total_len;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_filecopy_stop(int cd, int dst_fd)
{
    std::function<void()> hook;
    qz_err_t *err = nullptr;
    {
        qzp_copy_fake &f = qzp_copy_fake_get();
        std::lock_guard<std::mutex> g(f.mu);
        err = enter(f, "filecopy_stop", num(cd) + " " + num(dst_fd));
        // The hook is copied under the lock but run after its release, because a hook that makes
        // another of these calls would otherwise deadlock on the mutex. It runs even when the stop
        // is scripted to fail, and before the caller sees the result.
        hook = f.on_stop;
    }
    if (hook)
        hook();
    return err;
}

FAKE_WEAK qz_err_t *qzcl_get_filecopy_stats_by_fd(int src_fd, int dst_fd, qzcl_filecopy_stats_t *stats)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Noted before the error check, so the version asked for is known for failed calls as well.
    f.stats_versions.push_back(stats->version);
    if (qz_err_t *e = enter(f, "filecopy_stats", num(src_fd) + " " + num(dst_fd)))
        return e;
    // The scripted block overwrites the whole struct, so the caller's version is saved and put
    // back. The version in the script never reaches the caller.
    const qz_uint32_t v = stats->version;
    *stats = f.stats;
    stats->version = v;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_filecopy_record_replica(int cd, const char *src, const char *dst, const char *host)
{
    return simple("record_replica", num(cd) + " " + text(src) + " " + text(dst) + " " + text(host));
}

FAKE_WEAK qz_err_t *qzcl_set_base_file(int cd, const char *base, const char *src)
{
    return simple("set_base_file", num(cd) + " " + text(base) + " " + text(src));
}

FAKE_WEAK qz_err_t *qzcl_filecopy_synth_info(int cd, const char *src, const char *host, qz_uint32_t *repl,
                                             qz_uint64_t *num_basefiles, qz_uint64_t *usable)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // As the appliance: the answer's word is set also when it fails.
    *repl = f.synth_repl;
    // On failure only the word set above has changed; the other two outputs keep the caller's
    // values.
    if (qz_err_t *e = enter(f, "synth_info", num(cd) + " " + text(src) + " " + text(host)))
        return e;
    *num_basefiles = f.num_basefiles;
    *usable = f.basefiles_usable;
    return nullptr;
}

FAKE_WEAK void qzcl_vplovi_set_job_by_fd(int cd, qz_uint32_t job, qz_int32_t fd)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // There is no error to return, so the line is logged directly and an error scripted for "job"
    // has no effect.
    f.calls.push_back("job " + num(cd) + " " + num(job) + " " + num(fd));
}

// ---- snapshots ----

FAKE_WEAK qz_err_t *qzcl_qzp_snapshot_create_ext(qz_int32_t *cd, const char *su, qz_uint32_t kind, const char *snap,
                                                 qz_int64_t retention)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "snapshot_create", num(*cd) + " " + text(su) + " " + num(kind) + " " + text(snap) +
                                                      " " + std::to_string(retention)))
        return e;
    // A negative value leaves the caller's slot alone. The log keeps the slot passed in: with cd 2
    // and a move to 5, the line says 2 and the caller then holds 5.
    if (f.create_moves_to >= 0)
        *cd = f.create_moves_to;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_qzp_snapshot_expire(qz_int32_t cd, const char *su, qz_uint32_t kind, const char *snap,
                                             qz_int64_t retention)
{
    return simple("snapshot_expire",
                  num(cd) + " " + text(su) + " " + num(kind) + " " + text(snap) + " " + std::to_string(retention));
}

FAKE_WEAK qz_err_t *qzcl_qzp_snapshot_rename(qz_int32_t cd, const char *su, qz_uint32_t kind, const char *snap,
                                             const char *new_snap)
{
    return simple("snapshot_rename",
                  num(cd) + " " + text(su) + " " + num(kind) + " " + text(snap) + " " + text(new_snap));
}

FAKE_WEAK qz_err_t *qzcl_qzp_snapshot_list(qz_int32_t cd, const char *su, qz_uint32_t kind,
                                           qzcl_snapshot_list_t *list)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Cleared before the error check, so a failed or empty listing leaves a null list and not
    // stale pointers.
    list->count = 0;
    list->entries = nullptr;
    if (qz_err_t *e = enter(f, "snapshot_list", num(cd) + " " + text(su) + " " + num(kind)))
        return e;
    // As the remote layer: entries in a block of the library's allocator.
    if (!f.snapshots.empty()) {
        // The block passes to the caller, who must release it through the same allocator. It is a
        // copy, so later changes to the script do not reach it.
        list->entries = static_cast<qzcl_snapshot_entry_t *>(
            qz_calloc(f.snapshots.size(), sizeof(qzcl_snapshot_entry_t), 93));
        std::memcpy(list->entries, f.snapshots.data(), f.snapshots.size() * sizeof(qzcl_snapshot_entry_t));
        list->count = static_cast<qz_uint32_t>(f.snapshots.size());
    }
    list->list_value2 = f.list_value2;
    list->list_value3 = f.list_value3;
    return nullptr;
}

// ---- tokens ----

FAKE_WEAK qz_err_t *qzcl_get_token(qz_int32_t cd, const qzcl_token_hosts_t *hosts, const qzcl_token_paths_t *paths,
                                   const qzcl_token_users_t *users, qz_uint32_t word1, qz_uint32_t word2,
                                   qz_uint32_t options, void **token, qz_uint32_t *length)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // The lists hold the latest call only, and are filled before the error check. A null list is
    // recorded as an empty one.
    f.token_hosts.clear();
    f.token_paths.clear();
    f.token_users.clear();
    for (qz_uint32_t i = 0; hosts != nullptr && i < hosts->n; i++)
        f.token_hosts.emplace_back(hosts->v[i].name);
    for (qz_uint32_t i = 0; paths != nullptr && i < paths->n; i++)
        f.token_paths.push_back(std::string(paths->v[i].path) + ":" + num(paths->v[i].mask));
    for (qz_uint32_t i = 0; users != nullptr && i < users->n; i++)
        f.token_users.push_back(std::string(users->v[i].name) + ":" + num(users->v[i].id));
    f.token_words[0] = word1;
    f.token_words[1] = word2;
    f.token_words[2] = options;
    if (qz_err_t *e = enter(f, "get_token", num(cd)))
        return e;
    *token = qz_malloc(f.token.size() + 1, 93);
    // The extra byte allocated keeps the request above zero for an empty token; it is not counted
    // in the length.
    std::memcpy(*token, f.token.data(), f.token.size());
    *length = static_cast<qz_uint32_t>(f.token.size());
    return nullptr;
}

// As the remote layer: the length from the token's prefix within the
// caller's bound; a renewal of another length is refused and the token
// left alone.
FAKE_WEAK qz_err_t *qzcl_extend_token(qz_int32_t cd, void **token, qz_uint32_t, qz_uint32_t options,
                                      qz_uint32_t *length)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.extend_bound = *length;
    if (qz_err_t *e = enter(f, "extend_token", num(cd) + " " + num(options) + " " + num(*length)))
        return e;
    // With options 1 the call succeeds and the token stays unchanged.
    if (options == 1)
        return nullptr;
    if (f.extend_len_delta != 0)
        return qz_err_fmt(5001, "qzcl_nfs_extend_token(): Size of token changed. Not enough memory for new token");
    char *t = static_cast<char *>(*token);
    // Flipping the last byte makes every renewal differ from the token before it: "abc" becomes
    // "abx", then "aby". The length must be at least 1, since 0 would wrap the index.
    t[*length - 1] = t[*length - 1] == 'x' ? 'y' : 'x';
    return nullptr;
}

// ---- HA ----

FAKE_WEAK qz_err_t *qzcl_get_ha_info(qz_int32_t cd, qzcl_ha_info_t *info)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.ha_versions.push_back(info->version);
    if (qz_err_t *e = enter(f, "ha_info", num(cd)))
        return e;
    // As with the copy statistics, the caller's version survives the struct assignment.
    const qz_uint32_t v = info->version;
    *info = f.ha;
    info->version = v;
    // A version 2 caller gets zero here whatever the script holds; other versions get the scripted
    // word.
    if (v == 2)
        info->last_word = 0;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_failover_qzr(qz_int32_t cd)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Counted before the error check, so refused failovers are included.
    f.failovers++;
    return enter(f, "failover", num(cd));
}

// ---- a file's checksum ----

FAKE_WEAK qz_err_t *qzcl_checksum_file(qz_int32_t fd, qz_uint32_t *checksum, qz_uint32_t *kind, qz_uint64_t *size)
{
    qzp_copy_fake &f = qzp_copy_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // A scripted error leaves all three outputs untouched.
    if (qz_err_t *e = enter(f, "checksum_file", num(fd)))
        return e;
    *checksum = f.file_sum;
    *kind = f.file_kind;
    *size = f.file_size;
    return nullptr;
}
