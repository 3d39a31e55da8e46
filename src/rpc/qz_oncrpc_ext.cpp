#include "rpc/qz_oncrpc_ext.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

struct staging_t {
	char *area = nullptr; // pre + data + post bytes
	u_int pre = 0;
	u_int data = 0;
	u_int post = 0;
	u_int size() const { return pre + data + post; }
};

// libtirpc declares its operation table inside XDR.
using xdr_ops_t = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;

// One per extended stream.  The stream's operations point at ops, its own
// copy of the record stream's table with destroy replaced, so the stream
// leads to this record through x_ops alone: a copy of the XDR (which shares
// x_ops) is the same stream, and nothing is kept by the XDR's address.
struct ext_stream_t {
	xdr_ops_t ops; // first: the stream's x_ops is this record's address
	void (*orig_destroy)(XDR *);
	void *handle;
	xdrrec_io_fn readit;
	xdrrec_io_fn writeit;
	staging_t send;
	staging_t recv;
};
static_assert(std::is_standard_layout_v<ext_stream_t> && offsetof(ext_stream_t, ops) == 0);

// The record stream's own buffer size for a requested size.
u_int rec_buf_size(u_int s)
{
	if (s < 100)
		s = 4000;
	return (s + BYTES_PER_XDR_UNIT - 1) & ~(BYTES_PER_XDR_UNIT - 1);
}

bool alloc_staging(staging_t &st, u_int pre, u_int data, u_int post)
{
	st.pre = pre;
	st.data = data;
	st.post = post;
	st.area = static_cast<char *>(std::calloc(1, size_t{pre} + data + post));
	return st.area != nullptr;
}

void free_ext(ext_stream_t *ext)
{
	std::free(ext->send.area);
	std::free(ext->recv.area);
	delete ext;
}

void ext_destroy(XDR *xdrs);

ext_stream_t *find_ext(const XDR *xdrs)
{
	if (xdrs->x_ops == nullptr || xdrs->x_ops->x_destroy != ext_destroy)
		return nullptr;
	return reinterpret_cast<ext_stream_t *>(const_cast<xdr_ops_t *>(xdrs->x_ops));
}

int ext_write(void *h, void *buf, int len)
{
	auto *ext = static_cast<ext_stream_t *>(h);
	if (len < 0 || static_cast<u_int>(len) > ext->send.data)
		return ext->writeit(ext->handle, buf, len);
	char *place = ext->send.area + ext->send.pre;
	std::memcpy(place, buf, static_cast<size_t>(len));
	return ext->writeit(ext->handle, place, len);
}

int ext_read(void *h, void *buf, int len)
{
	auto *ext = static_cast<ext_stream_t *>(h);
	if (len <= 0)
		return ext->readit(ext->handle, buf, len);
	int want = std::min<int>(len, static_cast<int>(ext->recv.data));
	char *place = ext->recv.area + ext->recv.pre;
	int got = ext->readit(ext->handle, place, want);
	if (got > 0)
		std::memcpy(buf, place, static_cast<size_t>(got));
	return got;
}

void ext_destroy(XDR *xdrs)
{
	ext_stream_t *ext = find_ext(xdrs);
	ext->orig_destroy(xdrs); // the record stream and its buffer
	xdrs->x_ops = nullptr;
	free_ext(ext);
}

std::atomic<const ct_custom_xport_t *> g_xport{nullptr};
ct_custom_xport_t g_xport_copy;

} // namespace

extern "C" {

bool_t xdrrec_ext_create(XDR *xdrs, u_int sendsz, u_int send_pre, u_int send_post,
			 u_int recvsz, u_int recv_pre, u_int recv_post, void *handle,
			 xdrrec_io_fn readit, xdrrec_io_fn writeit)
{
	auto *ext = new (std::nothrow) ext_stream_t{};
	if (ext == nullptr)
		return FALSE;
	ext->handle = handle;
	ext->readit = readit;
	ext->writeit = writeit;
	if ((writeit && !alloc_staging(ext->send, send_pre, rec_buf_size(sendsz), send_post)) ||
	    (readit && !alloc_staging(ext->recv, recv_pre, rec_buf_size(recvsz), recv_post))) {
		free_ext(ext);
		return FALSE;
	}
	std::memset(xdrs, 0, sizeof(*xdrs));
	xdrrec_create(xdrs, sendsz, recvsz, ext, readit ? ext_read : nullptr,
		      writeit ? ext_write : nullptr);
	if (xdrs->x_ops == nullptr || xdrs->x_private == nullptr) {
		free_ext(ext);
		return FALSE;
	}
	ext->ops = *xdrs->x_ops;
	ext->orig_destroy = ext->ops.x_destroy;
	ext->ops.x_destroy = ext_destroy;
	xdrs->x_ops = &ext->ops;
	return TRUE;
}

void xdrrec_ext_get_staging_areas(XDR *xdrs, char **send_area, u_int *send_size,
				  char **recv_area, u_int *recv_size)
{
	ext_stream_t *ext = find_ext(xdrs);
	*send_area = ext ? ext->send.area : nullptr;
	*send_size = ext && ext->send.area ? ext->send.size() : 0;
	*recv_area = ext ? ext->recv.area : nullptr;
	*recv_size = ext && ext->recv.area ? ext->recv.size() : 0;
}

int Ct_custom_xport_init(const ct_custom_xport_t *callbacks)
{
	if (callbacks == nullptr) {
		g_xport.store(nullptr);
		return 0;
	}
	g_xport_copy = *callbacks;
	g_xport.store(&g_xport_copy);
	return 0;
}

const ct_custom_xport_t *Ct_custom_xport_get(void)
{
	return g_xport.load();
}

int rpc_nt_init(void)
{
	return 0;
}

int rpc_nt_exit(void)
{
	return 0;
}

void nt_panic_report(const char *text)
{
	if (text == nullptr)
		return;
	size_t n = std::strlen(text);
	while (n > 0) {
		ssize_t w = write(STDERR_FILENO, text, n);
		if (w <= 0)
			break;
		text += w;
		n -= static_cast<size_t>(w);
	}
}

} // extern "C"
