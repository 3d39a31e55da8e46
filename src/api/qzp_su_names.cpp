/*
 * Decides whether a storage-unit name is acceptable and turns a refusal into error 5008. The
 * client type of the connection's instance picks the rule: the file-system kind gets a path-length
 * limit and may keep inner slashes, while other clients go through the strict name check. Both
 * rules refuse names that climb.
 */
#include <cstdio>
#include <cstring>

#include "api/qzp_frame.h"
#include "api/qzp_internal.h"
#include "api/qzp_su.h"
#include "runtime/qz_alloc.h"

const char qzp_su_kind_names[QZP_SU_KINDS][24] = {
    "SU_UNKNOWN", "SU_APP_01", "SU_APP_02", "SU_APP_03", "SU_APP_04", "SU_APP_05", "SU_APP_06", "SU_APP_07",
    "SU_APP_08",  "SU_APP_09", "SU_APP_10", "SU_APP_11", "SU_APP_12", "SU_APP_13", "SU_APP_14", "SU_APP_15",
    "SU_APP_16",  "SU_APP_17", "SU_APP_18", "SU_APP_19", "SU_APP_20", "SU_APP_21", "SU_APP_22", "SU_APP_23",
    "SU_APP_24",  "SU_APP_25", "SU_APP_26", "SU_SPARE_0", "UNDEFINED",
};

qz_uint32_t _qzp_su_client_type_index(qz_uint32_t client_type) { return client_type < QZP_SU_KINDS ? client_type : 0; }


qz_bool_t _qzp_valid_su_name(const char *name, qz_bool_t strict)
{
    if (name == nullptr)
        return 0;
    // The scan stops at 51 characters, so a longer name is refused without being read to its end,
    // and the strlen below runs on at most 50.
    size_t len = qz_strnlen(name, QZP_SU_NAME_MAX + 1);
    if (len < 1 || len > QZP_SU_NAME_MAX || _qzp_name_climbs(name))
        return 0;
    if (!strict)
        return 1;
    const char *p = name;
    while (*p == '/')
        p++;
    size_t n = std::strlen(p);
    while (n > 0 && p[n - 1] == '/')
        n--;
    // "/unit/" passes as "unit", "a/b" fails on its inner slash, and "//" fails because nothing
    // remains.
    return n > 0 && std::memchr(p, '/', n) == nullptr;
}

qz_err_t *qzp_validate_su_for_client_type(const qzp_conn_t *conn, const char *name)
{
    const qzp_instance_t *inst = conn != nullptr ? conn->instance : nullptr;
    // A null connection or instance falls back to the strict rule.
    bool svfs = inst != nullptr && _qzp_su_client_type_index(inst->client_type) == QZP_SU_KIND_SVFS &&
                !_qzp_conn_host_qznrs(conn);
    // The file-system client names units with inner slashes; none climbs.
    bool ok = svfs ? name != nullptr && name[0] != '\0' && qz_strnlen(name, QZP_PATH_LEN) < QZP_PATH_LEN && !_qzp_name_climbs(name)
                   : _qzp_valid_su_name(name, 1) != 0;
    if (ok)
        return nullptr;
    _qzp_api_log("Function: %s, Params: Invalid Parameter %d", "qzp_validate_su_for_client_type", 5008);
    return qz_err_fmt(5008, "Invalid Parameter: su_name %s", name != nullptr ? name : "(null)");
}
