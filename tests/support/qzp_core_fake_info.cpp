#include "support/qzp_core_fake_info.h"

#include <cstring>
#include <new>

#include "support/qzp_core_fake.h"

#define FAKE_WEAK __attribute__((weak))

qzp_info_fake &qzp_info_fake_get(void)
{
    static qzp_info_fake fake;
    return fake;
}

// Rebuilt in place because the mutex member rules out assignment; earlier references keep naming
// the same object. No thread may be inside a call meanwhile.
qzp_info_fake &qzp_info_fake_reset(void)
{
    qzp_info_fake &f = qzp_info_fake_get();
    f.~qzp_info_fake();
    new (&f) qzp_info_fake();
    return f;
}

namespace {
qz_err_t *enter(qzp_info_fake &f, const char *name, const std::string &args)
{
    f.calls.push_back(std::string(name) + " " + args);
    auto it = f.fail.find(name);
    return it != f.fail.end() ? qz_err_fmt(it->second, "scripted %s failure", name) : nullptr;
}
}  // namespace

FAKE_WEAK qz_err_t *qzcl_qzp_get_node_identifier(qz_int32_t cd, qzcl_node_id_t *out)
{
    qzp_info_fake &f = qzp_info_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "node_id", std::to_string(cd)))
        return e;
    *out = f.node;
    return nullptr;
}

// The stream counts come from the core double's record, as the
// connection's own do.
FAKE_WEAK qz_err_t *qzcl_get_file_stream_info(qz_int32_t cd, qz_uint32_t kind, const qzcl_file_ref_t *ref,
                                              qzcl_stream_counts_t *counts, qzcl_node_id_t *node)
{
    qzp_info_fake &f = qzp_info_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    std::string args = std::to_string(cd) + " " + std::to_string(kind) + " " +
                       (ref->tag != nullptr ? "tag=" + std::to_string(*ref->tag) : std::string("path")) + " " +
                       (ref->path != nullptr ? ref->path : "(null)");
    if (qz_err_t *e = enter(f, "stream_info", args))
        return e;
    // The caller's array sets the length copied, so stream_record must hold at least that many
    // bytes.
    std::memcpy(counts->w, qzp_core_fake_get().stream_record, sizeof(counts->w));
    *node = f.node;
    return nullptr;
}

FAKE_WEAK qz_err_t *qzcl_get_file_location(qz_int32_t cd, const char *path, qzcl_file_location_t *loc)
{
    qzp_info_fake &f = qzp_info_fake_get();
    std::lock_guard<std::mutex> g(f.mu);
    if (qz_err_t *e = enter(f, "location", std::to_string(cd) + " " + (path != nullptr ? path : "(null)")))
        return e;
    *loc = f.location;
    return nullptr;
}
