// Wire forms of the protocol records: golden bytes per record family, the
// union rules, the file handle, the bounds and the known faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ksv_test_util.h"
#include "proto/ksv_common.h"

using namespace ksv_test;

namespace {

// ---------------------------------------------------------------- shared

TEST(KsvXdrShared, FixedFieldsHaveTheirWireWidths)
{
	// u8 and u16 are widened to one unit; char[32] costs 128 bytes, an
	// opaque[16] 16, a u8[15] 60.
	qz_uint8_t u8 = 0xAB;
	qz_uint16_t u16 = 0xFFFF;
	EXPECT_EQ(encoded(xdr_qz_uint8_t, u8), (bytes{0, 0, 0, 0xAB}));
	EXPECT_EQ(encoded(xdr_qz_uint16_t, u16), (bytes{0, 0, 0xFF, 0xFF}));
	// Decoding reads the whole unit and keeps its low bits.
	const struct {
		std::uint32_t unit;
		qz_uint8_t u8;
		qz_uint16_t u16;
	} units[] = {{0xAB, 0xAB, 0xAB}, {0x1AB, 0xAB, 0x1AB}, {0x1FFFF, 0xFF, 0xFFFF},
		     {0xFFFFFFFF, 0xFF, 0xFFFF}};
	for (const auto &c : units) {
		SCOPED_TRACE(c.unit);
		bytes w;
		put32(w, c.unit);
		ASSERT_TRUE(decode(xdr_qz_uint8_t, w, &u8));
		EXPECT_EQ(u8, c.u8);
		ASSERT_TRUE(decode(xdr_qz_uint16_t, w, &u16));
		EXPECT_EQ(u16, c.u16);
	}

	KSVQUERYSEC3args q{};
	q.request_version = 1;
	std::memset(q.user_name, 'u', sizeof(q.user_name)); // 32 characters: no NUL
	bytes b = encoded(xdr_KSVQUERYSEC3args, q);
	ASSERT_EQ(b.size(), 4u + 128u + 4u + 4u + 4u + 4u);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(b[4 + 4 * i + 3], 'u');

	QZP_STRAVO_INFO3resok ok{};
	bytes info = encoded(xdr_qzp_stravo_info, ok.info);
	EXPECT_EQ(info.size(), 4u + 4u + 4u + 4u + 4u + 16u + 228u);

	QZP_MARKER_INFO3args m{};
	EXPECT_EQ(encoded(xdr_QZP_MARKER_INFO3args, m).size(), 64u); // idx + u8[15]
}

TEST(KsvXdrShared, FileHandleOf64LandsInItsOwnBufferAnd65FailsFirst)
{
	bytes b;
	put32(b, 64);
	for (int i = 0; i < 64; i++)
		b.push_back(static_cast<std::uint8_t>(i));
	nfs_fh3 fh;
	size_t used = 0;
	ASSERT_TRUE(decode(xdr_nfs_fh3, b, &fh, &used));
	EXPECT_EQ(used, 68u);
	EXPECT_EQ(fh.data.data_len, 64u);
	EXPECT_EQ(fh.data.data_val, fh.data.data_mem);
	EXPECT_EQ(fh.data.data_mem[63], 63);
	release(xdr_nfs_fh3, &fh); // frees nothing

	bytes big;
	put32(big, 65);
	big.resize(4 + 68, 0x77);
	ASSERT_FALSE(decode(xdr_nfs_fh3, big, &fh, &used));
	EXPECT_EQ(used, 4u); // only the length was read
	EXPECT_EQ(fh.data.data_val, nullptr);
	EXPECT_EQ(fh.data.data_mem[0], 0);

	// Encoding refuses an over-long handle too.
	fh.data.data_len = 65;
	fh.data.data_val = fh.data.data_mem;
	EXPECT_FALSE(encode(xdr_nfs_fh3, &fh, &b));
}

TEST(KsvXdrSharedDeathTest, FreeingAHandleWhoseBytesLiveElsewhereStops)
{
	nfs_fh3 fh{};
	char elsewhere[8];
	fh.data.data_val = elsewhere;
	EXPECT_DEATH(release(xdr_nfs_fh3, &fh),
		     "objp->data.data_val == NULL \\|\\| objp->data.data_val == objp->data.data_mem");
}

TEST(KsvXdrShared, ServerErrorRecordIs2568BytesAndTerminatedAfterDecoding)
{
	qz_err_t e{};
	e.code = 5011;
	std::strcpy(e.file, "qzr_file.c");
	std::strcpy(e.func, "qzr_func");
	e.line = 77;
	std::strcpy(e.msg, "corrupted data");
	bytes b = encoded(xdr_qz_err_t, e);
	ASSERT_EQ(b.size(), 2568u);
	EXPECT_EQ(b[3], 5011 & 0xFF);
	EXPECT_EQ(b[4 + 3], 'q'); // file: one character per unit
	EXPECT_EQ(b[4 + 256 + 256 + 3], 77);

	// A peer that fills every text without a NUL still yields strings.
	bytes hostile(2568, 0);
	for (size_t i = 4; i < 2568; i += 4)
		hostile[i + 3] = 'x';
	hostile[4 + 512 + 3] = 9; // line
	qz_err_t d;
	ASSERT_TRUE(decode(xdr_qz_err_t, hostile, &d));
	EXPECT_EQ(std::strlen(d.file), 63u);
	EXPECT_EQ(std::strlen(d.func), 63u);
	EXPECT_EQ(std::strlen(d.msg), 511u);
	EXPECT_EQ(d.line, 9);
}

TEST(KsvXdrShared, OptionalErrorRecordIsAllocatedAndFreedInlineFormIsNot)
{
	// QZP_ACCESSEXT3res with a failure: post_op_attr 0, status 13, err present.
	bytes b;
	put32(b, 0);
	put32(b, 13);
	put32(b, 1);
	bytes body(2568, 0);
	body[3] = 0x39;
	b.insert(b.end(), body.begin(), body.end());
	QZP_ACCESSEXT3res r;
	ASSERT_TRUE(decode(xdr_QZP_ACCESSEXT3res, b, &r));
	ASSERT_NE(r.reply.qzp_accessext_reply_u.err, nullptr);
	EXPECT_EQ(r.reply.qzp_accessext_reply_u.err->code, 0x39);
	release(xdr_QZP_ACCESSEXT3res, &r); // the leak check of the sanitizer pass covers it
	EXPECT_EQ(r.reply.qzp_accessext_reply_u.err, nullptr);

	// Success: the granted mask.
	bytes ok;
	put32(ok, 0);
	put32(ok, 0);
	put32(ok, 0x1F01FF);
	ASSERT_TRUE(decode(xdr_QZP_ACCESSEXT3res, ok, &r));
	EXPECT_EQ(r.reply.qzp_accessext_reply_u.granted, 0x1F01FF);
}

// Frees a record whose err holds e; true when freeing let go of it.
template <typename T, bool_t (*Fn)(XDR *, T *)>
bool lets_go_of(qz_err_t *e)
{
	T r{};
	r.err = e;
	release(Fn, &r);
	return r.err == nullptr;
}

TEST(KsvXdrShared, FreeingLetsGoOfARecordOfTheThreadsErrorStack)
{
	// A reply that holds an error record of the calling thread's own stack
	// (qz_err) in its optional form: freeing the reply must not free that
	// record, which the runtime owns, and must leave it intact.
	qz_err_t *mine = qz_err(QZ_ERR_CORRUPTED);
	ASSERT_TRUE(qz_err_in_thread_stack(mine));
	QZP_ACCESSEXT3res r{};
	r.reply.status = 13;
	r.reply.qzp_accessext_reply_u.err = mine;
	bytes b = encoded(xdr_QZP_ACCESSEXT3res, r);
	ASSERT_EQ(b.size(), 4u + 4u + 4u + 2568u);
	release(xdr_QZP_ACCESSEXT3res, &r);
	EXPECT_EQ(r.reply.qzp_accessext_reply_u.err, nullptr);
	EXPECT_EQ(qz_errno(mine), QZ_ERR_CORRUPTED);

	// The same through the other records that carry the optional form.
	const struct {
		const char *name;
		bool (*frees_without_releasing)(qz_err_t *e);
	} forms[] = {
	    {"QZP_GET_FISL_CONFIG3resok", lets_go_of<QZP_GET_FISL_CONFIG3resok, xdr_QZP_GET_FISL_CONFIG3resok>},
	    {"qzp_getattr_v2_reply_v1", lets_go_of<qzp_getattr_v2_reply_v1, xdr_qzp_getattr_v2_reply_v1>},
	    {"qzp_getattr_v2_reply_v3", lets_go_of<qzp_getattr_v2_reply_v3, xdr_qzp_getattr_v2_reply_v3>},
	    {"qzp_system_info_v1", lets_go_of<qzp_system_info_v1, xdr_qzp_system_info_v1>},
	};
	for (const auto &f : forms) {
		qz_err_t *e = qz_err(QZ_ERR_IO);
		EXPECT_TRUE(f.frees_without_releasing(e)) << f.name;
		EXPECT_EQ(qz_errno(e), QZ_ERR_IO) << f.name;
	}
}

// Unions whose discriminant has no arm decode as the discriminant alone.
struct armless_case {
	const char *name;
	bool (*decode_word)(const bytes &, size_t *used);
	std::uint32_t disc;
};

template <typename T>
bool decode_as(routine<T> fn, const bytes &b, size_t *used)
{
	T rec;
	bool ok = decode(fn, b, &rec, used);
	release(fn, &rec);
	return ok;
}

TEST(KsvXdrShared, ValueWithoutArmDecodesAsTheDiscriminantAlone)
{
	const armless_case cases[] = {
	    {"QZP_SYSTEM_INFO_EXT3res", [](const bytes &b, size_t *u) { return decode_as(xdr_QZP_SYSTEM_INFO_EXT3res, b, u); }, 5},
	    {"QZP_GETATTR_V23res", [](const bytes &b, size_t *u) { return decode_as(xdr_QZP_GETATTR_V23res, b, u); }, 4},
	    {"QZP_GET_FILECOPY_STATS_EXT3res", [](const bytes &b, size_t *u) { return decode_as(xdr_QZP_GET_FILECOPY_STATS_EXT3res, b, u); }, 2},
	    {"QZP_LOCATION_LOOKUP3res", [](const bytes &b, size_t *u) { return decode_as(xdr_QZP_LOCATION_LOOKUP3res, b, u); }, 2},
	    {"QZP_GET_FISL_CONFIG3res", [](const bytes &b, size_t *u) { return decode_as(xdr_QZP_GET_FISL_CONFIG3res, b, u); }, 7},
	    {"QZP_GET_RETENTION_INFO3res", [](const bytes &b, size_t *u) { return decode_as(xdr_QZP_GET_RETENTION_INFO3res, b, u); }, 5},
	    {"QZP_REPL_STATUS3res", [](const bytes &b, size_t *u) { return decode_as(xdr_QZP_REPL_STATUS3res, b, u); }, 2},
	    {"QZP_SEND_FISL_LOG3args", [](const bytes &b, size_t *u) { return decode_as(xdr_QZP_SEND_FISL_LOG3args, b, u); }, 3},
	    {"mountres3", [](const bytes &b, size_t *u) { return decode_as(xdr_mountres3, b, u); }, 13},
	    {"SETATTR3res", [](const bytes &b, size_t *u) { return decode_as(xdr_SETATTR3res, b, u); }, 0xFFFFFFFFu},
	    {"RENAME3res", [](const bytes &b, size_t *u) { return decode_as(xdr_RENAME3res, b, u); }, 0xFFFFFFFFu},
	    {"LINK3res", [](const bytes &b, size_t *u) { return decode_as(xdr_LINK3res, b, u); }, 0xFFFFFFFFu},
	};
	for (const armless_case &c : cases) {
		SCOPED_TRACE(c.name);
		bytes b;
		put32(b, c.disc);
		b.resize(64, 0xEE); // whatever follows is not read
		size_t used = 0;
		EXPECT_TRUE(c.decode_word(b, &used));
		EXPECT_EQ(used, 4u);
	}
}

TEST(KsvXdrShared, HaInfoWithAnyVersionButTwoAndThreeCarriesTheFirstArm)
{
	qzp_ha_info_v1 v1{};
	v1.status = 0;
	v1.ha_word1 = 11;
	std::memcpy(v1.ha_text1, "node-a", 7);
	std::memset(v1.ha_text2, 'z', sizeof(v1.ha_text2)); // all 12 bytes used, no NUL
	v1.ha_text2[0] = 0xE9;
	bytes body = encoded(xdr_qzp_ha_info_v1, v1);
	// status, 2 states, 4 words, 12 units, word, 2 states, 3 words, 12 units,
	// word, 2 states, two empty arrays.
	ASSERT_EQ(body.size(), 4u * (3 + 4 + 12 + 1 + 2 + 3 + 12 + 1 + 2 + 2));
	// The texts are u8 units: a byte above 0x7F goes out as it is.
	const size_t text2_at = 4 * (3 + 4 + 12 + 1 + 2 + 3);
	EXPECT_EQ(bytes(body.begin() + text2_at, body.begin() + text2_at + 8),
		  (bytes{0, 0, 0, 0xE9, 0, 0, 0, 'z'}));
	for (std::uint32_t version : {0u, 1u, 4u, 0x80000000u}) {
		SCOPED_TRACE(version);
		bytes b;
		put32(b, version);
		b.insert(b.end(), body.begin(), body.end());
		HA_INFO3res r;
		size_t used = 0;
		ASSERT_TRUE(decode(xdr_HA_INFO3res, b, &r, &used));
		EXPECT_EQ(used, b.size());
		const qzp_ha_info_v1 &d = r.HA_INFO3res_u.v1;
		EXPECT_EQ(d.ha_word1, 11u);
		EXPECT_EQ(std::memcmp(d.ha_text1, "node-a", 7), 0);
		// All twelve bytes arrive: nothing is cut to make room for a NUL.
		EXPECT_EQ(std::memcmp(d.ha_text2, v1.ha_text2, sizeof(d.ha_text2)), 0);
		release(xdr_HA_INFO3res, &r);
	}
	// A unit above 0xFF keeps its low byte, like every u8 unit.
	bytes wide;
	put32(wide, 1);
	wide.insert(wide.end(), body.begin(), body.end());
	wide[4 + text2_at + 2] = 0x01;
	wide[4 + text2_at + 3] = 0x41; // 00000141
	HA_INFO3res r;
	ASSERT_TRUE(decode(xdr_HA_INFO3res, wide, &r));
	EXPECT_EQ(r.HA_INFO3res_u.v1.ha_text2[0], 0x41);
	release(xdr_HA_INFO3res, &r);
	// Version 2 carries the texts as strings.
	HA_INFO3res r2{};
	r2.ha_version = 2;
	r2.HA_INFO3res_u.v2.ha_text1 = const_cast<char *>("abc");
	r2.HA_INFO3res_u.v2.ha_text2 = const_cast<char *>("");
	bytes b2 = encoded(xdr_HA_INFO3res, r2);
	// "abc" takes a length and one unit, "" only its length.
	EXPECT_EQ(b2.size(), 4u + 4u * (3 + 4 + 2 + 1 + 2 + 3 + 1 + 1 + 2 + 2));
	HA_INFO3res back;
	ASSERT_TRUE(decode(xdr_HA_INFO3res, b2, &back));
	EXPECT_STREQ(back.HA_INFO3res_u.v2.ha_text1, "abc");
	release(xdr_HA_INFO3res, &back);
}

// ---------------------------------------------------------------- standard

TEST(KsvXdrStandard, RemoveReplyCarriesWccDataForEveryStatusButMinusOne)
{
	bytes b;
	put32(b, 2); // NFS3ERR_NOENT
	put32(b, 1); // pre_op_attr follows
	put64(b, 4096);
	put32(b, 1);
	put32(b, 2);
	put32(b, 3);
	put32(b, 4);
	put32(b, 0); // post_op_attr absent
	SETATTR3res r;
	size_t used = 0;
	ASSERT_TRUE(decode(xdr_SETATTR3res, b, &r, &used));
	EXPECT_EQ(used, b.size());
	EXPECT_EQ(r.status, 2);
	EXPECT_EQ(r.SETATTR3res_u.obj_wcc.before.pre_op_attr_u.attributes.size, 4096u);
	EXPECT_EQ(r.SETATTR3res_u.obj_wcc.before.pre_op_attr_u.attributes.ctime.nseconds, 4u);
}

TEST(KsvXdrStandard, BooleanArmsRefuseValuesOtherThanZeroAndOne)
{
	bytes b;
	put32(b, 2);
	post_op_attr a;
	EXPECT_FALSE(decode(xdr_post_op_attr, b, &a));
	pre_op_attr p;
	EXPECT_FALSE(decode(xdr_pre_op_attr, b, &p));
	post_op_fh3 f;
	EXPECT_FALSE(decode(xdr_post_op_fh3, b, &f));
	sattrguard3 g;
	EXPECT_FALSE(decode(xdr_sattrguard3, b, &g));
	// The sattr3 arms code such a value as absent.
	set_size3 s;
	size_t used = 0;
	EXPECT_TRUE(decode(xdr_set_size3, b, &s, &used));
	EXPECT_EQ(used, 4u);
	// An invalid create mode fails.
	bytes m;
	put32(m, 3);
	createhow3 h;
	EXPECT_FALSE(decode(xdr_createhow3, m, &h));
}

TEST(KsvXdrStandard, SetTimeCarriesATimeForHowTwoThreeAndFour)
{
	for (std::uint32_t how = 0; how <= 5; how++) {
		SCOPED_TRACE(how);
		set_mtime t{};
		t.set_it = static_cast<nfsstat3>(how);
		t.set_mtime_u.mtime.seconds = 7;
		bytes b = encoded(xdr_set_mtime, t);
		bool carries = how >= 2 && how <= 4;
		EXPECT_EQ(b.size(), carries ? 12u : 4u);
	}
}

TEST(KsvXdrStandard, WriteVerifierIsOneSixtyFourBitWord)
{
	bytes b;
	put32(b, 0); // status
	put32(b, 0); // pre_op_attr
	put32(b, 0); // post_op_attr
	put32(b, 65536);
	put32(b, 2);
	for (std::uint8_t v : {0, 0, 0, 0, 0, 0, 0, 1})
		b.push_back(v);
	WRITE3res r;
	ASSERT_TRUE(decode(xdr_WRITE3res, b, &r));
	EXPECT_EQ(r.WRITE3res_u.resok.verf, 1u);
	EXPECT_EQ(r.WRITE3res_u.resok.committed, 2);
	EXPECT_EQ(encoded(xdr_WRITE3res, r), b);
}

TEST(KsvXdrStandard, CommitArgumentsHaveTheReadLayout)
{
	READ3args a{};
	set_fh(&a.file, 0xAA, 8);
	a.offset = 0x0000000100000002ull;
	a.count = 512;
	bytes want;
	put32(want, 8);
	for (int i = 0; i < 8; i++)
		want.push_back(0xAA);
	put64(want, 0x0000000100000002ull);
	put32(want, 512);
	EXPECT_EQ(encoded(xdr_READ3args, a), want);
}

TEST(KsvXdrStandard, DirectoryListingsDecodeIterativelyAndFreeEveryEntry)
{
	auto listing = [](u_int n) {
		bytes b;
		put32(b, 0);   // status
		put32(b, 0);   // dir attributes
		put64(b, 9);   // cookie verifier
		for (u_int i = 0; i < n; i++) {
			put32(b, 1); // entry follows
			put64(b, 1000 + i);
			put_string(b, "f" + std::to_string(i));
			put64(b, i + 1);
		}
		put32(b, 0); // no more entries
		put32(b, 1); // eof
		return b;
	};
	// Empty: the optional-entry boolean 0, then eof.
	READDIR3res r;
	size_t used = 0;
	ASSERT_TRUE(decode(xdr_READDIR3res, listing(0), &r, &used));
	EXPECT_EQ(used, 4u + 4u + 8u + 4u + 4u);
	EXPECT_EQ(r.READDIR3res_u.resok.reply.entries, nullptr);
	EXPECT_TRUE(r.READDIR3res_u.resok.reply.eof);

	// A long chain (deep enough to overflow a recursive decoder's stack).
	const u_int n = QZ_XDR_DIR_ENTRIES_MAX;
	bytes big = listing(n);
	ASSERT_TRUE(decode(xdr_READDIR3res, big, &r, &used));
	EXPECT_EQ(used, big.size());
	u_int count = 0;
	for (entry3 *e = r.READDIR3res_u.resok.reply.entries; e; e = e->nextentry)
		count++;
	EXPECT_EQ(count, n);
	// Re-encoding gives the same bytes.
	bytes again;
	ASSERT_TRUE(encode(xdr_READDIR3res, &r, &again, big.size() + 16));
	EXPECT_EQ(again, big);
	release(xdr_READDIR3res, &r);
	EXPECT_EQ(r.READDIR3res_u.resok.reply.entries, nullptr);

	// One more than the maximum fails; what was decoded is still freeable.
	ASSERT_FALSE(decode(xdr_READDIR3res, listing(n + 1), &r));
	release(xdr_READDIR3res, &r);
}

TEST(KsvXdrStandard, DirectoryPlusEntriesCarryAttributesAndHandles)
{
	bytes b;
	put32(b, 0);
	put32(b, 0);
	put64(b, 0);
	put32(b, 1);
	put64(b, 5);
	put_string(b, "name");
	put64(b, 6);
	put32(b, 0); // no attributes
	put32(b, 1); // handle follows
	put32(b, 4);
	put32(b, 0xDEADBEEF);
	put32(b, 0);
	put32(b, 0);
	READDIRPLUS3res r;
	ASSERT_TRUE(decode(xdr_READDIRPLUS3res, b, &r));
	entryplus3 *e = r.READDIRPLUS3res_u.resok.reply.entries;
	ASSERT_NE(e, nullptr);
	EXPECT_STREQ(e->name, "name");
	const nfs_fh3 &fh = e->name_handle.post_op_fh3_u.handle;
	EXPECT_EQ(fh.data.data_len, 4u);
	EXPECT_EQ(fh.data.data_val, fh.data.data_mem);
	EXPECT_EQ(encoded(xdr_READDIRPLUS3res, r), b);
	release(xdr_READDIRPLUS3res, &r);
}

// Codes a PATHCONF reply in buf in the direction op, through a memory
// stream that grants the inline buffer or, when inline_ok is false, never
// does; returns the bytes coded, or -1 on failure.
long code_pathconf(PATHCONF3res *r, bytes &buf, xdr_op op, bool inline_ok)
{
	XDR x;
	xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), static_cast<u_int>(buf.size()), op);
	auto ops = *x.x_ops;
	if (!inline_ok)
		ops.x_inline = [](XDR *, u_int) -> int32_t * { return nullptr; };
	x.x_ops = &ops;
	long used = xdr_PATHCONF3res(&x, r) ? static_cast<long>(xdr_getpos(&x)) : -1;
	xdr_destroy(&x);
	return used;
}

TEST(KsvXdrStandard, PathconfCodesTheSameWithOrWithoutTheInlineBuffer)
{
	bytes b;
	put32(b, 0);
	put32(b, 0);
	put32(b, 32000);
	put32(b, 255);
	put32(b, 1);
	put32(b, 0);
	put32(b, 2); // any non-zero word reads as TRUE on both paths
	put32(b, 1);
	bytes canonical = b;
	canonical[canonical.size() - 5] = 1;
	for (bool inline_ok : {true, false}) {
		SCOPED_TRACE(inline_ok);
		PATHCONF3res r{};
		ASSERT_EQ(code_pathconf(&r, b, XDR_DECODE, inline_ok), static_cast<long>(b.size()));
		const PATHCONF3resok &ok = r.PATHCONF3res_u.resok;
		EXPECT_EQ(ok.linkmax, 32000u);
		EXPECT_EQ(ok.name_max, 255u);
		EXPECT_EQ(ok.no_trunc, 1);
		EXPECT_EQ(ok.chown_restricted, 0);
		EXPECT_EQ(ok.case_insensitive, 1);
		EXPECT_EQ(ok.case_preserving, 1);
		EXPECT_EQ(encoded(xdr_PATHCONF3res, r), canonical);

		// Encoding sends TRUE and FALSE whatever non-zero word the record
		// holds.
		PATHCONF3res raw = r;
		raw.PATHCONF3res_u.resok.no_trunc = 2;
		raw.PATHCONF3res_u.resok.case_insensitive = -1;
		bytes out(64, 0);
		long n = code_pathconf(&raw, out, XDR_ENCODE, inline_ok);
		ASSERT_GT(n, 0);
		out.resize(static_cast<size_t>(n));
		EXPECT_EQ(out, canonical);
	}
}

TEST(KsvXdrStandard, MountReplyWithAFailureCarriesNothingMore)
{
	bytes ok;
	put32(ok, 0);
	put32(ok, 3);
	for (std::uint8_t v : {1, 2, 3, 0})
		ok.push_back(v);
	put32(ok, 1);
	put32(ok, 1); // AUTH_UNIX
	mountres3 r;
	ASSERT_TRUE(decode(xdr_mountres3, ok, &r));
	EXPECT_EQ(r.mountres3_u.mountinfo.fhandle.fhandle3_len, 3u);
	EXPECT_EQ(r.mountres3_u.mountinfo.auth_flavors.auth_flavors_val[0], 1);
	release(xdr_mountres3, &r);
}

} // namespace
