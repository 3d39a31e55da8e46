// What the path, stat and directory exports share: the path form of the
// frame, their failure report, and the pause between polls of an
// appliance job.
#pragma once

#include "api/qzp_dt.h"
#include "api/qzp_frame.h"
#include "runtime/qz_error.h"
#include "stravo.h"

// A text for a log line: never null.
inline const char *_qzp_text(const char *s) { return s != nullptr ? s : "(null)"; }
inline const char *_qzp_su_text(const qzp_path_t *p) { return p != nullptr ? _qzp_text(p->su_name) : "(null)"; }
inline const char *_qzp_pn_text(const qzp_path_t *p) { return p != nullptr ? _qzp_text(p->path_name) : "(null)"; }

// The path form: fault injection (api_id 0: none), the connection looked
// up and locked with its current slot checked (5008 check_text otherwise),
// the slot's current file reset.
struct qzp_path_call {
    qzp_call call;
    qzp_conn_t *conn = nullptr;
    qz_err_t *begin(qzp_descriptor_t connd, qz_uint32_t api_id, const char *check_text, bool reset_file = true);
    // The client-core slot the calls go to (only after begin succeeded).
    qz_int32_t slot() const { return conn->cd[conn->cur_active_cd]; }
    // Between two polls of an appliance job: the connection's mutex and
    // references released for secs seconds (the injectable clock's sleep),
    // then the connection looked up and checked again, since another call
    // may have disconnected it meanwhile. 5203 once the API time-out has
    // passed.
    qz_err_t *pause(qzp_descriptor_t connd, unsigned secs, const char *check_text);
};

// The slot's number is one of the client core's.
bool _qzp_conn_slot_valid(const qzp_conn_t *conn);
// The rmdir-rf and clone keys: prefix then the decimal handle. 5025 with
// bad_key_fmt when the key does not begin with the prefix followed by at
// least one more character; 5025 with bad_stamp_fmt (the handle written
// with what was read) for anything but digits after it, or digits beyond
// 64 bits. Both formats take the key.
qz_err_t *_qzp_parse_job_key(const char *key, const char *prefix, qz_uint64_t *handle, const char *bad_key_fmt,
                             const char *bad_stamp_fmt);
