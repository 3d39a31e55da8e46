// The procedure table and the client stubs: every number 0..171 has one row,
// named after the definition's constant, with values redirection knows, and
// the rows with a meaning of their own hold it; every stub calls its
// procedure with its argument and result routines and the 25-second
// time-out.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "proto/ksv_common.h"
#include "proto/ksv_proc_table.h"

namespace {

// Every procedure constant of the protocol definition (generated from it).
struct proc_const {
	// Spelling of the constant, the text that the table's row and nfs3_proc_name must both give.
	const char *name;
	qz_uint32_t number;
};

// Turns each entry of the included list into a pair of text and value. Both come from the same
// token, so the name and number of a row in k_procs cannot drift apart.
#define QZ_KSV_PROC(N) {#N, N},
const proc_const k_procs[] = {
#include "proto/ksv_proc_names.inc"
};
#undef QZ_KSV_PROC

TEST(KsvProcTable, EveryNumberHasOneRowNamedAfterItsConstant)
{
	// The definition names each number 0..171 once, and the table's row of
	// that number carries the constant's name.
	std::vector<int> named(NFSPROC3_LAST + 1, 0);
	// Counts how often each number is named while comparing names. The loop after it then requires
	// a count of exactly 1, so a gap (0) and a number used twice (2) both fail.
	for (const proc_const &p : k_procs) {
		SCOPED_TRACE(p.name);
		// This has to be an ASSERT: the number is used as an index into named and the procedure
		// table right below, and going on with a larger one would read and write past their ends.
		ASSERT_LE(p.number, static_cast<qz_uint32_t>(NFSPROC3_LAST));
		named[p.number]++;
		EXPECT_STREQ(nfs3_proc_table[p.number].name, p.name);
		EXPECT_STREQ(nfs3_proc_name(p.number), p.name);
	}
	for (qz_uint32_t n = 0; n <= NFSPROC3_LAST; n++)
		EXPECT_EQ(named[n], 1) << n;
	// The first number past the table and the largest possible one. nfs3_proc_name must check the
	// range before it indexes and give a fixed text, never a null pointer.
	EXPECT_STREQ(nfs3_proc_name(NFSPROC3_LAST + 1), "NFSPROC3_UNKNOWN");
	EXPECT_STREQ(nfs3_proc_name(0xFFFFFFFFu), "NFSPROC3_UNKNOWN");
}

TEST(KsvProcTable, RowsHoldOnlyNamesAndValuesThatRedirectionKnows)
{
	// Collects the names seen so far. insert reports false in second when the name is already
	// there, so two rows with the same name fail at the later one.
	std::set<std::string> names;
	for (qz_uint32_t n = 0; n <= NFSPROC3_LAST; n++) {
		SCOPED_TRACE(n);
		const nfs3_proc_t &row = nfs3_proc_table[n];
		// Stops the test on a null name, because building a std::string from a null pointer is
		// undefined.
		ASSERT_NE(row.name, nullptr);
		EXPECT_TRUE(names.insert(row.name).second) << row.name;
		// Two names put their words the other way round.
		const char *prefix = n == 71 || n == 80 ? "NFS3PROC_" : "NFSPROC3_";
		// Compares only the prefix, whose length is taken from the chosen text. For row 71 that is
		// "NFS3PROC_", as in NFS3PROC_QZP_CHECKSUM.
		EXPECT_EQ(std::strncmp(row.name, prefix, std::strlen(prefix)), 0) << row.name;
		EXPECT_LE(row.type, 3u);
		// A row carries no flag or a single one of the bits 1, 2, 4 and 8. A combination such as 1
		// | 2 = 3 fails, so a row that needs two bits would need this rule changed first.
		EXPECT_TRUE(row.flags == 0 || row.flags == 1 || row.flags == 2 || row.flags == 4 ||
			    row.flags == 8)
		    << row.flags;
	}
}

TEST(KsvProcTable, RowsWithAMeaningOfTheirOwn)
{
	// 0 to 21 are the NFSv3 procedures in their published order.
	const char *const rfc1813[] = {"NULL",   "GETATTR",  "SETATTR", "LOOKUP",      "ACCESS",
				       "READLINK", "READ",   "WRITE",   "CREATE",      "MKDIR",
				       "SYMLINK", "MKNOD",  "REMOVE",  "RMDIR",       "RENAME",
				       "LINK",    "READDIR", "READDIRPLUS", "FSSTAT", "FSINFO",
				       "PATHCONF", "COMMIT"};
	// The position in the list is the procedure number: entry 1 is "GETATTR", so row 1 must be
	// called NFSPROC3_GETATTR. The 22 entries cover the numbers 0 to 21.
	for (qz_uint32_t n = 0; n < std::size(rfc1813); n++)
		EXPECT_EQ(std::string(nfs3_proc_table[n].name), std::string("NFSPROC3_") + rfc1813[n]);

	// Rows that redirection on a scale-out system treats specially: GETATTR
	// never moves (bit 0x1 clear), the vendor GETATTR follows its object to
	// the first location, the vendor SYNC is refused (bit 0x8), and so is
	// the closing row, which no stub calls.  167 is no procedure: a
	// neutral row that is refused as well.
	const struct {
		// Index of the row in nfs3_proc_table, which the loop below uses to fetch the actual row.
		qz_uint32_t n;
		qz_uint32_t type;
		qz_uint32_t flags;
	} rows[] = {{NFSPROC3_GETATTR, 0, 2},
		    {NFSPROC3_QZP_GETATTR, 1, 1},
		    {NFSPROC3_QZP_SYNC, 2, 8},
		    {NFSPROC3_LAST, 0, 8},
		    {167, 0, 8}};
	for (const auto &r : rows) {
		// Puts the row's name in front of a failure, as the two comparisons below would otherwise
		// show bare numbers.
		SCOPED_TRACE(nfs3_proc_table[r.n].name);
		EXPECT_EQ(nfs3_proc_table[r.n].type, r.type);
		EXPECT_EQ(nfs3_proc_table[r.n].flags, r.flags);
	}
	// NFSPROC3_LAST is both the highest valid number and a row with a name of its own. That is why
	// the loops in this file run up to and including it.
	EXPECT_STREQ(nfs3_proc_table[NFSPROC3_LAST].name, "NFSPROC3_LAST");
	EXPECT_STREQ(nfs3_proc_table[167].name, "NFSPROC3_UNUSED_167");
}

// A client whose call operation records what a stub hands it.
struct recorded_call {
	// Shows that a stub makes exactly one call. It is meaningful only because tests assign a fresh
	// recorded_call before the stub they examine.
	int calls = 0;
	rpcproc_t proc = 0;
	xdrproc_t xargs = nullptr;
	void *argsp = nullptr;
	xdrproc_t xres = nullptr;
	void *resp = nullptr;
	struct timeval timeout = {};
	// Encoded size of the argument, or SIZE_MAX if its routine failed. An empty argument is
	// therefore 0 and cannot be mistaken for an error.
	size_t arg_bytes = 0;
};

// Shared between fake_call, which fills it, and the tests, which reset it before invoking a stub
// and read it afterwards. It holds one call at a time, so the stubs have to be run one after
// another.
recorded_call g_call;

// Stands in for the RPC transport. A stub reaches it through the client's operations table, and it
// sends nothing: it notes the parameters, encodes the argument to measure it, and reports success.
// The result routine is recorded but not run, so the result memory keeps whatever the caller put
// there.
enum clnt_stat fake_call(CLIENT *, rpcproc_t proc, xdrproc_t xargs, void *argsp, xdrproc_t xres,
			 void *resp, struct timeval timeout)
{
	g_call.calls++;
	g_call.proc = proc;
	g_call.xargs = xargs;
	g_call.argsp = argsp;
	g_call.xres = xres;
	g_call.resp = resp;
	g_call.timeout = timeout;
	// Measure the argument part as it would go on the wire.
	static char buf[1 << 16];
	XDR x;
	xdrmem_create(&x, buf, sizeof(buf), XDR_ENCODE);
	// Runs the very routine the stub supplied on the very record it supplied, so a pair that does
	// not encode shows up as SIZE_MAX. The size is read before the stream is destroyed.
	g_call.arg_bytes = xargs(&x, argsp) ? xdr_getpos(&x) : SIZE_MAX;
	xdr_destroy(&x);
	return RPC_SUCCESS;
}

using clnt_ops_t = std::remove_const_t<std::remove_pointer_t<decltype(CLIENT::cl_ops)>>;
// Only the first slot, the call operation, is filled. The other slots are null, so clnt_destroy,
// clnt_freeres and the like must not be used on a client with this table. The type is derived from
// CLIENT's own member, which avoids having to name the library's structure.
clnt_ops_t g_fake_ops = {fake_call, nullptr, nullptr, nullptr, nullptr, nullptr};

// xdr_void is declared without parameters; go through void (*)() to name it.
xdrproc_t void_proc()
{
	// The value has to be identical to the pointer the stubs pass, as the tests compare the two
	// for equality.
	return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
}

// Zeroed, aligned room for any argument or result record.
alignas(16) char g_arg[1 << 16];
// call_stub casts this buffer and g_arg to the record types without checking sizes, so each must
// stay at least as large as the largest record used with it.
alignas(16) char g_res[1 << 16];

// Calls one stub on the shared buffers. The record types A and R are deduced from the stub's own
// signature, so the table macros need not pass them, and a wrong record name in a row is caught by
// the comparison of routines and not here.
template <typename A, typename R>
enum clnt_stat call_stub(enum clnt_stat (*fn)(A *, R *, CLIENT *), CLIENT *c)
{
	// Zeroing leaves null pointers, zero counts and zero discriminants from the previous stub's
	// point of view forgotten, so each argument starts from the same state and can be encoded.
	std::memset(g_arg, 0, sizeof(g_arg));
	// A nonzero pattern makes any write to the result visible. The one-way test looks for this
	// 0x5A afterwards.
	std::memset(g_res, 0x5A, sizeof(g_res));
	return fn(reinterpret_cast<A *>(g_arg), reinterpret_cast<R *>(g_res), c);
}

// What one stub is expected to do. The number is held twice, as the literal written in the table
// and as the value of the named constant, so a constant whose value changes is noticed even if the
// stub changes along with it.
struct stub_row {
	rpcproc_t proc;
	const char *name;
	rpcproc_t named_proc;
	// Hides the differing record types of the stubs behind one signature, so a single loop can run
	// them all. The macros supply lambdas without captures, which convert to this pointer.
	enum clnt_stat (*invoke)(CLIENT *);
	xdrproc_t xargs;
	xdrproc_t xres;
};

// Builds a row from a number, a constant, a stub and two record names. For example, STUB(1,
// NFSPROC3_GETATTR, nfsproc3_getattr_3, nfs_fh3, GETATTR3res) gives the name "NFSPROC3_GETATTR",
// the argument routine xdr_nfs_fh3 and the result routine xdr_GETATTR3res. The # operator takes
// the constant's spelling, while its plain use gives the value.
#define STUB(N, NAME, FN, A, R)                                                       \
	{                                                                             \
		N, #NAME, NAME, [](CLIENT *c) { return call_stub(FN, c); },           \
		    reinterpret_cast<xdrproc_t>(xdr_##A), reinterpret_cast<xdrproc_t>(xdr_##R) \
	}

// The same row for a procedure without an argument record. There is no record name to paste after
// xdr_, so the expected routine is void_proc().
#define STUBV(N, NAME, FN, R)                                                         \
	{                                                                             \
		N, #NAME, NAME, [](CLIENT *c) { return call_stub(FN, c); }, void_proc(),   \
		    reinterpret_cast<xdrproc_t>(xdr_##R)                                  \
	}

// One row per stub, in ascending order of number; a number with no row is not exercised by the
// loops below. The records are not always named after the procedure: 21 (COMMIT) takes READ3args,
// 13 (RMDIR) answers with SETATTR3res, and 169 sends an nfsstat3 as its argument. Routines are
// compared by address, so a row must name the routine the stub really passes and not one with the
// same layout.
const stub_row k_stubs[] = {
    STUB(1, NFSPROC3_GETATTR, nfsproc3_getattr_3, nfs_fh3, GETATTR3res),
    STUB(2, NFSPROC3_SETATTR, nfsproc3_setattr_3, SETATTR3args, SETATTR3res),
    STUB(3, NFSPROC3_LOOKUP, nfsproc3_lookup_3, diropargs3, LOOKUP3res),
    STUB(4, NFSPROC3_ACCESS, nfsproc3_access_3, ACCESS3args, ACCESS3res),
    STUB(6, NFSPROC3_READ, nfsproc3_read_3, READ3args, READ3res),
    STUB(7, NFSPROC3_WRITE, nfsproc3_write_3, WRITE3args, WRITE3res),
    STUB(8, NFSPROC3_CREATE, nfsproc3_create_3, CREATE3args, CREATE3res),
    STUB(9, NFSPROC3_MKDIR, nfsproc3_mkdir_3, MKDIR3args, CREATE3res),
    STUB(12, NFSPROC3_REMOVE, nfsproc3_remove_3, diropargs3, SETATTR3res),
    STUB(13, NFSPROC3_RMDIR, nfsproc3_rmdir_3, diropargs3, SETATTR3res),
    STUB(14, NFSPROC3_RENAME, nfsproc3_rename_3, RENAME3args, RENAME3res),
    STUB(15, NFSPROC3_LINK, nfsproc3_link_3, LINK3args, LINK3res),
    STUB(16, NFSPROC3_READDIR, nfsproc3_readdir_3, READDIR3args, READDIR3res),
    STUB(17, NFSPROC3_READDIRPLUS, nfsproc3_readdirplus_3, READDIRPLUS3args, READDIRPLUS3res),
    STUB(18, NFSPROC3_FSSTAT, nfsproc3_fsstat_3, nfs_fh3, FSSTAT3res),
    STUB(20, NFSPROC3_PATHCONF, nfsproc3_pathconf_3, nfs_fh3, PATHCONF3res),
    STUB(21, NFSPROC3_COMMIT, nfsproc3_commit_3, READ3args, COMMIT3res),
    STUB(22, NFSPROC3_WRITESHM, nfsproc3_writeshm_3, WRITESHM3args, WRITE3res),
    STUB(23, NFSPROC3_READSHM, nfsproc3_readshm_3, READSHM3args, READ3res),
    STUB(24, NFSPROC3_SYNC, nfsproc3_sync_3, nfs_fh3, nfsstat3),
    STUB(25, NFSPROC3_COMPSTATS, nfsproc3_compstats_3, nfs_fh3, COMPSTATS3res),
    STUB(26, NFSPROC3_QZP_GETATTR, nfsproc3_qzp_getattr_3, nfs_fh3, GETATTR3res),
    STUB(27, NFSPROC3_QZP_LOOKUP, nfsproc3_qzp_lookup_3, diropargs3, LOOKUP3res),
    STUB(28, NFSPROC3_QZP_ACCESS, nfsproc3_qzp_access_3, ACCESS3args, ACCESS3res),
    STUB(29, NFSPROC3_QZP_READ, nfsproc3_qzp_read_3, READ3args, READ3res),
    STUB(30, NFSPROC3_QZP_WRITE, nfsproc3_qzp_write_3, WRITE3args, WRITE3res),
    STUB(31, NFSPROC3_QZP_CREATE, nfsproc3_qzp_create_3, CREATE3args, CREATE3res),
    STUB(32, NFSPROC3_QZP_REMOVE, nfsproc3_qzp_remove_3, diropargs3, SETATTR3res),
    STUB(33, NFSPROC3_QZP_READDIR, nfsproc3_qzp_readdir_3, READDIR3args, READDIR3res),
    STUB(34, NFSPROC3_QZP_FSSTAT, nfsproc3_qzp_fsstat_3, nfs_fh3, FSSTAT3res),
    STUB(35, NFSPROC3_QZP_REPL_START, nfsproc3_qzp_repl_start_3, QZP_REPL_START3args, nfsstat3),
    STUB(36, NFSPROC3_QZP_REPL_STOP, nfsproc3_qzp_repl_stop_3, diropargs3, nfsstat3),
    STUB(37, NFSPROC3_QZP_REPL_STATUS, nfsproc3_qzp_repl_status_3, diropargs3, QZP_REPL_STATUS3res),
    STUB(38, NFSPROC3_QZP_QUERY, nfsproc3_qzp_query_3, nfstime3, QZP_QUERY3res),
    STUB(39, NFSPROC3_QZP_GETPROPERTY, nfsproc3_qzp_getproperty_3, nfstime3, QZP_GETPROPERTY3res),
    STUB(44, NFSPROC3_QZP_STRAVO_INFO, nfsproc3_qzp_stravo_info_3, QZP_STRAVO_INFO3args, QZP_STRAVO_INFO3res),
    STUBV(46, NFSPROC3_QZP_STREAM_COUNTS, nfsproc3_qzp_stream_counts_3, QZP_STREAM_COUNTS3res),
    STUB(49, NFSPROC3_QZP_GETLSUREPLICATION, nfsproc3_qzp_getlsureplication_3, QZP_GETLSUREPLICATION3args, QZP_GETLSUREPLICATION3res),
    STUB(51, NFSPROC3_QZP_AUTH_MOUNT, nfsproc3_qzp_auth_mount_3, QZP_AUTH_MOUNT3args, QZP_AUTH_MOUNT3res),
    STUB(52, NFSPROC3_QZP_LOG, nfsproc3_qzp_log_3, QZP_LOG3args, qz_oneway),
    STUB(53, NFSPROC3_QZP_CLIENT_INFO, nfsproc3_qzp_client_info_3, QZP_CLIENT_INFO3args, qz_oneway),
    STUB(55, NFSPROC3_QZP_SYN_WR, nfsproc3_qzp_syn_wr_3, QZP_SYN_WR3args, QZP_SYN_WR3res),
    STUB(56, NFSPROC3_QZP_STU_INFO, nfsproc3_qzp_stu_info_3, filename3, QZP_STU_INFO3res),
    STUB(57, NFSPROC3_QZP_OPEN_FILE, nfsproc3_qzp_open_file_3, QZP_OPEN_FILE3args, QZP_OPEN_FILE3res),
    STUB(58, NFSPROC3_QZP_CLOSE_FILE, nfsproc3_qzp_close_file_3, QZP_CLOSE_FILE3args, QZP_CLOSE_FILE3res),
    STUB(59, NFSPROC3_QZP_SEND_REFS, nfsproc3_qzp_send_refs_3, QZP_SEND_REFS3args, nfsstat3),
    STUB(61, NFSPROC3_QZP_RECV_REFS, nfsproc3_qzp_recv_refs_3, QZP_RECV_REFS3args, QZP_RECV_REFS3res),
    STUB(62, NFSPROC3_QZP_SEND_SEGS, nfsproc3_qzp_send_segs_3, QZP_SEND_SEGS3args, nfsstat3),
    STUB(65, NFSPROC3_QZP_CLONE_START, nfsproc3_qzp_clone_start_3, QZP_CLONE_START3args, QZP_CLONE_START3res),
    STUB(66, NFSPROC3_QZP_CLONE_STATUS, nfsproc3_qzp_clone_status_3, filename3, QZP_CLONE_STATUS3res),
    STUB(67, NFSPROC3_QZP_CREATE_STU, nfsproc3_qzp_create_stu_3, QZP_CREATE_STU3args, QZP_CREATE_STU3res),
    STUB(68, NFSPROC3_QZP_DELETE_STU, nfsproc3_qzp_delete_stu_3, QZP_CREATE_STU3args, QZP_CREATE_STU3res),
    STUB(69, NFSPROC3_QZP_LIST_STU, nfsproc3_qzp_list_stu_3, QZP_LIST_STU3args, QZP_LIST_STU3res),
    STUBV(70, NFSPROC3_QZP_SYSTEM_INFO, nfsproc3_qzp_system_info_3, QZP_SYSTEM_INFO3res),
    STUB(71, NFS3PROC_QZP_CHECKSUM, nfs3proc_qzp_checksum_3, QZP_CHECKSUM3args, QZP_CHECKSUM3res),
    STUB(73, NFSPROC3_QZP_MARKER_INFO, nfsproc3_qzp_marker_info_3, QZP_MARKER_INFO3args, QZP_MARKER_INFO3res),
    STUB(74, NFSPROC3_QZP_MARKER_STATS, nfsproc3_qzp_marker_stats_3, QZP_MARKER_STATS3args, QZP_CLOSE_FILE3res),
    STUB(81, NFSPROC3_RMDIR_RF, nfsproc3_rmdir_rf_3, filename3, QZP_CLONE_START3res),
    STUB(82, NFSPROC3_RMDIR_RF_STATUS, nfsproc3_rmdir_rf_status_3, filename3, QZP_CLONE_STATUS3res),
    STUB(83, NFSPROC3_QZP_RENAME_STU, nfsproc3_qzp_rename_stu_3, QZP_RENAME_STU3args, QZP_CREATE_STU3res),
    STUB(84, NFSPROC3_QZP_REMFILEOPS, nfsproc3_qzp_remfileops_3, QZP_REMFILEOPS3args, QZP_REMFILEOPS3res),
    STUB(85, NFSPROC3_QZP_IMAGESETOPS, nfsproc3_qzp_imagesetops_3, QZP_IMAGESETOPS3args, QZP_IMAGESETOPS3res),
    STUB(86, NFSPROC3_QZP_GETEVENT, nfsproc3_qzp_getevent_3, QZP_GETEVENT3args, QZP_GETEVENT3res),
    STUB(87, NFSPROC3_QZP_SNAPSHOT_CREATE, nfsproc3_qzp_snapshot_create_3, QZP_SNAPSHOT_CREATE3args, QZP_SNAPSHOT_CREATE3res),
    STUB(88, NFSPROC3_QZP_SNAPSHOT_EXPIRE, nfsproc3_qzp_snapshot_expire_3, QZP_SNAPSHOT_CREATE3args, QZP_SNAPSHOT_CREATE3res),
    STUB(89, NFSPROC3_QZP_SNAPSHOT_RENAME, nfsproc3_qzp_snapshot_rename_3, QZP_SNAPSHOT_RENAME3args, QZP_SNAPSHOT_CREATE3res),
    STUB(90, NFSPROC3_QZP_SNAPSHOT_LIST, nfsproc3_qzp_snapshot_list_3, QZP_SNAPSHOT_LIST3args, QZP_SNAPSHOT_LIST3res),
    STUB(91, NFSPROC3_QZP_GET_FILECOPY_STATS, nfsproc3_qzp_get_filecopy_stats_3, diropargs3, QZP_GET_FILECOPY_STATS3res),
    STUB(92, NFSPROC3_QZCP_WRITE, nfsproc3_qzcp_write_3, QZCP_WRITE3args, QZP_CLOSE_FILE3res),
    STUB(97, NFSPROC3_QZP_COMMIT, nfsproc3_qzp_commit_3, QZP_COMMIT3args, QZP_COMMIT3res),
    STUB(98, NFSPROC3_QZP_SETATTR, nfsproc3_qzp_setattr_3, SETATTR3args, SETATTR3res),
    STUB(99, NFSPROC3_QZP_MKDIR, nfsproc3_qzp_mkdir_3, MKDIR3args, CREATE3res),
    STUB(100, NFSPROC3_QZP_RMDIR, nfsproc3_qzp_rmdir_3, diropargs3, SETATTR3res),
    STUB(101, NFSPROC3_QZP_RENAME, nfsproc3_qzp_rename_3, RENAME3args, RENAME3res),
    STUB(102, NFSPROC3_QZP_LINK, nfsproc3_qzp_link_3, LINK3args, LINK3res),
    STUB(103, NFSPROC3_QZP_PATHCONF, nfsproc3_qzp_pathconf_3, nfs_fh3, PATHCONF3res),
    STUB(104, NFSPROC3_QZP_SYNC, nfsproc3_qzp_sync_3, nfs_fh3, nfsstat3),
    STUB(105, NFSPROC3_QZP_COMPSTATS, nfsproc3_qzp_compstats_3, nfs_fh3, COMPSTATS3res),
    STUBV(106, NFSPROC3_QZP_GET_QFC_ATTR, nfsproc3_qzp_get_qfc_attr_3, QZP_GET_QFC_ATTR3res),
    STUB(107, NFSPROC3_QZP_SSL_QUERY, nfsproc3_qzp_ssl_query_3, QZP_SSL_QUERY3args, QZP_SSL_QUERY3res),
    STUB(108, NFSPROC3_QZP_REMFILECREATE, nfsproc3_qzp_remfilecreate_3, QZP_REMFILECREATE3args, QZP_REMFILECREATE3res),
    STUB(109, NFSPROC3_QZP_REMFILEREMOVE, nfsproc3_qzp_remfileremove_3, QZP_REMFILECREATE3args, QZP_REMFILEREMOVE3res),
    STUB(110, NFSPROC3_QZP_READEXT, nfsproc3_qzp_readext_3, QZP_READEXT3args, QZP_READEXT3res),
    STUB(122, NFSPROC3_QZP_FILECOPY_SYNTH_INFO, nfsproc3_qzp_filecopy_synth_info_3, QZP_FILECOPY_SYNTH_INFO3args, QZP_FILECOPY_SYNTH_INFO3res),
    STUB(123, NFSPROC3_QZP_FILECOPY_HINTS, nfsproc3_qzp_filecopy_hints_3, QZP_FILECOPY_HINTS3args, QZP_FILECOPY_HINTS3res),
    STUB(124, NFSPROC3_QZP_GET_TOKEN, nfsproc3_qzp_get_token_3, QZP_GET_TOKEN3args, QZP_GET_TOKEN3res),
    STUB(125, NFSPROC3_QZP_ENHANCED_CREATE, nfsproc3_qzp_enhanced_create_3, QZP_ENHANCED_CREATE3args, QZP_ENHANCED_CREATE3res),
    STUB(126, NFSPROC3_QZP_ENHANCED_WRITE, nfsproc3_qzp_enhanced_write_3, QZP_ENHANCED_WRITE3args, QZP_ENHANCED_WRITE3res),
    STUB(127, NFSPROC3_QZP_DIFF_START, nfsproc3_qzp_diff_start_3, QZP_DIFF_START3args, QZP_DIFF_START3res),
    STUB(128, NFSPROC3_QZP_DIFF_STATUS, nfsproc3_qzp_diff_status_3, QZP_DIFF_STATUS3args, QZP_DIFF_STATUS3res),
    STUB(129, NFSPROC3_QZP_DIFF_STOP, nfsproc3_qzp_diff_stop_3, QZP_DIFF_STOP3args, QZP_SNAPSHOT_CREATE3res),
    STUB(130, NFSPROC3_HA_INFO, nfsproc3_ha_info_3, HA_INFO3args, HA_INFO3res),
    STUB(131, NFSPROC3_HA_RECOVERY, nfsproc3_ha_recovery_3, HA_RECOVERY3args, HA_RECOVERY3res),
    STUB(132, NFSPROC3_FM_OPS_XATTR, nfsproc3_fm_ops_xattr_3, FM_OPS_XATTR3args, FM_OPS_XATTR3res),
    STUB(133, NFSPROC3_RMDIR_RF_START_EXT, nfsproc3_rmdir_rf_start_ext_3, RMDIR_RF_START_EXT3args, QZP_CLONE_START3res),
    STUB(134, NFSPROC3_FILECOPY_START_EXT, nfsproc3_filecopy_start_ext_3, FILECOPY_START_EXT3args, nfsstat3),
    STUB(136, NFSPROC3_GET_FILE_TIER, nfsproc3_get_file_tier_3, GET_FILE_TIER3args, GET_FILE_TIER3res),
    STUB(137, NFSPROC3_MARK_FOR_MOVEMENT, nfsproc3_mark_for_movement_3, MARK_FOR_MOVEMENT3args, MARK_FOR_MOVEMENT3res),
    STUB(138, NFSPROC3_MOVE_TO_TIER, nfsproc3_move_to_tier_3, MOVE_TO_TIER3args, MOVE_TO_TIER3res),
    STUB(139, NFSPROC3_QZP_SYMLINK, nfsproc3_qzp_symlink_3, QZP_SYMLINK3args, QZP_SYMLINK3res),
    STUB(140, NFSPROC3_QZP_READLINK, nfsproc3_qzp_readlink_3, QZP_READLINK3args, QZP_READLINK3res),
    STUB(146, NFSPROC3_KSVQUERYSEC, nfsproc3_ksvquerysec_3, KSVQUERYSEC3args, KSVQUERYSEC3res),
    STUB(147, NFSPROC3_KSVMNTSEC, nfsproc3_ksvmntsec_3, KSVMNTSEC3args, KSVMNTSEC3res),
    STUB(149, NFSPROC3_KSVREADDIRPLUS, nfsproc3_ksvreaddirplus_3, KSVREADDIRPLUS3args, KSVREADDIRPLUS3res),
    STUB(150, NFSPROC3_QZP_GETATTR_V2, nfsproc3_qzp_getattr_v2_3, QZP_GETATTR_V23args, QZP_GETATTR_V23res),
    STUB(156, NFSPROC3_QZP_EXT_SETATTR, nfsproc3_qzp_ext_setattr_3, QZP_EXT_SETATTR3args, QZP_EXT_SETATTR3res),
    STUB(157, NFSPROC3_QZPGETSD, nfsproc3_qzpgetsd_3, QZPGETSD3args, QZPGETSD3res),
    STUB(158, NFSPROC3_QZPSETSD, nfsproc3_qzpsetsd_3, QZPSETSD3args, nfsstat3),
    STUB(160, NFSPROC3_QZP_ACCESSEXT, nfsproc3_qzp_accessext_3, QZP_ACCESSEXT3args, QZP_ACCESSEXT3res),
    STUB(161, NFSPROC3_QZP_GET_TAG_LOCATION, nfsproc3_qzp_get_tag_location_3, QZP_GET_TAG_LOCATION3args, QZP_GET_TAG_LOCATION3res),
    STUB(162, NFSPROC3_QZP_MDTAG_OPS, nfsproc3_qzp_mdtag_ops_3, QZP_MDTAG_OPS3args, QZP_MDTAG_OPS3res),
    STUB(163, NFSPROC3_QZP_SYSTEM_INFO_EXT, nfsproc3_qzp_system_info_ext_3, QZP_SYSTEM_INFO_EXT3args, QZP_SYSTEM_INFO_EXT3res),
    STUB(164, NFSPROC3_QZP_GET_RETENTION_INFO, nfsproc3_qzp_get_retention_info_3, QZP_GET_RETENTION_INFO3args, QZP_GET_RETENTION_INFO3res),
    STUB(165, NFSPROC3_QZP_LOCATION_LOOKUP, nfsproc3_qzp_location_lookup_3, QZP_LOCATION_LOOKUP3args, QZP_LOCATION_LOOKUP3res),
    STUB(166, NFSPROC3_QZP_SEND_TEST_POINT, nfsproc3_qzp_send_test_point_3, QZP_SEND_TEST_POINT3args, QZP_SEND_TEST_POINT3res),
    STUB(168, NFSPROC3_QZP_GET_FILECOPY_STATS_EXT, nfsproc3_qzp_get_filecopy_stats_ext_3, QZP_GET_FILECOPY_STATS_EXT3args, QZP_GET_FILECOPY_STATS_EXT3res),
    STUB(169, NFSPROC3_QZP_GET_FISL_CONFIG, nfsproc3_qzp_get_fisl_config_3, nfsstat3, QZP_GET_FISL_CONFIG3res),
    STUB(170, NFSPROC3_QZP_SEND_FISL_LOG, nfsproc3_qzp_send_fisl_log_3, QZP_SEND_FISL_LOG3args, qz_oneway),
};

// Runs each row's stub once against fake_call and compares what was recorded with the row, then
// ties the row to the procedure table by number and name.
TEST(KsvStubs, EachStubCallsItsProcedureWithItsRecords)
{
	// Adding or removing a row means changing this count too, so a row cannot vanish from the
	// table unnoticed.
	EXPECT_EQ(sizeof(k_stubs) / sizeof(k_stubs[0]), 118u);
	// A zeroed client with only the operations set is enough, because fake_call never looks at the
	// client it is given.
	CLIENT clnt{};
	clnt.cl_ops = &g_fake_ops;
	for (const stub_row &row : k_stubs) {
		SCOPED_TRACE(row.name);
		// Without this reset the count would grow from row to row, and a stub that made no call
		// would be judged by the values of the one before it.
		g_call = recorded_call{};
		EXPECT_EQ(row.invoke(&clnt), RPC_SUCCESS);
		EXPECT_EQ(g_call.calls, 1);
		EXPECT_EQ(g_call.proc, row.proc);
		// Checks the constant against the literal in the row, while the line above checks the stub
		// against that literal. Together they tie stub, constant and number to one another.
		EXPECT_EQ(row.named_proc, row.proc);
		EXPECT_STREQ(nfs3_proc_table[row.proc].name, row.name);
		EXPECT_EQ(g_call.xargs, row.xargs);
		EXPECT_EQ(g_call.xres, row.xres);
		// The time-out must be exactly 25 s, with nothing in the microseconds part.
		EXPECT_EQ(g_call.timeout.tv_sec, 25);
		EXPECT_EQ(g_call.timeout.tv_usec, 0);
		// A zeroed argument record always encodes.
		EXPECT_NE(g_call.arg_bytes, SIZE_MAX);
	}
}

// Checks the three procedures whose result routine is xdr_qz_oneway, and that none of the other
// stubs uses it. For those three it also runs the recorded routine by hand, since fake_call does
// not.
TEST(KsvStubs, OneWayStubsShareTheOneWayRoutineAndLeaveTheResultAlone)
{
	CLIENT clnt{};
	clnt.cl_ops = &g_fake_ops;
	std::vector<xdrproc_t> seen;
	for (const stub_row &row : k_stubs) {
		bool oneway = row.proc == 52 || row.proc == 53 || row.proc == 170;
		g_call = recorded_call{};
		row.invoke(&clnt);
		// Comparing the equality with the flag tests both directions: a one-way row must use the
		// routine, and any other row must not.
		EXPECT_EQ(g_call.xres == reinterpret_cast<xdrproc_t>(xdr_qz_oneway), oneway) << row.name;
		if (oneway) {
			seen.push_back(g_call.xres);
			// The one-way routine codes nothing, so the result stays untouched.
			XDR x;
			// Its contents do not matter, since the routine must succeed without consuming a byte.
			// The position of 0 checked below confirms that.
			char b[4];
			xdrmem_create(&x, b, sizeof(b), XDR_DECODE);
			EXPECT_TRUE(g_call.xres(&x, g_call.resp));
			EXPECT_EQ(xdr_getpos(&x), 0u);
			// This byte comes from the 0x5A fill in call_stub. resp points into g_res, which stays
			// as it is until the next stub runs.
			EXPECT_EQ(static_cast<unsigned char *>(g_call.resp)[0], 0x5A);
		}
	}
	// An ASSERT, because the lines below index three elements and would read past the end if fewer
	// had been collected.
	ASSERT_EQ(seen.size(), 3u);
	EXPECT_EQ(seen[0], seen[1]);
	EXPECT_EQ(seen[1], seen[2]);
}

TEST(KsvStubs, VoidArgumentProceduresSendAnEmptyArgument)
{
	CLIENT clnt{};
	clnt.cl_ops = &g_fake_ops;
	for (const stub_row &row : k_stubs) {
		// The three rows built with STUBV. A new stub without an argument has to be added here as
		// well, or the comparison below fails for it.
		bool is_void = row.proc == 46 || row.proc == 70 || row.proc == 106;
		g_call = recorded_call{};
		row.invoke(&clnt);
		// Works both ways, like the one-way check: these rows must pass xdr_void, and a stub that
		// has an argument record must not.
		EXPECT_EQ(g_call.xargs == void_proc(), is_void) << row.name;
		if (is_void) {
			// xdr_void succeeds without writing, so the size is 0. A failed encoding would have
			// left SIZE_MAX.
			EXPECT_EQ(g_call.arg_bytes, 0u) << row.name;
		}
	}
}

// The mount stub has no row in k_stubs, since its number belongs to another program and would
// collide with GETATTR's 1. It is therefore called directly, with a real path in place of a zeroed
// record.
TEST(KsvStubs, MountStubCallsProcedureOneOfTheMountProgram)
{
	CLIENT clnt{};
	clnt.cl_ops = &g_fake_ops;
	g_call = recorded_call{};
	// The stub takes the address of the string pointer, hence &path below. The cast drops const
	// only to fit the type, as encoding reads the text and does not change it.
	char *path = const_cast<char *>("/data/col1/su");
	mountres3 res{};
	EXPECT_EQ(mountproc3_mnt_3(&path, &res, &clnt), RPC_SUCCESS);
	EXPECT_EQ(g_call.proc, static_cast<rpcproc_t>(MOUNTPROC3_MNT));
	EXPECT_EQ(g_call.xargs, reinterpret_cast<xdrproc_t>(xdr_dirpath));
	EXPECT_EQ(g_call.xres, reinterpret_cast<xdrproc_t>(xdr_mountres3));
	EXPECT_EQ(g_call.timeout.tv_sec, 25);
	// An XDR string is a 4-byte length followed by the text padded to a multiple of 4. The path
	// has 13 characters, which become 16, so 20 bytes in all.
	EXPECT_EQ(g_call.arg_bytes, 4u + 16u);
	// The program numbers are fixed by the protocol, and a server would not recognise calls sent
	// under any others.
	EXPECT_EQ(MOUNT_PROGRAM, 100005);
	EXPECT_EQ(NFS_PROGRAM, 100003);
}

} // namespace
