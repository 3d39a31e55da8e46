// Bounds of the protocol's variable-length fields: what fails before any
// allocation, what decodes into a caller's buffer, the allocation cap, every
// list at its bound, and answers the caller judges with its own errors.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string>

#include "ksv_test_util.h"
#include "proto/ksv_common.h"

using namespace ksv_test;

namespace {

TEST(KsvXdrBounds, OverLongFieldsFailBeforeAllocating)
{
	// A string longer than its bound (dirpath: 1,024 bytes).
	bytes b;
	put32(b, QZ_XDR_MNTPATHLEN + 1);
	b.resize(4 + QZ_XDR_MNTPATHLEN + 4, 'a');
	char *path = nullptr;
	XDR x;
	xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<u_int>(b.size()), XDR_DECODE);
	EXPECT_FALSE(xdr_dirpath(&x, &path));
	EXPECT_EQ(path, nullptr);
	xdr_destroy(&x);

	// A MOUNT handle above 64 bytes.
	bytes m;
	put32(m, 0);
	put32(m, 65);
	m.resize(8 + 68, 1);
	mountres3 mr;
	EXPECT_FALSE(decode(xdr_mountres3, m, &mr));
	release(xdr_mountres3, &mr);

	// A count of references above the protocol's maximum.
	bytes r;
	put32(r, 0);
	put32(r, QZ_XDR_REFS_MAX + 1);
	QZP_RECV_REFS3res rr;
	EXPECT_FALSE(decode(xdr_QZP_RECV_REFS3res, r, &rr));
	EXPECT_EQ(rr.refs.refs_val, nullptr);

	// A huge byte-string length in a short record fails without keeping memory.
	bytes d;
	put32(d, 0);  // status
	put32(d, 0);  // no attributes
	put32(d, 10); // count
	put32(d, 0);  // eof
	put32(d, QZ_XDR_DATA_MAX);
	READ3res rd;
	EXPECT_FALSE(decode(xdr_READ3res, d, &rd));
	EXPECT_EQ(rd.READ3res_u.resok.data.data_val, nullptr);
	put32(d, 0);
	d[4 * 4 + 0] = 0x7F; // a length above the bound
	EXPECT_FALSE(decode(xdr_READ3res, d, &rd));
}

TEST(KsvXdrBounds, CallerBuffersBoundWhatIsDecodedIntoThem)
{
	// READ data decoded straight into a caller buffer of 8 bytes.
	auto reply = [](u_int n) {
		bytes b;
		put32(b, 0);
		put32(b, 0);
		put32(b, n);
		put32(b, 1);
		bytes data(n, 0xC3);
		put_opaque(b, data.data(), n);
		return b;
	};
	char buf[8];
	for (u_int n : {8u, 9u}) {
		SCOPED_TRACE(n);
		bytes b = reply(n);
		READ3res r{};
		r.READ3res_u.resok.data.data_val = buf;
		r.READ3res_u.resok.data.data_len = sizeof(buf);
		XDR x;
		xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<u_int>(b.size()), XDR_DECODE);
		EXPECT_EQ(xdr_READ3res(&x, &r), n <= sizeof(buf));
		xdr_destroy(&x);
		EXPECT_EQ(r.READ3res_u.resok.data.data_val, buf); // never replaced
		EXPECT_EQ(r.READ3res_u.resok.data.data_len, n <= sizeof(buf) ? n : 0u);
	}

	// RECV_REFS: the staging array holds max_refs references.
	seg_ref_t staging[2];
	for (u_int n : {2u, 3u}) {
		SCOPED_TRACE(n);
		bytes b;
		put32(b, 0);
		put32(b, n);
		for (u_int i = 0; i < n; i++) {
			put32(b, 100 + i);
			for (int w = 0; w < 8; w++)
				put32(b, 0);
		}
		for (int w = 0; w < 2 + 2 + 16; w++)
			put32(b, 0);
		QZP_RECV_REFS3res r{};
		r.refs.refs_val = staging;
		r.refs.refs_len = 2;
		XDR x;
		xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<u_int>(b.size()), XDR_DECODE);
		EXPECT_EQ(xdr_QZP_RECV_REFS3res(&x, &r), n <= 2);
		xdr_destroy(&x);
		EXPECT_EQ(r.refs.refs_val, staging);
		if (n <= 2) {
			EXPECT_EQ(staging[1].size, 101);
		}
	}
}

TEST(KsvXdrBounds, ArrayAllocationsAreCapped)
{
	// 65,536 snapshot entries would be a few MiB; the count alone in a short
	// record must fail cleanly (nothing kept).
	bytes b;
	put32(b, 0);
	put64(b, 0);
	put64(b, 0);
	put64(b, 0);
	put32(b, QZ_XDR_LIST_MAX);
	QZP_SNAPSHOT_LIST3res r;
	EXPECT_FALSE(decode(xdr_QZP_SNAPSHOT_LIST3res, b, &r));
	EXPECT_EQ(r.snapshots.snapshots_val, nullptr);
	EXPECT_EQ(r.snapshots.snapshots_len, 0u);

	// On a stream that does not tell the bytes left (a copy of the memory
	// stream's operations stands for a record stream), element size times
	// count above QZ_XDR_ALLOC_MAX fails before allocating.
	char *p = nullptr;
	u_int n = 0;
	bytes c;
	put32(c, 1000);
	c.resize(1000 * 4 + 4, 0);
	XDR x;
	xdrmem_create(&x, reinterpret_cast<char *>(c.data()), static_cast<u_int>(c.size()), XDR_DECODE);
	auto ops = *x.x_ops;
	x.x_ops = &ops;
	EXPECT_FALSE(qz_xdr_array(&x, &p, &n, 1000, QZ_XDR_ALLOC_MAX / 999,
				  reinterpret_cast<xdrproc_t>(xdr_qz_uint32_t)));
	EXPECT_EQ(p, nullptr);
	xdr_destroy(&x);
	// The same count of small elements decodes.
	xdrmem_create(&x, reinterpret_cast<char *>(c.data()), static_cast<u_int>(c.size()), XDR_DECODE);
	x.x_ops = &ops;
	EXPECT_TRUE(qz_xdr_array(&x, &p, &n, 1000, sizeof(qz_uint32_t),
				 reinterpret_cast<xdrproc_t>(xdr_qz_uint32_t)));
	EXPECT_EQ(n, 1000u);
	xdr_destroy(&x);
	XDR fx{};
	fx.x_op = XDR_FREE;
	qz_xdr_array(&fx, &p, &n, 1000, sizeof(qz_uint32_t), reinterpret_cast<xdrproc_t>(xdr_qz_uint32_t));
	EXPECT_EQ(p, nullptr);

	// A memory stream refuses a length its remaining bytes cannot hold.
	bytes m;
	put32(m, 64);
	m.resize(4 + 60, 0);
	char *s = nullptr;
	xdrmem_create(&x, reinterpret_cast<char *>(m.data()), static_cast<u_int>(m.size()), XDR_DECODE);
	EXPECT_FALSE(qz_xdr_string(&x, &s, 1024));
	EXPECT_EQ(s, nullptr);
	xdr_destroy(&x);
}

// Every array of the protocol, its bound and its element type (generated).
struct list_bound {
	const char *field;
	u_int bound;
	size_t elsize;
};

#define QZ_KSV_LIST(field, bound, type) {#field "<" #bound "> of " #type, bound, sizeof(type)},
const list_bound k_lists[] = {
#include "proto/ksv_list_bounds.inc"
};
#undef QZ_KSV_LIST

// Reads one unit per element and stores nothing: the test is about the
// count and the allocation, not the elements.
bool_t read_unit(XDR *xdrs, void *)
{
	u_int v = 0;
	return xdrs->x_op == XDR_FREE || xdr_u_int(xdrs, &v);
}

TEST(KsvXdrBounds, EveryListDecodesAtItsBoundOnAStreamThatCannotTellItsLength)
{
	// On a record stream only the bound and QZ_XDR_ALLOC_MAX stand between
	// a count and its allocation: the cap must never refuse a list that
	// its own bound allows.
	ASSERT_GT(std::size(k_lists), 20u);
	for (const list_bound &l : k_lists) {
		SCOPED_TRACE(l.field);
		for (u_int count : {l.bound, l.bound + 1}) {
			bytes b;
			put32(b, count);
			b.resize(4 + size_t{count} * 4, 0);
			XDR x;
			xdrmem_create(&x, reinterpret_cast<char *>(b.data()), static_cast<u_int>(b.size()), XDR_DECODE);
			auto ops = *x.x_ops; // a copy: the stream no longer tells the bytes left
			x.x_ops = &ops;
			char *p = nullptr;
			u_int n = 0;
			bool ok = qz_xdr_array(&x, &p, &n, l.bound, static_cast<u_int>(l.elsize),
					       reinterpret_cast<xdrproc_t>(read_unit));
			xdr_destroy(&x);
			EXPECT_EQ(ok, count == l.bound) << count;
			EXPECT_EQ(n, ok ? count : 0u);
			XDR fx{};
			fx.x_op = XDR_FREE;
			qz_xdr_array(&fx, &p, &n, l.bound, static_cast<u_int>(l.elsize),
				     reinterpret_cast<xdrproc_t>(read_unit));
		}
	}
}

TEST(KsvXdrBounds, AnswersBeyondWhatTheCallerKeepsStillDecode)
{
	// The caller judges these answers with errors of its own (a tag count
	// above 12,288, a tag string of 16,384 characters or more and a blob
	// above 65,536 bytes are refused with 5008; a location text is cut to
	// 1,024 characters): decoding must not turn them into a failure of the
	// whole connection.
	auto tagset = [](u_int n, const bytes &tag) {
		bytes b;
		put32(b, 1); // tagset_version
		put32(b, n); // num_tags
		put32(b, n);
		for (u_int i = 0; i < n; i++)
			b.insert(b.end(), tag.begin(), tag.end());
		put32(b, 0);
		put32(b, 0);
		return b;
	};
	bytes plain(256, 'n');
	put32(plain, 1); // integer tag
	put64(plain, 7);
	put32(plain, 0);
	put32(plain, 0);
	bytes text(256, 's');
	put32(text, 2);
	put64(text, 0);
	std::string s(16384, 'x');
	put_opaque(text, s.c_str(), s.size() + 1); // 16,384 characters and the NUL
	put32(text, 0);
	bytes blob(256, 'b');
	put32(blob, 3);
	put64(blob, 0);
	put32(blob, 0);
	put32(blob, 65537);
	blob.resize(blob.size() + 65537 * 4, 0x01);
	const struct {
		const char *what;
		bytes wire;
	} sets[] = {{"12,289 tags", tagset(12289, plain)},
		    {"a long string", tagset(1, text)},
		    {"a long blob", tagset(1, blob)}};
	for (const auto &c : sets) {
		SCOPED_TRACE(c.what);
		qzp_mdtag_tagset ts;
		size_t used = 0;
		EXPECT_TRUE(decode(xdr_qzp_mdtag_tagset, c.wire, &ts, &used));
		EXPECT_EQ(used, c.wire.size());
		release(xdr_qzp_mdtag_tagset, &ts);
	}

	qzp_location loc{};
	std::string where = "/data/col1/" + std::string(2000, 'p');
	loc.loc_value = const_cast<char *>(where.c_str());
	qzp_location back;
	round_trip(xdr_qzp_location, encoded(xdr_qzp_location, loc), &back);
	EXPECT_EQ(std::strlen(back.loc_value), where.size());
	release(xdr_qzp_location, &back);
}

} // namespace
