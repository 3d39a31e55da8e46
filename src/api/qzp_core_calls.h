// The calls the API makes into the client core, the remote operations and
// the login layer that are not linked in yet, declared weak and hidden: the
// library links without them, and each call reports 5045 while it is absent.
#pragma once

#include "auth/qzcl_ksv_auth.h"
#include "auth/qzcl_ksv_auth_ssl.h"
#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

QZ_OPTIONAL qz_err_t *qzcl_send_compressed_fisl_logbuf(qz_int32_t cd, const void *buf);
QZ_OPTIONAL qz_err_t *qzcl_get_fisl_config_by_conn(qz_int32_t cd, void *record32);
// The sticky error of a client-core file, none when it has none.
QZ_OPTIONAL qz_err_t *qzcl_get_filep_error(qz_int32_t dfd);

// ---- Parameters ----

// The client parameters as a version-tagged block of 32-bit words.
typedef struct qzp_cl_param_block {
    qz_uint32_t version;  // 1 to 5; the API always hands 5
    qz_uint32_t flags;
    qz_uint32_t sync_size;
    qz_uint32_t ha_buffer_size;
    qz_uint32_t buffer_size;
    qz_uint32_t api_timeout;  // minutes
    qz_uint32_t bypass_cache_lock;
    qz_uint32_t fisl_on;       // version 5
    qz_uint32_t fisl_size_mib; // version 5
} qzp_cl_param_block_t;
static_assert(sizeof(qzp_cl_param_block_t) == 36, "nine words");

QZ_OPTIONAL qz_err_t *qzcl_get_params(void *block);
QZ_OPTIONAL qz_err_t *qzcl_set_params(void *block);
QZ_OPTIONAL qz_err_t *qzcl_cancel_reconnect(void);
QZ_OPTIONAL qz_uint32_t qzcl_get_cancel_reconnect(void);

// ---- Connect and disconnect ----

// The client identity a connect sends: major 7, minor 13 and what kind of
// connect it is.
typedef struct qzcl_client_ident {
    qz_uint32_t major;
    qz_uint32_t minor;
    char desc[36];  // at most 35 characters
} qzcl_client_ident_t;

// What the connect tells the appliance about the client.
typedef struct qzcl_connect_desc {
    const char *host;
    qzcl_client_ident_t ident;
    qz_uint32_t client_type;
    const char *cl_info;
    const char *version_text;  // "%d.%d.%d.%d-%s"
    qz_uint32_t use_uid_gid;
    qz_uint32_t uid;
    qz_uint32_t gid;
} qzcl_connect_desc_t;

// Connects, logs in, sets up TLS (tls null: none), mounts, reads the
// capability word and stores the new client-core connection number in
// cds[0].
QZ_OPTIONAL qz_err_t *qzcl_ksv2_connect_ext(const qzcl_ksv_ssl_info_t *tls, const qzcl_connect_desc_t *desc,
                                            qzcl_ksv_auth_connection_info_t *cred, qz_uint32_t *capability,
                                            int family, qz_int32_t *cds, int zero, qz_uint32_t reconnect_minutes,
                                            qz_uint32_t node_flag, qz_uint32_t bind_type, const char *bind_param);
QZ_OPTIONAL qz_err_t *qzcl_ksv2_connect_no_cred(const char *host, const qzcl_client_ident_t *ident, int ignored,
                                                qz_int32_t *cd);
QZ_OPTIONAL void qzcl_send_clientinfo(qz_int32_t cd, const char *version_text, const char *app_version);
QZ_OPTIONAL qz_err_t *qzcl_disconnect(qz_int32_t cd);
QZ_OPTIONAL qz_bool_t qzcl_qzp_is_conn_host_qznrs(qz_int32_t cd);
QZ_OPTIONAL qz_err_t *qzcl_ksv_cred_init_kerberos_info(qzcl_ksv_auth_connection_info_t *cred, const char *user,
                                                       const char *host, const char *service, qz_uint32_t word1,
                                                       qz_uint32_t word3, qz_uint32_t word2);

// The Fibre-Channel transport's targets.
QZ_OPTIONAL qz_bool_t qfc_sio_is_tgt_registered(const char *target);
QZ_OPTIONAL qz_err_t *qfc_sio_tgt_register(const char *target, qz_uint32_t *pseudo_addr);

// ---- Appliance information ----

// The system-information record: what the API reads of it, then room for
// the rest.
typedef struct qzcl_system_info {
    qz_uint64_t v[4];
    qz_uint32_t w;
    char os_version[64];
    char text1[64];
    char text2[64];
    char rest[256];
} qzcl_system_info_t;
QZ_OPTIONAL qz_err_t *qzcl_qzp_get_system_info(qz_int32_t cd, qzcl_system_info_t *info, qz_uint32_t flags,
                                               qz_uint32_t zero);

// The appliance's server properties as the remote operations read them.
typedef struct qzcl_server_property {
    qz_uint8_t b0, b1;
    qz_uint32_t w0, w1;
    qz_uint32_t features;
    char server_name[64];
    qz_uint8_t b2, b3;
    qz_uint32_t w2;
    qz_uint32_t protocol_version;
    qz_uint32_t w3[4];
} qzcl_server_property_t;
QZ_OPTIONAL qz_err_t *qzcl_ksv_get_server_property(qz_int32_t cd, qzcl_server_property_t *prop);

// The lookup service: where a storage unit lives (flags 3 lookup, 7 forced
// lookup, 2 access verification on a node); 6001 while it is not ready.
struct qzp_location_info;
QZ_OPTIONAL qz_err_t *qzcl_location_lookup(qz_int32_t cd, const char *su_name, const char *user,
                                           struct qzp_location_info *info, qz_uint32_t flags);

// ---- Storage units and appliance information ----

typedef struct qzcl_su_entry {
    char name[256];  // at most 255 characters
} qzcl_su_entry_t;
typedef struct qzcl_su_list {
    qz_uint32_t count;
    qzcl_su_entry_t *entries;  // allocated by the call; freed with qz_free
} qzcl_su_list_t;
typedef struct qzcl_lsu_info {
    qz_uint64_t g[6];
    qz_uint32_t streams[12];
} qzcl_lsu_info_t;
#define QZCL_STREAM_COUNT_WORDS 24

QZ_OPTIONAL qz_err_t *qzcl_qzp_create_su(qz_int32_t cd, const char *name, qz_uint32_t kind);
QZ_OPTIONAL qz_err_t *qzcl_qzp_delete_su(qz_int32_t cd, const char *name, qz_uint32_t kind);
QZ_OPTIONAL qz_err_t *qzcl_qzp_rename_su(qz_int32_t cd, const char *old_name, const char *new_name);
QZ_OPTIONAL qz_err_t *qzcl_qzp_get_su(qz_int32_t cd, qz_uint32_t kind, qzcl_su_list_t *list);
QZ_OPTIONAL qz_err_t *qzcl_ksv_get_lsu_property(qz_int32_t cd, const char *name, qzcl_lsu_info_t *info);
QZ_OPTIONAL qz_err_t *qzcl_ksv_get_lsu_streams(qz_int32_t cd, const char *name, qzcl_lsu_info_t *info);
QZ_OPTIONAL qz_err_t *qzcl_qzp_get_stream_counts(qz_int32_t cd, qz_uint32_t *record24);
QZ_OPTIONAL qz_err_t *qzcl_get_qfc_server_name(qz_int32_t cd, char **name);
QZ_OPTIONAL qz_err_t *qzcl_qzos_compatible(qz_int32_t cd, qz_uint32_t *flag);
QZ_OPTIONAL qz_uint32_t qzcl_get_qzr_max_version(qz_int32_t cd);

// ---- Security descriptors: the protocol's record is the remote form ----

typedef struct qzp_sd qzcl_sd_t;
// Fills sd (its variable parts freed with the protocol's free routine).
QZ_OPTIONAL qz_err_t *qzcl_qzp_get_sd(qz_int32_t cd, qz_int32_t fd, qz_uint32_t security_information, qzcl_sd_t *sd);
QZ_OPTIONAL qz_err_t *qzcl_qzp_set_sd(qz_int32_t cd, qz_int32_t fd, qz_uint32_t security_information,
                                      qzcl_sd_t *sd);

// ---- The internal interface's remote calls ----

#define QZCL_REPL_SYS_LEN 513
#define QZCL_REPL_SU_LEN 51
typedef struct qzcl_repl_entry {
    char system_name[QZCL_REPL_SYS_LEN];
    char su_name[QZCL_REPL_SU_LEN];
} qzcl_repl_entry_t;
static_assert(sizeof(qzcl_repl_entry_t) == 564, "replication element");
typedef struct qzcl_repl_list {
    qz_int32_t count;
    qzcl_repl_entry_t *entries;  // the caller's array of count elements
} qzcl_repl_list_t;
QZ_OPTIONAL qz_err_t *qzcl_ksv_get_lsu_replication(qz_int32_t cd, const char *su_name, qz_int32_t nsource,
                                                   qzcl_repl_list_t *source, qz_int32_t ntarget,
                                                   qzcl_repl_list_t *target);

typedef struct qzcl_event {
    qz_uint32_t id_words[4];
    qz_uint32_t path_words[2];
    char path[1025];
    char pad[7];
} qzcl_event_t;
static_assert(sizeof(qzcl_event_t) == 1056, "event record");
QZ_OPTIONAL qz_err_t *qzcl_ksv_get_event(qz_int32_t cd, const char *optype, qz_uint32_t a, qz_uint32_t b,
                                         const char *unique_id, qzcl_event_t *event);
