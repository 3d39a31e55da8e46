/*
 * Answers the core's remote read calls from memory and records them. A READ or READEXT logs
 * itself, takes the next scripted answer and, unless that is an error, copies bytes kept by
 * handle, or the write double's durable bytes when the handle is tracked. The synchronous forms do
 * this at once; the asynchronous ones become a shared async_call that passes through send_async,
 * queue and complete, and reaches its callback from a closure queued on its connection. One mutex
 * guards the shared state and is released before a callback runs. Metadata-tag gets are answered
 * from a table by target.
 */
#include "support/qzcl_nfs_fake_read.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_page.h"
#include "stravo.h"

namespace {
// One asynchronous read from its send to its callback. The live and held lists and the queued
// closure share it, so it lasts as long as one of them needs it. A non-null pages selects the page
// copy, otherwise buf is the target.
struct async_call {
    async_call(qz_int32_t cd_, std::string key_, qz_uint32_t count_, qz_uint64_t offset_, qzcl_read_cb_t cb_, void *ctx_)
        : cd(cd_), key(std::move(key_)), count(count_), offset(offset_), cb(cb_), ctx(ctx_)
    {
    }
    qz_int32_t cd;
    std::string key;
    dl_list_t *pages = nullptr; // READEXT
    void *buf = nullptr;        // READ
    qz_uint32_t count;
    qz_uint64_t offset;
    qzcl_read_cb_t cb;
    void *ctx;
    qzcl_fake_read_answer answer;
    bool undecodable = false; // the pages cannot take the reply
    unsigned polls_left = 0;
    // Set by a bounce. It overrides the scripted answer and cuts short the polls still to wait.
    std::atomic<bool> failed{false};
    // Tells a bounce that a closure for this call already exists; a second one would run the
    // callback twice.
    std::atomic<bool> queued{false};
};

// Everything here is guarded by mu, which is not recursive: log, next_answer and copy_out take it
// themselves and must be called without it.
struct read_state {
    std::mutex mu;
    std::map<std::string, std::vector<std::uint8_t>> files;
    std::map<std::string, std::string> paths; // handle -> path of the write double's file
    // Shared by all four read forms: each call takes one entry, in the order the calls are made.
    std::deque<qzcl_fake_read_answer> script;
    std::vector<std::string> calls;
    bool hold = false;
    unsigned delay = 0;
    std::vector<std::shared_ptr<async_call>> held;
    std::vector<std::shared_ptr<async_call>> live; // sent, not completed
    // Left alone by the reset, so handles made up here stay distinct from those of earlier tests.
    unsigned next_id = 1;
    std::map<std::string, std::pair<std::vector<qzcl_fake_tag>, qz_errno_t>> tags;
};

read_state &rs()
{
    static read_state s;
    return s;
}

std::string key_of(const qzcl_fh_t *fh) { return std::string(reinterpret_cast<const char *>(fh->data), fh->len); }

void log(std::string line)
{
    std::lock_guard<std::mutex> g(rs().mu);
    rs().calls.push_back(std::move(line));
}

// An empty script gives the default answer: no error and as many bytes as the file holds.
qzcl_fake_read_answer next_answer()
{
    std::lock_guard<std::mutex> g(rs().mu);
    if (rs().script.empty())
        return {};
    qzcl_fake_read_answer a = rs().script.front();
    rs().script.pop_front();
    return a;
}

// Copies what the file holds at offset (at most count) to dst; the bytes.
qz_uint32_t copy_out(const std::string &key, qz_uint64_t offset, qz_uint32_t count, const qzcl_fake_read_answer &a,
                     void (*put)(void *, qz_uint32_t, const std::uint8_t *, qz_uint32_t), void *arg)
{
    // qzcl_fake_file_content locks the write double's mutex while this one is held, so code
    // holding that mutex must not come in here.
    std::lock_guard<std::mutex> g(rs().mu);
    auto p = rs().paths.find(key);
    std::vector<std::uint8_t> from_write;
    if (p != rs().paths.end()) {
        std::string c = qzcl_fake_file_content(p->second);
        from_write.assign(c.begin(), c.end());
    }
    // A handle nobody set gets an empty entry and reads as an empty file.
    const std::vector<std::uint8_t> &d = p != rs().paths.end() ? from_write : rs().files[key];
    // With a file of 10 bytes, offset 4 and count 100, n is 6. A scripted count of 3 lowers it to
    // 3; a scripted 8 still copies 6 but reports 8. An offset at or past the end gives 0.
    qz_uint64_t n = offset >= d.size() ? 0 : d.size() - offset;
    if (n > count)
        n = count;
    if (a.count >= 0)
        n = static_cast<qz_uint64_t>(a.count) < n ? static_cast<qz_uint64_t>(a.count) : n;
    // Skipped for nothing to copy, since an offset beyond the end would make an invalid source
    // pointer.
    if (n > 0)
        put(arg, 0, d.data() + offset, static_cast<qz_uint32_t>(n));
    // A scripted count above what the file holds is reported as is.
    return a.count >= 0 && static_cast<qz_uint64_t>(a.count) > n ? static_cast<qz_uint32_t>(a.count)
                                                                 : static_cast<qz_uint32_t>(n);
}

void put_flat(void *arg, qz_uint32_t, const std::uint8_t *src, qz_uint32_t n) { std::memcpy(arg, src, n); }

// Fills the pages in list order, each up to QZCL_PAGE_SIZE: 40000 bytes put 32768 in the first
// page and 7232 in the second. Bytes left when the list ends are dropped.
void put_pages(void *arg, qz_uint32_t, const std::uint8_t *src, qz_uint32_t n)
{
    auto *pages = static_cast<dl_list_t *>(arg);
    for (dl_elem_t *e = pages->head; e != nullptr && n > 0; e = e->next) {
        qz_page_t *pg = qz_page_from_elem(e);
        qz_uint32_t k = n < QZCL_PAGE_SIZE ? n : QZCL_PAGE_SIZE;
        std::memcpy(pg->data, src, k);
        src += k;
        n -= k;
    }
}

// The real extended read presets chunk i of the reply into page i, as long
// as the page is: a page list that cannot take count bytes, 32768 a page,
// fails the decoding of the reply.
bool pages_take(const dl_list_t *pages, qz_uint32_t count)
{
    // The last page needs room only for the remainder: for a count of 40000 the second page may be
    // as small as 7232. A count of 0 fits even an empty list.
    qz_uint32_t left = count;
    for (dl_elem_t *e = pages->head; e != nullptr && left > 0; e = e->next) {
        qz_uint32_t chunk = left < QZCL_PAGE_SIZE ? left : QZCL_PAGE_SIZE;
        if (qz_page_from_elem(e)->size < chunk)
            return false;
        left -= chunk;
    }
    return left == 0;
}

constexpr qz_errno_t kUndecodable = QZ_ERR_IO;

// Ends a call in one of three ways: reset by a bounce, scripted error, or data. The call leaves
// the live list first and mu is released, so the callback can send another read, and the
// outstanding count no longer includes this one.
void complete(const std::shared_ptr<async_call> &c)
{
    {
        std::lock_guard<std::mutex> g(rs().mu);
        for (auto it = rs().live.begin(); it != rs().live.end(); ++it)
            if (*it == c) {
                rs().live.erase(it);
                break;
            }
    }
    if (c->failed) {
        c->cb(c->ctx, qz_err_fmt(QZ_ERR_RPC_CONN_FAIL, "connection reset"), 0);
        return;
    }
    // "Moved to another node" comes with the data; other errors without.
    if (c->answer.code != 0 && c->answer.code != 5545) {
        c->cb(c->ctx, qz_err_fmt(c->answer.code, "read-ahead call answered %d", c->answer.code), 0);
        return;
    }
    qz_uint32_t got = c->pages != nullptr ? copy_out(c->key, c->offset, c->count, c->answer, put_pages, c->pages)
                                          : copy_out(c->key, c->offset, c->count, c->answer, put_flat, c->buf);
    c->cb(c->ctx, c->answer.code != 0 ? qz_err_fmt(c->answer.code, "file moved") : nullptr, got);
}

// The closure queues itself again while polls are left. With a delay of 2 it runs three times: two
// runs count down, the third completes.
void queue(const std::shared_ptr<async_call> &c)
{
    c->queued = true;
    qzcl_fake_queue_completion(c->cd, [c] {
        if (c->polls_left > 0 && !c->failed) {
            c->polls_left--;
            queue(c);
            return;
        }
        complete(c);
    });
}

// The remote half is the first member of the core's slot.
std::shared_ptr<async_call> make_call(qzcl_nfs_conn_t *conn, const qzcl_fh_t *fh, qz_uint32_t count,
                                      qz_uint64_t offset, qzcl_read_cb_t cb, void *ctx)
{
    // The handle's bytes are copied into the key here, so fh need not outlive the send. The buffer
    // or page list is kept by pointer and must last until the callback.
    return std::make_shared<async_call>(reinterpret_cast<struct qzcl_conn *>(conn)->cd, key_of(fh), count, offset,
                                        cb, ctx);
}

// Always returns null: failures, scripted or not, reach the caller through the callback.
qz_err_t *send_async(const std::shared_ptr<async_call> &c, const char *what)
{
    log(std::string(what) + " " + std::to_string(c->offset) + " " + std::to_string(c->count));
    // The answer is fixed at the send, so releasing calls in reverse changes the order of
    // completion but not which call gets which answer.
    c->answer = next_answer();
    // A scripted error takes precedence over pages that cannot hold the reply.
    if (c->undecodable && c->answer.code == 0)
        c->answer.code = kUndecodable;
    std::lock_guard<std::mutex> g(rs().mu);
    c->polls_left = rs().delay;
    // Listed before it is queued or held, because a bounce finds the calls to fail through this
    // list.
    rs().live.push_back(c);
    if (rs().hold) {
        rs().held.push_back(c);
        return nullptr;
    }
    // Runs with mu held. That works because the closure is only stored until a poll; run at once,
    // it would lock mu again in complete.
    queue(c);
    return nullptr;
}
} // namespace

// ---- Controls ----

void qzcl_fake_read_reset(void)
{
    std::lock_guard<std::mutex> g(rs().mu);
    rs().files.clear();
    rs().paths.clear();
    rs().tags.clear();
    rs().script.clear();
    rs().calls.clear();
    rs().hold = false;
    rs().delay = 0;
    rs().held.clear();
    rs().live.clear();
}

void qzcl_fake_read_set_file(qzcl_file_t *file, const std::vector<std::uint8_t> &data)
{
    // GETATTR is answered by the other doubles from their own files: the
    // file goes there too, and takes the handle the core's resolution of
    // its path gives (a handle of its own when that fails).
    std::string path = file->nv->path;
    // The path must exist in the other doubles before it is resolved below, or the resolution
    // could not find it.
    qzcl_fake_add_file(path, std::string(data.begin(), data.end()));
    qzcl_pfake_file(path, data.size());
    qzcl_fh_t fh{};
    qzcl_conn_t *conn = qzcl_get_conn_from_file(file);
    if (qzcl_resolve_pathname_flags(&conn, path.c_str(), QZCL_RESOLVE_NOCACHE, &fh) != nullptr) {
        // The lock covers only the choice of a made-up handle such as "rdfh1". It is not held
        // during the resolution and is released before it is taken again below.
        std::lock_guard<std::mutex> g(rs().mu);
        std::string key = "rdfh" + std::to_string(rs().next_id++);
        fh.len = static_cast<qz_uint32_t>(key.size());
        std::memcpy(fh.data, key.data(), key.size());
    }
    file->nv->fh = fh;
    std::lock_guard<std::mutex> g(rs().mu);
    rs().files[key_of(&fh)] = data;
}

void qzcl_fake_read_track(qzcl_file_t *file)
{
    // The file must have its handle already. From now on its bytes are looked up by path at every
    // read, ahead of data set for the same handle.
    std::lock_guard<std::mutex> g(rs().mu);
    rs().paths[key_of(&file->nv->fh)] = file->nv->path;
}

void qzcl_fake_read_set_data(qzcl_file_t *file, const std::vector<std::uint8_t> &data)
{
    // Replaces the durable bytes as well, so a tracked file reads the new data too.
    qzcl_fake_add_file(file->nv->path, std::string(data.begin(), data.end()));
    if (qzcl_pfake_node *n = qzcl_pfake_find(file->nv->path))
        n->size = data.size();
    std::lock_guard<std::mutex> g(rs().mu);
    rs().files[key_of(&file->nv->fh)] = data;
}

void qzcl_fake_read_script(const std::vector<qzcl_fake_read_answer> &answers)
{
    // Replaces what was left of an earlier script instead of adding to it.
    std::lock_guard<std::mutex> g(rs().mu);
    rs().script.assign(answers.begin(), answers.end());
}

void qzcl_fake_read_hold(bool on)
{
    // Switching this off does not send off the calls already held; they wait for a release.
    std::lock_guard<std::mutex> g(rs().mu);
    rs().hold = on;
}

void qzcl_fake_read_release(bool reversed)
{
    std::vector<std::shared_ptr<async_call>> held;
    {
        // The list is taken out under the lock and queued after it. The hold setting stays as it
        // was, so later sends may be held again.
        std::lock_guard<std::mutex> g(rs().mu);
        held.swap(rs().held);
    }
    if (reversed)
        for (auto it = held.rbegin(); it != held.rend(); ++it)
            queue(*it);
    else
        for (auto &c : held)
            queue(c);
}

void qzcl_fake_read_delay_polls(unsigned n)
{
    // Calls already sent keep the delay they were sent with.
    std::lock_guard<std::mutex> g(rs().mu);
    rs().delay = n;
}

std::size_t qzcl_fake_read_outstanding(void)
{
    std::lock_guard<std::mutex> g(rs().mu);
    return rs().live.size();
}

std::vector<std::string> qzcl_fake_read_calls(void)
{
    std::lock_guard<std::mutex> g(rs().mu);
    return rs().calls;
}

// ---- The remote reads ----

qz_err_t *qzcl_nfs_read_remote(struct qzcl_conn **, const qzcl_fh_t *fh, void *buf, qz_uint32_t count,
                               qz_uint64_t offset, qz_uint32_t *bytes_read)
{
    log("READ " + std::to_string(offset) + " " + std::to_string(count));
    qzcl_fake_read_answer a = next_answer();
    *bytes_read = 0;
    // Any code, 5545 included, comes back without data here, unlike in the asynchronous form.
    if (a.code != 0)
        return qz_err_fmt(a.code, "READ answered %d", a.code);
    *bytes_read = copy_out(key_of(fh), offset, count, a, put_flat, buf);
    return nullptr;
}

qz_err_t *qzcl_nfs_readext_remote(struct qzcl_conn **, const qzcl_fh_t *fh, dl_list_t *pages, qz_uint32_t count,
                                  qz_uint64_t offset, struct qzcl_file *, qz_uint32_t, qz_uint32_t *bytes_read)
{
    log("READEXT " + std::to_string(offset) + " " + std::to_string(count));
    qzcl_fake_read_answer a = next_answer();
    *bytes_read = 0;
    if (a.code != 0)
        return qz_err_fmt(a.code, "READEXT answered %d", a.code);
    if (!pages_take(pages, count))
        return qz_err_fmt(kUndecodable, "READEXT reply of %u bytes cannot be decoded into the pages", count);
    *bytes_read = copy_out(key_of(fh), offset, count, a, put_pages, pages);
    return nullptr;
}

qz_err_t *qzcl_nfs_read_remote_async(qzcl_nfs_conn_t *conn, const qzcl_fh_t *fh, void *buf, qz_uint32_t count,
                                     qz_uint64_t offset, qzcl_read_cb_t cb, void *ctx)
{
    auto c = make_call(conn, fh, count, offset, cb, ctx);
    c->buf = buf;
    return send_async(c, "READ_ASYNC");
}

qz_err_t *qzcl_nfs_readext_remote_async(qzcl_nfs_conn_t *conn, const qzcl_fh_t *fh, dl_list_t *pages,
                                        qz_uint32_t count, qz_uint64_t offset, qz_uint32_t, qzcl_read_cb_t cb,
                                        void *ctx)
{
    auto c = make_call(conn, fh, count, offset, cb, ctx);
    c->pages = pages;
    // Judged by the page sizes at the send, but reported only when the call completes.
    c->undecodable = !pages_take(pages, count);
    return send_async(c, "READEXT_ASYNC");
}

// Calls other doubles may define as well: weak here, so that one program
// can link several.
__attribute__((weak)) qz_err_t *qzcl_vplovi_connect(struct qzcl_conn *, qz_uint32_t) { return nullptr; }

__attribute__((weak)) qz_err_t *qzcl_rpc_poll_conn_and_recover(struct qzcl_conn *conn, int, void *)
{
    // One plain poll with no recovery step; the last two arguments are ignored.
    return qzcl_poll_conn(conn, 0, 0);
}

// The path double's bounce, job switch and redirection stand for all the
// doubles; its bounce calls this.
void qzcl_fake_read_bounced(struct qzcl_conn *conn)
{
    // Logged before the lock is taken, since log locks mu itself.
    log("BOUNCE");
    std::vector<std::shared_ptr<async_call>> fail;
    {
        std::lock_guard<std::mutex> g(rs().mu);
        for (auto &c : rs().live)
            if (c->cd == conn->cd) {
                c->failed = true;
                // Calls already queued see the failed flag when their closure next runs, so only
                // the others need queueing.
                if (!c->queued)
                    fail.push_back(c);
            }
        rs().held.clear();
    }
    // Held calls were never queued: queue them to fail at the next poll.
    for (auto &c : fail)
        queue(c);
}

// ---- Metadata tags ----

void qzcl_fake_set_tags(const std::string &target, const std::vector<qzcl_fake_tag> &tags, qz_errno_t code)
{
    std::lock_guard<std::mutex> g(rs().mu);
    rs().tags[target] = {tags, code};
}

qz_err_t *qzcl_mdtag_operation(qz_int32_t, const char *target, qz_uint32_t, struct qzp_tagset_t *ts, qz_uint64_t *,
                               qz_uint32_t)
{
    log(std::string("MDTAG ") + target);
    std::lock_guard<std::mutex> g(rs().mu);
    auto it = rs().tags.find(target);
    if (it == rs().tags.end())
        return qz_err_fmt(5049, "no tags on %s", target);
    // Errors return before the caller's tag set is touched, so it keeps its own tags.
    if (it->second.second != 0)
        return qz_err_fmt(it->second.second, "mdtag answered %d", it->second.second);
    // The caller's tags (names only here) give way to the answer's.
    qz_free(ts->tags);
    const std::vector<qzcl_fake_tag> &ans = it->second.first;
    ts->num_tags = static_cast<qz_uint32_t>(ans.size());
    // The extra element keeps the allocation above zero size when the answer has no tags.
    ts->tags = static_cast<qzp_mdtag_t *>(qz_calloc(ans.size() + 1, sizeof(qzp_mdtag_t), QZ_MTYPE_BUF));
    for (size_t i = 0; i < ans.size(); i++) {
        qzp_mdtag_t &t = ts->tags[i];
        qz_safe_strncpy(t.name, ans[i].name.c_str(), sizeof t.name);
        t.type = ans[i].type;
        t.int_value = ans[i].value;
        if (t.type == QZP_MDTAG_TYPE_STRING) {
            // Four bytes hold "str" and its terminator.
            t.str_value = static_cast<char *>(qz_calloc(4, 1, QZ_MTYPE_BUF));
            std::memcpy(t.str_value, "str", 4);
        }
    }
    return nullptr;
}
