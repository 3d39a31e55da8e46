// The simulated appliance in a child process forked before the library
// starts, for benchmarks that must set it up beyond what the qzsim program's
// options allow: the client's CPU figures are then its own.  The child
// serves until SIGTERM (or its parent's death).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "appliance/qzsim_server.h"
#include "remote/qzcl_nfs3.h"
#include "runtime/qz_alloc.h"

namespace qzb {

class appliance_child {
public:
    // setup runs in the child on the started server; false makes the start fail.
    appliance_child(const char *user, const char *password, std::uint32_t uid, std::uint32_t gid,
                    std::uint32_t version, const std::function<bool(qzsim::server &)> &setup)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            why_ = "pipe failed";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            serve(fds[1], user, password, uid, gid, version, setup);
        }
        close(fds[1]);
        std::uint16_t port = 0;
        if (pid_ < 0 || read(fds[0], &port, sizeof port) != ssize_t(sizeof port) || port == 0)
            why_ = "the appliance did not start";
        port_ = port;
        close(fds[0]);
    }
    ~appliance_child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    appliance_child(const appliance_child &) = delete;
    appliance_child &operator=(const appliance_child &) = delete;
    std::uint16_t port() const { return port_; }
    const std::string &why() const { return why_; }
    // The child's CPU seconds so far (user + system, all its threads), for
    // the appliance's share of a round; 0 when it cannot be read.
    double cpu_seconds() const
    {
        if (pid_ <= 0)
            return 0;
        char path[64], buf[1024];
        std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid_));
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return 0;
        const ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0)
            return 0;
        buf[n] = 0;
        // Fields 14 and 15 (utime, stime) follow the command's closing parenthesis.
        const char *p = std::strrchr(buf, ')');
        unsigned long long ut = 0, st = 0;
        if (p == nullptr || std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
            return 0;
        return double(ut + st) / double(sysconf(_SC_CLK_TCK));
    }

private:
    [[noreturn]] static void serve(int out, const char *user, const char *password, std::uint32_t uid,
                                   std::uint32_t gid, std::uint32_t version,
                                   const std::function<bool(qzsim::server &)> &setup)
    {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        qzsim::keep_served_memory();
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        qzsim::options o;
        std::string why;
        if (!o.prof.add_user(user, password, {"admin"}, &why))
            _exit(1);
        o.prof.users.back().uid = uid;
        o.prof.users.back().gid = gid;
        qzsim::server srv(o);
        srv.set_protocol_version(version);
        if (!srv.start(&why) || !setup(srv))
            _exit(1);
        std::uint16_t port = srv.port();
        if (write(out, &port, sizeof port) != ssize_t(sizeof port))
            _exit(1);
        close(out);
        int sig = 0;
        sigwait(&set, &sig);
        srv.stop();
        _exit(0);
    }

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string why_;
};

// Connects the started client core to the appliance on port as user with the
// secure login: the slot in *cd, else why it failed.
inline std::string connect_core(std::uint16_t port, const char *user, const char *password, const char *host,
                                int *cd)
{
    qzcl_vplovi_init_host_saddr();
    qzcl_nfs_set_ports(port, 0);
    qzcl_nfs_set_well_known_ports(0, 0);
    qzcl_ksv_auth_connection_info_t cred{};
    qz_safe_strncpy(cred.user_name, user, sizeof cred.user_name);
    cred.password = password;
    cred.host = host;
    cred.version = {3, 0};
    qz_int32_t cds[16];
    for (qz_int32_t &d : cds)
        d = -1;
    void *reserved = nullptr;
    *cd = -1;
    qz_err_t *e = qzcl_ksv2_connect_ext(nullptr, cd, &cred, &reserved, 2, cds, 0, 0, 0, 0, nullptr);
    qzcl_ksv_auth_free_saved_info(&cred);
    return e != nullptr ? std::string("connect: ") + e->msg : std::string();
}

}  // namespace qzb
