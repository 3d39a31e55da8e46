/*
 * Answers the vendor procedures that a client calls on the simulated server's NFS program, and
 * keeps, for each server, the answers a test configured and the records of what clients sent.
 * Handlers read the settings and append records while tests change the settings and take copies of
 * the records, all under one mutex. register_connect_procs has to come first: it gives the server
 * an empty state, so settings made before it are lost.
 */
#include "appliance/qzsim_connect.h"

#include <cstdlib>
#include <cstring>

#include "appliance/qzsim_server.h"
#include "proto/ksv_common.h"

namespace qzsim {

namespace {


struct state {
    connect_settings settings;
    std::vector<client_info_record> infos;
    std::vector<log_record> logs;
    std::vector<info_request_record> requests;
};

std::mutex g_mu;
// Keyed by the server's address. Entries are not erased when a server goes away, which is why
// registration resets the entry.
std::map<const server *, state> g_states;

// Creates an empty state on first use. The caller must hold g_mu, and keep it for as long as it
// uses the reference.
state &state_of(server *s) { return g_states[s]; }

// Result encoder for the procedures without a result body: it adds no bytes and reports success.
bool_t xdr_nothing(XDR *, char *) { return TRUE; }

// Strings in results must come from malloc, because XDR releases them with free.
char *dup(const std::string &s) { return strdup(s.c_str()); }

// Building a std::string from a null pointer is undefined, so a null becomes an empty string.
std::string text(const char *p) { return p != nullptr ? std::string(p) : std::string(); }

// The lock spans the whole call, so recording the request and taking the next addresses are one
// step, and two calls at once cannot both pop the same queue entry.
int stravo_info(call_ctx &c, QZP_STRAVO_INFO3args *a, QZP_STRAVO_INFO3res *r)
{
    std::lock_guard<std::mutex> g(g_mu);
    state &st = state_of(c.srv);
    info_request_record rq;
    rq.word1 = a->client_word1;
    rq.word2 = a->client_word2;
    rq.client_host = text(a->client_host);
    std::memcpy(rq.addr2.data(), a->ipv4_addr2, 4);
    std::memcpy(rq.addr3.data(), a->ipv4_addr3, 4);
    std::memcpy(rq.addr4.data(), a->ipv4_addr4, 4);
    st.requests.push_back(rq);
    c.arg("host", rq.client_host);
    connect_settings &cs = st.settings;
    qzp_stravo_info &i = r->QZP_STRAVO_INFO3res_u.resok.info;
    // The profile's first capability word adds to what a test set.
    const profile prof = c.srv->get_profile();
    const std::uint32_t from_profile = prof.capabilities.empty() ? 0u : prof.capabilities.front();
    // The field's generated type is an enum though it carries a bit mask, hence the cast. Settings
    // of 0x1 and a profile word of 0x4 give 0x5.
    i.cap_flags = static_cast<nfsstat3>(cs.cap_flags | from_profile);
    i.cap_flags2 = cs.cap_flags2;
    i.server_timeout = cs.server_timeout;
    // Each call hands out the front address and drops it unless it is the last: with A and B
    // queued, the first call gets A and all later ones B. An empty queue leaves the field
    // untouched.
    if (!cs.ifgroup_v4.empty()) {
        std::memcpy(i.ifgroup_ipv4, cs.ifgroup_v4.front().data(), 4);
        if (cs.ifgroup_v4.size() > 1)
            cs.ifgroup_v4.pop_front();
    }
    if (!cs.ifgroup_v6.empty()) {
        std::memcpy(i.ifgroup_ipv6, cs.ifgroup_v6.front().data(), 16);
        if (cs.ifgroup_v6.size() > 1)
            cs.ifgroup_v6.pop_front();
    }
    if (cs.send_apd) {
        auto &apd = r->QZP_STRAVO_INFO3res_u.resok.apd_config;
        // Ten words of 4 bytes, written in network byte order: 0x01020304 becomes the bytes 01 02
        // 03 04.
        apd.apd_config_len = 40;
        apd.apd_config_val = static_cast<char *>(std::malloc(40));
        for (int k = 0; k < 10; k++) {
            std::uint32_t w = htonl(cs.apd[static_cast<std::size_t>(k)]);
            std::memcpy(apd.apd_config_val + 4 * k, &w, 4);
        }
    }
    return 0;
}

int log_line(call_ctx &c, QZP_LOG3args *a, char *)
{
    std::lock_guard<std::mutex> g(g_mu);
    state_of(c.srv).logs.push_back({a->level, a->code, text(a->text)});
    c.arg("text", text(a->text));
    return 0;
}

int client_info(call_ctx &c, QZP_CLIENT_INFO3args *a, char *)
{
    client_info_record r;
    r.cpu_count = a->cpu_count;
    r.mem_size = a->mem_size;
    r.tls_on = a->tls_on;
    r.stream_feature = a->stream_feature;
    r.transport = a->transport;
    r.fips_mode = a->fips_mode;
    r.desc_version = a->desc_version;
    r.client_host = text(a->client_host);
    r.lib_version = text(a->lib_version);
    r.os_version = text(a->os_version);
    r.app_version = text(a->app_version);
    // These arguments are noted before the record is moved into the list below.
    c.arg("transport", std::to_string(r.transport));
    c.arg("desc_version", std::to_string(r.desc_version));
    std::lock_guard<std::mutex> g(g_mu);
    state_of(c.srv).infos.push_back(std::move(r));
    return 0;
}

int system_info(call_ctx &c, void *, QZP_SYSTEM_INFO3res *r)
{
    std::lock_guard<std::mutex> g(g_mu);
    const connect_settings &cs = state_of(c.srv).settings;
    r->os_version = dup(cs.os_version);
    r->text1 = dup(cs.text1);
    r->text2 = dup(cs.text2);
    r->value1 = 1;
    return 0;
}

int system_info_ext(call_ctx &c, QZP_SYSTEM_INFO_EXT3args *a, QZP_SYSTEM_INFO_EXT3res *r)
{
    std::lock_guard<std::mutex> g(g_mu);
    const connect_settings &cs = state_of(c.srv).settings;
    c.arg("version", std::to_string(a->rpc_version));
    c.arg("flags", std::to_string(a->info_flags));
    // The version selects the arm of the result union, so it is set even for versions refused
    // below: a request for 3 gets 3 back and nothing more.
    r->rpc_version = a->rpc_version;
    // Record versions 1 and 2 only: any other answer carries no body.
    if (a->rpc_version != 1 && a->rpc_version != 2)
        return 0;
    // A version 2 record contains a version 1 record, so one piece of code fills the common fields
    // of both.
    qzp_system_info_v1 &v1 = a->rpc_version == 2 ? r->QZP_SYSTEM_INFO_EXT3res_u.v2.v1 : r->QZP_SYSTEM_INFO_EXT3res_u.v1;
    v1.info_flags = a->info_flags;
    v1.os_version = dup(cs.os_version);
    v1.text1 = dup(cs.text1);
    v1.text2 = dup(cs.text2);
    v1.value1 = 1;
    if (a->rpc_version == 2) {
        r->QZP_SYSTEM_INFO_EXT3res_u.v2.node_name = dup(cs.node_name);
        r->QZP_SYSTEM_INFO_EXT3res_u.v2.node_id = cs.node_id;
    }
    return 0;
}

int xattr(call_ctx &c, FM_OPS_XATTR3args *a, FM_OPS_XATTR3res *r)
{
    c.arg("op", std::to_string(a->xattr_op));
    c.arg("name", text(a->xattr_name));
    // Only the connection's attributes are kept here.
    if (a->xattr_op != 4) {
        r->status = 10004;  // not supported
        return r->status;
    }
    std::lock_guard<std::mutex> g(g_mu);
    const connect_settings &cs = state_of(c.srv).settings;
    auto it = cs.conn_xattrs.find(text(a->xattr_name));
    if (it == cs.conn_xattrs.end()) {
        r->status = 10061;  // no such attribute
        return r->status;
    }
    // The length is sent separately, so a value may hold NUL bytes.
    r->value.value_len = static_cast<u_int>(it->second.size());
    // The extra byte keeps an empty value from asking malloc for 0 bytes, which may return null.
    r->value.value_val = static_cast<char *>(std::malloc(it->second.size() + 1));
    std::memcpy(r->value.value_val, it->second.data(), it->second.size());
    return 0;
}

}  // namespace

// Returns a copy. Changing it and storing it back is not atomic: addresses that a call consumed in
// between would return to the queue.
connect_settings connect_settings_of(server &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    return state_of(&s).settings;
}

// Replaces everything, including the address queues and any capabilities added by offer_caps.
void set_connect_settings(server &s, const connect_settings &c)
{
    std::lock_guard<std::mutex> g(g_mu);
    state_of(&s).settings = c;
}

// Adds bits in place under the lock, leaving the other settings and the position in the address
// queues as they are.
void offer_caps(server &s, std::uint32_t caps)
{
    std::lock_guard<std::mutex> g(g_mu);
    state_of(&s).settings.cap_flags |= caps;
}

// A snapshot. The procedure is registered as one-way, so a client's call may return before its
// record shows up here.
std::vector<client_info_record> client_infos(server &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    return state_of(&s).infos;
}

std::vector<log_record> log_lines(server &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    return state_of(&s).logs;
}

// The handler stores the request before it returns, so a client that has its reply is already
// listed here.
std::vector<info_request_record> info_requests(server &s)
{
    std::lock_guard<std::mutex> g(g_mu);
    return state_of(&s).requests;
}

void register_connect_procs(server &s)
{
    {
        // The inner scope releases the lock before the server is called to register anything.
        std::lock_guard<std::mutex> g(g_mu);
        g_states[&s] = state{};
    }
    s.register_proc(NFS_PROG, NFS_VERS, 44,
                    make<QZP_STRAVO_INFO3args, QZP_STRAVO_INFO3res>("NFSPROC3_QZP_STRAVO_INFO", xdr_QZP_STRAVO_INFO3args,
                                                                   xdr_QZP_STRAVO_INFO3res, stravo_info)
                        .vendor());
    procedure log = make<QZP_LOG3args, char>("NFSPROC3_QZP_LOG", xdr_QZP_LOG3args, xdr_nothing, log_line);
    s.register_proc(NFS_PROG, NFS_VERS, 52, std::move(log).vendor().oneway());
    procedure info = make<QZP_CLIENT_INFO3args, char>("NFSPROC3_QZP_CLIENT_INFO", xdr_QZP_CLIENT_INFO3args,
                                                      xdr_nothing, client_info);
    s.register_proc(NFS_PROG, NFS_VERS, 53, std::move(info).vendor().oneway());
    // Built by hand because this call takes no arguments, so there is no argument type to give
    // make. The result size must match the type that fn casts to.
    procedure sys;
    sys.name = "NFSPROC3_QZP_SYSTEM_INFO";
    sys.xargs = xp(xdr_proc_none);
    sys.xres = xp(xdr_QZP_SYSTEM_INFO3res);
    sys.res_size = sizeof(QZP_SYSTEM_INFO3res);
    sys.fn = [](call_ctx &c, void *a, void *r) { return system_info(c, a, static_cast<QZP_SYSTEM_INFO3res *>(r)); };
    s.register_proc(NFS_PROG, NFS_VERS, 70, std::move(sys).vendor());
    s.register_proc(NFS_PROG, NFS_VERS, 132,
                    make<FM_OPS_XATTR3args, FM_OPS_XATTR3res>("NFSPROC3_FM_OPS_XATTR", xdr_FM_OPS_XATTR3args,
                                                             xdr_FM_OPS_XATTR3res, xattr)
                        .vendor());
    s.register_proc(NFS_PROG, NFS_VERS, 163,
                    make<QZP_SYSTEM_INFO_EXT3args, QZP_SYSTEM_INFO_EXT3res>(
                        "NFSPROC3_QZP_SYSTEM_INFO_EXT", xdr_QZP_SYSTEM_INFO_EXT3args, xdr_QZP_SYSTEM_INFO_EXT3res,
                        system_info_ext)
                        .vendor());
}

}  // namespace qzsim
