// What the simulated-appliance benchmarks share: per-call latencies as
// p50/p99 counters, the process's CPU seconds, a bare RPC client beside the
// library's connection, the client side of the remote operations (runtime,
// the test host name, the client core's double, the full connect with the
// secure login), and the qzsim program run in its own process.
#pragma once

#include <benchmark/benchmark.h>

#include "qz_bench_stats.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_remote_ops.h"
#include "rpc/clnt_async.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"
#include "support/qz_resolver_fake.h"
#include "support/qz_time_fake.h"
#include "support/qzcl_remote_core_fake.h"

namespace qzb {

constexpr const char *kUser = "alice";
constexpr const char *kPassword = "correct-horse-battery";
constexpr const char *kHost = "qzr1.example";


inline qz_sockaddr_t loopback(uint16_t port)
{
    qz_sockaddr_t a{};
    a.sin.sin_family = AF_INET;
    a.sin.sin_port = htons(port);
    a.sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// The bare RPC client of the NFS program with an AUTH_UNIX credential of
// those ids: what the library's connection is measured against, made with
// the connection's record sizes.
inline CLIENT *bare_client(uint16_t port, qz_uint32_t uid, qz_uint32_t gid, uint32_t jobs = 79)
{
    qz_sockaddr_t a = loopback(port);
    clnt_async_createerr_t ce{};
    CLIENT *cl = clnt_async_create(&a, 100003, 3, 330, jobs, &ce, 0x40400, 4u << 20, nullptr, nullptr, nullptr, 0,
                                   nullptr, nullptr);
    if (cl != nullptr)
        cl->cl_auth = authunix_create(const_cast<char *>("localhost"), uid, gid, 0, nullptr);
    return cl;
}
inline void bare_destroy(CLIENT *cl)
{
    if (cl == nullptr)
        return;
    AUTH *a = cl->cl_auth;
    cl->cl_auth = nullptr;
    clnt_async_destroy(cl);
    if (a != nullptr)
        auth_destroy(a);
}

inline nfs_fh3 to_nfs_fh(const qzcl_fh_t &fh)
{
    nfs_fh3 out{};
    out.data.data_len = std::min<u_int>(fh.len, sizeof out.data.data_mem);
    std::memcpy(out.data.data_mem, fh.data, out.data.data_len);
    out.data.data_val = out.data.data_mem;
    return out;
}

// The client side of the remote operations against an appliance on a
// loopback port: the runtime, the test host name, and the client core's
// double.  A connect claims the double's next free slot; once its slots are
// taken a further double is made, which becomes the registered one (a plain
// call through the engine does not look its slot up, so the earlier
// doubles' connections keep serving).
class sim_client {
public:
    explicit sim_client(uint16_t port)
    {
        qz_test_runtime_init();
        names_.map(kHost, "127.0.0.1");
        qzcl_vplovi_init_host_saddr();
        qzcl_nfs_set_ports(port, 0);
    }
    ~sim_client()
    {
        // The doubles disconnect their slots, the registered one first.
        while (!cores_.empty())
            cores_.pop_back();
        qzcl_nfs_set_ports(0, 0);
        qz_test_runtime_shutdown();
    }
    sim_client(const sim_client &) = delete;
    sim_client &operator=(const sim_client &) = delete;

    // Slots free for connects at once on the registered double.
    static constexpr int kSlots = qzcl_remote_core_fake::kSlots;

    // A full connect (slot, transport, secure login, TLS by ssl, mount) on
    // the registered double; the slot or null with the reason.
    qzcl_conn *connect(qzcl_ksv_ssl_info_t *ssl = nullptr, std::string *why = nullptr)
    {
        if (cores_.empty() || used_ == kSlots) {
            cores_.push_back(std::make_unique<qzcl_remote_core_fake>());
            cores_.back()->free_all();
            used_ = 0;
        }
        int cd = -1;
        qz_err_t *e = connect_cd(ssl, &cd);
        if (e != nullptr || cd < 0) {
            if (why != nullptr)
                *why = e != nullptr ? e->msg : "no slot";
            return nullptr;
        }
        used_++;
        return cores_.back()->handle(cd);
    }
    // The connect alone (threads may run it at once): the descriptor.
    static qz_err_t *connect_cd(qzcl_ksv_ssl_info_t *ssl, int *cd)
    {
        qzcl_ksv_auth_connection_info_t cred{};
        qz_safe_strncpy(cred.user_name, kUser, sizeof cred.user_name);
        cred.password = kPassword;
        cred.host = kHost;
        cred.version = {3, 0};
        void *reserved = nullptr;
        qz_err_t *e = qzcl_ksv2_connect_ext(ssl, cd, &cred, &reserved, 2, nullptr, 0, 0, 0, 0, nullptr);
        qzcl_ksv_auth_free_saved_info(&cred);
        return e;
    }
    // The client core's disconnect of a descriptor of the registered double.
    void disconnect_cd(int cd)
    {
        qzcl_remote_core_fake *core = cores_.back().get();
        qzcl_remote_op(&qzcl_remote_core_ops_t::disconnect)(cd);
        qzcl_remote_global_guard g;
        core->conn_count--;
    }
    qzcl_remote_core_fake &core() { return *cores_.back(); }
    // Uses the registered double for connects that threads make themselves.
    qzcl_remote_core_fake &fresh_core()
    {
        cores_.push_back(std::make_unique<qzcl_remote_core_fake>());
        cores_.back()->free_all();
        used_ = kSlots;
        return *cores_.back();
    }

private:
    qz_resolver_fake names_;
    std::vector<std::unique_ptr<qzcl_remote_core_fake>> cores_;
    int used_ = 0;
};

// The qzsim program in its own process on 127.0.0.1 (any free port), with
// the benchmarks' user; stopped with SIGTERM.
class qzsim_process {
public:
    explicit qzsim_process(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {QZ_BENCH_QZSIM, "--log-level", "0", "--idle-timeout-ms", "0", "-u",
                                         std::string(kUser) + ":" + kPassword + ":admin"};
        args.insert(args.end(), extra.begin(), extra.end());
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            why_ = "pipe failed";
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            // The appliance ends with this process, also when it crashes.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(out[1], 1);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        // "qzsim listening on 127.0.0.1:PORT"
        std::string line;
        char c;
        while (line.find('\n') == std::string::npos && read(out[0], &c, 1) == 1)
            line += c;
        close(out[0]);
        std::size_t colon = line.rfind(':');
        if (pid_ < 0 || line.rfind("qzsim listening on ", 0) != 0 || colon == std::string::npos) {
            why_ = "qzsim did not start (" + std::string(QZ_BENCH_QZSIM) + ")";
            return;
        }
        port_ = uint16_t(std::atoi(line.c_str() + colon + 1));
    }
    ~qzsim_process()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            waitpid(pid_, &st, 0);
        }
    }
    qzsim_process(const qzsim_process &) = delete;
    qzsim_process &operator=(const qzsim_process &) = delete;
    uint16_t port() const { return port_; }
    const std::string &why() const { return why_; }

private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string why_;
};

}  // namespace qzb
