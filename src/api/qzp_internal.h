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

// The attribute name a registry key is read as: the client-library key
// followed by "::" host "::" cl_info (host null: "Hostname Unknown"; cl_info
// null or empty: "Application Unknown") while that stays below 1,024
// characters; any other key unchanged. out holds QZPI_REG_NAME_LEN bytes.
#define QZPI_REG_KEY_MAX 256
#define QZPI_REG_NAME_LEN 1024
void _qzpi_registry_attr_name(const char *key, const char *host, const char *cl_info, char *out);
