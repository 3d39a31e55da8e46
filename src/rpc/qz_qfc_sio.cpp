// The Fibre-Channel transport's face: start and stop, the target table, the
// virtual-circuit table and the socket-style calls.
#include "rpc/qz_qfc_sio.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "rpc/clnt_async_qfc.h"
#include "rpc/qz_oncrpc_ext.h"
#include "rpc/qz_qfc_sio_ops.h"
#include "rpc/qz_qfc_sio_priv.h"
#include "rpc/qz_qfc_sio_scsi.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init_modules.h"
#include "runtime/qz_log.h"
#include "runtime/qz_panic.h"

// Gives out descriptors and pseudo IPv4 addresses that carry a table index and a generation, so a
// stale value is told apart from the slot's current user. A circuit is created, connected to a
// registered target, then read, written, polled and closed, and each of these calls holds a
// reference on the circuit while it works. Reads, writes and polls claim one direction under the
// circuit's general_mutex, drop that mutex for the transfer and take it again to book the result.
// Small writes gather in a local buffer that the next write, read or poll sends out. The tables
// exist only between init and shutdown, and the RPC client and the runtime reach these calls
// through hook tables installed at init.
#define QZ_MTYPE_QFC 36

namespace {

// One slot of the target table. The slot is free when tgt is null; the generation outlives the
// target, so an address given out for an earlier occupant no longer matches.
struct tgt_entry_t {
    uint32_t ref_count;
    uint32_t generation;  // 7 bits
    qfc_sio_tgt_t *tgt;
};

// One slot of the circuit table. The mutex covers the slot's own fields, not the circuit's
// contents, and is released before any transfer, so finding a circuit does not wait for a slow
// operation on it.
struct vc_entry_t {
    qz_mutex_t mutex;  // "QFC_SIO vc mutex"
    uint8_t generation;
    // The creator holds one reference from create until close, and every call in progress adds
    // one. Whoever brings the count to zero frees the circuit.
    uint32_t ref_count;
    qfc_sio_vc_t *vc;
};

// Init moves this from not initialized to initialized or failed, and shutdown moves it back. The
// two tables below may be used only in the initialized state.
std::atomic<int> g_state{QFC_SIO_INIT_STATE_NOT_INITIALIZED};
tgt_entry_t *g_tgt_table = nullptr;
vc_entry_t *g_vc_table = nullptr;
// Guards the slots of the target table. The cached server data of a target has its own
// dsccache_mutex, so refreshing it does not hold up address lookups.
qz_mutex_t g_tgt_mutex;
// Running counters that pick where the search for a free slot starts. Moving the start on each
// time keeps a slot just given up from being taken again at once while others are free.
std::atomic<uint64_t> g_tgt_next{0}, g_vc_next{0};
char g_host[257];
char g_pid[256];

// Null means ready. An init that failed is reported apart from one that never ran, since a failed
// one stays failed until shutdown resets the state.
qz_err_t *check_init()
{
    switch (g_state.load()) {
    case QFC_SIO_INIT_STATE_INITIALIZED:
        return nullptr;
    case QFC_SIO_INIT_STATE_INIT_FAILED:
        return qz_err_fmt(QZ_ERR_SYSTEM, "QFC_SIO init failed");
    default:
        return qz_err_fmt(QZ_ERR_SYSTEM, "QFC_SIO not initialized");
    }
}

// A target address has 127 in its top byte, 0x80 plus the generation in the next and the table
// index in the low 16 bits. For example, 0x7F830005 is index 5, generation 3. The index may exceed
// the table, so callers check it before use.
uint32_t tgt_index(uint32_t addr) { return addr & 0xFFFFu; }
uint32_t tgt_generation(uint32_t addr) { return (addr >> 16) & 0x7Fu; }

// Table mutex held.
void tgt_deref_locked(uint32_t idx)
{
    tgt_entry_t *e = &g_tgt_table[idx];
    QZ_ASSERT(e->ref_count > 0 && e->tgt != nullptr);
    if (--e->ref_count > 0)
        return;
    qz_mutex_destroy(&e->tgt->dsccache_mutex);
    qfc_sio_tgt_qfcsrv_dsccache_free(e->tgt);
    qz_free(e->tgt);
    e->tgt = nullptr;
    // The generation wraps at 128 because only seven bits of the address byte are left beside the
    // 0x80 mark; 127 is followed by 0.
    e->generation = (e->generation + 1) % 128;
}

// Runs once the circuit is detached from its slot, so no new call can find it. No entry mutex is
// held here, as this closes paths and takes the target table mutex.
void vc_free(qfc_sio_vc_t *vc)
{
    qfc_sio_paths_close_all(vc);
    // Zero means that connect never tied the circuit to a target, so there is no target reference
    // to give back. A real target address starts with 127 and can't be zero.
    if (vc->tgt_pseudo_ipv4_addr != 0) {
        qz_mutex_lock(&g_tgt_mutex);
        tgt_deref_locked(tgt_index(vc->tgt_pseudo_ipv4_addr));
        qz_mutex_unlock(&g_tgt_mutex);
    }
    qz_mutex_destroy(&vc->general_mutex);
    qz_mutex_destroy(&vc->pathmgt_mutex);
    qz_cond_destroy(&vc->send_cv);
    qz_free(vc->paths);
    qz_free(vc);
}

// Entry mutex held; released here.
void vc_deref_and_unlock(vc_entry_t *e)
{
    QZ_ASSERT(e->ref_count > 0);
    qfc_sio_vc_t *gone = nullptr;
    if (--e->ref_count == 0) {
        gone = e->vc;
        e->vc = nullptr;
        // Changing the generation in the same locked step that empties the slot makes the next
        // circuit here get a different descriptor. After 0x7F020007 the slot hands out 0x7F030007;
        // the 8-bit value wraps from 255 to 0.
        e->generation = static_cast<uint8_t>(e->generation + 1);
    }
    qz_mutex_unlock(&e->mutex);
    // Freeing waits until the entry mutex is released, so the slot can be reused while the old
    // circuit's paths are still being closed.
    if (gone != nullptr)
        vc_free(gone);
}

// A circuit's state changes under its general_mutex and is looked at under
// the entry mutex by every call that finds the circuit.
uint32_t vc_state(const qfc_sio_vc_t *vc) { return __atomic_load_n(&vc->state, __ATOMIC_ACQUIRE); }
// The release store pairs with the acquire load in vc_state, because lookups read the state
// without holding general_mutex.
void set_vc_state(qfc_sio_vc_t *vc, uint32_t s) { __atomic_store_n(&vc->state, s, __ATOMIC_RELEASE); }

enum { LOOKUP_ANY = 0, LOOKUP_CONNECT = 1 };

// The circuit of `fd` in one of `states` with a reference taken, or null
// with errno set.
qfc_sio_vc_t *vc_lookup(int fd, uint32_t states, int how, vc_entry_t **entry)
{
    if (check_init() != nullptr) {
        errno = EACCES;
        return nullptr;
    }
    const uint32_t u = static_cast<uint32_t>(fd);
    const uint32_t idx = u & 0xFFFFu;
    // A descriptor has 0x7F in its top byte, the generation in the next and the slot index in the
    // low 16 bits. Anything else, or an index beyond the table, is refused before the table is
    // touched.
    if (fd < 0 || (u >> 24) != 0x7F || idx >= QFC_SIO_VC_TABLE_SIZE) {
        errno = ENOTSOCK;
        return nullptr;
    }
    vc_entry_t *e = &g_vc_table[idx];
    qz_mutex_lock(&e->mutex);
    qfc_sio_vc_t *vc = e->vc;
    // Comparing the whole descriptor also checks the generation, so one left over from a closed
    // circuit fails even if its slot is in use again. The states argument is a bit mask built with
    // st().
    const bool ok = vc != nullptr && vc->sio_fd == u && (states & (1u << vc_state(vc))) != 0 &&
                    (how != LOOKUP_CONNECT || e->ref_count == 1);
    if (!ok) {
        qz_mutex_unlock(&e->mutex);
        errno = EINVAL;
        return nullptr;
    }
    // The reference keeps the circuit alive after the entry mutex is dropped, even if another
    // thread closes it meanwhile. The caller must hand it back with vc_put.
    ++e->ref_count;
    qz_mutex_unlock(&e->mutex);
    *entry = e;
    return vc;
}

// May free the circuit, so general_mutex must already be released and the circuit must not be
// touched afterwards.
void vc_put(vc_entry_t *e)
{
    qz_mutex_lock(&e->mutex);
    vc_deref_and_unlock(e);
}

// Takes one direction of the circuit for its caller (general_mutex held);
// with another caller in it, gives the mutex and the entry back and fails
// with EINVAL.
bool claim(qfc_sio_vc_t *vc, vc_entry_t *e, uint32_t *busy)
{
    if (*busy) {
        // The mutex goes first because vc_put may destroy it along with the circuit. The caller
        // has nothing left to undo and simply returns -1.
        qz_mutex_unlock(&vc->general_mutex);
        vc_put(e);
        errno = EINVAL;
        return false;
    }
    *busy = 1;
    return true;
}

constexpr uint32_t st(uint32_t s) { return 1u << s; }

// general_mutex held; the local send buffer's pending bytes go out unless a
// sender is at work.  False when the operation failed.
bool flush_local_send(qfc_sio_vc_t *vc, qfc_sio_scsireq_result_t *res);

// Books a finished send with general_mutex held. Accepted bytes are charged to the gathered bytes
// first and the rest to the caller: with 32 bytes gathered and 50 accepted, the buffer empties and
// from_caller becomes 18; with 20 accepted, 12 stay gathered and from_caller is 0.
void account_send(qfc_sio_vc_t *vc, const qfc_sio_scsireq_result_t &res, uint32_t accepted, uint32_t *from_caller)
{
    // The sequence numbers move only on these two results. Every operation carries both numbers,
    // so the next one has to start from what was really taken.
    if (res.kind == QFC_SIO_SCSIREQ_OK || res.kind == QFC_SIO_SCSIREQ_PARTIAL_WRITE) {
        ++vc->send_op_seq;
        vc->send_byte_seq += accepted;
        if (accepted > 0)
            vc->sent_since_recv = 1;
    }
    // An operation that moved nothing makes the next large write use a smaller size limit, once.
    if (accepted == 0)
        vc->send_shrink = 1;
    // Accepted bytes first empty the local buffer.
    uint32_t local = accepted < vc->local_send_buf_nbytes ? accepted : vc->local_send_buf_nbytes;
    vc->local_send_buf_start_offset += local;
    vc->local_send_buf_nbytes -= local;
    if (vc->local_send_buf_nbytes == 0) {
        std::memset(vc->local_send_buf, 0x55, sizeof vc->local_send_buf);
        vc->local_send_buf_start_offset = 0;
    }
    if (from_caller != nullptr)
        *from_caller = accepted - local;
}

bool flush_local_send(qfc_sio_vc_t *vc, qfc_sio_scsireq_result_t *res)
{
    // When a writer is at work there is nothing to do here: a large write takes the gathered bytes
    // along with its own data. That case counts as success.
    if (vc->local_send_buf_nbytes == 0 || vc->send_busy)
        return true;
    // The value 2 marks a flush, as opposed to 1 for a writer. A writer waits for a flush to end
    // but fails when it meets another writer.
    vc->send_busy = 2;
    const uint64_t op = vc->send_op_seq, bs = vc->send_byte_seq;
    uint8_t copy[QFC_SIO_VC_LOCAL_SEND_BUF_SIZE];
    const uint32_t n = vc->local_send_buf_nbytes;
    std::memcpy(copy, vc->local_send_buf + vc->local_send_buf_start_offset, n);
    // The mutex is dropped for the transfer so that the other direction can go on. The nonzero
    // send_busy keeps writers away from the buffer and the sequence numbers until the result is
    // booked.
    qz_mutex_unlock(&vc->general_mutex);
    uint32_t accepted = 0;
    int ok = qfc_sio_data_send_op(vc, 0, op, bs, copy, n, nullptr, 0, nullptr, 0, res, &accepted);
    qz_mutex_lock(&vc->general_mutex);
    vc->send_busy = 0;
    // Wakes writers that found the flush in progress. They test send_busy again under
    // general_mutex, so it is cleared first.
    qz_cond_broadcast(&vc->send_cv);
    if (ok)
        account_send(vc, *res, accepted, nullptr);
    return ok != 0;
}

// Request size from the largest of the recent (returned + pending) values.
uint32_t recv_request_size(const qfc_sio_vc_t *vc)
{
    uint32_t h = 0;
    for (uint32_t v : vc->recv_history)
        h = v > h ? v : h;
    uint32_t size = h < 2048    ? 4096
                    : h < 6144  ? 8192
                    : h < 10240 ? 16384
                    : h < 24576 ? 32768
                    : h < 40960 ? 65536
                    : h < 81920 ? 131072
                                : 262144;
    if (size > QFC_SIO_PAYLOAD_MAX)
        size = QFC_SIO_PAYLOAD_MAX;
    return size - sizeof(qfc_op_data_recv_resp_hdr_t);
}

// Nothing to wait for and a receive only moments ago: no new DATA_RECV yet.
bool recv_too_soon(const qfc_sio_vc_t *vc, uint64_t now, uint64_t quiet_ms)
{
    // The first receive is never held back, nor is one where the clock reads earlier than the last
    // receive, as the unsigned subtraction below would wrap.
    if (vc->recv_op_seq == 0 || now < vc->last_recv_ms)
        return false;
    const uint64_t since = now - vc->last_recv_ms;
    // After a send an answer is likely, so only the same or the next millisecond counts as too
    // soon. Otherwise the caller's quiet time applies, 5 ms for reads and 20 ms for polls.
    return vc->sent_since_recv ? since <= 1 : since <= quiet_ms;
}

// Books a finished receive with general_mutex held. An answer without data also uses up an
// operation number and restarts the quiet time that recv_too_soon measures; other results leave
// the numbers alone.
void account_recv(qfc_sio_vc_t *vc, const qfc_sio_scsireq_result_t &res, uint32_t got, uint32_t pend)
{
    if (res.kind == QFC_SIO_SCSIREQ_OK || res.kind == QFC_SIO_SCSIREQ_NO_DATA) {
        ++vc->recv_op_seq;
        vc->recv_byte_seq += got;
        vc->pending = pend;
        vc->last_recv_ms = qfc_sio_now_ms();
        vc->sent_since_recv = 0;
    }
}

// Opens path 0, has a circuit id assigned, logs in on it and switches to the path that the second
// login step selects. The caller holds general_mutex throughout. If the target's cached path list
// may be out of date, the list is fetched anew and the sequence repeated; on success the function
// returns with the paths open, on failure with them closed.
bool connect_sequence(qfc_sio_vc_t *vc, qfc_sio_tgt_t *tgt, uint16_t port)
{
    uint32_t fresh = 0;
    qz_mutex_lock(&tgt->dsccache_mutex);
    qz_err_t *err = qfc_sio_tgt_qfcsrv_dsccache_refresh(tgt, &fresh);
    if (err != nullptr) {
        qz_mutex_unlock(&tgt->dsccache_mutex);
        qz_log(QFC_SIO_LOG_MODULE, 4, err, "qfc_sio_connect(%s): %s", tgt->devname, qz_errstr(err));
        return false;
    }
    // Zero in fresh means that the refresh kept the stored list. Only then can a new scan help, so
    // a failure with a list just fetched is final.
    const bool from_cache = fresh == 0;
    for (int rescans = 0;; ++rescans) {
        // Target mutex held: the paths come from its cache.
        const qfc_sio_dsccache_t &dc = tgt->dsccache;
        const uint32_t n = dc.gsdev_count;
        // The path array is filled while the cache mutex is held and belongs to the circuit
        // afterwards, so a later refresh of the target's cache can't change it.
        auto *paths = static_cast<qfc_sio_vcpsm_t *>(qz_malloc_failhard(n * sizeof(qfc_sio_vcpsm_t), QZ_MTYPE_QFC));
        std::memset(paths, 0, n * sizeof(qfc_sio_vcpsm_t));
        for (uint32_t i = 0; i < n; ++i) {
            paths[i].vcpsm_state = QFC_SIO_VCPSM_STATE_AVAILABLE;
            qz_safe_strncpy(paths[i].devname, dc.dev[i].devname, sizeof paths[i].devname);
            std::memcpy(paths[i].path_id, dc.dev[i].path_id, QFC_PATH_ID_LEN);
        }
        // Copies of the server's id and name, needed after the mutex is released to check who
        // really answers.
        char cached_id[QFC_SRV_ID_LEN], cached_name[QFC_SRV_NAME_LEN];
        qz_safe_strncpy(cached_id, dc.server_id, sizeof cached_id);
        qz_safe_strncpy(cached_name, dc.server_name, sizeof cached_name);
        qz_mutex_unlock(&tgt->dsccache_mutex);

        // On a repeated attempt the circuit still has the previous array. Its paths are closed
        // before the array is exchanged, and the old array is freed only after the exchange under
        // pathmgt_mutex.
        qfc_sio_paths_close_all(vc);
        qz_mutex_lock(&vc->pathmgt_mutex);
        qfc_sio_vcpsm_t *old = vc->paths;
        vc->paths = paths;
        vc->num_paths = n;
        vc->cur_path_index = 0;
        qz_mutex_unlock(&vc->pathmgt_mutex);
        qz_free(old);
        qz_safe_strncpy(vc->server_id, cached_id, sizeof vc->server_id);
        qz_safe_strncpy(vc->server_name, cached_name, sizeof vc->server_name);

        qfc_sio_scsireq_result_t res{};
        // Names the step in progress for the failure log, so it has to be set before each
        // operation.
        const char *step = "open";
        qz_err_t *e = qfc_sio_path_open(vc, 0);
        bool ok = e == nullptr;
        if (ok) {
            qfc_sio_vc_assign_t as{};
            char sid[QFC_SRV_ID_LEN], sname[QFC_SRV_NAME_LEN];
            step = "VCID_ASSIGN";
            ok = qfc_sio_vcid_assign_op(vc, &res, &as, sid, sname) != 0;
            // The id must match exactly, while the name is compared without regard to case.
            if (ok && (std::strcmp(sid, cached_id) != 0 || strcasecmp(sname, cached_name) != 0)) {
                // Another appliance answers on these paths: the cache is stale.
                qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "qfc_sio_connect(%s): server mismatch %s/%s, %s/%s",
                       tgt->devname, sid, sname, cached_id, cached_name);
                ok = false;
            }
            if (ok) {
                // The assignment is stored in the circuit before the login steps, which get only
                // the circuit and so depend on it.
                vc->as = as;
                step = "LOGIN1_CTS";
                ok = qfc_sio_login1_cts_op(vc, port, &res) != 0;
            }
            // Path 0 carried the whole login. If the second step selects another path, that one
            // becomes current and path 0 is closed.
            uint32_t sel = 0;
            if (ok) {
                step = "LOGIN2_STC";
                ok = qfc_sio_login2_stc_op(vc, &res, &sel) != 0;
            }
            if (ok) {
                qz_mutex_lock(&vc->pathmgt_mutex);
                vc->cur_path_index = sel;
                qz_mutex_unlock(&vc->pathmgt_mutex);
                if (sel != 0)
                    qfc_sio_path_close(vc, 0);
                return true;
            }
            // The operation's result becomes an error naming the target and the device. For a
            // target that is itself a specific device, the target name is given as the device;
            // otherwise the device of path 0 is named.
            e = qfc_sio_create_scsireq_result_err(&res, tgt->is_specific_gsdev ? nullptr : tgt->devname,
                                                  tgt->is_specific_gsdev ? tgt->devname : vc->paths[0].devname, step);
        }
        qz_log(QFC_SIO_LOG_MODULE, 4, e, "qfc_sio_connect(%s): %s failed: %s", tgt->devname, step,
               e != nullptr ? qz_errstr(e) : "answer refused");
        qfc_sio_paths_close_all(vc);
        // With from_cache set, attempts run for rescans 0 up to QFC_SIO_RESCAN_MAX, which is one
        // attempt more than the number of rescans.
        if (!from_cache || rescans >= QFC_SIO_RESCAN_MAX)
            return false;
        // The mutex stays held into the next round, which copies the paths from the renewed cache
        // and then releases it.
        qz_mutex_lock(&tgt->dsccache_mutex);
        qfc_sio_tgt_qfcsrv_dsccache_set_invalid(tgt);
        err = qfc_sio_tgt_qfcsrv_dsccache_refresh(tgt, &fresh);
        if (err != nullptr) {
            qz_mutex_unlock(&tgt->dsccache_mutex);
            return false;
        }
    }
}

// The RPC client's hooks: socket addresses in, the circuit calls out.
int xport_tgt_name(const struct sockaddr *addr, char *buf, size_t size)
{
    if (addr->sa_family != AF_INET)
        return -1;
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    // The address goes on in network order, and the result changes meaning: 1 for found becomes 0,
    // and 0 becomes -1.
    return qfc_sio_tgt_get_qfc_qzr_name(in->sin_addr.s_addr, buf, size) ? 0 : -1;
}

int xport_create_connect(const struct sockaddr *addr)
{
    if (addr->sa_family != AF_INET) {
        errno = EHOSTUNREACH;
        return -1;
    }
    const auto *in = reinterpret_cast<const sockaddr_in *>(addr);
    int fd = qfc_sio_vc_create();
    if (fd < 0)
        return -1;
    if (qfc_sio_vc_connect(fd, ntohl(in->sin_addr.s_addr), ntohs(in->sin_port)) != 0) {
        // Closing the unused descriptor may change errno, so the reason for the failed connect is
        // kept and put back.
        const int e = errno;
        (void)qfc_sio_vc_close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

const clnt_async_qfc_ops_t g_xport = {xport_tgt_name,   xport_create_connect, qfc_sio_vc_close,      qfc_sio_vc_read,
                                      qfc_sio_vc_write, qfc_sio_vc_poll_input, qfc_sio_get_sizes};

// The same calls as the runtime's eight callbacks (addresses as sockaddr_in).
uint32_t ct_addr(const void *addr)
{
    const auto *in = static_cast<const sockaddr_in *>(addr);
    return in != nullptr && in->sin_family == AF_INET ? ntohl(in->sin_addr.s_addr) : 0;
}
void ct_get_sizes(u_int *a, u_int *b, u_int *c, u_int *d)
{
    uint32_t w, x, y, z;
    qfc_sio_get_sizes(&w, &x, &y, &z);
    *a = w, *b = x, *c = y, *d = z;
}
int ct_is_tgt_v4addr(const void *addr) { return qfc_sio_is_tgt_v4addr(ct_addr(addr)); }
int ct_fd_in_range(int fd) { return qfc_sio_fd_in_range(fd); }
int ct_vc_connect(int fd, const void *addr, int port)
{
    return qfc_sio_vc_connect(fd, ct_addr(addr), static_cast<uint16_t>(port));
}
int ct_vc_read(int fd, void *buf, int len, int wait, void *staging, u_int size)
{
    // A negative length is refused before the cast, which would turn it into a huge size. A
    // negative wait counts as no wait.
    return len < 0 ? (errno = EINVAL, -1)
                   : qfc_sio_vc_read(fd, buf, static_cast<size_t>(len), static_cast<uint32_t>(wait > 0 ? wait : 0),
                                     static_cast<uint8_t *>(staging), size);
}
int ct_vc_write(int fd, const void *buf, int len, int wait, void *staging, u_int size)
{
    return len < 0 ? (errno = EINVAL, -1)
                   : qfc_sio_vc_write(fd, buf, static_cast<size_t>(len), static_cast<uint32_t>(wait > 0 ? wait : 0),
                                      static_cast<uint8_t *>(staging), size);
}
const ct_custom_xport_t g_ct = {ct_get_sizes, ct_is_tgt_v4addr, ct_fd_in_range, qfc_sio_vc_create,
                                ct_vc_connect, ct_vc_read,       ct_vc_write,    qfc_sio_vc_close};

void module_start() { qfc_sio_init(); }
void module_stop() { qfc_sio_shutdown(); }
const qz_init_module_t g_module = {"qfc_sio", module_start, module_stop};
// The runtime starts the transport last and stops it first.
[[maybe_unused]] const int g_registered = qz_init_register_module(&g_module);

}  // namespace

const char *qfc_sio_host_name(void) { return g_host; }
const char *qfc_sio_pid_text(void) { return g_pid; }
int qfc_sio_init_state(void) { return g_state.load(); }

void qfc_sio_init(void)
{
    // A second start does nothing, and neither does one after a failed start: shutdown must reset
    // the state before init tries again.
    if (g_state.load() != QFC_SIO_INIT_STATE_NOT_INITIALIZED)
        return;
    QZ_ASSERT(g_tgt_table == nullptr && g_vc_table == nullptr);
    if (!qfc_sio_plat_init(g_host, sizeof g_host, g_pid, sizeof g_pid)) {
        qz_log(QFC_SIO_LOG_MODULE, 3, nullptr, "qfc_sio_plat_init() FAILED. gethostname errno %d", errno);
        g_state.store(QFC_SIO_INIT_STATE_INIT_FAILED);
        return;
    }
    static_assert(QFC_SIO_PAYLOAD_MAX > 1104);
    g_vc_table = static_cast<vc_entry_t *>(
        qz_malloc_failhard(QFC_SIO_VC_TABLE_SIZE * sizeof(vc_entry_t), QZ_MTYPE_QFC));
    std::memset(static_cast<void *>(g_vc_table), 0, QFC_SIO_VC_TABLE_SIZE * sizeof(vc_entry_t));
    g_tgt_table = static_cast<tgt_entry_t *>(
        qz_malloc_failhard(QFC_SIO_TGT_TABLE_SIZE * sizeof(tgt_entry_t), QZ_MTYPE_QFC));
    std::memset(static_cast<void *>(g_tgt_table), 0, QFC_SIO_TGT_TABLE_SIZE * sizeof(tgt_entry_t));
    qz_mutex_init(&g_tgt_mutex, "QFC_SIO tgt_table mutex");
    for (uint32_t i = 0; i < QFC_SIO_VC_TABLE_SIZE; ++i)
        qz_mutex_init(&g_vc_table[i].mutex, "QFC_SIO vc mutex");
    qfc_sio_pad_block_init();
    // The state is published after the tables and mutexes are ready and before the hooks are
    // installed, because calls arriving through the hooks are refused in any other state.
    g_state.store(QFC_SIO_INIT_STATE_INITIALIZED);
    clnt_async_set_qfc_ops(&g_xport);
    (void)Ct_custom_xport_init(&g_ct);
}

// Tears everything down without taking the entry mutexes or looking at reference counts, so calls
// on circuits must have ended before this runs.
void qfc_sio_shutdown(void)
{
    const int s = g_state.load();
    if (s == QFC_SIO_INIT_STATE_NOT_INITIALIZED)
        return;
    if (s == QFC_SIO_INIT_STATE_INIT_FAILED) {
        g_state.store(QFC_SIO_INIT_STATE_NOT_INITIALIZED);
        return;
    }
    // The hooks go first, so the RPC client and the runtime start no new circuits while the tables
    // are taken apart.
    clnt_async_set_qfc_ops(nullptr);
    (void)Ct_custom_xport_init(nullptr);
    for (uint32_t i = 0; i < QFC_SIO_VC_TABLE_SIZE; ++i) {
        vc_entry_t *e = &g_vc_table[i];
        if (qfc_sio_vc_t *vc = e->vc) {
            // Only a connected circuit has a session to end at the other side. The result is
            // ignored, as the circuit is freed either way.
            if (vc_state(vc) == QFC_SIO_VC_STATE_CONNECTED) {
                qfc_sio_scsireq_result_t res;
                (void)qfc_sio_vc_shutdown_op(vc, &res);
            }
            e->vc = nullptr;
            vc_free(vc);
        }
        qz_mutex_destroy(&e->mutex);
    }
    // Targets go after the circuits, because freeing a circuit gives back its target reference
    // through this table. What remains here is held by registrations and is freed whatever its
    // count.
    for (uint32_t i = 0; i < QFC_SIO_TGT_TABLE_SIZE; ++i) {
        if (qfc_sio_tgt_t *t = g_tgt_table[i].tgt) {
            qz_mutex_destroy(&t->dsccache_mutex);
            qfc_sio_tgt_qfcsrv_dsccache_free(t);
            qz_free(t);
        }
    }
    qz_free(g_vc_table);
    qz_free(g_tgt_table);
    g_vc_table = nullptr;
    g_tgt_table = nullptr;
    qz_mutex_destroy(&g_tgt_mutex);
    qz_noop();
    g_state.store(QFC_SIO_INIT_STATE_NOT_INITIALIZED);
}

// Registers a target by name and returns its pseudo address. Names that differ only in case share
// one slot, and every successful call adds a reference. On failure the reference is given back and
// pseudo_addr is not written.
qz_err_t *qfc_sio_tgt_register(const char *target, qz_uint32_t *pseudo_addr)
{
    if (qz_err_t *e = check_init())
        return e;
    if (target == nullptr || pseudo_addr == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "TGT register, no name");
    const bool specific = qfc_sio_plat_gsdev_name_valid(target);
    const size_t len = std::strlen(target);
    // A specific device name may have at most 31 characters and any other target name 255.
    if (len > (specific ? 31u : 255u))
        return qz_err_fmt(QZ_ERR_NOMEM, "TGT register, devname %s too long (%d)", target, 255);
    qz_mutex_lock(&g_tgt_mutex);
    uint32_t idx = QFC_SIO_TGT_TABLE_SIZE;
    for (uint32_t i = 0; i < QFC_SIO_TGT_TABLE_SIZE; ++i) {
        tgt_entry_t *e = &g_tgt_table[i];
        if (e->tgt != nullptr && strcasecmp(e->tgt->devname, target) == 0) {
            QZ_ASSERT(e->tgt->is_specific_gsdev == static_cast<uint32_t>(specific));
            ++e->ref_count;
            idx = i;
            break;
        }
    }
    if (idx == QFC_SIO_TGT_TABLE_SIZE) {
        // The search covers the whole table once from a moving start. With start 3 it tries 3, 4
        // and so on, wraps to 0 and ends at 2.
        const uint64_t start = g_tgt_next.fetch_add(1);
        for (uint32_t i = 0; i < QFC_SIO_TGT_TABLE_SIZE; ++i) {
            const uint32_t k = static_cast<uint32_t>((start + i) % QFC_SIO_TGT_TABLE_SIZE);
            if (g_tgt_table[k].tgt == nullptr) {
                idx = k;
                break;
            }
        }
        if (idx == QFC_SIO_TGT_TABLE_SIZE) {
            qz_mutex_unlock(&g_tgt_mutex);
            return qz_err_fmt(QZ_ERR_SYSTEM, "QFC_SIO tgt table full");
        }
        tgt_entry_t *e = &g_tgt_table[idx];
        auto *t = static_cast<qfc_sio_tgt_t *>(qz_malloc_failhard(sizeof(qfc_sio_tgt_t), QZ_MTYPE_QFC));
        std::memset(static_cast<void *>(t), 0, sizeof *t);
        qz_safe_strncpy(t->devname, target, sizeof t->devname);
        t->is_specific_gsdev = specific;
        // With generation 3 and slot 5 this gives 0x7F830005, or 127.131.0.5. The 0x80 bit sets it
        // apart from ordinary loopback addresses such as 127.0.0.1.
        t->pseudo_ipv4_addr = (127u << 24) | ((0x80u | e->generation) << 16) | idx;
        qz_mutex_init(&t->dsccache_mutex, "QFC_SIO tgt dsccache mutex");
        t->dsccache.invalid = 1;
        e->tgt = t;
        e->ref_count = 1;
    }
    qfc_sio_tgt_t *t = g_tgt_table[idx].tgt;
    qz_mutex_unlock(&g_tgt_mutex);

    // The table mutex is already released, so other lookups need not wait for the refresh. The
    // reference taken above keeps the target alive meanwhile.
    qz_mutex_lock(&t->dsccache_mutex);
    qz_err_t *err = qfc_sio_tgt_qfcsrv_dsccache_refresh(t, nullptr);
    qz_mutex_unlock(&t->dsccache_mutex);
    if (err != nullptr) {
        qz_mutex_lock(&g_tgt_mutex);
        // Drops just this call's reference. A new target disappears with it, while one registered
        // earlier stays for its other users.
        tgt_deref_locked(idx);
        qz_mutex_unlock(&g_tgt_mutex);
        return err;
    }
    *pseudo_addr = t->pseudo_ipv4_addr;
    return nullptr;
}

qz_bool_t qfc_sio_is_tgt_registered(const char *target)
{
    if (check_init() != nullptr || target == nullptr)
        return 0;
    const size_t len = std::strlen(target);
    if (len > (qfc_sio_plat_gsdev_name_valid(target) ? 31u : 255u))
        return 0;
    qz_mutex_lock(&g_tgt_mutex);
    bool found = false;
    for (uint32_t i = 0; i < QFC_SIO_TGT_TABLE_SIZE && !found; ++i)
        found = g_tgt_table[i].tgt != nullptr && strcasecmp(g_tgt_table[i].tgt->devname, target) == 0;
    qz_mutex_unlock(&g_tgt_mutex);
    return found;
}

// Takes the address in network order and returns 1 if it names a current target. A null name or
// zero size makes it a plain test.
int qfc_sio_tgt_get_qfc_qzr_name(qz_uint32_t addr_net, char *name, size_t size)
{
    if (check_init() != nullptr)
        return 0;
    const uint32_t addr = ntohl(addr_net);
    if (!qfc_sio_is_tgt_v4addr(addr) || tgt_index(addr) >= QFC_SIO_TGT_TABLE_SIZE)
        return 0;
    qz_mutex_lock(&g_tgt_mutex);
    const tgt_entry_t *e = &g_tgt_table[tgt_index(addr)];
    // The slot may hold a later target, so the generation in the address must match as well.
    qfc_sio_tgt_t *t = e->tgt != nullptr && e->generation == tgt_generation(addr) ? e->tgt : nullptr;
    if (t != nullptr)
        QZ_ASSERT(t->pseudo_ipv4_addr == addr);
    qz_mutex_unlock(&g_tgt_mutex);
    if (t == nullptr)
        return 0;
    if (name != nullptr && size > 0) {
        qz_mutex_lock(&t->dsccache_mutex);
        qz_safe_strncpy(name, t->dsccache.server_name, size < QFC_SRV_NAME_LEN ? size : QFC_SRV_NAME_LEN);
        qz_mutex_unlock(&t->dsccache_mutex);
    }
    return 1;
}

void qfc_sio_get_sizes(uint32_t *a, uint32_t *b, uint32_t *c, uint32_t *d)
{
    *a = sizeof(qfc_op_data_send_req_hdr_t) + QFC_SIO_VC_LOCAL_SEND_BUF_SIZE;
    *b = QFC_LUN_BLOCK_SIZE;
    *c = sizeof(qfc_op_data_recv_resp_hdr_t);
    *d = QFC_LUN_BLOCK_SIZE;
}

bool qfc_sio_is_tgt_v4addr(uint32_t addr) { return (addr >> 24) == 127 && ((addr >> 16) & 0x80u) != 0; }

// The cast to unsigned also sorts out negative values: -1 has 0xFF in its top byte, not 0x7F.
bool qfc_sio_fd_in_range(int fd) { return (static_cast<uint32_t>(fd) >> 24) == 0x7F; }

// Reserves a slot and returns a descriptor for a circuit that is not yet connected. ENOMEM means
// that every slot was found in use.
int qfc_sio_vc_create(void)
{
    if (check_init() != nullptr) {
        errno = EACCES;
        return -1;
    }
    const uint64_t start = g_vc_next.fetch_add(1);
    for (uint32_t i = 0; i < QFC_SIO_VC_TABLE_SIZE; ++i) {
        const uint32_t idx = static_cast<uint32_t>((start + i) % QFC_SIO_VC_TABLE_SIZE);
        vc_entry_t *e = &g_vc_table[idx];
        qz_mutex_lock(&e->mutex);
        if (e->vc != nullptr || e->ref_count != 0) {
            qz_mutex_unlock(&e->mutex);
            continue;
        }
        auto *vc = static_cast<qfc_sio_vc_t *>(qz_malloc_failhard(sizeof(qfc_sio_vc_t), QZ_MTYPE_QFC));
        std::memset(static_cast<void *>(vc), 0, sizeof *vc);
        // Slot 7 at generation 2 gives 0x7F020007. The top byte keeps the value positive as an
        // int, so it can't be mistaken for the -1 of a failure.
        vc->sio_fd = 0x7F000000u | (uint32_t{e->generation} << 16) | idx;
        set_vc_state(vc, QFC_SIO_VC_STATE_CREATED);
        std::memset(vc->local_send_buf, 0x55, sizeof vc->local_send_buf);
        qz_mutex_init(&vc->general_mutex, "VC general_mutex");
        qz_mutex_init(&vc->pathmgt_mutex, "VC pathmgt_mutex");
        qz_cond_init(&vc->send_cv, "VC send_cv");
        e->vc = vc;
        e->ref_count = 1;
        const int fd = static_cast<int>(vc->sio_fd);
        qz_mutex_unlock(&e->mutex);
        return fd;
    }
    errno = ENOMEM;
    return -1;
}

// Takes address and port in host order. A circuit gets one connect sequence: once it has run, the
// state is no longer CREATED, so after a failure the descriptor can only be closed.
int qfc_sio_vc_connect(int fd, uint32_t addr, uint16_t port)
{
    if (check_init() != nullptr) {
        errno = EACCES;
        return -1;
    }
    if (!qfc_sio_is_tgt_v4addr(addr) || tgt_index(addr) >= QFC_SIO_TGT_TABLE_SIZE) {
        errno = EHOSTUNREACH;
        return -1;
    }
    vc_entry_t *e = nullptr;
    // LOOKUP_CONNECT requires that only the creator's reference exists, so two connects on one
    // descriptor can't run side by side; the later one gets EINVAL.
    qfc_sio_vc_t *vc = vc_lookup(fd, st(QFC_SIO_VC_STATE_CREATED), LOOKUP_CONNECT, &e);
    if (vc == nullptr)
        return -1;
    qz_mutex_lock(&g_tgt_mutex);
    tgt_entry_t *te = &g_tgt_table[tgt_index(addr)];
    qfc_sio_tgt_t *t = te->tgt != nullptr && te->tgt->pseudo_ipv4_addr == addr ? te->tgt : nullptr;
    // This reference passes to the circuit when the address is stored below, and vc_free gives it
    // back. It is taken under the table mutex so that the target can't vanish between the check
    // and its use.
    if (t != nullptr)
        ++te->ref_count;
    qz_mutex_unlock(&g_tgt_mutex);
    if (t == nullptr) {
        // The circuit is still in its created state, so a connect to another address remains
        // possible. errno is set after vc_put so that nothing overwrites it.
        vc_put(e);
        errno = EHOSTUNREACH;
        return -1;
    }
    qz_mutex_lock(&vc->general_mutex);
    vc->tgt_pseudo_ipv4_addr = addr;
    vc->tgt = t;
    const bool ok = connect_sequence(vc, t, port);
    set_vc_state(vc, ok ? QFC_SIO_VC_STATE_CONNECTED : QFC_SIO_VC_STATE_CONNECT_FAILED);
    qz_mutex_unlock(&vc->general_mutex);
    vc_put(e);
    if (!ok) {
        errno = EHOSTUNREACH;
        return -1;
    }
    return 0;
}

// Returns how many of the caller's bytes were taken, which can be fewer than asked. Taken bytes
// may still be waiting in the local buffer, so a failure to send them shows up only in a later
// call.
int qfc_sio_vc_write(int fd, const void *buf, size_t len, uint32_t wait, uint8_t *staging, size_t staging_size)
{
    vc_entry_t *e = nullptr;
    qfc_sio_vc_t *vc = vc_lookup(fd, st(QFC_SIO_VC_STATE_CONNECTED), LOOKUP_ANY, &e);
    if (vc == nullptr) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "%s:%d: sio_fd=%d, write_errno=%d", __func__, __LINE__, fd, errno);
        return -1;
    }
    if (len == 0) {
        vc_put(e);
        return 0;
    }
    qz_mutex_lock(&vc->general_mutex);
    // A reader's flush of the gathered bytes is not a second writer.
    while (vc->send_busy == 2)
        qz_cond_wait(&vc->send_cv, &vc->general_mutex);
    if (!claim(vc, e, &vc->send_busy))
        return -1;
    // The count is returned as an int, so a larger request is cut to what an int can hold.
    const uint32_t want = len > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(len);
    int ret;
    const uint32_t pend = vc->local_send_buf_nbytes;
    // A write of at most 32 bytes is only gathered, provided it fits behind the bytes already
    // there. A 4-byte write followed by a 28-byte one leaves 32 bytes pending, which the next
    // large write sends ahead of its own data.
    if (want <= 32 && vc->local_send_buf_start_offset + pend + want <= QFC_SIO_VC_LOCAL_SEND_BUF_SIZE) {
        // Record marks and short headers wait for the next operation.
        std::memcpy(vc->local_send_buf + vc->local_send_buf_start_offset + pend, buf, want);
        vc->local_send_buf_nbytes += want;
        ret = static_cast<int>(want);
    } else {
        uint32_t limit = QFC_SIO_PAYLOAD_MAX - sizeof(qfc_op_data_send_req_hdr_t);
        if (vc->send_shrink) {
            vc->send_shrink = 0;
            limit = limit < QFC_SIO_SEND_SHRINK_MAX ? limit : QFC_SIO_SEND_SHRINK_MAX;
        }
        // Gathered bytes come first and count toward the limit. With 32 pending and a limit of
        // 1000, at most 968 bytes of the caller's are sent; the comparison with pend keeps the
        // subtraction from wrapping.
        const uint32_t from_caller = pend >= limit ? 0 : (want < limit - pend ? want : limit - pend);
        uint8_t *local = vc->local_send_buf + vc->local_send_buf_start_offset;
        // Both sequence numbers are read before the mutex is dropped. As send_busy is set, no
        // other send can move them until this one is booked.
        const uint64_t op = vc->send_op_seq, bs = vc->send_byte_seq;
        qz_mutex_unlock(&vc->general_mutex);
        qfc_sio_scsireq_result_t res{};
        uint32_t accepted = 0;
        // The local buffer is the writer's alone while send_busy is set.
        int ok = qfc_sio_data_send_op(vc, qfc_sio_get_wait_class(wait), op, bs, local, pend, buf, from_caller,
                                      staging, staging_size, &res, &accepted);
        qz_mutex_lock(&vc->general_mutex);
        if (!ok) {
            ret = -1;
        } else {
            uint32_t caller_sent = 0;
            account_send(vc, res, accepted, &caller_sent);
            ret = static_cast<int>(caller_sent);
            if (caller_sent == 0) {
                // Nothing of the caller's went out: gather what fits.
                uint32_t &start = vc->local_send_buf_start_offset;
                uint32_t &n = vc->local_send_buf_nbytes;
                // Unsent bytes that reach the end of the buffer are moved to its start, so that
                // the space freed in front of them can be used.
                if (n > 0 && start + n == QFC_SIO_VC_LOCAL_SEND_BUF_SIZE) {
                    std::memmove(vc->local_send_buf, vc->local_send_buf + start, n);
                    start = 0;
                }
                // If the buffer is full even now, the room is 0 and the write returns 0, meaning
                // that none of the caller's bytes were taken.
                const uint32_t room = QFC_SIO_VC_LOCAL_SEND_BUF_SIZE - (start + n);
                const uint32_t take = want < room ? want : room;
                std::memcpy(vc->local_send_buf + start + n, buf, take);
                n += take;
                ret = static_cast<int>(take);
            }
        }
    }
    vc->send_busy = 0;
    qz_mutex_unlock(&vc->general_mutex);
    vc_put(e);
    if (ret < 0) {
        qz_log(QFC_SIO_LOG_MODULE, 4, nullptr, "%s:%d: write_errno=%d", __func__, __LINE__, EINVAL);
        errno = EINVAL;
    }
    return ret;
}

// Serves data already received first and asks the other side only for the rest. A return of 0 can
// mean that no data has arrived yet.
int qfc_sio_vc_read(int fd, void *buf, size_t len, uint32_t wait, uint8_t *staging, size_t staging_size)
{
    vc_entry_t *e = nullptr;
    qfc_sio_vc_t *vc = vc_lookup(fd, st(QFC_SIO_VC_STATE_CONNECTED), LOOKUP_ANY, &e);
    if (vc == nullptr)
        return -1;
    if (len == 0) {
        vc_put(e);
        return 0;
    }
    qz_mutex_lock(&vc->general_mutex);
    if (!claim(vc, e, &vc->recv_busy))
        return -1;
    const uint32_t want = len > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(len);
    int ret = 0;
    qfc_sio_scsireq_result_t res{};
    // Gathered request bytes must go out before waiting for an answer, because the other side
    // can't reply to what it hasn't received.
    if (!flush_local_send(vc, &res)) {
        ret = -1;
    } else {
        uint32_t copied = vc->local_recv_buf_nbytes < want ? vc->local_recv_buf_nbytes : want;
        if (copied > 0) {
            std::memcpy(buf, vc->local_recv_buf + vc->local_recv_buf_start_offset, copied);
            vc->local_recv_buf_start_offset += copied;
            vc->local_recv_buf_nbytes -= copied;
            if (vc->local_recv_buf_nbytes == 0)
                vc->local_recv_buf_start_offset = 0;
        }
        // If 100 bytes are wanted, 40 are at hand and nothing is pending, the 40 are returned at
        // once. With 60 more pending, another receive is made to fill the request.
        if (copied == want || (copied > 0 && vc->pending == 0)) {
            ret = static_cast<int>(copied);
        } else if (copied == 0 && wait == 0 && vc->pending == 0 && recv_too_soon(vc, qfc_sio_now_ms(), 5)) {
            ret = 0;
        } else {
            uint32_t req = recv_request_size(vc);
            req = req < want - copied ? req : want - copied;
            // Once some bytes are in hand the receive must not wait for more, so it runs with wait
            // class 0.
            const uint32_t wc = copied == 0 ? qfc_sio_get_wait_class(wait) : 0;
            const uint64_t op = vc->recv_op_seq, bs = vc->recv_byte_seq;
            qz_mutex_unlock(&vc->general_mutex);
            uint32_t got = 0, pend = 0;
            // New data is placed right behind the bytes copied from the local buffer, which keeps
            // the stream in order; the request size was cut to the space left.
            int ok = qfc_sio_data_recv_op(vc, wc, op, bs, static_cast<uint8_t *>(buf) + copied, req, staging,
                                          staging_size, &res, &got, vc->recv_history, &pend);
            qz_mutex_lock(&vc->general_mutex);
            if (!ok) {
                ret = -1;
            } else {
                account_recv(vc, res, got, pend);
                ret = static_cast<int>(copied + got);
            }
        }
    }
    vc->recv_busy = 0;
    qz_mutex_unlock(&vc->general_mutex);
    vc_put(e);
    if (ret < 0)
        errno = EINVAL;
    return ret;
}

// Returns the number of descriptors with a flag set, 0 when the time is up, or -1 with errno.
// Having no way to ask about input alone, it receives data into the circuit's local buffer, where
// the next read finds it. A zero or negative timeout makes a single pass.
int qfc_sio_vc_poll_input(const int *fds, int count, int timeout_ms, int *flags)
{
    if (check_init() != nullptr) {
        errno = EACCES;
        return -1;
    }
    QZ_ASSERT(count > 0);
    for (int i = 0; i < count; ++i)
        QZ_ASSERT(qfc_sio_fd_in_range(fds[i]));
    const uint64_t start = qfc_sio_now_ms();
    for (int pass = 0;; ++pass) {
        int ready = 0;
        const uint64_t now = qfc_sio_now_ms();
        const uint64_t elapsed = now > start ? now - start : 0;
        for (int i = 0; i < count; ++i) {
            flags[i] = 0;
            if ((static_cast<uint32_t>(fds[i]) & 0xFFFFu) >= QFC_SIO_VC_TABLE_SIZE) {
                errno = EBADF;
                return -1;
            }
            vc_entry_t *e = nullptr;
            qfc_sio_vc_t *vc = vc_lookup(fds[i], st(QFC_SIO_VC_STATE_CONNECTED), LOOKUP_ANY, &e);
            if (vc == nullptr) {
                // ENOTSOCK from the lookup becomes EBADF and every other reason EINVAL. Earlier
                // circuits in the list have already given back their references by then.
                errno = errno == ENOTSOCK ? EBADF : EINVAL;
                return -1;
            }
            qz_mutex_lock(&vc->general_mutex);
            qfc_sio_scsireq_result_t res{};
            bool failed = !flush_local_send(vc, &res);
            // A failed flush also counts as ready, so that the caller goes on to read instead of
            // waiting out its timeout.
            if (failed || vc->local_recv_buf_nbytes > 0 || vc->pending > 0) {
                // A circuit with a reader at work is passed over, since that reader owns the
                // receive direction. The quiet time holds back only polls with a zero timeout.
                flags[i] = 1;
            } else if (!vc->recv_busy && !(timeout_ms == 0 && recv_too_soon(vc, now, 20))) {
                uint32_t wc;
                // With several descriptors a wait on one would delay the others, so the first
                // three passes ask without waiting and later ones use class 2. A single descriptor
                // may wait for the time left: with a timeout of 1000 ms and 200 ms gone, the class
                // for 800 ms is used.
                if (count > 1)
                    wc = pass >= 3 ? 2 : 0;
                else
                    wc = elapsed < static_cast<uint64_t>(timeout_ms > 0 ? timeout_ms : 0)
                             ? qfc_sio_get_wait_class(static_cast<uint32_t>(timeout_ms - elapsed))
                             : 0;
                // Keeps readers off the local receive buffer while the mutex is dropped. The
                // buffer is empty at this point, so the transfer can fill it from the start.
                vc->recv_busy = 1;
                const uint64_t op = vc->recv_op_seq, bs = vc->recv_byte_seq;
                qz_mutex_unlock(&vc->general_mutex);
                uint32_t got = 0, pend = 0;
                int ok = qfc_sio_data_recv_op(vc, wc, op, bs, vc->local_recv_buf, QFC_SIO_VC_LOCAL_RECV_BUF_SIZE,
                                              nullptr, 0, &res, &got, vc->recv_history, &pend);
                qz_mutex_lock(&vc->general_mutex);
                vc->recv_busy = 0;
                if (!ok) {
                    flags[i] = 1;  // the next read reports it
                } else {
                    account_recv(vc, res, got, pend);
                    vc->local_recv_buf_start_offset = 0;
                    vc->local_recv_buf_nbytes = got;
                    if (got > 0 || pend > 0)
                        flags[i] = 1;
                }
            }
            qz_mutex_unlock(&vc->general_mutex);
            vc_put(e);
            ready += flags[i];
        }
        if (ready > 0)
            return ready;
        if (timeout_ms <= 0)
            return 0;
        const uint64_t after = qfc_sio_now_ms();
        if (after > start && after - start > static_cast<uint64_t>(timeout_ms))
            return 0;
        // The appliance holds a DATA_RECV by its wait class; one that answers
        // at once is not asked again within the same millisecond.
        usleep(1000);
    }
}

// Ends the session, closes the paths and gives up the descriptor. The circuit's memory is freed
// here only if no other call is still using it; otherwise the last vc_put does it.
int qfc_sio_vc_close(int fd)
{
    vc_entry_t *e = nullptr;
    const uint32_t any = st(1) | st(2) | st(3) | st(4) | st(5);
    qfc_sio_vc_t *vc = vc_lookup(fd, any, LOOKUP_ANY, &e);
    if (vc == nullptr)
        return -1;
    qz_mutex_lock(&vc->general_mutex);
    // A circuit that was never connected, or whose connect failed, has no session to end.
    if (vc_state(vc) == QFC_SIO_VC_STATE_CONNECTED) {
        qfc_sio_scsireq_result_t res;
        (void)qfc_sio_vc_shutdown_op(vc, &res);
    }
    set_vc_state(vc, QFC_SIO_VC_STATE_CLOSING);
    qfc_sio_paths_close_all(vc);
    set_vc_state(vc, QFC_SIO_VC_STATE_CLOSED);
    // general_mutex is released before the references go, because the last one to go destroys it.
    qz_mutex_unlock(&vc->general_mutex);
    // The caller's reference and the creator's.
    qz_mutex_lock(&e->mutex);
    QZ_ASSERT(e->ref_count >= 2);
    // This can't reach zero, as the assertion guarantees two references. The second drop goes
    // through vc_deref_and_unlock, which frees the circuit when it was the last.
    --e->ref_count;
    vc_deref_and_unlock(e);
    return 0;
}
