// Wire sizes of zeroed records across the vendor families: the field lists,
// widths and fixed blocks of each.
#include <gtest/gtest.h>

#include "ksv_test_util.h"
#include "proto/ksv_common.h"

using namespace ksv_test;

namespace {

// Wire sizes of zeroed records (empty strings, arrays and handles; union
// discriminants 0): the field lists, widths and fixed blocks of each.
struct size_case {
	const char *name;
	// A plain function pointer lets records of different types share one table; the encoding runs
	// only when the test's loop calls it.
	size_t (*size)();
	size_t want;
};

// Encodes one T and returns the length of the result. A failed encode gives 0, which matches no
// entry in the table, so it is reported as a wrong size under the record's name.
template <typename T>
size_t zeroed_size(routine<T> fn)
{
	// The empty braces clear lengths, pointers and discriminants alike, so an empty
	// variable-length field costs just its 4-byte count. Left uninitialised, the lengths would be
	// arbitrary and the size would vary.
	T rec{};
	bytes b;
	// The default cap of 1 MiB is ample here: the largest entry, QZP_IMAGESETOPS3args, adds up to
	// 17,320 bytes.
	return encode(fn, &rec, &b) ? b.size() : 0;
}

// T serves as the text for the failure message and, pasted onto xdr_, as the routine's name, from
// which zeroed_size deduces its record type. The lambda must capture nothing, or it would not
// convert to the size pointer.
#define SIZE_CASE(T, n) {#T, [] { return zeroed_size(xdr_##T); }, n}

TEST(KsvXdrSizes, ZeroedRecordsHaveTheirFixedSizes)
{
	// Sums are left unfolded so that a mismatch can be traced to a part: QZCP_WRITE3args is 4 + 8
	// + 8 + 4 + 4 + 64 = 92 bytes. XDR works in 4-byte units, so every total is a multiple of 4.
	// Some totals return inside larger sums and must change together: the 84 of fattr3 starts
	// qzp_ext_attr_v1 (116 in all), and the 2608 of qzp_retention_info starts
	// qzp_retention_info_ext. A zeroed QZP_GET_FISL_CONFIG3res is a single word, so
	// QZP_GET_FISL_CONFIG3resok is measured by its own entry, 36 bytes.
	const size_case cases[] = {
	    SIZE_CASE(QZP_OPEN_FILE3args, 4 + 4 + 16 + 48),
	    SIZE_CASE(QZP_RECV_REFS3args, 4 + 12 + 56),
	    SIZE_CASE(QZP_SEND_SEGS3args, 4 + 4 + 4 + 4 + 16 + 48),
	    SIZE_CASE(QZCP_WRITE3args, 4 + 8 + 8 + 4 + 4 + 64),
	    SIZE_CASE(QZP_CLOSE_FILE3args, 4 + 8 + 4 + 4 + 8 + 40 + 4 + 4 + 56),
	    SIZE_CASE(QZP_CLOSE_FILE3res, 4 + 64),
	    SIZE_CASE(QZP_CHECKSUM3args, 4 + 4 + 64),
	    SIZE_CASE(QZP_MARKER_STATS3args, 4 + 16 + 8 + 56),
	    SIZE_CASE(HA_RECOVERY3res, 4 + 4 + 8 + 4 + 4),
	    SIZE_CASE(QZP_READEXT3args, 4 + 8 + 16 + 4),
	    SIZE_CASE(QZP_READLINK3args, 4 + 4 + 4 + 4),
	    SIZE_CASE(QZP_SYMLINK3args, 4 + 8 + 24 + 4 + 8),
	    SIZE_CASE(QZP_ENHANCED_WRITE3args, 4 + 8 + 4 + 4 + 4 + 4 + 4 + 4 + 4),
	    SIZE_CASE(QZP_COMMIT3args, 4 + 8 + 4 + 4 + 4),
	    SIZE_CASE(WRITESHM3args, 4 + 8 + 4 + 4 + 4 + 4),
	    SIZE_CASE(QZP_CLIENT_INFO3args, 4 + 8 + 16 + 28 + 4 + 16),
	    SIZE_CASE(QZP_LOG3args, 12),
	    SIZE_CASE(QZP_SSL_QUERY3args, 20 + 128),
	    SIZE_CASE(QZP_SSL_QUERY3res, 16 + 128),
	    SIZE_CASE(KSVMNTSEC3args, 4 + (128 + 64 + 4 + 4 + 64) + 8),
	    SIZE_CASE(QZP_REMFILECREATE3args, 4 + 4 + 64),
	    SIZE_CASE(QZP_REMFILEOPS3args, 4 + 8 + 12 + 8 + 80 + 4 + 76 + 320),
	    SIZE_CASE(QZP_STREAM_COUNTS3res, 4 + 120 + 48),
	    SIZE_CASE(QZP_STU_INFO3res, 4 + 4 + 48 + 48 + 8 + 8),
	    SIZE_CASE(QZP_SYN_WR3res, 4 + 8 + 12 + 8 + 8),
	    SIZE_CASE(QZP_DIFF_STATUS3args, 4 + 4 + 8 + 8 + 4 + 4 + 8),
	    SIZE_CASE(QZP_GETEVENT3res, 4 + 4 + 24 + 8),
	    SIZE_CASE(HA_INFO3args, 4 + 64),
	    SIZE_CASE(QZP_SEND_TEST_POINT3args, 4 + 4 + 1024),
	    SIZE_CASE(qzp_retention_info, 4 + 4 + 8 + 8 + 4 + 8 + 4 + 2568),
	    SIZE_CASE(QZP_GET_FISL_CONFIG3res, 4),
	    SIZE_CASE(QZP_OPEN_FILE3res, 14 * 4 + 8 + 12 + 32),
	    SIZE_CASE(QZP_SEND_REFS3args, 4 + 8 + 8 + 4 + 16 + 48),
	    SIZE_CASE(QZP_RECV_REFS3res, 4 + 4 + 8 + 8 + 64),
	    SIZE_CASE(QZP_CHECKSUM3res, 4 + 8 + 12 + 64),
	    SIZE_CASE(QZP_MARKER_INFO3res, 4172 + 40),
	    SIZE_CASE(QZP_SYN_WR3args, 4 + 4 + 8 + 4 + 16),
	    SIZE_CASE(fattr3, 84),
	    SIZE_CASE(qzp_ext_attr_v1, 84 + 12 + 8 + 4 + 8),
	    SIZE_CASE(qzp_getattr_v2_reply_v3, 12 + (84 + 8 + 4 + 2 * 1536 + 8) + 8),
	    SIZE_CASE(QZP_EXT_SETATTR3args, (4 + 24 + 4) + 4 + 4 + 8 + 8),
	    SIZE_CASE(QZP_ENHANCED_CREATE3args, 8 + (4 + 24) + 8 + 8),
	    SIZE_CASE(QZP_ENHANCED_CREATE3res, 8 + 16 + 8),
	    SIZE_CASE(QZP_READEXT3res, 4 + 20 + 4 + 8 + 8),
	    SIZE_CASE(QZP_SYSTEM_INFO3res, 4 + 12 + 32),
	    SIZE_CASE(QZP_QUERY3res, 12 + 16),
	    SIZE_CASE(KSVQUERYSEC3res, 4 + 28 + 256 + 8 + 1024 + 8),
	    SIZE_CASE(KSVMNTSEC3res, 8 + (64 + 8 + 64) + 8),
	    SIZE_CASE(QZP_AUTH_MOUNT3args, 12 * 4 + 40),
	    SIZE_CASE(QZP_GETPROPERTY3res, 20),
	    SIZE_CASE(QZP_STRAVO_INFO3args, 8 + 4 + 4 + 4 * 16 + 3 * 16 + 144),
	    SIZE_CASE(QZP_SNAPSHOT_CREATE3args, 4 + 4 + 4 + 8 + 4 + 8 + 8),
	    SIZE_CASE(qzp_snapshot_entry, 4 + 8 + 16 + 4 + 8),
	    SIZE_CASE(QZP_REPL_STATUS3res, 4 + 16 + 4),
	    SIZE_CASE(QZP_GET_FILECOPY_STATS3res, 4 + 24 + 12 + 8),
	    SIZE_CASE(QZP_FILECOPY_SYNTH_INFO3res, 8 + 16 + 8),
	    SIZE_CASE(QZP_DIFF_START3args, 4 + 8 + 4 + 24 + 4 + 8),
	    SIZE_CASE(QZP_DIFF_STOP3args, 4 + 4 + 8 + 4 + 4 + 8),
	    SIZE_CASE(QZP_REMFILECREATE3res, 4 + 4 + 64),
	    SIZE_CASE(QZP_REMFILEOPS3res, 4 + 8 + 16 + 80 + 80 + 320),
	    SIZE_CASE(QZP_IMAGESETOPS3args, 4 + 8 + 16 + 12 + 8 + 24 + 256 + 128 + 16384 + 80 + 4 + 76 + 320),
	    SIZE_CASE(QZP_IMAGESETOPS3res, 4 + 16 + 80 + 80 + 320),
	    SIZE_CASE(FM_OPS_XATTR3args, 4 + 4 + 4 + 4 + 4 + 8),
	    SIZE_CASE(QZP_GET_TOKEN3args, 4 + 4 + 8 + 4 + 8 + 8),
	    SIZE_CASE(qzp_mdtag, 256 + 4 + 8 + 4 + 4),
	    SIZE_CASE(QZP_MDTAG_OPS3args, 8 + 8 + 4 + 4 + 20 + 8),
	    SIZE_CASE(QZP_MDTAG_OPS3res, 8 + 16 + 4 + 2568 + 20 + 8),
	    SIZE_CASE(QZP_GET_TAG_LOCATION3res, 8 + 2 * 1536 + 8),
	    SIZE_CASE(qzp_ace, 16 + 8 + 4 + 16 + 16),
	    SIZE_CASE(qzp_sd, 4 + 4 + 8 + 8 + 16 + 16 + 8),
	    SIZE_CASE(qzp_retention_info_ext, 2608 + 4 + 16 + 4 + 8),
	    SIZE_CASE(MOVE_TO_TIER3res, 4 + 4),
	    SIZE_CASE(HA_INFO3res, 4 + (12 + 16 + 48 + 4 + 8 + 12 + 48 + 4 + 8 + 8)),
	    SIZE_CASE(qzp_location_lookup_args_v2, 4 + 4 + 4 + 128 + 1024 + 4),
	    SIZE_CASE(QZP_GET_QFC_ATTR3res, 4 + 4 + 4 + 8),
	    SIZE_CASE(QZP_GET_FISL_CONFIG3resok, 4 + 4 + 12 + 16),
	};
	// EXPECT_EQ carries on after a mismatch, so one run names every record whose size differs,
	// with the encoded size first and the table's second.
	for (const size_case &c : cases)
		EXPECT_EQ(c.size(), c.want) << c.name;
}

} // namespace
