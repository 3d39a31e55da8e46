/*
 * Turns one fuzz input into an ONC RPC call record, hands it straight to an in-process server and
 * judges only the framing and header of what comes back. The constructor caches the procedure list
 * and the encoded root handle, which run() uses to build calls that get past header decoding. The
 * server and the xid counter live as long as the target, so effects of one input can carry over to
 * later ones.
 */
#include "appliance/qzsim_fuzz_harness.h"

#include "appliance/qzsim_fs.h"

#include <arpa/inet.h>
#include <cstring>

namespace qzsim {

namespace {

options small_limits()
{
    options o;
    o.max_file_size = 1u << 20;
    o.capacity = 32u << 20;
    o.max_nodes = 20000;
    o.call_log_limit = 256;
    return o;
}

// Consumes nothing, so decoding a reply stops after its header and the results go unchecked.
bool_t xdr_skip(XDR *, void *) { return TRUE; }

}  // namespace

fuzz_target::fuzz_target() : srv_(small_limits()), procs_(srv_.procedures())
{
    fs &f = srv_.namespace_();
    std::lock_guard<std::mutex> g(f.mu);
    std::uint8_t b[FH_SIZE];
    f.make_fh(*f.get(f.export_id), b);
    std::uint32_t len = htonl(FH_SIZE);
    root_fh_.resize(4 + FH_SIZE);
    std::memcpy(root_fh_.data(), &len, 4);
    std::memcpy(root_fh_.data() + 4, b, FH_SIZE);
}

bool fuzz_target::run(const std::uint8_t *data, std::size_t size)
{
    // Byte 0 is needed as the selector, and an empty procedure list would make the modulo below
    // divide by zero.
    if (size == 0 || procs_.empty())
        return true;
    std::uint8_t sel = data[0];
    std::vector<char> rec;
    std::uint32_t xid;
    bool oneway = false;  // the protocol's one-way procedures are never answered
    if (sel & 0x80) {
        rec.assign(data + 1, data + size);
        xid = 0;
        if (rec.size() >= 4) {
            std::memcpy(&xid, rec.data(), 4);
            xid = ntohl(xid);
        }
    } else {
        // With 30 procedures, 0x65 gives 0x25 = 37, so index 7, and its 0x40 bit puts the root
        // handle first.
        const server::proc_id &p = procs_[(sel & 0x3f) % procs_.size()];
        oneway = p.prog == 100003 && (p.proc == 52 || p.proc == 53 || p.proc == 170);
        xid = xid_++;
        char cred[MAX_AUTH_BYTES];
        struct authunix_parms aup {};
        aup.aup_machname = const_cast<char *>("fuzz");
        XDR cx;
        xdrmem_create(&cx, cred, sizeof cred, XDR_ENCODE);
        xdr_authunix_parms(&cx, &aup);
        u_int cred_len = xdr_getpos(&cx);
        xdr_destroy(&cx);
        struct rpc_msg m {};
        m.rm_xid = xid;
        m.rm_direction = CALL;
        m.rm_call.cb_rpcvers = 2;
        m.rm_call.cb_prog = p.prog;
        m.rm_call.cb_vers = p.vers;
        m.rm_call.cb_proc = p.proc;
        m.rm_call.cb_cred.oa_flavor = AUTH_UNIX;
        m.rm_call.cb_cred.oa_base = cred;
        m.rm_call.cb_cred.oa_length = cred_len;
        m.rm_call.cb_verf = _null_auth;
        // Room for ten fixed header words (40 bytes) and the largest credential; trimmed to the
        // encoded length below.
        rec.resize(64 + MAX_AUTH_BYTES);
        XDR x;
        xdrmem_create(&x, rec.data(), static_cast<u_int>(rec.size()), XDR_ENCODE);
        xdr_callmsg(&x, &m);
        rec.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        if (sel & 0x40)
            rec.insert(rec.end(), root_fh_.begin(), root_fh_.end());
        rec.insert(rec.end(), data + 1, data + size);
    }
    bool close = false;
    std::vector<char> reply = srv_.serve_record(rec.data(), rec.size(), &close);
    if (reply.empty())
        return close || oneway;  // no reply means the connection ends
    if (reply.size() < 8)
        return false;
    std::uint32_t mark, rxid;
    std::memcpy(&mark, reply.data(), 4);
    std::memcpy(&rxid, reply.data() + 4, 4);
    // The mark's top bit flags the last fragment and the rest counts the bytes after it: a 28-byte
    // reply carries 0x80000018.
    if ((ntohl(mark) & 0x7fffffffu) != reply.size() - 4 || !(ntohl(mark) & 0x80000000u) || ntohl(rxid) != xid)
        return false;
    struct rpc_msg m {};
    m.acpted_rply.ar_verf = _null_auth;
    m.acpted_rply.ar_results.proc = xp(xdr_skip);
    XDR x;
    xdrmem_create(&x, reply.data() + 4, static_cast<u_int>(reply.size() - 4), XDR_DECODE);
    bool ok = xdr_replymsg(&x, &m) && m.rm_direction == REPLY;
    xdr_destroy(&x);
    // The verifier shares a union with the rejected form, so it is read only for accepted replies;
    // decoding allocated its body.
    if (m.rm_reply.rp_stat == MSG_ACCEPTED && m.acpted_rply.ar_verf.oa_base && m.acpted_rply.ar_verf.oa_length)
        mem_free(m.acpted_rply.ar_verf.oa_base, m.acpted_rply.ar_verf.oa_length);
    return ok;
}

}  // namespace qzsim
