/*
 * Starts, stops and resizes the trace ring, and ships what it collects. While the ring runs, the
 * runtime log's lines enter it through a sink, and the ring is given a callback that empties it
 * into 1 MiB text chunks for a connection's active descriptor. What cannot be shipped goes to the
 * local dump file when that is on, and is dropped otherwise. After a connect, the appliance's
 * settings, the settings file and the client parameters are weighed in that order, and a change of
 * size is a full stop and start.
 */
#include "api/qzp_fisl.h"

#include <cstdlib>
#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_internal.h"
#include "api/qzp_fi.h"
#include "api/qzp_frame.h"
#include "api/qzp_precert.h"
#include "runtime/qz_fisl.h"
#include "runtime/qz_log.h"

namespace {

// The runtime's line already starts with the process and thread ids.
void ring_sink(unsigned, unsigned long long, const char *line) { qz_fisl_log(1, 1, 0, 0, "%s\n", line); }

// The records left in the ring go to the dump file, or are dropped.
void dump_rest(qz_dring_t *ring, char *rec)
{
    // Read once, so one drain treats its records alike. With the dump off the loop still runs,
    // because the ring has to be emptied either way.
    bool dump = _qzp_fi_local_dump();
    while (qz_dring_deq(ring, rec, QZP_FISL_REC_BUF - 1) == 1)
        if (dump)
            (void)_qzp_fisl_log_full(rec, static_cast<qz_uint32_t>(std::strlen(rec)));
}

}  // namespace

// With a null src the ring gets the minimum size.
void _qzp_fisl_init(const qzp_fisl_server_config_t *src)
{
    static char dir[] = "/qzr/var/log/debug/ksv/";
    qz_fisl_config_t cfg{};
    cfg.use_gethostname = 1;
    cfg.directory = dir;
    cfg.kind = QZ_FISL_KIND_SMS;
    cfg.buffer_size = src != nullptr ? src->buffer_size : QZ_FISL_MIN_SIZE;
    cfg.mode = 1;
    cfg.send_cb = _qzp_send_fisl_buf;
    // The flag stays 0 until the ring is up and the sink is set, so trace lines are not sent to a
    // ring that is still being built. If the start fails it simply remains 0.
    _qzp_fisl_set_on(0);
    if (qz_fisl_init(&cfg) == 1) {
        qz_log_set_ring_sink(ring_sink);
        _qzp_fisl_set_on(1);
        // Logged after the flag is set, so this line is among the first in the new ring. The
        // "disabled" line below has no ring to go to and appears only in fault-injection mode 1.
        _qzp_api_log("Function: %s, FISL enabled in Stravo client library", "_qzp_fisl_init");
    } else {
        _qzp_api_log("Function: %s, FISL disabled in Stravo client library", "_qzp_fisl_init");
    }
}

void _qzp_fisl_stop(void)
{
    // The reverse of the start: flag and sink are cleared before the shutdown, so new lines are
    // turned away before the ring goes.
    _qzp_fisl_set_on(0);
    qz_log_set_ring_sink(nullptr);
    (void)qz_fisl_shutdown(0);
}

// The ring is drained on the early returns as well. An empty ring on a live connection sends
// nothing and still returns 1.
int _qzp_send_fisl_buf(void *connp, qz_dring_t *ring)
{
    auto *conn = static_cast<qzp_conn_t *>(connp);
    char rec[QZP_FISL_REC_BUF];
    if (!_qzp_conn_live(conn)) {
        dump_rest(ring, rec);
        return 0;
    }
    qz_int32_t cd = conn->cd[conn->cur_active_cd];
    // Zeroed memory supplies the terminator: records are copied without their own, and the bytes
    // after the last one are still 0.
    auto *chunk = static_cast<char *>(std::calloc(1, QZP_FISL_CHUNK));
    if (chunk == nullptr) {
        qz_log(QZP_API_MODULE, 3, nullptr, "%s() failed to allocate the shipping buffer", "_qzp_send_fisl_buf");
        dump_rest(ring, rec);
        return 0;
    }
    size_t len = 0;
    bool failed = false;
    // Sends the chunk, or dumps it when the send fails, then empties it in both cases. A program
    // without the client core takes the failure path too, with 5045.
    auto send = [&] {
        qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_send_compressed_fisl_logbuf, cd, chunk);
        if (err != nullptr) {
            if (_qzp_fi_local_dump())
                (void)_qzp_fisl_log_full(chunk, static_cast<qz_uint32_t>(len));
            failed = true;
        }
        // Only the first len bytes were written, so clearing those makes the whole chunk zero
        // again.
        std::memset(chunk, 0, len);
        len = 0;
    };
    // Each chunk holds one terminated text below 1 MiB.
    while (!failed && qz_dring_deq(ring, rec, QZP_FISL_REC_BUF - 1) == 1) {
        size_t n = std::strlen(rec);
        // The >= keeps one byte for the terminator. With len 1,048,000, a record of 575 bytes
        // still fits (1,048,575), while one of 576 would fill the chunk and forces a send first.
        if (len + n >= QZP_FISL_CHUNK)
            send();
        // This record has already left the ring but is not in the chunk, so dump_rest would miss
        // it; it is dumped here.
        if (failed) {
            if (_qzp_fi_local_dump())
                (void)_qzp_fisl_log_full(rec, static_cast<qz_uint32_t>(n));
            break;
        }
        std::memcpy(chunk + len, rec, n);
        len += n;
    }
    // The last, partly filled chunk.
    if (!failed && len > 0)
        send();
    dump_rest(ring, rec);
    std::free(chunk);
    return failed ? 0 : 1;
}

qz_err_t *_qzp_get_fisl_config(qzp_descriptor_t connd, qzp_fisl_server_config_t *out, qzp_conn_t *conn)
{
    qz_err_t *err = nullptr;
    // Filled apart from out, so a failed call leaves the caller's record as it was.
    qzp_fisl_server_config_t rec{};
    // The order matters: the pointers are checked before the connection is examined, and its host
    // and active descriptor are read only once it is known to be live.
    if (!_qzp_dt_valid(connd) || out == nullptr || conn == nullptr)
        err = qz_err_fmt(5008, "Invalid Parameter: connd %d, config %p connp %p", connd, static_cast<void *>(out),
                         static_cast<void *>(conn));
    else if (!_qzp_conn_live(conn))
        err = qz_err_fmt(5008, "Invalid Input");
    else if (_qzp_conn_host_qznrs(conn))
        err = qz_err_fmt(5045, "FISL get config is not supported for QZNRS");
    else
        err = QZ_CALL_OPTIONAL(qzcl_get_fisl_config_by_conn, conn->cd[conn->cur_active_cd], &rec);
    if (err != nullptr) {
        qz_log(QZP_API_MODULE, 6, nullptr, "%s() failed, Err: %d-%s", "_qzp_get_fisl_config", qz_errno(err),
               qz_errstr(err));
        return err;
    }
    qz_uint32_t keep = out->value2;  // not copied
    *out = rec;
    out->value2 = keep;
    return nullptr;
}

// Fails only when the client parameters cannot be read, and then before the ring is touched.
qz_err_t *_qzp_configure_fisl(qzp_descriptor_t connd, qzp_fisl_server_config_t *buf, qzp_conn_t *conn)
{
    static const char *const name = "_qzp_configure_fisl";
    constexpr qz_uint64_t MiB = 1024ull * 1024ull;
    qz_fisl_config_t cur{};
    char dir[512];
    bool running = qz_fisl_get_config(&cur, dir, sizeof(dir)) == 1;
    qzcl_param_block_t block{};
    block.version = 5;
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_get_params, &block);
    if (err != nullptr) {
        qz_log(QZP_API_MODULE, 6, nullptr, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
        return err;
    }
    qz_uint32_t param_on = block.words[QZCL_PARAM_TRACE_RING];
    // Widened before the multiplication: 4,096 MiB is 4,294,967,296 bytes, which would wrap to 0
    // in 32 bits.
    qz_uint64_t param_size = static_cast<qz_uint64_t>(block.words[QZCL_PARAM_TRACE_RING_MIB]) * MiB;
    // A failure here is not passed on. It only means that the appliance has no say, and the local
    // settings decide below.
    bool read = _qzp_get_fisl_config(connd, buf, conn) == nullptr;
    // _qzp_fisl_init takes the size from buf, so the chosen size is written there and the caller
    // sees it afterwards. The log line comes before the stop so that the old ring can still take
    // it.
    auto restart = [&](qz_uint64_t size) {
        _qzp_api_log("Function: %s, Setting FISL buffer size to %d MB", name, static_cast<int>(size / MiB));
        _qzp_fisl_stop();
        buf->buffer_size = size;
        _qzp_fisl_init(buf);
    };
    if (read && buf->override_client != 0) {
        if (buf->enabled == 0) {
            _qzp_api_log("Function: %s, Disabling FISL irrespective of client fisl config", name);
            _qzp_fisl_stop();
        } else {
            _qzp_api_log("Function: %s, Enabling FISL irrespective of client fisl config", name);
            // A ring that already has the right size is left alone, so a further connect does not
            // interrupt it.
            if (!running || cur.buffer_size != buf->buffer_size)
                restart(buf->buffer_size);
        }
    } else if (!qzppc_fisl_enabled()) {
        _qzp_api_log("Function: %s, Disabling FISL since stravo_precert.ini specifies fisl_enabled as false", name);
        _qzp_fisl_stop();
    } else if (param_on != 0) {
        if (!running || cur.buffer_size != param_size)
            restart(param_size);
    } else {
        _qzp_api_log("Function: %s, Disabling FISL since qzp_set_params specifies fisl_enabled as false", name);
        _qzp_fisl_stop();
    }
    return nullptr;
}
