// The appliance's metadata and administrative procedures.  Snapshots are
// directories of the namespace under "<su>/.snapshot/<name>"; retention is
// what SETATTR's access time carried with a vendor set-how word; tokens
// begin with their own length in decimal; descriptors are kept as the XDR
// bytes they arrived in.
#include "appliance/qzsim_meta.h"

#include "appliance/qzsim_family.h"
#include "appliance/qzsim_fs.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace qzsim {

namespace {

// Holds one meta_state for each server, so several servers in one process do not mix. The handlers
// reach theirs through meta(*c.srv).
per_server<meta_state> g_states;

// A path below the export without its leading and trailing slashes (and
// without the export's own prefix when the client sent it).
std::string rel_path(const std::string &p)
{
    std::string n = p;
    const std::string prefix = "/data/col1";
    // The prefix goes first, then the slashes: "/data/col1/su/" becomes "/su/" and then "su". A
    // path sent as "su" gives the same result, which lets both forms share one key in the tables
    // below.
    if (n.compare(0, prefix.size(), prefix) == 0)
        n = n.substr(prefix.size());
    // A path of slashes alone, or an empty one, is the export root and gives an empty string.
    std::size_t b = n.find_first_not_of('/');
    if (b == std::string::npos)
        return {};
    // The last position minus the first plus one is the length: "/su/" has 1 and 2, so two
    // characters are kept.
    return n.substr(b, n.find_last_not_of('/') - b + 1);
}

// The node of a path below the export (with f.mu held).
int node_of(fs &f, const std::string &path, node **out) { return f.walk("/data/col1/" + rel_path(path), out); }

// Finds the node for a file handle. As with node_of, the caller holds f.mu.
int node_of_fh(fs &f, const nfs_fh3 &fh, node **out)
{
    return f.from_fh(fh.data.data_val, fh.data.data_len, out);
}

// Every result passes the test's rewrite before it is encoded.
void add(server &s, std::uint32_t num, procedure p, std::uint32_t min_version = 0)
{
    // The order of the chain matters to readers of a test: the rewrite wraps the handler itself,
    // and the result is then marked as a vendor procedure with its lowest protocol version. The
    // default of 0 sets no lower bound.
    s.register_proc(NFS_PROG, NFS_VERS, num, rewritten(meta, s, num, std::move(p)).vendor().versions(min_version));
}

// ---- Snapshots ----

// The snapshot directory of a storage unit, made when missing (f.mu held).
node *snapshot_dir(fs &f, const std::string &su, bool make)
{
    // Returns null when the unit is missing or no directory, and also when .snapshot is missing
    // and make is false. Callers turn null into S_NOENT.
    node *u = nullptr, *d = nullptr;
    if (node_of(f, su, &u) != S_OK || u->type != T_DIR)
        return nullptr;
    if (f.lookup(u, ".snapshot", &d) == S_OK)
        return d;
    if (!make)
        return nullptr;
    // The new directory can be found by lookup only once it is linked under the unit.
    d = f.create(T_DIR, 0755, 0, 0);
    f.link(u, ".snapshot", d);
    return d;
}

int snapshot_create(call_ctx &c, QZP_SNAPSHOT_CREATE3args *a, QZP_SNAPSHOT_CREATE3res *r)
{
    const std::string su = rel_path(text_of(a->su_name)), name = text_of(a->snap_name);
    c.arg("su", su);
    c.arg("snap", name);
    c.arg("kind", std::to_string(a->snap_word1));
    c.arg("retention", std::to_string(a->snap_retention));
    c.arg("host", text_of(a->snap_text));
    meta_state &m = meta(*c.srv);
    fs &f = c.srv->namespace_();
    // The state's lock is taken before the namespace's. Handlers that hold both use this order,
    // and a reversed pair elsewhere could deadlock.
    std::lock_guard<std::mutex> g(m.mu);
    std::lock_guard<std::mutex> gf(f.mu);
    int st = S_OK;
    node *d = nullptr, *n = nullptr;
    // The order decides which error wins: a status forced by the test, then a bad name, a missing
    // unit, and last a name in use. A refused name is caught before snapshot_dir can create
    // .snapshot.
    if (m.s.snap_status != 0)
        st = static_cast<int>(m.s.snap_status);
    else if (fs::check_name(name) != S_OK)
        st = S_INVAL;
    else if ((d = snapshot_dir(f, su, true)) == nullptr)
        st = S_NOENT;
    else if (f.lookup(d, name, &n) == S_OK)
        st = S_EXIST;
    else {
        // The snapshot is an empty directory without write permission; the unit's files are not
        // copied into it.
        f.link(d, name, f.create(T_DIR, 0555, 0, 0));
        snapshot_rec rec;
        rec.retention = a->snap_retention;
        // Numbers the snapshots of a unit from 1: the size is taken before the record is stored,
        // so the third one gets 3. Renaming keeps the number.
        rec.value = m.s.snapshots[su].size() + 1;
        // A fixed time keeps replies the same from run to run.
        rec.time1 = 1700000000;
        rec.time2 = a->snap_retention;
        rec.word = a->snap_word1;
        m.s.snapshots[su][name] = rec;
    }
    r->status = static_cast<nfsstat3>(st);
    return st;
}

// Changes the stored retention and removes nothing, in spite of its name. Only the record is
// touched, so the namespace lock is not needed. It shares the argument and result types of
// snapshot_create.
int snapshot_expire(call_ctx &c, QZP_SNAPSHOT_CREATE3args *a, QZP_SNAPSHOT_CREATE3res *r)
{
    const std::string su = rel_path(text_of(a->su_name)), name = text_of(a->snap_name);
    c.arg("su", su);
    c.arg("snap", name);
    c.arg("retention", std::to_string(a->snap_retention));
    meta_state &m = meta(*c.srv);
    std::lock_guard<std::mutex> g(m.mu);
    int st = S_OK;
    // find is used instead of [] so that asking about an unknown unit does not add an entry for
    // it.
    auto it = m.s.snapshots.find(su);
    if (m.s.snap_status != 0)
        st = static_cast<int>(m.s.snap_status);
    else if (it == m.s.snapshots.end() || it->second.count(name) == 0)
        st = S_NOENT;
    else
        it->second[name].retention = a->snap_retention;
    r->status = static_cast<nfsstat3>(st);
    return st;
}

int snapshot_rename(call_ctx &c, QZP_SNAPSHOT_RENAME3args *a, QZP_SNAPSHOT_CREATE3res *r)
{
    const std::string su = rel_path(text_of(a->su_name)), from = text_of(a->snap_name),
                      to = text_of(a->new_snap_name);
    c.arg("su", su);
    c.arg("snap", from);
    c.arg("new", to);
    meta_state &m = meta(*c.srv);
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(m.mu);
    std::lock_guard<std::mutex> gf(f.mu);
    int st = S_OK;
    // make is false: a rename must not create a .snapshot directory that was not there.
    node *d = snapshot_dir(f, su, false), *n = nullptr;
    auto &units = m.s.snapshots[su];
    // The new name is checked before the old one. When a client repeats a rename that already
    // worked, the old name is gone and the new one exists, and this order answers S_EXIST and not
    // S_NOENT.
    if (m.s.snap_status != 0)
        st = static_cast<int>(m.s.snap_status);
    else if (fs::check_name(to) != S_OK)
        st = S_INVAL;
    else if (d != nullptr && (units.count(to) != 0 || f.lookup(d, to, &n) == S_OK))
        st = S_EXIST;  // also what a repeated rename meets
    else if (d == nullptr || units.count(from) == 0)
        st = S_NOENT;
    else {
        // Directory and record change under both locks, so no other call sees one without the
        // other. Equal names were refused above, so the erase cannot remove the record just
        // written.
        f.move(d, from, d, to);
        units[to] = units[from];
        units.erase(from);
    }
    r->status = static_cast<nfsstat3>(st);
    return st;
}

int snapshot_list(call_ctx &c, QZP_SNAPSHOT_LIST3args *a, QZP_SNAPSHOT_LIST3res *r)
{
    const std::string su = rel_path(text_of(a->su_name));
    c.arg("su", su);
    c.arg("host", text_of(a->snap_name));
    meta_state &m = meta(*c.srv);
    std::lock_guard<std::mutex> g(m.mu);
    // A forced status is answered without the list values or the array.
    if (m.s.snap_status != 0) {
        r->status = static_cast<nfsstat3>(m.s.snap_status);
        return static_cast<int>(r->status);
    }
    const auto &units = m.s.snapshots[su];
    r->list_value1 = m.s.list_value[0];
    r->list_value2 = m.s.list_value[1];
    r->list_value3 = m.s.list_value[2];
    if (!units.empty()) {
        // The array comes from calloc because XDR releases the arrays of a reply with free().
        // Zeroed entries also leave no field undefined.
        auto *v = static_cast<qzp_snapshot_entry *>(std::calloc(units.size(), sizeof(qzp_snapshot_entry)));
        std::size_t i = 0;
        for (const auto &[name, rec] : units) {
            v[i].snap_name = dup_text(name);
            v[i].snap_value = rec.value;
            v[i].snap_time1 = rec.time1;
            // Takes the current retention and not rec.time2, so a change made by snapshot_expire
            // shows up in the list.
            v[i].snap_time2 = rec.retention;
            v[i].snap_word = rec.word;
            i++;
        }
        r->snapshots.snapshots_val = v;
        r->snapshots.snapshots_len = static_cast<u_int>(units.size());
    }
    r->status = NFS3_OK;
    return 0;
}

// ---- Retention ----

// SETATTR with a vendor set-how word in its access time records the
// retention; the standard procedure then runs as before.
int retention_setattr(call_ctx &c, void *args, void *res, const procedure &inner)
{
    server *srv = c.srv;
    auto *a = static_cast<SETATTR3args *>(args);
    // The raw value is needed as a number, since the vendor words 3 and 4 lie outside the standard
    // enumeration, which ends at 2.
    const std::uint32_t how = static_cast<std::uint32_t>(a->new_attributes.atime.set_it);
    // The standard procedure runs first and without a lock held here; when it refuses the call, no
    // retention is recorded.
    int st = inner.fn(c, args, res);
    // The value 2 is also the standard way to set a time given by the client, so an ordinary
    // SETATTR with an access time leaves a record as well.
    if (st == S_OK && (how == 2 || how == 3 || how == 4)) {
        c.arg("atime_how", std::to_string(how));
        c.arg("atime", std::to_string(a->new_attributes.atime.set_atime_u.atime.seconds));
        fs &f = srv->namespace_();
        node *n = nullptr;
        std::uint64_t id = 0;
        {
            // f.mu is released at the end of this block, before m.mu is taken. Holding it on would
            // reverse the lock order of the other handlers.
            std::lock_guard<std::mutex> gf(f.mu);
            if (node_of_fh(f, a->object, &n) == S_OK)
                id = n->fileid;
        }
        meta_state &m = meta(*srv);
        std::lock_guard<std::mutex> g(m.mu);
        // A later SETATTR replaces the earlier record, with no check that the new time lies after
        // the old one.
        m.s.retention[id] = {how, a->new_attributes.atime.set_atime_u.atime.seconds};
    }
    return st;
}

int retention_info(call_ctx &c, QZP_GET_RETENTION_INFO3args *a, QZP_GET_RETENTION_INFO3res *r)
{
    const std::uint32_t asked = static_cast<std::uint32_t>(a->rpc_version);
    const std::string path = text_of(a->path);
    c.arg("version", std::to_string(asked));
    c.arg("path", path);
    meta_state &m = meta(*c.srv);
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(m.mu);
    retention_rec rec;
    int st = static_cast<int>(m.s.retention_status);
    // An empty path asks about the system as a whole: no node is looked up and the record keeps
    // its defaults. A forced status skips the lookup too.
    if (!path.empty() && st == 0) {
        std::lock_guard<std::mutex> gf(f.mu);
        node *n = nullptr;
        if (node_of(f, path, &n) != S_OK)
            st = S_NOENT;
        else if (auto it = m.s.retention.find(n->fileid); it != m.s.retention.end())
            rec = it->second;
    }
    // A test can force the version of the answer; otherwise the version asked for is echoed. It
    // also decides which arm of the union is filled.
    const std::uint32_t version = m.s.retention_answer_version != 0 ? m.s.retention_answer_version : asked;
    r->rpc_version = static_cast<nfsstat3>(version);
    // Versions 3 and 4 wrap the structure of versions 1 and 2. Pointing b at the common part lets
    // one piece of code fill both.
    qzp_retention_info *b = nullptr;
    if (version == 1 || version == 2)
        b = &r->QZP_GET_RETENTION_INFO3res_u.info;
    else if (version == 3 || version == 4)
        b = &r->QZP_GET_RETENTION_INFO3res_u.info_ext.info;
    // Any other version has no body, so the reply carries nothing but its version.
    if (b == nullptr)
        return st;
    std::uint32_t file_state = m.s.file_state;
    // 0xFFFFFFFF means that the state is worked out from the record: no retention gives 0, set-how
    // 2 or 3 gives 0x1, and 4 gives 0x80001. Any other setting is sent as it stands.
    if (file_state == 0xFFFFFFFFu)
        file_state = (rec.how != 0 ? 0x1u : 0u) | (rec.how == 4 ? 0x80000u : 0u);
    b->sys_state = static_cast<nfsstat3>(m.s.sys_state);
    b->su_state = static_cast<nfsstat3>(m.s.su_state);
    b->ret_value1 = m.s.ret_values[0];
    b->ret_value2 = m.s.ret_values[1];
    b->file_state = static_cast<nfsstat3>(file_state);
    b->retention_time.seconds = rec.seconds;
    b->status = static_cast<nfsstat3>(st);
    // The error is added to a body that is already filled in, so the state fields are present on
    // failure too. snprintf cuts a long path to the size of the message.
    if (st != 0) {
        b->err.code = 5004;
        std::snprintf(b->err.msg, sizeof b->err.msg, "no retention for %s", path.c_str());
    }
    // Versions above 4 have already returned, so only 3 and 4 get here.
    if (version >= 3) {
        qzp_retention_info_ext &x = r->QZP_GET_RETENTION_INFO3res_u.info_ext;
        x.ext_state1 = static_cast<nfsstat3>(m.s.ext_states[0]);
        x.ext_value1 = m.s.ext_values[0];
        x.ext_value2 = m.s.ext_values[1];
        x.ext_state2 = static_cast<nfsstat3>(m.s.ext_states[1]);
        x.ext_value3 = m.s.ext_values[2];
    }
    return st;
}

// ---- Tiers ----

int file_tier(call_ctx &c, GET_FILE_TIER3args *a, GET_FILE_TIER3res *r)
{
    c.arg("path", text_of(a->path));
    // The array of extra words may be empty, so its length is checked before the first word is
    // read.
    c.arg("flags", a->ext_words.ext_words_len != 0 ? std::to_string(a->ext_words.ext_words_val[0]) : "none");
    meta_state &m = meta(*c.srv);
    std::lock_guard<std::mutex> g(m.mu);
    r->tier_version = a->tier_version;
    // The answer comes from the settings whatever the path is; the file is not looked up and need
    // not exist.
    r->status = static_cast<nfsstat3>(m.s.tier_status);
    r->tier = m.s.tier;
    r->ext_words.ext_words_val = dup_array(m.s.tier_words.data(), m.s.tier_words.size());
    // The length follows the pointer, so an encoder is never told to read words through a null
    // pointer.
    r->ext_words.ext_words_len = r->ext_words.ext_words_val != nullptr ? static_cast<u_int>(m.s.tier_words.size()) : 0;
    return static_cast<int>(r->status);
}

// Answers with the configured status and records nothing. In particular it does not start a move
// that move_to_tier would report.
int mark_for_movement(call_ctx &c, MARK_FOR_MOVEMENT3args *a, MARK_FOR_MOVEMENT3res *r)
{
    c.arg("path", text_of(a->path));
    c.arg("flags", std::to_string(a->move_flags));
    meta_state &m = meta(*c.srv);
    std::lock_guard<std::mutex> g(m.mu);
    r->tier_version = a->tier_version;
    r->status = static_cast<nfsstat3>(m.s.tier_status);
    return static_cast<int>(r->status);
}

int move_to_tier(call_ctx &c, MOVE_TO_TIER3args *a, MOVE_TO_TIER3res *r)
{
    const std::uint32_t op = static_cast<std::uint32_t>(a->move_op);
    // Moves are kept under the trimmed path, so a file named with and without the export prefix is
    // the same move. The log keeps the path as sent.
    const std::string path = rel_path(text_of(a->path));
    c.arg("op", std::to_string(op));
    c.arg("path", text_of(a->path));
    c.arg("value", std::to_string(a->move_value));
    meta_state &m = meta(*c.srv);
    std::lock_guard<std::mutex> g(m.mu);
    // The operation is echoed because it selects the arm of the reply union; each branch below
    // fills the arm that belongs to it.
    r->move_op = a->move_op;
    int st = static_cast<int>(m.s.tier_status);
    auto it = m.s.moves.find(path);
    // Operation 1 starts a move, 2 asks for its progress and 3 stops it. A forced tier status is
    // reported by all three and leaves the table unchanged.
    if (op == 1) {
        if (st == 0 && it != m.s.moves.end())
            st = 10010;  // a move of this file is running
        else if (st == 0)
            m.s.moves[path] = tier_move{a->move_value, 0, 1};
        r->MOVE_TO_TIER3res_u.reply.tier_version = a->tier_version;
        r->MOVE_TO_TIER3res_u.reply.status = static_cast<nfsstat3>(st);
    } else if (op == 2) {
        if (st == 0 && it == m.s.moves.end())
            st = S_NOENT;
        qzp_move_to_tier_state &s = r->MOVE_TO_TIER3res_u.status_reply;
        s.tier_version = a->tier_version;
        s.status = static_cast<nfsstat3>(st);
        if (st == 0) {
            // Progress is made by asking: each query adds 4096 bytes, so the first reports 4096
            // and the second 8192. The move stays in the table until it is stopped.
            it->second.moved += 4096;
            s.moved_bytes = it->second.moved;
            s.move_state = static_cast<nfsstat3>(it->second.state);
        }
    } else if (op == 3) {
        if (st == 0 && it == m.s.moves.end())
            st = S_IO;  // nothing running to stop
        else if (st == 0)
            m.s.moves.erase(it);
        r->MOVE_TO_TIER3res_u.reply.tier_version = a->tier_version;
        r->MOVE_TO_TIER3res_u.reply.status = static_cast<nfsstat3>(st);
    } else {
        // An unknown operation has only a bare status to carry the error.
        r->MOVE_TO_TIER3res_u.other = static_cast<nfsstat3>(S_INVAL);
        st = S_INVAL;
    }
    return st;
}

// ---- Tokens ----

// A token: its own length in decimal, then what it grants.
std::string make_token(const std::string &body)
{
    std::string t;
    // The first guess counts one digit and the colon. Each round writes the guess and measures the
    // result, until the number agrees with the length. A body of 98 characters goes from 100 to
    // 102 and stays there, giving "102:" and the body.
    std::size_t len = body.size() + 2;
    for (int i = 0; i < 4; i++) {
        t = std::to_string(len) + ":" + body;
        len = t.size();
    }
    return t;
}

// Takes names separated by ',', where a ';' after a name starts text that is skipped up to the
// next ','. "ann;x,bob" gives "ann" and "bob". An empty name between two commas is kept, but one
// at the very end is not.
std::vector<std::string> split_users(const std::string &text)
{
    std::vector<std::string> out;
    std::string cur;
    bool name = true;
    for (char ch : text) {
        if (ch == ';' || ch == ',') {
            if (name)
                out.push_back(cur);
            name = ch == ';' ? false : true;
            cur.clear();
            continue;
        }
        cur += ch;
    }
    if (name && !cur.empty())
        out.push_back(cur);
    return out;
}

// Operation 0 issues a token, 1 and 2 both extend one. The tokens issued are remembered in the
// state, and only those can be extended.
int get_token(call_ctx &c, QZP_GET_TOKEN3args *a, QZP_GET_TOKEN3res *r)
{
    const std::uint32_t op = static_cast<std::uint32_t>(a->token_op);
    c.arg("op", std::to_string(op));
    c.arg("word1", std::to_string(a->token_word1));
    c.arg("word2", std::to_string(a->token_word2));
    c.arg("hosts", std::to_string(a->client_hosts.client_hosts_len));
    c.arg("paths", std::to_string(a->paths.paths_len));
    meta_state &m = meta(*c.srv);
    std::lock_guard<std::mutex> g(m.mu);
    std::string token;
    int st = S_OK;
    if (op == 0) {
        std::string users;
        // The data may or may not end in a zero byte, so strnlen looks for one without going past
        // the given length.
        if (a->token_data2.token_data2_len != 0)
            users.assign(a->token_data2.token_data2_val,
                         strnlen(a->token_data2.token_data2_val, a->token_data2.token_data2_len));
        c.arg("users", users);
        m.s.last_users = split_users(users);
        // The number of tokens held so far makes two tokens for the same users differ. The first
        // one for "ann" is "16:users=ann;n=0", which is 16 characters long.
        std::string body = "users=" + users + ";n=" + std::to_string(m.s.tokens.size());
        if (a->ext_words.ext_words_len != 0)
            body += ";opt=" + std::to_string(a->ext_words.ext_words_val[0]);
        token = make_token(body);
        m.s.tokens.insert(token);
    } else if (op == 1 || op == 2) {
        const std::string old(a->token_data1.token_data1_val, a->token_data1.token_data1_len);
        c.arg("len", std::to_string(old.size()));
        // The comparison is on the exact bytes, so a token that was cut short or altered on the
        // way is answered with S_ACCES.
        if (m.s.tokens.count(old) == 0) {
            st = S_ACCES;
        } else {
            // An extension keeps the length: the grant's last character
            // turns over.
            token = old;
            // Turning 'x' into 'y' and anything else into 'x' makes the result differ from the old
            // token at the same length. The old token stays in the set and can be extended again.
            token.back() = token.back() == 'x' ? 'y' : 'x';
            // A test can ask for a longer token. The decimal number at the front is not changed
            // then, so it no longer gives the real length.
            if (m.s.extend_len_delta > 0)
                token.append(static_cast<std::size_t>(m.s.extend_len_delta), 'z');
            m.s.tokens.insert(token);
        }
    } else {
        st = S_INVAL;
    }
    r->status = static_cast<nfsstat3>(st);
    if (st == S_OK) {
        r->QZP_GET_TOKEN3res_u.resok.status = NFS3_OK;
        // The token is sent as counted bytes without a closing zero, so the length must be set
        // with it.
        r->QZP_GET_TOKEN3res_u.resok.value.value_val = dup_array(token.data(), token.size());
        r->QZP_GET_TOKEN3res_u.resok.value.value_len = static_cast<u_int>(token.size());
    }
    return st;
}

// ---- HA ----

template <typename V>
void fill_ha(const meta_settings &s, V *v)
{
    // The index in ha_words is the position of the field in the reply. Positions 7 and 14 are the
    // two texts and position 0 is the status, which have settings of their own, so these indexes
    // are passed over. The template serves versions 2 and 3, whose types differ but share these
    // members.
    const std::uint32_t *w = s.ha_words;
    v->status = static_cast<nfsstat3>(s.ha_status);
    v->ha_state1 = static_cast<nfsstat3>(w[1]);
    v->ha_state2 = static_cast<nfsstat3>(w[2]);
    v->ha_word1 = w[3];
    v->ha_word2 = w[4];
    v->ha_word3 = w[5];
    v->ha_word4 = w[6];
    v->ha_text1 = dup_text(s.ha_texts[0]);
    v->ha_word5 = w[8];
    v->ha_state3 = static_cast<nfsstat3>(w[9]);
    v->ha_state4 = static_cast<nfsstat3>(w[10]);
    v->ha_word6 = w[11];
    v->ha_word7 = w[12];
    v->ha_word8 = w[13];
    v->ha_text2 = dup_text(s.ha_texts[1]);
    v->ha_word9 = w[15];
    v->ha_state5 = static_cast<nfsstat3>(w[16]);
    v->ha_state6 = static_cast<nfsstat3>(w[17]);
}

int ha_info(call_ctx &c, HA_INFO3args *a, HA_INFO3res *r)
{
    const std::uint32_t asked = static_cast<std::uint32_t>(a->ha_version);
    c.arg("version", std::to_string(asked));
    meta_state &m = meta(*c.srv);
    std::lock_guard<std::mutex> g(m.mu);
    // A forced version goes before the one asked for, and ha_max caps both: asked for 5 with a
    // maximum of 3, the reply is version 3.
    std::uint32_t v = m.s.ha_answer_version != 0 ? m.s.ha_answer_version : asked;
    if (v > m.s.ha_max)
        v = m.s.ha_max;
    r->ha_version = static_cast<nfsstat3>(v);
    if (v == 2) {
        fill_ha(m.s, &r->HA_INFO3res_u.v2);
    } else if (v == 3) {
        fill_ha(m.s, &r->HA_INFO3res_u.v3);
        // Version 3 is version 2 with one more state at the end, so only that field is added here.
        r->HA_INFO3res_u.v3.ha_state7 = static_cast<nfsstat3>(m.s.ha_words[18]);
    } else {
        // Everything except 2 and 3 is answered in the form of version 1, which holds just the
        // status.
        r->HA_INFO3res_u.v1.status = static_cast<nfsstat3>(m.s.ha_status);
    }
    return static_cast<int>(m.s.ha_status);
}

// ---- Lookup service and tag locations ----

void put_location(qzp_location *out, const location_rec &in)
{
    // Copies at most one byte less than the array holds and leaves the last byte alone, so out
    // must point to zeroed memory for a long name to be terminated.
    std::strncpy(out->loc_host, in.host.c_str(), sizeof out->loc_host - 1);
    out->loc_value = dup_text(in.value);
}

int location_lookup(call_ctx &c, QZP_LOCATION_LOOKUP3args *a, QZP_LOCATION_LOOKUP3res *r)
{
    const std::uint32_t version = static_cast<std::uint32_t>(a->lookup_version);
    // The arguments of version 2 contain those of version 1, so one pointer serves to log both. An
    // unknown version leaves it null and only its number is logged.
    const qzp_location_lookup_args_v1 *v1 = version == 1   ? &a->QZP_LOCATION_LOOKUP3args_u.v1
                                            : version == 2 ? &a->QZP_LOCATION_LOOKUP3args_u.v2.v1
                                                           : nullptr;
    c.arg("version", std::to_string(version));
    if (v1 != nullptr) {
        c.arg("kind", std::to_string(static_cast<std::uint32_t>(v1->lookup_kind)));
        c.arg("path", text_of(v1->object_path));
        // The name is a fixed array that may be filled to the last byte, so the read is bounded by
        // its size.
        c.arg("user", std::string(v1->user_name, strnlen(v1->user_name, sizeof v1->user_name)));
    }
    if (version == 2) {
        const auto &v2 = a->QZP_LOCATION_LOOKUP3args_u.v2;
        c.arg("host", std::string(v2.host_name, strnlen(v2.host_name, sizeof v2.host_name)));
        c.arg("flag", v2.lookup_flag ? "1" : "0");
    }
    meta_state &m = meta(*c.srv);
    std::lock_guard<std::mutex> g(m.mu);
    // The version of the answer comes from the settings and not from the request, so a test can
    // answer with one the client did not ask for.
    r->lookup_version = static_cast<nfsstat3>(m.s.lookup_answer_version);
    // There is no body for other versions; the call still counts as done.
    if (m.s.lookup_answer_version != 1)
        return 0;
    qzp_location_lookup_res_v1 &res = r->QZP_LOCATION_LOOKUP3res_u.v1;
    res.status = static_cast<nfsstat3>(m.s.lookup_status);
    // The status selects the arm of the union: on failure an error and a flag are sent, and the
    // locations are left out.
    if (m.s.lookup_status != 0) {
        QZP_LOCATION_LOOKUP3resfail &f = res.qzp_location_lookup_res_v1_u.resfail;
        f.err.code = 6001;
        std::snprintf(f.err.msg, sizeof f.err.msg, "lookup service not ready");
        f.served_flag = static_cast<nfsstat3>(m.s.lookup_served);
        return static_cast<int>(m.s.lookup_status);
    }
    QZP_LOCATION_LOOKUP3resok &ok = res.qzp_location_lookup_res_v1_u.resok;
    ok.answered_flag = static_cast<nfsstat3>(m.s.lookup_answered);
    put_location(&ok.primary, m.s.primary);
    // The number of alternatives is sent twice, here and as the length of the array. The array
    // stays unset when there are none.
    ok.locations_count = static_cast<std::uint32_t>(m.s.alternatives.size());
    if (!m.s.alternatives.empty()) {
        auto *v = static_cast<qzp_location *>(std::calloc(m.s.alternatives.size(), sizeof(qzp_location)));
        for (std::size_t i = 0; i < m.s.alternatives.size(); i++)
            put_location(&v[i], m.s.alternatives[i]);
        ok.locations.locations_val = v;
        ok.locations.locations_len = static_cast<u_int>(m.s.alternatives.size());
    }
    return 0;
}

void put_object_location(qzp_object_location *out, const location_rec &in)
{
    // Both copies leave the last byte of their array alone, so this too needs zeroed memory. The
    // location's value goes into the first address field.
    std::strncpy(out->host, in.host.c_str(), sizeof out->host - 1);
    std::strncpy(out->addr1, in.value.c_str(), sizeof out->addr1 - 1);
}

int tag_location(call_ctx &c, QZP_GET_TAG_LOCATION3args *a, QZP_GET_TAG_LOCATION3res *r)
{
    c.arg("tag", std::to_string(a->tag));
    c.arg("kind", std::to_string(static_cast<std::uint32_t>(a->tag_kind)));
    meta_state &m = meta(*c.srv);
    std::lock_guard<std::mutex> g(m.mu);
    // Set before the lookup, so the refusal of an unknown tag also carries a version.
    r->tag_version = static_cast<nfsstat3>(1);
    auto it = m.s.tag_locations.find(a->tag);
    if (it == m.s.tag_locations.end()) {
        r->status = static_cast<nfsstat3>(S_NOENT);
        return S_NOENT;
    }
    // An entry is a pair: the first is the main location and the second the alternative.
    put_object_location(&r->location, it->second.first);
    put_object_location(&r->alt_location, it->second.second);
    r->status = NFS3_OK;
    return 0;
}

// ---- Extended attributes ----

int fm_ops_xattr(call_ctx &c, FM_OPS_XATTR3args *a, FM_OPS_XATTR3res *r)
{
    const std::uint32_t op = static_cast<std::uint32_t>(a->xattr_op);
    const std::string name = text_of(a->xattr_name);
    c.arg("op", std::to_string(op));
    c.arg("name", name);
    c.arg("len", std::to_string(a->xattr_value.xattr_value_len));
    c.arg("flags", std::to_string(a->xattr_flags));
    meta_state &m = meta(*c.srv);
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(m.mu);
    // Id 0 stands for the connection's own attributes, so they share one table with the attributes
    // of files.
    std::uint64_t id = 0;
    int st = S_OK;
    // Operations 0 to 2 work on a file and need a valid handle. The others must come with an empty
    // handle and keep id 0.
    if (op <= 2) {
        std::lock_guard<std::mutex> gf(f.mu);
        node *n = nullptr;
        st = node_of_fh(f, a->file, &n);
        if (st == S_OK)
            id = n->fileid;
    } else if (a->file.data.data_len != 0) {
        st = S_INVAL;  // generate and the connection's attribute name no file
    }
    // Points into the state instead of copying. This holds because m.mu stays locked until the
    // bytes are copied into the reply at the end.
    const std::vector<std::uint8_t> *out = nullptr;
    if (st == S_OK) {
        auto &attrs = m.s.xattrs[id];
        switch (op) {
        case 0:
        case 4:
            // Operations 0 and 4 share this code: the id chosen above already decides whether a
            // file or the connection is read.
            if (auto it = attrs.find(name); it != attrs.end())
                out = &it->second;
            else
                st = 5002;  // no attribute of that name
            break;
        case 1:
            // Replaces the whole value, or adds the attribute when it is new. The flags are logged
            // but do not change this.
            attrs[name].assign(a->xattr_value.xattr_value_val,
                               a->xattr_value.xattr_value_val + a->xattr_value.xattr_value_len);
            break;
        case 2:
            if (attrs.erase(name) == 0)
                st = 5002;  // nothing of that name
            break;
        case 3:
            out = &m.s.generated;
            break;
        default:
            st = S_INVAL;
        }
    }
    r->status = static_cast<nfsstat3>(st);
    if (out != nullptr) {
        r->value.value_val = dup_array(reinterpret_cast<const char *>(out->data()), out->size());
        // An attribute with an empty value succeeds with length 0, which differs from a missing
        // one, answered with 5002.
        r->value.value_len = r->value.value_val != nullptr ? static_cast<u_int>(out->size()) : 0;
    }
    return st;
}

// ---- Security descriptors ----

int get_sd(call_ctx &c, QZPGETSD3args *a, QZPGETSD3res *r)
{
    c.arg("sec_info", std::to_string(a->sec_info));
    meta_state &m = meta(*c.srv);
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(m.mu);
    node *n = nullptr;
    int st;
    {
        std::lock_guard<std::mutex> gf(f.mu);
        st = node_of_fh(f, a->file, &n);
    }
    // end() stands for "no descriptor" when the handle was bad, so n is not used in that case.
    auto it = st == S_OK ? m.s.sds.find(n->fileid) : m.s.sds.end();
    // A file that never had a descriptor set is answered with S_NOENT; none is made up from its
    // mode.
    if (st == S_OK && it == m.s.sds.end())
        st = S_NOENT;
    if (st == S_OK) {
        XDR x;
        // Decodes the stored bytes straight into the reply, so a client gets back what set_sd
        // encoded. sec_info is logged only, and the whole descriptor is returned whatever it asks
        // for.
        xdrmem_create(&x, reinterpret_cast<char *>(it->second.data()), static_cast<u_int>(it->second.size()),
                      XDR_DECODE);
        if (!xdr_qzp_sd(&x, &r->QZPGETSD3res_u.sd))
            st = S_SERVERFAULT;
        xdr_destroy(&x);
    }
    r->status = static_cast<nfsstat3>(st);
    return st;
}

int set_sd(call_ctx &c, QZPSETSD3args *a, nfsstat3 *r)
{
    c.arg("sec_info", std::to_string(a->sec_info));
    c.arg("aces", std::to_string(a->sd.acl1.aces.aces_len));
    meta_state &m = meta(*c.srv);
    fs &f = c.srv->namespace_();
    std::lock_guard<std::mutex> g(m.mu);
    node *n = nullptr;
    int st;
    {
        std::lock_guard<std::mutex> gf(f.mu);
        st = node_of_fh(f, a->file, &n);
    }
    if (st == S_OK) {
        // The encoder needs a buffer of fixed size. One MiB is the limit for a descriptor; when it
        // does not fit, encoding fails and the answer is S_FBIG.
        std::vector<std::uint8_t> buf(1u << 20);
        XDR x;
        xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()), XDR_ENCODE);
        if (xdr_qzp_sd(&x, &a->sd)) {
            // Cuts the buffer to the bytes written before it is stored. Without this each file
            // would keep a full MiB, and the position has to be read before the stream is
            // destroyed.
            buf.resize(xdr_getpos(&x));
            // Replaces the whole descriptor, whatever parts sec_info names.
            m.s.sds[n->fileid] = std::move(buf);
        } else {
            st = S_FBIG;
        }
        xdr_destroy(&x);
    }
    *r = static_cast<nfsstat3>(st);
    return st;
}

// ---- Metadata tags ----

int mdtag_ops(call_ctx &c, QZP_MDTAG_OPS3args *a, QZP_MDTAG_OPS3res *r)
{
    const std::uint32_t op = static_cast<std::uint32_t>(a->mdtag_op);
    const std::string path = rel_path(text_of(a->tag_path));
    c.arg("op", std::to_string(op));
    c.arg("cmd", std::to_string(a->tag_word));
    c.arg("path", text_of(a->tag_path));
    c.arg("tags", std::to_string(a->tagset.tags.tags_len));
    c.arg("key", std::to_string(a->tag_key));
    meta_state &m = meta(*c.srv);
    std::lock_guard<std::mutex> g(m.mu);
    // The request's fields are echoed before any check, so refusals carry them too.
    r->tag_key = a->tag_key;
    r->mdtag_version = a->mdtag_version;
    r->mdtag_op = a->mdtag_op;
    r->tag_word = a->tag_word;
    r->tagset.tagset_version = static_cast<nfsstat3>(1);
    int st = S_OK;
    // A server without the capability answers S_NOTSUPP even for a bad version; after that only
    // version 2 is accepted.
    if (!m.s.mdtag_capable)
        st = S_NOTSUPP;
    else if (static_cast<std::uint32_t>(a->mdtag_version) != 2)
        st = S_INVAL;
    // Tags belong to the trimmed path as text. The namespace is not consulted, so tags can be set
    // on a path that does not exist.
    auto &set = m.s.tags[path];
    const qzp_mdtag *in = a->tagset.tags.tags_val;
    const u_int n_in = a->tagset.tags.tags_len;
    // Holds pointers to records in the set. They stay good because the lock is held to the end,
    // and the operations that fill this list change nothing in the set.
    std::vector<std::pair<std::string, const mdtag_rec *>> out;
    if (st == S_OK) {
        switch (op) {
        case 2:  // set
            for (u_int i = 0; i < n_in; i++) {
                mdtag_rec rec;
                rec.type = static_cast<std::uint32_t>(in[i].tag_type);
                rec.int_value = in[i].tag_int;
                // Type 2 carries its value as a string and type 3 as a blob. For other types the
                // integer alone is kept and rec.bytes stays empty.
                if (rec.type == 2)
                    rec.bytes.assign(in[i].tag_string.tag_string_val,
                                     in[i].tag_string.tag_string_val + in[i].tag_string.tag_string_len);
                else if (rec.type == 3)
                    rec.bytes.assign(in[i].tag_blob.tag_blob_val,
                                     in[i].tag_blob.tag_blob_val + in[i].tag_blob.tag_blob_len);
                // A tag that already exists is replaced whole, and when a request names one twice
                // the last entry counts.
                set[std::string(in[i].tag_name, strnlen(in[i].tag_name, sizeof in[i].tag_name))] = rec;
            }
            break;
        case 1:  // get: the names asked, or all
        case 3:  // list
            if (n_in == 0) {
                for (const auto &[name, rec] : set)
                    out.emplace_back(name, &rec);
            } else {
                // Names that are not set are left out without an error, so a reply can hold fewer
                // tags than were asked for.
                for (u_int i = 0; i < n_in; i++) {
                    std::string name(in[i].tag_name, strnlen(in[i].tag_name, sizeof in[i].tag_name));
                    if (auto it = set.find(name); it != set.end())
                        out.emplace_back(name, &it->second);
                }
            }
            break;
        case 4:  // remove: the names given, or all
            // A request without names clears all tags of the path, and the loop below then has
            // nothing to do.
            if (n_in == 0)
                set.clear();
            for (u_int i = 0; i < n_in; i++)
                set.erase(std::string(in[i].tag_name, strnlen(in[i].tag_name, sizeof in[i].tag_name)));
            break;
        default:
            st = S_INVAL;
        }
    }
    r->status = static_cast<nfsstat3>(st);
    if (st != S_OK) {
        // Missing capability gives 5045, and both a bad version and an unknown operation give
        // 5008. The status alone would not carry this detail.
        r->err.code = st == S_NOTSUPP ? 5045 : 5008;
        std::snprintf(r->err.msg, sizeof r->err.msg, "mdtag operation %u refused", op);
        std::snprintf(r->err.func, sizeof r->err.func, "qzsim_mdtag_ops");
        return st;
    }
    if (!out.empty()) {
        // Zeroed entries end each copied name with a zero byte and leave the string and blob that
        // a type does not use empty.
        auto *v = static_cast<qzp_mdtag *>(std::calloc(out.size(), sizeof(qzp_mdtag)));
        for (std::size_t i = 0; i < out.size(); i++) {
            std::strncpy(v[i].tag_name, out[i].first.c_str(), sizeof v[i].tag_name - 1);
            const mdtag_rec &rec = *out[i].second;
            v[i].tag_type = static_cast<nfsstat3>(rec.type);
            v[i].tag_int = rec.int_value;
            if (rec.type == 2) {
                v[i].tag_string.tag_string_val = dup_array(reinterpret_cast<const char *>(rec.bytes.data()),
                                                           rec.bytes.size());
                v[i].tag_string.tag_string_len = static_cast<u_int>(rec.bytes.size());
            } else if (rec.type == 3) {
                v[i].tag_blob.tag_blob_val = dup_array(rec.bytes.data(), rec.bytes.size());
                v[i].tag_blob.tag_blob_len = static_cast<u_int>(rec.bytes.size());
            }
        }
        r->tagset.tags.tags_val = v;
        r->tagset.tags.tags_len = static_cast<u_int>(out.size());
        // The count is sent beside the length of the array, and the two must agree.
        r->tagset.num_tags = static_cast<std::uint32_t>(out.size());
    }
    // All tags go into one reply, so a client never has to ask for a continuation.
    r->more_data = 0;
    return 0;
}

}  // namespace

// Returns the state by reference without locking it; callers hold its mu while they use the
// settings in s.
meta_state &meta(server &s) { return g_states.of(s); }

// Puts the handlers above into the server's table. Apart from procedures 132 and 161, each is
// added with the lowest protocol version that has it, such as 10 for snapshots.
void register_meta_procs(server &s)
{
    // Comes first, so that a server begins with fresh state, even when an earlier one left an
    // entry behind.
    g_states.reset(s);
    add(s, 87, make<QZP_SNAPSHOT_CREATE3args, QZP_SNAPSHOT_CREATE3res>(
                   "NFSPROC3_QZP_SNAPSHOT_CREATE", xdr_QZP_SNAPSHOT_CREATE3args, xdr_QZP_SNAPSHOT_CREATE3res,
                   snapshot_create),
        10);
    // Expire has the same argument and result types as create, so it uses the same XDR routines;
    // only the handler differs.
    add(s, 88, make<QZP_SNAPSHOT_CREATE3args, QZP_SNAPSHOT_CREATE3res>(
                   "NFSPROC3_QZP_SNAPSHOT_EXPIRE", xdr_QZP_SNAPSHOT_CREATE3args, xdr_QZP_SNAPSHOT_CREATE3res,
                   snapshot_expire),
        10);
    add(s, 89, make<QZP_SNAPSHOT_RENAME3args, QZP_SNAPSHOT_CREATE3res>(
                   "NFSPROC3_QZP_SNAPSHOT_RENAME", xdr_QZP_SNAPSHOT_RENAME3args, xdr_QZP_SNAPSHOT_CREATE3res,
                   snapshot_rename),
        10);
    add(s, 90, make<QZP_SNAPSHOT_LIST3args, QZP_SNAPSHOT_LIST3res>("NFSPROC3_QZP_SNAPSHOT_LIST",
                                                                    xdr_QZP_SNAPSHOT_LIST3args,
                                                                    xdr_QZP_SNAPSHOT_LIST3res, snapshot_list),
        10);
    add(s, 124, make<QZP_GET_TOKEN3args, QZP_GET_TOKEN3res>("NFSPROC3_QZP_GET_TOKEN", xdr_QZP_GET_TOKEN3args,
                                                             xdr_QZP_GET_TOKEN3res, get_token),
        25);
    add(s, 130, make<HA_INFO3args, HA_INFO3res>("NFSPROC3_HA_INFO", xdr_HA_INFO3args, xdr_HA_INFO3res, ha_info), 25);
    // The connect sequence's own attributes of the connection (its
    // settings) answer what this store does not hold.
    procedure xattr = make<FM_OPS_XATTR3args, FM_OPS_XATTR3res>("NFSPROC3_FM_OPS_XATTR", xdr_FM_OPS_XATTR3args,
                                                                xdr_FM_OPS_XATTR3res, fm_ops_xattr);
    procedure before;
    // Looks for a handler already registered under 132, so whoever provides it must register
    // before this function runs. Without one, the new handler stands alone.
    if (s.find_proc(NFS_PROG, NFS_VERS, 132, &before) && before.fn) {
        // Both functions are copied into the lambda, because the local procedure objects are gone
        // when a call arrives.
        auto mine = xattr.fn, theirs = before.fn;
        server *srv = &s;
        xattr.fn = [mine, theirs, srv](call_ctx &c, void *args, void *res) {
            auto *a = static_cast<FM_OPS_XATTR3args *>(args);
            // Only operation 4 reads an attribute of the connection; the others go straight to the
            // handler of this file.
            if (static_cast<std::uint32_t>(a->xattr_op) == 4) {
                meta_state &m = meta(*srv);
                // The lock ends with this block. It must be free before mine runs, since
                // fm_ops_xattr locks the same mutex and std::mutex cannot be locked twice by one
                // thread.
                std::lock_guard<std::mutex> g(m.mu);
                const auto &conn = m.s.xattrs[0];
                if (conn.find(text_of(a->xattr_name)) == conn.end())
                    return theirs(c, args, res);
            }
            return mine(c, args, res);
        };
    }
    // No lowest version is given, so the default of 0 applies.
    add(s, 132, std::move(xattr));
    add(s, 136, make<GET_FILE_TIER3args, GET_FILE_TIER3res>("NFSPROC3_GET_FILE_TIER", xdr_GET_FILE_TIER3args,
                                                             xdr_GET_FILE_TIER3res, file_tier),
        29);
    add(s, 137, make<MARK_FOR_MOVEMENT3args, MARK_FOR_MOVEMENT3res>(
                    "NFSPROC3_MARK_FOR_MOVEMENT", xdr_MARK_FOR_MOVEMENT3args, xdr_MARK_FOR_MOVEMENT3res,
                    mark_for_movement),
        29);
    add(s, 138, make<MOVE_TO_TIER3args, MOVE_TO_TIER3res>("NFSPROC3_MOVE_TO_TIER", xdr_MOVE_TO_TIER3args,
                                                           xdr_MOVE_TO_TIER3res, move_to_tier),
        29);
    add(s, 157, make<QZPGETSD3args, QZPGETSD3res>("NFSPROC3_QZPGETSD", xdr_QZPGETSD3args, xdr_QZPGETSD3res, get_sd),
        34);
    add(s, 158, make<QZPSETSD3args, nfsstat3>("NFSPROC3_QZPSETSD", xdr_QZPSETSD3args, xdr_nfsstat3, set_sd), 34);
    add(s, 161, make<QZP_GET_TAG_LOCATION3args, QZP_GET_TAG_LOCATION3res>(
                    "NFSPROC3_QZP_GET_TAG_LOCATION", xdr_QZP_GET_TAG_LOCATION3args, xdr_QZP_GET_TAG_LOCATION3res,
                    tag_location));
    add(s, 162, make<QZP_MDTAG_OPS3args, QZP_MDTAG_OPS3res>("NFSPROC3_QZP_MDTAG_OPS", xdr_QZP_MDTAG_OPS3args,
                                                             xdr_QZP_MDTAG_OPS3res, mdtag_ops),
        34);
    add(s, 164, make<QZP_GET_RETENTION_INFO3args, QZP_GET_RETENTION_INFO3res>(
                    "NFSPROC3_QZP_GET_RETENTION_INFO", xdr_QZP_GET_RETENTION_INFO3args,
                    xdr_QZP_GET_RETENTION_INFO3res, retention_info),
        36);
    add(s, 165, make<QZP_LOCATION_LOOKUP3args, QZP_LOCATION_LOOKUP3res>(
                    "NFSPROC3_QZP_LOCATION_LOOKUP", xdr_QZP_LOCATION_LOOKUP3args, xdr_QZP_LOCATION_LOOKUP3res,
                    location_lookup),
        42);
    // 2 is the standard SETATTR. The wrapper gets the earlier procedure as inner and calls it, so
    // the standard behaviour is kept.
    s.wrap_proc(2, retention_setattr);
    // The wrapper casts the arguments to SETATTR3args, so a procedure wrapped this way must take
    // that type.
    s.wrap_proc(98, retention_setattr);
}

}  // namespace qzsim
