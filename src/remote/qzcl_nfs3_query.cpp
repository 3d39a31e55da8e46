// The appliance's small queries: server properties (after the legacy
// query), events, storage-unit figures and replication peers, the
// Fibre-Channel server name, test points, and the trace configuration
// with the shipping of compressed trace buffers.
#include <cstring>
#include <map>
#include <mutex>

#include "dedup/codec/qz_comp.h"
#include "remote/qzcl_nfs3_files_call.h"
#include "remote/qzcl_nfs3_jobs.h"
#include "remote/qzcl_nfs3_meta.h"
#include "remote/qzcl_nfs3_query.h"
#include "remote/qzcl_remote_ops.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

using namespace qzcl_nfs_wrap;

namespace {

constexpr qz_uint32_t QFC_MIN = 17, STREAMS_MIN = 17;
// Status numbers this layer supplies itself when the call went through but its answer can't be
// used: 13 when a service is reported as not enabled, 10006 when a peer list is longer than the
// caller allowed.
constexpr qz_uint32_t ST_ACCES = 13, ST_TOO_MANY = 10006;
// LC_NONE lies inside the range LC_FIRST to LC_LAST, so a configuration that names type 2 passes
// the range test and still goes through the compressor. Types 0 and 7 fail the test and the text
// ships as it is.
constexpr qz_uint32_t LC_NONE = 2, LC_FIRST = 1, LC_LAST = 6;
constexpr qz_uint32_t COMP_ENC_ARG = 0xFF01;
// Capability bit that decides whether the server property's text is filled: 0x6 has it, 0x3 does
// not.
constexpr qz_uint32_t CAP_TEXT = 0x4;
constexpr int MTYPE_MSG = 36;

const char kVersionFmt[] =
    "%s: Incompatible Version. QZOS Stravo RPC Version [Min: %d, Max %d],Minimum Version Supported [%d]";


// The trace configuration each connection last read: the client core
// keeps its own copy in a record this layer cannot see, and the shipping
// needs the compressor type of the same answer.
std::mutex g_fisl_mu;
// Keyed by the connection's address, with at most one entry per connection. Every access holds
// g_fisl_mu; readers take a copy, so no pointer into the map outlives the lock.
std::map<const qzcl_conn *, qzcl_fisl_config_t> g_fisl;

// False means no successful read is on record for the connection, and *out is then left as it was.
// The sender treats that as an error, while the compressor just declines to compress.
bool fisl_config_of(const qzcl_conn *conn, qzcl_fisl_config_t *out)
{
    std::lock_guard<std::mutex> g(g_fisl_mu);
    auto it = g_fisl.find(conn);
    if (it == g_fisl.end())
        return false;
    *out = it->second;
    return true;
}

// The const_cast is there because qz_errstr takes a non-const record. The record is only read
// here, so callers can still return it after logging.
void log_ship_failure(const char *func, const qz_err_t *e)
{
    qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s: Failed to send compressed log buffer to QZ [ERRNO=%d] [ERRSTR=%s]", func,
           static_cast<int>(qz_errno(e)), qz_errstr(const_cast<qz_err_t *>(e)));
}

}  // namespace

// ---- Trace configuration and shipping ----

qz_err_t *qzcl_nfs_get_fisl_config(qzcl_conn *conn, void *record32)
{
    if (conn == nullptr || record32 == nullptr)
        return no_conn(__func__);
    {
        // A failed read leaves no configuration: nothing ships on an old one.
        std::lock_guard<std::mutex> g(g_fisl_mu);
        // The lock covers the erase alone and is taken again for the store, so it is not held
        // across the remote call. A sender that runs between the two finds no configuration and
        // fails instead of using the previous one.
        g_fisl.erase(conn);
    }
    // The argument is just the record version asked for, carried in an enum type; the answer must
    // come back with the same version 1.
    nfsstat3 args = static_cast<nfsstat3>(1);
    reply<QZP_GET_FISL_CONFIG3res> r(cat_xdrproc(xdr_QZP_GET_FISL_CONFIG3res));
    // The call helper takes the address of a connection pointer. A local copy keeps any change of
    // it from the caller, and the map below stays keyed by the pointer the caller will use when
    // shipping.
    qzcl_conn *c = conn;
    if (qz_err_t *e = call(&c, nfsproc3_qzp_get_fisl_config_3, &args, &r, "QZP_GET_FISL_CONFIG",
                           NFSPROC3_QZP_GET_FISL_CONFIG))
        return e;
    const qz_uint32_t version = word(r.res.fisl_version);
    // The version selects the arm of the answer's union, so it must be tested before resok is
    // read. The status inside that arm is a second, separate check.
    if (version != 1)
        return qz_err_fmt(5040, "RPC version doesn't match, received = %d", static_cast<int>(version));
    const QZP_GET_FISL_CONFIG3resok &ok = r.res.QZP_GET_FISL_CONFIG3res_u.resok;
    if (ok.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(ok.status), "nfsproc3 qzp get fisl config failed");
    // The caller's untyped record must have room for a qzcl_fisl_config_t. It is written only
    // after both checks have passed, so a failed read leaves it unchanged.
    auto *cfg = static_cast<qzcl_fisl_config_t *>(record32);
    cfg->comp_type = word(ok.fisl_state1);
    cfg->state[0] = word(ok.fisl_state2);
    cfg->state[1] = word(ok.fisl_state3);
    cfg->value[0] = ok.fisl_value1;
    cfg->value[1] = ok.fisl_value2;
    std::lock_guard<std::mutex> g(g_fisl_mu);
    // The same values go to the caller and to the map, so the compressor type used for shipping
    // matches the state the caller saw.
    g_fisl[conn] = *cfg;
    return nullptr;
}

// Returns 1 when out->data holds a compressed block, which the caller frees with qz_free. Returns
// 0 with data null, comp_type LC_NONE and text_len still set, so the caller can send the plain
// text. The text must be terminated, as its length comes from strlen.
int qzcl_compress_fisl_buffer(qzcl_conn *conn, const char *text, qzcl_fisl_compressed_t *out)
{
    *out = qzcl_fisl_compressed_t{};
    out->text_len = static_cast<qz_uint32_t>(std::strlen(text));
    out->comp_type = LC_NONE;
    qzcl_fisl_config_t cfg{};
    // Having no configuration, an unsupported type or an empty text is not a failure: nothing is
    // logged and the caller falls back to plain text.
    if (!fisl_config_of(conn, &cfg) || cfg.comp_type < LC_FIRST || cfg.comp_type > LC_LAST || out->text_len == 0)
        return 0;
    qzlc_compressor_t *comp = nullptr;
    if (qz_err_t *e = qzlc_compressor_alloc_impl(cfg.comp_type, COMP_ENC_ARG, &comp, nullptr)) {
        log_ship_failure(__func__, e);
        return 0;
    }
    out->comp_type = cfg.comp_type;
    // Twice the text leaves room for input that grows under compression: 100 bytes get a 200-byte
    // buffer. A result that does not fit is treated as a failure, not cut.
    const qz_uint32_t cap = out->text_len * 2;
    auto *buf = static_cast<qz_uint8_t *>(qz_malloc(cap, MTYPE_MSG));
    qz_err_t *err = nullptr;
    if (buf == nullptr) {
        err = qz_err_fmt(QZ_ERR_NOMEM, "Failed to allocate memory for message");
    } else {
        qzlc_reset(comp, buf, cap);
        err = qzlc_compress_block(comp, reinterpret_cast<const qz_uint8_t *>(text), static_cast<int>(out->text_len));
        // The flush must come before the length is read, so that output the compressor still holds
        // is counted. The first error skips the remaining steps.
        if (err == nullptr)
            err = qzlc_flush(comp);
        const int n = err == nullptr ? qzlc_compressed_len(comp) : -1;
        // A length of zero or less, or beyond the buffer, is refused even though the compressor
        // reported no error. For a 100-byte text, 0 and 201 fail while 200 is accepted.
        if (err == nullptr && (n <= 0 || static_cast<qz_uint32_t>(n) > cap))
            err = qz_err_fmt(QZ_ERR_IO, "compression of %u bytes failed", out->text_len);
        if (err == nullptr) {
            // The buffer passes to the caller only here. On every other path out->data stays null
            // and the buffer is released below, so it never has two owners.
            out->data = buf;
            out->data_len = static_cast<qz_uint32_t>(n);
        }
    }
    qzlc_compressor_free(comp);
    if (err == nullptr)
        return 1;
    log_ship_failure(__func__, err);
    qz_free(buf);
    out->comp_type = LC_NONE;
    return 0;
}

// Sends one terminated text buffer, compressed if the configuration allows and plain otherwise. A
// compression failure therefore does not lose the message; only bad input, lack of memory or a
// failed send returns an error. The caller keeps ownership of buf.
qz_err_t *qzcl_nfs_send_compressed_fisl_logbuf(qzcl_conn *conn, const void *buf)
{
    qz_err_t *err = nullptr;
    qzcl_fisl_config_t cfg{};
    // The order matters: the null test comes first because the last test looks inside the
    // connection.
    if (conn == nullptr || buf == nullptr)
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL ptr input");
    else if (!fisl_config_of(conn, &cfg))
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "received NULL FISL config");
    else if (qzcl_nfs_of(conn)->nfs_client == nullptr)
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: Unexpected, null nfs_conn pointer", __func__);
    if (err != nullptr) {
        log_ship_failure(__func__, err);
        return err;
    }
    const char *text = static_cast<const char *>(buf);
    qzcl_fisl_compressed_t m{};
    if (!qzcl_compress_fisl_buffer(conn, text, &m)) {
        m.data_len = m.text_len;
        m.comp_type = LC_NONE;
        // The extra byte keeps the request above zero for an empty text, so a null result can only
        // mean lack of memory. It is not sent: data_len stays at the text's length.
        m.data = static_cast<qz_uint8_t *>(qz_malloc(m.text_len + 1, MTYPE_MSG));
        if (m.data != nullptr)
            std::memcpy(m.data, text, m.text_len);
    }
    if (m.data == nullptr) {
        err = qz_err_fmt(QZ_ERR_NOMEM, "Failed to allocate memory for message");
        log_ship_failure(__func__, err);
        return err;
    }
    QZP_SEND_FISL_LOG3args args{};
    args.fisl_version = static_cast<nfsstat3>(1);
    qzp_fisl_log_v1 &v1 = args.QZP_SEND_FISL_LOG3args_u.v1;
    v1.log_word1 = 1;
    // The receiver gets both sizes. A 1000-byte text compressed to 300 bytes sends 1000 here and
    // 300 as the data length; sent plain, both are 1000.
    v1.log_word2 = m.text_len;
    v1.log_data.log_data_len = m.data_len;
    v1.log_data.log_data_val = reinterpret_cast<char *>(m.data);
    v1.log_comp_type = static_cast<nfsstat3>(m.comp_type);
    enum clnt_stat st = RPC_FAILED;
    char none = 0;  // one-way: no answer comes
    qzcl_conn *c = conn;
    err = qzcl_do_nfs_proc(&c, qzcl_nfs_stub(nfsproc3_qzp_send_fisl_log_3), &args, &st, &none, 0,
                           "QZP_SEND_FISL_LOG", NFSPROC3_QZP_SEND_FISL_LOG);
    // The arguments only borrow the message buffer, so it is freed once the send has returned,
    // whether that succeeded or not. Both the compressed and the plain buffer come from qz_malloc.
    qz_free(m.data);
    if (err != nullptr)
        log_ship_failure(__func__, err);
    return err;
}

// ---- Server properties ----

qz_err_t *qzcl_nfs_ksv_get_server_property(qzcl_conn **conn, qzcl_server_property_t *prop)
{
    if (nc_of(conn) == nullptr || prop == nullptr)
        return no_conn(__func__);
    nfstime3 args{0, 0};
    reply<QZP_GETPROPERTY3res> r(cat_xdrproc(xdr_QZP_GETPROPERTY3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_getproperty_3, &args, &r, "KSV_GET_PROP", NFSPROC3_QZP_GETPROPERTY))
        return e;
    // The answer carries an enabled flag in place of a status. When it is off, the caller gets an
    // access error and prop is not touched.
    if (!r.res.enabled)
        return qzcl_nfs_err_fmt(ST_ACCES, "ksv get property failed: not enabled");
    prop->supported = 1;
    prop->flag2 = r.res.prop_flag ? 1 : 0;
    prop->value[0] = r.res.prop_value1;
    prop->value[1] = r.res.prop_value2;
    return nullptr;
}

// Builds the property in stages: the legacy query, the property call, then the capability, whose
// source depends on the protocol version and the saved credential. An error midway leaves in prop
// what the earlier stages had filled.
qz_err_t *qzcl_ksv_get_server_property(int cd, qzcl_server_property_t *prop)
{
    if (prop == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s: consistency check failed: property != NULL", __func__);
    *prop = qzcl_server_property_t{};
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    {
        // The query runs under a pin of its own, dropped at the end of this block, while the outer
        // pin holds the connection for the later stages.
        qzcl_remote_pin q(cd);
        if (q.err != nullptr)
            return q.err;
        if (qz_err_t *e = qzcl_nfs_ksv_query(q.nc(), &q.nc()->saved_auth.cred.version, &prop->query))
            return e;
    }
    if (qz_err_t *e = qzcl_nfs_ksv_get_server_property(&p.c, prop))
        return e;
    const qz_uint32_t version = prop->query.protocol_version;
    // Before version 2 the capability and text stay zero, as cleared at the start, and the call
    // still succeeds.
    if (version < 2)
        return nullptr;
    const qzcl_ksv_auth_connection_info_t &cred = p.nc()->saved_auth.cred;
    // A nonzero uid or gid takes the capability from the server information. With both zero that
    // request is skipped, and the capability is set only from version 9 on; for versions 2 to 8 it
    // stays 0.
    if (cred.granted_uid != 0 || cred.granted_gid != 0) {
        void *reserved = nullptr;
        if (qz_err_t *e = qzcl_ksv2_getinfo(cd, 0, &reserved))
            return e;
        const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
        // The core's entry yields a pointer to a pointer, and either level may be null. The
        // capability then stays 0, which also leaves the text empty.
        qzcl_server_info_t **info = ops != nullptr && ops->server_info != nullptr ? ops->server_info(p.c) : nullptr;
        if (info != nullptr && *info != nullptr)
            prop->capability = (*info)->w[QZCL_SERVER_INFO_CAP_WORD];
        if ((prop->capability & CAP_TEXT) != 0 && ops != nullptr && ops->system_name != nullptr)
            if (const char *name = ops->system_name(p.c))
                qz_safe_strncpy(prop->text, name, sizeof prop->text);
    } else if (version >= 9) {
        prop->capability = prop->supported ? 9 : 8;
    }
    return nullptr;
}

// ---- Events ----

qz_err_t *qzcl_nfs_ksv_get_event(qzcl_conn **conn, const char *kind, qz_uint64_t value, const char *text,
                                 qzcl_event_t *event)
{
    // The kind decides which members of the event are written: "get_event_id" sets value[0] and
    // value[1], and other kinds set value3 and the text. The rest keep the caller's contents, so
    // the caller should clear the record first.
    if (nc_of(conn) == nullptr || kind == nullptr || text == nullptr || event == nullptr)
        return no_conn(__func__);
    QZP_GETEVENT3args args{};
    args.event_source = qz_strdup(kind);
    args.event_id = value;
    args.event_text = qz_strdup(text);
    qz_err_t *err = nullptr;
    if (args.event_source == nullptr || args.event_text == nullptr) {
        err = qz_err_fmt(QZ_ERR_NOMEM, "%s(): no memory for the request", __func__);
    } else {
        reply<QZP_GETEVENT3res> r(cat_xdrproc(xdr_QZP_GETEVENT3res));
        err = call(conn, nfsproc3_qzp_getevent_3, &args, &r, "NFSPROC3_GETEVENT", NFSPROC3_QZP_GETEVENT);
        if (err == nullptr && r.res.status != NFS3_OK)
            err = qzcl_nfs_err_fmt(word(r.res.status), "rpc failed");
        if (err == nullptr) {
            if (std::strcmp(kind, "get_event_id") == 0) {
                event->value[0] = r.res.event_value2;
                event->value[1] = r.res.event_value3;
            } else {
                event->value3 = r.res.event_value1;
                // The text is copied inside this block, while the reply that holds it still
                // exists. A missing text becomes an empty one.
                qz_safe_strncpy(event->text, r.res.event_text != nullptr ? r.res.event_text : "",
                                sizeof event->text);
            }
        }
    }
    // Reached on success and on failure alike, including when just one of the two copies could be
    // made.
    qz_free(args.event_source);
    qz_free(args.event_text);
    return err;
}

qz_err_t *qzcl_ksv_get_event(int cd, const char *kind, qz_uint64_t value, const char *text, qzcl_event_t *event)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    return qzcl_nfs_ksv_get_event(&p.c, kind, value, text, event);
}

// ---- Storage-unit figures and replication peers ----

qz_err_t *qzcl_ksv_get_lsu_property(int cd, const char *su_name, qzcl_su_info_t *info)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (su_name == nullptr || info == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    // The restriction check comes before *info is cleared, so a refused caller finds the record
    // unchanged.
    if (!qzcl_nfs_validate_su_name(p.c, su_name))
        return qz_err_fmt(5075, "Storage-unit info for [%s] not allowed on a connection restricted to another SU",
                          su_name);
    *info = qzcl_su_info_t{};
    qzcl_su_info_t local{};
    if (qz_err_t *e = qzcl_nfs_ksv2_getlsuinfo(&p.c, su_name, &local))
        return e;
    // The figures go through a local record, so the caller sees zeros unless the answer has
    // something in its first two words. Both words zero still returns success, with an empty
    // record.
    if (local.w[0] != 0 || local.w[1] != 0)
        *info = local;
    return nullptr;
}

qz_err_t *qzcl_ksv_get_lsu_streams(int cd, const char *su_name, qzcl_su_info_t *info)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (su_name == nullptr || info == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): invalid argument", __func__);
    const qz_uint32_t v = p.nc()->qzr_max_version;
    // Version 16 is refused and 17 is accepted; the refusal happens before *info is cleared and
    // before anything is sent.
    if (v < STREAMS_MIN) {
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, kVersionFmt, __func__, 1, static_cast<int>(v),
               static_cast<int>(STREAMS_MIN));
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Incompatible Version");
    }
    *info = qzcl_su_info_t{};
    return qzcl_nfs_ksv2_getlsuinfo(&p.c, su_name, info);
}

// Each maximum must not exceed the number of entries in the caller's matching array, since it is
// the only bound on what is written there. Zero means that list is not wanted.
qz_err_t *qzcl_nfs_ksv_get_lsu_replication(qzcl_conn **conn, const char *su_name, qz_int32_t max_sources,
                                           qzcl_repl_list_t *sources, qz_int32_t max_targets,
                                           qzcl_repl_list_t *targets)
{
    if (nc_of(conn) == nullptr || su_name == nullptr || max_sources < 0 || max_targets < 0)
        return no_conn(__func__);
    QZP_GETLSUREPLICATION3args args{};
    args.su_name = qz_strdup(su_name);
    if (args.su_name == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "%s(): no memory for the request", __func__);
    args.max_sources = static_cast<qz_uint32_t>(max_sources);
    args.max_targets = static_cast<qz_uint32_t>(max_targets);
    reply<QZP_GETLSUREPLICATION3res> r(cat_xdrproc(xdr_QZP_GETLSUREPLICATION3res));
    qz_err_t *err = call(conn, nfsproc3_qzp_getlsureplication_3, &args, &r, "NFSPROC3_KSVGETLSUREPLICATION",
                         NFSPROC3_QZP_GETLSUREPLICATION);
    qz_free(args.su_name);
    if (err != nullptr)
        return err;
    if (r.res.status != NFS3_OK) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s(): rpc failed with nsource %d, ntarget %d", __func__, max_sources,
               max_targets);
        return qzcl_nfs_err_fmt(word(r.res.status), "rpc failed with nsource %d, ntarget %d", max_sources,
                                max_targets);
    }
    const qz_uint32_t ns = r.res.sources.sources_len, nt = r.res.targets.targets_len;
    qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "%s(): RPC returned %d sources, %d targets", __func__, static_cast<int>(ns),
           static_cast<int>(nt));
    // Both lists are checked before either is filled, so the caller's arrays can't be overrun or
    // half written. With max_sources 4, an answer of 5 sources fails with 10006 and the targets
    // are not stored either.
    if (ns > static_cast<qz_uint32_t>(max_sources) || nt > static_cast<qz_uint32_t>(max_targets)) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s(): expected %d sources, %d targets, RPC returned %d sources, %d targets",
               __func__, max_sources, max_targets, static_cast<int>(ns), static_cast<int>(nt));
        return qzcl_nfs_err_fmt(ST_TOO_MANY, "expected %d sources, %d targets, RPC returned %d sources, %d targets",
                                max_sources, max_targets, static_cast<int>(ns), static_cast<int>(nt));
    }
    auto fill = [](qzcl_repl_list_t *list, const qzp_repl_peer *peers, qz_uint32_t n) {
        for (qz_uint32_t i = 0; i < n; i++) {
            qz_safe_strncpy(list->entries[i].system_name, peers[i].peer_host != nullptr ? peers[i].peer_host : "",
                            QZCL_REPL_SYS_LEN);
            qz_safe_strncpy(list->entries[i].su_name, peers[i].peer_su != nullptr ? peers[i].peer_su : "",
                            QZCL_REPL_SU_LEN);
        }
        list->count = n;
    };
    // A list that was not wanted or has no array is skipped whole, its count included, so that
    // count keeps its earlier value. A wanted list with no peers gets count 0.
    if (max_sources != 0 && sources != nullptr && sources->entries != nullptr)
        fill(sources, r.res.sources.sources_val, ns);
    if (max_targets != 0 && targets != nullptr && targets->entries != nullptr)
        fill(targets, r.res.targets.targets_val, nt);
    return nullptr;
}

qz_err_t *qzcl_ksv_get_lsu_replication(int cd, const char *su_name, qz_int32_t max_sources,
                                       qzcl_repl_list_t *sources, qz_int32_t max_targets, qzcl_repl_list_t *targets)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    return qzcl_nfs_ksv_get_lsu_replication(&p.c, su_name, max_sources, sources, max_targets, targets);
}

// ---- The Fibre-Channel server name ----

qz_err_t *qzcl_nfs_get_qfc_server_name(qzcl_conn **conn, char **name)
{
    // On success *name is a terminated copy from qz_malloc that the caller must free. It is set to
    // null before the request, so a failed request leaves no stale pointer.
    if (nc_of(conn) == nullptr || name == nullptr)
        return no_conn(__func__);
    *name = nullptr;
    reply<QZP_GET_QFC_ATTR3res> r(cat_xdrproc(xdr_QZP_GET_QFC_ATTR3res));
    qz_err_t *e = qzcl_do_nfs_proc(conn, qzcl_nfs_stub(nfsproc3_qzp_get_qfc_attr_3), nullptr, &r.stat, &r.res, 0,
                                   "GET_QFC_ATTR", NFSPROC3_QZP_GET_QFC_ATTR);
    if (e != nullptr)
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "Get QFC server name failed");
    // The request can succeed on an appliance without the service; a version other than 1 is how
    // the answer shows that, and it is turned into an access error.
    if (word(r.res.qfc_version) != 1)
        return qzcl_nfs_err_fmt(ST_ACCES, "Get QFC server name failed because Stravo-over-FC is not enabled");
    const char *srv = r.res.qfc_server_name != nullptr ? r.res.qfc_server_name : "";
    const size_t n = std::strlen(srv) + 1;
    *name = static_cast<char *>(qz_malloc(n, MTYPE_MSG));
    if (*name == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "%s(): Failed to allocated %d bytes for qfc_srv_name", __func__,
                          static_cast<int>(n));
    std::memcpy(*name, srv, n);
    return nullptr;
}

qz_err_t *qzcl_get_qfc_server_name(int cd, char **name)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s()%d: qzcl_get_conn failed, err: %d[%s]", __func__, __LINE__,
               static_cast<int>(qz_errno(p.err)), qz_errstr(p.err));
        return p.err;
    }
    const qz_uint32_t v = p.nc()->qzr_max_version;
    // An older appliance is turned away before the request is sent, and *name is not written in
    // that case.
    if (v < QFC_MIN) {
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, kVersionFmt, "Get QFC Server Name", 1, static_cast<int>(v),
               static_cast<int>(QFC_MIN));
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Incompatible Version");
    }
    return qzcl_nfs_get_qfc_server_name(&p.c, name);
}

// ---- Test points ----

qz_err_t *qzcl_nfs_remote_test_point(qzcl_conn **conn, qz_uint32_t a, qz_uint32_t b, const char *text)
{
    if (nc_of(conn) == nullptr || text == nullptr)
        return no_conn(__func__);
    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "sending test point");
    QZP_SEND_TEST_POINT3args args{};
    args.tp_kind = static_cast<nfsstat3>(a);
    args.tp_word = b;
    // The field's size bounds the copy, and the cleared arguments keep leftover memory out of the
    // bytes behind a short name.
    qz_safe_strncpy(args.tp_name, text, sizeof args.tp_name);
    reply<QZP_SEND_TEST_POINT3res> r(cat_xdrproc(xdr_QZP_SEND_TEST_POINT3res));
    return call(conn, nfsproc3_qzp_send_test_point_3, &args, &r, "KSV_TEST_POINT", NFSPROC3_QZP_SEND_TEST_POINT);
}

// ---- The node identifier ----

qz_err_t *qzcl_qzp_get_node_identifier(qz_int32_t cd, qzcl_node_id_t *out)
{
    constexpr qz_uint32_t NODE_MIN = 40, NODE_FLAGS = 48;  // node name and id
    if (out == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): received NULL ptr input", __func__);
    // The version is read without a pin: it changes only while the slot is
    // being connected.
    auto slot = qzcl_remote_op(&qzcl_remote_core_ops_t::slot);
    // A client core that has not registered the slot entry gives the same error as a descriptor
    // that is not open.
    qzcl_conn *c = slot != nullptr ? slot(cd) : nullptr;
    if (c == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "cd not opened");
    // A relaxed load is enough because only this one number is used and no other data is read on
    // the strength of it.
    if (__atomic_load_n(&qzcl_nfs_of(c)->qzr_max_version, __ATOMIC_RELAXED) < NODE_MIN) {
        out->id = 0xFFFFFFFFu;
        std::memset(out->name, 0, sizeof out->name);
        return nullptr;
    }
    qzcl_system_info_t info{};
    if (qz_err_t *e = qzcl_qzp_get_system_info(cd, &info, NODE_FLAGS, 0)) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr,
               "%s: function qzcl_qzp_get_system_info() failed with error: %s[%d], flags used: 0x%X", __func__,
               qz_errstr(e), static_cast<int>(qz_errno(e)), NODE_FLAGS);
        return e;
    }
    out->id = info.node_id;
    qz_safe_strncpy(out->name, info.node_name, sizeof out->name);
    return nullptr;
}

// ---- Active statistics of an open file ----

namespace {

// The pinned file's statistics, or 5045 without the client core's entry.
qz_err_t *stats_of(qzcl_remote_file_pin &p, qzcl_file_stats_ref_t *ref)
{
    auto fn = qzcl_remote_op(&qzcl_remote_core_ops_t::file_stats);
    if (fn == nullptr)
        return qz_err_absent("qzcl_file_stats");
    *ref = qzcl_file_stats_ref_t{};
    fn(p.f, ref);
    return nullptr;
}

}  // namespace

qz_err_t *qzcl_get_read_stats(qz_int32_t fd, qzcl_read_stats_t *out)
{
    if (out == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): received NULL ptr input", __func__);
    qzcl_remote_file_pin p;
    if (qz_err_t *e = qzcl_jobs::pin(p, fd, 1))
        return e;
    qzcl_file_stats_ref_t ref;
    if (qz_err_t *e = stats_of(p, &ref))
        return e;
    // Each counter is loaded atomically but on its own, so figures taken during a running read may
    // belong to slightly different moments.
    for (int i = 0; i < 4; i++)
        out->counters[i] = __atomic_load_n(&ref.read_counts[i], __ATOMIC_RELAXED);
    out->last = __atomic_load_n(ref.read_flag, __ATOMIC_RELAXED);
    return nullptr;
}

// Each figure is the file's total plus the open stream's part, if there is one, and never less
// than a figure already reported for this file.
qz_err_t *qzcl_get_write_stats(qz_int32_t fd, qz_uint64_t out[6])
{
    if (out == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): received NULL ptr input", __func__);
    qzcl_remote_file_pin p;
    if (qz_err_t *e = qzcl_jobs::pin(p, fd, 0))
        return e;
    qzcl_file_stats_ref_t ref;
    if (qz_err_t *e = stats_of(p, &ref))
        return e;
    for (int i = 0; i < 6; i++) {
        // The two parts are loaded separately, so the sum can briefly fall below an earlier one.
        // With a total of 100, a stream part of 20 and 130 already reported, now is 120 and the
        // caller gets 130.
        const qz_uint64_t now = __atomic_load_n(&ref.write_totals[i], __ATOMIC_RELAXED) +
                                (ref.write_stream != nullptr ? __atomic_load_n(&ref.write_stream[i], __ATOMIC_RELAXED)
                                                             : 0);
        // Readers share the pin: raise the figure, never lower it.
        qz_uint64_t seen = __atomic_load_n(&ref.write_reported[i], __ATOMIC_RELAXED);
        // A failed exchange reloads seen, so the loop ends once another reader has stored an equal
        // or higher figure. The weak form may also fail without cause, which only means another
        // turn.
        while (seen < now && !__atomic_compare_exchange_n(&ref.write_reported[i], &seen, now, true, __ATOMIC_RELAXED,
                                                          __ATOMIC_RELAXED)) {
        }
        // After a successful exchange seen still holds the old, lower value, so now is returned.
        // If another reader got ahead with 150 against 120, seen is 150 and that is returned.
        out[i] = seen < now ? now : seen;
    }
    return nullptr;
}
