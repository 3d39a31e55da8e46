// qzsim: the simulated appliance as a program.
#include "qzsim_server.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <mutex>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void usage(FILE *f)
{
    std::fprintf(f,
                 "usage: qzsim [options]\n"
                 "Runs the simulated appliance: ONC RPC over TCP on loopback, NFS program\n"
                 "100003 version 3 and MOUNT program 100005 version 3, export root\n"
                 "\"/data/col1/\" over an in-memory namespace. Stops on SIGINT or SIGTERM.\n"
                 "\n"
                 "  -p, --port N              TCP port to listen on (default 0: any free port)\n"
                 "  -6, --ipv6                listen on ::1 instead of 127.0.0.1\n"
                 "  -V, --protocol-version N  protocol version the appliance reports (default 60)\n"
                 "  -d, --data-dir DIR        directory for \"port\" (the port in use) and\n"
                 "                            \"calls.log\" (one line per call); created if missing\n"
                 "  -h, --help                show this text\n"
                 "\n"
                 "On start it prints \"qzsim listening on ADDRESS:PORT\" to standard output.\n");
}

bool parse_u32(const char *s, unsigned long max, unsigned long *out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    qzsim::options o;
    static const struct option longopts[] = {
        {"port", required_argument, nullptr, 'p'},
        {"ipv6", no_argument, nullptr, '6'},
        {"protocol-version", required_argument, nullptr, 'V'},
        {"data-dir", required_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int ch;
    unsigned long v;
    while ((ch = getopt_long(argc, argv, "p:6V:d:h", longopts, nullptr)) != -1) {
        switch (ch) {
        case 'p':
            if (!parse_u32(optarg, 65535, &v)) {
                std::fprintf(stderr, "qzsim: bad port \"%s\"\n", optarg);
                return 2;
            }
            o.port = static_cast<std::uint16_t>(v);
            break;
        case '6':
            o.ipv6 = true;
            break;
        case 'V':
            if (!parse_u32(optarg, 0xffffffffu, &v)) {
                std::fprintf(stderr, "qzsim: bad protocol version \"%s\"\n", optarg);
                return 2;
            }
            o.protocol_version = static_cast<std::uint32_t>(v);
            break;
        case 'd':
            o.data_dir = optarg;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        usage(stderr);
        return 2;
    }

    std::ofstream calls;
    std::mutex calls_mu;
    if (!o.data_dir.empty()) {
        mkdir(o.data_dir.c_str(), 0755);
        calls.open(o.data_dir + "/calls.log", std::ios::app);
        if (!calls) {
            std::fprintf(stderr, "qzsim: cannot write %s/calls.log\n", o.data_dir.c_str());
            return 1;
        }
    }

    qzsim::server srv(o);
    if (calls.is_open()) {
        srv.on_call([&](const qzsim::call_record &r) {
            std::lock_guard<std::mutex> g(calls_mu);
            calls << r.prog << " " << r.proc << " " << r.name << " status=" << r.status
                  << " uid=" << r.uid << " " << r.args << "\n";
            calls.flush();
        });
    }
    // The server's threads inherit the blocked signals; main waits for them.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    std::string why;
    if (!srv.start(&why)) {
        std::fprintf(stderr, "qzsim: %s\n", why.c_str());
        return 1;
    }
    if (!o.data_dir.empty()) {
        std::ofstream pf(o.data_dir + "/port");
        pf << srv.port() << "\n";
    }
    std::printf("qzsim listening on %s:%u\n", o.ipv6 ? "[::1]" : "127.0.0.1", srv.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_set, &sig);
    srv.stop();
    return 0;
}
