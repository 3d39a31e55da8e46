// The remote operations as the client core sees them: the remote half of a
// connection slot (qzcl_nfs_conn_t, first member of the client core's
// qzcl_conn_t), the records the connect sequence keeps on it, and the calls
// the client core makes into this layer.  Declarations only.
#pragma once

#include <rpc/rpc.h>

#include <cstdarg>

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "proto/ksv_common.h"
#include "runtime/qz_error.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_pool.h"
#include "runtime/qz_sockaddr.h"
#include "runtime/qz_types.h"

struct qzcl_conn;
struct qzcl_file;

// A file handle as the client core keeps it in its replay records: no
// pointer, copied whole.
#define QZCL_FH_MAX 64
typedef struct qzcl_fh {
    qz_uint32_t len;
    qz_uint8_t data[QZCL_FH_MAX];
} qzcl_fh_t;
static_assert(sizeof(qzcl_fh_t) == 68, "file handle record");

// Attributes of a file as the remote calls fill them from NFSv3
// attributes (block size 512, blocks = bytes used / 512, times in seconds).
typedef struct qzcl_stat {
    qz_uint32_t dev;
    qz_uint64_t ino;
    qz_uint32_t nlink;
    qz_uint32_t mode; // POSIX file-type bits 0xF000
    qz_uint32_t uid, gid;
    qz_uint32_t rdev;
    qz_uint64_t size;
    qz_uint32_t blksize;
    qz_uint64_t blocks;
    qz_uint32_t atime, mtime, ctime;
} qzcl_stat_t;

// One entry of a directory listing (READDIR, READDIRPLUS).
#define QZCL_DIR_NAME_BYTES 1024
typedef struct qzcl_dir_entry {
    qz_uint64_t cookie;
    qz_uint64_t fileid;
    char name[QZCL_DIR_NAME_BYTES]; // at most 1020 characters, terminated
    qzcl_stat_t attr;               // zeros when the appliance sent none
} qzcl_dir_entry_t;

// The client version record handed to a slot by the connect sequence: five
// u64 then one u32 (44 bytes of data; copied by sizeof).
typedef struct qzcl_client_version {
    qz_uint64_t v[5];
    qz_uint32_t w;
} qzcl_client_version_t;

// A scale-out location: the node's host name and its address text.
typedef struct qzcl_location {
    char host[256];
    char ip[128];
} qzcl_location_t;
static_assert(sizeof(qzcl_location_t) == 384, "location record");

// The capability record kept by the connect sequence.
typedef struct qzcl_caps {
    qz_uint32_t cap_flags; // 0x10 stream re-entry, 0x40 markers, 0x80 send checks
    qz_uint32_t log_level; // the appliance's log level: lines above it are not sent
} qzcl_caps_t;

// The appliance's information answer as kept on the slot; word 13 is the
// capability word.
#define QZCL_SERVER_INFO_WORDS 64
#define QZCL_SERVER_INFO_CAP_WORD 13
typedef struct qzcl_server_info {
    qz_uint32_t w[QZCL_SERVER_INFO_WORDS];
    qz_uint64_t max_include_len;
} qzcl_server_info_t;

// The saved credentials of a connection: the login's copy (never the clear
// password; its first two words are the granted ids) and the storage unit
// a scale-out connection is restricted to.
typedef struct qzcl_nfs_saved_auth {
    qzcl_ksv_auth_connection_info_t cred;
    char storage_object[52]; // at most 51 characters
} qzcl_nfs_saved_auth_t;

// The access-pattern detector settings read at connect.
typedef struct qzcl_apd_config {
    qz_uint64_t data_threshold;
    qz_uint64_t region_size_mib;
    qz_uint32_t pattern;
    qz_uint32_t regions;
    qz_uint32_t pct[3];
    qz_uint32_t profiles;
} qzcl_apd_config_t;

// The remote half of a connection slot.  Field order as every remote
// operation names it; the login (auth) code reaches it only by pointer.
struct qzcl_nfs_conn_t {
    CLIENT *nfs_client;
    qz_mutex_t conn_mutex;     // "qzcl connection %d mutex"
    char *host_name;           // the slot's NV host name
    qz_uint32_t bind_type;
    char *bind_param;          // owned copy of the connect's bind parameter
    qz_uint32_t conn_flags;
    qz_int32_t cd;
    char host_ip[128];
    qz_uint32_t job;
    char ifgroup_fail_ip[128];
    char job_ip[128];
    qz_uint32_t saved_job;
    qz_uint32_t addr_state;
    char failover_name[256];
    char *cur_host;
    qz_uint32_t use_ipv4, ipv4_in_use, ifgroup_ipv4, host_ipv4, ifgroup_ipv4_alt;
    qz_uint32_t use_ipv6;
    qz_uint8_t ipv6_in_use[16], ifgroup_ipv6[16], host_ipv6[16], ifgroup_ipv6_alt[16];
    qz_uint32_t ifgroup_tried;
    qz_uint32_t ifgroup_policy[2];
    qz_uint32_t reconnect_timeout; // seconds
    qz_uint32_t conn_timeout;      // seconds
    qz_uint32_t long_timeout; // capability 0x100000 with conn_timeout >= 600
    qz_uint32_t qzr_max_version;
    qz_uint32_t auth_mode, answer_word, encr_strength, cert_verify_flag;
    qz_uint32_t ssl_link, ssl_connect_state;
    qzcl_ksv_ssl_ctx_t ssl_ctx;
    qz_uint32_t anon_tls_cap;
    qz_uint32_t feature_bits[2]; // [0] bit 0x4: file-handle caching
    qz_uint32_t server_flags;    // 0x2: scale-out system
    qz_uint32_t dedup_open;
    qz_uint32_t host_is_local;
    qzcl_fh_t *root_fh;          // the slot's NV root handle
    char *mount_path;            // the slot's NV mount path
    AUTH *root_auth;
    AUTH *user_auth;
    qz_uint32_t auth_uid, auth_gid;
    qz_mutex_t async_mutex;      // "qzcl async conn %d mutex"
    qz_pool_t *ctx_pool;
    qz_uint32_t max_outstanding;
    qz_uint32_t nfs_protocol;    // 0 standard, 1 vendor procedures
    qzcl_nfs_saved_auth_t saved_auth;
    qzcl_ksv_auth_ctx_t auth_ctx;
    qz_uint64_t reconnect_gen;
    qz_uint32_t family_pref;
    qz_uint32_t saved_mount_flags;
    qz_uint32_t use_portmapper, prog_unavail;
    // Kept by the connect sequence for the client core.
    qz_uint32_t ha_in_use;
    qz_uint32_t disconnecting;
    qz_uint32_t connect_loop_flags[2];
    qz_uint32_t rpc_job_count;
    qz_uint32_t direct_log;      // non-zero: appliance log lines go straight to the stub
    qz_uint32_t needs_recovery;
    qzcl_caps_t *caps;
    qzcl_apd_config_t apd_config;
    qz_uint64_t counters[4];
    // The TLS configuration of the connect in progress (or none); cleared
    // when it returns, as the caller's record may go then.
    const struct qzcl_ksv_ssl_info_t *ssl_info;
};

// The remote half of a client-core slot: qzcl_conn_t begins with it.
inline qzcl_nfs_conn_t *qzcl_nfs_of(struct qzcl_conn *conn) { return reinterpret_cast<qzcl_nfs_conn_t *>(conn); }

// ---- Appliance statuses as library errors ----

// The status's text and library error (an unknown status: "Unknown error",
// 5040); either output may be null.
void qzcl_nfs_err_map(qz_uint32_t status, const char **text, qz_errno_t *code);
// The error of a failed remote operation: the caller's message (at most 79
// characters kept) and the status text as "%s (nfs: %s)"; none for status 0.
qz_err_t *qzcl_nfs_err_fmt(qz_uint32_t status, const char *fmt, ...) QZ_PRINTF_FMT(2, 3);
qz_err_t *qzcl_nfs_verr_fmt(qz_uint32_t status, const char *fmt, va_list ap) QZ_PRINTF_FMT(2, 0);

// ---- The synchronous call engine ----

// A generated client stub (arguments, result, client), as the engine keeps it.
typedef enum clnt_stat (*qzcl_nfs_stub_t)(void *args, void *res, CLIENT *cl);
template <typename A, typename R>
inline qzcl_nfs_stub_t qzcl_nfs_stub(enum clnt_stat (*fn)(A *, R *, CLIENT *))
{
    return reinterpret_cast<qzcl_nfs_stub_t>(fn);
}

// Runs one remote procedure on the pinned connection *conn (which a
// scale-out redirection may move to another node's slot): the API deadline,
// the call's time-out, credentials, HA failover of the deduplicating-write
// procedures, bounces after transport failures.  *rpc_stat gets the last
// call's status (RPC_FAILED before the first call).  None: the appliance
// answered and res holds its answer.  The procedure number serves log lines
// and redirection only; the stub fixes the procedure on the wire.
qz_err_t *qzcl_do_nfs_proc(struct qzcl_conn **conn, qzcl_nfs_stub_t stub, void *args, enum clnt_stat *rpc_stat,
                           void *res, int use_root, const char *log_name, qz_uint32_t proc);
// The same with a time-out for each call (none: the client's own).
qz_err_t *qzcl_do_nfs_proc_timeout(struct qzcl_conn **conn, qzcl_nfs_stub_t stub, void *args,
                                   enum clnt_stat *rpc_stat, void *res, int use_root, const char *log_name,
                                   const struct timeval *timeout, qz_uint32_t proc);
// Frees a decoded result: after RPC_SUCCESS, and after RPC_CANTDECODERES
// (what was decoded before the failure stays allocated); a caller that
// preset data pointers into its own buffers clears them first.
void qzcl_nfs_free_result(enum clnt_stat stat, xdrproc_t xdr_res, void *res);

// Scale-out redirection by the procedure table.
qz_err_t *qzcl_nfs_redirect_from_dispatch(struct qzcl_conn **conn, const char *log_name, qz_uint32_t proc);
qz_err_t *qzcl_nfs_redirect_to_host(struct qzcl_conn **conn, const qzcl_location_t *loc);
// 1 when the result of a deduplicating-write stub reports HA failover
// (status 5549); *retry 1 when the call is to be sent again.
int qzcl_is_ha_failover(qzcl_nfs_stub_t stub, const char *log_name, void *res, int *retry, void *args);

// 0 when the client's credential is current, -1 when a new one could not
// be made (the client then has none).
int qzcl_nfs_auth_refresh(qzcl_nfs_conn_t *conn);
// The ids by nfs_protocol: 1 the granted ids, 0 the process's.
void qzcl_nfs_get_credentials(const qzcl_nfs_conn_t *conn, qz_uint32_t *uid, qz_uint32_t *gid);
void qzcl_nfs_set_credentials(qzcl_nfs_conn_t *conn);
// Copies a handle of at most 64 bytes (a longer one stops the process).
void qzcl_copy_nfs_file_handle(qzcl_fh_t *dst, const nfs_fh3 *src);
// The API time-out in seconds, 0 for none.
qz_uint32_t _get_api_timeout(void);

// ---- The host-address cache ----

#define QZCL_HOST_SADDR_MAX 2048
#define QZCL_SADDR_BYTES 28
#define QZCL_SADDR_AF_INET 2
#define QZCL_SADDR_AF_INET6 23
// One resolved host; pointer-free.
typedef struct qzcl_host_saddr_entry {
    char saddr_name[257];  // empty: a free slot
    char saddr_name2[257]; // another name of the same address
    char ip_text[65];
    qz_uint8_t saddr[QZCL_SADDR_BYTES]; // family 2 or 23, port, address
    qz_uint32_t in_use;
    qz_uint32_t tv_sec, tv_usec; // wall clock of the last fill
    qz_uint32_t port_type;       // 0 "default_port", 1 "portmapper"
} qzcl_host_saddr_entry_t;
static_assert(sizeof(qzcl_host_saddr_entry_t) == 624, "host-address cache entry");

// 1 and the address (with its port) and port type when a match was filled
// at most 30 seconds ago; else 0.
int qzcl_vplovi_get_host_saddr(const char *name, qz_sockaddr_t *addr, qz_uint32_t *port_type);
void qzcl_vplovi_set_host_saddr(const char *name, const qz_sockaddr_t *addr, qz_uint32_t port_type);
void qzcl_vplovi_update_host_saddr(const char *name, const qz_sockaddr_t *addr, qz_uint32_t port_type);
void qzcl_vplovi_init_host_saddr(void);
// One resolution: an address text as it is, else the resolver with the
// family preference (2 IPv4 first, 23 IPv6 first, other: the first answer);
// 5037 when nothing fits.
qz_err_t *qzcl_get_host_ipv6_ipv4_addr(const char *name, qz_sockaddr_t *addr, qz_uint32_t family_pref);

// Calls of this layer that the client core makes.  Errors are records,
// null for success.

// Polls the slot's RPC client once and runs the completions of the replies
// that arrived; a failure counts poll_errs and is 5009.
qz_err_t *qzcl_poll_conn(struct qzcl_conn *conn, int may_block, qz_uint32_t msec);
// Polls every connected slot once.
void qzcl_poll_all_conns(void);
qz_err_t *qzcl_rpc_poll_conn_and_recover(struct qzcl_conn *conn, int flag, void *unused);
qz_err_t *qzcl_nfs_set_ports(qz_uint32_t nfs_port, qz_uint32_t mount_port);
qz_err_t *qzcl_nfs_remote_test_point(struct qzcl_conn **conn, qz_uint32_t a, qz_uint32_t b, const char *text);
// KSV2 GETINFO: *info is allocated by the call and released with
// qzcl_nfs_ksv2_getinfo_free.
qz_err_t *qzcl_nfs_ksv2_getinfo(struct qzcl_conn **conn, const qzcl_client_version_t *version,
                                QZP_STRAVO_INFO3resok **info);
void qzcl_nfs_ksv2_getinfo_free(QZP_STRAVO_INFO3resok *info);
qz_err_t *qzcl_nfs_ksv2_log(struct qzcl_conn *conn, int kind, int level, const char *text);
qz_err_t *qzcl_nfs_get_fisl_config(struct qzcl_conn *conn, void *record32);
qz_err_t *qzcl_nfs_send_compressed_fisl_logbuf(struct qzcl_conn *conn, const void *buf);
int qzcl_nfs_validate_su_name(struct qzcl_conn *conn, const char *su_name);
void qzcl_nfs_disconnect(struct qzcl_conn *conn);
// GETATTR_V2 with the two node records (metadata, data) of a scale-out
// system; 5545 after the attributes were filled when the data lives on
// another node.
qz_err_t *qzcl_nfs_getattr_v2(struct qzcl_conn *conn, const qzcl_fh_t *fh, qzcl_stat_t *attr,
                              qzcl_location_t *md_node, qzcl_location_t *data_node);

// ---- Connecting, transport, reconnect, description and polling ----

// Address walk states of a connection (addr_state).
#define QZCL_ADDR_HOST 0u
#define QZCL_ADDR_IFGROUP 1u
#define QZCL_ADDR_IFGROUP_ALT 2u
#define QZCL_ADDR_FAILOVER 3u


// Connect flags (flags of qzcl_ksv2_connect_ext).
#define QZCL_CONNECT_NODE 0x1u  // a further node of a logical connection

// The connect with credentials: TLS configuration or none, the new
// descriptor (-1 on failure), the credentials, a reserved pointer (set to
// none), the family preference (2, 23 or other), the caller's 16
// descriptors of one logical connection or none, flags (QZCL_CONNECT_*),
// the slot parameter (reconnect time in minutes), the connect flags kept
// as conn_flags, and the local binding.
qz_err_t *qzcl_ksv2_connect_ext(struct qzcl_ksv_ssl_info_t *ssl_info, int *cd, qzcl_ksv_auth_connection_info_t *cred,
                                void **reserved, qz_uint32_t family_pref, qz_int32_t *cds, qz_uint32_t flags,
                                qz_uint32_t slot_param, qz_uint32_t conn_flags, qz_uint32_t bind_type,
                                const char *bind_param);
// The connect without credentials: IPv4 first, the legacy query only.
qz_err_t *qzcl_ksv2_connect_no_cred(const char *host, const qzcl_ksv_client_version_t *version, void *reserved,
                                    int *cd);
qz_err_t *qzcl_ksv_connect_primary_with_conn_check(const char *host, int *cd, qz_uint32_t family_pref,
                                                   qz_int32_t *cds, const char *block1024,
                                                   const struct qzcl_ksv_ssl_info_t *ssl_info, qz_uint32_t slot_param,
                                                   int check_limit, qz_uint32_t conn_flags, qz_uint32_t bind_type,
                                                   const char *bind_param);
qz_err_t *qzcl_ksv_connect_internal(int cd, qzcl_ksv_auth_connection_info_t *cred, const char *mount_path,
                                    qz_uint32_t family_pref, const qzcl_ksv_querysec_data_t *querysec,
                                    qz_uint32_t mount_flags);
qz_err_t *qzcl_nfs_ksv_connect(qzcl_ksv_auth_connection_info_t *cred, struct qzcl_conn **conn,
                               qz_uint32_t max_outstanding, qz_uint32_t family_pref, qz_uint32_t mount_flags);
// Reads the capability record into the slot (init 1: a missing pointer
// stops the process).
qz_err_t *qzcl_ksv2_getinfo(int cd, int init, void **reserved);
qz_err_t *qzcl_ksv2_getinfo_by_conn(struct qzcl_conn *conn, int init, void **reserved);

// The transport of a new connection, one open with its retries (try limit
// or 0, time limit in seconds or 0; *busy carries the busy flag), and the
// pieces they are made of.
qz_err_t *qzcl_nfs_connect(const char *host, qzcl_nfs_conn_t *nc, qz_uint32_t max_outstanding, qz_uint32_t bind_type,
                           const char *bind_param);
qz_err_t *qzcl_nfs_open_tcp(const char *name, qz_uint32_t try_limit, qz_uint32_t time_limit, qzcl_nfs_conn_t *nc,
                            qz_uint32_t max_outstanding, qz_uint32_t bind_type, const char *bind_param, int *busy);
qz_err_t *qzcl_dns_port_lookup(const char *name, qz_uint32_t time_limit, qzcl_nfs_conn_t *nc, qz_uint32_t port,
                               qz_sockaddr_t *addr, qz_uint32_t bind_type, const char *bind_param, int *busy);
qz_err_t *qzcl_stravo_get_ports(qz_sockaddr_t *addr, qz_uint32_t bind_type, const char *bind_param, int *busy);
qz_err_t *stravo_make_ports_call(CLIENT *cl, qz_uint32_t prog, qz_uint32_t vers, qz_uint32_t prot, qz_uint32_t port,
                                 qz_uint16_t *result);
void qzcl_nfs_use_ifgroup_addr(qz_sockaddr_t *addr, qzcl_nfs_conn_t *nc, qz_uint32_t *rpc_timeout);
// The well-known ports the opens fall back on (NFS 2049, port mapper 111);
// tests move them onto their appliance's (0 restores the default).
void qzcl_nfs_set_well_known_ports(qz_uint16_t nfs_port, qz_uint16_t portmapper_port);
// The asynchronous reads' and writes' process-wide counters (eight u64),
// cleared whenever a connect's transport set-up returns.
qz_uint64_t *qzcl_nfs_async_counter(int i);

// Reconnect and bounce.
qz_err_t *qzcl_nfs_ksv_reconnect(struct qzcl_conn *conn, int redirect);
qz_err_t *qzcl_nfs_reconnect(struct qzcl_conn *conn, int redirect);
void qzcl_nfs_ksv_reconnect_next_ipv4(qzcl_nfs_conn_t *nc, int *more);
void qzcl_nfs_ksv_reconnect_next_ipv6(qzcl_nfs_conn_t *nc, int *more);
void qzcl_nfs_ksv_failover_name(const char *host, qzcl_nfs_conn_t *nc);
qz_err_t *qzcl_nfs_ksv_relookup(struct qzcl_conn *conn);
qz_err_t *qzcl_vplovi_connect(struct qzcl_conn *conn, qz_uint32_t job);
qz_err_t *qzcl_vplovi_nfs_update(struct qzcl_conn **conn, int *offered);
qz_uint32_t qzcl_cancel_reconnect(void);
qz_uint32_t qzcl_get_cancel_reconnect(void);
// Drops the credentials and the RPC client of a connection.
void qzcl_nfs_destroy_nfs_conn_auths(qzcl_nfs_conn_t *nc);
void qzcl_nfsclnt_destroy(qzcl_nfs_conn_t *nc);

// The appliance's system information (296 bytes of data).
typedef struct qzcl_system_info {
    qz_uint64_t value[4];
    qz_uint32_t node_id;
    char os_version[64];
    char text1[64];
    char text2[64];
    char node_name[64];
} qzcl_system_info_t;
static_assert(sizeof(qzcl_system_info_t) == 296, "system information record");

// Procedure 70 (own_loop: straight on the RPC client, as connects and
// reconnects read it), procedure 163, and the choice between them by the
// appliance's version.
qz_err_t *qzcl_nfs_get_system_info(struct qzcl_conn *conn, qzcl_system_info_t *info, int own_loop);
qz_err_t *qzcl_nfs_get_system_info_ext(struct qzcl_conn *conn, qzcl_system_info_t *info, qz_uint32_t flags,
                                       qz_uint32_t version);
qz_err_t *qzcl_qzp_get_system_info(int cd, qzcl_system_info_t *info, qz_uint32_t flags, int own_loop);
// The appliance-wide extended attribute of that name (no file): *value
// allocated (qz_free), at most 1,024 bytes.
qz_err_t *qzcl_nfs_get_conn_xattr(struct qzcl_conn *conn, const char *name, char **value, qz_uint32_t *len);

// Job types of a connection.
typedef enum qzcl_job_type {
    QZCL_JOB_ADMIN_QUERY = 0, QZCL_JOB_IMAGE_WRITE, QZCL_JOB_IMAGE_READ, QZCL_JOB_IMAGE_DELETE,
    QZCL_JOB_OPTDUP_SOURCE, QZCL_JOB_OPTDUP_TARGET, QZCL_JOB_UNDEFINED,
} qzcl_job_type_t;
extern const char qzcl_job_names[7][16];

// The client description.
typedef struct qzcl_client_desc {
    qz_uint8_t cpu_count;
    qz_uint64_t mem_size;
    char os_version[129];
    char client_host[256];
    qz_uint32_t app_version_unknown;
    char app_version[128];
} qzcl_client_desc_t;

void qzcl_send_clientinfo(int cd, const char *lib_version, const char *app_version);
void qzcl_get_clientinfo_windows(qzcl_client_desc_t *desc);
// The Windows product text of a version record (a pure function of it).
typedef struct qzcl_os_version {
    qz_uint32_t platform_nt;  // non-zero: NT
    qz_uint32_t major, minor, build;
    qz_uint32_t workstation;  // product type workstation
    qz_uint32_t suite;        // suite mask
    qz_uint32_t arch;         // 0 x86, 6 IA-64, 9 x64
    char service_pack[128];
} qzcl_os_version_t;
int qzcl_os_description_of(const qzcl_os_version_t *v, char *buf, size_t size);
int qzcl_get_os_description(char *buf128);
void qzcl_nfs_ksv2_send_clientinfo(struct qzcl_conn **conn, qz_uint32_t cpu_count, qz_uint64_t mem_size,
                                   const char *host, const char *lib_version, const char *os_version,
                                   const char *app_version, qz_uint32_t stream_feature);
void qzcl_vplovi_set_job(int cd, qz_uint32_t job, const char *name);
// The same with an open file's path as the job's name.
void qzcl_vplovi_set_job_by_fd(int cd, qz_uint32_t job, qz_int32_t fd);
qz_uint32_t qzcl_vplovi_get_job(int cd);
void qzcl_vplovi_set_job_by_path(int cd, qz_uint32_t job, const char *path);
qz_uint32_t qzcl_get_qzr_max_version(int cd);
qz_err_t *qzcl_qzp_set_conn_host_qznrs(int cd, int arg);
int qzcl_qzp_is_conn_host_qznrs(int cd);
// The parameter block: a version (1 to 5) and the eight words.
typedef struct qzcl_param_block {
    qz_uint32_t version;
    qz_uint32_t words[8];
} qzcl_param_block_t;
qz_err_t *qzcl_get_params(void *block);
qz_err_t *qzcl_set_params(const void *block);
qz_uint64_t qzcl_ntohll(qz_uint32_t hi, qz_uint32_t lo);

