#include "rpc/qz_oncrpc_ext.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>
#include <unordered_map>

namespace {

struct staging_t {
	char *area = nullptr; // pre + data + post bytes
	u_int pre = 0;
	u_int data = 0;
	u_int post = 0;
	u_int size() const { return pre + data + post; }
};

struct ext_stream_t {
	void *handle;
	xdrrec_io_fn readit;
	xdrrec_io_fn writeit;
	staging_t send;
	staging_t recv;
	void (*orig_destroy)(XDR *);
};

std::mutex g_ext_mutex;
std::unordered_map<XDR *, ext_stream_t *> g_ext_streams;
// libtirpc declares its operation table inside XDR.
using xdr_ops_t = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;
xdr_ops_t g_ext_ops;
std::once_flag g_ext_ops_once;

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

ext_stream_t *find_ext(XDR *xdrs)
{
	std::lock_guard<std::mutex> lk(g_ext_mutex);
	auto it = g_ext_streams.find(xdrs);
	return it == g_ext_streams.end() ? nullptr : it->second;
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
	ext_stream_t *ext;
	{
		std::lock_guard<std::mutex> lk(g_ext_mutex);
		auto it = g_ext_streams.find(xdrs);
		ext = it == g_ext_streams.end() ? nullptr : it->second;
		if (ext)
			g_ext_streams.erase(it);
	}
	if (ext == nullptr)
		return;
	void (*orig)(XDR *) = ext->orig_destroy;
	orig(xdrs);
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
	auto *ext = new (std::nothrow) ext_stream_t{handle, readit, writeit, {}, {}, nullptr};
	if (ext == nullptr)
		return FALSE;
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
	std::call_once(g_ext_ops_once, [xdrs] {
		g_ext_ops = *xdrs->x_ops;
		g_ext_ops.x_destroy = ext_destroy;
	});
	ext->orig_destroy = xdrs->x_ops->x_destroy;
	xdrs->x_ops = &g_ext_ops;
	std::lock_guard<std::mutex> lk(g_ext_mutex);
	g_ext_streams[xdrs] = ext;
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
