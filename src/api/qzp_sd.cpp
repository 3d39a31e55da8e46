// Security descriptors of open files: the API form checked and converted to
// and from the protocol's record, and its release.
#include <rpc/rpc.h>

#include <cstring>

#include "api/qzp_core_calls.h"
#include "api/qzp_error.h"
#include "api/qzp_frame.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

// Moves security descriptors between the caller's structures and the protocol's record by deep
// copy in both directions. A set runs qzp_valid_sd, then copy_sd_out builds a record of the
// revision, the control word and the selected parts, the remote call sends it, and free_sd_out
// drops it. A get goes the other way: copy_sd_in turns the received record into arrays that the
// caller owns until qzp_sd_free. Both whole-descriptor copies start from a zeroed result and
// release what they built on failure, so an error leaves no arrays behind.
#define QZP_MTYPE_SD 40
#define QZP_SD_CTRL_DACL 0x4u
#define QZP_SD_CTRL_SACL 0x10u

namespace {

// Null comes back both for a count of zero and for a failed allocation, so the count must be
// tested along with the pointer: n = 0 with null is a proper empty array, n = 3 with null is out
// of memory.
template <typename T>
T *alloc_array(qz_uint32_t n)
{
    return n == 0 ? nullptr : static_cast<T *>(qz_calloc(n, sizeof(T), QZP_MTYPE_SD));
}

// The looser rule, for identifiers inside list entries: a null array passes when the count is
// zero. For owner and group qzp_valid_sd demands an array whatever the count.
bool sid_ok(const qzp_sid_t &s) { return s.subauth_count <= QZP_SD_MAX_SUBAUTHS && (s.subauth_count == 0 || s.subauths != nullptr); }

// Every array an ACL names is there for its count, every count within its
// limit, every entry's identifier sound: checked before anything is copied.
bool acl_ok(const qzp_acl_t &a)
{
    // The limits come before the loop, so acl_len cannot drive it past QZP_SD_MAX_ACL entries.
    if ((a.acl_rev != 2 && a.acl_rev != 3) || a.acl_len > QZP_SD_MAX_ACL || a.acl_opaque > QZP_SD_MAX_ACL)
        return false;
    // The loop dereferences acl_aces, so the pointer is proved first. Null is accepted for an
    // array whose count is zero.
    if ((a.acl_len != 0 && a.acl_aces == nullptr) || (a.acl_opaque != 0 && a.acl_opaque_data == nullptr))
        return false;
    for (qz_uint32_t i = 0; i < a.acl_len; i++)
        if (!sid_ok(a.acl_aces[i].ace_sid))
            return false;
    return true;
}

// The validator returns only a bool, so the reason for a refusal goes to the log here, under the
// validator's own name.
void fail_valid(qz_err_t *err)
{
    _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", "qzp_valid_sd", qz_errno(err), qz_errstr(err));
}

// ---- API form to the protocol's record ----

qz_err_t *sid_out(const qzp_sid_t &in, qzp_sid *out)
{
    // Tested again at the copy itself, so the allocation and the byte count below stay bounded
    // whoever calls.
    if (in.subauth_count > QZP_SD_MAX_SUBAUTHS)
        return qz_err_fmt(5008, "Identifier with %u sub-authorities (at most %u)", in.subauth_count,
                          QZP_SD_MAX_SUBAUTHS);
    out->sid_word = in.authority;
    out->subauths.subauths_len = in.subauth_count;
    out->subauths.subauths_val = alloc_array<qzp_sid_subauth>(in.subauth_count);
    // The length is already set when this fails, but the release functions go by the pointer alone
    // for sub-authorities.
    if (in.subauth_count != 0 && out->subauths.subauths_val == nullptr)
        return qz_err_fmt(5001, "Failed to allocate memory.");
    // memcpy must not be given a null source even for zero bytes, hence the test. The raw copy
    // needs qzp_sid_subauth to be laid out as one 32-bit word.
    if (in.subauth_count != 0)
        std::memcpy(out->subauths.subauths_val, in.subauths, in.subauth_count * sizeof(qz_uint32_t));
    return nullptr;
}

// Expects a list that has passed acl_ok, since lengths and source pointers are not tested here. On
// failure the partial arrays stay in out, and copy_sd_out releases them.
qz_err_t *acl_out(const qzp_acl_t &in, qzp_acl *out)
{
    out->acl_revision = in.acl_rev;
    out->acl_size = in.acl_word2;
    out->aces.aces_val = alloc_array<qzp_ace>(in.acl_len);
    out->acl_words.acl_words_val = alloc_array<qz_uint32_t>(in.acl_opaque);
    if ((in.acl_len != 0 && out->aces.aces_val == nullptr) ||
        (in.acl_opaque != 0 && out->acl_words.acl_words_val == nullptr))
        return qz_err_fmt(5001, "Failed to allocate memory.");
    // Lengths are set only once both arrays exist. From here free_acl_out walks all entries, even
    // those the loop has not reached, so it depends on qz_calloc returning zeroed memory.
    out->aces.aces_len = in.acl_len;
    out->acl_words.acl_words_len = in.acl_opaque;
    for (qz_uint32_t i = 0; i < in.acl_len; i++) {
        const qzp_ace_t &a = in.acl_aces[i];
        qzp_ace &b = out->aces.aces_val[i];
        // The four head words stand for type, flags, size and mask in that order. acl_in holds the
        // reverse mapping, and the two must change together.
        b.ace_type = a.ace_head[0];
        b.ace_flags = a.ace_head[1];
        b.ace_size = a.ace_head[2];
        b.ace_mask = a.ace_head[3];
        b.ace_word = a.ace_extra;
        // Each direction copies the size of its destination, so both forms of a block have to be
        // equally large.
        std::memcpy(b.ace_words1, a.ace_block1, sizeof(b.ace_words1));
        std::memcpy(b.ace_words2, a.ace_block2, sizeof(b.ace_words2));
        qz_err_t *err = sid_out(a.ace_sid, &b.ace_sid);
        if (err != nullptr)
            return err;
    }
    if (in.acl_opaque != 0)
        std::memcpy(out->acl_words.acl_words_val, in.acl_opaque_data, in.acl_opaque * sizeof(qz_uint32_t));
    return nullptr;
}

// The identifiers' arrays go first because their pointers live in the entry array freed after
// them.
void free_acl_out(qzp_acl *a)
{
    for (u_int i = 0; a->aces.aces_val != nullptr && i < a->aces.aces_len; i++)
        qz_free(a->aces.aces_val[i].ace_sid.subauths.subauths_val);
    qz_free(a->aces.aces_val);
    qz_free(a->acl_words.acl_words_val);
    *a = qzp_acl{};
}

// Also takes half-built records: parts that were not filled hold null pointers, and qz_free is
// called on them as they are.
void free_sd_out(qzcl_sd_t *sd)
{
    qz_free(sd->owner.subauths.subauths_val);
    qz_free(sd->group.subauths.subauths_val);
    free_acl_out(&sd->acl1);
    free_acl_out(&sd->acl2);
    *sd = qzcl_sd_t{};
}

// After an error out has been released and zeroed already, so only a successful copy has to be
// freed by the caller.
qz_err_t *copy_sd_out(qz_uint32_t si, const qzp_sd_t *in, qzcl_sd_t *out)
{
    *out = qzcl_sd_t{};
    out->revision = in->revision;
    // The record declares this field as an enum, which C++ does not fill from an integer without a
    // cast; copy_sd_in casts it back.
    out->control = static_cast<nfsstat3>(in->control);
    qz_err_t *err = nullptr;
    if ((si & QZP_SD_OWNER) != 0)
        err = sid_out(in->owner, &out->owner);
    if (err == nullptr && (si & QZP_SD_GROUP) != 0)
        err = sid_out(in->group, &out->group);
    // A list is sent only if it is selected and the control word marks it present. With both lists
    // selected and control 0x4, acl1 is filled, while acl2 stays empty because 0x4 & 0x10 is 0.
    if (err == nullptr && (si & QZP_SD_DACL) != 0 && (in->control & QZP_SD_CTRL_DACL) != 0)
        err = acl_out(in->dacl, &out->acl1);
    if (err == nullptr && (si & QZP_SD_SACL) != 0 && (in->control & QZP_SD_CTRL_SACL) != 0)
        err = acl_out(in->sacl, &out->acl2);
    if (err != nullptr)
        free_sd_out(out);
    return err;
}

// ---- the protocol's record to the API form ----

qz_err_t *sid_in(const qzp_sid &in, qzp_sid_t *out)
{
    // The count comes from the received record, so it is held to the limit before it sizes an
    // allocation.
    if (in.subauths.subauths_len > QZP_SD_MAX_SUBAUTHS)
        return qz_err_fmt(5008, "Identifier with %u sub-authorities (at most %u)", in.subauths.subauths_len,
                          QZP_SD_MAX_SUBAUTHS);
    out->authority = in.sid_word;
    out->subauth_count = in.subauths.subauths_len;
    out->subauths = alloc_array<qz_uint32_t>(out->subauth_count);
    if (out->subauth_count != 0 && out->subauths == nullptr) {
        // Back to zero, so that the identifier does not claim words behind a null array.
        out->subauth_count = 0;
        return qz_err_fmt(5001, "Failed to allocate memory.");
    }
    if (out->subauth_count != 0)
        std::memcpy(out->subauths, in.subauths.subauths_val, out->subauth_count * sizeof(qz_uint32_t));
    return nullptr;
}

qz_err_t *acl_in(const qzp_acl &in, qzp_acl_t *out)
{
    // No acl_ok pass precedes this direction, so the limits are applied here, ahead of the
    // allocations and the loop.
    if (in.aces.aces_len > QZP_SD_MAX_ACL || in.acl_words.acl_words_len > QZP_SD_MAX_ACL)
        return qz_err_fmt(5008, "Access-control list of %u entries and %u words (at most %u)", in.aces.aces_len,
                          in.acl_words.acl_words_len, QZP_SD_MAX_ACL);
    out->acl_rev = in.acl_revision;
    out->acl_word2 = in.acl_size;
    out->acl_aces = alloc_array<qzp_ace_t>(in.aces.aces_len);
    out->acl_opaque_data = alloc_array<qz_uint32_t>(in.acl_words.acl_words_len);
    if ((in.aces.aces_len != 0 && out->acl_aces == nullptr) ||
        (in.acl_words.acl_words_len != 0 && out->acl_opaque_data == nullptr))
        return qz_err_fmt(5001, "Failed to allocate memory.");
    // Set after the allocations, so a failed one leaves a zero count for free_acl_in.
    out->acl_len = in.aces.aces_len;
    out->acl_opaque = in.acl_words.acl_words_len;
    for (u_int i = 0; i < in.aces.aces_len; i++) {
        const qzp_ace &a = in.aces.aces_val[i];
        qzp_ace_t &b = out->acl_aces[i];
        b.ace_head[0] = a.ace_type;
        b.ace_head[1] = a.ace_flags;
        b.ace_head[2] = a.ace_size;
        b.ace_head[3] = a.ace_mask;
        b.ace_extra = a.ace_word;
        std::memcpy(b.ace_block1, a.ace_words1, sizeof(b.ace_block1));
        std::memcpy(b.ace_block2, a.ace_words2, sizeof(b.ace_block2));
        qz_err_t *err = sid_in(a.ace_sid, &b.ace_sid);
        if (err != nullptr)
            return err;
    }
    if (out->acl_opaque != 0)
        std::memcpy(out->acl_opaque_data, in.acl_words.acl_words_val, out->acl_opaque * sizeof(qz_uint32_t));
    return nullptr;
}

void free_acl_in(qzp_acl_t *a)
{
    for (qz_uint32_t i = 0; a->acl_aces != nullptr && i < a->acl_len; i++)
        qz_free(a->acl_aces[i].ace_sid.subauths);
    qz_free(a->acl_aces);
    qz_free(a->acl_opaque_data);
    a->acl_aces = nullptr;
    a->acl_opaque_data = nullptr;
    a->acl_len = a->acl_opaque = 0;
}

// Serves the failure path of copy_sd_in as well as qzp_sd_free. The structure itself is not freed,
// and revision and control keep their values.
void free_sd_in(qzp_sd_t *sd)
{
    qz_free(sd->owner.subauths);
    qz_free(sd->group.subauths);
    sd->owner.subauths = sd->group.subauths = nullptr;
    sd->owner.subauth_count = sd->group.subauth_count = 0;
    free_acl_in(&sd->dacl);
    free_acl_in(&sd->sacl);
}

// Takes over all four parts without looking at the control bits; empty ones come out with zero
// counts and null arrays. The target is overwritten, not released, so arrays it held before must
// be freed beforehand.
qz_err_t *copy_sd_in(const qzcl_sd_t &in, qzp_sd_t *out)
{
    *out = qzp_sd_t{};
    out->revision = in.revision;
    out->control = static_cast<qz_uint32_t>(in.control);
    qz_err_t *err = sid_in(in.owner, &out->owner);
    if (err == nullptr)
        err = sid_in(in.group, &out->group);
    if (err == nullptr)
        err = acl_in(in.acl1, &out->dacl);
    if (err == nullptr)
        err = acl_in(in.acl2, &out->sacl);
    if (err != nullptr)
        free_sd_in(out);
    return err;
}

// Only an error is logged, but _qzp_log_exit runs either way, and its result is what the API call
// returns.
int report(const char *name, qz_err_t *err)
{
    if (err != nullptr)
        _qzp_log_api_error(nullptr, 3, err, "%s() failed, Err: %d-%s", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}

}  // namespace

// Only the parts selected in si are examined. For those, a true result is what allows copy_sd_out
// to read the arrays without testing their pointers.
bool qzp_valid_sd(qz_uint32_t si, const qzp_sd_t *sd)
{
    if (sd == nullptr) {
        fail_valid(qz_err_fmt(5008, "Null Security Descriptor"));
        return false;
    }
    // The null test stands above this, so a null descriptor is refused even when nothing is
    // selected.
    if (si == 0)
        return true;
    // Only the low four bits may be set: 0x12 leaves 0x10 after the mask and is refused.
    if ((si & ~0xFu) != 0) {
        fail_valid(qz_err_fmt(5008, "Invalid Parameter: security_information %d", static_cast<int>(si)));
        return false;
    }
    if ((si & QZP_SD_OWNER) != 0) {
        if (sd->owner.subauth_count > QZP_SD_MAX_SUBAUTHS)
            return false;
        if (sd->owner.subauths == nullptr) {
            fail_valid(qz_err_fmt(5008, "Owner Domain value NULL for %d domains", static_cast<int>(sd->owner.subauth_count)));
            return false;
        }
    }
    if ((si & QZP_SD_GROUP) != 0) {
        if (sd->group.subauth_count > QZP_SD_MAX_SUBAUTHS)
            return false;
        if (sd->group.subauths == nullptr) {
            fail_valid(qz_err_fmt(5008, "Group Domain value NULL for %d domains", static_cast<int>(sd->group.subauth_count)));
            return false;
        }
    }
    if ((si & QZP_SD_DACL) != 0 && !acl_ok(sd->dacl))
        return false;
    if ((si & QZP_SD_SACL) != 0 && !acl_ok(sd->sacl))
        return false;
    return true;
}

extern "C" QZP_EXPORT int qzp_set_sd(qzp_descriptor_t qzp_fd, uint32_t security_information, qzp_sd_t *sd)
{
    static const char *const name = "qzp_set_sd";
    if (!qzp_valid_sd(security_information, sd))
        return report(name, qz_err_fmt(5008, "Invalid Parameter:                             security_information %u sd %p",
                                       security_information, static_cast<void *>(sd)));
    if (!_qzp_dt_valid(qzp_fd))
        return report(name, _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: qzp_fd %d,                             security_information %u sd %p",
                                                               qzp_fd, security_information, static_cast<void *>(sd))));
    // The deadline runs from this call, not from the thread's previous one.
    _qzp_api_set_time();
    // Nothing selected is a success without a remote call, but only after the descriptor and sd
    // have passed their checks.
    if (security_information == 0)
        return _qzp_log_exit(name, nullptr);
    // Applied to both lists whether selected or not, so a caller has to keep the counts of an
    // unused list within range too.
    if (sd->dacl.acl_len > QZP_SD_MAX_ACL || sd->sacl.acl_len > QZP_SD_MAX_ACL || sd->dacl.acl_opaque > QZP_SD_MAX_ACL ||
        sd->sacl.acl_opaque > QZP_SD_MAX_ACL || sd->revision != 1)
        return report(name, _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: dacl_len %u sacl_len %u                             dacl_opaque %u sacl_opaque %u revision %u dacl_rev %u sacl_rev %u",
                                                               sd->dacl.acl_len, sd->sacl.acl_len, sd->dacl.acl_opaque,
                                                               sd->sacl.acl_opaque, sd->revision, sd->dacl.acl_rev,
                                                               sd->sacl.acl_rev)));
    _qzp_api_log("Function: %s Params: qzp_fd[%d] sd[%p]", name, qzp_fd, static_cast<void *>(sd));
    qzp_call call;
    qzp_file_t *file = nullptr;
    qz_err_t *err = call.file(qzp_fd, &file);
    if (err != nullptr)
        return report(name, qz_err_fmt(5008, "Invalid file pointer %p", static_cast<void *>(file)));
    qzcl_sd_t out;
    // The record needs no earlier initialisation, as the copy zeroes it first, and the early
    // return has nothing to free.
    if ((err = copy_sd_out(security_information, sd, &out)) != nullptr)
        return report(name, err);
    err = QZ_CALL_OPTIONAL(qzcl_qzp_set_sd, file->conn->cd[file->conn->cur_active_cd], file->cl_fd,
                           security_information, &out);
    // The record was made for this one call and is released whatever its outcome; sd remains the
    // caller's.
    free_sd_out(&out);
    return report(name, err);
}

extern "C" QZP_EXPORT int qzp_get_sd(qzp_descriptor_t qzp_fd, uint32_t security_information, qzp_sd_t *sd)
{
    static const char *const name = "qzp_get_sd";
    // A selection of zero is an error here, whereas qzp_set_sd accepts it as nothing to do.
    if (!_qzp_dt_valid(qzp_fd) || (security_information & 0xFu) == 0 || (security_information & ~0xFu) != 0 ||
        sd == nullptr)
        return report(name, _qzp_param_failed(name, qz_err_fmt(5008, "Invalid Parameter: qzp_fd %d, security_information %u sd %p",
                                                               qzp_fd, security_information, static_cast<void *>(sd))));
    _qzp_api_set_time();
    _qzp_api_log("Function: %s Params: qzp_fd[%d] sd[%p]", name, qzp_fd, static_cast<void *>(sd));
    qzp_call call;
    qzp_file_t *file = nullptr;
    if (call.file(qzp_fd, &file) != nullptr)
        return report(name, qz_err_fmt(5008, "Invalid file pointer %p", static_cast<void *>(file)));
    qzcl_sd_t in{};
    qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_qzp_get_sd, file->conn->cd[file->conn->cur_active_cd], file->cl_fd,
                                     security_information, &in);
    if (err == nullptr) {
        // The arrays in sd are copies of their own, so the record's memory can be returned right
        // afterwards, even if the copy failed.
        err = copy_sd_in(in, sd);
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_qzp_sd), reinterpret_cast<char *>(&in));
    }
    return report(name, err);
}

// Releases the arrays that qzp_get_sd put into sd, not sd itself. They must come from the
// library's allocator, so a descriptor built on the caller's own memory does not belong here. A
// second call finds null pointers and zero counts.
extern "C" QZP_EXPORT int qzp_sd_free(qzp_sd_t *sd)
{
    if (sd == nullptr)
        return 5008;
    free_sd_in(sd);
    return 0;
}
