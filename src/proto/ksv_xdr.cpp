// Hand-written XDR routines of the protocol: what ksv_common.x cannot say.
#include "proto/ksv_common.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/qz_panic.h"

namespace {

// One scalar routine per width: copy through the primitive's own type so
// that the typedefs of the runtime and of libtirpc need not be identical.
template <typename Own, typename Prim, bool_t (*Fn)(XDR *, Prim *)>
bool_t code_scalar(XDR *xdrs, Own *objp)
{
	Prim v = static_cast<Prim>(*objp);
	if (!Fn(xdrs, &v))
		return FALSE;
	if (xdrs->x_op == XDR_DECODE)
		*objp = static_cast<Own>(v);
	return TRUE;
}

// A fixed character field of a reply: one character per unit, terminated
// after decoding whatever the peer sent.
template <size_t N>
bool_t code_text(XDR *xdrs, char (&text)[N])
{
	if (xdrs->x_op == XDR_FREE)
		return TRUE;
	if (!xdr_vector(xdrs, text, N, sizeof(char), reinterpret_cast<xdrproc_t>(xdr_char)))
		return FALSE;
	if (xdrs->x_op == XDR_DECODE)
		text[N - 1] = '\0';
	return TRUE;
}

// A field decoded from a memory stream can be no longer than the bytes
// left in it (libtirpc keeps that count in x_handy of its memory streams,
// aligned or not); nothing is allocated for a length the record cannot
// hold.  Record streams do not tell, and rely on the bounds alone.
bool_t fits_in_stream(XDR *xdrs, uint64_t wire_bytes)
{
	static const auto mem_ops = [] {
		alignas(8) static char buf[16];
		XDR a, u;
		xdrmem_create(&a, buf, 8, XDR_DECODE);
		xdrmem_create(&u, buf + 1, 8, XDR_DECODE);
		return std::pair{a.x_ops, u.x_ops};
	}();
	if (xdrs->x_ops != mem_ops.first && xdrs->x_ops != mem_ops.second)
		return TRUE;
	return wire_bytes <= xdrs->x_handy;
}

bool_t call_elem(xdrproc_t proc, XDR *xdrs, void *elem)
{
	return proc(xdrs, elem);
}

} // namespace

extern "C" {

// One routine per scalar type of the protocol, each over one primitive.
#define QZ_XDR_SCALAR(own, prim, fn)                                  \
	bool_t xdr_##own(XDR *xdrs, own *objp)                        \
	{                                                             \
		return code_scalar<own, prim, fn>(xdrs, objp);        \
	}

QZ_XDR_SCALAR(nfsstat3, enum_t, xdr_enum)
// u8 and u16 travel widened to a whole unit; decoding reads the unit and
// keeps its low bits, whatever the peer put above them.
QZ_XDR_SCALAR(qz_uint8_t, u_int, xdr_u_int)
QZ_XDR_SCALAR(qz_uint16_t, u_int, xdr_u_int)
QZ_XDR_SCALAR(qz_uint32_t, uint32_t, xdr_uint32_t)
QZ_XDR_SCALAR(qz_int32_t, int32_t, xdr_int32_t)
QZ_XDR_SCALAR(qz_uint64_t, uint64_t, xdr_uint64_t)
QZ_XDR_SCALAR(qz_int64_t, int64_t, xdr_int64_t)

bool_t xdr_nfs_fh3(XDR *xdrs, nfs_fh3 *objp)
{
	if (xdrs->x_op == XDR_FREE) {
		// A handle's bytes are never on the heap.
		QZ_ASSERT(objp->data.data_val == NULL || objp->data.data_val == objp->data.data_mem);
		return TRUE;
	}
	u_int len = objp->data.data_len;
	if (!xdr_u_int(xdrs, &len))
		return FALSE;
	// The length is checked before any handle byte is read or sent.
	if (len > QZ_NFS_FH3_MAX)
		return FALSE;
	if (objp->data.data_val == NULL)
		objp->data.data_val = objp->data.data_mem;
	if (!xdr_opaque(xdrs, objp->data.data_val, len))
		return FALSE;
	objp->data.data_len = len;
	return TRUE;
}

bool_t xdr_seg_ref_t(XDR *xdrs, seg_ref_t *objp)
{
	// Lists of references fill whole messages: where the stream holds the
	// nine units in one piece they are coded in place, the same units as
	// below.
	if (xdrs->x_op != XDR_FREE) {
		if (int32_t *in = XDR_INLINE(xdrs, 9 * BYTES_PER_XDR_UNIT)) {
			uint32_t w[9];
			if (xdrs->x_op == XDR_ENCODE) {
				w[0] = objp->size;
				w[1] = objp->type;
				w[2] = objp->flags;
				std::memcpy(w + 3, objp->fp.digest, sizeof(objp->fp.digest));
				w[8] = objp->fp.chksum;
				for (uint32_t &word : w)
					word = htonl(word);
				std::memcpy(in, w, sizeof w);
			} else {
				std::memcpy(w, in, sizeof w);
				for (uint32_t &word : w)
					word = ntohl(word);
				objp->size = static_cast<qz_uint16_t>(w[0]);
				objp->type = static_cast<qz_uint8_t>(w[1]);
				objp->flags = static_cast<qz_uint8_t>(w[2]);
				std::memcpy(objp->fp.digest, w + 3, sizeof(objp->fp.digest));
				objp->fp.chksum = w[8];
			}
			return TRUE;
		}
	}
	if (!xdr_qz_uint16_t(xdrs, &objp->size) || !xdr_qz_uint8_t(xdrs, &objp->type) ||
	    !xdr_qz_uint8_t(xdrs, &objp->flags))
		return FALSE;
	// The digest travels as five 32-bit words read in host order, so each
	// group of four digest bytes stands reversed on the wire.
	uint32_t w[6];
	std::memcpy(w, objp->fp.digest, sizeof(objp->fp.digest));
	w[5] = objp->fp.chksum;
	for (uint32_t &word : w)
		if (!xdr_uint32_t(xdrs, &word))
			return FALSE;
	if (xdrs->x_op == XDR_DECODE) {
		std::memcpy(objp->fp.digest, w, sizeof(objp->fp.digest));
		objp->fp.chksum = w[5];
	}
	return TRUE;
}

#define QZ_XDR_TEXT(type)                                             \
	bool_t xdr_##type(XDR *xdrs, type *objp)                      \
	{                                                             \
		return code_text(xdrs, *objp);                        \
	}

QZ_XDR_TEXT(qz_text64_t)
QZ_XDR_TEXT(qz_text256_t)

// The runtime's routine terminates the texts of a decoded record.
bool_t xdr_qz_err_t(XDR *xdrs, qz_err_t *objp)
{
	return qz_err_xdr(xdrs, objp);
}

bool_t xdr_qz_err_opt_t(XDR *xdrs, qz_err_opt_t *objp)
{
	// xdr_pointer releases the record after its routine has run, so the
	// runtime's own test in qz_err_xdr cannot keep it: let go of it here.
	if (xdrs->x_op == XDR_FREE && *objp != NULL && qz_err_in_thread_stack(*objp)) {
		*objp = NULL;
		return TRUE;
	}
	return xdr_pointer(xdrs, reinterpret_cast<char **>(objp), sizeof(qz_err_t),
			   reinterpret_cast<xdrproc_t>(xdr_qz_err_t));
}

bool_t xdr_qz_oneway(XDR *, void *)
{
	return TRUE;
}

bool_t qz_xdr_string(XDR *xdrs, char **cpp, u_int maxsize)
{
	switch (xdrs->x_op) {
	case XDR_FREE:
		std::free(*cpp);
		*cpp = NULL;
		return TRUE;
	case XDR_ENCODE: {
		// An unset string goes out empty.
		const char *sp = *cpp ? *cpp : "";
		size_t n = std::strlen(sp);
		if (n > maxsize)
			return FALSE;
		u_int size = static_cast<u_int>(n);
		return xdr_u_int(xdrs, &size) && xdr_opaque(xdrs, const_cast<char *>(sp), size);
	}
	case XDR_DECODE: {
		u_int size;
		if (!xdr_u_int(xdrs, &size) || size > maxsize || !fits_in_stream(xdrs, size))
			return FALSE;
		char *sp = static_cast<char *>(std::malloc(size_t{size} + 1));
		if (sp == NULL)
			return FALSE;
		if (!xdr_opaque(xdrs, sp, size)) {
			std::free(sp);
			return FALSE;
		}
		sp[size] = '\0';
		*cpp = sp;
		return TRUE;
	}
	}
	return FALSE;
}

bool_t qz_xdr_bytes(XDR *xdrs, char **cpp, u_int *sizep, u_int maxsize)
{
	switch (xdrs->x_op) {
	case XDR_FREE:
		std::free(*cpp);
		*cpp = NULL;
		*sizep = 0;
		return TRUE;
	case XDR_ENCODE: {
		u_int size = *sizep;
		if (size > maxsize || (size != 0 && *cpp == NULL))
			return FALSE;
		return xdr_u_int(xdrs, &size) && xdr_opaque(xdrs, *cpp, size);
	}
	case XDR_DECODE: {
		bool preset = *cpp != NULL;
		u_int cap = preset ? *sizep : maxsize;
		u_int size;
		if (!xdr_u_int(xdrs, &size) || size > maxsize || size > cap ||
		    !fits_in_stream(xdrs, size)) {
			if (preset)
				*sizep = 0;
			return FALSE;
		}
		if (preset) {
			if (!xdr_opaque(xdrs, *cpp, size)) {
				*sizep = 0;
				return FALSE;
			}
			*sizep = size;
			return TRUE;
		}
		*sizep = 0;
		if (size == 0)
			return TRUE;
		char *sp = static_cast<char *>(std::malloc(size));
		if (sp == NULL)
			return FALSE;
		if (!xdr_opaque(xdrs, sp, size)) {
			std::free(sp);
			return FALSE;
		}
		*cpp = sp;
		*sizep = size;
		return TRUE;
	}
	}
	return FALSE;
}

bool_t qz_xdr_array(XDR *xdrs, char **addrp, u_int *sizep, u_int maxsize, u_int elsize,
		    xdrproc_t elproc)
{
	switch (xdrs->x_op) {
	case XDR_FREE: {
		char *base = *addrp;
		if (base != NULL) {
			for (u_int i = 0; i < *sizep; i++)
				call_elem(elproc, xdrs, base + size_t{i} * elsize);
			std::free(base);
		}
		*addrp = NULL;
		*sizep = 0;
		return TRUE;
	}
	case XDR_ENCODE: {
		u_int c = *sizep;
		if (c > maxsize || (c != 0 && *addrp == NULL))
			return FALSE;
		if (!xdr_u_int(xdrs, &c))
			return FALSE;
		for (u_int i = 0; i < c; i++)
			if (!call_elem(elproc, xdrs, *addrp + size_t{i} * elsize))
				return FALSE;
		return TRUE;
	}
	case XDR_DECODE: {
		bool preset = *addrp != NULL;
		u_int cap = preset ? *sizep : maxsize;
		u_int c;
		// Every element takes at least one unit on the wire.
		if (!xdr_u_int(xdrs, &c) || c > maxsize || c > cap ||
		    !fits_in_stream(xdrs, uint64_t{c} * BYTES_PER_XDR_UNIT)) {
			if (preset)
				*sizep = 0;
			return FALSE;
		}
		if (preset) {
			// The caller's buffer: decode in place and leave its
			// clean-up to the caller, who knows what it preset.
			for (u_int i = 0; i < c; i++) {
				if (!call_elem(elproc, xdrs, *addrp + size_t{i} * elsize)) {
					*sizep = i;
					return FALSE;
				}
			}
			*sizep = c;
			return TRUE;
		}
		*sizep = 0;
		if (c == 0)
			return TRUE;
		if (uint64_t{c} * elsize > QZ_XDR_ALLOC_MAX)
			return FALSE;
		char *base = static_cast<char *>(std::calloc(c, elsize));
		if (base == NULL)
			return FALSE;
		for (u_int i = 0; i < c; i++) {
			if (!call_elem(elproc, xdrs, base + size_t{i} * elsize)) {
				XDR fx{};
				fx.x_op = XDR_FREE;
				for (u_int j = 0; j <= i; j++)
					call_elem(elproc, &fx, base + size_t{j} * elsize);
				std::free(base);
				return FALSE;
			}
		}
		*addrp = base;
		*sizep = c;
		return TRUE;
	}
	}
	return FALSE;
}

} // extern "C"

namespace {

// Fields of one entry, without its link.
bool_t code_entry_fields(XDR *xdrs, entry3 *e)
{
	return xdr_fileid3(xdrs, &e->fileid) && xdr_filename3(xdrs, &e->name) &&
	       xdr_cookie3(xdrs, &e->cookie);
}

bool_t code_entry_fields(XDR *xdrs, entryplus3 *e)
{
	return xdr_fileid3(xdrs, &e->fileid) && xdr_filename3(xdrs, &e->name) &&
	       xdr_cookie3(xdrs, &e->cookie) && xdr_post_op_attr(xdrs, &e->name_attributes) &&
	       xdr_post_op_fh3(xdrs, &e->name_handle);
}

// A listing is a chain of optional entries.  It is walked in a loop, never
// by recursion, and holds at most QZ_XDR_DIR_ENTRIES_MAX entries.
template <typename Entry>
bool_t code_entry_chain(XDR *xdrs, Entry *head)
{
	if (xdrs->x_op == XDR_FREE) {
		code_entry_fields(xdrs, head);
		Entry *e = head->nextentry;
		head->nextentry = NULL;
		while (e != NULL) {
			Entry *next = e->nextentry;
			code_entry_fields(xdrs, e);
			std::free(e);
			e = next;
		}
		return TRUE;
	}
	Entry *e = head;
	for (u_int n = 1;; n++) {
		if (n > QZ_XDR_DIR_ENTRIES_MAX || !code_entry_fields(xdrs, e))
			return FALSE;
		bool_t more = e->nextentry != NULL;
		if (!xdr_bool(xdrs, &more))
			return FALSE;
		if (!more) {
			if (xdrs->x_op == XDR_DECODE)
				e->nextentry = NULL;
			return TRUE;
		}
		if (xdrs->x_op == XDR_DECODE) {
			e->nextentry = static_cast<Entry *>(std::calloc(1, sizeof(Entry)));
			if (e->nextentry == NULL)
				return FALSE;
		}
		e = e->nextentry;
	}
}

bool_t code_bool_word(XDR *xdrs, bool_t *b)
{
	return xdr_bool(xdrs, b);
}

} // namespace

extern "C" {

bool_t xdr_entry3(XDR *xdrs, entry3 *objp)
{
	return code_entry_chain(xdrs, objp);
}

bool_t xdr_entryplus3(XDR *xdrs, entryplus3 *objp)
{
	return code_entry_chain(xdrs, objp);
}

bool_t xdr_PATHCONF3resok(XDR *xdrs, PATHCONF3resok *objp)
{
	if (!xdr_post_op_attr(xdrs, &objp->obj_attributes) || !xdr_uint32(xdrs, &objp->linkmax) ||
	    !xdr_uint32(xdrs, &objp->name_max))
		return FALSE;
	bool_t *flags[] = {&objp->no_trunc, &objp->chown_restricted, &objp->case_insensitive,
			   &objp->case_preserving};
	if (xdrs->x_op != XDR_FREE) {
		// Fast path: the four booleans straight in the stream's buffer.
		int32_t *buf = XDR_INLINE(xdrs, 4 * BYTES_PER_XDR_UNIT);
		if (buf != NULL) {
			for (bool_t *f : flags) {
				if (xdrs->x_op == XDR_ENCODE)
					IXDR_PUT_BOOL(buf, *f ? TRUE : FALSE); // as xdr_bool sends it
				else
					*f = IXDR_GET_BOOL(buf) ? TRUE : FALSE; // as xdr_bool reads it
			}
			return TRUE;
		}
	}
	for (bool_t *f : flags)
		if (!code_bool_word(xdrs, f))
			return FALSE;
	return TRUE;
}

} // extern "C"

const nfs_fh3 *qzp_enhanced_create_fh(const QZP_ENHANCED_CREATE3res *res)
{
	if (res->status != 0 || res->reply.create_status != 0)
		return NULL;
	const CREATE3resok &ok = res->reply.qzp_enhanced_create_reply_u.resok;
	if (ok.obj.handle_follows != 1)
		return NULL;
	return &ok.obj.post_op_fh3_u.handle;
}

qz_uint64_t qzp_syn_wr_max_len_bytes(const QZP_SYN_WR3res *res)
{
	return qz_uint64_t{res->max_len} << 20;
}
