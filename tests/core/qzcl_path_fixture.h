// A started client core over the fake remote layer and its namespace, for
// the path, attribute, namespace, directory and redirect tests.
#pragma once

#include <string>

#include "core/qzcl_path.h"
#include "core/qzcl_test_fixture.h"

class QzclPaths : public QzclCore {
protected:
    void SetUp() override
    {
        QzclCore::SetUp();
        qzcl_pfake_reset();
    }
    // A connection at that protocol version, handle caching on or off.
    qz_int32_t conn_at(qz_uint32_t version, bool caching = false, const std::string &restricted = "")
    {
        qzcl_fake_conn_params p;
        p.version = version;
        p.restricted_su = restricted;
        qz_int32_t cd = connect(p);
        if (caching)
            qzcl->conn[cd].nfs_conn.feature_bits[0] |= 0x4u;
        return cd;
    }
    static std::string last_call()
    {
        auto c = qzcl_pfake_calls();
        return c.empty() ? std::string() : c.back();
    }
    static bool has_call(const std::string &line)
    {
        for (const std::string &c : qzcl_pfake_calls())
            if (c == line)
                return true;
        return false;
    }
    static void set_bypass(bool on) { qzcl->params.bypass_cache_lock = on ? 1u : 0u; }
    // A new caching connection with bypass_cache_lock as given, over an
    // empty namespace.
    qz_int32_t caching_conn(bool bypass)
    {
        set_bypass(bypass);
        qz_int32_t cd = conn_at(40, true);
        qzcl_pfake_reset();
        return cd;
    }
    // An open file slot as open makes it, with its handle from the namespace.
    qzcl_file_t *open_at(qz_int32_t cd, const std::string &path, qz_uint32_t flags = QZCL_OF_WRITE)
    {
        qzcl_file_t *f = open_file(cd, path.c_str(), flags);
        qzcl_conn_t *c = &qzcl->conn[cd];
        EXPECT_EQ(qzcl_resolve_pathname(&c, path.c_str(), &f->nv->fh), nullptr);
        return f;
    }
};
