// An in-process stand-in for the remote operations that the client core
// calls.  It connects slots the way the connect sequence does (states
// 0 -> 1 -> 2, slot reset, names, version, root handle, mount path, server
// information with capability word and log level, restricted unit,
// descriptor array), answers with scripted statuses, keeps a log of the
// calls, and runs queued asynchronous completions only inside
// qzcl_poll_conn / qzcl_poll_all_conns, on the polling thread, once each.
//
// Linking any of these functions into a test links the fake in.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/qzcl_core.h"

struct qzcl_fake_conn_params {
    std::string host = "qzr1.example";
    std::string system_name = "QZR-ONE";
    std::string mount_path = "/data/col1/su1";
    std::string restricted_su;       // empty: not restricted
    qz_uint32_t version = 40;        // appliance protocol version
    qz_uint32_t timeout_minutes = 0; // 0: 600 s
    qz_uint32_t cap_word = 0;        // capability word of the server information
    qz_uint32_t log_level = 7;       // the appliance's log level
    bool authenticated = true;       // false: no server information
    qz_int32_t *cds = nullptr;       // the logical connection's 16 descriptors
};

// Clears the fake's log, scripts and queues.
void qzcl_fake_reset(void);
// Connects a free slot; its cd, or -1 (with *err) when the claim failed.
qz_int32_t qzcl_fake_connect(const qzcl_fake_conn_params &p, qz_err_t **err = nullptr);
// Claims a slot and leaves it in state 1 (a connect in progress).
qz_int32_t qzcl_fake_claim(void);
// Closes a slot as a disconnect does (state 3, then 0).
void qzcl_fake_disconnect(qz_int32_t cd);
// Runs fn once inside the next poll of slot cd.
void qzcl_fake_queue_completion(qz_int32_t cd, std::function<void()> fn);
// Polls of slot cd fail with this code from now on (0: succeed).
void qzcl_fake_fail_polls(qz_int32_t cd, qz_errno_t code);
// KSV2 GETINFO answers with these flags, or fails with code when non-zero.
void qzcl_fake_set_getinfo(qz_uint32_t flags, qz_errno_t code = 0);
// GETATTR_V2 answers with these node records (copied as they are) and code.
void qzcl_fake_set_nodes(const qzcl_location_t &md, const qzcl_location_t &data, qz_errno_t code = 0);
// Polls of slot cd so far.
qz_uint64_t qzcl_fake_polls(qz_int32_t cd);
// The other calls made so far, one line each ("set_ports 2049 635", ...).
std::vector<std::string> qzcl_fake_calls(void);
// Completions run so far.
qz_uint64_t qzcl_fake_completions_run(void);

// ---- The namespace behind the path, attribute, namespace and directory
// calls (qzcl_nfs_fake_paths.cpp). ----
// Objects by path (no leading slash, the storage unit first); handles stay
// with their object across renames and turn stale when it is removed.  The
// export root's handle is the one qzcl_fake_connect gives every slot.
struct qzcl_pfake_node {
    qz_uint32_t mode = 0x8000u | 0644u;
    qz_uint64_t size = 0;
    qz_uint32_t uid = 0, gid = 0;
    qz_uint32_t atime = 0, mtime = 0, mtime_nsec = 0;
    qz_uint32_t granted = 0x3fu; // NFS access bits answered
    std::string target;          // links
};
void qzcl_pfake_reset(void);
// Creates an object (parents as directories when missing).
void qzcl_pfake_file(const std::string &path, qz_uint64_t size = 0);
void qzcl_pfake_dir(const std::string &path);
void qzcl_pfake_link(const std::string &path, const std::string &target);
// The object at path, or none; changes through the pointer stay.
qzcl_pfake_node *qzcl_pfake_find(const std::string &path);
// The next `times` calls of op ("lookup", "getattr", "remove", ...) answer
// with code before doing anything.
void qzcl_pfake_fail(const std::string &op, qz_errno_t code, int times = 1);
// Calls so far, one line each ("lookup su1/a", "readdir su1 cookie=0 count=250",
// "checksum su1/f kind=1").  The doubles take the remote layer's own
// signatures (the connection variable, sattr3, the protocol handle of
// FSSTAT, READLINK's length in and out).
std::vector<std::string> qzcl_pfake_calls(void);
int qzcl_pfake_count(const std::string &op);
// READDIR answers more entries than asked (reported count) and names
// without a terminator, as a faulty peer might.
void qzcl_pfake_readdir_misbehave(qz_uint32_t report_count, bool unterminated);
// The arguments of the last qzcl_ksv2_connect_ext, as text.
std::string qzcl_pfake_last_connect(void);
// Where qzcl_ksv2_connect_ext connects a node: its host name for an address.
void qzcl_pfake_node_host(const std::string &ip, const std::string &host);
// The dispatch redirect (before data and metadata calls on scale-out
// connections) moves the connection to this node; empty: it stays.
void qzcl_pfake_dispatch_to(const std::string &host, const std::string &ip);
// The bounce and the job calls.
void qzcl_pfake_set_job(qz_int32_t cd, qz_uint32_t job);

// ---- Open, writes and commits (qzcl_nfs_fake_write.cpp) ----
// An in-memory appliance for the file, write and commit calls: files by
// path with their durable bytes and the writes not yet committed, a write
// verifier that a "reboot" changes (forgetting uncommitted data), and
// scripted answers per call.  Asynchronous WRITEs complete only inside a
// poll of their connection, once each, and fail when the connection was
// reset (bounced) since they were sent.  Names, handles, attributes and
// access are the path double's above: the core resolves paths for real
// through its LOOKUP, files added here exist there too, and a SETATTR of
// the size there truncates the bytes here.
struct qzcl_fake_write_answer {
    int stability = -1;       // -1: the connection's default
    int rpc_status = 0;       // ONC RPC client status
    qz_uint32_t nfs_status = 0;
    qz_uint32_t short_by = 0; // bytes fewer than asked
    bool reboot_first = false;
};
struct qzcl_fake_commit_answer {
    qz_errno_t code = 0;
    bool reboot_first = false; // the appliance restarts before answering
    bool no_size = false;
};
// Installs the in-memory appliance on a connected slot (its RPC client and
// the default stability of WRITE answers); its LOOKUPs of the files added
// go through that slot.
void qzcl_fake_write_attach(qz_int32_t cd, int default_stability = 0);
// Clears this double and the path double's namespace.
void qzcl_fake_write_reset(void);
void qzcl_fake_add_file(const std::string &path, const std::string &content = {}, bool dir = false);
bool qzcl_fake_file_exists(const std::string &path);
// The durable bytes of a file (what a read after a restart sees).
std::string qzcl_fake_file_content(const std::string &path);
void qzcl_fake_script_write(const qzcl_fake_write_answer &a);
void qzcl_fake_script_commit(const qzcl_fake_commit_answer &a);
// Every COMMIT from now on restarts the appliance first (a verifier that
// changes at every commit), or not.
void qzcl_fake_commit_reboots(bool on);
void qzcl_fake_reboot(void);
// Errors of the next calls by name ("create", "qzcp_open", "ha_info",
// "write", "xattr_get", "xattr_delete", "xattr_set"; and, through the path
// double, "access", "access_ext", "getattr", "setattr", "sync", "lookup",
// "bounce"); each answers once.
void qzcl_fake_fail_next(const std::string &call, qz_errno_t code);
void qzcl_fake_set_xattr(const std::string &path, const std::string &name, const std::string &value);
bool qzcl_fake_has_xattr(const std::string &path, const std::string &name);
// The HA information answer (enabled, buffer size in MiB).
void qzcl_fake_set_ha(bool enabled, qz_uint32_t mib);
// The RPC client's sticky status as clnt_geterr reports it.
void qzcl_fake_set_client_status(qz_int32_t cd, int status);
// Counts of calls by name ("write_async", "write", "commit", ...; the path
// double's calls by its names, "resolve" for the core's LOOKUPs).
qz_uint64_t qzcl_fake_count(const std::string &call);
// Offsets and lengths of the asynchronous WRITEs sent, in order.
std::vector<std::pair<qz_uint64_t, qz_uint32_t>> qzcl_fake_async_writes(void);
// WRITE replies stay out (polls find nothing) until released or the
// connection is reset.
void qzcl_fake_hold_replies(bool on);
// Asynchronous WRITEs sent but not yet completed.
size_t qzcl_fake_writes_in_flight(void);
// Off: asynchronous WRITEs keep no bytes, only the size they reach (what a
// benchmark of the core's own cost needs); reset turns it back on.
void qzcl_fake_keep_bytes(bool on);

// ---- INCLUDE and HA failovers (qzcl_nfs_fake_write.cpp, qzcl_nfs_fake_ha.cpp) ----
// INCLUDE copies the base's bytes (durable and not yet committed) into the
// target as uncommitted data; flag 0x8 answers the maximum length, 0x48 a
// new include stream (7, 8, ...).  A failover brings every file back to
// its last COMMIT with a new verifier; scripted on a call, it happens
// inside that call, which then runs the core's recovery as the call engine
// does and answers by the engine's table (WRITE and INCLUDE: status 0 and
// nothing done; COMMIT: 5549).
struct qzcl_fake_include_call {
    qz_uint64_t offset = 0, length = 0;
    qz_uint32_t flags = 0, count = 0, seq = 0, stream = 0;
    bool failover = false;
};
// A failover inside the call named ("write", "include", "commit") after
// `pass` more of them went through.
void qzcl_fake_failover_at(const std::string &call, int pass = 0);
// A failover now, outside any call (no recovery runs).
void qzcl_fake_failover(void);
qz_uint64_t qzcl_fake_failovers(void);
void qzcl_fake_set_include_max(qz_uint64_t bytes);
// The next INCLUDE with extents does this many bytes fewer.
void qzcl_fake_short_include(qz_uint64_t short_by);
std::vector<qzcl_fake_include_call> qzcl_fake_includes(void);
// A file's bytes as a reader sees them now (committed or not).
std::string qzcl_fake_file_view(const std::string &path);

// HA_RECOVERY (begin, done, fail) and the failover-time request; "ha_recovery"
// and "failover_time" take scripted errors through qzcl_fake_fail_next.
struct qzcl_fake_ha_request {
    qz_uint32_t option = 0, index = 0;
};
std::vector<qzcl_fake_ha_request> qzcl_fake_ha_requests(void);
void qzcl_fake_set_failover_time(qz_uint64_t t);
