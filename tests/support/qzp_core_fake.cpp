/*
 * Plays the client core's connection, storage-unit, file and statistics calls from one
 * process-wide qzp_core_fake, which scripts the answers and records the calls. Connecting gives
 * out a slot through open_slot. Opening a file binds the lowest free number to a slot and a path,
 * whose bytes can be kept in memory between opens. Reads and writes carry their data in 32 KiB
 * pages from a pool per file number. With record_io off, the data path skips the double's mutex
 * and trusts atomics that open, close and reset must keep in step with the maps. A test starts
 * with qzp_core_fake_reset.
 */
#include "support/qzp_core_fake.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/qzcl_core.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_page.h"
#include "runtime/qz_pool.h"

// A weak definition gives way to a strong one of the same name at link time, so a program can link
// some of these calls for real and keep the double for the rest.
#define FAKE_WEAK __attribute__((weak))
// One bound serves both file numbers and connection slots. Since qzcl_open_ext numbers files from
// 1, at most 63 files are open at once.
#define FAKE_SLOTS 64

namespace {
// The file and connection records are static, so a pointer handed to a caller stays valid after a
// close and across a reset, which rewrites fields in place.
qzcl_file_t g_files[FAKE_SLOTS];
qzcl_conn_t g_slots[FAKE_SLOTS];
// The slot of each open file (-1: not open) and whether any file holds a
// stored error: read without the double's mutex by the benchmark's quiet
// data path (record_io false).
std::atomic<qz_int32_t> g_fd_slot[FAKE_SLOTS];
// Raised by qzcl_set_filep_error and lowered by reset, but not by the close that clears the stored
// error. Until the reset, qzcl_get_filep_error then takes the mutex and still gives the right
// answer.
std::atomic<bool> g_any_sticky{false};
// The range test comes first because the number indexes the array; a negative or too large file
// number simply counts as not open.
bool fd_open_quiet(qz_int32_t dfd) { return dfd >= 0 && dfd < FAKE_SLOTS && g_fd_slot[dfd].load() >= 0; }

// Building a std::string from a null pointer is undefined, so optional C strings are recorded
// through this as empty text.
std::string text(const char *s) { return s != nullptr ? s : ""; }

// The runtime page pools the file calls' pages come from, one per file
// number as the client core keeps one per file (a single shared pool would
// make threads writing different files contend where the core does not):
// made on first need, gone with the client core's end.
std::mutex g_pool_mu;
std::atomic<qz_pool_t *> g_pages[FAKE_SLOTS];
#define FAKE_PAGE 32768u
#define FAKE_POOL_PAGES 512u

qz_pool_t *fake_pages(qz_int32_t dfd)
{
    // No range check here: callers must first have established that the file is open, which
    // implies a number within the array.
    std::atomic<qz_pool_t *> &slot = g_pages[dfd];
    if (qz_pool_t *p = slot.load())
        return p;
    // The slot is looked at again under the lock. Without that, two threads making the first use
    // of the same file could each create a pool, and one pool would be lost with its pages.
    std::lock_guard<std::mutex> g(g_pool_mu);
    if (slot.load() == nullptr)
        slot.store(qz_page_pool_create("qzp fake pages", FAKE_PAGE, FAKE_POOL_PAGES, QZ_POOL_FLAG_WAIT, 36));
    return slot.load();
}

// The pool a list of pages came from (all of one allocation).
qz_pool_t *owner_pool(const dl_list_t *pages)
{
    // An empty list has no owner. For any other list the first page alone decides, so pages of
    // different files must not be mixed in one list: all of them would go to that one pool.
    if (pages->head == nullptr)
        return nullptr;
    qz_page_t *first = qz_page_from_elem(pages->head);
    // A thread mostly frees what it took from its own file's pool.
    thread_local qz_pool_t *last = nullptr;
    // The remembered pool is compared with the live slots before it is used. A pool destroyed
    // since this thread's last free is therefore not touched through the stale pointer.
    for (std::atomic<qz_pool_t *> &slot : g_pages)
        if (qz_pool_t *p = slot.load(); p == last && p != nullptr && qz_pool_contains_ptr(p, first))
            return p;
    // The full search, for a thread's first free or a change of file. A hit becomes the pool tried
    // first next time; a page that belongs to no pool gives null.
    for (std::atomic<qz_pool_t *> &slot : g_pages)
        if (qz_pool_t *p = slot.load(); p != nullptr && qz_pool_contains_ptr(p, first))
            return last = p;
    return nullptr;
}

void fake_pages_destroy()
{
    // The lock keeps out creation, but fake_pages also reads a slot without it, so no thread may
    // still be inside a file call when the pools go.
    std::lock_guard<std::mutex> g(g_pool_mu);
    // Each slot is emptied by the exchange before its pool is destroyed, so a file used after a
    // later start gets a new pool.
    for (std::atomic<qz_pool_t *> &slot : g_pages)
        if (qz_pool_t *p = slot.exchange(nullptr))
            qz_pool_destroy2(p, 0, QZ_FALSE);
}
}  // namespace

qz_uint32_t qzp_core_fake::pages_out()
{
    // Holding the pool lock stops fake_pages_destroy from freeing a pool between the load of its
    // slot and the count. A result of 0 means that every page taken has been given back.
    std::lock_guard<std::mutex> g(g_pool_mu);
    qz_uint32_t out = 0;
    for (std::atomic<qz_pool_t *> &slot : g_pages)
        if (qz_pool_t *p = slot.load())
            out += qz_pool_outstanding(p);
    return out;
}

qzp_core_fake &qzp_core_fake_get(void)
{
    // Constructed on the first call; the language guarantees a single construction even when
    // several threads arrive together.
    static qzp_core_fake fake;
    return fake;
}

qzp_core_fake &qzp_core_fake_reset(void)
{
    qzp_core_fake &f = qzp_core_fake_get();
    // Destroyed and rebuilt at the same address, so references obtained earlier still name the
    // double. Its mutex is rebuilt as well, so no other thread may be in any of these calls during
    // a reset. The page pools are not part of the object and survive.
    f.~qzp_core_fake();
    new (&f) qzp_core_fake();
    // Static storage starts as zeros, which fd_open_quiet would read as every file being open on
    // slot 0. Storing -1 here is what marks them closed, so a reset has to come before the first
    // use. The records also get their own index, which qzcl_get_conn_from_file relies on.
    for (qz_int32_t i = 0; i < FAKE_SLOTS; i++) {
        g_slots[i].cd = i;
        g_slots[i].cur_file = nullptr;
        g_slots[i].flags = 0;
        g_files[i].dfd = i;
        g_fd_slot[i].store(-1);
    }
    g_any_sticky.store(false);
    return f;
}

std::string qzp_core_fake::host_of(qz_int32_t cd)
{
    // Takes no lock: callers already hold the double's mutex, and std::mutex must not be locked
    // twice by one thread. An unknown slot gives an empty name.
    auto it = cd_host.find(cd);
    return it != cd_host.end() ? it->second : "";
}

// ---- limits and start-up ----

FAKE_WEAK qz_uint32_t qzcl_max_conn_allowed = 128;
FAKE_WEAK qz_uint32_t qzcl_max_open_file_limit = 512;

FAKE_WEAK qz_err_t *qzcl_init(int, qz_uint32_t pool_size, qz_uint32_t, qz_uint32_t *)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Counted before the scripted error is looked at, so failed starts show up in init_calls too.
    f.init_calls++;
    f.init_pool = pool_size;
    return f.init_error != 0 ? qz_err_fmt(f.init_error, "scripted qzcl_init failure") : nullptr;
}

FAKE_WEAK qz_err_t *qzcl_uninit(void)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.uninit_calls++;
    // A refused shutdown leaves the pools alone, because files that are still open may have pages
    // out. On success the pool lock is taken inside the double's mutex; taking the two in the
    // opposite order elsewhere could deadlock.
    if (f.uninit_error != 0)
        return qz_err_fmt(f.uninit_error, "connections or files still open");
    fake_pages_destroy();
    return nullptr;
}

FAKE_WEAK void qzcl_dec_conn_count(void)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // qzcl_disconnect does not touch this count. A caller has to make both calls for conn_count to
    // return to its value before the connect.
    f.conn_count--;
}

FAKE_WEAK qz_err_t *qzcl_set_ports(qz_uint32_t nfs_port, qz_uint32_t mount_port)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.ports.emplace_back(nfs_port, mount_port);
    return nullptr;
}

FAKE_WEAK void qzcl_vplovi_init_host_saddr(void) {}

// ---- slots and files ----

FAKE_WEAK qz_err_t *qzcl_get_file_nolock(qz_int32_t dfd, qzcl_file_t **file)
{
    // Only the range is checked: a number in range yields its record whether or not the file is
    // open.
    if (dfd < 0 || dfd >= FAKE_SLOTS)
        return qz_err_fmt(5008, "invalid file number %d", dfd);
    *file = &g_files[dfd];
    return nullptr;
}

FAKE_WEAK qzcl_conn_t *qzcl_get_conn_from_file(const qzcl_file_t *file)
{
    qzp_core_fake &f = qzp_core_fake_get();
    // The quiet path reads the slot from the atomic and leaves current_file unchanged, so tests
    // that look at current_file need record_io on.
    if (!f.record_io && fd_open_quiet(file->dfd))
        return &g_slots[g_fd_slot[file->dfd].load()];
    std::lock_guard<std::mutex> g(f.mu);
    // A file opened through the double lives on the slot it was opened on.
    auto it = f.fd_cd.find(file->dfd);
    // A file number that was not opened through the double falls back to the slot the test chose
    // in file_slot.
    qz_int32_t slot = it != f.fd_cd.end() ? it->second : f.file_slot;
    // Notes which file the slot is serving until qzcl_put_conn removes it. has_current tells that
    // call there may be something to remove.
    f.current_file[slot] = file->dfd;
    f.has_current.store(true);
    return &g_slots[slot];
}

FAKE_WEAK qz_err_t *qzcl_get_conn(qz_int32_t cd, qzcl_conn_t **conn)
{
    if (cd < 0 || cd >= FAKE_SLOTS)
        return qz_err_fmt(5008, "invalid slot %d", cd);
    static_assert(sizeof(qzp_core_fake::redirecting) / sizeof(qzp_core_fake::redirecting[0]) == FAKE_SLOTS);
    qzp_core_fake &f = qzp_core_fake_get();
    // Every fetch overwrites the whole flags word with 0x2 or 0 from the test's redirecting
    // switch. A change of the switch therefore shows at the next fetch, and other bits stored in
    // the word are lost. The store is atomic because threads may fetch the same slot together.
    __atomic_store_n(&g_slots[cd].flags, f.redirecting[cd].load() ? 0x2u : 0u, __ATOMIC_RELEASE);
    *conn = &g_slots[cd];
    return nullptr;
}

FAKE_WEAK void qzcl_put_conn(qzcl_conn_t *conn)
{
    qzp_core_fake &f = qzp_core_fake_get();
    // The note stays while the connection record names a current file of its own. The has_current
    // test spares the mutex when no file was noted since the reset.
    if (conn->cur_file != nullptr || !f.has_current.load())
        return;
    std::lock_guard<std::mutex> g(f.mu);
    f.current_file.erase(conn->cd);
}

// ---- parameters ----

// Like the real calls: versions 1 to 5, every word read and written
// whatever the version.
FAKE_WEAK qz_err_t *qzcl_get_params(void *block)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    auto *b = static_cast<qzcl_param_block_t *>(block);
    // The version is checked before the scripted error, so a bad block gets 5045 even when
    // params_error is set.
    if (b->version < 1 || b->version > 5)
        return qz_err_fmt(5045, "Structure version not supported.");
    if (f.params_error != 0)
        return qz_err_fmt(f.params_error, "scripted failure");
    std::memcpy(b->words, f.params.words, sizeof(b->words));
    // These two words must follow the copy, which would otherwise overwrite them. They come from
    // fields of their own, so what qzcl_set_params stored for the trace ring is not what is read
    // back here.
    b->words[QZCL_PARAM_TRACE_RING] = f.fisl_param_on;
    b->words[QZCL_PARAM_TRACE_RING_MIB] = f.fisl_param_mib;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_set_params(const void *block)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Refused calls are counted too, but they leave the stored parameters as they were.
    f.set_params_calls++;
    const auto *b = static_cast<const qzcl_param_block_t *>(block);
    if (b->version < 1 || b->version > 5)
        return qz_err_fmt(5045, "Structure version not supported.");
    if (f.params_error != 0)
        return qz_err_fmt(f.params_error, "scripted failure");
    f.params = *b;
    return nullptr;
}

FAKE_WEAK qz_uint32_t qzcl_cancel_reconnect(void)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.cancel_calls++;
    return 0;
}

FAKE_WEAK qz_uint32_t qzcl_get_cancel_reconnect(void)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Once qzcl_cancel_reconnect has run, the answer stays 1 until the double is reset.
    return f.cancel_calls != 0 ? 1 : 0;
}

// ---- connect and disconnect ----

namespace {
// Gives out a slot for host, or the scripted refusal.
qz_err_t *open_slot(qzp_core_fake &f, qzp_core_fake::connect_call &c, qz_int32_t *cd)
{
    // The caller holds f.mu. Each attempt uses up one entry of connect_errors, and a 0 lets that
    // attempt through: with {0, 5008} the first connect succeeds and the second fails.
    qz_errno_t e = 0;
    if (!f.connect_errors.empty()) {
        e = f.connect_errors.front();
        f.connect_errors.pop_front();
    }
    // A refusal by host is not used up and applies when the queue gave no error, so a queued 0
    // does not get past it.
    auto r = f.host_refuses.find(c.host);
    if (e == 0 && r != f.host_refuses.end())
        e = r->second;
    if (e != 0) {
        // Failed attempts are recorded as well, without a slot assigned here.
        f.connects.push_back(c);
        return qz_err_fmt(e, "scripted connect failure to %s", c.host.c_str());
    }
    // The search goes on from the last slot given out instead of restarting at 0. When slot 5 is
    // freed right after it was given out, the next connection tries 6, so a stale descriptor is
    // not reused at once.
    do
        c.cd = f.next_cd++ % FAKE_SLOTS;
    while (f.cd_host.count(c.cd) != 0);
    *cd = c.cd;
    f.cd_host[c.cd] = c.host;
    f.conn_count++;
    f.connects.push_back(c);
    return nullptr;
}
}  // namespace

FAKE_WEAK qz_err_t *qzcl_ksv2_connect_ext(qzcl_ksv_ssl_info_t *tls, int *cd, qzcl_ksv_auth_connection_info_t *cred,
                                          void **reserved, qz_uint32_t family_pref, qz_int32_t *cds,
                                          qz_uint32_t flags, qz_uint32_t slot_param, qz_uint32_t conn_flags,
                                          qz_uint32_t bind_type, const char *)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.calls_below++;
    *cd = -1;
    if (reserved != nullptr)
        *reserved = nullptr;
    qzp_core_fake::connect_call c;
    // Tells this entry point's records from those of qzcl_ksv2_connect_no_cred, which leaves the
    // field at its default.
    c.cred = true;
    c.tls = tls != nullptr;
    if (tls != nullptr) {
        c.auth_mode = tls->auth_mode;
        c.encr_strength = tls->encr_strength;
        c.cert_verify_flag = tls->cert_verify_flag;
        c.ca_file = text(tls->server_CA_file);
        c.client_cert = text(tls->client_cert);
        c.client_key = text(tls->client_key);
        c.client_chain = text(tls->client_chain);
    }
    c.host = text(cred->host);
    c.major = cred->version.major;
    c.minor = cred->version.minor;
    c.version_text = cred->version_text;
    c.cl_info = cred->client_info;
    c.client_type = cred->client_type;
    c.use_uid_gid = cred->use_uid_gid;
    c.uid = cred->uid;
    c.gid = cred->gid;
    c.user = cred->user_name;
    c.password = text(cred->password);
    c.family = static_cast<int>(family_pref);
    c.flags = flags;
    // The record's names differ from the parameters: minutes holds slot_param and node holds
    // conn_flags.
    c.minutes = slot_param;
    c.node = conn_flags;
    c.bind_type = bind_type;
    qz_int32_t slot = -1;
    qz_err_t *err = open_slot(f, c, &slot);
    if (err != nullptr)
        return err;
    // The first free entry of the caller's descriptors takes the new one.
    if (cds != nullptr) {
        // The caller's array has 16 entries, -1 marking a free one. Given {4, -1, 7, ...}, a new
        // slot 8 lands at index 1.
        int i = 0;
        while (i < 16 && cds[i] != -1)
            i++;
        if (i == 16) {
            // With no free entry the slot and the count are taken back, and the caller's
            // descriptor stays -1. The attempt remains listed in connects with the slot it briefly
            // had.
            f.cd_host.erase(slot);
            f.conn_count--;
            return qz_err_fmt(5008, "Cannot allocate slot for a new connection descriptor");
        }
        cds[i] = slot;
    }
    *cd = slot;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_ksv2_connect_no_cred(const char *host, const qzcl_ksv_client_version_t *version, void *,
                                              int *cd)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.calls_below++;
    *cd = -1;
    qzp_core_fake::connect_call c;
    c.host = text(host);
    c.major = version->major;
    c.minor = version->minor;
    // open_slot writes the descriptor on success alone, so a refused connect leaves the -1 set
    // above.
    return open_slot(f, c, cd);
}

FAKE_WEAK void qzcl_send_clientinfo(int cd, const char *, const char *app_version)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.clientinfos.emplace_back(cd, app_version != nullptr ? app_version : "App Version Unknown");
}

FAKE_WEAK qz_err_t *qzcl_disconnect(qz_int32_t cd)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Recorded before the refusal is looked up. A refused disconnect keeps the host entry, so the
    // slot stays taken, and it goes on failing until the test removes the refusal. A slot that is
    // not connected is accepted.
    f.disconnects.push_back(cd);
    auto r = f.disconnect_refuses.find(cd);
    if (r != f.disconnect_refuses.end())
        return qz_err_fmt(r->second, "connection in use");
    f.cd_host.erase(cd);
    return nullptr;
}

FAKE_WEAK int qzcl_qzp_is_conn_host_qznrs(int cd)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    return f.qznrs_hosts.count(f.host_of(cd)) != 0 ? 1 : 0;
}

FAKE_WEAK qz_err_t *qzcl_ksv_get_server_property(int, qzcl_server_property_t *prop)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (f.property_error != 0)
        return qz_err_fmt(f.property_error, "scripted property failure");
    *prop = qzcl_server_property_t{};
    prop->query.protocol_version = f.protocol_version;
    prop->capability = f.features;
    // 15 bytes are the 14 characters of the name and its terminator.
    std::memcpy(prop->text, "fake-appliance", 15);
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_location_lookup(qz_int32_t cd, const char *su_name, const char *user,
                                         struct qzp_location_info *info, qz_uint32_t flags)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.lookup_calls.push_back({cd, f.host_of(cd), text(su_name), text(user), flags});
    *info = qzp_location_info_t{};
    // Flags of 2 select a verification, which draws on its own queue and leaves the lookups queue
    // untouched. An empty queue verifies successfully, and the type is filled in even when the
    // answer is an error.
    if (flags == 2) {
        qz_errno_t e = 0;
        if (!f.verifies.empty()) {
            e = f.verifies.front();
            f.verifies.pop_front();
        }
        info->type = 2;
        return e != 0 ? qz_err_fmt(e, "scripted verification failure") : nullptr;
    }
    // With nothing queued the answer is type 2 and no error is taken from the script. On a
    // scripted error the caller's record stays zeroed, because the type is set after this check.
    qzp_core_fake::lookup_answer a;
    a.type = 2;
    if (!f.lookups.empty()) {
        a = f.lookups.front();
        f.lookups.pop_front();
    }
    if (a.error != 0)
        return qz_err_fmt(a.error, a.error == 6001 ? "TX DB busy" : "scripted lookup failure");
    info->type = a.type;
    if (!a.nodes.empty()) {
        info->count = static_cast<qz_uint32_t>(a.nodes.size());
        // The caller owns this array. Names are copied without a terminator, so a shorter name is
        // ended by the zeros of the allocation, and a longer one is cut at QZP_LOC_HOST_LEN.
        info->locations = static_cast<qzp_location_t *>(qz_calloc(a.nodes.size(), sizeof(qzp_location_t), 36));
        for (size_t i = 0; i < a.nodes.size(); i++)
            std::memcpy(info->locations[i].host, a.nodes[i].data(),
                        a.nodes[i].size() < QZP_LOC_HOST_LEN ? a.nodes[i].size() : QZP_LOC_HOST_LEN);
    }
    return nullptr;
}

// ---- trace ring and files ----

FAKE_WEAK qz_err_t *qzcl_send_compressed_fisl_logbuf(qz_int32_t cd, const void *buf)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.calls_below++;
    // Sends succeed until this budget is used up: with 2, two buffers are recorded and the third
    // call fails with fisl_send_error. Failed sends count in calls_below but are not recorded.
    if (f.fisl_sends_ok <= 0)
        return qz_err_fmt(f.fisl_send_error, "scripted send failure");
    f.fisl_sends_ok--;
    f.fisl_sends.push_back({cd, static_cast<const char *>(buf)});
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_get_fisl_config_by_conn(qz_int32_t cd, void *record32)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.calls_below++;
    f.fisl_config_calls.push_back(cd);
    if (f.fisl_config_error != 0)
        return qz_err_fmt(f.fisl_config_error, "scripted failure");
    std::memcpy(record32, f.fisl_config, sizeof(f.fisl_config));
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_get_filep_error(qz_int32_t dfd)
{
    qzp_core_fake &f = qzp_core_fake_get();
    if (!f.record_io && !g_any_sticky.load())
        return nullptr;
    std::lock_guard<std::mutex> g(f.mu);
    // Reading the error does not clear it; qzcl_close does. Other files see no error.
    if (f.sticky_error == 0 || dfd != f.sticky_fd)
        return nullptr;
    return qz_err_fmt(f.sticky_error, "previous error");
}

// ---- storage units and appliance information ----

namespace {
qz_err_t *su_call(const char *what, const char *name, qz_uint32_t kind)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Recorded as "create:name" with its kind, before the scripted failure is applied, so refused
    // calls are visible too.
    f.su_calls.emplace_back(std::string(what) + ":" + text(name), kind);
    return f.su_error != 0 ? qz_err_fmt(f.su_error, "scripted storage-unit failure") : nullptr;
}
}  // namespace

FAKE_WEAK qz_err_t *qzcl_qzp_create_su(int, const char *name, qz_uint32_t kind)
{
    return su_call("create", name, kind);
}
FAKE_WEAK qz_err_t *qzcl_qzp_delete_su(int, const char *name, qz_uint32_t kind)
{
    return su_call("delete", name, kind);
}
FAKE_WEAK qz_err_t *qzcl_qzp_rename_su(int, const char *old_name, const char *new_name)
{
    // Recorded as "rename:old>new". The temporary string lives until the whole call has returned,
    // so its character pointer is valid inside su_call.
    return su_call("rename", (text(old_name) + ">" + text(new_name)).c_str(), 0);
}

FAKE_WEAK qz_err_t *qzcl_qzp_get_su(int, qz_uint32_t kind, qzcl_su_list_t *list)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.su_calls.emplace_back("list", kind);
    if (f.su_error != 0)
        return qz_err_fmt(f.su_error, "scripted storage-unit failure");
    list->count = static_cast<qz_uint32_t>(f.units.size());
    // The extra entry keeps the allocation from having size zero when there are no units. The
    // caller owns the array.
    list->entries = static_cast<qzcl_su_entry_t *>(qz_calloc(f.units.size() + 1, sizeof(qzcl_su_entry_t), 36));
    for (size_t i = 0; i < f.units.size(); i++)
        qz_safe_strncpy(list->entries[i].name, f.units[i].c_str(), sizeof(list->entries[i].name));
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_ksv_get_lsu_property(int, const char *, qzcl_su_info_t *info)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.calls_below++;
    // Each 64-bit value is split into two words, low half first: 0x100000002 becomes 2 and then 1.
    // The six values fill words 0 to 11, and the stream figures start at word 12.
    for (int i = 0; i < 6; i++) {
        info->w[2 * i] = static_cast<qz_uint32_t>(f.lsu.g[i]);
        info->w[2 * i + 1] = static_cast<qz_uint32_t>(f.lsu.g[i] >> 32);
    }
    std::memcpy(info->w + 12, f.lsu.streams, sizeof(f.lsu.streams));
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_ksv_get_lsu_streams(int, const char *, qzcl_su_info_t *info)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // The same layout as qzcl_ksv_get_lsu_property, but this call does not add to calls_below.
    for (int i = 0; i < 6; i++) {
        info->w[2 * i] = static_cast<qz_uint32_t>(f.lsu.g[i]);
        info->w[2 * i + 1] = static_cast<qz_uint32_t>(f.lsu.g[i] >> 32);
    }
    std::memcpy(info->w + 12, f.lsu.streams, sizeof(f.lsu.streams));
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_qzp_get_stream_counts(int, qzcl_stream_counts_t *counts)
{
    // No mutex and no count: the frame's benchmark runs this on 16
    // connections at once, and the record is set before the calls read it.
    qzp_core_fake &f = qzp_core_fake_get();
    static_assert(sizeof(counts->w) == sizeof(f.stream_record));
    std::memcpy(counts->w, f.stream_record, sizeof(f.stream_record));
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_get_qfc_server_name(int, char **name)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    *name = static_cast<char *>(qz_malloc(f.qfc_name.size() + 1, 36));
    // The added byte carries the terminator. The caller gets ownership of the buffer.
    std::memcpy(*name, f.qfc_name.c_str(), f.qfc_name.size() + 1);
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_qzos_compatible(qz_int32_t, qz_uint32_t *flag)
{
    *flag = 1;
    return nullptr;
}

FAKE_WEAK qz_uint32_t qzcl_get_qzr_max_version(int)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    return f.qzr_version;
}

FAKE_WEAK qz_err_t *qzcl_get_capability(qz_int32_t, qz_uint32_t *cap)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    *cap = f.cap_word;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_qzp_get_system_info(int, qzcl_system_info_t *info, qz_uint32_t flags, int)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.sys_info_flags.push_back(flags);
    *info = qzcl_system_info_t{};
    info->value[0] = 11;
    qz_safe_strncpy(info->text1, f.sys_text1.c_str(), sizeof(info->text1));
    qz_safe_strncpy(info->os_version, "7.13.0.0", sizeof(info->os_version));
    return nullptr;
}

// ---- security descriptors (arrays by malloc: released with xdr_free) ----

namespace {
template <typename T>
T *words(size_t n)
{
    // Zeroed memory, so members that the descriptor code does not set read as 0, as the three ACL
    // words do.
    return static_cast<T *>(std::calloc(n, sizeof(T)));
}
void fill_sid(qzp_sid *s, qz_uint32_t authority, u_int n)
{
    s->sid_word = authority;
    s->subauths.subauths_len = n;
    s->subauths.subauths_val = words<qzp_sid_subauth>(n);
    // The values show where they belong: authority 5 with two entries gives 500 and 501.
    for (u_int i = 0; i < n; i++)
        s->subauths.subauths_val[i] = authority * 100 + i;
}
}  // namespace

FAKE_WEAK qz_err_t *qzcl_qzp_get_sd(qz_int32_t, qz_int32_t, qz_uint32_t, qzcl_sd_t *sd)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.sd_gets++;
    if (f.sd_error != 0)
        return qz_err_fmt(f.sd_error, "scripted descriptor failure");
    *sd = qzcl_sd_t{};
    sd->revision = 1;
    sd->control = static_cast<nfsstat3>(0x4);
    fill_sid(&sd->owner, 5, 2);
    fill_sid(&sd->group, 6, 1);
    sd->acl1.acl_revision = 2;
    // A fixed number, not worked out from the entries below.
    sd->acl1.acl_size = 99;
    sd->acl1.aces.aces_len = 2;
    sd->acl1.aces.aces_val = words<qzp_ace>(2);
    // The two entries differ in every value set here: masks 0x1F0000 and 0x1F0001, authorities 7
    // and 8, sub-authorities 700 and 800. A swapped or repeated entry is thus noticeable.
    for (u_int i = 0; i < 2; i++) {
        sd->acl1.aces.aces_val[i].ace_mask = 0x1F0000u + i;
        fill_sid(&sd->acl1.aces.aces_val[i].ace_sid, 7 + i, 1);
    }
    sd->acl1.acl_words.acl_words_len = 3;
    sd->acl1.acl_words.acl_words_val = words<qz_uint32_t>(3);
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_qzp_set_sd(qz_int32_t, qz_int32_t, qz_uint32_t si, qzcl_sd_t *sd)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (f.sd_error != 0)
        return qz_err_fmt(f.sd_error, "scripted descriptor failure");
    // Only counts and single values are kept, so the record holds no pointer into the caller's
    // descriptor, which may be released after the call.
    qzp_core_fake::sd_set r;
    r.si = si;
    r.revision = sd->revision;
    r.owner_subs = sd->owner.subauths.subauths_len;
    r.dacl_aces = sd->acl1.aces.aces_len;
    r.sacl_aces = sd->acl2.aces.aces_len;
    r.dacl_words = sd->acl1.acl_words.acl_words_len;
    // An empty list may have no array behind it, so the first entry is read only when there is
    // one.
    r.first_ace_mask = r.dacl_aces != 0 ? sd->acl1.aces.aces_val[0].ace_mask : 0;
    f.sd_sets.push_back(r);
    return nullptr;
}

// ---- internal interface ----

FAKE_WEAK qz_err_t *qzcl_ksv_get_lsu_replication(int, const char *, qz_int32_t nsource, qzcl_repl_list_t *source,
                                                 qz_int32_t ntarget, qzcl_repl_list_t *target)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.calls_below++;
    // Like the remote call: a list is filled when its maximum is non-zero,
    // its count is what the appliance answered.
    auto fill = [](qzcl_repl_list_t *l, qz_int32_t max, qz_int32_t answered, const char *sys) {
        if (max == 0 || l == nullptr)
            return;
        // Entries stop at the caller's maximum, while count reports the full answer. With a
        // maximum of 2 and 5 answered, two entries are filled and count is 5, so a caller must not
        // walk the array by count alone. A maximum of 0 leaves even count untouched.
        for (qz_int32_t i = 0; i < max && i < answered; i++) {
            std::memset(l->entries[i].system_name, 'S', sizeof(l->entries[i].system_name));  // unterminated
            std::memcpy(l->entries[i].system_name, sys, std::strlen(sys));
            std::memset(l->entries[i].su_name, 'U', sizeof(l->entries[i].su_name));
        }
        l->count = static_cast<qz_uint32_t>(answered);
    };
    fill(source, nsource, f.repl_sources, "src");
    fill(target, ntarget, f.repl_targets, "dst");
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_ksv_get_event(int, const char *optype, qz_uint64_t value, const char *,
                                       qzcl_event_t *event)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.calls_below++;
    f.event_optype = text(optype);
    *event = qzcl_event_t{};
    // The value's low half in the first id word, its high half in the
    // second path word.
    event->value[0] = value & 0xFFFFFFFFu;
    // The high half is masked, not shifted down: for 0x500000007 the first word gets 7 and this
    // expression gives 0x500000000.
    event->value3 = value & ~static_cast<qz_uint64_t>(0xFFFFFFFFu);
    std::strcpy(event->text, "/su1/file");
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_remote_test_point(qz_int32_t cd, qz_uint32_t a, qz_uint32_t b, const char *text_in)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.calls_below++;
    // The form is "cd:a/b:text", for example "3:1/2:crash".
    f.test_points.push_back(std::to_string(cd) + ":" + std::to_string(a) + "/" + std::to_string(b) + ":" + text(text_in));
    return nullptr;
}

// ---- files ----

FAKE_WEAK qz_err_t *qzcl_open_ext(qz_int32_t *cd_ptr, const char *path, qz_uint32_t flags, qz_uint32_t access,
                                  qz_uint32_t mode, qz_uint32_t kind, const void *attr, qz_int32_t *dfd)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.calls_below++;
    *dfd = -1;
    qzp_core_fake::open_call c;
    c.path = text(path);
    c.flags = flags;
    c.access = access;
    c.mode = mode;
    c.kind = kind;
    c.has_attr = attr != nullptr;
    if (attr != nullptr)
        c.attr = *static_cast<const qzcl_create_attr_t *>(attr);
    c.cd = *cd_ptr;
    // A queued error is used up by this attempt and goes before the directory check. A queued 0
    // lets the attempt reach that check.
    qz_errno_t e = 0;
    if (!f.open_errors.empty()) {
        e = f.open_errors.front();
        f.open_errors.pop_front();
    }
    // A path listed in dirs can be opened when no flag bits outside 0x703 are set: 0x200 passes,
    // 0x40 gives 5066.
    if (e == 0 && f.dirs.count(c.path) != 0 && (flags & ~0x703u) != 0)
        e = 5066;
    if (e != 0) {
        f.opens.push_back(c);
        return qz_err_fmt(e, e == 5066 ? "is a directory" : "scripted open failure");
    }
    // The lowest free number is taken, so a number is reused by the next open after its close.
    // State kept by number must therefore be cleared at close.
    qz_int32_t fd = 1;
    while (fd < FAKE_SLOTS && f.fd_path.count(fd) != 0)
        fd++;
    if (fd == FAKE_SLOTS) {
        f.opens.push_back(c);
        return qz_err_fmt(5002, "no file slot");
    }
    // Lets a test have the open move to another connection: the caller's descriptor changes and
    // the file is bound to the new slot, while the recorded call keeps the descriptor passed in.
    if (f.open_moves_to >= 0)
        *cd_ptr = f.open_moves_to;
    c.dfd = *dfd = fd;
    f.fd_path[fd] = c.path;
    f.fd_cd[fd] = *cd_ptr;
    // From here the quiet paths see the file as open. A descriptor outside the slot range is
    // replaced by file_slot, since this value is used as an index without another check.
    g_fd_slot[fd].store(*cd_ptr >= 0 && *cd_ptr < FAKE_SLOTS ? *cd_ptr : f.file_slot);
    // Flag 0x200 empties the contents, and a new path starts empty. Otherwise the bytes of an
    // earlier open are kept, so a file can be written, closed and read again.
    if ((flags & 0x200u) != 0 || f.contents.count(c.path) == 0)
        f.contents[c.path].clear();
    f.opens.push_back(c);
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_close(qz_int32_t dfd)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.closes.push_back(dfd);
    // Erasing the path also tests whether the file was open: a second close finds nothing and
    // fails with 5008, though it is still recorded in closes.
    if (f.fd_path.erase(dfd) == 0)
        return qz_err_fmt(5008, "file %d is not open", dfd);
    f.fd_cd.erase(dfd);
    g_fd_slot[dfd].store(-1);
    // The stored error is saved before it is cleared, so it is reported once and does not pass to
    // the next file that gets this number.
    qz_errno_t stored = f.sticky_fd == dfd ? f.sticky_error : 0;
    if (f.sticky_fd == dfd) {
        f.sticky_fd = -1;
        f.sticky_error = 0;
    }
    // A scripted close failure takes precedence over the stored error. In both cases the file is
    // already closed, and the scripted entry stays for later closes of the same number.
    auto r = f.close_errors.find(dfd);
    if (r != f.close_errors.end())
        return qz_err_fmt(r->second, "scripted close failure");
    return stored != 0 ? qz_err_fmt(stored, "previous error") : nullptr;
}

FAKE_WEAK qz_err_t *qzcl_find_indexof_cd(const qz_int32_t *cds, qz_int32_t cd, qz_int32_t *index)
{
    if (cds == nullptr || index == nullptr)
        return qz_err_fmt(5008, "%s: Null connection descriptor array", "qzcl_find_indexof_cd");
    // The first match wins. Looking for -1 finds the first free entry of an array filled by
    // qzcl_ksv2_connect_ext.
    for (qz_int32_t i = 0; i < 16; i++)
        if (cds[i] == cd) {
            *index = i;
            return nullptr;
        }
    return qz_err_fmt(5004, "%s: Connection descriptor not found", "qzcl_find_indexof_cd");
}

FAKE_WEAK qz_err_t *qzcl_set_conn_max_rpcs(qz_int32_t cd, qz_uint32_t max)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.max_rpcs[cd] = max;
    return nullptr;
}

FAKE_WEAK void qzcl_vplovi_set_job(int cd, qz_uint32_t job, const char *)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.jobs.emplace_back(cd, std::to_string(job));
}

FAKE_WEAK void qzcl_mdtag_set_placement_tag_string(qz_int32_t, const char *path, const char *tag)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.placement_tags.push_back(text(path) + "=" + text(tag));
}

FAKE_WEAK qz_err_t *qzcl_alloc_fd_pages(qz_int32_t dfd, dl_list_t *pages, qz_uint32_t count)
{
    // Works without the double's mutex whatever record_io says: the atomic slot is enough to tell
    // that the file is open.
    if (!fd_open_quiet(dfd))
        return qz_err_fmt(5008, "file %d is not open", dfd);
    qz_pool_t *p = fake_pages(dfd);
    if (p == nullptr || !qz_pool_allocn(p, count, pages, QZ_FALSE))
        return qz_err_fmt(5001, "no pages");
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_free_pages(dl_list_t *pages)
{
    if (pages == nullptr)
        return qz_err_fmt(5008, "NULL pages pointer");
    // qzcl_pread shortens the size of a last, partly filled page. It is set back before the page
    // returns to the pool, because pages_fit demands full-size pages in a list to be written.
    for (dl_elem_t *e = pages->head; e != nullptr; e = e->next)
        qz_page_from_elem(e)->size = FAKE_PAGE;
    // An empty list has no owner and succeeds without doing anything; a list with pages that no
    // pool holds is refused.
    if (qz_pool_t *p = owner_pool(pages))
        qz_pool_freen(p, pages);
    else if (pages->count != 0)
        return qz_err_fmt(5008, "pages of no file");
    return nullptr;
}

namespace {
// A list the API filled: ceil(count / 32 KiB) whole pages of the pool.
bool pages_fit(dl_list_t *pages, qz_uint32_t count)
{
    // The count is rounded up to whole pages: 32768 bytes need one page, 32769 need two, and 0
    // bytes need an empty list.
    if (pages == nullptr || pages->count != (count + FAKE_PAGE - 1) / FAKE_PAGE)
        return false;
    for (dl_elem_t *e = pages->head; e != nullptr; e = e->next)
        if (qz_page_from_elem(e)->size != FAKE_PAGE)
            return false;
    return true;
}
}  // namespace

FAKE_WEAK qz_err_t *qzcl_pwrite(qz_int32_t dfd, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                                const qzcl_priv_t *, qz_uint32_t *written)
{
    *written = 0;
    qzp_core_fake &f = qzp_core_fake_get();
    // The quiet path reports the full count and applies none of the scripted write errors or short
    // writes, so tests using those need record_io or keep_data on.
    if (!f.record_io && !f.keep_data && fd_open_quiet(dfd)) {
        // Checked before the pages are freed, because freeing resets their sizes and gives the
        // list away. As on the locked path, the pages are consumed whatever the outcome, and a
        // wrong list shows in bad_page_lists, not in the result.
        bool fit = pages_fit(pages, count);
        (void)qzcl_free_pages(pages);
        if (!fit) {
            std::lock_guard<std::mutex> g(f.mu);
            f.bad_page_lists++;
        }
        *written = count;
        return nullptr;
    }
    std::unique_lock<std::mutex> g(f.mu);
    f.calls_below++;
    auto fp = f.fd_path.find(dfd);
    bool fit = pages_fit(pages, count);
    if (!fit)
        f.bad_page_lists++;
    if (f.record_io)
        f.io_log.push_back("write " + std::to_string(count) + "@" + std::to_string(offset));
    qz_errno_t e = 0;
    if (fp == f.fd_path.end())
        e = 5008;
    else if (f.write_error != 0 && f.write_error_after-- <= 0)
        e = f.write_error;
    // A short write happens once: the first write without an error reports this length, and later
    // ones are full again. A failed write leaves it pending.
    qz_uint32_t n = count;
    if (e == 0 && f.short_write != 0) {
        n = f.short_write;
        f.short_write = 0;
    }
    if (e == 0 && fit && f.keep_data) {
        // Writing past the end fills the gap with zeros: 50 bytes at offset 100 of an empty file
        // make 150 bytes, the first 100 of them zero.
        std::string &data = f.contents[fp->second];
        if (data.size() < offset + n)
            data.resize(offset + n, '\0');
        qz_pointer_t pp;
        qz_page_pointer_init(&pp, pages);
        (void)qz_page_read(reinterpret_cast<qz_uint8_t *>(&data[offset]), n, &pp);
    }
    g.unlock();
    (void)qzcl_free_pages(pages);
    if (e != 0)
        return qz_err_fmt(e, "scripted write failure");
    *written = n;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_pread(qz_int32_t fd, dl_list_t *pages, qz_uint32_t count, qz_uint64_t offset,
                               qz_uint32_t *bytes_read)
{
    *bytes_read = 0;
    qzp_core_fake &f = qzp_core_fake_get();
    std::unique_lock<std::mutex> g(f.mu, std::defer_lock);
    // Taken when there is something to record, contents to serve, or a file that is not open and
    // needs its error. Below, owning the lock stands for that whole choice.
    if (f.record_io || f.keep_data || !fd_open_quiet(fd))
        g.lock();
    // Without keep_data a read gives the full count at any offset, in pages whose bytes are not
    // filled in here.
    qz_uint32_t n = count;
    const std::string *data = nullptr;
    if (g.owns_lock()) {
        f.calls_below++;
        if (f.record_io)
            f.io_log.push_back("read " + std::to_string(count) + "@" + std::to_string(offset));
        auto fp = f.fd_path.find(fd);
        if (fp == f.fd_path.end())
            return qz_err_fmt(5008, "file %d is not open", fd);
        if (f.read_error != 0)
            return qz_err_fmt(f.read_error, "scripted read failure");
    }
    if (g.owns_lock() && f.keep_data) {
        auto fp = f.fd_path.find(fd);
        data = &f.contents[fp->second];
        // Cut at the end of the contents: a read of 32768 bytes at 98304 in a file of 100000 gives
        // 1696. At or past the end it gives 0, which is a success without pages.
        n = offset >= data->size() ? 0 : static_cast<qz_uint32_t>(std::min<qz_uint64_t>(count, data->size() - offset));
    }
    // Released before the pages are allocated, so an allocation that takes time does not hold up
    // the double's other calls.
    if (g.owns_lock())
        g.unlock();
    if (n == 0)
        return nullptr;
    if (!qz_pool_allocn(fake_pages(fd), (n + FAKE_PAGE - 1) / FAKE_PAGE, pages, QZ_FALSE))
        return qz_err_fmt(5001, "no pages");
    // Each page holds its share; the last one only the rest.
    qz_uint32_t left = n;
    for (dl_elem_t *e = pages->head; e != nullptr; e = e->next) {
        qz_page_t *pg = qz_page_from_elem(e);
        // For 40000 bytes the two pages get sizes 32768 and 7232. The caller owns the pages and
        // gives them back with qzcl_free_pages, which restores the full size.
        pg->size = left < FAKE_PAGE ? left : FAKE_PAGE;
        left -= pg->size;
    }
    if (data != nullptr) {
        g.lock();
        qz_pointer_t pp;
        qz_page_pointer_init(&pp, pages);
        (void)qz_page_write(reinterpret_cast<const qz_uint8_t *>(data->data() + offset), n, &pp);
    }
    *bytes_read = n;
    return nullptr;
}

FAKE_WEAK void qzcl_set_filep_error(qz_int32_t dfd, qz_errno_t err)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // There is room for one stored error in the whole double: setting one for another file
    // replaces it.
    f.sticky_fd = dfd;
    f.sticky_error = err;
    g_any_sticky.store(true);
}

// The test's sync_block alone decides, whatever the other arguments: 0 answers that no sync is
// due, any other value is passed back as the block size with a 1. It is read atomically, without
// the mutex.
FAKE_WEAK int qzcl_fss_periodic_sync_check(qz_int32_t, qz_uint64_t, qz_uint64_t, qz_uint32_t *block_size)
{
    *block_size = qzp_core_fake_get().sync_block.load();
    return *block_size != 0 ? 1 : 0;
}

FAKE_WEAK qz_err_t *qzcl_fss_periodic_sync_force(qz_int32_t)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // Logged only with record_io on, unlike qzcl_fsync and qzcl_ftruncate, which log in either
    // case.
    if (f.record_io)
        f.io_log.push_back("sync");
    return f.sync_error != 0 ? qz_err_fmt(f.sync_error, "scripted sync failure") : nullptr;
}

FAKE_WEAK qz_err_t *qzcl_fsync(qz_int32_t, int)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.io_log.push_back("fsync");
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_ftruncate(qz_int32_t fd, qz_uint64_t length)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    f.io_log.push_back("ftruncate " + std::to_string(length));
    auto fp = f.fd_path.find(fd);
    // Growing pads with zeros and shrinking drops the tail. A file that is not open is logged and
    // accepted, but nothing changes.
    if (fp != f.fd_path.end())
        f.contents[fp->second].resize(length, '\0');
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_get_write_stats(qz_int32_t, qz_uint64_t out[6])
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    // The size is taken from the double's own array: an array parameter is really a pointer, so
    // sizeof(out) would give the pointer's size. The same holds in qzcl_comp_stats.
    std::memcpy(out, f.write_stats, sizeof(f.write_stats));
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_get_read_stats(qz_int32_t, qzcl_read_stats_t *out)
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    *out = f.read_stats;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_comp_stats(qz_int32_t, qz_uint64_t out[5])
{
    qzp_core_fake &f = qzp_core_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    std::memcpy(out, f.comp_stats, sizeof(f.comp_stats));
    return nullptr;
}
