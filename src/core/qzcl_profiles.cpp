// Access-pattern profiles (see qzcl_profiles.h).
#include "core/qzcl_profiles.h"

#include <cstring>

#include "core/qzcl_read.h"
#include "core/qzcl_remote_calls.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

// Loads read-detector settings from metadata tags into conn->apd. For one path the steps are
// fixed: build a tag set holding the wanted names, let the remote call fill it, validate the
// reply, copy the values, free the set. qzcl_profiles_apd_apply does this for the file and, if
// that fails, for its storage unit. The order of this table matters, because
// qzcl_profile_apd_set_values picks the target field by index into it.
const char *const qzcl_profile_keys[QZCL_PROFILE_TAGS] = {
    "KSV_DEFAULT_ACCESS_PATTERN",   "KSV_APD_DATA_SEQ_THRESHOLD",     "KSV_INIT_IO_REGION_SIZE",
    "KSV_MAX_IO_REGIONS",           "KSV_APD_ACCESS_SEQ_THRESHOLD",   "KSV_APD_ACCESS_RANDOM_THRESHOLD",
    "KSV_APD_ACCESS_RANDOM_INC_THRESHOLD",
};

namespace {
// The comparison is bounded by the field's size, so a name that fills the field without a
// terminator is not read past its end.
bool name_is(const qzp_mdtag_t &tag, const char *key)
{
    return std::strncmp(tag.name, key, sizeof tag.name) == 0;
}
} // namespace

qz_err_t *qzcl_profile_apd_build_tagset(qzp_tagset_t *tagset)
{
    if (tagset == nullptr)
        return qz_err_fmt(QZ_ERR_EMPTY, "Null tagset passed");
    tagset->version = 1;
    // The count stays 0 until the array exists, so after a failed allocation the set is empty and
    // can still be given to qzcl_profile_free_tagset.
    tagset->num_tags = 0;
    tagset->tags = static_cast<qzp_mdtag_t *>(qz_calloc(QZCL_PROFILE_TAGS, sizeof(qzp_mdtag_t), QZ_MTYPE_BUF));
    if (tagset->tags == nullptr)
        return qz_err_fmt(QZ_ERR_NOMEM, "No memory");
    tagset->num_tags = QZCL_PROFILE_TAGS;
    for (int i = 0; i < QZCL_PROFILE_TAGS; i++)
        qz_safe_strncpy(tagset->tags[i].name, qzcl_profile_keys[i], sizeof tagset->tags[i].name);
    return nullptr;
}

qz_err_t *qzcl_profile_apd_validate(const qzp_tagset_t *tagset, qz_uint32_t expected)
{
    if (tagset == nullptr)
        return qz_err_fmt(QZ_ERR_EMPTY, "Empty tagset");
    if (tagset->version != 1)
        return qz_err_fmt(QZ_ERR_UNMATCHED, "Invalid tagset version.");
    if (tagset->num_tags != expected)
        return qz_err_fmt(QZ_ERR_UNMATCHED, "Number of tags not matched, actual: %d expected: %d.",
                          static_cast<int>(tagset->num_tags), static_cast<int>(expected));
    if (tagset->tags == nullptr)
        return qz_err_fmt(QZ_ERR_UNMATCHED, "tags = NULL, no tags found, expected: %d.", static_cast<int>(expected));
    // num_tags equals expected by now, so this is reached only when the caller expects 0 tags.
    if (tagset->num_tags == 0)
        return qz_err_fmt(QZ_ERR_UNMATCHED, "Mismatched tag count %d and tagset %p", 0,
                          static_cast<const void *>(tagset));
    // Adds up matches over all pairs of tag and key, so the reply's order does not matter. An
    // unknown name adds nothing: six known names and one foreign one give 6 and are refused. The
    // count check above keeps i inside the array.
    int matched = 0;
    for (qz_uint32_t i = 0; i < expected; i++)
        for (const char *key : qzcl_profile_keys)
            matched += name_is(tagset->tags[i], key);
    if (matched != QZCL_PROFILE_TAGS)
        return qz_err_fmt(QZ_ERR_UNMATCHED, "Mismatched profile tags. matched=%d, expected=%d\n", matched,
                          QZCL_PROFILE_TAGS);
    return nullptr;
}

// Expects a set that has passed validation, since it tests neither the tags pointer nor the names.
// A tag that is not an integer is skipped, and its setting keeps the value it had.
void qzcl_profile_apd_set_values(qzcl_conn_t *conn, const qzp_tagset_t *tagset)
{
    qzcl_apd_defaults_t &a = conn->apd;
    for (qz_uint32_t i = 0; i < tagset->num_tags; i++) {
        const qzp_mdtag_t &t = tagset->tags[i];
        if (t.type != QZP_MDTAG_TYPE_INT)
            continue;
        // The pattern, the region count and the percentages are stored from this 32-bit value; the
        // data threshold and the region size take the tag's value directly.
        auto v32 = static_cast<qz_uint32_t>(t.int_value);
        if (name_is(t, qzcl_profile_keys[0]))
            a.pattern = v32;
        else if (name_is(t, qzcl_profile_keys[1]))
            a.data_threshold = t.int_value;
        else if (name_is(t, qzcl_profile_keys[2]))
            a.region_size_mib = t.int_value;
        else if (name_is(t, qzcl_profile_keys[3]))
            a.regions = v32;
        else if (name_is(t, qzcl_profile_keys[4]))
            a.pct[0] = v32;
        else if (name_is(t, qzcl_profile_keys[5]))
            a.pct[1] = v32;
        else if (name_is(t, qzcl_profile_keys[6]))
            a.pct[2] = v32;
    }
}

// Frees the values that strings and blobs own, then the array, but not the tagset structure
// itself. Pointer and count are reset at the end, so a second call finds nothing to free.
void qzcl_profile_free_tagset(qzp_tagset_t *tagset)
{
    if (tagset->tags != nullptr) {
        for (qz_uint32_t i = 0; i < tagset->num_tags; i++) {
            qzp_mdtag_t &t = tagset->tags[i];
            if (t.type == QZP_MDTAG_TYPE_STRING) {
                qz_free(t.str_value);
                t.str_value = nullptr;
            } else if (t.type == QZP_MDTAG_TYPE_BLOB) {
                qz_free(t.blob_value);
                t.blob_value = nullptr;
                t.blob_len = 0;
            }
        }
        qz_free(tagset->tags);
    }
    tagset->num_tags = 0;
    tagset->tags = nullptr;
}

qz_err_t *qzcl_profile_apd_apply_path(qz_int32_t cd, qzcl_conn_t *conn, const char *path)
{
    qzp_tagset_t ts{};
    if (qz_err_t *err = qzcl_profile_apd_build_tagset(&ts)) {
        qzcl_profile_free_tagset(&ts);
        return err;
    }
    qz_uint64_t cookie = ~0ull;
    qz_err_t *err =
        QZ_CALL_OPTIONAL(qzcl_mdtag_operation, cd, path, QZCL_MDTAG_CMD_NAMES, &ts, &cookie, QZCL_MDTAG_OP_GET);
    // Validation comes before the copy, so a reply with missing or foreign tags leaves the
    // connection's settings untouched.
    if (err == nullptr)
        err = qzcl_profile_apd_validate(&ts, QZCL_PROFILE_TAGS);
    if (err == nullptr)
        qzcl_profile_apd_set_values(conn, &ts);
    qzcl_profile_free_tagset(&ts);
    return err;
}

qz_err_t *qzcl_profiles_apd_apply(qz_int32_t cd, qzcl_conn_t *conn, const char *path)
{
    // Without server information the capability word counts as 0, which ends in the "not
    // supported" error.
    qz_uint32_t cap = conn->server_info != nullptr ? conn->server_info->w[QZCL_SERVER_INFO_CAP_WORD] : 0;
    if (!(cap & QZCL_CAP_MDTAG) || !conn->nfs_conn.apd_config.profiles)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Profiles not supported");
    qz_err_t *err = qzcl_profile_apd_apply_path(cd, conn, path);
    if (err == nullptr) {
        qz_log(0, QZ_LOG_DEBUG, nullptr, "%s(): Applying File based profile for %s", __func__, path);
        return nullptr;
    }
    // Reached after any failure of the file's own profile, not only when tags are missing. The
    // copy is cut at the first slash, so "su1/dir/f" becomes "su1", and the caller sees the error
    // of this second attempt.
    char su[QZCL_MAX_PATH + 1];
    qz_safe_strncpy(su, path, sizeof su);
    if (char *slash = std::strchr(su, '/'))
        *slash = '\0';
    err = qzcl_profile_apd_apply_path(cd, conn, su);
    if (err == nullptr)
        qz_log(0, QZ_LOG_DEBUG, nullptr, "%s(): Applying Storage Unit based profile for %s", __func__, su);
    return err;
}
