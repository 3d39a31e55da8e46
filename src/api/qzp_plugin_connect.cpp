// Connect and disconnect: the configuration record's versions, the
// credential checks, the direct connection to an appliance and the closing
// of every client-core connection of a record.
#include "api/qzp_plugin_connect.h"

#include <netdb.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_fisl.h"
#include "api/qzp_frame.h"
#include "api/qzp_internal.h"
#include "api/qzp_plugin.h"
#include "core/qzcl_core.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "runtime/qz_log.h"

// Builds a connection record from caller-supplied settings and puts it into the descriptor table.
// _qzp_conn_read_fields brings the versions of the configuration record into one form;
// _qzp_connect_direct checks it, takes a reference to the instance, resolves a Fibre-Channel name,
// and asks the client core to connect with or without TLS. _qzp_connect_user is the shorter way
// for a plain user name and password or for no credentials. Both end in finish_connect, which
// publishes the record and decides who must free it after a failure. Secrets are held in
// short-lived copies that are cleared before they go.
#define QZP_MTYPE_TOKEN 38
#define QZP_TOKEN_MIN 128u
#define QZP_TOKEN_MAX 20480u
#define QZP_FILE_NAME_MAX 1024u
// A client of this type may add an application name to its client text and may log in with a uid
// and gid.
#define QZP_CL_TYPE_SVFS 25u
// This client type gets the short retry plan for a registration: 2 tries with a pause of 5.
#define QZP_CL_TYPE_QFC_FAST 23u

namespace {

// A function stored here is asked before the linked-in qfc_sio_tgt_register; null, the starting
// value, leaves the work to the latter. It is atomic, so it can be exchanged while another thread
// registers a target.
std::atomic<qzp_qfc_register_fn_t> g_qfc_register{nullptr};

const char *tf(bool b) { return b ? "TRUE" : "FALSE"; }
// Passing null for %s is undefined in the C formatters, so optional texts go through here before
// they are traced.
const char *nn(const char *s) { return s != nullptr ? s : "(null)"; }

// A text field of the record: its length within the field (n when it has no
// terminator there).
size_t field_len(const char *s, size_t n) { return s != nullptr ? qz_strnlen(s, n) : 0; }

// Cuts a text that does not fit to room - 1 characters and terminates it, without an error. room
// must be at least 1. A null source gives an empty text, and the source is not read beyond n
// characters.
void copy_field(char *dst, size_t room, const char *src, size_t n)
{
    size_t len = field_len(src, n);
    if (len >= room)
        len = room - 1;
    if (len != 0)
        std::memcpy(dst, src, len);
    dst[len] = '\0';
}

// A template because the record versions use the same member names in different structs. The file
// names stay pointers into the caller's record, so that record has to outlive f. Their lengths are
// taken now, so that check_tls can judge them before a name is copied.
template <typename T>
void read_tls(const T &c, qzp_conn_fields_t *f)
{
    f->use_tls = c.use_tls;
    f->encr_strength = c.encr_strength;
    f->auth_mode = c.auth_mode;
    f->server_CA_file = c.server_CA_file;
    f->client_cert = c.client_cert;
    f->client_key = c.client_key;
    f->client_chain = c.client_chain;
    f->ca_len = field_len(c.server_CA_file, sizeof(c.server_CA_file));
    f->cert_len = field_len(c.client_cert, sizeof(c.client_cert));
    f->key_len = field_len(c.client_key, sizeof(c.client_key));
    f->chain_len = field_len(c.client_chain, sizeof(c.client_chain));
    f->cert_verify_flag = c.cert_verify_flag;
    f->ip_addr_mode = c.ip_addr_mode;
    f->max_reconnect_time = c.max_reconnect_time;
}

// The part that versions 4 and 5 have in common. Token, extended credential and application name
// remain the caller's memory. svfs_flags has a member of its own here, while in versions 1 and 3
// it is the same word as reserved_int_1.
template <typename T>
void read_v45_tail(const T &c, qzp_conn_fields_t *f)
{
    f->token = c.token;
    f->token_len = c.token_len;
    f->ext_cred = c.ext_cred;
    f->reserved_int_1 = c.reserved_int_1;
    f->kerberos[0] = c.kerberos_1;
    f->kerberos[1] = c.kerberos_2;
    f->kerberos[2] = c.kerberos_3;
    f->svfs_flags = c.svfs_flags;
    f->uid = c.reserved_int_2;
    f->gid = c.reserved_int_3;
    f->svfs_app_name = c.svfs_app_name;
}

// Bit 1 or bit 3 of reserved_int_1 selects Kerberos: 0x02, 0x08 and 0x0A do, 0x01 does not. A
// version 2 record leaves the word zero and so cannot select it.
bool kerberos(const qzp_conn_fields_t *f) { return (f->reserved_int_1 & 0x0Au) != 0; }

// The extended credential's shape, before anything is copied: arrays given
// for their counts, counts within their limits.
qz_err_t *check_ext_cred(const qzp_ext_cred_t *c)
{
    // Tested first, so the loop below and the allocation in copy_ext_cred are bounded by 1024
    // entries whatever the caller passes.
    if (c->sid_count > 1024)
        return qz_err_fmt(5008, "Extended credential holds %u identifiers (at most 1024)", c->sid_count);
    if (c->sid_count != 0 && c->sids == nullptr)
        return qz_err_fmt(5008, "Extended credential identifiers missing");
    for (qz_uint32_t i = 0; i < c->sid_count; i++) {
        const qzp_sid_t &s = c->sids[i];
        // Sixteen subauthorities pass and 17 do not. A count of zero is accepted with or without
        // an array.
        if (s.subauth_count > 16 || (s.subauth_count != 0 && s.subauths == nullptr))
            return qz_err_fmt(5008, "Invalid identifier %u in the extended credential", i);
    }
    return nullptr;
}

// The client core's form of the extended credential; freed with
// qzcl_ksv_auth_free_ext_cred.
qz_err_t *copy_ext_cred(const qzp_ext_cred_t *c, qzp_ext_cred **out)
{
    *out = nullptr;
    qz_err_t *err = check_ext_cred(c);
    if (err != nullptr)
        return err;
    qzp_ext_cred tmp{};
    tmp.cred_word1 = c->cred_word1;
    tmp.cred_word2 = c->cred_word2;
    tmp.cred_word3 = c->cred_word3;
    tmp.sids.sids_len = c->sid_count;
    // An empty list keeps a null array instead of asking for zero bytes, so null means out of
    // memory only when the count is not zero.
    tmp.sids.sids_val = c->sid_count != 0
                            ? static_cast<qzp_sid *>(qz_calloc(c->sid_count, sizeof(qzp_sid), QZP_MTYPE_TOKEN))
                            : nullptr;
    if (c->sid_count != 0 && tmp.sids.sids_val == nullptr)
        return qz_err_fmt(5001, "Failed to allocate memory.");
    for (qz_uint32_t i = 0; i < c->sid_count; i++) {
        tmp.sids.sids_val[i].sid_word = c->sids[i].authority;
        tmp.sids.sids_val[i].subauths.subauths_len = c->sids[i].subauth_count;
        // Borrowed from the caller: tmp is just a view of the credential in the client core's
        // layout, made to be duplicated.
        tmp.sids.sids_val[i].subauths.subauths_val = c->sids[i].subauths;
    }
    err = qzcl_ksv_auth_dup_ext_cred(&tmp, out);
    // Only the array of identifiers was allocated here. It goes whether or not the duplication
    // worked, and the subauthority lists still belong to the caller.
    qz_free(tmp.sids.sids_val);
    return err;
}

// Owns the copy of a token for the length of one connect. The destructor clears the bytes before
// freeing them, on the early error returns too; explicit_bzero is used because a compiler may drop
// a plain memset before a free. len includes the terminator, so the whole buffer is cleared.
struct wiped_token {
    char *buf = nullptr;
    size_t len = 0;
    ~wiped_token()
    {
        if (buf != nullptr) {
            explicit_bzero(buf, len);
            qz_free(buf);
        }
    }
};

// The token as password text: terminated, within its limits.
qz_err_t *copy_token(const char *name, const qzp_conn_fields_t *f, wiped_token *out)
{
    // The two limits report different codes: a token of 127 bytes gives 5003 and one of 20481
    // gives 5008, while 128 and 20480 are both accepted.
    if (f->token_len < QZP_TOKEN_MIN) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter Token", name);
        return qz_err_fmt(5003, "Invalid Token with length = %d", static_cast<int>(f->token_len));
    }
    if (f->token_len > QZP_TOKEN_MAX) {
        _qzp_api_log("Function: %s, Params: Invalid Parameter Token", name);
        return qz_err_fmt(5008, "Invalid Token with length = %u (at most %u)", f->token_len, QZP_TOKEN_MAX);
    }
    // One byte more for the terminator, since the token travels as password text: 20480 bytes need
    // a buffer of 20481. The upper limit was checked before, so the sum cannot overflow.
    out->len = static_cast<size_t>(f->token_len) + 1;
    out->buf = static_cast<char *>(qz_malloc(out->len, QZP_MTYPE_TOKEN));
    if (out->buf == nullptr)
        return qz_err_fmt(5001, "Failed to allocate %ld bytes for password", static_cast<long>(out->len));
    std::memcpy(out->buf, f->token, f->token_len);
    out->buf[f->token_len] = '\0';
    return nullptr;
}

// Mode 1 gives 2, mode 2 gives 23 and every other mode gives 0. _qzp_connect_user passes 2
// directly, the value of mode 1.
qz_uint32_t family_of(qz_uint32_t mode) { return mode == 1 ? 2 : mode == 2 ? 23 : 0; }

bool is_qfc_name(const char *host, const char **target)
{
    *target = nullptr;
    // The tests run from left to right, so a short text is not read past its end: host[4] is
    // looked at only after host[3] proved to be a separator. "QFC:ab" yields "ab"; "QFC-" with
    // nothing behind it is no such name.
    if (std::strncmp(host, "QFC", 3) != 0 || (host[3] != ':' && host[3] != '-') || host[4] == '\0')
        return false;
    *target = host + 4;
    return true;
}

// The client version every connect presents.
constexpr qzcl_ksv_client_version_t QZP_CLIENT_VERSION = {7, 13};

// What the connect with credentials is told of the client besides the
// user's credentials: host, version, client type and information text.
void fill_client(qzcl_ksv_auth_connection_info_t *cred, const qzp_instance_t *inst, const char *host)
{
    cred->client_type = inst->client_type;
    qz_safe_strncpy(cred->client_info, inst->cl_info, sizeof(cred->client_info));
    // Only the pointer is kept, so the host text, which may be the caller's pseudo-name buffer,
    // has to live until the connect has returned.
    cred->host = host;
    char version[QZP_VERSION_TEXT_LEN];
    _qzp_version_text(version, sizeof(version));
    qz_safe_strncpy(cred->version_text, version, sizeof(cred->version_text));
    cred->version = QZP_CLIENT_VERSION;
}

// Closes every connected entry of a record that is not in the table (a
// connect that failed after the client core connected); lowers the count.
void close_entries(qzp_conn_t *conn)
{
    // The count is lowered once for the record and only if something was open, so a connect that
    // failed before it got an entry leaves the count alone.
    bool any = false;
    for (int i = QZP_MAX_CD - 1; i >= 0; i--) {
        if (conn->cd[i] < 0 || conn->cd[i] >= QZP_MAX_CL_CONN)
            continue;
        qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_disconnect, conn->cd[i]);
        if (err != nullptr)
            qz_log(QZP_API_MODULE, 3, nullptr, "%s: qzcl_disconnect failed for physical connection #%d: %s[%d]",
                   "qzp_connect", i, qz_errstr(err), qz_errno(err));
        // Cleared even when the disconnect failed. Unlike _qzp_disconnect, this goes on with the
        // other entries, because the record is about to be dropped and nobody could try again.
        conn->cd[i] = -1;
        any = true;
    }
    if (any)
        qzcl_dec_conn_count();
}

// Steps after the client core connected: the record into the table, the
// client description, the server properties and the trace-ring settings.
// On a failure after the insert the table owns (and frees) the record.
qz_err_t *finish_connect(qzp_instance_t *inst, qzp_conn_t *conn, const char *svfs_app_name,
                         qzp_descriptor_t *ret_conn, bool *table_owns)
{
    *table_owns = false;
    conn->cur_active_cd = 0;
    conn->instance = inst;
    qzp_descriptor_t desc = -1;
    // Without a table entry the record is still the caller's, and table_owns stays false to say
    // so. The core's connection is closed here because the caller only frees the memory.
    if (_qzp_dt_insert(&conn->hdr, &desc) != 0) {
        close_entries(conn);
        return qz_err_fmt(5001, "Failed to allocate memory.");
    }
    // From the insert on, another thread could reach the record through its descriptor, so the
    // rest of the set-up is done with the mutex held.
    qz_mutex_lock(&conn->conn_mutex);
    char version[QZP_VERSION_TEXT_LEN];
    _qzp_version_text(version, sizeof(version));
    char app[QZP_CL_INFO_LEN * 2 + 2];
    const char *app_text = nullptr;
    if (inst->cl_info[0] != '\0') {
        if (inst->client_type == QZP_CL_TYPE_SVFS && svfs_app_name != nullptr && svfs_app_name[0] != '\0') {
            // Both parts are cut to 127 characters to fit the buffer, and the line below cuts the
            // joined text again. A client text of 100 characters with a name of 50 keeps 100, the
            // space and the first 26 of the name.
            std::snprintf(app, sizeof(app), "%.127s %.127s", inst->cl_info, svfs_app_name);
            app[QZP_CL_INFO_LEN - 1] = '\0';  // at most 127 characters
            app_text = app;
        } else {
            app_text = inst->cl_info;
        }
    }
    // The function may be missing from the linked core, hence the test. app_text is null when the
    // instance has no client text, even if an application name was given.
    if (qzcl_send_clientinfo != nullptr)
        qzcl_send_clientinfo(conn->cd[0], version, app_text);
    qzpi_server_property_t prop{};
    qz_err_t *err = _qzp_server_property(desc, &prop, conn);
    if (err == nullptr) {
        // The feature bit is consulted only from protocol version 37 on. This choice affects the
        // trace alone and does not change the connection.
        if (prop.protocol_version < 37)
            _qzp_api_log("Function: %s, FIPS mode not supported on QZ %s", "qzp_connect", conn->instance->cl_info);
        else
            _qzp_api_log("Function: %s, FIPS mode %s enabled on QZ %s", "qzp_connect",
                         (prop.features & (1u << 29)) != 0 ? "" : " not", "");
        qzp_fisl_server_config_t fisl{};
        (void)_qzp_configure_fisl(desc, &fisl, conn);
        // table_owns is false on success as well; the callers look at it only when an error came
        // back.
        qz_mutex_unlock(&conn->conn_mutex);
        *ret_conn = desc;
        return nullptr;
    }
    // Out of the table again before the record goes; nobody was told of it.
    close_entries(conn);
    *table_owns = true;
    // Released before the references are dropped, because the last one may free the record and the
    // mutex with it.
    qz_mutex_unlock(&conn->conn_mutex);
    // A reference of its own keeps the record valid while it is retired; the put then gives that
    // reference back. After this the callers must not touch conn, which is what table_owns tells
    // them.
    qzp_dt_hdr_t *rec = _qzp_dt_get(desc);
    if (rec != nullptr)
        (void)_qzp_dt_retire(desc, rec);
    if (rec != nullptr)
        _qzp_dt_put(desc, rec);
    return err;
}

// Returns the instance with a reference held, and passes the record back so that the reference can
// be dropped later. On failure both are null and nothing is left to release.
qzp_instance_t *get_instance(qzp_descriptor_t instd, qzp_dt_hdr_t **rec)
{
    *rec = _qzp_dt_get(instd);
    if (*rec == nullptr)
        return nullptr;
    // The table holds connections as well as instances, so the magic is compared before the record
    // is read as an instance. One that is being closed is turned down too, so no new connection
    // starts on it.
    if ((*rec)->magic != QZP_INSTANCE_MAGIC ||
        __atomic_load_n(&reinterpret_cast<qzp_instance_t *>(*rec)->closing, __ATOMIC_SEQ_CST) != 0) {
        _qzp_dt_put(instd, *rec);
        *rec = nullptr;
        return nullptr;
    }
    return reinterpret_cast<qzp_instance_t *>(*rec);
}

struct instance_ref {
    qzp_descriptor_t desc;
    // Has to stay declared before inst. Members are initialised in declaration order, and
    // get_instance writes rec while inst is being set; in the opposite order this null would
    // overwrite the record and its reference would be lost.
    qzp_dt_hdr_t *rec = nullptr;
    qzp_instance_t *inst;
    explicit instance_ref(qzp_descriptor_t d) : desc(d), inst(get_instance(d, &rec)) {}
    ~instance_ref()
    {
        if (rec != nullptr)
            _qzp_dt_put(desc, rec);
    }
    // A copy would drop the same reference twice.
    instance_ref(const instance_ref &) = delete;
    instance_ref &operator=(const instance_ref &) = delete;
};

// The host to connect to: a Fibre-Channel target's pseudo host name once
// registered, else the host itself.
qz_err_t *resolve_qfc(const char *host, qzp_instance_t *inst, qz_uint32_t minutes, bool tls, char *pseudo,
                      const char **use)
{
    *use = host;
    const char *target = nullptr;
    if (qzpi_is_qfc_target_hostname(host, &target) == 0)
        return nullptr;
    // Refused before the registration, which can take many tries with pauses between them.
    if (tls)
        return qz_err_fmt(5045, "Stravo SSL feature is only supported on IP transport");
    qz_err_t *err = _qzp_register_qfc_target(target, pseudo, inst->client_type, minutes);
    // The error number is kept for the caller and only the text is replaced.
    if (err != nullptr)
        return qz_err_fmt(qz_errno(err), "QZP QFC Register Failed.");
    qz_log(QZP_API_MODULE, 6, nullptr, "-- QFC: Installing pseudo-hostname %s for QFC hostname %s\n", pseudo, host);
    *use = pseudo;
    return nullptr;
}

// Accepts min to 1024 characters. With min 1 an empty or null name is refused, since both have
// length 0.
qz_err_t *check_file_name(size_t len, qz_uint32_t min, const char *what)
{
    if (len < min || len > QZP_FILE_NAME_MAX)
        return qz_err_fmt(5008, "Configuration Parameter failure, %s invalid, len = %llu", what,
                          static_cast<unsigned long long>(len));
    return nullptr;
}

qz_err_t *check_tls(const char *name, const qzp_conn_fields_t *f)
{
    // Modes 1 and 2 need a CA file name, and mode 2 also needs a certificate and a key. Modes 3
    // and 4 pass without file names.
    if (f->auth_mode < 1 || f->auth_mode > 4) {
        _qzp_api_log("Function: %s, Params: Invalid auth_mode Parameter", name);
        return qz_err_fmt(5008, "Configuration Parameter failure, TLS auth_mode invalid, auth_mode = %d",
                          static_cast<int>(f->auth_mode));
    }
    if (f->encr_strength != 1 && f->encr_strength != 2) {
        _qzp_api_log("Function: %s, Params: Invalid encr_strength Parameter", name);
        return qz_err_fmt(5008, "Configuration Parameter failure, TLS encr_strength invalid, encr_strength = %d",
                          static_cast<int>(f->encr_strength));
    }
    qz_err_t *err = nullptr;
    if (f->auth_mode <= 2 && (err = check_file_name(f->ca_len, 1, "server_CA_file")) != nullptr)
        return err;
    if (f->auth_mode == 2) {
        if ((err = check_file_name(f->cert_len, 1, "client_cert")) != nullptr ||
            (err = check_file_name(f->key_len, 1, "client_key")) != nullptr)
            return err;
        // The chain is optional, so an empty one passes and only its length is limited.
        if (f->chain_len > QZP_FILE_NAME_MAX) {
            _qzp_api_log("Function: %s, Params: Invalid Parameter: chain_file len[%llu], max[%d]", name,
                         static_cast<unsigned long long>(f->chain_len), QZP_FILE_NAME_MAX + 1);
            return qz_err_fmt(5008, "Configuration Parameter failure, client_chain_file invalid, len = %llu exceeds "
                              "MAXLEN = %d",
                              static_cast<unsigned long long>(f->chain_len), QZP_FILE_NAME_MAX + 1);
        }
    }
    return nullptr;
}

// Writes the settings as one trace line. Neither form carries the password or the token, just
// whether a token is used. The file names appear only with TLS on and a mode other than 3.
void trace_config(const char *name, qzp_descriptor_t instd, const char *host, const char *col_name,
                  const qzp_conn_fields_t *f, qzp_descriptor_t *ret_conn, bool token, bool use_uid_gid)
{
    auto lo = [](qz_uint32_t v) { return static_cast<int>(v & 0xFFFFu); };
    bool tls = f->use_tls != 0;
    if (!tls || f->auth_mode == 3)
        _qzp_api_log("Function: %s, Params: instd[%d], hostname[%s], col_name[%s], conn_version[%d], "
                     "conn_config_p[%p], ret_conn[%p], config_reserved_int_1[%d], config_reserved_int_2[%d], "
                     "config_reserved_int_3[%d], version.major[%d], version.minor[%d], config_use_tls[%s], "
                     "config_encr_strength[%d], config_auth_mode[%d], ip_addr_mode[0x%x], "
                     "config_max_reconnect_time[%d], token_access[%s], kerberos[%s], use_uid_gid[%d], bindtype[%d], "
                     "bindparam[%s],svfs_flags[0x%04x], svfs_app_name[%s]",
                     name, instd, host, nn(col_name), f->version, static_cast<const void *>(f),
                     static_cast<void *>(ret_conn), static_cast<int>(f->reserved_int_1), static_cast<int>(f->uid),
                     static_cast<int>(f->gid), 7, 13, tf(tls), lo(f->encr_strength), lo(f->auth_mode),
                     lo(f->ip_addr_mode), static_cast<int>(f->max_reconnect_time), tf(token), tf(kerberos(f)),
                     use_uid_gid ? 1 : 0, static_cast<int>(f->bindtype), nn(f->bindparam), f->svfs_flags,
                     nn(f->svfs_app_name));
    else
        _qzp_api_log("Function: %s, Params: instd[%d], hostname[%s], col_name[%s], conn_version[%d], "
                     "conn_config_p[%p], ret_conn[%p], config_reserved_int_1[%d], config_reserved_int_2[%d], "
                     "config_reserved_int_3[%d], version.major[%d], version.minor[%d], config_use_tls[%s], "
                     "config_encr_strength[%d], config_auth_mode[%d], config_cert_verify_flag[0x%x], "
                     "config_server_CA_file[%.1024s], config_client_cert[%.1024s], config_client_key[%.1024s], "
                     "config_client_chain[%.1024s], ip_addr_mode[0x%x], config_max_reconnect_time[%d], "
                     "token_access[%s], use_uid_gid[%d], bindtype[%d], bindparam[%s],svfs_flags[%d], "
                     "svfs_app_name[%s]",
                     name, instd, host, nn(col_name), f->version, static_cast<const void *>(f),
                     static_cast<void *>(ret_conn), static_cast<int>(f->reserved_int_1), static_cast<int>(f->uid),
                     static_cast<int>(f->gid), 7, 13, tf(tls), lo(f->encr_strength), lo(f->auth_mode),
                     f->cert_verify_flag, nn(f->server_CA_file), nn(f->client_cert), nn(f->client_key),
                     nn(f->client_chain), lo(f->ip_addr_mode), static_cast<int>(f->max_reconnect_time), tf(token),
                     use_uid_gid ? 1 : 0, static_cast<int>(f->bindtype), nn(f->bindparam),
                     static_cast<int>(f->svfs_flags), nn(f->svfs_app_name));
}

// The TLS file names as the connect takes them: texts within their fields.
struct tls_names {
    char ca[QZP_FILE_NAME_MAX + 1], cert[QZP_FILE_NAME_MAX + 1], key[QZP_FILE_NAME_MAX + 1],
        chain[QZP_FILE_NAME_MAX + 1];
};

}  // namespace

// Null takes the replacement away again.
void _qzp_set_qfc_register_fn(qzp_qfc_register_fn_t fn) { g_qfc_register.store(fn); }

// cfg is a union and the version alone says which member is read, so a wrong number makes the
// caller's memory be misread. Names and password are copied; the other texts, the token and the
// extended credential stay pointers into the caller's memory. Members a version lacks stay zero,
// which the later checks take as not given.
qz_err_t *_qzp_conn_read_fields(int version, const qzp_conn_config_t *cfg, qzp_conn_fields_t *f)
{
    *f = qzp_conn_fields_t{};
    f->version = version;
    switch (version) {
    case 1:
    case 3: {
        const qzp_conn_config_v1_t &c = cfg->v1;
        copy_field(f->username, sizeof(f->username), c.username, sizeof(c.username));
        copy_field(f->password, sizeof(f->password), c.password, sizeof(c.password));
        read_tls(c, f);
        // One word serves two purposes in these versions: with 0x03 in it, bit 1 selects Kerberos
        // and bit 0 asks for uid and gid.
        f->reserved_int_1 = f->svfs_flags = c.reserved_int_1;
        f->uid = c.reserved_int_2;
        f->gid = c.reserved_int_3;
        f->kerberos[0] = c.kerberos_1;
        f->kerberos[1] = c.kerberos_2;
        f->kerberos[2] = c.kerberos_3;
        f->svfs_app_name = c.svfs_app_name;
        // These versions name the token in the second and third Kerberos
        // words, which cannot hold a pointer here.
        f->token_via_word = c.kerberos_3 != 0;
        // Versions 1 and 3 are read through the same struct, and only the version number says that
        // this member is to be used.
        f->ext_cred = version == 3 ? c.ext_cred : nullptr;
        break;
    }
    case 2: {
        const qzp_conn_config_v2_t &c = cfg->v2;
        copy_field(f->username, sizeof(f->username), c.username, sizeof(c.username));
        copy_field(f->password, sizeof(f->password), c.password, sizeof(c.password));
        read_tls(c, f);
        f->token = c.token;
        f->token_len = c.token_len;
        break;
    }
    case 4: {
        const qzp_conn_config_v4_t &c = cfg->v4;
        copy_field(f->username, sizeof(f->username), c.username, sizeof(c.username));
        copy_field(f->password, sizeof(f->password), c.password, sizeof(c.password));
        copy_field(f->su_name, sizeof(f->su_name), c.su_name, sizeof(c.su_name));
        read_tls(c, f);
        read_v45_tail(c, f);
        break;
    }
    case 5: {
        const qzp_conn_config_v5_t &c = cfg->v5;
        // Texts by pointer: read up to one past the longest accepted.
        copy_field(f->username, sizeof(f->username), c.username, sizeof(f->username));
        copy_field(f->password, sizeof(f->password), c.password, sizeof(f->password));
        copy_field(f->su_name, sizeof(f->su_name), c.su_name, sizeof(f->su_name));
        read_tls(c, f);
        read_v45_tail(c, f);
        f->bindtype = c.bindtype;
        f->bindparam = c.bindparam;
        break;
    }
    default:
        return qz_err_fmt(5008, "Invalid connect configuration conn_version number = %d", version);
    }
    return nullptr;
}

// The password is the only secret copied into the fields. The token there is the caller's own
// memory, and its copy is cleared by wiped_token.
void _qzp_conn_fields_wipe(qzp_conn_fields_t *f) { explicit_bzero(f->password, sizeof(f->password)); }

// Says whether a host name stands for a Fibre-Channel target. target may be null; otherwise it
// receives a pointer into host, so it is valid only as long as host is, or null for an ordinary
// name.
extern "C" QZP_EXPORT int qzpi_is_qfc_target_hostname(const char *host, const char **target)
{
    const char *t = nullptr;
    bool qfc = host != nullptr && is_qfc_name(host, &t);
    if (qfc && !(qfc_sio_is_tgt_registered != nullptr && qfc_sio_is_tgt_registered(t))) {
        // Not a registered target: a Fibre-Channel name only when no host of
        // that name exists.
        struct addrinfo *ai = nullptr;
        // The whole name is looked up, prefix included. Names without the prefix and registered
        // targets do not get here, which spares them a lookup that may block.
        if (getaddrinfo(host, nullptr, nullptr, &ai) == 0) {
            freeaddrinfo(ai);
            qfc = false;
        }
    }
    if (target != nullptr)
        *target = qfc ? t : nullptr;
    return qfc ? 1 : 0;
}

extern "C" QZP_EXPORT int qzpi_qfc_sio_tgt_register(const char *target, uint32_t *addr)
{
    // Loaded once, so the test for null and the call use the same function even if it is replaced
    // meanwhile.
    qzp_qfc_register_fn_t fn = g_qfc_register.load();
    qz_err_t *err = nullptr;
    if (target == nullptr || addr == nullptr)
        err = qz_err_fmt(5008, "Invalid Parameter: target %p, addr %p", static_cast<const void *>(target),
                         static_cast<void *>(addr));
    else if (fn != nullptr)
        err = fn(target, addr);
    else if (qfc_sio_tgt_register != nullptr)
        err = qfc_sio_tgt_register(target, addr);
    else
        // The Fibre-Channel transport needs SCSI pass-through, which this
        // platform does not offer.
        err = qz_err_fmt(5040, "QFC transport is not available on this platform");
    // A zero address is turned into 5040, so that it is not made into a host name. addr is read
    // only without an error, hence not when it was null.
    if (err == nullptr && *addr == 0)
        err = qz_err_fmt(5040, "QFC registration returned no address");
    if (err != nullptr)
        qz_log(QZP_API_MODULE, 3, nullptr, "%s() failed, Err: %d-%s", "qzpi_qfc_sio_tgt_register", qz_errno(err),
               qz_errstr(err));
    return qz_errno(err);
}

// Registers a target, with retries, and writes its address as dotted text. result needs room for
// 32 characters.
qz_err_t *_qzp_register_qfc_target(const char *target, char *result, qz_uint32_t client_type,
                                   qz_uint32_t reconnect_minutes)
{
    // The pause is 5 for the fast client type and 30 when no reconnect time is given. Otherwise it
    // is a twentieth of the time but at least 5: 30 / 20 = 1 becomes 5, and 200 gives 10.
    unsigned pause = client_type == QZP_CL_TYPE_QFC_FAST ? 5
                     : reconnect_minutes != 0 ? (reconnect_minutes / 20 > 5 ? reconnect_minutes / 20 : 5)
                                              : 30;
    int tries = client_type == QZP_CL_TYPE_QFC_FAST ? 2 : 20;
    qz_uint32_t addr = 0;
    int rc = 0;
    for (int i = 0; i < tries; i++) {
        rc = qzpi_qfc_sio_tgt_register(target, &addr);
        // Out of memory (5001) and no transport or no address (5040) are final; other errors are
        // tried again.
        if (rc == 0 || rc == 5001 || rc == 5040)
            break;
        // No pause after the last try, so 20 tries have 19 pauses.
        if (i + 1 < tries)
            qz_sleep(pause);
    }
    if (rc != 0)
        return qz_err_fmt(rc, "QZP QFC Register Failed.");
    // The highest byte comes first. The longest text is 15 characters and a terminator, which fits
    // the 32 allowed.
    std::snprintf(result, 32, "%u.%u.%u.%u", (addr >> 24) & 0xFFu, (addr >> 16) & 0xFFu, (addr >> 8) & 0xFFu,
                  addr & 0xFFu);
    return nullptr;
}

// Runs the checks that need only the fields first, then those that need the instance, and touches
// the network last. f must come from _qzp_conn_read_fields. The caller keeps f and wipes it.
qz_err_t *_qzp_connect_direct(qzp_descriptor_t instd, const char *host, const char *col_name,
                              const qzp_conn_fields_t *f, qzp_descriptor_t *ret_conn, qz_uint32_t node)
{
    static const char *const name = "qzp_connect_with_config";
    if (f->version < 5)
        _qzp_api_log("Function: %s, Client is using deprecated structure with version %d", name, f->version);
    bool user_given = f->username[0] != '\0';
    bool pass_given = f->password[0] != '\0';
    // Version 2 wants exactly one kind of credential: a token together with a user name is
    // refused, and so is a record with neither. The other versions let a user name or password win
    // over a token.
    if (f->version == 2 && (f->token != nullptr) == (user_given || pass_given)) {
        _qzp_api_log("Function: %s, Params: Invalid Connection Configuration", name);
        return qz_err_fmt(5008, "Invalid Connection Configuration");
    }
    // Refused only when that word would be the sole credential; with Kerberos or a user name the
    // connect goes on without it.
    if (f->token_via_word && !kerberos(f) && !user_given && !pass_given)
        return qz_err_fmt(5045, "Token access through a 32-bit configuration word is not supported");
    bool token = !kerberos(f) && f->token != nullptr && !user_given && !pass_given;
    if (kerberos(f) && !user_given)
        return qz_err_fmt(5008, "User ID missing.");
    wiped_token tok;
    qz_err_t *err = nullptr;
    // tok clears and frees the copy on each return below, and also when copy_token itself fails.
    if (token && (err = copy_token(name, f, &tok)) != nullptr)
        return err;
    // Zero means not given and passes; otherwise 5 to 30 are accepted.
    if (f->max_reconnect_time != 0 && (f->max_reconnect_time < 5 || f->max_reconnect_time > 30))
        return qz_err_fmt(5008, "Invalid Parameter: Reconnect value is invalid, %d",
                          static_cast<int>(f->max_reconnect_time));
    if (!token) {
        size_t ulen = std::strlen(f->username);
        if (ulen < 1 || ulen > 31)
            return qz_err_fmt(5008, "Configuration Parameter failure, username invalid, len = %llu",
                              static_cast<unsigned long long>(ulen));
        size_t plen = std::strlen(f->password);
        // Version 5 accepts passwords up to 127 characters, the others up to 64. With Kerberos the
        // password may be missing or of another length, but the user name still needs 1 to 31.
        size_t pmax = f->version == 5 ? 127 : 64;
        if (!kerberos(f) && (plen < 1 || plen > pmax))
            return qz_err_fmt(5008, "Configuration Parameter failure, password invalid, len = %llu",
                              static_cast<unsigned long long>(plen));
    }
    // Only the two lowest bits may be set: 0x3 passes, 0x4 does not.
    if ((f->cert_verify_flag & ~0x3u) != 0) {
        _qzp_api_log("Function: %s, Params: Invalid Certificate Verification flag 0x%08x", name, f->cert_verify_flag);
        return qz_err_fmt(5008, "Invalid Certificate Verification flag 0x%08x", f->cert_verify_flag);
    }
    // The reference is held until this function returns, so the instance cannot be freed while a
    // slow connect still uses its client type and text.
    instance_ref ir(instd);
    if (ir.inst == nullptr)
        return qz_err_fmt(5008, "Invalid instance descriptor: 0x%08x", static_cast<unsigned>(instd));
    qzp_instance_t *inst = ir.inst;
    // Both conditions are needed; other client types may set the bit without effect.
    bool use_uid_gid = inst->client_type == QZP_CL_TYPE_SVFS && (f->svfs_flags & 0x1u) != 0;
    trace_config(name, instd, host, col_name, f, ret_conn, token, use_uid_gid);
    bool tls = f->use_tls != 0;
    if (tls && (err = check_tls(name, f)) != nullptr)
        return err;
    // Lives in this frame because use_host may point at it until the connect is done.
    char pseudo[32];
    const char *use_host = host;
    if ((err = resolve_qfc(host, inst, f->max_reconnect_time, tls, pseudo, &use_host)) != nullptr)
        return err;

    qzp_ext_cred *ext = nullptr;
    if (f->ext_cred != nullptr && (err = copy_ext_cred(f->ext_cred, &ext)) != nullptr)
        return qz_err_fmt(qz_errno(err), "Error processing extended credential");
    // Frees the core's copy of the extended credential on each way out, including the one where no
    // record could be allocated.
    struct ext_guard {
        qzp_ext_cred *p;
        ~ext_guard()
        {
            if (p != nullptr)
                qzcl_ksv_auth_free_ext_cred(p);
        }
    } eg{ext};

    *ret_conn = -1;
    // After the null check there is no early return until the end, where a failed record is freed.
    // A return added in between would leak the record and leave its entries open.
    qzp_conn_t *conn = _qzp_allocate_conn(inst);
    if (conn == nullptr)
        return qz_err_fmt(5001, "Failed to allocate memory.");
    qzcl_ksv_auth_connection_info_t cred{};
    qz_safe_strncpy(cred.user_name, f->username, sizeof(cred.user_name));
    // A token is presented in place of the password. Both texts are borrowed and outlive cred.
    cred.password = token ? tok.buf : f->password;
    fill_client(&cred, inst, use_host);
    cred.ext_cred = ext;
    if (use_uid_gid) {
        cred.use_uid_gid = 1;
        cred.uid = f->uid;
        cred.gid = f->gid;
        qz_log(QZP_API_MODULE, 6, nullptr, "**** QZP cred.uid = %d, cred.gid = %d", static_cast<int>(f->uid),
               static_cast<int>(f->gid));
    }
    // A failure here is left in err, which keeps both connect branches below from running.
    if (kerberos(f))
        err = QZ_CALL_OPTIONAL(qzcl_ksv_cred_init_kerberos_info, &cred, f->username, use_host, "stravofs",
                               f->kerberos[0], f->kerberos[2], f->kerberos[1]);
    // The new slot's number lands in the record's first free entry (entry 0)
    // as well as in new_cd; the node flag is kept as the connect flags.
    int new_cd = -1;
    void *reserved = nullptr;
    const qz_uint32_t family = family_of(f->ip_addr_mode);
    if (err == nullptr && !tls) {
        err = QZ_CALL_OPTIONAL(qzcl_ksv2_connect_ext, nullptr, &new_cd, &cred, &reserved, family, conn->cd, 0u,
                               f->max_reconnect_time, node, f->bindtype, f->bindparam);
    } else if (err == nullptr) {
        // The copies are limited to 1024 characters and terminated. Modes 3 and 4 skip the length
        // checks, so this is where an overlong name is cut for them.
        tls_names n;
        copy_field(n.ca, sizeof(n.ca), f->server_CA_file, QZP_FILE_NAME_MAX + 1);
        copy_field(n.cert, sizeof(n.cert), f->client_cert, QZP_FILE_NAME_MAX + 1);
        copy_field(n.key, sizeof(n.key), f->client_key, QZP_FILE_NAME_MAX + 1);
        copy_field(n.chain, sizeof(n.chain), f->client_chain, QZP_FILE_NAME_MAX + 1);
        qzcl_ksv_ssl_info_t ti{};
        ti.auth_mode = f->auth_mode;
        ti.encr_strength = f->encr_strength;
        ti.cert_verify_flag = f->cert_verify_flag;
        ti.server_CA_file = n.ca;
        ti.ca_dir = nullptr;
        ti.client_cert = n.cert;
        ti.client_key = n.key;
        ti.client_chain = n.chain;
        err = QZ_CALL_OPTIONAL(qzcl_ksv2_connect_ext, &ti, &new_cd, &cred, &reserved, family, conn->cd, 0u,
                               f->max_reconnect_time, node, f->bindtype, f->bindparam);
    }
    // Whatever the login left allocated in the record goes; the extended
    // credential is the guard's.
    cred.ext_cred = nullptr;
    // Freed before the block is cleared, since clearing it would lose the pointers to what the
    // login allocated.
    qzcl_ksv_auth_free_saved_info(&cred);
    explicit_bzero(&cred, sizeof(cred));
    bool table_owns = false;
    if (err == nullptr)
        err = finish_connect(inst, conn, f->svfs_app_name, ret_conn, &table_owns);
    else
        close_entries(conn);  // a connect that failed part way may hold entry 0
    if (err != nullptr) {
        // Freed here only if the table did not take the record; otherwise dropping its last
        // reference frees it, and a second free would corrupt the heap.
        if (!table_owns) {
            qz_mutex_destroy(&conn->conn_mutex);
            qz_free(conn);
        }
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Hostname: %s, Err: %d-%s", name, host, qz_errno(err),
                           qz_errstr(err));
    }
    return err;
}

// Connects with a user name and password, or without credentials when f is null. It uses neither
// TLS nor a token. result is written only when fields are given and the connect was attempted, so
// callers should preset it.
qz_err_t *_qzp_connect_user(qzp_descriptor_t instd, const char *host, const qzp_conn_fields_t *f,
                            qzp_descriptor_t *ret_conn, qz_uint8_t *result)
{
    instance_ref ir(instd);
    if (ir.inst == nullptr)
        return f != nullptr ? qz_err_fmt(5008, "Invalid Instance")
                            : qz_err_fmt(5008, "Invalid instance descriptor: 0x%08x", static_cast<unsigned>(instd));
    qzp_instance_t *inst = ir.inst;
    char pseudo[32];
    const char *use_host = host;
    // With a reconnect time of 0, an unregistered target of an ordinary client type is tried up to
    // 20 times with a pause of 30.
    qz_err_t *err = resolve_qfc(host, inst, 0, false, pseudo, &use_host);
    if (err != nullptr)
        return err;
    qzp_conn_t *conn = _qzp_allocate_conn(inst);
    if (conn == nullptr)
        return qz_err_fmt(5001, "Failed to allocate memory.");
    if (f != nullptr) {
        qzcl_ksv_auth_connection_info_t cred{};
        qz_safe_strncpy(cred.user_name, f->username, sizeof(cred.user_name));
        cred.password = f->password;
        fill_client(&cred, inst, use_host);
        int new_cd = -1;
        void *reserved = nullptr;
        err = QZ_CALL_OPTIONAL(qzcl_ksv2_connect_ext, nullptr, &new_cd, &cred, &reserved, 2u, conn->cd, 0u, 0u, 0u,
                               0u, nullptr);
        // The same order as in _qzp_connect_direct: release what the login saved, then clear the
        // block.
        qzcl_ksv_auth_free_saved_info(&cred);
        explicit_bzero(&cred, sizeof(cred));
        // The capability word the connect read from the appliance.
        qz_uint32_t cap = 0;
        // The tests stop at the first failure, so new_cd is used only after a good connect. An
        // error while reading the capability gives 0 and does not fail the connect.
        if (result != nullptr)
            *result = err == nullptr && qzcl_get_capability(new_cd, &cap) == nullptr && cap == 1 ? 1 : 0;
    } else {
        // The slot number goes straight into entry 0, where finish_connect and close_entries
        // expect it.
        err = QZ_CALL_OPTIONAL(qzcl_ksv2_connect_no_cred, use_host, &QZP_CLIENT_VERSION, nullptr, &conn->cd[0]);
    }
    bool table_owns = false;
    if (err == nullptr)
        err = finish_connect(inst, conn, nullptr, ret_conn, &table_owns);
    else
        close_entries(conn);
    if (err != nullptr) {
        // The ownership rule is the one of _qzp_connect_direct: once the table had the record,
        // conn may already be freed here.
        if (!table_owns) {
            qz_mutex_destroy(&conn->conn_mutex);
            qz_free(conn);
        }
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Hostname: %s, Err: %d-%s",
                           f != nullptr ? "qzpi_connect_with_user_pwd" : "qzpi_connect", host, qz_errno(err),
                           qz_errstr(err));
    }
    return err;
}
