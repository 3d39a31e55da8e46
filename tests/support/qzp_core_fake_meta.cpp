/*
 * Stands in for the core's attribute, tag, retention, tier, include, diff and remote-file calls,
 * with a single static record as its whole memory. A test resets the record, scripts answers or
 * errors in it, runs the code under test and then reads what was logged. Each entry point holds
 * the record's mutex while it logs through enter and touches the record. Only attributes behave as
 * a store, where a set is seen by a later get; the other queries answer what was scripted,
 * whatever calls came before. Values, tags and diff regions are handed out as fresh qz_malloc or
 * qz_calloc blocks that the record does not keep.
 */
#include "support/qzp_core_fake_meta.h"

#include <cstring>
#include <new>

#include "runtime/qz_alloc.h"
#include "support/qzp_core_fake.h"

// A weak definition gives way at link time to an ordinary one of the same name, so a program that
// links the real function gets that one instead of a duplicate-symbol error.
#define FAKE_WEAK __attribute__((weak))

qzp_meta_fake &qzp_meta_fake_get(void)
{
    static qzp_meta_fake fake;
    return fake;
}

// Destroys and rebuilds the record at the same address, since its mutex cannot be assigned.
// References taken earlier stay usable, but the mutex is rebuilt too: call this only while no
// thread holds it or is inside a fake call.
qzp_meta_fake &qzp_meta_fake_reset(void)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    f.~qzp_meta_fake();
    new (&f) qzp_meta_fake();
    return f;
}

namespace {

// Building a std::string from a null pointer is undefined, so null becomes a visible word that a
// test can compare in the log.
std::string text(const char *s) { return s != nullptr ? s : "(null)"; }

// The caller must hold f.mu. The line is logged before the script is consulted, so a call that is
// made to fail still shows up in calls. An entry in fail is not used up: the name keeps failing
// until the test removes it or resets the record.
qz_err_t *enter(qzp_meta_fake &f, const char *name, const std::string &args)
{
    f.calls.push_back(std::string(name) + " " + args);
    auto it = f.fail.find(name);
    return it != f.fail.end() ? qz_err_fmt(it->second, "scripted %s failure", name) : nullptr;
}

// A value as the remote layer hands one out: a block of its own.
void give(const std::string &v, void **value, qz_uint32_t *len)
{
    // An empty value still gets a one-byte block, so the caller has a real block to free, while
    // the length it is told stays 0.
    void *b = qz_malloc(v.size() != 0 ? v.size() : 1, 29);
    std::memcpy(b, v.data(), v.size());
    *value = b;
    *len = static_cast<qz_uint32_t>(v.size());
}

// A missing name gives error 5189 and leaves value and len unwritten; a stored empty value is a
// success with length 0.
qz_err_t *get_from(std::map<std::string, std::string> &m, const char *name, void **value, qz_uint32_t *len)
{
    auto it = m.find(text(name));
    if (it == m.end())
        return qz_err_fmt(5189, "no attribute %s", name);
    give(it->second, value, len);
    return nullptr;
}

// Joins the extents as offset+length pairs: {0, 4096} and {8192, 100} become "0+4096,8192+100".
// With n at 0 the text is empty and e is not read.
std::string ext_text(const qzp_extent *e, qz_uint32_t n)
{
    std::string s;
    for (qz_uint32_t i = 0; i < n; i++)
        s += (i ? "," : "") + std::to_string(e[i].from_offset) + "+" + std::to_string(e[i].length);
    return s;
}

}  // namespace

// ---- extended attributes ----

FAKE_WEAK qz_err_t *qzcl_set_file_xattr(qz_int32_t cd, qz_int32_t fd, const char *name, const void *value,
                                        qz_uint32_t size, qz_uint32_t flags)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "set_xattr", std::to_string(cd) + " " + std::to_string(fd) + " " + text(name) + " " +
                                                std::to_string(size) + " " + std::to_string(flags)))
        return e;
    // The explicit size keeps zero bytes inside a value. An earlier value of the same name is
    // replaced whatever flags says, as flags is only logged.
    f.fd_xattrs[fd][text(name)] = std::string(static_cast<const char *>(value), size);
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_get_file_xattr(qz_int32_t cd, qz_int32_t fd, const char *name, void **value,
                                        qz_uint32_t *len)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "get_xattr", std::to_string(cd) + " " + std::to_string(fd) + " " + text(name)))
        return e;
    // Indexing creates an empty set for a file number not seen before, so an unknown file ends in
    // the same 5189 as an unknown attribute.
    return get_from(f.fd_xattrs[fd], name, value, len);
}

FAKE_WEAK qz_err_t *qzcl_delete_file_xattr(qz_int32_t cd, qz_int32_t fd, const char *name)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "delete_xattr", std::to_string(cd) + " " + std::to_string(fd) + " " + text(name)))
        return e;
    // Erasing a name that is not there does nothing, so deleting twice succeeds both times.
    f.fd_xattrs[fd].erase(text(name));
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_generate_xattr_value(qz_int32_t cd, const char *name, void **value, qz_uint32_t *len)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "generate_xattr", std::to_string(cd) + " " + text(name)))
        return e;
    // The same scripted bytes are given for any name, and nothing is stored: a later get finds the
    // attribute only after a set.
    give(f.generated, value, len);
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_get_file_xattr_by_filepath(qz_int32_t cd, const char *path, const char *name, void **value,
                                                    qz_uint32_t *len)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "get_xattr_path", std::to_string(cd) + " " + text(path) + " " + text(name)))
        return e;
    // Path attributes live apart from those kept by file number, so a value set through a
    // descriptor is not found here. The path must match the text used by the set exactly.
    return get_from(f.path_xattrs[text(path)], name, value, len);
}

FAKE_WEAK qz_err_t *qzcl_set_file_xattr_by_filepath(qz_int32_t cd, const char *path, const char *name,
                                                    const void *value, qz_uint32_t len, qz_uint32_t flags)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "set_xattr_path", std::to_string(cd) + " " + text(path) + " " + text(name) + " " +
                                                     std::to_string(len) + " " + std::to_string(flags)))
        return e;
    f.path_xattrs[text(path)][text(name)] = std::string(static_cast<const char *>(value), len);
    return nullptr;
}

// ---- metadata tags ----

// As the remote operation: the set it is given is read, and on success its
// tags are freed (the library's allocator) and replaced by the answer.
FAKE_WEAK qz_err_t *qzcl_mdtag_operation(qz_int32_t cd, const char *target, qz_uint32_t cmd, qzp_tagset_t *tagset,
                                         qz_uint64_t *more_data, qz_uint32_t op)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // The request is copied out before anything can fail or be freed. A test can therefore inspect
    // the tags of an operation that was scripted to fail, and the copies outlive the caller's
    // blocks.
    qzp_meta_fake::tag_seen s;
    s.target = text(target);
    s.cmd = cmd;
    s.op = op;
    s.num_tags = tagset->num_tags;
    s.has_more = more_data != nullptr;
    s.more_in = more_data != nullptr ? *more_data : 0;
    // Exactly one value is added per tag, with "-" for types that have no text form, so names[i]
    // and values[i] belong together. An integer tag of 42 is kept as "42", a blob as its blob_len
    // raw bytes.
    for (qz_uint32_t i = 0; i < tagset->num_tags; i++) {
        const qzp_mdtag_t &t = tagset->tags[i];
        s.names.push_back(t.name);
        if (t.type == QZP_MDTAG_TYPE_STRING)
            s.values.push_back(t.str_value);
        else if (t.type == QZP_MDTAG_TYPE_BLOB)
            s.values.push_back(std::string(static_cast<const char *>(t.blob_value), t.blob_len));
        else if (t.type == QZP_MDTAG_TYPE_INT)
            s.values.push_back(std::to_string(t.int_value));
        else
            s.values.push_back("-");
    }
    f.tag_ops.push_back(s);
    if (qz_err_t *e = enter(f, "mdtag", std::to_string(cd) + " " + s.target + " " + std::to_string(op)))
        return e;
    // Reached only on success; after a scripted error the set still belongs to the caller
    // unchanged. String and blob tags each own a block, which must go before the array that holds
    // the pointers. Those blocks and the array must therefore come from the allocator that qz_free
    // serves.
    for (qz_uint32_t i = 0; i < tagset->num_tags; i++) {
        if (tagset->tags[i].type == QZP_MDTAG_TYPE_STRING)
            qz_free(tagset->tags[i].str_value);
        else if (tagset->tags[i].type == QZP_MDTAG_TYPE_BLOB)
            qz_free(tagset->tags[i].blob_value);
    }
    qz_free(tagset->tags);
    // Cleared so that an empty answer leaves an empty set and not a pointer to the freed array.
    tagset->tags = nullptr;
    tagset->num_tags = 0;
    if (!f.answer.empty()) {
        auto *v = static_cast<qzp_mdtag_t *>(qz_calloc(f.answer.size(), sizeof(qzp_mdtag_t), 29));
        for (size_t i = 0; i < f.answer.size(); i++) {
            const auto &a = f.answer[i];
            qz_safe_strncpy(v[i].name, a.name.c_str(), sizeof v[i].name);
            // The integer is copied whatever the type is; text is used for strings and blobs only.
            v[i].type = a.type;
            v[i].int_value = a.int_value;
            if (a.type == QZP_MDTAG_TYPE_STRING) {
                // One byte more than the text, for its terminator: "abc" takes four bytes. A blob
                // gets none and is measured by blob_len alone.
                v[i].str_value = static_cast<char *>(qz_malloc(a.text.size() + 1, 29));
                std::memcpy(v[i].str_value, a.text.c_str(), a.text.size() + 1);
            } else if (a.type == QZP_MDTAG_TYPE_BLOB) {
                v[i].blob_value = qz_malloc(a.text.size(), 29);
                std::memcpy(v[i].blob_value, a.text.data(), a.text.size());
                v[i].blob_len = static_cast<qz_uint32_t>(a.text.size());
            }
        }
        tagset->tags = v;
        tagset->num_tags = static_cast<qz_uint32_t>(f.answer.size());
    }
    // A null more_data means the caller does not want the word. Its incoming value was saved in
    // more_in above, because this store overwrites it: 5 in with more_out 0 leaves 5 in the record
    // and 0 with the caller.
    if (more_data != nullptr)
        *more_data = f.more_out;
    return nullptr;
}

// ---- retention and tiers ----

FAKE_WEAK qz_err_t *qzcl_set_retention_time(qz_int32_t cd, const char *path, qz_int64_t seconds)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // The time is only logged. A test that wants to read it back must script retention or
    // retention_time itself.
    return enter(f, "set_retention", std::to_string(cd) + " " + text(path) + " " + std::to_string(seconds));
}

FAKE_WEAK qz_err_t *qzcl_set_retention_time_ext(qz_int32_t cd, qz_uint32_t flags, const char *path, qz_int64_t seconds)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    return enter(f, "set_retention_ext",
                 std::to_string(cd) + " " + std::to_string(flags) + " " + text(path) + " " + std::to_string(seconds));
}

FAKE_WEAK qz_err_t *qzcl_get_retention_info(qz_int32_t cd, const char *path, qzcl_retention_info_t *info)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // info carries the request in and the answer out, so its flags must be read before the answer
    // overwrites the structure. Both fields are saved ahead of enter and are thus there after a
    // scripted failure too.
    f.info_file_flags_in = info->file_flags;
    f.info_path = text(path);
    if (qz_err_t *e = enter(f, "retention_info", std::to_string(cd) + " " + text(path)))
        return e;
    *info = f.retention;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_get_retention_time_ext(qz_int32_t cd, qz_uint32_t flags, const char *path,
                                                qz_uint64_t *seconds)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "get_retention_ext", std::to_string(cd) + " " + std::to_string(flags) + " " + text(path)))
        return e;
    *seconds = f.retention_time;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_get_file_tier(qz_int32_t cd, const char *path, qzcl_storage_info_t *info)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "file_tier", std::to_string(cd) + " " + text(path) + " " +
                                                std::to_string(info->version) + " " + std::to_string(info->flags)))
        return e;
    // Only these two words are written. The version and flags that the caller filled in before the
    // call are logged and left as they were.
    info->word[0] = f.tier_words[0];
    info->word[1] = f.tier_words[1];
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_mark_for_movement(qz_int32_t cd, const char *path, qz_uint32_t flags)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Room for the longest 32-bit result, "0xffffffff", and its terminator. The # form adds the
    // prefix to nonzero values only: 16 is logged as "0x10", but 0 as plain "0".
    char hex[16];
    std::snprintf(hex, sizeof hex, "%#x", flags);
    return enter(f, "mark", std::to_string(cd) + " " + text(path) + " " + hex);
}

FAKE_WEAK qz_err_t *qzcl_move_to_tier_start(qz_int32_t cd, const char *path, qz_uint32_t value)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    return enter(f, "move_start", std::to_string(cd) + " " + text(path) + " " + std::to_string(value));
}

FAKE_WEAK qz_err_t *qzcl_move_to_tier_stop(qz_int32_t cd, const char *path, qz_uint32_t value)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    return enter(f, "move_stop", std::to_string(cd) + " " + text(path) + " " + std::to_string(value));
}

FAKE_WEAK qz_err_t *qzcl_move_to_tier_status(qz_int32_t cd, const char *path, qz_uint32_t value, qz_uint64_t *moved,
                                             qz_uint32_t *state)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Starting or stopping a move does not change this answer; a test shows progress by changing
    // moved and move_state between polls.
    if (qz_err_t *e = enter(f, "move_status", std::to_string(cd) + " " + text(path) + " " + std::to_string(value)))
        return e;
    *moved = f.moved;
    *state = f.move_state;
    return nullptr;
}

// ---- includes and diffs ----

FAKE_WEAK qz_err_t *qzcl_include(qz_int32_t base_dfd, qz_int32_t target_dfd, qz_uint64_t target_offset,
                                 qz_uint32_t flags, qz_uint32_t count, qzp_extent *extents, qz_uint32_t checksum,
                                 qz_uint32_t checksum_type, qz_uint64_t *did_length)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Keeps the arguments as numbers next to the text line, since the line leaves out the offset,
    // flags and checksum. The extents are copied because the array is the caller's, and the entry
    // is stored before enter so that a failed include is recorded as well. The length reported
    // back is include_done and is not summed from the extents.
    qzp_meta_fake::include_seen s;
    s.base = base_dfd;
    s.target = target_dfd;
    s.offset = target_offset;
    s.flags = flags;
    s.count = count;
    s.checksum = checksum;
    s.type = checksum_type;
    for (qz_uint32_t i = 0; i < count; i++)
        s.extents.emplace_back(extents[i].from_offset, extents[i].length);
    f.includes.push_back(s);
    if (qz_err_t *e = enter(f, "include", std::to_string(base_dfd) + " " + std::to_string(target_dfd) + " " +
                                              ext_text(extents, count)))
        return e;
    *did_length = f.include_done;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_diff_start(int fd1, qz_uint64_t off1, int fd2, qz_uint64_t off2, qz_uint64_t len,
                                    qz_uint64_t size, qz_uint32_t flags)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // The logged order pairs each file with its offset: files 3 and 4 at offsets 0 and 8192,
    // length 100, size 200 and flags 0 give "diff_start 3 0 4 8192 100 200 0".
    return enter(f, "diff_start", std::to_string(fd1) + " " + std::to_string(off1) + " " + std::to_string(fd2) + " " +
                                      std::to_string(off2) + " " + std::to_string(len) + " " + std::to_string(size) +
                                      " " + std::to_string(flags));
}

FAKE_WEAK qz_err_t *qzcl_diff_status(int fd1, int fd2, qz_uint64_t off1, qz_uint64_t last_diff_num, qz_uint32_t flags,
                                     qzcl_diff_result_t *out, qz_uint32_t *done)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Set first so that a caller who frees regions after an answer with none sees null and a count
    // of 0.
    out->regions = nullptr;
    out->count = 0;
    // The core hands out its array also when it fails afterwards.
    if (!f.regions.empty()) {
        // A new copy for every call, which the caller has to free; f.regions stays, so the next
        // poll answers the same regions until the test changes them.
        out->regions =
            static_cast<qzcl_diff_region_t *>(qz_malloc(f.regions.size() * sizeof(qzcl_diff_region_t), 29));
        std::memcpy(out->regions, f.regions.data(), f.regions.size() * sizeof(qzcl_diff_region_t));
        out->count = static_cast<qz_uint32_t>(f.regions.size());
    }
    *done = f.diff_done;
    // Called last, unlike in the other queries, so that a scripted error arrives together with a
    // filled out and done. This lets a test check that the caller frees the array on its error
    // path. Here both files come before the offset in the log.
    return enter(f, "diff_status", std::to_string(fd1) + " " + std::to_string(fd2) + " " + std::to_string(off1) + " " +
                                       std::to_string(last_diff_num) + " " + std::to_string(flags));
}

FAKE_WEAK qz_err_t *qzcl_diff_stop(int fd1, int fd2, qz_uint64_t off1, qz_uint32_t flags)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    return enter(f, "diff_stop", std::to_string(fd1) + " " + std::to_string(fd2) + " " + std::to_string(off1) + " " +
                                     std::to_string(flags));
}

// ---- files on other appliances and pass-through records ----

// The remote file gets a file slot of the core double, as an open does.
FAKE_WEAK qz_err_t *qzcl_remfilecreate(int cd, const char *path, const char *host, int *dst_fd)
{
    {
        // The inner block releases this record's mutex before the core double's is taken. The two
        // are not held together here, so no lock order between them arises.
        qzp_meta_fake &f = qzp_meta_fake_get();
        std::lock_guard<std::mutex> g(f.mu);
        if (qz_err_t *e = enter(f, "remfilecreate", std::to_string(cd) + " " + text(host) + ":" + text(path)))
            return e;
    }
    qzp_core_fake &c = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(c.mu);
    // Takes the lowest free number from 1 to 63: with 1 and 2 in use the file gets 3. Presence in
    // fd_path is what marks a slot as taken, and with all 63 taken the answer is error 5002 with
    // dst_fd unwritten.
    qz_int32_t fd = 1;
    while (fd < 64 && c.fd_path.count(fd) != 0)
        fd++;
    if (fd == 64)
        return qz_err_fmt(5002, "no file slot");
    c.fd_path[fd] = text(host) + ":" + text(path);
    c.fd_cd[fd] = cd;
    *dst_fd = fd;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_remfiledelete(int cd, const char *path, const char *host)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Names the file by host and path and leaves the core double's slots alone, so a slot handed
    // out by qzcl_remfilecreate stays taken.
    return enter(f, "remfiledelete", std::to_string(cd) + " " + text(host) + ":" + text(path));
}

FAKE_WEAK qz_err_t *qzcl_remote_fileop(int cd, qzcl_remote_fileop_args_t *args, qzcl_remote_fileop_result_t *result)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.fileop = *args;
    if (qz_err_t *e = enter(f, "remote_fileop", std::to_string(cd) + " " + std::to_string(args->op)))
        return e;
    // The answer is computed from the request so that mixed-up fields show: the two handles come
    // back swapped, value 41 returns as 42, and the operation is echoed in the second word.
    result->fh1 = args->fh2;
    result->fh2 = args->fh1;
    result->value[0] = args->value + 1;
    result->value[1] = args->op;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_imageset_op(int cd, const qzcl_imageset_args_t *args, qzcl_imageset_result_t *result)
{
    qzp_meta_fake &f = qzp_meta_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Copied before enter, so the request can be checked even when the call is scripted to fail.
    // The answer does not depend on it.
    f.imageset = *args;
    if (qz_err_t *e = enter(f, "imageset", std::to_string(cd) + " " + std::to_string(args->op)))
        return e;
    *result = f.imageset_answer;
    return nullptr;
}
