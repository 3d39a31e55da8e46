// Golden bytes of the vendor record families: deduplicating writes and
// markers, files and attributes, login and appliance information, storage
// units and copies, tags, HA and location lookup; and the known faults of
// the enhanced create and the 64-bit sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ksv_test_util.h"
#include "proto/ksv_common.h"

using namespace ksv_test;

namespace {

seg_ref_t sample_ref(qz_uint16_t size)
{
	seg_ref_t r{};
	r.size = size;
	r.type = 0;
	r.flags = 0x08 | 2;
	for (size_t i = 0; i < sizeof(r.fp.digest); i++)
		r.fp.digest[i] = static_cast<qz_uint8_t>(0x10 + i);
	r.fp.chksum = 0xCAFEF00D;
	return r;
}

// ------------------------------------------------------ deduplicating writes

TEST(KsvXdrDedup, SegmentReferenceIs36BytesWithDigestGroupsReversed)
{
	bytes b = encoded(xdr_seg_ref_t, sample_ref(65535));
	bytes want;
	put32(want, 0x0000FFFF);
	put32(want, 0);
	put32(want, 0x0A);
	// Each group of four digest bytes read as a host (little-endian) word.
	for (int g = 0; g < 5; g++) {
		int base = 0x10 + 4 * g;
		put32(want, static_cast<std::uint32_t>(base | (base + 1) << 8 | (base + 2) << 16 |
						       (base + 3) << 24));
	}
	put32(want, 0xCAFEF00D);
	ASSERT_EQ(b.size(), 36u);
	EXPECT_EQ(b, want);
	seg_ref_t back;
	ASSERT_TRUE(decode(xdr_seg_ref_t, b, &back));
	seg_ref_t orig = sample_ref(65535);
	EXPECT_EQ(std::memcmp(&back, &orig, sizeof(back)), 0);
}

TEST(KsvXdrDedup, SmallUnitsKeepTheirLowBitsWhateverTheUnitHolds)
{
	// A u16 or u8 travels as a whole unit; a peer's unit above the range
	// is read and cut to the field, never refused (a refusal would fail
	// the whole connection).
	bytes b = encoded(xdr_seg_ref_t, sample_ref(7));
	b[0] = 0x12;
	b[1] = 0x34; // size unit 0x12340007
	b[4] = 0x80;
	b[7] = 0xFF; // type unit 0x800000FF
	b[10] = 0x01; // flags unit 0x0001000A
	seg_ref_t r;
	size_t used = 0;
	ASSERT_TRUE(decode(xdr_seg_ref_t, b, &r, &used));
	EXPECT_EQ(used, 36u);
	EXPECT_EQ(r.size, 7);
	EXPECT_EQ(r.type, 0xFF);
	EXPECT_EQ(r.flags, 0x0A);
	EXPECT_EQ(r.fp.chksum, 0xCAFEF00Du);
	// Too few bytes for the nine units: refused, not read past.
	b.resize(35);
	EXPECT_FALSE(decode(xdr_seg_ref_t, b, &r));

	// The marker-information reply's spare units are not read at all.
	QZP_MARKER_INFO3res m{};
	m.info.qz_custom_sig[0] = 0x5A;
	bytes mb = encoded(xdr_QZP_MARKER_INFO3res, m);
	for (size_t i = 4172; i < mb.size(); i++)
		mb[i] = 0xEE;
	ASSERT_TRUE(decode(xdr_QZP_MARKER_INFO3res, mb, &m, &used));
	EXPECT_EQ(used, mb.size());
	EXPECT_EQ(m.info.qz_custom_sig[0], 0x5A);
	EXPECT_EQ(m.spare[9], 0xEE);
}

TEST(KsvXdrDedup, ReferenceListsCost36nPlus4)
{
	seg_ref_t refs[3] = {sample_ref(1), sample_ref(2), sample_ref(3)};
	QZP_SEND_REFS3args a{};
	set_fh(&a.file, 0x11, 4);
	a.offset = 0x100000000ull;
	a.length = 6;
	a.idx = 9;
	a.seq = 10;
	a.refs_crc = 0x1234;
	a.flags = 1;
	for (u_int n : {0u, 3u}) {
		SCOPED_TRACE(n);
		a.refs.refs_len = n;
		a.refs.refs_val = n ? refs : nullptr;
		bytes b = encoded(xdr_QZP_SEND_REFS3args, a);
		// handle 8, two offsets 16, the list, idx seq crc flags 16, spare 48.
		ASSERT_EQ(b.size(), 8u + 16u + (4u + 36u * n) + 16u + 48u);
		EXPECT_EQ(b[8 + 16 + 3], n);
		QZP_SEND_REFS3args back;
		round_trip(xdr_QZP_SEND_REFS3args, b, &back);
		EXPECT_EQ(back.refs.refs_len, n);
		if (n) {
			EXPECT_EQ(back.refs.refs_val[2].size, 3);
		}
		EXPECT_EQ(back.offset, 0x100000000ull);
		release(xdr_QZP_SEND_REFS3args, &back);
	}
}

TEST(KsvXdrDedup, StreamOpenReplyDecodesInFullAtVersionOne)
{
	bytes b;
	put32(b, 0);
	put32(b, 1); // protocol_version 1: every field is still on the wire
	for (std::uint32_t v = 1; v <= 12; v++)
		put32(b, v);
	put64(b, 0x0000000200000003ull);
	put32(b, 2);
	put32(b, 0xABCD);
	put_zeros(b, 1 + 8);
	QZP_OPEN_FILE3res r;
	round_trip(xdr_QZP_OPEN_FILE3res, b, &r);
	EXPECT_EQ(b.size(), 4u * 17 + 8u + 32u);
	EXPECT_EQ(r.server_max_refs, 1u);
	EXPECT_EQ(r.max_refs_per_send, 12u);
	EXPECT_EQ(r.start_offset, 0x0000000200000003ull);
	EXPECT_EQ(r.chksum_algo, 2);
	EXPECT_EQ(r.prior_chksum, 0xABCDu);
}

TEST(KsvXdrDedup, MarkerInfoIs4172BytesAndStatsFollowTheLayout)
{
	qzp_marker_info m{};
	m.qz_custom_sig[0] = 0xEF;
	m.qz_custom_pattern[511] = 0x01;
	m.qz_marker_misc_flags = 7;
	bytes b = encoded(xdr_qzp_marker_info, m);
	ASSERT_EQ(b.size(), 4172u);
	EXPECT_EQ(b[13 * 4 + 3], 0xEF);                 // first unit of the signature
	EXPECT_EQ(b[13 * 4 + 2048 + 511 * 4 + 3], 0x01); // last unit of the pattern
	EXPECT_EQ(b[4171], 7);
	QZP_MARKER_INFO3res res{};
	res.info = m;
	EXPECT_EQ(encoded(xdr_QZP_MARKER_INFO3res, res).size(), 4172u + 40u);

	// Layout 0 (appliance version 12): 11, 16, 78 and 13 words.
	qz_uint64_t stats[163];
	for (int i = 0; i < 163; i++)
		stats[i] = static_cast<qz_uint64_t>(i);
	QZP_MARKER_STATS3args s{};
	set_fh(&s.file, 1, 4);
	s.misc_counts = {11, &stats[147]};
	s.cut_reasons = {16, &stats[128]};
	s.marker_counts = {78, &stats[0]};
	s.marker_bytes = {13, &stats[112]};
	s.layout_version = 0;
	s.oracle_block_size = 8192;
	bytes sb = encoded(xdr_QZP_MARKER_STATS3args, s);
	EXPECT_EQ(sb.size(), 8u + (4 + 88) + (4 + 128) + (4 + 624) + (4 + 104) + 8u + 56u);
	// A window above the statistics record's size is refused.
	s.marker_counts.marker_counts_len = 164;
	EXPECT_FALSE(encode(xdr_QZP_MARKER_STATS3args, &s, &sb));
}

TEST(KsvXdrDedup, ChecksumSizeKeepsAllSixtyFourBits)
{
	bytes b;
	put32(b, 0);
	put64(b, (1ull << 32) + 5);
	put32(b, 0x55);
	put32(b, 2);
	put_zeros(b, 1 + 16);
	QZP_CHECKSUM3res r;
	round_trip(xdr_QZP_CHECKSUM3res, b, &r);
	EXPECT_EQ(r.QZP_CHECKSUM3res_u.resok.file_size, (1ull << 32) + 5);
	// A failure carries nothing after its status.
	bytes f;
	put32(f, 70);
	size_t used = 0;
	ASSERT_TRUE(decode(xdr_QZP_CHECKSUM3res, f, &r, &used));
	EXPECT_EQ(used, 4u);
}

TEST(KsvXdrDedup, HaRecoveryArgumentsBoundTheirFiles)
{
	qz_uint32_t files[513] = {};
	HA_RECOVERY3args a{};
	a.version = 1;
	a.option = 3;
	a.files = {512, files};
	bytes b = encoded(xdr_HA_RECOVERY3args, a);
	EXPECT_EQ(b.size(), 8u + 4u + 512u * 4 + 4u + 4u);
	a.files.files_len = 513;
	EXPECT_FALSE(encode(xdr_HA_RECOVERY3args, &a, &b));
}

// ------------------------------------------------------ files and attributes

TEST(KsvXdrFiles, EnhancedCreateHandleOnlyWhenCreateStatusIsZero)
{
	// create_status 17: a wcc_data, not a CREATE3resok, follows.
	bytes fail;
	put32(fail, 0);  // status
	put32(fail, 17); // create_status
	put32(fail, 0);  // pre_op_attr absent
	put32(fail, 0);  // post_op_attr absent
	put32(fail, 0);
	put32(fail, 0);
	QZP_ENHANCED_CREATE3res r;
	round_trip(xdr_QZP_ENHANCED_CREATE3res, fail, &r);
	EXPECT_EQ(qzp_enhanced_create_fh(&r), nullptr);

	bytes ok;
	put32(ok, 0);
	put32(ok, 0);
	put32(ok, 1); // handle follows
	put32(ok, 8);
	put64(ok, 0x0102030405060708ull);
	put32(ok, 0); // obj attributes
	put32(ok, 0); // dir wcc before
	put32(ok, 0); // dir wcc after
	put32(ok, 0);
	put32(ok, 0);
	round_trip(xdr_QZP_ENHANCED_CREATE3res, ok, &r);
	const nfs_fh3 *fh = qzp_enhanced_create_fh(&r);
	ASSERT_NE(fh, nullptr);
	EXPECT_EQ(fh->data.data_len, 8u);
	EXPECT_EQ(static_cast<std::uint8_t>(fh->data.data_mem[7]), 8);
	// A non-zero outer status gives no handle either.
	r.status = 13;
	EXPECT_EQ(qzp_enhanced_create_fh(&r), nullptr);
}

TEST(KsvXdrFiles, IncludeReplyLimitIsNotTruncated)
{
	QZP_SYN_WR3res r{};
	r.max_len = 8192; // MiB
	EXPECT_EQ(qzp_syn_wr_max_len_bytes(&r), 8192ull << 20);
	r.max_len = 0xFFFFFFFF;
	EXPECT_EQ(qzp_syn_wr_max_len_bytes(&r), 0xFFFFFFFFull << 20);

	QZP_SYN_WR3args a{};
	set_fh(&a.file, 1, 4);
	set_fh(&a.from_file, 2, 4);
	a.include_flags = 0x104;
	bytes b = encoded(xdr_QZP_SYN_WR3args, a);
	// Two handles, to_offset, an empty extent list (one word 0), flags,
	// stream, seq, one spare word.
	ASSERT_EQ(b.size(), 8u + 8u + 8u + 4u + 4u + 4u + 4u + 4u);
	EXPECT_EQ(b[27], 0);
}

TEST(KsvXdrFiles, ExtSetattrReplyOfMinusOneSkipsOnlyTheWccData)
{
	bytes b;
	put32(b, 0xFFFFFFFF);
	put32(b, 22);
	put32(b, 1);
	put32(b, 42);
	put32(b, 0);
	QZP_EXT_SETATTR3res r;
	round_trip(xdr_QZP_EXT_SETATTR3res, b, &r);
	EXPECT_EQ(r.ext_status, 22);
	ASSERT_EQ(r.ext_words.ext_words_len, 1u);
	EXPECT_EQ(r.ext_words.ext_words_val[0], 42u);
	release(xdr_QZP_EXT_SETATTR3res, &r);
}

TEST(KsvXdrFiles, ObjectLocationIs384UnitsAndItsTextsAreTerminated)
{
	bytes b;
	for (int i = 0; i < 384; i++)
		put32(b, 'h');
	qzp_object_location loc;
	size_t used = 0;
	ASSERT_TRUE(decode(xdr_qzp_object_location, b, &loc, &used));
	EXPECT_EQ(used, 1536u);
	EXPECT_EQ(std::strlen(loc.host), 255u);
	EXPECT_EQ(std::strlen(loc.addr1), 63u);
	EXPECT_EQ(std::strlen(loc.addr2), 63u);
}

TEST(KsvXdrFiles, GetattrV3ReplyWithItsLocations)
{
	QZP_GETATTR_V23res r{};
	r.rpc_version = 3;
	qzp_getattr_v2_reply_v3 &v3 = r.QZP_GETATTR_V23res_u.v3;
	v3.attr_mask = 3;
	v3.attrs.attr.type = NF3REG;
	v3.attrs.attr.size = 1ull << 40;
	std::strcpy(v3.attrs.location.host, "node1");
	std::strcpy(v3.attrs.alt_location.addr2, "10.0.0.2");
	bytes b = encoded(xdr_QZP_GETATTR_V23res, r);
	// version, status, err absent, mask, fattr3 (84), time, word, two
	// locations, two ext pairs.
	ASSERT_EQ(b.size(), 4u + 4u + 4u + 4u + 84u + 8u + 4u + 2 * 1536u + 8u + 8u);
	QZP_GETATTR_V23res back;
	round_trip(xdr_QZP_GETATTR_V23res, b, &back);
	EXPECT_EQ(back.QZP_GETATTR_V23res_u.v3.attrs.attr.size, 1ull << 40);
	EXPECT_STREQ(back.QZP_GETATTR_V23res_u.v3.attrs.alt_location.addr2, "10.0.0.2");
	release(xdr_QZP_GETATTR_V23res, &back);
}

TEST(KsvXdrFiles, ExtendedReadChunksLandInCallerPages)
{
	bytes b;
	put32(b, 0); // status
	put32(b, 0);
	put32(b, 0);
	put32(b, 0);
	put32(b, 6);  // data_len
	put32(b, 2);  // QZ_LC_NONE
	put32(b, 0);  // no attributes
	put32(b, 6);  // count
	put32(b, 1);  // eof
	put32(b, 2);  // two chunks
	put_opaque(b, "abcd", 4);
	put_opaque(b, "ef", 2);
	put32(b, 1); // reply_flags: one word
	put32(b, 1);
	char page1[4], page2[4];
	qzp_readext_chunk chunks[2] = {{4, page1}, {4, page2}};
	QZP_READEXT3res r{};
	r.QZP_READEXT3res_u.resok.chunks = {2, chunks};
	XDR x;
	xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<u_int>(b.size()), XDR_DECODE);
	ASSERT_TRUE(xdr_QZP_READEXT3res(&x, &r));
	xdr_destroy(&x);
	EXPECT_EQ(std::memcmp(page1, "abcd", 4), 0);
	EXPECT_EQ(std::memcmp(page2, "ef", 2), 0);
	EXPECT_EQ(chunks[1].qzp_readext_chunk_len, 2u);
	QZP_READEXT3resok &ok = r.QZP_READEXT3res_u.resok;
	EXPECT_EQ(ok.reply_flags.reply_flags_val[0], 1u);
	// The caller detaches its pages before releasing the reply.
	ok.chunks = {0, nullptr};
	release(xdr_QZP_READEXT3res, &r);
}

// ---------------------------------------------------- login and information

TEST(KsvXdrLogin, SecureQueryReplyTerminatesTheServerName)
{
	KSVQUERYSEC3res r{};
	r.reply_version = 1;
	r.query.protocol_version = 60;
	std::memset(r.server_nonce, 0x5C, sizeof(r.server_nonce));
	r.salt_len = 8;
	r.digest_type = 6;
	std::memset(r.server_name, 'n', sizeof(r.server_name)); // full, no NUL
	bytes b = encoded(xdr_KSVQUERYSEC3res, r);
	// reply_version, QZP_QUERY3res (status, two words, four-field key),
	// nonce 64 units, salt_len, digest, name 256 units, ext pair.
	ASSERT_EQ(b.size(), 4u + (12u + 16u) + 256u + 4u + 4u + 1024u + 8u);
	KSVQUERYSEC3res back;
	ASSERT_TRUE(decode(xdr_KSVQUERYSEC3res, b, &back));
	EXPECT_EQ(std::strlen(back.server_name), 255u);
	EXPECT_EQ(back.query.protocol_version, 60u);
	EXPECT_EQ(back.server_nonce[63], 0x5C);
	release(xdr_KSVQUERYSEC3res, &back);
}

TEST(KsvXdrLogin, AuthMountWithoutExtendedCredentialCodesOneZeroWord)
{
	QZP_AUTH_MOUNT3args a{};
	a.export_path = {11, const_cast<char *>("/data/col1/")};
	a.client_major = 7;
	a.client_minor = 13;
	a.mount_flags = 0x100;
	a.iv_words[0] = 0xA1;
	bytes b = encoded(xdr_QZP_AUTH_MOUNT3args, a);
	// path (4+12), two ints, three empty opaques, four words, one empty
	// opaque, ext_cred word 0, ten IV words.
	ASSERT_EQ(b.size(), 16u + 8u + 12u + 16u + 4u + 4u + 40u);
	EXPECT_EQ(b[16 + 8 + 12 + 16 + 4 + 3], 0);
	qzp_sid_subauth subs[2] = {21, 500};
	qzp_sid sid{{2, subs}, 1};
	qzp_ext_cred cred{};
	cred.sids = {1, &sid};
	a.ext_cred = &cred;
	QZP_AUTH_MOUNT3args back;
	bytes withcred = encoded(xdr_QZP_AUTH_MOUNT3args, a);
	EXPECT_EQ(withcred.size(), b.size() + 12u + 4u + (4u + 8u + 4u) + 8u);
	round_trip(xdr_QZP_AUTH_MOUNT3args, withcred, &back);
	ASSERT_NE(back.ext_cred, nullptr);
	EXPECT_EQ(back.ext_cred->sids.sids_val[0].subauths.subauths_val[1], 500u);
	release(xdr_QZP_AUTH_MOUNT3args, &back);
}

TEST(KsvXdrLogin, ApplianceInformationMayCarryAnEmptyConfiguration)
{
	QZP_STRAVO_INFO3res r{};
	r.QZP_STRAVO_INFO3res_u.resok.info.cap_flags = 0x880;
	r.QZP_STRAVO_INFO3res_u.resok.info.server_timeout = 300;
	r.QZP_STRAVO_INFO3res_u.resok.info.ifgroup_ipv4[3] = 9;
	bytes b = encoded(xdr_QZP_STRAVO_INFO3res, r);
	ASSERT_EQ(b.size(), 4u + 264u + 4u);
	QZP_STRAVO_INFO3res back;
	round_trip(xdr_QZP_STRAVO_INFO3res, b, &back);
	EXPECT_EQ(back.QZP_STRAVO_INFO3res_u.resok.apd_config.apd_config_len, 0u);
	EXPECT_EQ(back.QZP_STRAVO_INFO3res_u.resok.info.ifgroup_ipv4[3], 9);

	QZP_STRAVO_INFO3args a{};
	a.client_host = const_cast<char *>("client.example");
	set_fh(&a.root_fh, 3, 16);
	a.ipv4_addr4[3] = 30;
	bytes ab = encoded(xdr_QZP_STRAVO_INFO3args, a);
	EXPECT_EQ(ab.size(), 8u + (4u + 16u) + (4u + 16u) + 4 * 16u + 3 * 16u + 144u);
}

// ------------------------------------------- storage units, copies, images

TEST(KsvXdrStorage, ImageSetArgumentsCarry16384BytesOfImageData)
{
	QZP_IMAGESETOPS3args a{};
	a.img_data[4095] = 0x7E;
	bytes b = encoded(xdr_QZP_IMAGESETOPS3args, a);
	// op, value, 4 texts, 3 paths, 2 handles, 3 values, 64 + 32 + 4096 u8
	// units, 10 values, word, 19 words, 80 units.
	size_t fixed = 4 + 8 + 4 * 4 + 3 * 4 + 2 * 4 + 3 * 8 + (64 + 32 + 4096) * 4 + 80 + 4 + 76 + 320;
	ASSERT_EQ(b.size(), fixed);
	EXPECT_EQ(b[4 + 8 + 16 + 12 + 8 + 24 + (64 + 32) * 4 + 4095 * 4 + 3], 0x7E);
	QZP_IMAGESETOPS3args back;
	round_trip(xdr_QZP_IMAGESETOPS3args, b, &back);
	release(xdr_QZP_IMAGESETOPS3args, &back);
}

TEST(KsvXdrStorage, SnapshotListRoundTrips)
{
	qzp_snapshot_entry e[2] = {};
	e[0].snap_name = const_cast<char *>("daily");
	e[0].snap_time1 = -1;
	e[1].snap_name = const_cast<char *>("weekly");
	e[1].snap_word = 4;
	QZP_SNAPSHOT_LIST3res r{};
	r.list_value2 = 1ull << 33;
	r.snapshots = {2, e};
	bytes b = encoded(xdr_QZP_SNAPSHOT_LIST3res, r);
	ASSERT_EQ(b.size(), 4u + 24u + 4u + (12u + 8u + 16u + 4u + 8u) + (12u + 8u + 16u + 4u + 8u) + 8u);
	QZP_SNAPSHOT_LIST3res back;
	round_trip(xdr_QZP_SNAPSHOT_LIST3res, b, &back);
	EXPECT_STREQ(back.snapshots.snapshots_val[1].snap_name, "weekly");
	EXPECT_EQ(back.snapshots.snapshots_val[0].snap_time1, -1);
	release(xdr_QZP_SNAPSHOT_LIST3res, &back);

	QZP_CREATE_STU3args c{const_cast<char *>("su1"), 1};
	bytes cb = encoded(xdr_QZP_CREATE_STU3args, c);
	EXPECT_EQ(cb, (bytes{0, 0, 0, 3, 's', 'u', '1', 0, 0, 0, 0, 1}));
}

TEST(KsvXdrStorage, CopyStatusRepliesStopAfterAFailure)
{
	bytes b;
	put32(b, 70);
	QZP_REPL_STATUS3res r;
	size_t used = 0;
	ASSERT_TRUE(decode(xdr_QZP_REPL_STATUS3res, b, &r, &used));
	EXPECT_EQ(used, 4u);

	QZP_GET_FILECOPY_STATS_EXT3res s{};
	s.stats_version = 1;
	s.QZP_GET_FILECOPY_STATS_EXT3res_u.resok.duration = 99;
	bytes sb = encoded(xdr_QZP_GET_FILECOPY_STATS_EXT3res, s);
	ASSERT_EQ(sb.size(), 4u + 40u + 8u + 8u + 8u);
	QZP_GET_FILECOPY_STATS_EXT3res back;
	round_trip(xdr_QZP_GET_FILECOPY_STATS_EXT3res, sb, &back);
	EXPECT_EQ(back.QZP_GET_FILECOPY_STATS_EXT3res_u.resok.duration, 99u);
}

// ---------------------------------------------- tags, HA, location lookup

TEST(KsvXdrMeta, TagReplyCarriesTheWholeErrorRecordAndItsCountAsSent)
{
	qzp_mdtag tags[2] = {};
	std::memcpy(tags[0].tag_name, "owner", 5);
	tags[0].tag_type = 2;
	tags[0].tag_string = {6, const_cast<char *>("alice")};
	std::memcpy(tags[1].tag_name, "blob", 4);
	tags[1].tag_type = 3;
	qz_uint8_t blob[3] = {1, 2, 3};
	tags[1].tag_blob = {3, blob};
	QZP_MDTAG_OPS3res r{};
	r.status = 0;
	r.tagset.tagset_version = 1;
	r.tagset.num_tags = 2;
	r.tagset.tags = {2, tags};
	bytes b = encoded(xdr_QZP_MDTAG_OPS3res, r);
	size_t tag0 = 256 + 4 + 8 + (4 + 8) + 4;        // string "alice\0" = 6 bytes padded to 8
	size_t tag1 = 256 + 4 + 8 + 4 + (4 + 3 * 4);     // blob of 3: 4 + 4 * 3
	ASSERT_EQ(b.size(), 8u + 4u * 5 + 2568u + (4u + 4u + 4u + tag0 + tag1 + 8u) + 8u);
	QZP_MDTAG_OPS3res back;
	round_trip(xdr_QZP_MDTAG_OPS3res, b, &back);
	EXPECT_EQ(back.tagset.tags.tags_val[1].tag_blob.tag_blob_val[2], 3);
	release(xdr_QZP_MDTAG_OPS3res, &back);

	// num_tags is a word of its own beside the array: a reply whose count
	// disagrees with its array decodes as sent, and the caller that builds
	// its result from the tag set judges the two.
	bytes lie = encoded(xdr_qzp_mdtag_tagset, qzp_mdtag_tagset{1, 2, {2, tags}, {0, nullptr}, {0, nullptr}});
	lie[7] = 1; // num_tags 1 beside two tags
	qzp_mdtag_tagset ts;
	round_trip(xdr_qzp_mdtag_tagset, lie, &ts);
	EXPECT_EQ(ts.num_tags, 1u);
	EXPECT_EQ(ts.tags.tags_len, 2u);
	release(xdr_qzp_mdtag_tagset, &ts);
}

TEST(KsvXdrMeta, LocationLookupCarriesFixedNamesAndTerminatesReplies)
{
	QZP_LOCATION_LOOKUP3args a{};
	a.lookup_version = 2;
	qzp_location_lookup_args_v2 &v2 = a.QZP_LOCATION_LOOKUP3args_u.v2;
	v2.v1.args_version = 2;
	v2.v1.object_path = const_cast<char *>("su1");
	std::strcpy(v2.v1.user_name, "backup");
	std::strcpy(v2.host_name, "client");
	v2.lookup_flag = 1;
	bytes b = encoded(xdr_QZP_LOCATION_LOOKUP3args, a);
	ASSERT_EQ(b.size(), 4u + 4u + 4u + 8u + 128u + 1024u + 4u);

	bytes reply;
	put32(reply, 1); // version
	put32(reply, 0); // status
	put32(reply, 7);
	put32(reply, 1); // answered
	for (int i = 0; i < 256; i++)
		put32(reply, 'p'); // loc_host without NUL
	put_string(reply, "/data/col1/su1");
	put32(reply, 0);
	put32(reply, 0);
	QZP_LOCATION_LOOKUP3res r;
	ASSERT_TRUE(decode(xdr_QZP_LOCATION_LOOKUP3res, reply, &r));
	QZP_LOCATION_LOOKUP3resok &ok = r.QZP_LOCATION_LOOKUP3res_u.v1.qzp_location_lookup_res_v1_u.resok;
	EXPECT_EQ(std::strlen(ok.primary.loc_host), 255u);
	EXPECT_STREQ(ok.primary.loc_value, "/data/col1/su1");
	release(xdr_QZP_LOCATION_LOOKUP3res, &r);
	EXPECT_EQ(ok.primary.loc_value, nullptr);

	// A failure carries the inline error record.
	bytes f;
	put32(f, 1);
	put32(f, 5545);
	f.resize(f.size() + 2568, 0);
	put32(f, 0);
	put32(f, 1);
	QZP_LOCATION_LOOKUP3res fr;
	size_t used = 0;
	ASSERT_TRUE(decode(xdr_QZP_LOCATION_LOOKUP3res, f, &fr, &used));
	EXPECT_EQ(used, f.size());
}

TEST(KsvXdrMeta, SecurityDescriptorRoundTrips)
{
	qzp_sid_subauth subs[3] = {21, 1, 513};
	qzp_ace ace{};
	ace.ace_type = 0;
	ace.ace_mask = 0x1F01FF;
	ace.ace_sid = {{3, subs}, 0x0105};
	ace.ace_words2[3] = 4;
	QZPGETSD3res r{};
	qzp_sd &sd = r.QZPGETSD3res_u.sd;
	sd.revision = 1;
	sd.control = 0x8004;
	sd.owner = {{3, subs}, 0x0105};
	sd.acl1 = {2, 0x1C, {1, &ace}, {0, nullptr}};
	bytes b = encoded(xdr_QZPGETSD3res, r);
	size_t sid = 4 + 12 + 4, empty_sid = 8;
	size_t ace_bytes = 16 + sid + 4 + 16 + 16;
	ASSERT_EQ(b.size(), 4u + 8u + sid + empty_sid + (8u + 4u + ace_bytes + 4u) + 16u + 8u);
	QZPGETSD3res back;
	round_trip(xdr_QZPGETSD3res, b, &back);
	EXPECT_EQ(back.QZPGETSD3res_u.sd.acl1.aces.aces_val[0].ace_words2[3], 4u);
	release(xdr_QZPGETSD3res, &back);
}

TEST(KsvXdrMeta, TierMoveReplyArmsByOperation)
{
	for (std::uint32_t op : {1u, 2u, 3u, 9u}) {
		SCOPED_TRACE(op);
		MOVE_TO_TIER3res r{};
		r.move_op = static_cast<nfsstat3>(op);
		if (op == 2)
			r.MOVE_TO_TIER3res_u.status_reply.moved_bytes = 1ull << 35;
		else if (op == 9)
			r.MOVE_TO_TIER3res_u.other = 4;
		bytes b = encoded(xdr_MOVE_TO_TIER3res, r);
		size_t want = op == 2 ? 4 + 8 + 8 + 4 + 8 : op == 9 ? 8 : 4 + 8 + 8;
		ASSERT_EQ(b.size(), want);
		MOVE_TO_TIER3res back;
		round_trip(xdr_MOVE_TO_TIER3res, b, &back);
		release(xdr_MOVE_TO_TIER3res, &back);
	}
}

} // namespace
