// The client core of a whole-library benchmark: the runtime, the
// appliance's host name on loopback and one connection to the appliance
// child, set up by start() and undone by the destructor, with the handles
// of the benchmark's files and a bare client holding the same credentials.
#pragma once

#include <string>

#include "core/qzcl_path.h"
#include "core/qzcl_write.h"
#include "qz_bench_child.h"
#include "qz_bench_sim.h"

namespace qzb {

struct core_session {
    qz_resolver_fake names;
    bool runtime = false, inited = false;
    qz_int32_t cd = -1;

    // Empty, or why the core could not start or connect.
    std::string start(const appliance_child &sim)
    {
        qz_test_runtime_init();
        runtime = true;
        names.map(kHost, "127.0.0.1");
        if (qz_err_t *e = qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr))
            return std::string("qzcl_init: ") + e->msg;
        inited = true;
        int c = -1;
        std::string why = connect_core(sim.port(), kUser, kPassword, kHost, &c);
        cd = c;
        return why;
    }
    // The handle of path, opened (and closed again) with flags and mode.
    std::string handle_of(const std::string &path, qz_uint32_t flags, qz_uint32_t mode, nfs_fh3 *fh)
    {
        qz_int32_t dfd = -1;
        if (qz_err_t *e = qzcl_open(cd, path.c_str(), flags, mode, 0, &dfd))
            return std::string("open: ") + e->msg;
        qzcl_file_t *f = nullptr;
        if (qzcl_get_file(dfd, &f) == nullptr) {
            *fh = to_nfs_fh(f->nv->fh);
            qzcl_put_file(f);
        }
        (void)qzcl_close(dfd);
        return {};
    }
    // A bare client of the appliance with the connection's credentials.
    CLIENT *bare(std::uint16_t port) const
    {
        qz_uint32_t uid = 0, gid = 0;
        qzcl_nfs_get_credentials(&qzcl->conn[cd].nfs_conn, &uid, &gid);
        return bare_client(port, uid, gid);
    }
    ~core_session()
    {
        if (cd >= 0)
            (void)qzcl_disconnect(cd);
        if (inited)
            (void)qzcl_uninit();
        qzcl_nfs_set_ports(0, 0);
        if (runtime)
            qz_test_runtime_shutdown();
    }
};

}  // namespace qzb
