/*
 * libStravo: the C interface through which backup applications store and
 * read data on a deduplicating storage appliance.
 *
 * Every function returns 0 for success or an error number from 5000 to 6036,
 * except qzp_errstr, which returns a message text.
 */
#ifndef STRAVO_H
#define STRAVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QZP_EXPORT __attribute__((visibility("default")))
#else
#define QZP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The message text of an error number; never null. */
QZP_EXPORT const char *qzp_errstr(int err);

/* Size of one entry of qzp_get_error_info's buffer. */
#define QZP_ERROR_INFO_ENTRY_LEN 4156
/*
 * The newest of the last 16 failures, oldest first, one terminated line of
 * QZP_ERROR_INFO_ENTRY_LEN bytes each: *num_entries (1 to 16) asked for, set
 * to how many were copied.
 */
QZP_EXPORT int qzp_get_error_info(uint32_t *num_entries, char *error_log_list_app);

/* ---- Metadata tags ---- */

#define QZP_MDTAG_NAME_LEN 256
#define QZP_MDTAG_TYPE_INT 1
#define QZP_MDTAG_TYPE_STRING 2
#define QZP_MDTAG_TYPE_BLOB 3

/* One typed tag; a storage-unit or file profile is a set of integer tags. */
typedef struct qzp_mdtag_t {
    char name[QZP_MDTAG_NAME_LEN];
    uint32_t type;
    uint64_t int_value;
    char *str_value;
    uint32_t blob_len;
    void *blob_value;
} qzp_mdtag_t;

/* version 1; tags: num_tags elements, null when there are none. */
typedef struct qzp_tagset_t {
    uint32_t version;
    uint32_t num_tags;
    qzp_mdtag_t *tags;
} qzp_tagset_t;

/* ---- Life cycle ---- */

/* Every handle the interface gives out; 0 and -1 are never valid. */
typedef int32_t qzp_descriptor_t;

typedef struct qzp_version_t {
    uint8_t v_major;
    uint8_t v_minor;
    uint8_t v_patch;
    uint8_t v_engineering;
    char v_build[32];
} qzp_version_t;

/* The application: cl_type 0 to 28 (28 records 0), and its description. */
typedef struct qzp_client_info_t {
    uint32_t cl_type;
    char cl_info[128];
} qzp_client_info_t;

typedef void (*qzp_log_cb_fn_t)(void *session_ptr, const char *line, int severity);
typedef void (*qzp_event_cb_fn_t)(void *session_ptr, int event, void *data);
typedef void (*qzp_exception_cb_fn_t)(void);

QZP_EXPORT int qzp_init(const char *module_name);
QZP_EXPORT int qzp_shutdown(void);
/* pool_size in bytes: 0 is 64 MiB, others round up to 32 KiB. */
QZP_EXPORT int qzp_instance_create(int32_t pool_size, qzp_client_info_t *client_info, qzp_descriptor_t *ret_inst);
QZP_EXPORT int qzp_instance_destroy(qzp_descriptor_t instd);
QZP_EXPORT int qzp_log_init(qzp_descriptor_t instd, void *session_ptr, qzp_log_cb_fn_t log_cb_fn);
QZP_EXPORT int qzp_event_init(qzp_descriptor_t instd, void *session_ptr, qzp_event_cb_fn_t event_cb_fn);
QZP_EXPORT int qzp_exception_init(qzp_descriptor_t instd, qzp_exception_cb_fn_t exception_cb_fn);
QZP_EXPORT int qzp_get_version(qzp_version_t *qzp_ver);
QZP_EXPORT int qzp_fips_mode_set(void);
QZP_EXPORT int qzp_generic_api(int unused);
QZP_EXPORT int qzpi_download_client_lib(void);
/* Type 1: the seven access-pattern profile keys; else null. */
QZP_EXPORT const char *const *qzpi_profile_names(int type);
/*
 * For loaders that bind at run time: the version, the platform text and a
 * table {uint32 1; 174 entry points} (see QZP_D4_ENTRIES).
 */
#define QZP_D4_ENTRIES 174
typedef struct qzp_d4_table_t {
    uint32_t count_word; /* 1 */
    void (*entries[QZP_D4_ENTRIES])(void);
} qzp_d4_table_t;
QZP_EXPORT int _qz_d4_init(int a, int b, qzp_version_t *version, const qzp_d4_table_t **table,
                           const char **platform);

/* ---- Parameters and limits ---- */

typedef struct qzp_params_t {
    uint32_t version; /* 1 to 5 */
    uint32_t flags;
    uint32_t sync_size;
    uint32_t ha_buffer_size;
    uint32_t buffer_size;
    const char *download_dir; /* never used: its flag 0x4 is refused */
    uint32_t api_timeout;
    uint32_t fisl_buffer_size;
} qzp_params_t;

typedef struct qzp_thread_config_t {
    uint32_t version; /* 1 */
    uint32_t num_threads;
    uint32_t mt_func;
} qzp_thread_config_t;

QZP_EXPORT int qzp_set_params(qzp_descriptor_t instd, qzp_params_t *params);
QZP_EXPORT int qzp_get_params(qzp_descriptor_t instd, qzp_params_t *params);
QZP_EXPORT int qzp_thread_config(qzp_descriptor_t qzp_fd, qzp_thread_config_t *thread_config);
QZP_EXPORT int qzp_reconnect_cancel(qzp_descriptor_t instd);
QZP_EXPORT int qzpi_set_max_connections(uint32_t max_connections);
QZP_EXPORT int qzpi_set_max_open_file_limit(uint32_t max_open_file_limit);

/* ---- Connect and disconnect ---- */

typedef struct qzp_sid_t {
    uint32_t authority;
    uint32_t subauth_count; /* at most 16 */
    uint32_t *subauths;
} qzp_sid_t;

/* The extended credential: three words and up to 1024 identifiers. */
typedef struct qzp_ext_cred_t {
    uint32_t cred_word1;
    uint32_t cred_word2;
    uint32_t cred_word3;
    uint32_t sid_count;
    qzp_sid_t *sids;
} qzp_ext_cred_t;

#define QZP_CONN_TLS_FIELDS                                                    \
    uint8_t use_tls;                                                           \
    uint32_t encr_strength;                                                    \
    uint32_t auth_mode;                                                        \
    char server_CA_file[1025];                                                 \
    char client_cert[1025];                                                    \
    char client_key[1025];                                                     \
    char client_chain[1025];                                                   \
    uint32_t cert_verify_flag;                                                 \
    uint32_t ip_addr_mode;                                                     \
    uint32_t max_reconnect_time

/* Versions 1 and 3 (3 adds ext_cred). */
typedef struct qzp_conn_config_v1_t {
    char username[32];
    char password[64];
    QZP_CONN_TLS_FIELDS;
    uint32_t reserved_int_1; /* also svfs_flags */
    uint32_t reserved_int_2; /* user id */
    uint32_t reserved_int_3; /* group id */
    uint32_t kerberos_1;
    uint32_t kerberos_2;
    uint32_t kerberos_3;
    const char *svfs_app_name;
    qzp_ext_cred_t *ext_cred; /* version 3 */
} qzp_conn_config_v1_t;

/* Version 2: a token or a user name with a password. */
typedef struct qzp_conn_config_v2_t {
    char username[32];
    char password[64];
    QZP_CONN_TLS_FIELDS;
    const uint8_t *token;
    uint32_t token_len;
} qzp_conn_config_v2_t;

#define QZP_CONN_V45_TAIL                                                      \
    const uint8_t *token;                                                      \
    uint32_t token_len;                                                        \
    qzp_ext_cred_t *ext_cred;                                                  \
    uint32_t reserved_int_1;                                                   \
    uint32_t kerberos_1;                                                       \
    uint32_t kerberos_2;                                                       \
    uint32_t kerberos_3;                                                       \
    uint32_t svfs_flags;                                                       \
    uint32_t reserved_int_2;                                                   \
    uint32_t reserved_int_3;                                                   \
    const char *svfs_app_name

typedef struct qzp_conn_config_v4_t {
    char username[32];
    char password[64];
    char su_name[51];
    QZP_CONN_TLS_FIELDS;
    QZP_CONN_V45_TAIL;
} qzp_conn_config_v4_t;

/* Version 5: the texts by pointer (null counts as empty). */
typedef struct qzp_conn_config_v5_t {
    const char *username;
    const char *password;
    const char *su_name;
    QZP_CONN_TLS_FIELDS;
    QZP_CONN_V45_TAIL;
    uint32_t bindtype; /* 0; 1 and 2 are not supported here */
    const char *bindparam;
} qzp_conn_config_v5_t;

typedef union qzp_conn_config_t {
    qzp_conn_config_v1_t v1; /* and 3 */
    qzp_conn_config_v2_t v2;
    qzp_conn_config_v4_t v4;
    qzp_conn_config_v5_t v5;
} qzp_conn_config_t;

QZP_EXPORT int qzp_connect_with_config(qzp_descriptor_t instd, const char *hostname, const char *col_name,
                                       int conn_version, qzp_conn_config_t *conn_config_p,
                                       qzp_descriptor_t *ret_conn);
QZP_EXPORT int qzp_connect_with_user_pwd(qzp_descriptor_t instd, const char *hostname, const char *col_name,
                                         const char *username, const char *passwd, qzp_descriptor_t *ret_conn);
QZP_EXPORT int qzpi_connect_with_user_pwd(qzp_descriptor_t instd, const char *hostname, const char *col_name,
                                          const char *username, const char *passwd, qzp_descriptor_t *ret_conn,
                                          uint8_t *result);
QZP_EXPORT int qzpi_connect(qzp_descriptor_t instd, const char *hostname, const char *col_name,
                            qzp_descriptor_t *ret_conn);
QZP_EXPORT int qzp_disconnect(qzp_descriptor_t connd);
/* The appliance's server properties. */
typedef struct qzpi_server_property_t {
    uint8_t b0, b1;
    uint32_t w0, w1;
    uint32_t features; /* bit 29: FIPS mode on the appliance */
    char server_name[64]; /* not always terminated */
    uint8_t b2, b3;
    uint32_t w2;
    uint32_t protocol_version;
    uint32_t w3[4];
} qzpi_server_property_t;
QZP_EXPORT int qzpi_get_server_property(qzp_descriptor_t connd, qzpi_server_property_t *prop);
/* The same for the record connp that connd names. */
QZP_EXPORT int _qzpi_get_server_property(qzp_descriptor_t connd, qzpi_server_property_t *prop, void *connp);
/* 1 when host is "QFC:" or "QFC-" and a Fibre-Channel target (*target: its name). */
QZP_EXPORT int qzpi_is_qfc_target_hostname(const char *host, const char **target);
QZP_EXPORT int qzpi_qfc_sio_tgt_register(const char *target, uint32_t *addr);

/*
 * The instance's state for another loaded copy of the library: written in
 * version 2, read in versions 1 and 2. A plain C-library block (free()).
 */
typedef struct qzpi_internal_state_t {
    uint32_t version;
    uint32_t pool_size;
    qzp_log_cb_fn_t log_cb;
    qzp_event_cb_fn_t event_cb;
    qzp_exception_cb_fn_t exception_cb;
    void *log_ctx;
    void *event_ctx;
    uint32_t client_type;
    char cl_info[128];
    uint32_t handover_word;
    uint8_t job_log;
    uint32_t max_connections;
    uint32_t params_version; /* 3 */
    uint32_t flags;
    uint32_t sync_size;
    uint32_t ha_buffer_size;
    uint32_t buffer_size;
    uint32_t reserved[3];
    uint8_t reconnect_cancel;
    uint8_t fips;
} qzpi_internal_state_t;
QZP_EXPORT int qzpi_get_internal_state(qzp_descriptor_t instd, void **state_ptr, uint32_t *state_size);
QZP_EXPORT int qzpi_set_internal_state(qzp_descriptor_t instd, void *state_ptr);

/* Storage-unit properties: ten words. */
typedef struct qzpi_su_property_t {
    uint32_t words[10];
} qzpi_su_property_t;
QZP_EXPORT int qzpi_get_su_property(qzp_descriptor_t connd, const char *su_name, qzpi_su_property_t *info);
/* A server-side registry value (key of at most 256 characters): *value is a
 * terminated text the library allocated; free it with qzpi_free. */
QZP_EXPORT int qzpi_get_registry_value(qzp_descriptor_t connd, const char *key, char **value);

typedef struct qzpi_event_t {
    uint32_t id_words[4];   /* "get_event_id" */
    uint32_t path_words[2]; /* "get_event_path" */
    char path[1025];
} qzpi_event_t;
QZP_EXPORT int qzpi_get_event(qzp_descriptor_t connd, const char *optype, uint32_t a, uint32_t b,
                              const char *evc_unique_id, qzpi_event_t *qzp_event);

/* Replication partners of a storage unit. */
typedef struct qzpi_repl_entry_t {
    char system_name[513];
    char su_name[51];
} qzpi_repl_entry_t;
typedef struct qzpi_repl_list_t {
    int32_t count; /* out: the entries copied */
    qzpi_repl_entry_t *entries; /* the caller's array */
} qzpi_repl_list_t;
QZP_EXPORT int qzpi_get_lsu_replication_prop(qzp_descriptor_t connd, const char *lsu, int32_t nsource,
                                             qzpi_repl_list_t *source, int32_t ntarget, qzpi_repl_list_t *target);
QZP_EXPORT int qzpi_remote_test_point(qzp_descriptor_t connd, int ignored, uint32_t a, uint32_t b,
                                      const char *tp_str);
/* Pass-throughs to the login helpers. */
QZP_EXPORT int qzpi_get_digestbyname(const char *name, const void **digest);
QZP_EXPORT int qzpi_qz_ksv_generate_enc_key(const unsigned char *secret, size_t secret_len, size_t key_len,
                                            const unsigned char *psk, size_t psk_len, unsigned char *out);
QZP_EXPORT int qzpi_crypt_sha512(const char *password, const char *salt, char *out);

/* Frees memory the library handed to the application. */
QZP_EXPORT int qzpi_free(void *ptr);
/* Test hooks: inert in this build. */
QZP_EXPORT int qzpi_test_point(int a, int b);
QZP_EXPORT int qzpi_test_point_add(int a, int b);
QZP_EXPORT int qzpi_test_point_remove(int a);
QZP_EXPORT int qzpi_test_point_is_set(int a);
QZP_EXPORT int qzpi_test_point_will_hit(int a);
QZP_EXPORT int qzpi_test_point_was_hit(int a);
QZP_EXPORT void qzpi_test_point_restore(void);
QZP_EXPORT void qzpi_test_point_set_rpc_data(int a, void *data);
QZP_EXPORT int qzpi_test_syncpoint_add(int a);
QZP_EXPORT int qzpi_test_syncpoint_remove(int a);
QZP_EXPORT void qzpi_test_syncpoint_check(int a);
QZP_EXPORT void qzpi_test_syncpoint_release(int a);
QZP_EXPORT void qzpi_test_syncpoint_wait(int a);

/* 1 when the appliance behind the connection is a lookup service. */
QZP_EXPORT int qzpi_is_conn_host_qznrs(qzp_descriptor_t connd);

/* ---- Storage units and appliance information ---- */

typedef struct qzp_su_list_t {
    uint32_t count; /* in: capacity of names, 0 to have it allocated; out: units */
    char (*names)[51];
} qzp_su_list_t;
typedef struct qzp_su_info_t {
    uint64_t su_total;
    uint64_t su_used;
    uint64_t su_available;
    uint64_t su_figure_3;
} qzp_su_info_t;
typedef struct qzp_su_stream_counts_t {
    uint32_t counts[12];
} qzp_su_stream_counts_t;
typedef struct qzp_stream_counts_v1_t {
    uint32_t counts[18];
} qzp_stream_counts_v1_t;
typedef struct qzp_sys_info_t {
    uint64_t value[4];
    char text_1[64];
    char text_2[64];
    char qzos_version[64];
} qzp_sys_info_t;
typedef struct qzp_qfc_server_name_t {
    char *name;
    uint64_t length; /* in: capacity, 0 to have it allocated; out: size needed */
} qzp_qfc_server_name_t;

QZP_EXPORT int qzp_create_storage_unit(qzp_descriptor_t connd, const char *su_name);
QZP_EXPORT int qzp_delete_storage_unit(qzp_descriptor_t connd, const char *su_name);
QZP_EXPORT int qzp_rename_storage_unit(qzp_descriptor_t connd, const char *old_su_name, const char *new_su_name);
QZP_EXPORT int qzp_get_storage_units_list(qzp_descriptor_t connd, qzp_su_list_t *su_list);
QZP_EXPORT int qzp_get_storage_unit_info(qzp_descriptor_t connd, const char *su_name, qzp_su_info_t *su_info);
QZP_EXPORT int qzp_get_storage_unit_stream_counts(qzp_descriptor_t connd, const char *su_name,
                                                  qzp_su_stream_counts_t *su_stream_counts);
QZP_EXPORT int qzp_get_stream_counts(qzp_descriptor_t connd, qzp_stream_counts_v1_t *stream_counts);
QZP_EXPORT int qzp_get_physical_connections(qzp_descriptor_t connd);
QZP_EXPORT int qzp_get_capability(qzp_descriptor_t connd, uint32_t *ret_capability);
QZP_EXPORT int qzp_get_qfc_server_name(qzp_descriptor_t connd, qzp_qfc_server_name_t *qfc_server_name);
/* name: at least 256 bytes. */
QZP_EXPORT int qzp_gethostname(char *name);
QZP_EXPORT int qzp_log_to_qzos(qzp_descriptor_t connd, const char *log_message);
QZP_EXPORT int qzp_qzos_compatible(qzp_descriptor_t connd, uint8_t *compatible);
QZP_EXPORT int qzp_get_system_info(qzp_descriptor_t connd, qzp_sys_info_t *sys_info);

/* ---- Files ---- */

/* An object inside a storage unit: joined as su_name "/" path_name. */
typedef struct qzp_path {
    const char *su_name;
    const char *path_name;
} qzp_path_t;

/* Stream information of a connection, a path or a file tag (version 1 to
 * 3, set by the caller; each version adds its fields to the previous). */
typedef struct qzp_stream_counts_t {
    uint32_t version;
    qzp_stream_counts_v1_t counts;
    uint32_t c14;          /* 2+: all bits set below protocol version 37 */
    uint32_t e8;           /* 2+: 0 below protocol version 37 */
    uint32_t node_id;      /* 3: all bits set below protocol version 40 */
    char node_name[64];    /* 3: empty below protocol version 40 */
} qzp_stream_counts_t;
/* A storage unit's data by its location tag, or by a text of at most 255
 * characters hashed to one (a non-empty tag_string wins). */
typedef struct qzp_file_tag_t {
    uint64_t location_tag;
    const char *tag_string;
} qzp_file_tag_t;
/* Where a path's data lives: is_local 1 when both locations are one node. */
typedef struct qzp_file_location_t {
    uint8_t is_local;
    char location_1[64];
    char location_2[64];
} qzp_file_location_t;
QZP_EXPORT int qzp_get_file_stream_info(qzp_descriptor_t connd, qzp_path_t *path, qzp_file_tag_t *tag,
                                        qzp_stream_counts_t *stream_counts);
QZP_EXPORT int qzp_get_file_location(qzp_descriptor_t connd, qzp_path_t *filename,
                                     qzp_file_location_t *location_info);

/* Open flags (in_flags). Without QZP_O_WRITE and QZP_O_RDWR a file opens for reading. */
#define QZP_O_RDONLY 0x0u
#define QZP_O_WRITE 0x1u
#define QZP_O_RDWR 0x2u            /* wins over QZP_O_WRITE */
#define QZP_O_EXCL 0x4u            /* with QZP_O_CREAT: fail when the file exists */
#define QZP_O_NO_KRN 0x8u          /* no KRN write stream */
#define QZP_O_CREAT 0x100u
#define QZP_O_TRUNC 0x200u
#define QZP_O_KRN_SUBMODE 0x400u
#define QZP_O_READ_COMPRESSION 0x1000u /* reading only */
#define QZP_O_FSS_TYPE1 0x2000u        /* appliance protocol version 25 or later */
#define QZP_O_FSS_TYPE2 0x4000u        /* appliance protocol version 25 or later */
#define QZP_O_FSS_SETTING 0x8000u
#define QZP_O_NO_READAHEAD 0x10000u    /* for writers without QZP_O_NO_KRN: no deduplication */
#define QZP_O_RESERVE_STREAM 0x20000u  /* writing only */

/* qzp_attr_config_t.file_attr_flag groups. */
#define QZP_ATTR_DOS_MODE 0x01u
#define QZP_ATTR_FILE_TIME 0x02u
#define QZP_ATTR_FILE_MODE 0x04u
#define QZP_ATTR_SIZE 0x08u
#define QZP_ATTR_OWNER 0x10u
/* File tags at a create: at most one of these. */
#define QZP_ATTR_TAG_LOCATION 0x20u /* location_tag, low 48 bits */
#define QZP_ATTR_TAG_STRING 0x40u   /* hash of tag_string; also the file's placement tag */
#define QZP_ATTR_TAG_APPEND 0x80u   /* hash of the client's host name followed by tag_string */

/* Version 1. */
typedef struct qzp_attr_config_t {
    uint32_t file_attr_flag;     /* below 0x100 */
    uint32_t dos_mode_flag;      /* bits 28 to 31 only */
    uint32_t dos_mode_flag_mask; /* below 16 */
    int64_t file_time[3];        /* seconds: access, modification, third time */
    uint32_t file_time_mask;     /* below 8: 0x2 entry 0, 0x1 entry 1, 0x4 entry 2 */
    uint32_t file_mode;
    uint64_t size;
    uint32_t uid; /* all bits set: unchanged */
    uint32_t gid; /* all bits set: unchanged */
    uint64_t location_tag;
    char tag_string[256];
} qzp_attr_config_t;

/* The client core's active write statistics of a file. */
typedef struct qzp_write_stats_t {
    uint64_t stats[6];
} qzp_write_stats_t;

/* The client core's active read statistics of a file. */
typedef struct qzp_read_stats_t {
    uint64_t stats[4];
    uint8_t flag;
} qzp_read_stats_t;

/* The client core's compression statistics of a file. */
typedef struct qzp_comp_stat_t {
    uint32_t words[10];
} qzp_comp_stat_t;

/*
 * create_mode: -1 none; -2 (version 1 with attr_config only) takes
 * attr_config->file_mode. access_mode: a Windows file-access mask.
 */
QZP_EXPORT int qzp_open_file(qzp_descriptor_t connd, qzp_path_t *path, uint32_t in_flags, int32_t mode,
                             qzp_descriptor_t *ret_fd);
QZP_EXPORT int qzp_open_file_ext(qzp_descriptor_t connd, qzp_path_t *path, uint64_t in_flags, uint32_t access_mode,
                                 int32_t create_mode, uint32_t version, qzp_attr_config_t *attr_config,
                                 qzp_descriptor_t *ret_fd);
/* Removes the descriptor also when it reports the file's stored error. */
QZP_EXPORT int qzp_close_file(qzp_descriptor_t qzp_fd);
/* count: 1 to 1 MiB; offset 0 or more. */
QZP_EXPORT int qzp_read(qzp_descriptor_t qzp_fd, void *buf, uint64_t count, int64_t offset, uint64_t *bytes_read);
/* count: 1 to 1 MiB; offset 0 or more. After a failure the file refuses data calls until closed. */
QZP_EXPORT int qzp_write(qzp_descriptor_t qzp_fd, const void *buf, uint64_t count, int64_t offset,
                         uint64_t *bytes_written);
QZP_EXPORT int qzp_fsync(qzp_descriptor_t qzp_fd);
QZP_EXPORT int qzp_ftruncate(qzp_descriptor_t qzp_fd, int64_t offset);
QZP_EXPORT int qzp_get_active_write_stats(qzp_descriptor_t qzp_fd, qzp_write_stats_t *buf);
QZP_EXPORT int qzp_get_active_read_stats(qzp_descriptor_t fd, qzp_read_stats_t *buf);
QZP_EXPORT int qzp_comp_stat(qzp_descriptor_t qzp_fd, qzp_comp_stat_t *buf);

/* ---- Paths, stat and directories ---- */

/*
 * <sys/stat.h> may name the seconds of its own record st_atim.tv_sec through
 * st_atime (and so on): these records then carry the same spelling, so that
 * buf.st_atime reads the same u32 whichever header came first.
 */
#if defined(__unix__) || defined(__APPLE__)
#include <sys/stat.h>
#endif
#if defined(st_atime) && defined(st_mtime) && defined(st_ctime)
typedef struct qzp_st_sec_t {
    uint32_t tv_sec;
} qzp_st_sec_t;
#define QZP_ST_SECONDS(a, m, c) qzp_st_sec_t st_atim; qzp_st_sec_t st_mtim; qzp_st_sec_t st_ctim
#define QZP_ST_TIME_PAIR(sec, nsec, name) qzp_st_sec_t name; uint32_t nsec
#define QZP_ST_ATIM st_atim
#define QZP_ST_MTIM st_mtim
#define QZP_ST_CTIM st_ctim
#else
#define QZP_ST_SECONDS(a, m, c) uint32_t a; uint32_t m; uint32_t c
#define QZP_ST_TIME_PAIR(sec, nsec, name) uint32_t sec; uint32_t nsec
#define QZP_ST_ATIM st_atime
#define QZP_ST_MTIM st_mtime
#define QZP_ST_CTIM st_ctime
#endif

/* st_mode: permission bits and the type (0x8000 regular, 0x4000 directory, 0xA000 link, ...), low 16 bits. */
typedef struct qzp_stat_t {
    uint32_t st_dev; /* low 32 bits of the file system id */
    uint64_t st_ino;
    uint32_t st_nlink;
    uint32_t st_mode;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_rdev;
    uint64_t st_size;
    uint64_t st_blksize; /* 512 */
    uint64_t st_blocks;  /* 512-byte units */
    QZP_ST_SECONDS(st_atime, st_mtime, st_ctime);
} qzp_stat_t;

/* As qzp_stat_t with the whole mode word and times in seconds and nanoseconds. */
typedef struct qzp_stat64_t {
    uint32_t st_dev;
    uint64_t st_ino;
    uint32_t st_nlink;
    uint32_t st_mode;
    uint32_t st_uid;
    uint32_t st_gid;
    uint32_t st_rdev;
    uint64_t st_size;
    uint64_t st_blksize;
    uint64_t st_blocks;
    QZP_ST_TIME_PAIR(st_atime, st_atime_nsec, QZP_ST_ATIM);
    QZP_ST_TIME_PAIR(st_mtime, st_mtime_nsec, QZP_ST_MTIM);
    QZP_ST_TIME_PAIR(st_ctime, st_ctime_nsec, QZP_ST_CTIM);
} qzp_stat64_t;

typedef struct qzp_time_pair_t {
    uint32_t sec;
    uint32_t nsec;
} qzp_time_pair_t;

/*
 * Written by the flags of qzp_ext_lstat and qzp_ext_fstat: 0x1 st, 0x4
 * ext_time, 0x8 ext_attributes (0x2 goes to the appliance only); the parts
 * not asked for keep the caller's values.
 */
typedef struct qzp_extstat_t {
    qzp_stat64_t st;
    qzp_time_pair_t ext_time;
    uint32_t ext_attributes;
} qzp_extstat_t;

typedef struct qzp_statfs_t {
    uint32_t f_bsize;  /* 512 */
    uint32_t f_frsize; /* 512 */
    uint64_t f_blocks; /* 512-byte blocks */
    uint64_t f_bfree;
    uint64_t f_bavail;
    uint64_t f_files;
    uint64_t f_ffree;
    uint32_t f_namemax;
} qzp_statfs_t;

/* Seconds; a value whose low 32 bits are all set leaves that time. */
typedef struct qzp_utimbuf_t {
    int64_t actime;
    int64_t modtime;
} qzp_utimbuf_t;

/* d_type: 1 regular, 2 directory, 3 character device, 4 block device, 5 link, 6 FIFO, 0 other. */
typedef struct qzp_dirent_t {
    uint32_t d_ino; /* low 32 bits of the file id */
    uint32_t d_off; /* low 32 bits of the entry's position */
    uint8_t d_reserved;
    uint8_t d_type;
    char d_name[1021]; /* at most 1,020 characters, terminated */
} qzp_dirent_t;

/*
 * Paths: su_name non-empty; strlen(su_name) + strlen(path_name) at most
 * 1,008; "." and ".." components and backslashes are refused. An empty
 * path_name names the unit itself: the calls that remove or replace
 * (unlink, rmdir, rmdir_rf, rename) refuse it.
 */
QZP_EXPORT int qzp_stat(qzp_descriptor_t connd, qzp_path_t *path, qzp_stat_t *buf);
QZP_EXPORT int qzp_stat64(qzp_descriptor_t connd, qzp_path_t *path, qzp_stat64_t *buf);
QZP_EXPORT int qzp_lstat(qzp_descriptor_t connd, qzp_path_t *path, qzp_stat_t *buf);
QZP_EXPORT int qzp_lstat64(qzp_descriptor_t connd, qzp_path_t *filename, qzp_stat64_t *stat_buf);
/* flags: bits 0 to 3 only. */
QZP_EXPORT int qzp_ext_lstat(qzp_descriptor_t connd, uint32_t flags, qzp_path_t *filename, qzp_extstat_t *stat_buf);
/* qzp_fstat and qzp_fstat64 refuse with a file's stored write error; qzp_ext_fstat answers. */
QZP_EXPORT int qzp_fstat(qzp_descriptor_t qzp_fd, qzp_stat_t *buf);
QZP_EXPORT int qzp_fstat64(qzp_descriptor_t qzp_fd, qzp_stat64_t *buf);
QZP_EXPORT int qzp_ext_fstat(uint32_t flags, qzp_descriptor_t qzp_fd, qzp_extstat_t *buf);
QZP_EXPORT int qzp_statfs(qzp_descriptor_t connd, qzp_statfs_t *buf);
/* su_name of 1 to 1,007 characters; a path_name that is a symbolic link is followed. */
QZP_EXPORT int qzp_statfs_su(qzp_descriptor_t connd, qzp_path_t *path, qzp_statfs_t *buf);
QZP_EXPORT int qzp_chmod(qzp_descriptor_t connd, qzp_path_t *path, uint32_t mode);
QZP_EXPORT int qzp_fchmod(qzp_descriptor_t qzp_fd, uint32_t mode);
/* All bits set: that id unchanged. */
QZP_EXPORT int qzp_fchown(qzp_descriptor_t qzp_fd, uint32_t owner, uint32_t group);
/* mode: 4 read, 2 write, 1 execute (other bits ignored). */
QZP_EXPORT int qzp_access(qzp_descriptor_t connd, qzp_path_t *path, uint32_t mode);
/* mode: a Windows file-access mask. */
QZP_EXPORT int qzp_access_ext(qzp_descriptor_t connd, qzp_path_t *path, uint32_t mode);
QZP_EXPORT int qzp_utime(qzp_descriptor_t connd, qzp_path_t *path, qzp_utimbuf_t *buf);
/* attr_version 1; a selected file time of 0 is now. */
QZP_EXPORT int qzp_ext_setattr(qzp_descriptor_t connd, uint32_t attr_version, qzp_attr_config_t *attr_config_p,
                               qzp_path_t *file_path);
QZP_EXPORT int qzp_link(qzp_descriptor_t connd, qzp_path_t *path, qzp_path_t *link_path);
/* oldpath: the link's text, 1 to 1,024 characters. */
QZP_EXPORT int qzp_symlink(qzp_descriptor_t connd, const char *oldpath, qzp_path_t *newpath);
/* *contents_size: the buffer's capacity in, the bytes stored out (no terminator added). */
QZP_EXPORT int qzp_readlink(qzp_descriptor_t connd, qzp_path_t *from_path, char *contents, uint64_t *contents_size);
/* Renaming an object onto itself (the same file) succeeds and does nothing. */
QZP_EXPORT int qzp_rename(qzp_descriptor_t connd, qzp_path_t *from_path, qzp_path_t *to_path);
QZP_EXPORT int qzp_unlink(qzp_descriptor_t connd, qzp_path_t *path);
QZP_EXPORT int qzp_mkdir(qzp_descriptor_t connd, qzp_path_t *path, uint32_t mode);
QZP_EXPORT int qzp_rmdir(qzp_descriptor_t connd, qzp_path_t *path);

QZP_EXPORT int qzp_open_dir(qzp_descriptor_t connd, qzp_path_t *path, qzp_descriptor_t *ret_dd);
/* 5006 at the end of the directory. */
QZP_EXPORT int qzp_readdir(qzp_descriptor_t qzp_dd, qzp_dirent_t *ret_dirent);
/* A position told earlier resumes after that entry; 0 starts again. */
QZP_EXPORT int qzp_seekdir(qzp_descriptor_t qzp_dd, int64_t offset);
QZP_EXPORT int qzp_telldir(qzp_descriptor_t qzp_dd, uint64_t *ret_offset);
QZP_EXPORT int qzp_rewinddir(qzp_descriptor_t qzp_dd);
QZP_EXPORT int qzp_close_dir(qzp_descriptor_t qzp_dd);
/* Starts the appliance's recursive delete; *handle names the job. */
QZP_EXPORT int qzp_rmdir_rf_start(qzp_descriptor_t connd, qzp_path_t *path, uint64_t *handle);
/*
 * Asks until the job is done or timeout seconds have passed (*complete 0:
 * still running); 5203 once the API time-out has passed.
 */
QZP_EXPORT int qzp_rmdir_rf_status(qzp_descriptor_t connd, qzp_path_t *path, uint64_t handle, uint32_t timeout,
                                   uint8_t *complete);
/* Deletes the tree and waits until the appliance is done. */
QZP_EXPORT int qzp_rmdir_rf(qzp_descriptor_t connd, qzp_path_t *path);
/*
 * The first entry of an open directory whose name contains partial_name
 * ("." "..", ".stravo" and ".snapshot" skipped): 0, or 5004 when none does.
 */
QZP_EXPORT int qzpi_ksv_resolve_filename(qzp_descriptor_t qzp_dd, const char *partial_name, char *buffer,
                                         uint32_t length);

/* ---- Extended attributes, tags, retention, synthesis ---- */

/*
 * attr_name: at most 1,024 characters (1,023 by path); attr_val at most
 * 1,024 bytes. The get calls and qzp_generate_xattr_value overwrite attr_val
 * with a block the library allocated (free it with qzpi_free) and attr_size
 * with its length; no terminator is added. "DM_QZP_ZNL_TAG" through the
 * descriptor calls: an 8-byte unsigned 64-bit number.
 */
typedef struct qzp_xattr_t {
    char *attr_name;
    void *attr_val;
    size_t attr_size;
} qzp_xattr_t;

/* in_flags 0 or 1. */
QZP_EXPORT int qzp_set_file_xattr(qzp_descriptor_t qzp_fd, qzp_xattr_t *xattr, uint32_t in_flags);
QZP_EXPORT int qzp_get_file_xattr(qzp_descriptor_t qzp_fd, qzp_xattr_t *xattr);
/* Only attr_name is read. */
QZP_EXPORT int qzp_delete_file_xattr(qzp_descriptor_t qzp_fd, qzp_xattr_t *xattr);
QZP_EXPORT int qzp_set_file_xattr_by_pathname(qzp_descriptor_t connd, qzp_path_t *fpath, qzp_xattr_t *xattr,
                                              uint32_t in_flags);
QZP_EXPORT int qzp_get_file_xattr_by_pathname(qzp_descriptor_t connd, qzp_path_t *fpath, qzp_xattr_t *xattr);
/* attr_name must be "QZP_SPECIAL_XATTR_TOKEN_CLASS". */
QZP_EXPORT int qzp_generate_xattr_value(qzp_descriptor_t connd, qzp_xattr_t *xattr);
/* *segment_type: 2 (8 KiB attribute), 1 (4 KiB attribute) or 0 (neither). */
QZP_EXPORT int qzp_get_file_segment_type(qzp_descriptor_t connd, qzp_path_t *path, uint32_t *segment_type);

/*
 * Metadata tags of a storage unit (path_name null) or a path in it; cmd 1,
 * 2, 4 or 8; *more_data 0 to start, the appliance's cookie after. The tags
 * the caller passes stay the caller's: the library never frees them. On
 * success tagset->tags and num_tags are replaced by the appliance's answer,
 * allocated by the library (free each str_value and blob_value, then tags,
 * with qzpi_free); keep the old pointer first to release your own. On
 * failure the set is unchanged.
 */
QZP_EXPORT int qzp_mdtag_set(qzp_descriptor_t connd, qzp_path_t *path, uint32_t cmd, qzp_tagset_t *tagset);
QZP_EXPORT int qzp_mdtag_get(qzp_descriptor_t connd, qzp_path_t *path, uint32_t cmd, qzp_tagset_t *tagset,
                             uint64_t *more_data);
QZP_EXPORT int qzp_mdtag_list(qzp_descriptor_t connd, qzp_path_t *path, uint32_t cmd, qzp_tagset_t *tagset,
                              uint64_t *more_data);
QZP_EXPORT int qzp_mdtag_remove(qzp_descriptor_t connd, qzp_path_t *path, uint32_t cmd, qzp_tagset_t *tagset);

/*
 * Versions 1 and 2. In: version, path (su_name null or empty: the appliance;
 * path_name null or empty: the unit), system_flags and su_flags 0, file_flags
 * 0 or 0x80000 (appliances of version 39 and above but 40). Out, on success
 * only: the fields of the caller's version.
 */
typedef struct qzp_retention_info_t {
    uint32_t version;
    qzp_path_t path;
    uint32_t system_flags;
    uint32_t su_flags;
    uint64_t su_retention1;
    uint64_t su_retention2;
    uint32_t file_flags;
    qzp_time_pair_t file_retention_time;
    uint8_t su_ext_kind; /* version 2 from here */
    int64_t su_ext_value1;
    int64_t su_ext_value2;
    uint8_t file_ext_kind;
    int64_t file_ext_value;
} qzp_retention_info_t;

/* version 1; flags 0x1 asks for direct_read, 0x2 for tier. */
typedef struct qzp_storage_info_t {
    uint32_t version;
    uint32_t flags;
    uint32_t direct_read;
    uint32_t tier;
} qzp_storage_info_t;

/*
 * Retention locks: a lock cannot be undone, so the path must name a file
 * (a non-empty path_name). Times in seconds, 0 to 0xFFFFFFFF.
 */
QZP_EXPORT int qzp_set_retention_time(qzp_descriptor_t connd, qzp_path_t *path, int64_t ret_time);
/* flags 0 or 0x80000. */
QZP_EXPORT int qzp_set_retention_time_ext(qzp_descriptor_t connd, uint32_t flags, qzp_path_t *path,
                                          int64_t retention_time);
QZP_EXPORT int qzp_get_retention_time_ext(qzp_descriptor_t connd, uint32_t flags, qzp_path_t *path,
                                          uint64_t *retention_time);
QZP_EXPORT int qzp_get_retention_info(qzp_descriptor_t connd, qzp_retention_info_t *retention_info);
/* path2 null; dst_tier 1 to 3. */
QZP_EXPORT int qzp_move_to_tier_start(qzp_descriptor_t connd, qzp_path_t *src_path, qzp_path_t *path2,
                                      int32_t dst_tier);
QZP_EXPORT int qzp_move_to_tier_stop(qzp_descriptor_t connd, qzp_path_t *src_path, qzp_path_t *path2,
                                     int32_t dst_tier);
QZP_EXPORT int qzp_move_to_tier_status(qzp_descriptor_t connd, qzp_path_t *src_path, qzp_path_t *path2,
                                       int32_t dst_tier, uint64_t *bytes_copied, uint8_t *is_complete);
/* flags 0 or 1. */
QZP_EXPORT int qzp_mark_for_tier_movement(qzp_descriptor_t connd, qzp_path_t *path, uint32_t flags);
QZP_EXPORT int qzp_select_file_for_data_movement(qzp_descriptor_t connd, qzp_path_t *path, uint32_t flags);
QZP_EXPORT int qzp_cloud_storage_details(qzp_descriptor_t connd, qzp_path_t *path, qzp_storage_info_t *storage_info);
QZP_EXPORT int qzp_get_file_storage_tier_location(qzp_descriptor_t connd, qzp_path_t *path, uint32_t *tier);

/* One extent of a source file and the checksum of its bytes. */
typedef struct qzp_extent_t {
    uint64_t offset;
    uint64_t length;
    uint32_t checksum;
    uint32_t reserved;
} qzp_extent_t;

/* Three values of a difference, as the appliance sends them. */
typedef struct qzp_diff_region_t {
    uint64_t value[3];
} qzp_diff_region_t;

/* regions: count entries the library allocated (qzpi_free); not written when count is 0. */
typedef struct qzp_diff_result_t {
    qzp_diff_region_t *regions;
    uint32_t count;
} qzp_diff_result_t;

/* An NFS file handle: len bytes of data (at most 64). */
typedef struct qzp_fh_t {
    uint32_t len;
    uint8_t data[64];
} qzp_fh_t;

/* Texts terminated within their fields. */
typedef struct qzpi_remote_fileop_args_t {
    uint32_t operation; /* 0, 1 or 2 */
    uint64_t value;
    char host[256];
    char path1[1025];
    char path2[1025];
    qzp_fh_t fh1;
    qzp_fh_t fh2;
} qzpi_remote_fileop_args_t;

typedef struct qzpi_remote_fileop_result_t {
    qzp_fh_t fh1;
    qzp_fh_t fh2;
    uint64_t value[2];
} qzpi_remote_fileop_result_t;

/* Texts terminated within their fields. */
typedef struct qzpi_imageset_args_t {
    uint32_t operation;
    uint64_t value;
    char name[64];
    char host[256];
    char su_name[51];
    char name2[51];
    char path1[1025];
    char path2[1025];
    char path3[1025];
    qzp_fh_t fh1;
    qzp_fh_t fh2;
    uint64_t values[3];
    uint8_t block64[64];
    uint8_t block32[32];
    uint8_t block4096[4096];
} qzpi_imageset_args_t;

typedef struct qzpi_imageset_result_t {
    uint64_t status;
    uint64_t num_images;
} qzpi_imageset_result_t;

/*
 * flags: bits of 0x33; 0x2 alone is an empty request (no extents,
 * dst_offset 0). 1 to 64 extents otherwise. checksum_type 0 none, 1 XOR32,
 * 2 CRC-32C: the extents' checksums are combined in order.
 */
QZP_EXPORT int qzp_synthesize_file(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd, uint64_t dst_offset,
                                   uint32_t flags, uint64_t num_src_extents, const qzp_extent_t *src_extents,
                                   uint32_t checksum_type, uint64_t *done_len);
/* Offsets equal, multiples of 4 MiB, below both files' sizes. */
QZP_EXPORT int qzp_diff_start(qzp_descriptor_t file1_fd, uint64_t file1_offset, qzp_descriptor_t file2_fd,
                              uint64_t file2_offset, uint64_t len, uint64_t size, uint32_t flags);
QZP_EXPORT int qzp_diff_status(qzp_descriptor_t file1_fd, qzp_descriptor_t file2_fd, uint64_t file1_offset,
                               uint64_t last_diff_num, uint32_t flags, qzp_diff_result_t *diff_result,
                               uint8_t *diff_done);
QZP_EXPORT int qzp_diff_stop(qzp_descriptor_t file1_fd, qzp_descriptor_t file2_fd, uint64_t file1_offset,
                             uint32_t flags);
/*
 * A file on the appliance hostname (1 to 255 characters) through this
 * connection; in_flags: 0x4, one of 0x100 and 0x200, one of 0x1 and 0x2.
 * *ret_fd works as an opened file's descriptor.
 */
QZP_EXPORT int qzp_open_remote_file(qzp_descriptor_t connd, const char *hostname, const qzp_path_t *path,
                                    uint32_t in_flags, uint32_t mode, qzp_descriptor_t *ret_fd);
QZP_EXPORT int qzp_unlink_remote_file(qzp_descriptor_t connd, const char *hostname, const qzp_path_t *path);
QZP_EXPORT int qzpi_imagesetop(qzp_descriptor_t connd, const qzpi_imageset_args_t *args,
                               qzpi_imageset_result_t *result);
QZP_EXPORT int qzpi_remote_fileop(qzp_descriptor_t connd, const qzpi_remote_fileop_args_t *args,
                                  qzpi_remote_fileop_result_t *result);

/* ---- Security descriptors ---- */

#define QZP_SD_OWNER 0x1u
#define QZP_SD_GROUP 0x2u
#define QZP_SD_DACL 0x4u
#define QZP_SD_SACL 0x8u
#define QZP_SD_MAX_SUBAUTHS 16u
#define QZP_SD_MAX_ACL 2000u

typedef struct qzp_ace_t {
    uint32_t ace_head[4];
    qzp_sid_t ace_sid;
    uint32_t ace_extra;
    uint8_t ace_block1[16];
    uint8_t ace_block2[16];
} qzp_ace_t;

typedef struct qzp_acl_t {
    uint32_t acl_rev; /* 2 or 3 */
    uint32_t acl_word2;
    uint32_t acl_len; /* entries, at most 2,000 */
    qzp_ace_t *acl_aces;
    uint32_t acl_opaque; /* words, at most 2,000 */
    uint32_t *acl_opaque_data;
} qzp_acl_t;

typedef struct qzp_sd_t {
    uint32_t revision; /* 1 */
    uint32_t control;  /* 0x4 DACL present, 0x10 SACL present */
    qzp_sid_t owner;
    qzp_sid_t group;
    qzp_acl_t dacl;
    qzp_acl_t sacl;
} qzp_sd_t;

QZP_EXPORT int qzp_get_sd(qzp_descriptor_t qzp_fd, uint32_t security_information, qzp_sd_t *sd);
QZP_EXPORT int qzp_set_sd(qzp_descriptor_t qzp_fd, uint32_t security_information, qzp_sd_t *sd);
/* Releases the arrays qzp_get_sd filled in (the record stays the caller's). */
QZP_EXPORT int qzp_sd_free(qzp_sd_t *sd);

/* ---- Copies, snapshots, tokens, checksums and HA ---- */

#ifndef __cplusplus
#include <stdbool.h>
#endif

/* Clone flags (nothing else allowed). */
#define QZP_CLONE_FLAG_OVERWRITE 0x1u /* replace an existing destination */
#define QZP_CLONE_FLAG_PASS 0x2u      /* handed to the appliance as it is */
#define QZP_CLONE_FLAG_ASYNC 0x4u     /* start only: *handle names the job */
#define QZP_CLONE_FLAG_UPDATE 0x8u    /* appliance protocol 52 or later, or 49 */

/*
 * Clones src_path into dst_path on the appliance (dst_path's path_name must
 * not be empty). handle is given exactly with QZP_CLONE_FLAG_ASYNC; equal
 * paths succeed without a copy. Without it the call waits until the clone
 * is done (5203 once the API time-out has passed).
 */
QZP_EXPORT int qzp_clone_with_flags(qzp_descriptor_t connd, const qzp_path_t *src_path, const qzp_path_t *dst_path,
                                    uint32_t flags, uint64_t *handle);
QZP_EXPORT int qzp_clone_start(qzp_descriptor_t connd, const qzp_path_t *src_path, const qzp_path_t *dst_path,
                               bool overwrite, uint64_t *handle);
QZP_EXPORT int qzp_clone(qzp_descriptor_t connd, const qzp_path_t *src_path, const qzp_path_t *dst_path,
                         bool overwrite);
/* Asks until the clone is done or timeout seconds have passed (*complete 0: still running). */
QZP_EXPORT int qzp_clone_status(qzp_descriptor_t connd, const qzp_path_t *src_path, const qzp_path_t *dst_path,
                                uint64_t handle, uint32_t timeout, uint8_t *complete);

/*
 * File copies from an open source into an open destination. Host names: at
 * most 255 characters. A destination takes one copy at a time (5012) until
 * qzp_filecopy_stop, whose src_cd is the source side's connection.
 */
QZP_EXPORT int qzp_filecopy_start(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd, const char *alternate_dst_host);
/* region_len 0 (to the end) needs src_region_offset 0; dst_region_offset must be 0. */
QZP_EXPORT int qzp_filecopy_region_start(qzp_descriptor_t src_fd, uint64_t src_region_offset, uint64_t region_len,
                                         qzp_descriptor_t dst_fd, uint64_t dst_region_offset,
                                         const char *alternate_dst_host);
QZP_EXPORT int qzp_filecopy_status(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd, int64_t start_offset,
                                   uint64_t length, uint64_t *bytes_copied);
QZP_EXPORT int qzp_filecopy_stop(qzp_descriptor_t src_cd, qzp_descriptor_t dst_fd);
QZP_EXPORT int qzpi_filecopy_status_no_cache(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd, int64_t start_offset,
                                             uint64_t length, uint64_t *bytes_copied);
QZP_EXPORT int qzpi_filecopy_status_no_wait(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd, const char *dst_host,
                                            uint64_t *done_len, uint64_t *total_len);

/* Version 1. */
typedef struct qzp_filecopy_stats_t {
    uint32_t version;
    uint64_t size;
    uint64_t pre_lc_bytes;
    uint64_t post_lc_bytes;
    uint64_t nw_bytes;
    uint64_t duration;
} qzp_filecopy_stats_t;
/* fc_stats_buf: size, pre_lc_bytes, nw_bytes. */
QZP_EXPORT int qzp_get_filecopy_stats(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd, uint64_t fc_stats_buf[3]);
QZP_EXPORT int qzp_get_filecopy_stats_ext(qzp_descriptor_t src_fd, qzp_descriptor_t dst_fd,
                                          qzp_filecopy_stats_t *fc_stats);
/* dst_hostname: 1 to 255 characters. */
QZP_EXPORT int qzp_filecopy_record_replica(qzp_descriptor_t connd, const qzp_path_t *src_path,
                                           const qzp_path_t *dst_path, const char *dst_hostname);
QZP_EXPORT int qzp_filecopy_synth_info(qzp_descriptor_t connd, const qzp_path_t *src_path, const char *dst_hostname,
                                       uint8_t *synth_repl, uint64_t *num_basefiles, uint64_t *basefiles_usable);
QZP_EXPORT int qzp_set_base_file(qzp_descriptor_t connd, const qzp_path_t *base_path, const qzp_path_t *src_path);
/* Clones the source file onto the target and waits until it is done. */
QZP_EXPORT int qzpi_fastcopy(qzp_descriptor_t source_fd, qzp_descriptor_t target_fd);

/* Snapshot names: at most 50 characters. */
typedef struct qzp_snapshot_entry_t {
    char snap_name[56];
    uint64_t snap_value;
    int64_t snap_time1;
    int64_t snap_time2;
    uint32_t snap_word;
} qzp_snapshot_entry_t;
/*
 * count in: the capacity of entries, or 0 to have the array allocated
 * (qzpi_free); out: the snapshots (the number needed when they do not fit,
 * 5002).
 */
typedef struct qzp_snapshot_list_t {
    uint32_t count;
    qzp_snapshot_entry_t *entries;
    uint32_t list_words[4];
} qzp_snapshot_list_t;
QZP_EXPORT int qzp_snapshot_create(qzp_descriptor_t connd, const char *su_name, const char *snapshot_name,
                                   int64_t retention, uint32_t flags);
QZP_EXPORT int qzp_snapshot_expire(qzp_descriptor_t connd, const char *su_name, const char *snapshot_name,
                                   int64_t retention, uint32_t flags);
QZP_EXPORT int qzp_snapshot_rename(qzp_descriptor_t connd, const char *su_name, const char *old_snapshot_name,
                                   const char *new_snapshot_name, uint32_t flags);
QZP_EXPORT int qzp_snapshot_list(qzp_descriptor_t connd, const char *su_name, qzp_snapshot_list_t *snapshot_list,
                                 uint32_t flags);

/* Access tokens. Names, paths and values hold none of '|', ',' and ';'. */
typedef struct qzp_token_path_t {
    uint32_t permission; /* below 32 */
    const char *su_name; /* "*" with an empty path_name: every unit (permission 0x1F) */
    const char *path_name;
} qzp_token_path_t;
typedef struct qzp_token_xattr_t {
    char value[1024];
    uint32_t permission; /* below 32 */
} qzp_token_xattr_t;
/* token_version 1, or 2 with the xattr entries. */
typedef struct qzp_token_config_t {
    uint32_t num_hosts; /* at most 16; names of 1 to 255 characters */
    char (*hosts)[256];
    uint32_t num_paths; /* at most 4 */
    qzp_token_path_t *paths;
    uint32_t token_word1;
    uint32_t token_word2;
    uint32_t options; /* 0x2, 0x4 (DNS lookup of the hosts) */
    uint32_t num_xattrs; /* version 2: at most 4 */
    qzp_token_xattr_t *xattrs;
} qzp_token_config_t;
/* *token: at least 128 bytes, beginning with its length in decimal (qzpi_free). */
QZP_EXPORT int qzp_get_token(qzp_descriptor_t connd, uint32_t token_version, const qzp_token_config_t *token_config_p,
                             void **token, uint32_t *token_len);
/*
 * options 0x1 extends the token's life; 0 writes the renewed token over
 * *token, which keeps its length (the decimal prefix, 128 to 20,480); a
 * renewed token of another length is 5009 and *token stays as it was.
 */
QZP_EXPORT int qzp_extend_token(qzp_descriptor_t connd, void **token, uint32_t token_duration_sec, uint32_t options);

/* Checksum types: 1 XOR32, 2 CRC-32C (from 0, no inversion). */
#define QZP_CHECKSUM_XOR32 1u
#define QZP_CHECKSUM_CRC32C 2u
QZP_EXPORT int qzp_checksum_alloc(uint32_t checksum_type, void **ctxp);
QZP_EXPORT int qzp_checksum_init(void *ctx, uint32_t checksum_type);
QZP_EXPORT int qzp_checksum_update(void *ctx, const void *buf, uint64_t size);
/* Appends a following piece known by its checksum and length. */
QZP_EXPORT int qzp_checksum_combine(void *ctx, uint32_t checksum, uint64_t size);
QZP_EXPORT int qzp_checksum_final(void *ctx, uint32_t *checksum);
QZP_EXPORT int qzp_checksum_free(void *ctx);
/* size below 4 GiB. */
QZP_EXPORT int qzp_checksum_buf(const void *buf, uint64_t size, uint32_t checksum_type, uint32_t *checksum);
/* The checksum of the whole file, its type (0 when the appliance names another) and its size. */
QZP_EXPORT int qzp_checksum_file(qzp_descriptor_t fd, uint32_t *checksum, uint32_t *checksum_type,
                                 uint64_t *file_size);

/* Versions 2 and 3 (3 adds sys_type). */
typedef struct qzp_ha_info_t {
    uint32_t version;
    uint32_t local_value1;
    uint32_t enabled;
    uint32_t local_state;
    uint32_t local_value2;
    char local_name[64];
    uint32_t local_value3;
    uint32_t local_value4;
    uint8_t local_value5;
    uint8_t local_enabled;
    uint32_t remote_state;
    uint32_t remote_value1;
    char remote_name[64];
    uint32_t remote_value2;
    uint32_t remote_value3;
    uint8_t remote_value4;
    uint8_t remote_enabled;
    uint32_t sys_type;
} qzp_ha_info_t;
QZP_EXPORT int qzp_get_ha_info(qzp_descriptor_t connd, qzp_ha_info_t *ha_info);
/* Makes an active HA pair fail over (5007 when the pair is not active). */
QZP_EXPORT int qzpi_failover_qzr(qzp_descriptor_t connd);

#ifdef __cplusplus
}
#endif

#endif /* STRAVO_H */
