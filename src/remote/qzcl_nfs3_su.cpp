// Storage units: create, delete, rename and list them and read the
// appliance's stream counts; snapshots of a storage unit (create, expire,
// list, rename); the check that a connection restricted to one storage
// unit acts only on it.
#include <cstdio>
#include <cstring>
#include <string>

#include "auth/qzcl_ksv_auth.h"
#include "remote/qzcl_nfs3_files_call.h"
#include "remote/qzcl_nfs3_meta.h"
#include "remote/qzcl_nfs3_meta_call.h"
#include "remote/qzcl_nfs3_query.h"
#include "remote/qzcl_remote_ops.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

using namespace qzcl_nfs_wrap;

namespace {

// The client core's path operations, used below version 6 and by rename;
// 5045 while no client core is registered.
qz_err_t *core_mkdir(int cd, const char *path, qz_uint32_t mode)
{
    auto f = qzcl_remote_op(&qzcl_remote_core_ops_t::mkdir);
    return f != nullptr ? f(cd, path, mode) : qz_err_absent("qzcl_mkdir");
}

qz_err_t *core_rmdir(int cd, const char *path)
{
    auto f = qzcl_remote_op(&qzcl_remote_core_ops_t::rmdir);
    return f != nullptr ? f(cd, path) : qz_err_absent("qzcl_rmdir");
}

qz_err_t *core_resolve(qzcl_conn **conn, const char *path, qzcl_fh_t *fh)
{
    auto f = qzcl_remote_op(&qzcl_remote_core_ops_t::resolve_pathname);
    return f != nullptr ? f(conn, path, fh) : qz_err_absent("qzcl_resolve_pathname");
}

// The lowest qzr_max_version each operation accepts. Create and delete pass from 4 but use the
// storage-unit procedures only from NFS_SU_MIN, so at 4 and 5 they run as mkdir and rmdir. List
// has no such fallback and therefore starts at 6.
constexpr qz_uint32_t CREATE_MIN = 4, DELETE_MIN = 4, RENAME_MIN = 13, LIST_MIN = 6, COUNTS_MIN = 7;
constexpr qz_uint32_t NFS_SU_MIN = 6;       // below it a storage unit is a directory
// The words are zero-based indexes into w of the stream counts: w[14] is count15 and w[23] is
// ext_count9.
constexpr qz_uint32_t COUNTS_EXT_MIN = 37;  // words 14 and 23
constexpr qz_uint32_t CLIENT_TYPE_RAW = 25; // names used as given
// NFS status numbers. After a reconnect, ST_EXIST can mean that a create or a snapshot rename is
// already done, and ST_NOENT the same for a delete or a storage-unit rename; see already().
constexpr qz_uint32_t ST_NOENT = 2, ST_EXIST = 17, ST_NOSPC = 28;
constexpr int MTYPE_SU_LIST = 93;
constexpr size_t STORAGE_OBJECT_KEEP = 51;  // at most 50 characters

// A format passed to refuse() in place of this one must take the same arguments in the same order:
// a string and then three ints.
const char kVersionFmt[] =
    "%s: Incompatible Version. QZOS Stravo RPC Version [Min: %d, Max %d],Minimum Version Supported [%d]";

// Indexed directly by kind, so the order of the rows matters, and row 0 doubles as the answer for
// an unknown kind. If QZCL_SU_KINDS grows without new names here, the added rows are empty
// strings.
const char kKindNames[QZCL_SU_KINDS][24] = {
    "SU_UNKNOWN", "SU_APP_01", "SU_APP_02", "SU_APP_03", "SU_APP_04", "SU_APP_05", "SU_APP_06",
    "SU_APP_07",  "SU_APP_08", "SU_APP_09", "SU_APP_10", "SU_APP_11", "SU_APP_12", "SU_APP_13",
    "SU_APP_14",  "SU_APP_15", "SU_APP_16", "SU_APP_17", "SU_APP_18", "SU_APP_19", "SU_APP_20",
    "SU_APP_21",  "SU_APP_22", "SU_APP_23", "SU_APP_24", "SU_APP_25", "SU_APP_26", "SU_SPARE_0",
};


// The gate's refusal with the Part's wording and level.
qz_err_t *refuse(const char *label, qz_uint32_t have, qz_uint32_t min, int level, qz_errno_t code, bool log = true,
                 const char *fmt = kVersionFmt)
{
    // Only the log line carries the label and the version numbers; the returned error has just the
    // short text. With log set to false the refusal therefore leaves no trace of which version was
    // found.
    if (log)
        qz_log(QZ_MOD, level, nullptr, fmt, label, 1, static_cast<int>(have), static_cast<int>(min));
    return qz_err_fmt(code, "Incompatible Version");
}

// Gives the warning twice: through the log_qzr operation, if one is registered, and in any case to
// the client's own log. It returns nothing, so a deprecated call still goes ahead. The first text
// is cut at 255 characters by the buffer.
void deprecated(qzcl_conn *c, const char *func, const char *api)
{
    if (auto log = qzcl_remote_op(&qzcl_remote_core_ops_t::log_qzr); log != nullptr) {
        char text[256];
        std::snprintf(text, sizeof text, "%s(): Deprecated API %s is used by client", func, api);
        log(c, 0, QZ_LOG_WARNING, text);
    }
    qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s(): Deprecated API %s is used by client", func, api);
}

// The "already done" rule: the status a repeated request gets, after the
// engine reconnected during the call.
bool already(qz_uint32_t status, qz_uint32_t done_status, qz_uint64_t gen_before, qzcl_conn **conn)
{
    // Both conditions are needed. With a generation of 3 before the call and 4 after it, ST_EXIST
    // on a create is taken to come from the request's own first sending, and counts as success.
    // With 3 before and after, the same status is a genuine conflict and stays an error.
    qzcl_nfs_conn_t *nc = nc_of(conn);
    return status == done_status && nc != nullptr && nc->reconnect_gen > gen_before;
}

// The storage-unit name for the wire: the protocol takes char *.
qz_err_t *su_call(qzcl_conn **conn, enum clnt_stat (*stub)(QZP_CREATE_STU3args *, QZP_CREATE_STU3res *, CLIENT *),
                  const char *name, qz_uint32_t kind, const char *log_name, qz_uint32_t proc, qz_uint32_t *status,
                  qz_uint64_t *gen)
{
    // Shared by create and delete, which have the same argument and reply types and differ in
    // stub, log name and procedure number. It uses nc_of(conn) without a test, so the caller must
    // have checked it.
    QZP_CREATE_STU3args args{};
    args.su_name = text_in(name);
    // Only the low 8 bits of kind are sent: 4 goes out as 4, while 260 would go out as 4 too.
    args.su_flag = static_cast<qz_uint8_t>(kind);
    reply<QZP_CREATE_STU3res> r(cat_xdrproc(xdr_QZP_CREATE_STU3res));
    *gen = nc_of(conn)->reconnect_gen;
    // The generation is stored before this call on purpose. Read afterwards, it would already
    // include a reconnect made during the call, and already() could never see a difference.
    if (qz_err_t *e = call(conn, stub, &args, &r, log_name, proc))
        return e;
    *status = word(r.res.status);
    // A null return means only that a reply arrived. Whether the operation worked is in *status,
    // which is left unset when the call itself fails.
    return nullptr;
}

}  // namespace

// Never returns null: any kind of QZCL_SU_KINDS or more gives row 0, so the result can go straight
// into a %s.
const char *qzcl_su_kind_name(qz_uint32_t kind) { return kKindNames[kind < QZCL_SU_KINDS ? kind : 0]; }

// Returns 1 when the connection may act on su_name and 0 when it may not, null arguments included.
// A connection without a saved storage object is unrestricted and passes every name. On a
// restricted one the cleaned name must equal the saved one exactly, so an empty name always fails
// there; create and list pass "" to ask whether the connection is restricted at all.
int qzcl_nfs_validate_su_name(qzcl_conn *conn, const char *su_name)
{
    if (conn == nullptr || su_name == nullptr)
        return 0;
    const qzcl_nfs_conn_t *nc = qzcl_nfs_of(conn);
    const char *object = nc->saved_auth.storage_object;
    if (object[0] == '\0')
        return 1;
    char prepared[1025];
    // With CLIENT_TYPE_RAW the name is compared as it stands, so "/su1" does not match "su1". For
    // other client types the slashes at both ends are dropped first, and "/su1" does match.
    if (su_name[0] == '\0')
        prepared[0] = '\0';
    else if (nc->saved_auth.cred.client_type == CLIENT_TYPE_RAW)
        qz_safe_strncpy(prepared, su_name, sizeof prepared);
    else {
        // Leading and trailing slashes go; a name too long for the buffer
        // cannot equal a storage object of 51 characters anyway.
        const char *s = su_name;
        while (*s == '/')
            s++;
        // For "//su1/" the loop above leaves s at "su1/", so n starts at 4 and the trailing slash
        // brings it to 3. Slashes inside the name stay, so "su1/dir" does not match "su1"; a
        // caller holding a path uses qzcl_nfs_check_su_of_path.
        size_t n = qz_strnlen(s, sizeof prepared);
        while (n > 0 && s[n - 1] == '/')
            n--;
        // The bounded length can be 1,025, the full buffer size. Cutting it to 1,024 keeps a byte
        // for the terminator written below.
        if (n >= sizeof prepared)
            n = sizeof prepared - 1;
        std::memcpy(prepared, s, n);
        prepared[n] = '\0';
    }
    // strcmp needs a terminated string, so the saved name is first shown to end inside its array.
    // One that fills the array without a terminator matches nothing and the request is refused.
    if (qz_strnlen(object, sizeof nc->saved_auth.storage_object) < sizeof nc->saved_auth.storage_object &&
        std::strcmp(prepared, object) == 0)
        return 1;
    // The saved name is printed with an explicit maximum length because this point is also reached
    // when it has no terminator.
    qz_log(QZ_MOD, QZ_LOG_ERR, nullptr,
           "Error: storage-unit validation failed for original SU [%s] - cleaned SU [%s] - connection restricted for "
           "[%.*s]",
           su_name, prepared, static_cast<int>(sizeof nc->saved_auth.storage_object), object);
    return 0;
}

// ---- Procedure wrappers ----

qz_err_t *qzcl_nfs_create_su(qzcl_conn **conn, const char *name, qz_uint32_t kind)
{
    // This test must come before su_call, which reads the reconnect generation through nc_of(conn)
    // unchecked.
    if (nc_of(conn) == nullptr || name == nullptr)
        return no_conn(__func__);
    qz_uint32_t st = 0;
    qz_uint64_t gen = 0;
    if (qz_err_t *e = su_call(conn, nfsproc3_qzp_create_stu_3, name, kind, "CREATE_SU", NFSPROC3_QZP_CREATE_STU, &st,
                              &gen))
        return e;
    if (st == 0)
        return nullptr;
    // The unit exists because an earlier sending of this same request made it, so the caller gets
    // success. Without a reconnect ST_EXIST falls through to the general error at the end.
    if (already(st, ST_EXIST, gen, conn)) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Already created the Storage Unit [%s]", name);
        return nullptr;
    }
    // Lack of space gets its own text because a full appliance and an exceeded count share this
    // one status. The error is still built from st, like the general one below.
    if (st == ST_NOSPC) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr,
               "No space available. QZR is full or combined Kelmo and SU_Count is exceeded, for [%s]", name);
        return qzcl_nfs_err_fmt(st, "Create Storage Unit failed, no space available. QZR is full or combined Kelmo "
                                    "and SU_Count is exceeded, for [%s]",
                                name);
    }
    return qzcl_nfs_err_fmt(st, "Create Storage Unit failed");
}

qz_err_t *qzcl_nfs_delete_su(qzcl_conn **conn, const char *name, qz_uint32_t kind)
{
    if (nc_of(conn) == nullptr || name == nullptr)
        return no_conn(__func__);
    qz_uint32_t st = 0;
    qz_uint64_t gen = 0;
    if (qz_err_t *e = su_call(conn, nfsproc3_qzp_delete_stu_3, name, kind, "DELETE_SU", NFSPROC3_QZP_DELETE_STU, &st,
                              &gen))
        return e;
    if (st == 0)
        return nullptr;
    // A unit that is gone after a reconnect counts as deleted by the first sending; gone without a
    // reconnect is reported as an error.
    if (already(st, ST_NOENT, gen, conn)) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Already deleted the Storage Unit [%s]", name);
        return nullptr;
    }
    return qzcl_nfs_err_fmt(st, "Delete Storage Unit failed");
}

qz_err_t *qzcl_nfs_rename_su(qzcl_conn **conn, const char *name, const char *new_name)
{
    if (nc_of(conn) == nullptr || name == nullptr || new_name == nullptr)
        return no_conn(__func__);
    QZP_RENAME_STU3args args{};
    args.su_name = text_in(name);
    args.new_su_name = text_in(new_name);
    // The rename reply has the same type as the create reply, but the arguments differ, so su_call
    // cannot be used and its steps are repeated here.
    reply<QZP_CREATE_STU3res> r(cat_xdrproc(xdr_QZP_CREATE_STU3res));
    // Taken before the call, for the same reason as in su_call.
    const qz_uint64_t gen = nc_of(conn)->reconnect_gen;
    if (qz_err_t *e = call(conn, nfsproc3_qzp_rename_stu_3, &args, &r, "RENAME_SU", NFSPROC3_QZP_RENAME_STU))
        return e;
    const qz_uint32_t st = word(r.res.status);
    if (st != 0) {
        // After a reconnect, a missing old name is read as the first sending having already
        // renamed it. That case goes on to the update below instead of returning, because the
        // saved name has to follow the rename there too.
        if (!already(st, ST_NOENT, gen, conn))
            return qzcl_nfs_err_fmt(st, "Rename Storage Unit failed");
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Already renamed the Storage Unit [%s] to [%s]", name, new_name);
    }
    // A restricted connection must follow its unit. If it is bound to "a" and "a" becomes "b",
    // leaving the saved name alone would make every later check refuse "b". An empty saved name
    // must stay empty, since filling it would turn an unrestricted connection into a restricted
    // one.
    qzcl_nfs_saved_auth_t &sa = nc_of(conn)->saved_auth;
    if (sa.storage_object[0] != '\0')
        qz_safe_strncpy(sa.storage_object, new_name, STORAGE_OBJECT_KEEP);
    return nullptr;
}

// On success the entries array belongs to the caller through the list. The list is emptied before
// anything is sent, so a failed call leaves a count of 0 and null entries, not old contents.
qz_err_t *qzcl_nfs_get_storage_units(qzcl_conn **conn, qz_uint32_t kind, qzcl_su_list_t *list)
{
    if (nc_of(conn) == nullptr || list == nullptr)
        return no_conn(__func__);
    *list = qzcl_su_list_t{};
    QZP_LIST_STU3args args{};
    args.list_flag = static_cast<qz_uint8_t>(kind);
    reply<QZP_LIST_STU3res> r(cat_xdrproc(xdr_QZP_LIST_STU3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_list_stu_3, &args, &r, "LIST_SU", NFSPROC3_QZP_LIST_STU))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "List Storage Units failed");
    const qz_uint32_t n = r.res.su_names.su_names_len;
    // No units is a success: count stays 0 and entries stays null, so callers must go by the count
    // and not expect an array.
    if (n == 0)
        return nullptr;
    // Used only for the log line; the allocation takes the count and the element size separately.
    const size_t bytes = static_cast<size_t>(n) * sizeof(qzcl_su_entry_t);
    auto *entries = static_cast<qzcl_su_entry_t *>(_qz_calloc_pc(n, sizeof(qzcl_su_entry_t), __FILE__, __LINE__,
                                                                  __func__, MTYPE_SU_LIST, 0));
    if (entries == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "Failed to allocate memory");
    qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr,
           "%s(): alloced %ld bytes of memory for storage unit list structure qzcl_su_list_t", __func__,
           static_cast<long>(bytes));
    // The names are copied into the new array because r is local and ends with this function. A
    // null name in the reply becomes an empty string, and a long one is cut to the size of the
    // entry.
    for (qz_uint32_t i = 0; i < n; i++) {
        const char *s = r.res.su_names.su_names_val[i];
        qz_safe_strncpy(entries[i].name, s != nullptr ? s : "", sizeof entries[i].name);
    }
    // The list is filled in only now, when every entry is complete, so the caller never sees a
    // count without its entries.
    list->count = n;
    list->entries = entries;
    return nullptr;
}

qz_err_t *qzcl_nfs_get_stream_counts(qzcl_conn **conn, qzcl_stream_counts_t *counts)
{
    qzcl_nfs_conn_t *nc = nc_of(conn);
    if (nc == nullptr || counts == nullptr)
        return no_conn(__func__);
    *counts = qzcl_stream_counts_t{};
    reply<QZP_STREAM_COUNTS3res> r(cat_xdrproc(xdr_QZP_STREAM_COUNTS3res));
    // The procedure has no arguments, hence the nullptr where the others pass their argument
    // record.
    qz_err_t *e = qzcl_do_nfs_proc(conn, qzcl_nfs_stub(nfsproc3_qzp_stream_counts_3), nullptr, &r.stat, &r.res, 0,
                                   "STREAM_COUNTS", NFSPROC3_QZP_STREAM_COUNTS);
    if (e != nullptr)
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "get stream counts failed");
    const qzp_stream_counts &c = r.res.counts;
    const qzp_stream_counts_ext &x = r.res.counts_ext;
    // Lays 15 base counts and 9 extended ones out as 24 consecutive words: count1 to count15 land
    // in w[0] to w[14], ext_count1 to ext_count9 in w[15] to w[23]. Callers depend on these
    // positions, so the order must not change.
    const qz_uint32_t w[QZCL_STREAM_COUNT_WORDS] = {
        c.count1,      c.count2,      c.count3,      c.count4,      c.count5,      c.count6,
        c.count7,      c.count8,      c.count9,      c.count10,     c.count11,     c.count12,
        c.count13,     c.count14,     c.count15,     x.ext_count1,  x.ext_count2,  x.ext_count3,
        x.ext_count4,  x.ext_count5,  x.ext_count6,  x.ext_count7,  x.ext_count8,  x.ext_count9};
    std::memcpy(counts->w, w, sizeof w);
    // Below version 37 these two words are overwritten whatever the reply held: w[14] becomes all
    // ones and w[23] becomes 0. At 37 and above the received values stay.
    if (nc_of(conn)->qzr_max_version < COUNTS_EXT_MIN) {
        counts->w[14] = 0xFFFFFFFFu;
        counts->w[23] = 0;
    }
    return nullptr;
}

// ---- Client operations ----

qz_err_t *qzcl_qzp_create_su(int cd, const char *name, qz_uint32_t kind)
{
    // The pin lasts until the function returns. Its error has to be tested before p.nc() or p.c is
    // used, and every client operation below starts the same way.
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (name == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): missing storage-unit name", __func__);
    const qz_uint32_t v = p.nc()->qzr_max_version;
    if (v < CREATE_MIN)
        return refuse("Create Storage Unit", v, CREATE_MIN, QZ_LOG_INFO, QZ_ERR_INVALID_ARG);
    // Checking the empty name passes only on an unrestricted connection. A restricted one may not
    // create any unit, not even one with its own saved name.
    if (!qzcl_nfs_validate_su_name(p.c, ""))
        return qz_err_fmt(5075, "Storage-unit creation not allowed on a V4 connection with SU name");
    deprecated(p.c, __func__, "qzp_create_storage_unit");
    // At version 5 this makes a directory with mode 0744 and kind is not sent, though the log line
    // below still names it. From version 6 on the create procedure carries both name and kind.
    qz_err_t *err = v >= NFS_SU_MIN ? qzcl_nfs_create_su(&p.c, name, kind) : core_mkdir(cd, name, 0744);
    if (err == nullptr)
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Created storage unit [%s] of type [%s]", name, qzcl_su_kind_name(kind));
    return err;
}

qz_err_t *qzcl_qzp_delete_su(int cd, const char *name, qz_uint32_t kind)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (name == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): missing storage-unit name", __func__);
    const qz_uint32_t v = p.nc()->qzr_max_version;
    // The separate format differs from the default only in the missing space before the last
    // bracket.
    if (v < DELETE_MIN)
        return refuse("Delete Storage Unit", v, DELETE_MIN, QZ_LOG_INFO, QZ_ERR_INVALID_ARG, true,
                      "%s: Incompatible Version. QZOS Stravo RPC Version [Min: %d, Max %d],Minimum Version "
                      "Supported[%d]");
    // Unlike create, this checks the name itself, so a restricted connection may delete its own
    // unit but no other.
    if (!qzcl_nfs_validate_su_name(p.c, name))
        return qz_err_fmt(5075, "Storage-unit delete for [%s] not allowed on a connection restricted to another SU",
                          name);
    deprecated(p.c, __func__, "qzp_delete_storage_unit");
    // The same split as in create: rmdir at versions 4 and 5, the storage-unit procedure from 6
    // on.
    qz_err_t *err = v >= NFS_SU_MIN ? qzcl_nfs_delete_su(&p.c, name, kind) : core_rmdir(cd, name);
    if (err == nullptr)
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Deleted storage unit [%s] of type [%s]", name, qzcl_su_kind_name(kind));
    return err;
}

qz_err_t *qzcl_qzp_rename_su(int cd, const char *name, const char *new_name)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (name == nullptr || new_name == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): missing storage-unit name", __func__);
    const qz_uint32_t v = p.nc()->qzr_max_version;
    // This refusal returns QZ_ERR_NOT_SUPPORTED, whereas create, delete, list and stream counts
    // return QZ_ERR_INVALID_ARG for a version that is too low. A caller that looks for version
    // refusals has to know both.
    if (v < RENAME_MIN)
        return refuse("Rename Storage Unit", v, RENAME_MIN, QZ_LOG_INFO, QZ_ERR_NOT_SUPPORTED);
    if (!qzcl_nfs_validate_su_name(p.c, name))
        return qz_err_fmt(5075, "Storage-unit rename for [%s] not allowed on a connection restricted to another SU",
                          name);
    qzcl_fh_t fh{};
    // The old name must resolve before the new one is tried. Both lookups serve only as existence
    // tests: the second overwrites fh, and the rename itself goes by name.
    if (qz_err_t *e = core_resolve(&p.c, name, &fh))
        return e;
    qz_err_t *exists = core_resolve(&p.c, new_name, &fh);
    if (exists == nullptr) {
        // Renaming onto a storage unit that exists would lose one of them:
        // refused, and nothing is sent.
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s()%d: new storage-unit name [%s] exists", __func__, __LINE__,
               new_name);
        return qz_err_fmt(QZ_ERR_EXIST, "new storage-unit name [%s] exists", new_name);
    }
    // Besides sending the request, this moves a restricted connection's saved name to new_name, so
    // the connection keeps access to the unit.
    qz_err_t *err = qzcl_nfs_rename_su(&p.c, name, new_name);
    if (err == nullptr)
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Renamed storage unit [%s] to [%s]", name, new_name);
    return err;
}

qz_err_t *qzcl_qzp_get_su(int cd, qz_uint32_t kind, qzcl_su_list_t *list)
{
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (list == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): missing list", __func__);
    *list = qzcl_su_list_t{};
    const qz_uint32_t v = p.nc()->qzr_max_version;
    // Refused without a log line. The list has already been emptied above, so the caller finds no
    // entries.
    if (v < LIST_MIN)
        return refuse("List Storage Units", v, LIST_MIN, QZ_LOG_INFO, QZ_ERR_INVALID_ARG, false);
    // A list would show units other than the connection's own, so as with create the empty name
    // lets only unrestricted connections through.
    if (!qzcl_nfs_validate_su_name(p.c, ""))
        return qz_err_fmt(5075, "Getting storage-unit list not allowed");
    // Kind 4 is the one kind listed without the deprecation warning.
    if (kind != 4)
        deprecated(p.c, __func__, "qzp_get_storage_units_list");
    qz_err_t *err = qzcl_nfs_get_storage_units(&p.c, kind, list);
    if (err == nullptr)
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Got storage units list of type [%s]", qzcl_su_kind_name(kind));
    return err;
}

qz_err_t *qzcl_qzp_get_stream_counts(int cd, qzcl_stream_counts_t *counts)
{
    // Pinned: the slot must not close under the call.
    qzcl_remote_pin p(cd);
    if (p.err != nullptr)
        return p.err;
    if (counts == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): missing record", __func__);
    *counts = qzcl_stream_counts_t{};
    const qz_uint32_t v = p.nc()->qzr_max_version;
    // Also refused without a log line; the record has been zeroed by then, so no earlier counts
    // remain in it.
    if (v < COUNTS_MIN)
        return refuse("get stream counts", v, COUNTS_MIN, QZ_LOG_INFO, QZ_ERR_INVALID_ARG, false);
    return qzcl_nfs_get_stream_counts(&p.c, counts);
}

// The storage unit a path names is its first component.
qz_err_t *qzcl_nfs_check_su_of_path(qzcl_conn *conn, const char *path, const char *what)
{
    if (conn == nullptr || path == nullptr)
        return no_conn(__func__);
    // For "/su1/dir/f" s moves to "su1/dir/f", the next slash gives n = 3, and "su1" is checked. A
    // path without a further slash is taken whole. For "/" the component is empty, which only an
    // unrestricted connection passes.
    const char *s = path;
    while (*s == '/')
        s++;
    const char *end = std::strchr(s, '/');
    const size_t n = end != nullptr ? static_cast<size_t>(end - s) : std::strlen(s);
    char su[1025];
    // A component of 1,025 characters or more is cut to 1,024 so that the terminator fits in the
    // buffer.
    const size_t keep = n < sizeof su ? n : sizeof su - 1;
    std::memcpy(su, s, keep);
    su[keep] = '\0';
    if (qzcl_nfs_validate_su_name(conn, su))
        return nullptr;
    return qz_err_fmt(5075, "%s for [%s] not allowed on a connection restricted to another SU", what, su);
}

// ---- Snapshots ----

namespace {

constexpr qz_uint32_t SNAP_MIN = 10;
// A listed name is kept whole up to the 50 characters a create accepts.
constexpr size_t SNAP_NAME_KEEP = 51;  // at most 50 characters
// The size includes the terminator, so it is one more than the longest path.
constexpr size_t SNAP_PATH_MAX = 1024; // at most 1,023 characters
// Separate bits, joined with |; the lookups below pass 1, 2 or 3.
constexpr qz_uint32_t RESOLVE_NOCACHE = 1, RESOLVE_REFERRAL = 2;

using qzcl_meta::resolve_flags;

// The client's fully qualified name the snapshot procedures carry.
std::string client_host()
{
    // Failure to get the name is not an error: the buffer is reset, in case it was partly written,
    // and the snapshot request goes out with an empty host text.
    char name[1025] = "";
    if (qzcl_nfs_get_full_host_name(name, sizeof name) != nullptr)
        name[0] = '\0';
    return name;
}

// "<su>/.snapshot/<name>", none when it does not fit.
bool snap_path(char (&out)[SNAP_PATH_MAX], const char *su, const char *snap)
{
    // snprintf returns the length the whole text needs without its terminator, even when it cuts
    // the output. A length of 1,023 therefore fits and 1,024 does not. For "su1" and "daily" the
    // result is "su1/.snapshot/daily".
    const int n = std::snprintf(out, sizeof out, "%s/.snapshot/%s", su, snap);
    return n >= 0 && static_cast<size_t>(n) < sizeof out;
}

// Pin, gate and restriction of every snapshot operation.
qz_err_t *snap_enter(qzcl_remote_pin &p, const char *func, const char *label, const char *su, const char *snap)
{
    // The pin is made by the caller and passed by reference, so it outlives this function and
    // covers the rest of the operation. The message names the caller through func.
    if (p.err != nullptr) {
        qz_log(QZ_MOD, QZ_LOG_ERR, nullptr, "%s()%d: qzcl_get_conn failed, err: %d[%s]", func, __LINE__,
               static_cast<int>(qz_errno(p.err)), qz_errstr(p.err));
        return p.err;
    }
    const qz_uint32_t v = p.nc()->qzr_max_version;
    // Snapshot refusals are logged as warnings, one level above the storage-unit refusals, and
    // give QZ_ERR_NOT_SUPPORTED.
    if (v < SNAP_MIN)
        return refuse(label, v, SNAP_MIN, QZ_LOG_WARNING, QZ_ERR_NOT_SUPPORTED);
    // Only null counts as missing. The list operation has no snapshot name and passes "" to get
    // through here.
    if (su == nullptr || snap == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): missing storage-unit or snapshot name", func);
    if (!qzcl_nfs_validate_su_name(p.c, su))
        return qz_err_fmt(5075, "Snapshot operation for [%s] not allowed on a connection restricted to another SU",
                          su);
    return nullptr;
}

// Every lookup failure is logged with the same text, but the lookup's own error is returned, so
// the cause is to be read from the error and not from the log line.
qz_err_t *su_exists(qzcl_conn **conn, const char *func, const char *su, qz_uint32_t flags, qzcl_fh_t *fh)
{
    qz_err_t *e = resolve_flags(conn, su, flags, fh);
    if (e != nullptr)
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s()%d: storage unit [%s] does not exist", func, __LINE__, su);
    return e;
}

// Shared by create and expire, which send the same record. As with su_call, the caller checks
// nc_of(conn) first, and a null return says only that a reply came.
qz_err_t *snap_call(qzcl_conn **conn, enum clnt_stat (*stub)(QZP_SNAPSHOT_CREATE3args *, QZP_SNAPSHOT_CREATE3res *,
                                                             CLIENT *),
                    const char *su, qz_uint32_t kind, const char *snap, qz_int64_t retention, const char *log_name,
                    qz_uint32_t proc, qz_uint32_t *status, qz_uint64_t *gen)
{
    // Kept in a named local so that the pointer from c_str() stays valid until the call has
    // returned.
    const std::string host = client_host();
    QZP_SNAPSHOT_CREATE3args a{};
    a.su_name = text_in(su);
    a.snap_word1 = kind;
    a.snap_name = text_in(snap);
    a.snap_retention = retention;
    a.snap_text = text_in(host.c_str());
    reply<QZP_SNAPSHOT_CREATE3res> r(cat_xdrproc(xdr_QZP_SNAPSHOT_CREATE3res));
    *gen = nc_of(conn)->reconnect_gen;
    if (qz_err_t *e = call(conn, stub, &a, &r, log_name, proc))
        return e;
    *status = word(r.res.status);
    return nullptr;
}

}  // namespace

qz_err_t *qzcl_nfs_snapshot_create(qzcl_conn **conn, const char *su, qz_uint32_t kind, const char *snapshot,
                                   qz_int64_t retention)
{
    if (nc_of(conn) == nullptr || su == nullptr || snapshot == nullptr)
        return no_conn(__func__);
    qz_uint32_t st = 0;
    qz_uint64_t gen = 0;
    if (qz_err_t *e = snap_call(conn, nfsproc3_qzp_snapshot_create_3, su, kind, snapshot, retention,
                                "SNAPSHOT_CREATE", NFSPROC3_QZP_SNAPSHOT_CREATE, &st, &gen))
        return e;
    if (st == 0)
        return nullptr;
    // After a reconnect, an existing snapshot is taken as the work of the first sending.
    if (already(st, ST_EXIST, gen, conn)) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Already created the snapshot [%s] on Storage Unit [%s]", snapshot, su);
        return nullptr;
    }
    return qzcl_nfs_err_fmt(st, "Create snapshot [%s] on Storage Unit [%s] failed", snapshot, su);
}

qz_err_t *qzcl_nfs_snapshot_expire(qzcl_conn **conn, const char *su, qz_uint32_t kind, const char *snapshot,
                                   qz_int64_t retention)
{
    if (nc_of(conn) == nullptr || su == nullptr || snapshot == nullptr)
        return no_conn(__func__);
    qz_uint32_t st = 0;
    qz_uint64_t gen = 0;
    if (qz_err_t *e = snap_call(conn, nfsproc3_qzp_snapshot_expire_3, su, kind, snapshot, retention,
                                "SNAPSHOT_EXPIRE", NFSPROC3_QZP_SNAPSHOT_EXPIRE, &st, &gen))
        return e;
    // No status counts as already done here: anything but 0 is an error, with or without a
    // reconnect. gen is there only because snap_call fills it.
    if (st == 0)
        return nullptr;
    return qzcl_nfs_err_fmt(st, "Update retention of snapshot [%s] on Storage Unit [%s] failed", snapshot, su);
}

qz_err_t *qzcl_nfs_snapshot_rename(qzcl_conn **conn, const char *su, qz_uint32_t kind, const char *snapshot,
                                   const char *new_snapshot)
{
    if (nc_of(conn) == nullptr || su == nullptr || snapshot == nullptr || new_snapshot == nullptr)
        return no_conn(__func__);
    const std::string host = client_host();
    QZP_SNAPSHOT_RENAME3args a{};
    a.su_name = text_in(su);
    a.snap_word1 = kind;
    a.snap_name = text_in(snapshot);
    a.new_snap_name = text_in(new_snapshot);
    a.snap_text = text_in(host.c_str());
    reply<QZP_SNAPSHOT_CREATE3res> r(cat_xdrproc(xdr_QZP_SNAPSHOT_CREATE3res));
    const qz_uint64_t gen = nc_of(conn)->reconnect_gen;
    if (qz_err_t *e = call(conn, nfsproc3_qzp_snapshot_rename_3, &a, &r, "SNAPSHOT_RENAME",
                           NFSPROC3_QZP_SNAPSHOT_RENAME))
        return e;
    const qz_uint32_t st = word(r.res.status);
    if (st == 0)
        return nullptr;
    // ST_EXIST is the status accepted after a reconnect here, while the storage-unit rename tests
    // for ST_NOENT.
    if (already(st, ST_EXIST, gen, conn)) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Already renamed the snapshot [%s] to snapshot [%s] on Storage Unit [%s]",
               snapshot, new_snapshot, su);
        return nullptr;
    }
    return qzcl_nfs_err_fmt(st, "Rename snapshot [%s] to snapshot [%s] on Storage Unit [%s] failed", snapshot,
                            new_snapshot, su);
}

qz_err_t *qzcl_nfs_snapshot_list(qzcl_conn **conn, const char *su, qz_uint32_t kind, qzcl_snapshot_list_t *list)
{
    if (nc_of(conn) == nullptr || su == nullptr || list == nullptr)
        return no_conn(__func__);
    // Cleared before the call so that any later failure leaves no stale pointer. list_value2 and
    // list_value3 are written only on success.
    list->count = 0;
    list->entries = nullptr;
    const std::string host = client_host();
    QZP_SNAPSHOT_LIST3args a{};
    a.su_name = text_in(su);
    a.snap_word1 = kind;
    // In the list request this field carries the client's host name; no snapshot name is sent.
    a.snap_name = text_in(host.c_str());
    reply<QZP_SNAPSHOT_LIST3res> r(cat_xdrproc(xdr_QZP_SNAPSHOT_LIST3res));
    if (qz_err_t *e = call(conn, nfsproc3_qzp_snapshot_list_3, &a, &r, "SNAPSHOT_LIST", NFSPROC3_QZP_SNAPSHOT_LIST))
        return e;
    if (r.res.status != NFS3_OK)
        return qzcl_nfs_err_fmt(word(r.res.status), "Get snapshot list on Storage Unit [%s] failed", su);
    const qz_uint32_t n = r.res.snapshots.snapshots_len;
    // Without snapshots the array stays null, but the two list values at the end are still filled
    // in and the result is success.
    if (n != 0) {
        const size_t bytes = static_cast<size_t>(n) * sizeof(qzcl_snapshot_entry_t);
        auto *entries = static_cast<qzcl_snapshot_entry_t *>(
            _qz_calloc_pc(n, sizeof(qzcl_snapshot_entry_t), __FILE__, __LINE__, __func__, MTYPE_SU_LIST, 0));
        if (entries == nullptr)
            return qz_err_fmt(QZ_ERR_NOMEM, "GET snapshot list: Failed to allocate memory");
        qz_log(QZ_MOD, QZ_LOG_DEBUG, nullptr,
               "%s(): alloced %ld bytes of memory for snapshot list structure qzcl_snapshot_list_t on storage unit %s",
               __func__, static_cast<long>(bytes), su);
        for (qz_uint32_t i = 0; i < n; i++) {
            const qzp_snapshot_entry &e = r.res.snapshots.snapshots_val[i];
            qz_safe_strncpy(entries[i].name, e.snap_name != nullptr ? e.snap_name : "", SNAP_NAME_KEEP);
            entries[i].snap_value = e.snap_value;
            entries[i].snap_time1 = e.snap_time1;
            entries[i].snap_time2 = e.snap_time2;
            entries[i].snap_word = e.snap_word;
        }
        list->count = n;
        list->entries = entries;
    }
    list->list_value2 = r.res.list_value2;
    list->list_value3 = r.res.list_value3;
    return nullptr;
}

// The descriptor comes by pointer because a redirect can move the work to another connection; *cd
// then holds the new descriptor, and the caller must go on with that one.
qz_err_t *qzcl_qzp_snapshot_create_ext(qz_int32_t *cd, const char *su, qz_uint32_t kind, const char *snapshot,
                                       qz_int64_t retention)
{
    if (cd == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): missing descriptor", __func__);
    qzcl_remote_pin p(*cd);
    if (qz_err_t *e = snap_enter(p, __func__, "Snapshot create", su, snapshot))
        return e;
    qzcl_fh_t fh{};
    if (qz_err_t *e = su_exists(&p.c, __func__, su, RESOLVE_NOCACHE | RESOLVE_REFERRAL, &fh))
        return e;
    char path[SNAP_PATH_MAX];
    if (!snap_path(path, su, snapshot))
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "snapshot path of [%s] too long", snapshot);
    qzcl_fh_t sfh{};
    // Here a successful lookup is the failure case: the name is taken, and nothing is sent.
    if (resolve_flags(&p.c, path, RESOLVE_NOCACHE | RESOLVE_REFERRAL, &sfh) == nullptr) {
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s()%d: snapshot [%s] already exists", __func__, __LINE__, snapshot);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "snapshot [%s] already exists", snapshot);
    }
    if ((p.nc()->server_flags & SCALE_OUT) != 0) {
        auto redirect = qzcl_remote_op(&qzcl_remote_core_ops_t::referral_redirect);
        // If no redirect operation is registered, or it returns an error, the create goes ahead on
        // the current connection.
        if (redirect != nullptr && redirect(&p.c, &fh, su) == nullptr) {
            *cd = p.nc()->cd;
            // The unit is looked up again through the connection the redirect left in p.c. *cd has
            // already been changed by then, so the caller has the new descriptor even if this
            // check fails.
            if (qz_err_t *e = su_exists(&p.c, __func__, su, RESOLVE_NOCACHE | RESOLVE_REFERRAL, &fh))
                return e;
        }
    }
    qz_err_t *err = qzcl_nfs_snapshot_create(&p.c, su, kind, snapshot, retention);
    if (err != nullptr)
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr,
               "qzcl_nfs_snapshot_create: FAILED snapshot [%s] on storage unit [%s] of type [%s], err=[%d]%s",
               snapshot, su, qzcl_su_kind_name(kind), static_cast<int>(qz_errno(err)), qz_errstr(err));
    else
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Created snapshot [%s] on storage unit [%s] of type [%s]", snapshot, su,
               qzcl_su_kind_name(kind));
    return err;
}

qz_err_t *qzcl_qzp_snapshot_expire(qz_int32_t cd, const char *su, qz_uint32_t kind, const char *snapshot,
                                   qz_int64_t retention)
{
    qzcl_remote_pin p(cd);
    if (qz_err_t *e = snap_enter(p, __func__, "Snapshot expire", su, snapshot))
        return e;
    qzcl_fh_t fh{};
    // Only the unit is looked up beforehand; the snapshot name goes into the request unchecked.
    if (qz_err_t *e = su_exists(&p.c, __func__, su, RESOLVE_REFERRAL, &fh))
        return e;
    qz_err_t *err = qzcl_nfs_snapshot_expire(&p.c, su, kind, snapshot, retention);
    if (err == nullptr)
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Updated retention %lld of snapshot [%s] on storage unit [%s] of type [%s]",
               static_cast<long long>(retention), snapshot, su, qzcl_su_kind_name(kind));
    return err;
}

qz_err_t *qzcl_qzp_snapshot_list(qz_int32_t cd, const char *su, qz_uint32_t kind, qzcl_snapshot_list_t *list)
{
    qzcl_remote_pin p(cd);
    if (qz_err_t *e = snap_enter(p, __func__, "Snapshot list", su, ""))
        return e;
    if (list == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): missing list", __func__);
    // From here on a failure leaves an empty list. The returns above leave the caller's list
    // untouched.
    list->count = 0;
    list->entries = nullptr;
    qzcl_fh_t fh{};
    if (qz_err_t *e = su_exists(&p.c, __func__, su, RESOLVE_REFERRAL, &fh))
        return e;
    qz_err_t *err = qzcl_nfs_snapshot_list(&p.c, su, kind, list);
    if (err == nullptr)
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Got snapshot name list on storage unit [%s] of [%d]", su,
               static_cast<int>(kind));
    return err;
}

qz_err_t *qzcl_qzp_snapshot_rename(qz_int32_t cd, const char *su, qz_uint32_t kind, const char *snapshot,
                                   const char *new_snapshot)
{
    qzcl_remote_pin p(cd);
    if (qz_err_t *e = snap_enter(p, __func__, "Snapshot rename", su, snapshot))
        return e;
    if (new_snapshot == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): missing new snapshot name", __func__);
    qzcl_fh_t fh{};
    if (qz_err_t *e = su_exists(&p.c, __func__, su, RESOLVE_NOCACHE | RESOLVE_REFERRAL, &fh))
        return e;
    // Both paths are built from the same unit, so a snapshot can change its name but not move to
    // another unit.
    char old_path[SNAP_PATH_MAX], new_path[SNAP_PATH_MAX];
    if (!snap_path(old_path, su, snapshot) || !snap_path(new_path, su, new_snapshot))
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "snapshot path too long");
    // The old name must exist and the new one must not, and both are settled before the request is
    // sent. The handles are not used further, so one fh serves all the lookups.
    if (qz_err_t *e = resolve_flags(&p.c, old_path, RESOLVE_NOCACHE | RESOLVE_REFERRAL, &fh)) {
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s()%d: old snapshot name [%s] does not exist", __func__, __LINE__,
               snapshot);
        return e;
    }
    if (resolve_flags(&p.c, new_path, RESOLVE_NOCACHE, &fh) == nullptr) {
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s()%d: new snapshot name [%s] exists", __func__, __LINE__,
               new_snapshot);
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "new snapshot name [%s] exists", new_snapshot);
    }
    qz_err_t *err = qzcl_nfs_snapshot_rename(&p.c, su, kind, snapshot, new_snapshot);
    if (err == nullptr) {
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Renamed snapshot [%s] to snapshot [%s] on storage unit [%s] of [%d]",
               snapshot, new_snapshot, su, static_cast<int>(kind));
        // Done only after a successful rename, since after a failure the old path may still be
        // right. Without a registered cache_remove the step is skipped and the rename still counts
        // as done.
        if (auto remove = qzcl_remote_op(&qzcl_remote_core_ops_t::cache_remove))
            remove(p.c, old_path);
    }
    return err;
}
