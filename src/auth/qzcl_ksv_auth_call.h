// What the login's remote calls share: the library error of an appliance
// status, and the retry loop of a call made straight through the client
// stub while the call engine cannot be used (reconnect).
#pragma once

#include <rpc/rpc.h>

#include <functional>

#include "runtime/qz_error.h"

// The texts of one direct call's loop.
struct qzcl_ksv_retry_texts {
    const char *attempt;       // "%s ... %u": function, attempt
    const char *failed;        // "%s ... %u ... %d": function, failures, RPC status
    const char *failure;       // 5040 after the ninth failure: "... %d "
    const char *failure_line;  // logged with it: "%s ... %d\n"
    const char *timeout;       // 5203 when the API deadline has passed
};

extern const qzcl_ksv_retry_texts qzcl_ksv_retry_querysec;
extern const qzcl_ksv_retry_texts qzcl_ksv_retry_mntsec;
extern const qzcl_ksv_retry_texts qzcl_ksv_retry_reauth;

// Up to nine attempts of `call`, one second apart, within the API deadline
// (the client's time-out set to the seconds left). The client's sticky
// error is cleared before each attempt: a failure recorded on the client
// would otherwise end every later attempt at once without sending it.
// With unavail_final an RPC_PROCUNAVAIL ends the loop at once with 5028.
// *st gets the last status.
qz_err_t *qzcl_ksv_direct_call(CLIENT *cl, const char *func, const qzcl_ksv_retry_texts &texts, bool unavail_final,
                               const std::function<enum clnt_stat()> &call, enum clnt_stat *st);

// The library error of a non-zero appliance status with the caller's text
// (the remote operations' mapping; 5040 with the status while none is
// registered).
qz_err_t *qzcl_ksv_status_err(qz_uint32_t status, const char *fmt, ...) QZ_PRINTF_FMT(2, 3);
