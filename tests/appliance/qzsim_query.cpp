// The appliance's small queries and storage units.  The storage units are
// a set of names of this file's own; trace buffers of the gz types are
// inflated here with zlib to check what arrived.
#include "appliance/qzsim_query.h"

#include "appliance/qzsim_family.h"
#include "appliance/qzsim_fs.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

namespace qzsim {

namespace {

// Answers the small query, storage-unit and trace procedures from one query_state per server.
// register_query_procs resets that state and installs the handlers through add. A handler that
// uses its arguments passes them to c.arg, then holds the state's mu while it copies settings into
// the result or stores what arrived. The storage-unit handlers share the set of names, and
// creating a unit can also add a directory to the server's namespace. Lists in results are
// allocated afresh, so the settings stay intact when a result is released.
per_server<query_state> g_states;

// Procedures without arguments, and the one-way one without a result.
bool_t xdr_none(XDR *, char *) { return TRUE; }

// A storage unit's name as the appliance keys it: without leading and
// trailing slashes.
std::string su_key(const char *s)
{
    std::string n = text_of(s);
    // Only the outer slashes go: "/su1/" has its first other character at 1 and its last at 3,
    // giving length 3 and "su1". Inner slashes stay, so "/a/b/" becomes "a/b", which create and
    // rename then refuse.
    std::size_t b = n.find_first_not_of('/');
    // Empty text or slashes alone have no such position; the key is then empty, and the length sum
    // below must not run on npos.
    if (b == std::string::npos)
        return {};
    return n.substr(b, n.find_last_not_of('/') - b + 1);
}

// Every procedure's result passes the test's rewrite before it is encoded.
void add(server &s, std::uint32_t num, procedure p, std::uint32_t min_version = 0)
{
    s.register_proc(NFS_PROG, NFS_VERS, num, rewritten(query, s, num, std::move(p)).vendor().versions(min_version));
}

// The time argument is ignored; the answer depends on the settings alone.
int get_property(call_ctx &c, nfstime3 *, QZP_GETPROPERTY3res *r)
{
    query_state &q = query(*c.srv);
    std::lock_guard<std::mutex> g(q.mu);
    r->status = NFS3_OK;
    r->enabled = q.s.prop_enabled;
    r->prop_flag = q.s.prop_flag;
    r->prop_value1 = q.s.prop_value1;
    r->prop_value2 = q.s.prop_value2;
    return 0;
}

int stream_counts(call_ctx &c, char *, QZP_STREAM_COUNTS3res *r)
{
    query_state &q = query(*c.srv);
    std::lock_guard<std::mutex> g(q.mu);
    // The fifteen counters are filled as one run of words starting at count1. The assertions hold
    // the layout to that: count15 must sit 56 bytes in and ext_count9 32 bytes in, so a field
    // inserted or padded in either record stops the build instead of shifting values.
    std::uint32_t *w = &r->counts.count1;
    static_assert(offsetof(qzp_stream_counts, count15) == 14 * sizeof(std::uint32_t));
    std::memcpy(w, q.s.counts, sizeof q.s.counts);
    static_assert(offsetof(qzp_stream_counts_ext, ext_count9) == 8 * sizeof(std::uint32_t));
    std::memcpy(&r->counts_ext.ext_count1, q.s.ext_counts, sizeof q.s.ext_counts);
    r->status = NFS3_OK;
    return 0;
}

// A list of peers in malloc'd memory (xdr_free releases it).
qzp_repl_peer *peers(const std::vector<std::pair<std::string, std::string>> &in)
{
    // Null stands both for no peers and for a failed allocation; the caller derives the list's
    // length from the pointer.
    if (in.empty())
        return nullptr;
    auto *p = static_cast<qzp_repl_peer *>(std::calloc(in.size(), sizeof(qzp_repl_peer)));
    for (std::size_t i = 0; p != nullptr && i < in.size(); i++) {
        p[i].peer_host = dup_text(in[i].first);
        p[i].peer_su = dup_text(in[i].second);
    }
    return p;
}

int lsu_replication(call_ctx &c, QZP_GETLSUREPLICATION3args *a, QZP_GETLSUREPLICATION3res *r)
{
    c.arg("su", text_of(a->su_name));
    c.arg("max_sources", std::to_string(a->max_sources));
    c.arg("max_targets", std::to_string(a->max_targets));
    query_state &q = query(*c.srv);
    std::lock_guard<std::mutex> g(q.mu);
    // The appliance answers every peer it has; the client checks the count.
    r->sources.sources_val = peers(q.s.sources);
    // The length follows the pointer, not the vector, so a failed allocation is encoded as an
    // empty list and never as a count with no entries behind it.
    r->sources.sources_len = r->sources.sources_val != nullptr ? static_cast<u_int>(q.s.sources.size()) : 0;
    r->targets.targets_val = peers(q.s.targets);
    r->targets.targets_len = r->targets.targets_val != nullptr ? static_cast<u_int>(q.s.targets.size()) : 0;
    r->status = NFS3_OK;
    return 0;
}

// A forced status replaces only the answer. Create, delete and rename have already applied their
// change to the set when they call this, so a forced error does not undo it.
int su_status_of(query_settings &s, std::uint32_t computed)
{
    return static_cast<int>(s.su_status != 0 ? s.su_status : computed);
}

int create_su(call_ctx &c, QZP_CREATE_STU3args *a, QZP_CREATE_STU3res *r)
{
    const std::string name = su_key(a->su_name);
    c.arg("su", text_of(a->su_name));
    c.arg("kind", std::to_string(a->su_flag));
    query_state &q = query(*c.srv);
    std::lock_guard<std::mutex> g(q.mu);
    std::uint32_t st = S_OK;
    // The key has lost its outer slashes, so one found here lies inside the name. The insert comes
    // last because it is both the duplicate test and the change itself.
    if (name.empty() || name.find('/') != std::string::npos)
        st = S_INVAL;
    else if (!q.s.units.insert(name).second)
        st = S_EXIST;
    r->status = static_cast<nfsstat3>(su_status_of(q.s, st));
    // This tests the final status, so a forced error creates no directory. The namespace lock is
    // taken while the query lock is held; code that needs both must keep this order or risk a
    // deadlock.
    if (r->status == S_OK) {
        // A new unit is a directory under the export, as the profile's are.
        fs &f = c.srv->namespace_();
        std::lock_guard<std::mutex> fg(f.mu);
        node *root = f.get(f.export_id), *n = nullptr;
        // An existing entry of that name is left as it is. With no export root, a name the
        // namespace refuses, or a full namespace, no directory is made and the call still
        // succeeds.
        if (root != nullptr && fs::check_name(name) == S_OK && f.lookup(root, name, &n) != S_OK && !f.full())
            f.link(root, name, f.create(T_DIR, 0755, 0, 0));
    }
    return static_cast<int>(r->status);
}

int delete_su(call_ctx &c, QZP_CREATE_STU3args *a, QZP_CREATE_STU3res *r)
{
    const std::string name = su_key(a->su_name);
    c.arg("su", text_of(a->su_name));
    c.arg("kind", std::to_string(a->su_flag));
    query_state &q = query(*c.srv);
    std::lock_guard<std::mutex> g(q.mu);
    // erase returns the number of names removed, so 0 means the unit was unknown. Only the set
    // changes here, not the namespace.
    std::uint32_t st = q.s.units.erase(name) != 0 ? S_OK : S_NOENT;
    r->status = static_cast<nfsstat3>(su_status_of(q.s, st));
    return static_cast<int>(r->status);
}

int rename_su(call_ctx &c, QZP_RENAME_STU3args *a, QZP_CREATE_STU3res *r)
{
    const std::string from = su_key(a->su_name), to = su_key(a->new_su_name);
    c.arg("su", text_of(a->su_name));
    c.arg("new_su", text_of(a->new_su_name));
    c.arg("spare", std::to_string(a->rename_spare[0] | a->rename_spare[1] | a->rename_spare[2] | a->rename_spare[3]));
    query_state &q = query(*c.srv);
    std::lock_guard<std::mutex> g(q.mu);
    std::uint32_t st = S_OK;
    // The order of the tests decides which error wins: an unknown source is reported even when the
    // new name is bad too. Renaming a unit to itself, as "su1" to "/su1/", gives S_EXIST because
    // both reduce to the same key.
    if (q.s.units.count(from) == 0)
        st = S_NOENT;
    else if (to.empty() || to.find('/') != std::string::npos)
        st = S_INVAL;
    else if (q.s.units.count(to) != 0)
        st = S_EXIST;
    else {
        q.s.units.erase(from);
        q.s.units.insert(to);
    }
    r->status = static_cast<nfsstat3>(su_status_of(q.s, st));
    return static_cast<int>(r->status);
}

int list_su(call_ctx &c, QZP_LIST_STU3args *a, QZP_LIST_STU3res *r)
{
    c.arg("kind", std::to_string(a->list_flag));
    query_state &q = query(*c.srv);
    std::lock_guard<std::mutex> g(q.mu);
    // Stored before the status is settled, so the kind asked for is visible even when an error is
    // forced. It does not filter the list.
    q.s.last_list_kind = a->list_flag;
    r->status = static_cast<nfsstat3>(su_status_of(q.s, S_OK));
    // Leaving early on an empty set also avoids a calloc of zero entries, which may return null
    // and would then be taken for a failed allocation.
    if (r->status != NFS3_OK || q.s.units.empty())
        return static_cast<int>(r->status);
    auto *names = static_cast<filename3 *>(std::calloc(q.s.units.size(), sizeof(filename3)));
    if (names == nullptr)
        return static_cast<int>(r->status = static_cast<nfsstat3>(S_SERVERFAULT));
    std::size_t i = 0;
    // The set iterates in sorted order, so the names are listed that way whatever order they were
    // created in.
    for (const std::string &n : q.s.units)
        names[i++] = dup_text(n);
    r->su_names.su_names_val = names;
    r->su_names.su_names_len = static_cast<u_int>(i);
    return 0;
}

// The source, id and text are only recorded; each request gets the configured event.
int get_event(call_ctx &c, QZP_GETEVENT3args *a, QZP_GETEVENT3res *r)
{
    c.arg("source", text_of(a->event_source));
    c.arg("id", std::to_string(a->event_id));
    c.arg("text", text_of(a->event_text));
    query_state &q = query(*c.srv);
    std::lock_guard<std::mutex> g(q.mu);
    r->status = NFS3_OK;
    r->event_text = dup_text(q.s.event_text);
    r->event_value1 = q.s.event_value[0];
    r->event_value2 = q.s.event_value[1];
    r->event_value3 = q.s.event_value[2];
    return 0;
}

int qfc_attr(call_ctx &c, char *, QZP_GET_QFC_ATTR3res *r)
{
    query_state &q = query(*c.srv);
    std::lock_guard<std::mutex> g(q.mu);
    // The field has the type nfsstat3 but carries the plain enabled word, hence the cast.
    r->qfc_version = static_cast<nfsstat3>(q.s.qfc_enabled);
    r->status = NFS3_OK;
    r->qfc_server_name = dup_text(q.s.qfc_name);
    return 0;
}

int test_point_proc(call_ctx &c, QZP_SEND_TEST_POINT3args *a, QZP_SEND_TEST_POINT3res *r)
{
    test_point tp;
    tp.kind = static_cast<std::uint32_t>(a->tp_kind);
    tp.word = a->tp_word;
    // The name is a fixed array that may be full with no terminator, so the scan stops at the
    // array's size.
    tp.name.assign(a->tp_name, strnlen(a->tp_name, sizeof a->tp_name));
    c.arg("kind", std::to_string(tp.kind));
    c.arg("word", std::to_string(tp.word));
    c.arg("name", tp.name);
    query_state &q = query(*c.srv);
    std::lock_guard<std::mutex> g(q.mu);
    q.s.test_points.push_back(tp);
    r->status = NFS3_OK;
    r->tp_done = TRUE;
    return 0;
}

int fisl_config(call_ctx &c, nfsstat3 *a, QZP_GET_FISL_CONFIG3res *r)
{
    c.arg("version", std::to_string(static_cast<std::uint32_t>(*a)));
    query_state &q = query(*c.srv);
    std::lock_guard<std::mutex> g(q.mu);
    r->fisl_version = static_cast<nfsstat3>(q.s.fisl_version);
    // For any other version just the number is returned; the resok arm belongs to version 1 and is
    // left unfilled.
    if (q.s.fisl_version != 1)
        return 0;
    QZP_GET_FISL_CONFIG3resok &ok = r->QZP_GET_FISL_CONFIG3res_u.resok;
    ok.status = NFS3_OK;
    ok.fisl_state1 = static_cast<nfsstat3>(q.s.fisl_comp);
    ok.fisl_state2 = static_cast<nfsstat3>(q.s.fisl_state[0]);
    ok.fisl_state3 = static_cast<nfsstat3>(q.s.fisl_state[1]);
    ok.fisl_value1 = q.s.fisl_value[0];
    ok.fisl_value2 = q.s.fisl_value[1];
    return 0;
}

// The gz types are zlib streams; the others stay undecoded here.
std::string decode(std::uint32_t type, const std::vector<std::uint8_t> &data, std::uint32_t text_len)
{
    if (type == 2)
        return std::string(data.begin(), data.end());
    if (type != 3 && type != 5 && type != 6)
        return {};
    // text_len is the sender's claim of the inflated size. A stream that inflates to more fails
    // and yields empty text; a shorter one is trimmed, so a claim of 100 with 60 bytes produced
    // leaves 60.
    std::string out(text_len, '\0');
    uLongf n = text_len;
    if (uncompress(reinterpret_cast<Bytef *>(out.data()), &n, data.data(), static_cast<uLong>(data.size())) != Z_OK)
        return {};
    out.resize(n);
    return out;
}

int fisl_log_proc(call_ctx &c, QZP_SEND_FISL_LOG3args *a, char *)
{
    fisl_log l;
    l.version = static_cast<std::uint32_t>(a->fisl_version);
    // A buffer of another version is still logged, with its version set and the other fields zero
    // or empty.
    if (l.version == 1) {
        const qzp_fisl_log_v1 &v = a->QZP_SEND_FISL_LOG3args_u.v1;
        l.word1 = v.log_word1;
        l.text_len = v.log_word2;
        l.comp_type = static_cast<std::uint32_t>(v.log_comp_type);
        l.data.assign(v.log_data.log_data_val, v.log_data.log_data_val + v.log_data.log_data_len);
        // Decoding runs before the lock is taken, so inflating a large buffer does not hold up
        // other calls on this state.
        l.text = decode(l.comp_type, l.data, l.text_len);
    }
    c.arg("type", std::to_string(l.comp_type));
    c.arg("len", std::to_string(l.text_len));
    query_state &q = query(*c.srv);
    std::lock_guard<std::mutex> g(q.mu);
    q.s.logs.push_back(std::move(l));
    return 0;
}

}  // namespace

query_state &query(server &s) { return g_states.of(s); }

void register_query_procs(server &s)
{
    // The reset comes before any handler is registered, so settings for a test belong after this
    // call.
    g_states.reset(s);
    add(s, 39, make<nfstime3, QZP_GETPROPERTY3res>("NFSPROC3_QZP_GETPROPERTY", xdr_nfstime3, xdr_QZP_GETPROPERTY3res,
                                                    get_property));
    add(s, 46, make<char, QZP_STREAM_COUNTS3res>("NFSPROC3_QZP_STREAM_COUNTS", xdr_none,
                                                  xdr_QZP_STREAM_COUNTS3res, stream_counts));
    add(s, 49, make<QZP_GETLSUREPLICATION3args, QZP_GETLSUREPLICATION3res>(
                   "NFSPROC3_QZP_GETLSUREPLICATION", xdr_QZP_GETLSUREPLICATION3args, xdr_QZP_GETLSUREPLICATION3res,
                   lsu_replication));
    add(s, 67, make<QZP_CREATE_STU3args, QZP_CREATE_STU3res>("NFSPROC3_QZP_CREATE_STU", xdr_QZP_CREATE_STU3args,
                                                              xdr_QZP_CREATE_STU3res, create_su));
    // Delete shares create's argument and result records, which is why it too reports a kind.
    add(s, 68, make<QZP_CREATE_STU3args, QZP_CREATE_STU3res>("NFSPROC3_QZP_DELETE_STU", xdr_QZP_CREATE_STU3args,
                                                              xdr_QZP_CREATE_STU3res, delete_su));
    add(s, 69, make<QZP_LIST_STU3args, QZP_LIST_STU3res>("NFSPROC3_QZP_LIST_STU", xdr_QZP_LIST_STU3args,
                                                          xdr_QZP_LIST_STU3res, list_su));
    add(s, 83, make<QZP_RENAME_STU3args, QZP_CREATE_STU3res>("NFSPROC3_QZP_RENAME_STU", xdr_QZP_RENAME_STU3args,
                                                              xdr_QZP_CREATE_STU3res, rename_su));
    add(s, 86, make<QZP_GETEVENT3args, QZP_GETEVENT3res>("NFSPROC3_QZP_GETEVENT", xdr_QZP_GETEVENT3args,
                                                          xdr_QZP_GETEVENT3res, get_event));
    add(s, 106, make<char, QZP_GET_QFC_ATTR3res>("NFSPROC3_QZP_GET_QFC_ATTR", xdr_none, xdr_QZP_GET_QFC_ATTR3res,
                                                  qfc_attr));
    add(s, 166, make<QZP_SEND_TEST_POINT3args, QZP_SEND_TEST_POINT3res>(
                    "NFSPROC3_QZP_SEND_TEST_POINT", xdr_QZP_SEND_TEST_POINT3args, xdr_QZP_SEND_TEST_POINT3res,
                    test_point_proc));
    add(s, 169, make<nfsstat3, QZP_GET_FISL_CONFIG3res>("NFSPROC3_QZP_GET_FISL_CONFIG", xdr_nfsstat3,
                                                         xdr_QZP_GET_FISL_CONFIG3res, fisl_config));
    // The char result with xdr_none encodes nothing, and the handler never touches its result
    // pointer.
    add(s, 170, make<QZP_SEND_FISL_LOG3args, char>("NFSPROC3_QZP_SEND_FISL_LOG", xdr_QZP_SEND_FISL_LOG3args,
                                                    xdr_none, fisl_log_proc)
                    .oneway());
}

}  // namespace qzsim
