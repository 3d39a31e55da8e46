// What the file, read/write, attribute and deduplication wrappers share:
// the handle placed into an nfs_fh3 by pointer, one call through the engine
// with its decoded reply released on every exit (after a decode failure
// too, with the caller's preset memory detached first), the version gate's
// refusal and the reading of a union's discriminant.
#pragma once

#include <cstring>

#include "remote/qzcl_nfs3_files.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_log.h"

namespace qzcl_nfs_wrap {

constexpr int QZ_MOD = 2;
constexpr qz_uint32_t SCALE_OUT = 0x2;

inline qzcl_nfs_conn_t *nc_of(struct qzcl_conn **conn)
{
    return conn != nullptr && *conn != nullptr ? qzcl_nfs_of(*conn) : nullptr;
}

// The client core's handle as the protocol's, by pointer (nothing copied).
inline nfs_fh3 fh_in(const qzcl_fh_t *fh)
{
    nfs_fh3 out{};
    out.data.data_len = fh->len <= QZCL_FH_MAX ? fh->len : QZCL_FH_MAX;
    out.data.data_val = reinterpret_cast<char *>(const_cast<qz_uint8_t *>(fh->data));
    return out;
}

// A text argument the wire takes as char * (never written by encoding).
inline char *text_in(const char *s) { return const_cast<char *>(s); }

// The status words of the protocol's records as the integers sent.
template <typename E>
inline qz_uint32_t word(const E &e)
{
    static_assert(sizeof(E) == sizeof(qz_uint32_t));
    qz_uint32_t v;
    std::memcpy(&v, &e, sizeof v);
    return v;
}

// One decoded reply: released when it goes, after RPC_SUCCESS and after a
// failed decode; detach() runs first to take the caller's preset memory
// out of it.
template <typename R>
struct reply {
    R res{};
    enum clnt_stat stat = RPC_FAILED;
    xdrproc_t xdr;
    void (*detach)(R *) = nullptr;
    explicit reply(xdrproc_t x, void (*d)(R *) = nullptr) : xdr(x), detach(d) {}
    ~reply() { release(); }
    reply(const reply &) = delete;
    reply &operator=(const reply &) = delete;
    void release()
    {
        if (xdr == nullptr)
            return;
        if (detach != nullptr)
            detach(&res);
        qzcl_nfs_free_result(stat, xdr, &res);
        xdr = nullptr;
    }
};

// One call through the engine with the stub; root credentials never.
template <typename A, typename R>
inline qz_err_t *call(struct qzcl_conn **conn, enum clnt_stat (*stub)(A *, R *, CLIENT *), A *args,
                      reply<R> *r, const char *log_name, qz_uint32_t proc)
{
    return qzcl_do_nfs_proc(conn, qzcl_nfs_stub(stub), args, &r->stat, &r->res, 0, log_name, proc);
}

// The refusal below a version gate: logged with the appliance's version.
qz_err_t *version_refused(const char *op, qz_uint32_t have, qz_uint32_t min, const char *text,
                          qz_errno_t code = QZ_ERR_NOT_SUPPORTED);

// The other form of the refusal: "Incompatible Version" (or text) with the
// warning naming the wrapper, the appliance's version and the minimum.
inline qz_err_t *gate(const char *func, qz_uint32_t have, qz_uint32_t min, const char *text = "Incompatible Version")
{
    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr,
           "%s(): Incompatible Version. QZOS Stravo RPC Version [%d]Minimum Version Supported [%d]", func,
           static_cast<int>(have), static_cast<int>(min));
    return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s", text);
}

// A missing connection handle or slot.
qz_err_t *no_conn(const char *func);

}  // namespace qzcl_nfs_wrap
