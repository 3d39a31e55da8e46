// What a procedure of the simulated appliance sees and how it is described:
// the call context, the procedure descriptor with its flags, and make<A,R>,
// which every procedure file registers its procedures with.
#pragma once

#include <rpc/rpc.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qzsim {

class server;
struct connection;

// One entry of the call log.
struct call_record {
    std::uint32_t xid = 0;
    std::uint32_t prog = 0;
    std::uint32_t vers = 0;
    std::uint32_t proc = 0;
    std::string name;       // procedure name, "?" when unknown
    std::string args;       // short summary of the arguments (values shortened)
    // The arguments as (key, value) pairs, values shortened like the
    // summary; filled from call_ctx::arg or, when a procedure only wrote the
    // summary, from its "key=value" words.
    std::vector<std::pair<std::string, std::string>> fields;
    int status = 0;         // status of the result record, or -1 for an RPC error
    int rpc_error = 0;      // accept_stat (PROC_UNAVAIL ...) when not SUCCESS; 100 + auth_stat when denied
    std::uint32_t flavor = 0;   // credential flavour
    std::uint32_t uid = 0;      // AUTH_UNIX credentials
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> gids;  // supplementary gids
    std::string machine;
    std::uint64_t conn = 0;     // connection id (0: a call without a connection)
    int node = 0;               // the appliance node that took the call
    int tls_mode = 0;           // the connection's TLS mode when the call came (0: plain)
    std::uint64_t time_ns = 0;  // wall-clock time the call was taken (ns since the epoch)
    bool replied = false;       // a reply was produced (one-way calls and drops have none)

    // The value of a structured argument, or null.
    const std::string *arg(const std::string &key) const
    {
        for (auto &f : fields)
            if (f.first == key)
                return &f.second;
        return nullptr;
    }
};

// Context of one call as a procedure sees it.
struct call_ctx {
    server *srv = nullptr;
    call_record *rec = nullptr;   // credentials (rec->uid, rec->gid, rec->gids) and the log entry
    connection *conn = nullptr;   // the connection's context; null for calls without one
    // Actions run once the reply carrying them has been written (the switch
    // to TLS after a plain answer); false from an action closes the
    // connection. Not run when the reply is dropped.
    std::vector<std::function<bool(connection &)>> after;
    // Status a fault rule asks the procedure to refuse the call with, after
    // its own checks (procedures flagged PROC_REFUSES); 0: none.
    int refuse = 0;

    void after_reply(std::function<bool(connection &)> fn) { after.push_back(std::move(fn)); }
    // Records a structured argument (and appends it to the summary).
    void arg(const std::string &key, const std::string &value)
    {
        rec->fields.emplace_back(key, value);
        if (!rec->args.empty())
            rec->args += ' ';
        rec->args += key + "=" + value;
    }
};

// Procedure flags.
enum proc_flag : unsigned {
    PROC_NO_REPLY = 1u,  // one-way: the call is carried out, never answered
    PROC_VENDOR = 2u,    // a vendor procedure (else a standard one)
    PROC_REFUSES = 4u,   // answers refusal rules itself (call_ctx::refuse)
};

// A procedure: its records, their XDR routines, its handler and its flags.
// The handler fills the zeroed result record (allocating variable parts
// with malloc, so that xdr_free releases them) and returns the status for
// the call log.
struct procedure {
    const char *name = nullptr;
    xdrproc_t xargs = nullptr;
    std::size_t args_size = 0;
    xdrproc_t xres = nullptr;
    std::size_t res_size = 0;
    std::function<int(call_ctx &, void *args, void *res)> fn;
    unsigned flags = 0;
    // The appliance protocol versions that have the procedure; outside them
    // the call is answered PROC_UNAVAIL, as an appliance without it answers.
    // max_version 0: no upper bound.
    std::uint32_t min_version = 0;
    std::uint32_t max_version = 0;

    procedure &&oneway() && { flags |= PROC_NO_REPLY; return std::move(*this); }
    procedure &&vendor() && { flags |= PROC_VENDOR; return std::move(*this); }
    procedure &&refuses() && { flags |= PROC_REFUSES; return std::move(*this); }
    procedure &&versions(std::uint32_t lo, std::uint32_t hi = 0) &&
    {
        min_version = lo;
        max_version = hi;
        return std::move(*this);
    }
    bool has_version(std::uint32_t v) const { return v >= min_version && (max_version == 0 || v <= max_version); }
};

// Converts any XDR routine with a typed second argument to xdrproc_t.
template <typename F> inline xdrproc_t xp(F f)
{
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

inline bool_t xdr_proc_none(XDR *, void *) { return TRUE; }

template <typename A, typename R>
procedure make(const char *name, bool_t (*xa)(XDR *, A *), bool_t (*xr)(XDR *, R *),
               std::function<int(call_ctx &, A *, R *)> fn)
{
    procedure p;
    p.name = name;
    p.xargs = xp(xa);
    p.args_size = sizeof(A);
    p.xres = xp(xr);
    p.res_size = sizeof(R);
    p.fn = [fn](call_ctx &c, void *a, void *r) { return fn(c, static_cast<A *>(a), static_cast<R *>(r)); };
    return p;
}

// A procedure without arguments or results that does nothing (NULL).
inline procedure null_proc(const char *name)
{
    procedure p;
    p.name = name;
    p.xargs = xp(xdr_proc_none);
    p.xres = xp(xdr_proc_none);
    p.fn = [](call_ctx &, void *, void *) { return 0; };
    return p;
}

// The procedure files' registration functions.
void register_mount_procs(server &s);
void register_nfs3_procs(server &s);

}  // namespace qzsim
