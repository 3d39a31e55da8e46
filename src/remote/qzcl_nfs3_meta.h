// Metadata beside a file's data and the administrative calls around it:
// extended attributes, security descriptors and metadata tags; retention
// and storage tiers; access tokens, HA information, the lookup service's
// locations and stream information by file tag; snapshots of a storage
// unit.  Errors are records, none for success; `cd` is a client-core
// connection descriptor and `fd` a client-core file descriptor.
#pragma once

#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_nfs3_files.h"
#include "remote/qzcl_nfs3_query.h"
#include "runtime/qz_error.h"
#include "runtime/qz_types.h"
#include "stravo.h"

// ---- Extended attributes ----

#define QZCL_XATTR_FILE_MAX 1024  // a file's value and a generated one

// fh none: the connection's attribute (no size limit).  *value is a new
// allocation (qz_free) of *len bytes.
qz_err_t *qzcl_nfs_get_file_xattr(struct qzcl_conn *conn, const qzcl_fh_t *fh, const char *name, void **value,
                                  qz_uint32_t *len);
qz_err_t *qzcl_nfs_set_file_xattr(struct qzcl_conn *conn, const qzcl_fh_t *fh, const char *name, const void *value,
                                  qz_uint32_t len, qz_uint32_t flags);
qz_err_t *qzcl_nfs_delete_file_xattr(struct qzcl_conn *conn, const qzcl_fh_t *fh, const char *name);
qz_err_t *qzcl_nfs_generate_xattr_value(struct qzcl_conn *conn, const char *name, void **value, qz_uint32_t *len);

// fd -1: the connection's attribute.
qz_err_t *qzcl_get_file_xattr(qz_int32_t cd, qz_int32_t fd, const char *name, void **value, qz_uint32_t *len);
qz_err_t *qzcl_set_file_xattr(qz_int32_t cd, qz_int32_t fd, const char *name, const void *value, qz_uint32_t size,
                              qz_uint32_t flags);
qz_err_t *qzcl_delete_file_xattr(qz_int32_t cd, qz_int32_t fd, const char *name);
qz_err_t *qzcl_generate_xattr_value(qz_int32_t cd, const char *name, void **value, qz_uint32_t *len);
qz_err_t *qzcl_get_file_xattr_by_filepath(qz_int32_t cd, const char *path, const char *name, void **value,
                                          qz_uint32_t *len);
qz_err_t *qzcl_set_file_xattr_by_filepath(qz_int32_t cd, const char *path, const char *name, const void *value,
                                          qz_uint32_t len, qz_uint32_t flags);

// The extended set-attributes record on a path (following links).
qz_err_t *qzcl_ext_setattr(qz_int32_t cd, const qzcl_attr_config_t *config, const char *path);

// ---- Security descriptors ----

// The protocol's record is the remote form.  A filled descriptor's
// variable parts belong to the caller, who frees them with xdr_free and
// xdr_qzp_sd.
typedef struct qzp_sd qzcl_sd_t;
qz_err_t *qzcl_nfs_get_sd(struct qzcl_conn *conn, const qzcl_fh_t *fh, qz_uint32_t security_information,
                          qzcl_sd_t *sd);
qz_err_t *qzcl_nfs_set_sd(struct qzcl_conn *conn, const qzcl_fh_t *fh, qz_uint32_t security_information,
                          qzcl_sd_t *sd);
qz_err_t *qzcl_qzp_get_sd(qz_int32_t cd, qz_int32_t fd, qz_uint32_t security_information, qzcl_sd_t *sd);
qz_err_t *qzcl_qzp_set_sd(qz_int32_t cd, qz_int32_t fd, qz_uint32_t security_information, qzcl_sd_t *sd);

// ---- Metadata tags ----

#define QZCL_MDTAG_OP_SET 1u
#define QZCL_MDTAG_OP_GET 2u
#define QZCL_MDTAG_OP_LIST 3u
#define QZCL_MDTAG_OP_REMOVE 4u
#define QZCL_MDTAG_MAX_TAGS 12288u
#define QZCL_MDTAG_MAX_BYTES 1048576u
#define QZCL_MDTAG_STRING_MAX 16384u  // characters, exclusive
#define QZCL_MDTAG_BLOB_MAX 65536u
#define QZCL_MDTAG_CAP_BIT 0x10000000u // capability word bit 28
// A tag counts 288 bytes against the set's limit whatever its size in
// memory (the interface's and the protocol's records are larger on LP64).
#define QZCL_MDTAG_TAG_BYTES 288u

// Tags of a storage unit or a path under it; on success the caller's tags
// are freed and replaced by the answer's.
qz_err_t *qzcl_mdtag_operation(qz_int32_t cd, const char *target, qz_uint32_t cmd, struct qzp_tagset_t *tagset,
                               qz_uint64_t *more_data, qz_uint32_t op);
qz_err_t *qzcl_nfs_mdtag_operation(struct qzcl_conn *conn, const char *path, qz_uint32_t cmd,
                                   struct qzp_tagset_t *tagset, qz_uint64_t *more_data, qz_uint32_t op);
// Frees every value and the array of a tag set built by the call.
qz_err_t *qzcl_mdtag_free_tagset(struct qzp_tagset_t *tagset);
// The placement tag of a file just created, as the string tag
// "qz-placement-tag-string"; a failure is only logged.
void qzcl_mdtag_set_placement_tag_string(qz_int32_t cd, const char *path, const char *text);

// ---- Retention and tiers ----

#define QZCL_RETENTION_EXT_FLAG 0x80000u

// The retention-information record (flags words on input: only the file
// flags' 0x80000 matters).
typedef struct qzcl_retention_info {
    qz_uint32_t sys_flags;
    qz_uint32_t su_flags;
    qz_uint32_t file_flags;
    qz_uint64_t value[2];
    qz_uint64_t retention_time;
    qz_uint32_t ext_state1;
    qz_int64_t ext_value1;
    qz_int64_t ext_value2;
    qz_uint32_t ext_state2;
    qz_int64_t ext_value3;
} qzcl_retention_info_t;
static_assert(sizeof(qzcl_retention_info_t) == 80, "retention record");

// The storage information of a tier query (version 1; flags 0x1 asks for
// the first word, 0x2 for the second).
typedef struct qzcl_storage_info {
    qz_uint32_t version;
    qz_uint32_t flags;
    qz_uint32_t word[2];
} qzcl_storage_info_t;

// The time in seconds (0 to 0xFFFFFFFF; others are refused).
qz_err_t *qzcl_set_retention_time(qz_int32_t cd, const char *path, qz_int64_t seconds);
qz_err_t *qzcl_set_retention_time_ext(qz_int32_t cd, qz_uint32_t flags, const char *path, qz_int64_t seconds);
// path none or empty: the appliance or storage unit as the flags say.
qz_err_t *qzcl_get_retention_info(qz_int32_t cd, const char *path, qzcl_retention_info_t *info);
qz_err_t *qzcl_get_retention_time_ext(qz_int32_t cd, qz_uint32_t flags, const char *path, qz_uint64_t *seconds);
qz_err_t *qzcl_nfs_get_retention_info(struct qzcl_conn **conn, const char *path, qzcl_retention_info_t *info);
qz_err_t *qzcl_nfs_get_retention_time_ext(struct qzcl_conn **conn, qz_uint32_t flags, const char *path,
                                          qz_uint64_t *seconds);

qz_err_t *qzcl_get_file_tier(qz_int32_t cd, const char *path, qzcl_storage_info_t *info);
qz_err_t *qzcl_mark_for_movement(qz_int32_t cd, const char *path, qz_uint32_t flags);
qz_err_t *qzcl_move_to_tier_start(qz_int32_t cd, const char *path, qz_uint32_t value);
qz_err_t *qzcl_move_to_tier_status(qz_int32_t cd, const char *path, qz_uint32_t value, qz_uint64_t *moved,
                                   qz_uint32_t *state);
qz_err_t *qzcl_move_to_tier_stop(qz_int32_t cd, const char *path, qz_uint32_t value);
qz_err_t *qzcl_nfs_get_file_tier(struct qzcl_conn **conn, const char *path, qzcl_storage_info_t *info);
qz_err_t *qzcl_nfs_mark_for_movement(struct qzcl_conn **conn, const char *path, qz_uint32_t flags);
qz_err_t *qzcl_nfs_move_to_tier_start(struct qzcl_conn **conn, const char *path, qz_uint32_t value);
qz_err_t *qzcl_nfs_move_to_tier_status(struct qzcl_conn **conn, const char *path, qz_uint32_t value,
                                       qz_uint64_t *moved, qz_uint32_t *state);
qz_err_t *qzcl_nfs_move_to_tier_stop(struct qzcl_conn **conn, const char *path, qz_uint32_t value);

// ---- Access tokens ----

#define QZCL_TOKEN_MAX 20480u
#define QZCL_TOKEN_USERS_MAX 4095u  // characters of the user list

typedef struct qzcl_token_host {
    char name[256];
} qzcl_token_host_t;
typedef struct qzcl_token_path {
    qz_uint32_t mask;
    char path[1028];
} qzcl_token_path_t;
typedef struct qzcl_token_user {
    char name[1024];
    qz_uint32_t id;
} qzcl_token_user_t;
// A list of n records.
typedef struct qzcl_token_hosts {
    qz_uint32_t n;
    const qzcl_token_host_t *v;
} qzcl_token_hosts_t;
typedef struct qzcl_token_paths {
    qz_uint32_t n;
    const qzcl_token_path_t *v;
} qzcl_token_paths_t;
typedef struct qzcl_token_users {
    qz_uint32_t n;
    const qzcl_token_user_t *v;
} qzcl_token_users_t;

// *token is a new allocation (qz_free, after wiping) of *length bytes.
qz_err_t *qzcl_get_token(qz_int32_t cd, const qzcl_token_hosts_t *hosts, const qzcl_token_paths_t *paths,
                         const qzcl_token_users_t *users, qz_uint32_t word1, qz_uint32_t word2, qz_uint32_t options,
                         void **token, qz_uint32_t *length);
qz_err_t *qzcl_nfs_get_token(struct qzcl_conn **conn, const qzcl_token_hosts_t *hosts,
                             const qzcl_token_paths_t *paths, const qzcl_token_users_t *users, qz_uint32_t word1,
                             qz_uint32_t word2, qz_uint32_t options, void **token, qz_uint32_t *length);
// *length: in, the size of the caller's token; out, the length of the
// token now held (options 0 overwrite it in place, options 1 keep it).
qz_err_t *qzcl_extend_token(qz_int32_t cd, void **token, qz_uint32_t duration, qz_uint32_t options,
                            qz_uint32_t *length);
qz_err_t *qzcl_nfs_extend_token(struct qzcl_conn **conn, void **token, qz_uint32_t duration, qz_uint32_t options,
                                qz_uint32_t *length);

// ---- HA information ----

// The HA record (versions 2 and 3), filled from procedure 130's answer;
// the fN names give the answer field a value is copied from.
typedef struct qzcl_ha_info {
    qz_uint32_t version;
    qz_uint32_t enabled;      // f4
    qz_uint32_t local_state;  // f2
    qz_uint32_t f6, f7;
    char local_text[64];      // f8
    qz_uint32_t f5, f9;
    qz_uint32_t local_enabled; // f10
    qz_uint32_t remote_state;  // f11
    qz_uint32_t f13, f14;
    char remote_text[64];     // f15
    qz_uint32_t f12, f16;
    qz_uint32_t remote_enabled; // f17
    qz_uint32_t f18;
    qz_uint32_t last_word;    // f19 (version 3)
} qzcl_ha_info_t;
static_assert(sizeof(qzcl_ha_info_t) == 192, "HA record");

qz_err_t *qzcl_get_ha_info(qz_int32_t cd, qzcl_ha_info_t *info);
qz_err_t *qzcl_nfs_qzp_ha_info(struct qzcl_conn *conn, qzcl_ha_info_t *info);

// ---- Location lookup ----

#define QZP_LOC_HOST_LEN 256
#define QZP_LOC_VALUE_LEN 1025
typedef struct qzp_location_elem {
    char host[QZP_LOC_HOST_LEN];   // terminated
    char value[QZP_LOC_VALUE_LEN]; // terminated
} qzp_location_t;
static_assert(sizeof(qzp_location_t) == 1281, "location element");

// An answer of the lookup service; the element array (qz_free) belongs to
// the record.
typedef struct qzp_location_info {
    qz_uint32_t type;  // 1: the locations follow; 2: not redirected
    qz_uint32_t count;
    qzp_location_t *locations;
} qzp_location_info_t;

qz_err_t *qzcl_location_lookup(qz_int32_t cd, const char *su_name, const char *user, struct qzp_location_info *info,
                               qz_uint32_t flags);
qz_err_t *qzcl_nfs_location_lookup(struct qzcl_conn **conn, const char *object, const char *user,
                                   struct qzp_location_info *info, qz_uint32_t flags);
void qzcl_nfs_set_storage_object(struct qzcl_conn *conn, const char *name);

// ---- Stream information by path or file tag ----

typedef struct qzcl_file_ref {
    const qz_uint64_t *tag;  // none: by path
    const char *path;
} qzcl_file_ref_t;

// The 48-bit file tag of a text: djb2 over its bytes taken as signed
// 8-bit values.  Inline: the Public API tags files with it too.
inline qz_uint64_t qzcl_djb2_hash48(const char *text)
{
    qz_uint64_t h = 5381;
    for (const char *s = text; s != nullptr && *s != '\0'; s++)
        h = h * 33 + static_cast<qz_uint64_t>(static_cast<qz_int64_t>(static_cast<signed char>(*s)));
    return h & 0xFFFFFFFFFFFFull;
}
qz_err_t *qzcl_nfs_get_tag_location(struct qzcl_conn **conn, qz_uint64_t tag, const char *path, qz_uint32_t kind,
                                    qzcl_location_t *location, qzcl_location_t *alt_location);
typedef struct qzcl_node_id {
    qz_uint32_t id;
    char name[64];
} qzcl_node_id_t;
// The appliance's node identifier (system information; below version 40
// id 0xFFFFFFFF and an empty name, nothing sent).
qz_err_t *qzcl_qzp_get_node_identifier(qz_int32_t cd, qzcl_node_id_t *out);
// The stream counts and node identifier of the node holding the file.
qz_err_t *qzcl_get_file_stream_info(qz_int32_t cd, qz_uint32_t kind, const qzcl_file_ref_t *ref,
                                    qzcl_stream_counts_t *counts, qzcl_node_id_t *node);

// ---- Snapshots ----

typedef struct qzcl_snapshot_entry {
    char name[56];  // at most 50 characters
    qz_uint64_t snap_value;
    qz_int64_t snap_time1;
    qz_int64_t snap_time2;
    qz_uint32_t snap_word;
    char spare[4];  // not set
} qzcl_snapshot_entry_t;
static_assert(sizeof(qzcl_snapshot_entry_t) == 88, "snapshot entry");
typedef struct qzcl_snapshot_list {
    qz_uint32_t count;
    qzcl_snapshot_entry_t *entries;  // allocated by the call; freed with qz_free
    qz_uint64_t list_value2;
    qz_uint64_t list_value3;
} qzcl_snapshot_list_t;
static_assert(sizeof(qzcl_stream_counts_t) == 96, "stream counts");

// *cd may become the descriptor of the node the snapshot lives on.
qz_err_t *qzcl_qzp_snapshot_create_ext(qz_int32_t *cd, const char *su, qz_uint32_t kind, const char *snapshot,
                                       qz_int64_t retention);
qz_err_t *qzcl_qzp_snapshot_expire(qz_int32_t cd, const char *su, qz_uint32_t kind, const char *snapshot,
                                   qz_int64_t retention);
qz_err_t *qzcl_qzp_snapshot_list(qz_int32_t cd, const char *su, qz_uint32_t kind, qzcl_snapshot_list_t *list);
qz_err_t *qzcl_qzp_snapshot_rename(qz_int32_t cd, const char *su, qz_uint32_t kind, const char *snapshot,
                                   const char *new_snapshot);
qz_err_t *qzcl_nfs_snapshot_create(struct qzcl_conn **conn, const char *su, qz_uint32_t kind, const char *snapshot,
                                   qz_int64_t retention);
qz_err_t *qzcl_nfs_snapshot_expire(struct qzcl_conn **conn, const char *su, qz_uint32_t kind, const char *snapshot,
                                   qz_int64_t retention);
qz_err_t *qzcl_nfs_snapshot_rename(struct qzcl_conn **conn, const char *su, qz_uint32_t kind, const char *snapshot,
                                   const char *new_snapshot);
qz_err_t *qzcl_nfs_snapshot_list(struct qzcl_conn **conn, const char *su, qz_uint32_t kind,
                                 qzcl_snapshot_list_t *list);

// The storage unit a path names (its first component), for the
// restriction check of a connection limited to one storage unit: 5075
// when the connection may not act on it.
qz_err_t *qzcl_nfs_check_su_of_path(struct qzcl_conn *conn, const char *path, const char *what);
