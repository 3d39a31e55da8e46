// Access tokens (issued and extended by the appliance), the HA state of an
// appliance pair, where the lookup service says a storage unit lives, and
// the stream information of a file named by path or by file tag.
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "remote/qzcl_nfs3_meta_call.h"
#include "remote/qzcl_remote_ops.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

using namespace qzcl_meta;

namespace {

// Minimums compared with the server's qzr_max_version. Below 25 the token and HA calls are
// refused. An HA record of version 3 is asked for as version 2 below 56. Below 42 no location
// lookup is sent; 42 to 45 use argument version 1, and 46 upward use version 2.
constexpr qz_uint32_t TOKEN_MIN = 25, HA_MIN = 25, HA_V3_MIN = 56, LOOKUP_MIN = 42, LOOKUP_V2_MIN = 46;
constexpr int MTYPE_TOKEN = 93, MTYPE_LOCATIONS = 29;
constexpr size_t STORAGE_OBJECT_KEEP = 52;  // at most 51 characters
constexpr size_t USER_LEN = 32, HOST_LEN = 256;

// Token bytes never outlive their use in memory.
void wipe_token_answer(QZP_GET_TOKEN3res *res)
{
    // resok is one arm of a union and holds a value only under NFS3_OK. With another status,
    // reading its pointer and length would interpret unrelated bytes. The inner status is
    // deliberately not part of the test, so bytes that came with an inner failure are wiped too.
    if (res->status != NFS3_OK)
        return;
    FM_OPS_XATTR3res &ok = res->QZP_GET_TOKEN3res_u.resok;
    if (ok.value.value_val != nullptr && ok.value.value_len != 0)
        OPENSSL_cleanse(ok.value.value_val, ok.value.value_len);
}

// n must cover all secret bytes of the block, since only that many are overwritten.
// OPENSSL_cleanse is used because a plain memset just before a free may be dropped by the
// compiler.
void free_wiped(void *p, size_t n)
{
    if (p == nullptr)
        return;
    OPENSSL_cleanse(p, n);
    qz_free(p);
}

// Logs the error and hands the same object back, so a caller can log and return in one statement
// and ownership stays with whoever receives it.
qz_err_t *token_pin_failed(const char *func, qz_err_t *e)
{
    qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s(): qzcl_get_conn failed, Error[%d]: %s", func,
           static_cast<int>(qz_errno(e)), qz_errstr(e));
    return e;
}

// The user list: "name;0xid" entries joined by ","; a name holding either
// delimiter would name another principal, and a list is never cut.
qz_err_t *user_text(const qzcl_token_users_t *users, std::string *out)
{
    // A null list gives an empty text and no error. The users "bob" with id 31 and "eve" with id
    // 16 become "bob;0x1f,eve;0x10". After an error the text may hold the entries built so far, so
    // the caller must not use it.
    out->clear();
    for (qz_uint32_t i = 0; users != nullptr && i < users->n; i++) {
        const qzcl_token_user_t &u = users->v[i];
        const size_t len = qz_strnlen(u.name, sizeof u.name);
        // A length equal to the array size means no terminator was found. The message then gives
        // the index, because printing the name with %s would read past the array.
        if (len == sizeof u.name)
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "user name %u is not terminated", i);
        if (std::memchr(u.name, ';', len) != nullptr || std::memchr(u.name, ',', len) != nullptr)
            return qz_err_fmt(QZ_ERR_INVALID_ARG, "user name [%s] holds a list delimiter", u.name);
        // "0x", at most eight hex digits and the terminator need 11 bytes, so 16 are enough for
        // any 32-bit id.
        char id[16];
        std::snprintf(id, sizeof id, "0x%x", u.id);
        if (i != 0)
            *out += ',';
        out->append(u.name, len);
        *out += ';';
        *out += id;
        // Tested after each entry, so the text overshoots by no more than one entry before the
        // list is refused. A text of exactly QZCL_TOKEN_USERS_MAX characters passes; the
        // terminator is not counted.
        if (out->size() > QZCL_TOKEN_USERS_MAX)
            return qz_err_fmt(QZ_ERR_OVERFLOW, "user list longer than %u characters", QZCL_TOKEN_USERS_MAX);
    }
    return nullptr;
}

}  // namespace

// ---- Access tokens ----

qz_err_t *qzcl_nfs_get_token(qzcl_conn **conn, const qzcl_token_hosts_t *hosts, const qzcl_token_paths_t *paths,
                             const qzcl_token_users_t *users, qz_uint32_t word1, qz_uint32_t word2,
                             qz_uint32_t options, void **token, qz_uint32_t *length)
{
    // On success the caller owns *token, a qz_malloc block, and *length is its size. Both are
    // written together at the very end, so after an error they still hold what the caller put
    // there.
    if (nc_of(conn) == nullptr || token == nullptr || length == nullptr)
        return no_conn(__func__);
    // A null list, or one with n of 0, is allowed and is sent as an empty array. A count without
    // entries is refused here because the loops below index v without another test.
    if ((hosts != nullptr && hosts->n != 0 && hosts->v == nullptr) ||
        (paths != nullptr && paths->n != 0 && paths->v == nullptr) ||
        (users != nullptr && users->n != 0 && users->v == nullptr))
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): list without entries", __func__);
    // Bounded copies: the caller's records need not be terminated.
    std::vector<std::string> host_names, path_names;
    std::vector<char *> host_ptrs;
    std::vector<qzp_token_path> path_args;
    for (qz_uint32_t i = 0; hosts != nullptr && i < hosts->n; i++)
        host_names.emplace_back(hosts->v[i].name, qz_strnlen(hosts->v[i].name, sizeof hosts->v[i].name));
    for (qz_uint32_t i = 0; paths != nullptr && i < paths->n; i++)
        path_names.emplace_back(paths->v[i].path, qz_strnlen(paths->v[i].path, sizeof paths->v[i].path));
    // Pointers are taken only once the name vectors are complete. Growing a vector moves its
    // strings, and a short string keeps its characters inside the object, so a pointer taken
    // earlier could dangle. Nothing may be added to either vector from here until the call
    // returns.
    for (auto &h : host_names)
        host_ptrs.push_back(h.data());
    // path_names has one entry for each entry of paths, so the same index fits both. With a null
    // paths it is empty and the body, which dereferences paths, is not entered.
    for (qz_uint32_t i = 0; i < path_names.size(); i++) {
        qzp_token_path tp{};
        tp.path_kind = static_cast<nfsstat3>(paths->v[i].mask);
        tp.path = path_names[i].data();
        path_args.push_back(tp);
    }
    // The arguments point into this string's buffer, so it has to stay alive and unchanged until
    // the call is done.
    std::string users_text;
    if (qz_err_t *e = user_text(users, &users_text))
        return e;
    QZP_GET_TOKEN3args a{};
    a.client_hosts.client_hosts_len = static_cast<u_int>(host_ptrs.size());
    a.client_hosts.client_hosts_val = host_ptrs.empty() ? nullptr : host_ptrs.data();
    a.paths.paths_len = static_cast<u_int>(path_args.size());
    a.paths.paths_val = path_args.empty() ? nullptr : path_args.data();
    a.token_word1 = word1;
    a.token_word2 = word2;
    // Operation 0 issues a new token. qzcl_nfs_extend_token sends 1 or 2 through the same remote
    // procedure.
    a.token_op = static_cast<nfsstat3>(0);
    if (!users_text.empty()) {
        // The terminator travels with the text: "bob;0x1f" has 8 characters and is sent with
        // length 9. Without users the field keeps the zero length and null pointer from the
        // initialisation.
        a.token_data2.token_data2_len = static_cast<u_int>(users_text.size() + 1);
        a.token_data2.token_data2_val = users_text.data();
    }
    qz_uint32_t opts = options;
    // The options go out as an array of one word that points at the local opts.
    a.ext_words.ext_words_len = 1;
    a.ext_words.ext_words_val = &opts;
    // The wipe function is passed along because this answer carries a token. The bytes handed to
    // the caller are therefore a separate copy, made while r is still in scope.
    reply<QZP_GET_TOKEN3res> r(cat_xdrproc(xdr_QZP_GET_TOKEN3res), wipe_token_answer);
    if (qz_err_t *e = call(conn, nfsproc3_qzp_get_token_3, &a, &r, "GET_TOKEN", NFSPROC3_QZP_GET_TOKEN))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "GET_TOKEN failed");
    const FM_OPS_XATTR3res &ok = r.res.QZP_GET_TOKEN3res_u.resok;
    // There are two statuses: the outer one selects the union arm, and the one inside that arm
    // reports on the value. The inner one has meaning only after the outer has been found good.
    if (ok.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(ok.status), "GET_TOKEN failed");
    const qz_uint32_t n = ok.value.value_len;
    // An empty token still gets a block of one byte. A null result then means only that memory ran
    // out, and the caller receives a pointer it can free together with a *length of 0.
    void *out = qz_malloc(n != 0 ? n : 1, MTYPE_TOKEN);
    if (out == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "%s(): Failed to allocate memory for token", __func__);
    if (n != 0)
        std::memcpy(out, ok.value.value_val, n);
    *token = out;
    *length = n;
    return nullptr;
}

// *length is the size of the caller's buffer on entry and the token's length after an extension
// with option 0. That option overwrites the token in place; option 1 leaves both *token and
// *length alone. On any error the caller's token is unchanged.
qz_err_t *qzcl_nfs_extend_token(qzcl_conn **conn, void **token, qz_uint32_t duration, qz_uint32_t options,
                                qz_uint32_t *length)
{
    if (nc_of(conn) == nullptr || token == nullptr || *token == nullptr || length == nullptr)
        return no_conn(__func__);
    if (options != 0 && options != 1)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s() Invalid Token extend option 0x%02x", __func__, options);
    const qz_uint32_t size = *length;
    if (size == 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s() Token length %u larger than maximum expected %u", __func__, 0u,
                          0u);
    // The length is read only from bytes the caller holds.
    char lead[24];
    // At most 23 bytes are copied, leaving room for the terminator that sscanf needs. A buffer of
    // 10 bytes gives 10, one of 100 gives 23.
    const size_t n_lead = size < sizeof lead - 1 ? size : sizeof lead - 1;
    std::memcpy(lead, *token, n_lead);
    lead[n_lead] = '\0';
    unsigned len = 0;
    // A token begins with its own length in decimal. Scanning stops at the first character that is
    // not a digit, so a token starting with "128" and then a non-digit has len 128.
    if (std::sscanf(lead, "%u", &len) != 1)
        return qz_err_fmt(QZ_ERR_SYSTEM, "%s() Invalid sscanf value for token %d", __func__, 0);
    if (len > QZCL_TOKEN_MAX)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s() Token length %u larger than maximum expected %u", __func__, len,
                          QZCL_TOKEN_MAX);
    // From here on len is the size that counts, and it never exceeds what the caller holds. With a
    // buffer of 200 and a stated length of 128, only 128 bytes are sent and the last 72 are
    // neither read nor changed.
    if (len > size || len == 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s() Token length %u larger than the token's size %u", __func__, len,
                          size);
    // This second copy of the token must be wiped. After the allocation succeeds there is no
    // return before free_wiped at the end; failures are collected in err instead, and a new step
    // should do the same.
    auto *copy = static_cast<char *>(qz_malloc(len, MTYPE_TOKEN));
    if (copy == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "%s(): Failed to allocate memory for token", __func__);
    std::memcpy(copy, *token, len);
    QZP_GET_TOKEN3args a{};
    a.token_word1 = 0;
    a.token_word2 = duration;
    // Option 0 becomes operation 1 and option 1 becomes operation 2, since 0 already means issuing
    // a token.
    a.token_op = static_cast<nfsstat3>(options == 0 ? 1 : 2);
    a.token_data1.token_data1_len = len;
    a.token_data1.token_data1_val = copy;
    qz_err_t *err = nullptr;
    {
        // ok points into this reply, so all use of the answer has to stay inside the block.
        reply<QZP_GET_TOKEN3res> r(cat_xdrproc(xdr_QZP_GET_TOKEN3res), wipe_token_answer);
        err = call(conn, nfsproc3_qzp_get_token_3, &a, &r, "EXTEND_TOKEN", NFSPROC3_QZP_GET_TOKEN);
        // ok is null both when the call failed and when the outer status is bad. err tells the two
        // apart, so a call error is kept and not replaced by a status message.
        const FM_OPS_XATTR3res *ok = err == nullptr && r.res.status == NFS3_OK ? &r.res.QZP_GET_TOKEN3res_u.resok
                                                                               : nullptr;
        if (err == nullptr && (ok == nullptr || ok->status != NFS3_OK))
            err = qzcl_nfs_err_fmt(ok == nullptr ? word(r.res.status) : word(ok->status), "EXTEND_TOKEN failed");
        if (err == nullptr && options == 1) {
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Extend token succeeded");
        } else if (err == nullptr) {
            // The new token goes into the caller's buffer, so it must have exactly the old length.
            // For a token of 128 bytes, an answer of 130 or of 120 is refused and the old token
            // stays.
            if (ok->value.value_len != len || ok->value.value_val == nullptr) {
                err = qz_err_fmt(QZ_ERR_NOMEM, "%s(): Size of token changed. Not enough memory for new token",
                                 __func__);
            } else {
                // The old token is wiped only after the answer has passed every check, so a failed
                // extension does not cost the caller the token it had.
                OPENSSL_cleanse(*token, len);
                std::memcpy(*token, ok->value.value_val, len);
                *length = len;
            }
        }
    }
    free_wiped(copy, len);
    return err;
}

// The version gate is here and not in qzcl_nfs_get_token. Code that calls that function directly
// has to make sure itself that the server has reached TOKEN_MIN. The pin p holds the connection
// until the return, so it covers the whole call.
qz_err_t *qzcl_get_token(qz_int32_t cd, const qzcl_token_hosts_t *hosts, const qzcl_token_paths_t *paths,
                         const qzcl_token_users_t *users, qz_uint32_t word1, qz_uint32_t word2, qz_uint32_t options,
                         void **token, qz_uint32_t *length)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return token_pin_failed(__func__, p.err);
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v < TOKEN_MIN)
        return gate(__func__, v, TOKEN_MIN);
    return qzcl_nfs_get_token(&p.c, hosts, paths, users, word1, word2, options, token, length);
}

// Extending uses the same remote procedure as issuing, hence the same minimum version;
// qzcl_nfs_extend_token does not test it either.
qz_err_t *qzcl_extend_token(qz_int32_t cd, void **token, qz_uint32_t duration, qz_uint32_t options,
                            qz_uint32_t *length)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return token_pin_failed(__func__, p.err);
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v < TOKEN_MIN)
        return gate(__func__, v, TOKEN_MIN);
    return qzcl_nfs_extend_token(&p.c, token, duration, options, length);
}

// ---- HA information ----

namespace {

// A text of the answer into 64 bytes: at most 63 characters.
void text64(char out[64], const char *s)
{
    // Emptied first, so that a null text yields "" and not what the caller's record held before.
    out[0] = '\0';
    if (s != nullptr)
        qz_safe_strncpy(out, s, 64);
}

// Versions 2 and 3 share their fields up to the extra word of 3.
template <typename V>
void fill_ha(const V &a, qzcl_ha_info_t *info)
{
    // The numbers on the two sides do not run in step: word 2 goes to f5, word 3 to f6 and word 6
    // to f12. Change a pairing only with both structures at hand. last_word is not set here
    // because only version 3 has a field for it; the caller fills it in.
    info->enabled = a.ha_word1;
    info->local_state = word(a.ha_state1);
    info->f6 = a.ha_word3;
    info->f7 = a.ha_word4;
    text64(info->local_text, a.ha_text1);
    info->f5 = a.ha_word2;
    info->f9 = a.ha_word5;
    info->local_enabled = word(a.ha_state3);
    info->remote_state = word(a.ha_state4);
    info->f13 = a.ha_word7;
    info->f14 = a.ha_word8;
    text64(info->remote_text, a.ha_text2);
    info->f12 = a.ha_word6;
    info->f16 = a.ha_word9;
    info->remote_enabled = word(a.ha_state5);
    info->f18 = word(a.ha_state6);
}

}  // namespace

// info->version is an input: the caller sets it to 2 or 3 before the call, and it decides which
// fields are filled. It is not changed, even when an older request version is used.
qz_err_t *qzcl_nfs_qzp_ha_info(qzcl_conn *conn, qzcl_ha_info_t *info)
{
    if (conn == nullptr || info == nullptr)
        return no_conn(__func__);
    const qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    if (nc->qzr_max_version < HA_MIN)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Incompatible Version");
    if (info->version != 2 && info->version != 3)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Structure version not supported.");
    // A version 3 record on a server at 40 is requested as version 2, and on a server at 56 as
    // version 3. A version 2 record is requested as 2 on both.
    const qz_uint32_t rpc_version = info->version == 3 && nc->qzr_max_version < HA_V3_MIN ? 2 : info->version;
    HA_INFO3args a{};
    a.ha_version = static_cast<nfsstat3>(rpc_version);
    reply<HA_INFO3res> r(cat_xdrproc(xdr_HA_INFO3res));
    qzcl_conn *c = conn;
    if (qz_err_t *e = call(&c, nfsproc3_ha_info_3, &a, &r, "QZPGETHAINFO", NFSPROC3_HA_INFO))
        return e;
    // The version in the answer selects the union arm. It must match the one sent before v2 or v3
    // is read; once it does, it can only be 2 or 3, so everything after the version 2 branch is
    // version 3.
    const qz_uint32_t got = word(r.res.ha_version);
    if (got != rpc_version) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s: Sent RPC version=%d Received RPC version=%d", __func__,
               static_cast<int>(rpc_version), static_cast<int>(got));
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "not an HA capable system");
    }
    if (got == 2) {
        const qzp_ha_info_v2 &v2 = r.res.HA_INFO3res_u.v2;
        if (v2.status != NFS3_OK)
            return qzcl_nfs_err_fmt(word(v2.status), "QZP HA info failed for Version 2 RPC");
        fill_ha(v2, info);
        // A version 2 answer has no such word, so for a version 3 record it is derived from the
        // local state: state 1 gives 2, any other state gives 1. In a version 2 record the field
        // is left untouched.
        if (info->version == 3)
            info->last_word = info->local_state == 1 ? 2 : 1;
        return nullptr;
    }
    const qzp_ha_info_v3 &v3 = r.res.HA_INFO3res_u.v3;
    if (v3.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(v3.status), "QZP HA info failed for Version 3 RPC");
    fill_ha(v3, info);
    info->last_word = word(v3.ha_state7);
    return nullptr;
}

qz_err_t *qzcl_get_ha_info(qz_int32_t cd, qzcl_ha_info_t *info)
{
    if (info == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): missing record", __func__);
    // Tested before the pin, so an unusable record is refused without involving the connection.
    // qzcl_nfs_qzp_ha_info repeats the test because it can be called directly.
    if (info->version != 2 && info->version != 3) {
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s(): Structure version %d not supported", __func__,
               static_cast<int>(info->version));
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Structure version not supported.");
    }
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    // On a scale-out system only a version 3 record is accepted. The test concerns the caller's
    // record, not the request, which may still fall back to version 2 below 56.
    if ((p.nc()->server_flags & SCALE_OUT) != 0 && info->version != 3) {
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s(): Structure version %d not supported with cluster", __func__,
               static_cast<int>(info->version));
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Structure version not supported with cluster");
    }
    return qzcl_nfs_qzp_ha_info(p.c, info);
}

// ---- Location lookup ----

void qzcl_nfs_set_storage_object(qzcl_conn *conn, const char *name)
{
    if (conn == nullptr || name == nullptr)
        return;
    // A longer name is cut without an error. The lookups call this only after they have succeeded,
    // so a failed lookup leaves the earlier name in place.
    qz_safe_strncpy(qzcl_nfs_of(conn)->saved_auth.storage_object, name, STORAGE_OBJECT_KEEP);
}

namespace {

void copy_location(qzp_location_t *out, const qzp_location &in)
{
    // loc_host is a fixed array that may lack a terminator, so its length is bounded by the array
    // size. A host that does not fit is cut to leave room for the terminator.
    const size_t h = qz_strnlen(in.loc_host, sizeof in.loc_host);
    std::memcpy(out->host, in.loc_host, h < sizeof out->host ? h : sizeof out->host - 1);
    out->host[h < sizeof out->host ? h : sizeof out->host - 1] = '\0';
    qz_safe_strncpy(out->value, in.loc_value != nullptr ? in.loc_value : "", sizeof out->value);
}

// Expects info already cleared by the caller. type is set before the list is checked, so it can be
// non-zero after an error; count and locations are set only on success. The location array then
// belongs to whoever owns info.
qz_err_t *process_lookup(const QZP_LOCATION_LOOKUP3res &res, qz_uint32_t flags, const char *object,
                         const char *host, qzp_location_info_t *info)
{
    // The answer has version 1 even when the request was sent as version 2.
    if (word(res.lookup_version) != 1)
        return qz_err_fmt(QZ_ERR_SYSTEM, "Location answer of version %d has no form",
                          static_cast<int>(word(res.lookup_version)));
    const qzp_location_lookup_res_v1 &v1 = res.QZP_LOCATION_LOOKUP3res_u.v1;
    if (v1.status != NFS3_OK) {
        const QZP_LOCATION_LOOKUP3resfail &f = v1.qzp_location_lookup_res_v1_u.resfail;
        const qz_uint32_t served = word(f.served_flag);
        // With flags 1 and a served flag of 2 the masks share no bit, so the answer came from the
        // wrong kind of server. With flags 3, either 1 or 2 is accepted.
        if ((served & flags) == 0)
            return qz_err_fmt(QZ_ERR_SYSTEM,
                              "RPC served by incorrect server. Requested lookup flag: 0x%x, lookup flag received "
                              "from server: 0x%x",
                              flags, served);
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr,
               "%s: Error encountered while querying location information from FUN server: %s for object: %s. "
               "[ERRNO=%d] [ERRSTR=%s]",
               __func__, host, object, static_cast<int>(word(v1.status)), "location lookup failed");
        // The message is a fixed array, so the precision keeps the log from reading beyond it if
        // the terminator is missing.
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s: Err [ERRNO=%d] [ERRSTR=%.*s]", __func__,
               static_cast<int>(f.err.code), static_cast<int>(sizeof f.err.msg), f.err.msg);
        return qzcl_nfs_err_fmt(word(v1.status), "Failed to query location info from : %s for object: %s", host,
                                object);
    }
    const QZP_LOCATION_LOOKUP3resok &ok = v1.qzp_location_lookup_res_v1_u.resok;
    const qz_uint32_t answered = word(ok.answered_flag);
    // An answer names exactly one kind. A value of 3 is invalid even when the caller asked for
    // both kinds with flags 3.
    if (answered == 1 || answered == 2) {
        if ((flags & answered) == 0)
            return qz_err_fmt(QZ_ERR_SYSTEM,
                              "RPC served by incorrect server. Requested lookup flag: 0x%x, lookup flag received "
                              "from server: 0x%x",
                              flags, answered);
    } else {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s: Unexpected response from server [ERRNO=%d] [ERRSTR=%s]", __func__,
               static_cast<int>(QZ_ERR_SYSTEM), "Invalid lookup flag");
        return qz_err_fmt(QZ_ERR_SYSTEM, "Invalid lookup flag: 0x%x from server", answered);
    }
    info->type = answered;
    // Kind 2 comes without locations and is still a success: count stays 0 and locations null.
    if (answered == 2)
        return nullptr;
    // The count is checked against the list before anything is sized by it.
    if (ok.locations_count > ok.locations.locations_len || ok.locations.locations_val == nullptr) {
        // A null list is fine only if both counts are 0, which means there is a primary and no
        // alternates. A count of 3 with a list of 2 is an error, while a count of 2 with a list of
        // 3 passes and the third entry is ignored.
        if (ok.locations_count != 0 || ok.locations.locations_len != 0)
            return qz_err_fmt(QZ_ERR_SYSTEM,
                              "Location info inconsistent - locations_count: %d, alternative_location_val size: %d",
                              static_cast<int>(ok.locations_count), static_cast<int>(ok.locations.locations_len));
    }
    // One more for the primary, which takes index 0. Two alternates give three entries, with the
    // alternates at 1 and 2, and info->count reports 3.
    const size_t count = static_cast<size_t>(ok.locations_count) + 1;
    auto *locs = static_cast<qzp_location_t *>(qz_calloc(count, sizeof(qzp_location_t), MTYPE_LOCATIONS));
    if (locs == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "Could not allocate memory for alternate location info.");
    copy_location(&locs[0], ok.primary);
    for (size_t i = 1; i < count; i++)
        copy_location(&locs[i], ok.locations.locations_val[i - 1]);
    info->count = static_cast<qz_uint32_t>(count);
    info->locations = locs;
    return nullptr;
}

}  // namespace

qz_err_t *qzcl_nfs_location_lookup(qzcl_conn **conn, const char *object, const char *user, qzp_location_info_t *info,
                                   qz_uint32_t flags)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || info == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid argument received.");
    if (object == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid argument received for object name.");
    if (user == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid argument received for user name.");
    // At least one of the two low bits is needed, so 4 alone is refused. 5 passes as lookup kind 1
    // with the extra bit 0x4.
    if (flags < 1 || flags > 7 || (flags & 0x3u) == 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid lookup flag received 0x%x.", flags);
    // Cleared only after the arguments have passed, so an earlier refusal leaves the record as it
    // was. An array still referenced by the record is not freed here; the caller must release it
    // before using the record again.
    info->type = 0;
    info->count = 0;
    info->locations = nullptr;
    const qz_uint32_t version = nc->qzr_max_version < LOOKUP_V2_MIN ? 1 : 2;
    std::string path = std::string("/data/col1/") + object;
    QZP_LOCATION_LOOKUP3args a{};
    a.lookup_version = static_cast<nfsstat3>(version);
    // Version 2 arguments contain a version 1 block. Pointing at the right one lets the shared
    // fields be filled in once for both forms.
    qzp_location_lookup_args_v1 *v1 =
        version == 1 ? &a.QZP_LOCATION_LOOKUP3args_u.v1 : &a.QZP_LOCATION_LOOKUP3args_u.v2.v1;
    v1->args_version = version;
    v1->lookup_kind = static_cast<nfsstat3>(flags & 0x3u);
    v1->object_path = path.data();
    // The login's user name; the caller's when the connection has none.
    const char *uname = nc->saved_auth.cred.user_name[0] != '\0' ? nc->saved_auth.cred.user_name : user;
    qz_safe_strncpy(v1->user_name, uname, USER_LEN);
    const char *host = nc->host_name != nullptr ? nc->host_name : "";
    if (version == 2) {
        qz_safe_strncpy(a.QZP_LOCATION_LOOKUP3args_u.v2.host_name, host, HOST_LEN);
        // Only version 2 has a place for bit 0x4. With a version 1 request the bit passes the
        // range check but is not sent.
        a.QZP_LOCATION_LOOKUP3args_u.v2.lookup_flag = (flags & 0x4u) != 0 ? TRUE : FALSE;
    }
    reply<QZP_LOCATION_LOOKUP3res> r(cat_xdrproc(xdr_QZP_LOCATION_LOOKUP3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_location_lookup_3, &a, &r, "LOCATION_LOOKUP",
                           NFSPROC3_QZP_LOCATION_LOOKUP)) {
        // Separates a call that failed at the RPC level from an error the server returned. The
        // first is replaced by QZ_ERR_RPC naming host and object; the second goes back to the
        // caller unchanged.
        if (r.stat != RPC_SUCCESS) {
            qz_log(QZ_MOD, QZ_LOG_ERR, nullptr,
                   "%s: Error reported by RPC(NFSPROC3_QZP_LOCATION_LOOKUP). [RETVAL=%d] [ERRNO=%d] [ERRSTR=%s]",
                   __func__, static_cast<int>(r.stat), static_cast<int>(qz_errno(e)), qz_errstr(e));
            return qz_err_fmt(QZ_ERR_RPC, "Failed to send RPC request to server %s for object %s", host, object);
        }
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr,
               "%s(): server: %s returned err: [ERRNO=%d] [ERRSTR=%s] for object: %s "
               "RPC(NFSPROC3_QZP_LOCATION_LOOKUP)",
               __func__, host, static_cast<int>(qz_errno(e)), qz_errstr(e), object);
        return e;
    }
    if (qz_err_t *e = process_lookup(r.res, flags, object, host, info)) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s: [ERRNO=%d] [ERRSTR=%s]", __func__, static_cast<int>(qz_errno(e)),
               qz_errstr(e));
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "_process_lookup_rpc_response failed");
        // process_lookup may have set type before it failed on the list or the allocation.
        // Resetting it leaves the record as empty as it was before the call.
        info->type = 0;
        return e;
    }
    qzcl_nfs_set_storage_object(*conn, object);
    return nullptr;
}

qz_err_t *qzcl_location_lookup(qz_int32_t cd, const char *su_name, const char *user, qzp_location_info_t *info,
                               qz_uint32_t flags)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v >= LOOKUP_MIN)
        return qzcl_nfs_location_lookup(&p.c, su_name, user, info, flags);
    if (su_name == nullptr || info == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid argument received.");
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr,
           "Lookup request with incompatible QZOS Stravo RPC Version [%d]. Minimum version supported [%d]. Skipping "
           "location lookup.",
           static_cast<int>(v), static_cast<int>(LOOKUP_MIN));
    // A server too old for the lookup is reported like an answer of kind 2: success without
    // locations. The storage unit's existence is still checked below, so an error can follow with
    // type already 2.
    info->type = 2;
    info->count = 0;
    info->locations = nullptr;
    qzcl_su_info_t su{};
    if (qz_err_t *e = qzcl_nfs_ksv2_getlsuinfo(&p.c, su_name, &su)) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s()%d: Failed to get storage-unit info for %s. Error: %s[%d]",
               __func__, __LINE__, su_name, qz_errstr(e), static_cast<int>(qz_errno(e)));
        // The request fails with this code when the name is unknown, so it is turned into
        // QZ_ERR_UNMATCHED. Other errors are passed on as they are.
        if (qz_errno(e) == QZ_ERR_INVALID_ARG)
            return qz_err_fmt(QZ_ERR_UNMATCHED, "Storage-unit [%s] does not exist.", su_name);
        return e;
    }
    qzcl_nfs_set_storage_object(p.c, su_name);
    return nullptr;
}

// ---- Stream information by path or file tag ----

namespace {

void location_of(qzcl_location_t *out, const qzp_object_location &in)
{
    *out = qzcl_location_t{};
    qz_safe_strncpy(out->host, in.host, sizeof out->host);
    // The two 64-character texts side by side in the address part.
    qz_safe_strncpy(out->ip, in.addr1, 64);
    // The address part is used as two slots of 64 bytes, each with its own terminator. Reading ip
    // as one string gives only the first address; the second starts at offset 64.
    qz_safe_strncpy(out->ip + 64, in.addr2, 64);
}

// A null error passes through without a log line, which is why the last return of a function can
// be wrapped as well. line is the caller's, so the log shows the step that failed.
qz_err_t *failed(const char *func, int line, qz_err_t *e)
{
    if (e != nullptr)
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s()%d: err: %s[%d]", func, line, qz_errstr(e),
               static_cast<int>(qz_errno(e)));
    return e;
}

}  // namespace

// Both locations are written only after the call and its status are good. A null path is sent as
// an empty text, since the tag alone may identify the file.
qz_err_t *qzcl_nfs_get_tag_location(qzcl_conn **conn, qz_uint64_t tag, const char *path, qz_uint32_t kind,
                                    qzcl_location_t *location, qzcl_location_t *alt_location)
{
    if (nc_of(conn) == nullptr || location == nullptr || alt_location == nullptr)
        return no_conn(__func__);
    QZP_GET_TAG_LOCATION3args a{};
    a.tag_kind = static_cast<nfsstat3>(kind);
    a.tag = tag;
    a.tag_path = text_in(path != nullptr ? path : "");
    reply<QZP_GET_TAG_LOCATION3res> r(cat_xdrproc(xdr_QZP_GET_TAG_LOCATION3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_get_tag_location_3, &a, &r, "KSVGETTAGLOCATION",
                           NFSPROC3_QZP_GET_TAG_LOCATION))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "KSV Get Tag Location failed");
    location_of(location, r.res.location);
    location_of(alt_location, r.res.alt_location);
    return nullptr;
}

qz_err_t *qzcl_get_file_stream_info(qz_int32_t cd, qz_uint32_t kind, const qzcl_file_ref_t *ref,
                                    qzcl_stream_counts_t *counts, qzcl_node_id_t *node)
{
    // Pinned although the API holds the connection's mutex: a redirection
    // below moves the pin, and a slot must not close under the call.
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return failed(__func__, __LINE__, p.err);
    if (ref == nullptr || counts == nullptr || node == nullptr || (ref->tag == nullptr && ref->path == nullptr))
        return failed(__func__, __LINE__, qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input"));
    // Runs whenever a path is given, also next to a tag, and before any step that could move the
    // connection.
    if (ref->path != nullptr)
        if (qz_err_t *e = qzcl_nfs_check_su_of_path(p.c, ref->path, "Stream information"))
            return failed(__func__, __LINE__, e);
    // A tag takes precedence over a path. Without one the path has to resolve, and a failure ends
    // the request here. The handle is not used afterwards; the later steps work on p.c, which is
    // passed by address.
    if (ref->tag == nullptr) {
        qzcl_fh_t fh{};
        if (qz_err_t *e = resolve_flags(&p.c, ref->path, 2, &fh))
            return failed(__func__, __LINE__, e);
    } else if ((p.nc()->server_flags & SCALE_OUT) != 0) {
        qzcl_location_t loc{}, alt{};
        if (qz_err_t *e = qzcl_nfs_get_tag_location(&p.c, *ref->tag, ref->path, kind, &loc, &alt))
            return failed(__func__, __LINE__, e);
        // The redirection follows the alternate location, not loc, which is fetched only because
        // the call fills both. When the server is not scale-out, a tag needs no lookup and the
        // current connection is kept.
        if (qz_err_t *e = qzcl_remote_redirect_connection(&p.c, alt.host, alt.ip))
            return failed(__func__, __LINE__, e);
    }
    // Has to come after the redirection, because the counts are read over whatever connection the
    // pin holds at this point.
    if (qz_err_t *e = qzcl_nfs_get_stream_counts(&p.c, counts))
        return failed(__func__, __LINE__, e);
    // The descriptor is read from the pin and not from the cd argument: after a redirection they
    // can differ, and the node must be the one that supplied the counts.
    qz_err_t *e = qzcl_qzp_get_node_identifier(p.nc()->cd, node);
    return failed(__func__, __LINE__, e);
}
