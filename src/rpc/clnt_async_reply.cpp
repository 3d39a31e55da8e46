// Replies of the asynchronous RPC client: reading and decoding one reply,
// matching it to its job, and the map from reply header to RPC error.
#include <cstring>

#include "runtime/qz_panic.h"
#include "rpc/clnt_async_jobs.h"

namespace {

// Takes replies off the stream, finds the job each one answers and decodes the results into that
// job's memory. The header is decoded first, since its transaction id leads to the job and only
// the job knows the decoder for the rest. Failures are recorded as the connection's error rather
// than returned, so a returned job does not by itself mean success. The header's status is turned
// into an RPC error by a separate mapping, and the latency of successful replies is tallied per
// procedure under the statistics lock.
void cat_count_latency(cat_t *cat, uint32_t proc, uint64_t lat)
{
    if (proc >= CAT_NPROC_STATS) return;
    std::lock_guard<cat_spinlock> g(cat->cat_stats_lock);
    // With the limits set at creation (1, 10, 100 ms and so on up to 100 s), 5 ms falls in class
    // 1, exactly 1 ms in class 0, and anything above 100 s in class 6.
    int c = 0;
    while (c < 6 && lat > cat->cat_lat_limits[c]) c++;
    cat->cat_proc_stats[proc].classes[c]++;
    // A zero threshold turns the long call tally off. The pending flag is what lets
    // print_long_rpc_stats report.
    if (cat->cat_long_threshold && lat >= cat->cat_long_threshold) {
        cat->cat_long_counts[proc]++;
        cat->cat_long_pending = true;
    }
}

}  // namespace

// Returns a job already taken off the lists, which the caller must now complete, or null when
// there is none to hand over.
qz_rpc_job_t *cat_read_one_reply(CLIENT *cl)
{
    cat_t *cat = cat_of(cl);
    cat->cat_reads = 0;
    for (;;) {
        // After a record left halfway the next bytes are no record mark:
        // nothing more is read from this stream, also after a reset.
        if (cat->cat_recv_torn) {
            set_conn_error(cat, RPC_CANTRECV, 0, 0);
            return nullptr;
        }
        if (!cat_read_record(cat)) {
            // No error is set here: the stream still stands at a record boundary and can be read
            // again later.
            if (cat->cat_read_idle) return nullptr;  // nothing taken off the stream
            // The record was begun but not finished, so the position in the stream is lost for
            // good.
            if (!cat->cat_rec_start) {
                cat->cat_recv_torn = true;
                cat_log(3, "%s: reply record left unfinished; no further reply is read", cat->cat_addr_str);
            }
            set_conn_error(cat, RPC_CANTRECV, 0, 0);
            CAT_COUNT(cant_recv_errs);
            return nullptr;
        }
        XDR xdrs;
        xdrmem_create(&xdrs, reinterpret_cast<char *>(cat_record_data(cat)),
                      static_cast<u_int>(cat->cat_record_len), XDR_DECODE);
        struct rpc_msg msg;
        std::memset(&msg, 0, sizeof(msg));
        // An empty verifier has a null body, which makes the decoder allocate one and lets
        // free_verf tell whether it did.
        msg.acpted_rply.ar_verf = _null_auth;
        msg.acpted_rply.ar_results.where = nullptr;
        // With xdr_void as the result decoder, xdr_replymsg stops after the header and leaves xdrs
        // at the results, for the job's own decoder below.
        msg.acpted_rply.ar_results.proc = cat_xdrproc(xdr_void);
        // The verifier body is allocated by the header decoder (also when
        // the header fails after it).
        auto free_verf = [&] {
            // The verifier shares its memory with the fields of a denied reply, so its pointer
            // means something only in an accepted one.
            if (cat_enum_int(msg.rm_reply.rp_stat) == MSG_ACCEPTED && msg.acpted_rply.ar_verf.oa_base) {
                XDR fx;
                fx.x_op = XDR_FREE;
                xdr_opaque_auth(&fx, &msg.acpted_rply.ar_verf);
            }
        };
        if (!xdr_replymsg(&xdrs, &msg)) {
            free_verf();
            XDR_DESTROY(&xdrs);
            set_conn_error(cat, RPC_CANTDECODERES, 0, 0);
            CAT_COUNT(cant_decode_errs);
            return nullptr;
        }
        qz_rpc_job_t *j = cat_remove_job_by_xid(cat, msg.rm_xid);
        if (!j) {
            CAT_COUNT(no_jobs);
            free_verf();
            XDR_DESTROY(&xdrs);
            // At a record boundary: stop when no reply is awaited, and a poll
            // stops when nothing more has arrived.
            if (!cat_awaiting_reply(cat)) return nullptr;
            if (cat->cat_read_nowait && !cat_input_ready(cat)) return nullptr;
            continue;
        }
        // Measured before the results are decoded, so decoding time is not counted.
        uint64_t lat = qz_time_diff_ns(qz_time_now_ns(), j->submit_ns);
        struct rpc_err e;
        clnt_async_seterr_reply(&msg, &e);
        if (e.re_status != RPC_SUCCESS) {
            cat_log(6, "RPC error from QZR = %d for proc = %d \n", e.re_status, j->proc);
            enum clnt_stat rec = e.re_status;
            // These four statuses reach the connection's error unchanged; others are folded into
            // RPC_CANTRECV. GARBAGE_ARGS, for one, arrives as RPC_CANTDECODEARGS and is recorded
            // as RPC_CANTRECV.
            if (rec != RPC_PROCUNAVAIL && rec != RPC_PROGVERSMISMATCH &&
                rec != RPC_SYSTEMERROR && rec != RPC_PROGUNAVAIL)
                rec = RPC_CANTRECV;
            set_conn_error(cat, rec, 0, static_cast<int>(j->proc));
            CAT_COUNT(cant_recv_errs);
        } else {
            // The verifier is checked with the credential the call was sent with, and before the
            // results are touched: a refused reply writes nothing into j->res.
            if (!AUTH_VALIDATE(j->auth, &msg.acpted_rply.ar_verf)) {
                set_conn_error(cat, RPC_AUTHERROR, 0, 0);
                CAT_COUNT(autherrs);
            } else if (!(j->xdr_res ? j->xdr_res(&xdrs, j->res) : TRUE)) {
                set_conn_error(cat, RPC_CANTDECODERES, 0, static_cast<int>(j->proc));
                CAT_COUNT(cant_decode_errs);
            }
            cat_count_latency(cat, j->proc, lat);
        }
        // Has to wait until here because AUTH_VALIDATE reads the verifier body.
        free_verf();
        XDR_DESTROY(&xdrs);
        return j;
    }
}

void clnt_async_accepted(int32_t s, struct rpc_err *e)
{
    switch (s) {
    case SUCCESS: e->re_status = RPC_SUCCESS; break;
    case PROG_UNAVAIL: e->re_status = RPC_PROGUNAVAIL; break;
    case PROG_MISMATCH: e->re_status = RPC_PROGVERSMISMATCH; break;
    case PROC_UNAVAIL: e->re_status = RPC_PROCUNAVAIL; break;
    case GARBAGE_ARGS: e->re_status = RPC_CANTDECODEARGS; break;
    case SYSTEM_ERR: e->re_status = RPC_SYSTEMERROR; break;
    default:
        // An unknown status is kept for diagnosis: 9 gives RPC_FAILED with s1 as MSG_ACCEPTED and
        // s2 as 9.
        e->re_status = RPC_FAILED;
        e->re_lb.s1 = static_cast<int32_t>(MSG_ACCEPTED);
        e->re_lb.s2 = s;
        break;
    }
}

void clnt_async_seterr_reply(struct rpc_msg *msg, struct rpc_err *e)
{
    std::memset(e, 0, sizeof(*e));
    // The peer's numbers, read as the integers they are: any value may come.
    const int32_t rp = cat_enum_int(msg->rm_reply.rp_stat);
    if (rp == MSG_ACCEPTED) {
        const int32_t ar = cat_enum_int(msg->acpted_rply.ar_stat);
        clnt_async_accepted(ar, e);
        // The version range is present only with this status; for others the same memory holds
        // something else.
        if (ar == PROG_MISMATCH) {
            e->re_vers.low = msg->acpted_rply.ar_vers.low;
            e->re_vers.high = msg->acpted_rply.ar_vers.high;
        }
    } else if (rp == MSG_DENIED) {
        // The reject status decides which member of the reply is valid: a version range or an
        // authentication reason.
        const int32_t rj = cat_enum_int(msg->rjcted_rply.rj_stat);
        if (rj == RPC_MISMATCH) {
            e->re_status = RPC_VERSMISMATCH;
            e->re_vers.low = msg->rjcted_rply.rj_vers.low;
            e->re_vers.high = msg->rjcted_rply.rj_vers.high;
        } else if (rj == AUTH_ERROR) {
            e->re_status = RPC_AUTHERROR;
            e->re_errno = cat_enum_int(msg->rjcted_rply.rj_why);  // the reason's slot
        } else {
            e->re_status = RPC_FAILED;
            e->re_lb.s1 = static_cast<int32_t>(MSG_DENIED);
            e->re_lb.s2 = rj;
        }
    } else {
        e->re_status = RPC_FAILED;
        // Neither accepted nor denied: the raw value goes in s1, and s2 stays 0 from the clearing
        // above.
        e->re_lb.s1 = rp;
    }
}
