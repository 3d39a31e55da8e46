// Private record of the asynchronous RPC client, shared by its source files
// (its tests look inside only through clnt_async_test_hooks.h).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/qz_atomic.h"
#include "runtime/qz_list.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_pool.h"
#include "rpc/clnt_async.h"
#include "rpc/clnt_async_test_hooks.h"

enum { CAT_STATE_OPEN = 1, CAT_STATE_CLOSING = 2 };
enum { CAT_NBUCKETS = 16 };
enum { CAT_LOG_MODULE = 4 };  // the RPC layer
enum { CAT_MTYPE_JOB_POOL = 19 };  // memory type of the RPC layer's allocations

struct cat_t;

// A named runtime mutex that std::lock_guard and condition_variable_any take.
struct cat_named_mutex {
    qz_mutex_t m;
    explicit cat_named_mutex(const char *name) { qz_mutex_init(&m, name); }
    ~cat_named_mutex() { qz_mutex_destroy(&m); }
    cat_named_mutex(const cat_named_mutex &) = delete;
    cat_named_mutex &operator=(const cat_named_mutex &) = delete;
    void lock() { qz_mutex_lock(&m); }
    void unlock() { qz_mutex_unlock(&m); }
};

struct cat_spinlock {
    qz_spinlock_t s;
    cat_spinlock() { pthread_spin_init(&s, PTHREAD_PROCESS_PRIVATE); }
    ~cat_spinlock() { pthread_spin_destroy(&s); }
    cat_spinlock(const cat_spinlock &) = delete;
    cat_spinlock &operator=(const cat_spinlock &) = delete;
    void lock() { qz_spinlock_lock(&s); }
    void unlock() { qz_spinlock_unlock(&s); }
};

using cat_guard = std::lock_guard<cat_named_mutex>;

struct qz_rpc_job_t {
    dl_elem_t link;         // bucket list
    uint32_t proc;
    xdrproc_t xdr_args;
    void *args;
    xdrproc_t xdr_res;
    void *res;
    clnt_async_cb_t cb;
    void *cb_arg;
    uint32_t xid;
    uint64_t submit_ns;
    uint64_t timeout_ns;    // the RPC time-out when it was sent
    AUTH *auth;             // the credential it was sent with
};

using cat_job_list_t = dl_list_t;

inline qz_rpc_job_t *cat_job_of(dl_elem_t *e) { return e ? DL_ENTRY(e, qz_rpc_job_t, link) : nullptr; }

// The transport under the record stream: a plain socket, a TLS session
// over it, or (registered by its layer) a Fibre-Channel virtual circuit.
struct cat_socket_ops_t {
    void (*free_state)(cat_t *cat);
    ssize_t (*read)(cat_t *cat, void *buf, size_t len);
    // Writes the whole buffer or fails (-1) with the error recorded; `*sent`
    // tells how much of it went out.
    ssize_t (*write)(cat_t *cat, const void *buf, size_t len, size_t *sent);
    // Bytes the state has already taken off the socket (decrypted TLS data).
    int (*pending)(cat_t *cat);
    // Waits for `events` until `deadline_ns` (runtime clock): 1 ready, 0
    // not, -1 with errno.
    int (*wait)(cat_t *cat, short events, uint64_t deadline_ns);
    // Closes the descriptor (0, or -1 with errno).
    int (*close)(cat_t *cat);
    // Room a transport keeps before and after the send and receive buffers
    // for its own headers (0 for sockets).
    uint32_t send_staging[2];
    uint32_t recv_staging[2];
    // Writes the bytes of the pieces in order, as `write` does; null when
    // the transport needs a call's record in one buffer.
    ssize_t (*writev)(cat_t *cat, const struct iovec *iov, int n, size_t *sent);
};

// The stream's only call upward: when a wait of the stream gives up, and
// where its failures go.  The job layer fills it in when it takes the
// stream; the stream reaches jobs, buckets and the sticky error only
// through it.
struct cat_give_up_policy_t {
    // Some reply has waited longer than the time-out it was sent with.
    bool (*overdue)(void *ctx);
    // The reader, idle at a record boundary, has nothing to wait for (sets
    // cat_read_idle when so).
    bool (*idle_stop)(void *ctx);
    // Records the connection's error, unless one stands already.
    void (*fail)(void *ctx, enum clnt_stat status, int detail);
    void *ctx;
};

struct cat_t {
    int cat_sock = -1;
    struct sockaddr_in6 cat_addr{};        // 28 bytes: IPv4 or IPv6 form
    std::atomic<uint64_t> cat_timeout{0};  // ns
    std::atomic<bool> cat_timeout_varied{false};  // changed since creation: jobs may differ
    uint32_t cat_max_jobs = 0;

    // Call header: xid, CALL, RPC version 2, program, version.  The xid word
    // lives apart as the little-endian reading of its network-order bytes.
    uint8_t cat_call_hdr[24]{};
    uint32_t cat_call_hdr_len = 0;
    std::atomic<uint32_t> cat_xid_word{0};

    std::atomic<uint64_t> cat_send_start{0};
    cat_named_mutex cat_send_mutex{"cat_send_mutex"};
    std::vector<char> cat_send_buf;        // one whole call record, inside the transport's room
    // Room the transport keeps free before and after the send record and
    // the receive buffers (read-ahead, reply record), where it lays its
    // headers and padding out around bytes it moves in place; 0 for sockets.
    uint32_t cat_send_room[2]{};
    uint32_t cat_recv_room[2]{};
    std::atomic<bool> cat_send_torn{false};  // a record was cut short: set under cat_send_mutex
    size_t cat_send_max = 0;

    std::atomic<uint32_t> cat_state{CAT_STATE_OPEN};
    struct rpc_err cat_err{};              // sticky connection error
    cat_named_mutex cat_mutex{"cat mutex"};
    std::condition_variable_any cat_cv;    // reader hand-over, free jobs

    // Receive side.  Only the thread that owns the reader flag touches it.
    bool cat_reader_busy = false;          // guarded by cat_mutex
    uint64_t cat_completions = 0;          // guarded by cat_mutex
    std::vector<uint8_t> cat_inbuf;        // read-ahead of the byte stream
    size_t cat_in_start = 0, cat_in_end = 0;
    std::vector<uint8_t> cat_record;       // the reply record being decoded
    size_t cat_record_len = 0;             // its length (the buffer may be longer)
    size_t cat_recv_max = 0;
    std::atomic<uint64_t> cat_recv_start{0};
    uint64_t cat_read_deadline = 0;        // ns, 0 = none; the reader's own
    uint32_t cat_reads = 0;                // stream reads for the reply being processed
    bool cat_rec_start = false;            // no byte of the record being read taken yet
    bool cat_read_idle = false;            // the read stopped there: nothing to wait for
    bool cat_read_nowait = false;          // the reader is a poll: it takes what has arrived
    std::atomic<bool> cat_recv_torn{false};  // a record was left halfway: the stream is out of step
    std::atomic<bool> cat_peer_gone{false};  // the peer closed or the stream failed for good

    qz_pool_t *cat_job_pool = nullptr;     // "qz_rpc_job_pool"; pointer guarded by cat_mutex
    cat_job_list_t cat_pending_reply[CAT_NBUCKETS]{};
    cat_job_list_t cat_unsent{};           // queued while an error stood
    uint32_t cat_jobs_out = 0;             // taken from the pool and not yet back
    uint32_t cat_users = 0;                // threads inside the client
    struct cat_auth_use_t {
        AUTH *auth;
        uint32_t jobs;  // jobs sent with it and not completed
        bool retired;   // destroyed when the last of them completes
    };
    std::vector<cat_auth_use_t> cat_auth_uses;  // guarded by cat_mutex
    std::atomic<uint32_t> cat_pool_waits{0};  // senders that found no free job (tests wait for them)

    cat_proc_stat_t cat_proc_stats[CAT_NPROC_STATS]{};
    cat_spinlock cat_stats_lock;
    uint64_t cat_lat_limits[6]{};
    uint32_t cat_prog = 0;
    char cat_addr_str[65]{};
    uint64_t cat_long_threshold = 0, cat_long_interval = 0, cat_long_last = 0;
    bool cat_long_pending = false;
    uint32_t cat_long_counts[CAT_NPROC_STATS]{};
    const char *const *cat_proc_names = nullptr;

    void *cat_socket_state = nullptr;      // TLS session after the switch
    const cat_socket_ops_t *cat_socket_ops = nullptr;
    cat_give_up_policy_t cat_give_up{};    // set once at creation, before any thread
    cat_named_mutex cat_ssl_mutex{"cat ssl mutex"};  // one SSL call at a time
};

static inline cat_t *cat_of(CLIENT *cl) { return static_cast<cat_t *>(cl->cl_private); }

// The send record (its 4-byte mark first) and the bytes it may take.
inline char *cat_send_rec(cat_t *cat) { return cat->cat_send_buf.data() + cat->cat_send_room[0]; }
inline size_t cat_send_cap(const cat_t *cat)
{
    return cat->cat_send_buf.size() - cat->cat_send_room[0] - cat->cat_send_room[1];
}
// The reply record being decoded.
inline uint8_t *cat_record_data(cat_t *cat) { return cat->cat_record.data() + cat->cat_recv_room[0]; }
// The read-ahead's bytes (cat_in_start and cat_in_end count from the
// buffer's start, room included).
inline size_t cat_inbuf_cap(const cat_t *cat)
{
    return cat->cat_inbuf.size() - cat->cat_recv_room[0] - cat->cat_recv_room[1];
}
// The buffer, room included, that holds `len` bytes at `p`: what a
// transport may use as the staging area of a transfer there.  Null when
// `p` lies in none of the client's buffers.
uint8_t *cat_staging_area(cat_t *cat, const void *p, size_t len, bool send, size_t *size);

// Shared inside the client.
void set_conn_error(cat_t *cat, enum clnt_stat status, int ignored, int detail);
struct rpc_err cat_get_err(cat_t *cat);
bool cat_has_err(cat_t *cat);
bool cat_awaiting_reply(cat_t *cat);  // some job sent and waiting for its reply
// The reader, idle at a record boundary, has nothing to wait for: every
// reply it could read is no longer awaited, or an error stands, on which
// every waiter fails the pending jobs without reading.  Leaving there keeps
// the stream in step.  Sets cat_read_idle when so.
bool cat_reader_idle_stop(cat_t *cat);
bool we_waited_toolong_for_reply(cat_t *cat);
int fail_all_pending_jobs(CLIENT *cl);
void clnt_async_seterr_reply(struct rpc_msg *msg, struct rpc_err *e);
void clnt_async_accepted(int32_t s, struct rpc_err *e);
// Switches the stream of a quiet client (the caller holds the send lock and
// the reader role, with no job out) to the TLS session, which is the
// client's from the call on.
qz_err_t *cat_stream_switch_tls(cat_t *cat, SSL *ssl);
// One wait of the stream for `events`, at most one slice on the runtime's
// clock: 1 ready, 0 the slice is over, -1 with errno.
int cat_stream_wait(cat_t *cat, short events);
ssize_t readtcp(void *handle, void *buf, size_t len);
ssize_t writetcp(void *handle, const void *buf, size_t len);
// The same for a record in pieces (the transport's writev).
ssize_t writetcpv(cat_t *cat, const struct iovec *iov, int n);
int poll_for_write(cat_t *cat);
bool cat_input_buffered(cat_t *cat);
bool cat_input_ready(cat_t *cat);  // buffered, or readable on the stream now
// Reads one whole record (all fragments) into cat_record; false on failure
// with the connection error recorded.
bool cat_read_record(cat_t *cat);
void print_long_rpc_stats(cat_t *cat);
CLIENT *clnt_async_create_by_sock(int sock, uint32_t prog, uint32_t vers,
                                  const struct sockaddr *addr,
                                  uint32_t timeout_s, uint32_t max_jobs,
                                  clnt_async_createerr_t *createerr,
                                  uint32_t sendsz, uint32_t recvsz);

extern const cat_socket_ops_t default_async_client_socket_ops;
extern const cat_socket_ops_t ssl_async_client_socket_ops;

// Counters.
extern clnt_async_stats_t g_clnt_async_stats;
#define CAT_COUNT(name) qz_atomic64_inc(&g_clnt_async_stats.name)

// Logging of the client (levels: 3 error, 4 warning, 6 info, 7 debug).
void cat_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

socklen_t cat_addr_len(const struct sockaddr *sa);
void cat_init_long_rpc(cat_t *cat);
uint32_t cat_api_timeout(void);  // seconds, 0 = none
void dump_ssl_errors(void);
