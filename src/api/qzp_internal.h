// The internal interface's helpers the other export files use.
#pragma once

#include "api/qzp_dt.h"
#include "runtime/qz_error.h"
#include "stravo.h"

// True when the connection's current appliance is a lookup service (the
// caller holds the connection's mutex or owns the record).
qz_bool_t _qzp_conn_host_qznrs(const qzp_conn_t *conn);
// The server properties of the connection's current slot (the caller holds
// the connection's mutex).
qz_err_t *_qzp_server_property(qzp_descriptor_t connd, qzpi_server_property_t *prop, qzp_conn_t *conn);
