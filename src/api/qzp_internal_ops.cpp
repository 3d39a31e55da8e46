// The internal interface's appliance calls (storage-unit properties,
// events, replication partners, test points) and the pass-throughs to the
// login helpers.
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/qzp_core_calls.h"
#include "api/qzp_frame.h"
#include "api/qzp_internal.h"
#include "api/qzp_su.h"
#include "auth/dh_common.h"
#include "auth/qzcl_crypt.h"
#include "core/qzcl_core.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

#define QZP_REPL_LSU_MAX 51  // the storage unit's name, in characters
#define QZP_MTYPE_REG 29
#define QZP_HOST_NAME_LEN 256

namespace {
// Makes no check of its own: conn must be non-null and cur_active_cd a valid index. The callers
// therefore use it only after call.conn has succeeded.
qz_int32_t slot(const qzp_conn_t *c) { return c->cd[c->cur_active_cd]; }
}  // namespace

// The core fills a local record first, and the caller's info is written only on success. Every
// outcome, success included, passes through _qzpi_log_failure, whose result is the return value.
extern "C" QZP_EXPORT int qzpi_get_su_property(qzp_descriptor_t connd, const char *su_name, qzpi_su_property_t *info)
{
    static const char *const name = "qzpi_get_su_property";
    if (!_qzp_dt_valid(connd) || su_name == nullptr || info == nullptr)
        return _qzpi_log_failure(name, qz_err_fmt(5008, "Invalid Parameter: connd %d, su_name %p, info %p", connd,
                                                  static_cast<const void *>(su_name), static_cast<void *>(info)));
    _qzp_api_set_time();
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    qz_err_t *err = call.conn(connd, &conn);
    qzcl_su_info_t rec{};
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_ksv_get_lsu_property, slot(conn), su_name, &rec);
    // A raw copy, so words must follow the layout of qzcl_su_info_t and must not be larger than
    // it.
    if (err == nullptr)
        std::memcpy(info->words, &rec, sizeof(info->words));
    return _qzpi_log_failure(name, err);
}

// For example, the bare 39-character key with no host and no cl_info gives 39 + 2 + 16 + 2 + 19 =
// 78 characters, well under the limit, so the long form is written.
void _qzpi_registry_attr_name(const char *key, const char *host, const char *cl_info, char *out)
{
    static const char prefix[] = "protocol.ksv.d4.client_library_pathname";
    // The plain key goes in first, so both the early return and the too-long case leave a finished
    // result in out.
    qz_safe_strncpy(out, key, QZPI_REG_NAME_LEN);
    // Only the prefix is compared, so a longer key that starts with this text gets the host and
    // application parts as well.
    if (std::strncmp(key, prefix, sizeof(prefix) - 1) != 0)
        return;
    if (host == nullptr)
        host = "Hostname Unknown";
    // cl_info is a 128-byte field: never read past it.
    size_t info_len = cl_info != nullptr ? qz_strnlen(cl_info, 128) : 0;
    if (info_len == 0) {
        cl_info = "Application Unknown";
        info_len = std::strlen(cl_info);
    }
    size_t total = std::strlen(key) + 2 + std::strlen(host) + 2 + info_len;
    // The strict comparison leaves room for the terminator. The precision argument bounds the read
    // of cl_info, which may fill its 128 bytes without one.
    if (total < QZPI_REG_NAME_LEN)
        std::snprintf(out, QZPI_REG_NAME_LEN, "%s::%s::%.*s", key, host, static_cast<int>(info_len), cl_info);
}

// On success the caller owns the string in *value and releases it with qzpi_free. Once the
// arguments have passed, *value is cleared, so later failures leave it null.
extern "C" QZP_EXPORT int qzpi_get_registry_value(qzp_descriptor_t connd, const char *key, char **value)
{
    if (!_qzp_dt_valid(connd) || key == nullptr || value == nullptr)
        return qz_errno(qz_err_fmt(5008, "Invalid Parameter: connd[%d], key[%p], value[%p]", connd,
                                   static_cast<const void *>(key), static_cast<void *>(value)));
    size_t key_len = std::strlen(key);
    // A key of exactly 256 characters is accepted. With a host of at most 255 and cl_info of at
    // most 128 the name reaches 256 + 2 + 255 + 2 + 128 = 643 characters, so from here the long
    // form fits.
    if (key_len > QZPI_REG_KEY_MAX)
        return qz_errno(qz_err_fmt(5008, "Reg. var. name too long, Max len: %u Actual len: %zu",
                                   static_cast<unsigned>(QZPI_REG_KEY_MAX), key_len));
    _qzp_api_set_time();
    *value = nullptr;
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    if (call.conn(connd, &conn) != nullptr)
        return qz_errno(qz_err_fmt(5008, "Invalid connection descriptor %d", connd));
    char host[QZP_HOST_NAME_LEN];
    // Failing to get the host name does not fail the call. The name is then built with the
    // "Hostname Unknown" text.
    bool have_host = qzcl_nfs_get_full_host_name(host, sizeof(host)) == nullptr;
    char attr[QZPI_REG_NAME_LEN];
    _qzpi_registry_attr_name(key, have_host ? host : nullptr,
                             conn->instance != nullptr ? conn->instance->cl_info : nullptr, attr);
    void *block = nullptr;
    qz_uint32_t len = 0;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_get_file_xattr, slot(conn), -1, attr, &block, &len);
    if (err != nullptr) {
        // block starts as null and is released here too, in case the core had allocated it before
        // it failed.
        qz_free(block);
        return qz_errno(err);
    }
    // A terminated copy: the caller gets no length.
    char *out = static_cast<char *>(qz_malloc(static_cast<size_t>(len) + 1, QZP_MTYPE_REG));
    if (out == nullptr) {
        qz_free(block);
        return qz_errno(qz_err_fmt(5001, "Failed to allocate memory."));
    }
    // With a zero length block may still be null, and memcpy must not be given a null pointer even
    // for no bytes. The caller then gets an empty string.
    if (len != 0)
        std::memcpy(out, block, len);
    out[len] = '\0';
    qz_free(block);
    *value = out;
    return 0;
}

// optype picks both the query and the part of qzp_event that is filled: the id words for
// "get_event_id", the path words and path for "get_event_path". The other part is left as the
// caller had it.
extern "C" QZP_EXPORT int qzpi_get_event(qzp_descriptor_t connd, const char *optype, uint32_t a, uint32_t b,
                                         const char *evc_unique_id, qzpi_event_t *qzp_event)
{
    if (!_qzp_dt_valid(connd))
        return qz_errno(qz_err_fmt(5008, "Invalid Parameter: connd %d", connd));
    if (optype == nullptr || evc_unique_id == nullptr || qzp_event == nullptr)
        return qz_errno(qz_err_fmt(5008, "Invalid args: optype %p, evc_unique_id: %p, qzp_event %p",
                                   static_cast<const void *>(optype), static_cast<const void *>(evc_unique_id),
                                   static_cast<void *>(qzp_event)));
    bool by_id = std::strcmp(optype, "get_event_id") == 0;
    if (!by_id && std::strcmp(optype, "get_event_path") != 0)
        return qz_errno(qz_err_fmt(5008, "Invalid optype: %s, must be \"get_event_id\" or \"get_event_path\"", optype));
    _qzp_api_set_time();
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    qz_err_t *err = call.conn(connd, &conn);
    // The event value is put together in 64 bits, so b is widened before the shift: a = 5 and b =
    // 1 give 4294967301.
    qzcl_event_t ev{};
    if (err == nullptr)
        // The two words are the low and high halves of the event value.
        err = QZ_CALL_OPTIONAL(qzcl_ksv_get_event, slot(conn), optype,
                               static_cast<qz_uint64_t>(a) | (static_cast<qz_uint64_t>(b) << 32), evc_unique_id,
                               &ev);
    if (err == nullptr) {
        if (by_id) {
            std::memcpy(qzp_event->id_words, ev.value, sizeof(qzp_event->id_words));
        } else {
            // The copy starts at value3 and runs for the size of path_words, so it depends on how
            // the fields from value3 onward are laid out.
            std::memcpy(qzp_event->path_words, &ev.value3, sizeof(qzp_event->path_words));
            qz_safe_strncpy(qzp_event->path, ev.text, sizeof(qzp_event->path));
        }
    }
    return qz_errno(err);
}

// Either side may be left out, but not both. A side is left out by a zero count together with a
// null list; a count of 3 with a null list, or a list with a count of 0, is refused.
extern "C" QZP_EXPORT int qzpi_get_lsu_replication_prop(qzp_descriptor_t connd, const char *lsu, int32_t nsource,
                                                        qzpi_repl_list_t *source, int32_t ntarget,
                                                        qzpi_repl_list_t *target)
{
    static const char *const name = "qzpi_get_lsu_replication_prop";
    // Counts are signed: a negative one would size the scratch lists from
    // the sign bit.
    bool bad = lsu == nullptr || qz_strnlen(lsu, QZP_REPL_LSU_MAX + 1) > QZP_REPL_LSU_MAX || nsource < 0 ||
               ntarget < 0 || (nsource == 0 && ntarget == 0) || (source != nullptr) != (nsource != 0) ||
               (target != nullptr) != (ntarget != 0) || (source != nullptr && source->entries == nullptr) ||
               (target != nullptr && target->entries == nullptr);
    // The name check reads at most 52 bytes, enough to tell 51 characters from more without
    // running along an unterminated string.
    if (bad)
        return qz_errno(qz_err_fmt(5008, "Invalid Parameters: lsu %p nsource %d, source %p, ntarget %d, target %p",
                                   static_cast<const void *>(lsu), nsource, static_cast<void *>(source), ntarget,
                                   static_cast<void *>(target)));
    if (!_qzp_dt_valid(connd))
        return qz_errno(qz_err_fmt(5008, "Invalid Parameter: connd %d", connd));
    _qzp_api_set_time();
    qz_log(QZP_API_MODULE, 7, nullptr, "%s() Received nsource = %d and ntarget = %d", name, nsource, ntarget);
    // The core writes into these scratch lists, so the caller's lists stay untouched if the query
    // fails. The vectors free themselves on each return.
    std::vector<qzcl_repl_entry_t> src(static_cast<size_t>(nsource)), dst(static_cast<size_t>(ntarget));
    // The count starts at 0, so a core that leaves it alone yields no entries. An unused side gets
    // an explicit null, because data() of an empty vector need not be null.
    qzcl_repl_list_t sl{0, nsource != 0 ? src.data() : nullptr};
    qzcl_repl_list_t tl{0, ntarget != 0 ? dst.data() : nullptr};
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    qz_err_t *err = call.conn(connd, &conn);
    if (err == nullptr)
        err = QZ_CALL_OPTIONAL(qzcl_ksv_get_lsu_replication, slot(conn), lsu, nsource, &sl, ntarget, &tl);
    if (err != nullptr)
        return qz_errno(err);
    // Only what both sides hold: the answer's count within the caller's.
    auto copy = [](const qzcl_repl_list_t &in, qz_int32_t asked, qzpi_repl_list_t *out) {
        // Asked for 4, an answer of 9 copies 4 and an answer of 2 copies 2. The cast of asked to
        // unsigned relies on negative counts having been refused above.
        qz_int32_t n = in.count < static_cast<qz_uint32_t>(asked) ? static_cast<qz_int32_t>(in.count) : asked;
        for (qz_int32_t i = 0; i < n; i++) {
            qz_safe_strncpy(out->entries[i].system_name, in.entries[i].system_name, sizeof(out->entries[i].system_name));
            qz_safe_strncpy(out->entries[i].su_name, in.entries[i].su_name, sizeof(out->entries[i].su_name));
        }
        // The caller learns how many entries were written, not how many exist. Entries past this
        // count keep their old contents.
        out->count = n;
    };
    if (source != nullptr)
        copy(sl, nsource, source);
    if (target != nullptr)
        copy(tl, ntarget, target);
    return 0;
}

// The unnamed int is accepted and ignored; a, b and the string go to the core as given. An error
// from call.conn is replaced by 5008, while the core's own error is passed on.
extern "C" QZP_EXPORT int qzpi_remote_test_point(qzp_descriptor_t connd, int, uint32_t a, uint32_t b,
                                                 const char *tp_str)
{
    static const char *const name = "qzpi_remote_test_point";
    if (!_qzp_dt_valid(connd) || tp_str == nullptr)
        return _qzpi_log_failure(name, qz_err_fmt(5008, "Invalid Parameter: connd=%d tp_str=%p", connd,
                                                  static_cast<const void *>(tp_str)));
    _qzp_api_set_time();
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    if (call.conn(connd, &conn) != nullptr)
        return _qzpi_log_failure(name, qz_err_fmt(5008, "Invalid connection descriptor %d", connd));
    return _qzpi_log_failure(name, qzcl_remote_test_point(slot(conn), a, b, tp_str));
}

// Works without a connection. The result is an OpenSSL EVP_MD behind an untyped pointer, and
// *digest is written only on success.
extern "C" QZP_EXPORT int qzpi_get_digestbyname(const char *dname, const void **digest)
{
    if (dname == nullptr || digest == nullptr)
        return 5008;
    const EVP_MD *md = nullptr;
    // Whatever the helper's reason, the caller sees 5040. Null arguments return a bare 5008 above,
    // with no error record made.
    if (qzcl_ksv_auth_get_digestbyname(dname, &md) != nullptr)
        return qz_errno(qz_err_fmt(5040, "%s(): error getting digest", "qzpi_get_digestbyname"));
    *digest = md;
    return 0;
}

// The size of out is not passed, so the caller must provide enough room for the key that key_len
// asks for. Any failure of the helper comes back as 5040.
extern "C" QZP_EXPORT int qzpi_qz_ksv_generate_enc_key(const unsigned char *secret, size_t secret_len, size_t key_len,
                                                       const unsigned char *psk, size_t psk_len, unsigned char *out)
{
    if (secret == nullptr || psk == nullptr || out == nullptr)
        return 5008;
    if (qz_ksv_generate_enc_key(secret, secret_len, key_len, psk, psk_len, out) != nullptr)
        return qz_errno(qz_err_fmt(5040, "unable to generate AES key"));
    return 0;
}

extern "C" QZP_EXPORT int qzpi_crypt_sha512(const char *password, const char *salt, char *out)
{
    if (password == nullptr || salt == nullptr || out == nullptr)
        return 5008;
    // A zero return is not enough: an empty result also counts as a failure, so no caller goes on
    // with an empty hash. As the size of out is not passed, the caller must make it large enough
    // for the helper's output.
    if (qzcl_crypt_sha512(password, salt, out) != 0 || out[0] == '\0')
        return qz_errno(qz_err_fmt(5040, "%s(): error getting crypt hash for PSK generation", "qzpi_crypt_sha512"));
    return 0;
}
