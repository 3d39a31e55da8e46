// qzsim: the simulated appliance as a program.
#include "qzsim_calllog.h"
#include "qzsim_server.h"
#include "qzsim_stream.h"
#include "qzsim_vendor.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// The caller picks the stream: standard output for --help, which exits with 0, and standard error
// for a bad command line, which exits with 2. The help test searches this text for option names,
// so a renamed option must change here and in the test.
void usage(FILE *f)
{
    // The text is itself the format string and has no arguments, so a percent sign added to it
    // must be doubled.
    std::fprintf(f,
                 "usage: qzsim [options]\n"
                 "Runs the simulated appliance: ONC RPC over TCP on loopback, NFS program\n"
                 "100003 version 3 and MOUNT program 100005 version 3, export root\n"
                 "\"/data/col1/\" over an in-memory namespace. Stops on SIGINT or SIGTERM.\n"
                 "SIGUSR1 and the stop print the deduplicating streams' counters.\n"
                 "\n"
                 "  -p, --port N              TCP port to listen on (default 0: any free port)\n"
                 "  -6, --ipv6                listen on ::1 instead of 127.0.0.1\n"
                 "  -n, --nodes N             serve the one namespace from N appliance nodes\n"
                 "                            (1 to 254): 127.0.0.1, 127.0.0.2, ... on one port,\n"
                 "                            or ::1 on N ports from --port up (default 1)\n"
                 "  -V, --protocol-version N  protocol version the appliance reports (default 60)\n"
                 "  -u, --user NAME:PASSWORD[:ROLE,...]\n"
                 "                            a user for the login; the appliance keeps only a\n"
                 "                            SHA-512 crypt(3) hash of the password (repeatable)\n"
                 "  -P, --profile FILE        read the appliance profile from FILE (see below)\n"
                 "  -s, --set SETTING         one profile setting, as a line of FILE (repeatable)\n"
                 "      --idle-timeout-ms MS  close a connection without calls for MS (default\n"
                 "                            360000; 0: never)\n"
                 "      --log-level N         0 nothing, 1 errors, 2 connections (to standard\n"
                 "                            error; default 1)\n"
                 "      --tls-cert FILE       PEM certificate (chain) of the TLS server; with\n"
                 "      --tls-key FILE        its key; without them a self-signed certificate\n"
                 "                            for \"localhost\" is made\n"
                 "      --tls-client-ca FILE  CA for client certificates (two-way TLS)\n"
                 "  -d, --data-dir DIR        directory for \"port\" (the port in use, then one\n"
                 "                            \"node INDEX NAME ADDRESS PORT\" line per node) and\n"
                 "                            \"calls.log\" (one line per call); created if missing\n"
                 "      --calls-log-max BYTES rotate calls.log at this size, keeping calls.log.1\n"
                 "                            to calls.log.3 (default 16777216; 0: never)\n"
                 "      --readext-comp N      compression of READEXT replies: 2 none (default),\n"
                 "                            1 lz, 3 gz, 5 gz level 1, 6 gz tuned level\n"
                 "      --stream-comp N       codec offered to deduplicating streams: 1 lz, 2 none,\n"
                 "                            3 deflate (default), 4 smk, 5 fast deflate, 6 deflate\n"
                 "  -f, --fault RULE          a counted fault rule (repeatable), e.g.\n"
                 "                            \"proc=62 nth=20 drop_before\": words prog= proc=\n"
                 "                            conn= node=, one of nth= every= [limit=] first=,\n"
                 "                            one action: status= refuse= rpc_error= auth_error=\n"
                 "                            delay=MS drop_before drop_after cut_reply reorder\n"
                 "                            refuse_connect\n"
                 "  -h, --help                show this text\n"
                 "\n"
                 "Profile settings (FILE: one a line, '#' starts a comment):\n"
                 "  protocol-version N        nodes N                   log-level N\n"
                 "  capabilities WORD...\n"
                 "  idle-timeout-ms MS        read-timeout-ms MS        handshake-timeout-ms MS\n"
                 "  node-name INDEX NAME\n"
                 "  user NAME:PASSWORD [roles=R,...] [uid=N] [gid=N]   (or NAME hash=CRYPT-TEXT)\n"
                 "  unit NAME [read-only] [quota=BYTES] [users=U,...] [node=INDEX]\n"
                 "\n"
                 "On start it prints \"qzsim listening on ADDRESS:PORT\" to standard output, then\n"
                 "\"qzsim node INDEX NAME on ADDRESS:PORT\" for every node.\n");
}

// Accepts a decimal number only when it fills the whole string and is at most max. With max 65535,
// "80" gives 80, while "70000", "80x" and "" give false. On failure *out keeps its old value, so
// callers must not read it then.
bool parse_num(const char *s, unsigned long long max, unsigned long long *out)
{
    char *end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success, so an old
    // error left there would refuse a good number.
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    // end == s means that no digit was read, which covers the empty string; *end != '\0' means
    // that something follows the digits.
    if (errno != 0 || end == s || *end != '\0' || v > max)
        return false;
    *out = v;
    return true;
}

// Options without a short letter get values from 1000 up, beyond the range of a character, so they
// cannot collide with the letters in the same switch.
enum long_only { OPT_IDLE = 1000, OPT_LOG_LEVEL, OPT_TLS_CERT, OPT_TLS_KEY, OPT_TLS_CA, OPT_CALLS_MAX, OPT_READEXT_COMP,
                 OPT_STREAM_COMP };

}  // namespace

// Runs in a fixed order: read the options, open the call log, build and set up the server, block
// the signals, start, announce the addresses, wait, stop. The exit code is 2 for a bad command
// line, 1 when the log or the server cannot start, and 0 after a stop by signal.
int main(int argc, char **argv)
{
    qzsim::keep_served_memory();
    qzsim::options o;
    // 16 << 20 is 16777216, the default that the help text names; the two must change together.
    std::uint64_t calls_max = 16u << 20;
    // 2 is "none" for READEXT replies, but 3 is "deflate" for streams: the two options number
    // their codecs differently.
    std::uint32_t readext_comp = 2, stream_comp = 3;
    // Rules are collected here because the server they belong to is built only after the last
    // option has been read.
    std::vector<qzsim::fault_rule> faults;
    // With a null flag field getopt_long returns the last column, so --port and -p reach the same
    // case. The row of zeros ends the table.
    static const struct option longopts[] = {
        {"port", required_argument, nullptr, 'p'},
        {"ipv6", no_argument, nullptr, '6'},
        {"nodes", required_argument, nullptr, 'n'},
        {"protocol-version", required_argument, nullptr, 'V'},
        {"user", required_argument, nullptr, 'u'},
        {"profile", required_argument, nullptr, 'P'},
        {"set", required_argument, nullptr, 's'},
        {"idle-timeout-ms", required_argument, nullptr, OPT_IDLE},
        {"log-level", required_argument, nullptr, OPT_LOG_LEVEL},
        {"tls-cert", required_argument, nullptr, OPT_TLS_CERT},
        {"tls-key", required_argument, nullptr, OPT_TLS_KEY},
        {"tls-client-ca", required_argument, nullptr, OPT_TLS_CA},
        {"data-dir", required_argument, nullptr, 'd'},
        {"calls-log-max", required_argument, nullptr, OPT_CALLS_MAX},
        {"readext-comp", required_argument, nullptr, OPT_READEXT_COMP},
        {"stream-comp", required_argument, nullptr, OPT_STREAM_COMP},
        {"fault", required_argument, nullptr, 'f'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Returns the exit code, so that a case can print the message and leave main in one statement.
    auto bad = [](const char *what, const char *arg) {
        std::fprintf(stderr, "qzsim: bad %s \"%s\"\n", what, arg);
        return 2;
    };
    int ch;
    // Shared by the numeric cases. Each tests parse_num first, and || stops there on failure, so v
    // is read only after it was set.
    unsigned long long v;
    std::string why;
    // Options act on o in the order given, so for a plain field such as the port the last one
    // wins.
    while ((ch = getopt_long(argc, argv, "p:6n:V:u:P:s:d:f:h", longopts, nullptr)) != -1) {
        switch (ch) {
        case 'p':
            // Zero passes on purpose: it asks for any free port, and the real one is printed after
            // the start.
            if (!parse_num(optarg, 65535, &v))
                return bad("port", optarg);
            o.port = static_cast<std::uint16_t>(v);
            break;
        case '6':
            o.ipv6 = true;
            break;
        case 'n':
            if (!parse_num(optarg, 254, &v) || v == 0)
                return bad("node count", optarg);
            o.nodes = static_cast<int>(v);
            break;
        case 'V':
            if (!parse_num(optarg, 0xffffffffu, &v))
                return bad("protocol version", optarg);
            o.protocol_version = static_cast<std::uint32_t>(v);
            break;
        case 'u': {
            // NAME:PASSWORD[:ROLE,...]: the password runs to the last ':'
            // only when roles follow it.
            std::string a = optarg, roles;
            // For "backup:secret:admin,backup" first is 6 and last is 13, which leaves
            // "backup:secret" and the roles "admin,backup". With a single ':' both positions are
            // equal and nothing is cut off. A password that holds a ':' needs a closing ':' after
            // it, even when no roles follow.
            std::size_t first = a.find(':'), last = a.rfind(':');
            if (first != std::string::npos && last != first) {
                roles = a.substr(last + 1);
                a = a.substr(0, last);
            }
            // The option is turned into a profile line, such as "user backup:secret
            // roles=admin,backup", so users from the command line and from a profile go through
            // one parser.
            std::string line = "user " + a + (roles.empty() ? "" : " roles=" + roles);
            // Blanks separate the words of a profile line and '#' starts a comment there, so
            // either would change the meaning of the line just built.
            if (a.find_first_of(" \t#") != std::string::npos || !qzsim::apply_profile_line(line, &o, &why)) {
                std::fprintf(stderr, "qzsim: bad user (NAME:PASSWORD[:ROLE,...]): %s\n", why.c_str());
                return 2;
            }
            break;
        }
        case 'P':
            if (!qzsim::load_profile(optarg, &o, &why)) {
                std::fprintf(stderr, "qzsim: %s\n", why.c_str());
                return 2;
            }
            break;
        case 's':
            if (!qzsim::apply_profile_line(optarg, &o, &why)) {
                std::fprintf(stderr, "qzsim: %s\n", why.c_str());
                return 2;
            }
            break;
        case OPT_IDLE:
            // The limit is the largest 32-bit int, so the cast to the int field below cannot
            // change the value.
            if (!parse_num(optarg, 0x7fffffff, &v))
                return bad("idle time-out", optarg);
            o.prof.idle_timeout_ms = static_cast<int>(v);
            break;
        case OPT_LOG_LEVEL:
            if (!parse_num(optarg, 3, &v))
                return bad("log level", optarg);
            o.prof.log_level = static_cast<int>(v);
            break;
        case OPT_TLS_CERT:
            o.tls.cert_file = optarg;
            break;
        case OPT_TLS_KEY:
            o.tls.key_file = optarg;
            break;
        case OPT_TLS_CA:
            o.tls.client_ca_file = optarg;
            break;
        case 'd':
            o.data_dir = optarg;
            break;
        case OPT_CALLS_MAX:
            // The limit is the full range of the type, so only text that is no number or overflows
            // is refused.
            if (!parse_num(optarg, ~0ull, &v))
                return bad("calls.log size", optarg);
            calls_max = v;
            break;
        case OPT_READEXT_COMP:
            // The codes are 1, 2, 3, 5 and 6; the upper bound alone would let 0 and 4 through.
            if (!parse_num(optarg, 6, &v) || v == 0 || v == 4)
                return bad("READEXT compression", optarg);
            readext_comp = static_cast<std::uint32_t>(v);
            break;
        case OPT_STREAM_COMP:
            if (!parse_num(optarg, 6, &v) || v == 0)
                return bad("stream compression", optarg);
            stream_comp = static_cast<std::uint32_t>(v);
            break;
        case 'f': {
            qzsim::fault_rule r;
            // Rules are parsed while options are read, so a mistyped rule ends the program with 2
            // before a server exists.
            if (!qzsim::parse_fault_rule(optarg, &r, &why)) {
                std::fprintf(stderr, "qzsim: bad fault rule \"%s\": %s\n", optarg, why.c_str());
                return 2;
            }
            faults.push_back(r);
            break;
        }
        case 'h':
            usage(stdout);
            return 0;
        // getopt_long comes here with '?' for an unknown option or a missing argument, after
        // printing its own message.
        default:
            usage(stderr);
            return 2;
        }
    }
    // Words that are not options remain from optind on. None is expected, so a forgotten dash is
    // reported rather than ignored.
    if (optind < argc) {
        usage(stderr);
        return 2;
    }

    // Must be declared before srv: the call hook below holds a reference to it, and locals are
    // destroyed in reverse order, so the log outlives the server.
    qzsim::rotating_log calls;
    if (!o.data_dir.empty()) {
        // The result is ignored because an existing directory is the normal case; a directory that
        // could not be made shows up when the log is opened. Only the last part of the path is
        // created.
        mkdir(o.data_dir.c_str(), 0755);
        if (!calls.open(o.data_dir + "/calls.log", calls_max, 3)) {
            std::fprintf(stderr, "qzsim: cannot write %s/calls.log\n", o.data_dir.c_str());
            return 1;
        }
    }

    qzsim::server srv(o);
    {
        qzsim::vendor_state &vs = qzsim::vendor(srv);
        // vs.mu guards the vendor settings. The enclosing block releases it before the next setup
        // step.
        std::lock_guard<std::mutex> g(vs.mu);
        vs.s.comp_type = readext_comp;
    }
    {
        // Reads the settings, changes the codec alone and writes them back, so the other stream
        // settings keep their values.
        qzsim::stream_settings ss = qzsim::get_stream_settings(srv);
        ss.comp_type = stream_comp;
        qzsim::set_stream_settings(srv, ss);
    }
    // In force from the first call on.
    for (const qzsim::fault_rule &r : faults)
        srv.add_rule(r);
    // Without a data directory the log was never opened, and then no hook is installed.
    if (calls.is_open())
        srv.on_call([&](const qzsim::call_record &r) { calls.write(qzsim::call_line(r)); });
    // The text goes through "%s", so a percent sign in a log message is printed as it stands.
    srv.on_log([](int, const std::string &text) { std::fprintf(stderr, "%s\n", text.c_str()); });
    // The server's threads inherit the blocked signals; main waits for them.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGUSR1);  // prints the stream counters
    // Has to come before start, because a thread takes over the mask of the thread that creates
    // it. A server thread with SIGTERM unblocked could receive it, and the default action would
    // end the process without the orderly stop below.
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    if (!srv.start(&why)) {
        std::fprintf(stderr, "qzsim: %s\n", why.c_str());
        return 1;
    }
    // Asked only after the start, when a port given as 0 has become a real one.
    auto nodes = srv.nodes();
    auto where = [](const qzsim::node_info &n) {
        return (n.address.find(':') != std::string::npos ? "[" + n.address + "]" : n.address) + ":" +
               std::to_string(n.port);
    };
    if (!o.data_dir.empty()) {
        // Written and closed before the "listening" line is printed, so a parent that waits for
        // that line can read the complete file at once.
        std::ofstream pf(o.data_dir + "/port");
        pf << srv.port() << "\n";
        for (auto &n : nodes)
            pf << "node " << n.index << " " << n.name << " " << n.address << " " << n.port << "\n";
    }
    std::printf("qzsim listening on %s\n", where(nodes[0]).c_str());
    for (auto &n : nodes)
        std::printf("qzsim node %d %s on %s\n", n.index, n.name.c_str(), where(n).c_str());
    // Standard output is fully buffered on a pipe; without the flush a parent waiting for these
    // lines would block.
    std::fflush(stdout);
    // The deduplicating streams' counters, on SIGUSR1 and at the end, as
    // one line on standard output and in the data directory.
    auto counters = [&] {
        std::string line = "qzsim stream counters: " + qzsim::stream_counts_text(qzsim::stream_counts(srv));
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        // Opening the stream truncates the file, so it holds the latest counters only. The
        // temporary closes it at the end of the statement.
        if (!o.data_dir.empty())
            std::ofstream(o.data_dir + "/stream-counters") << line << "\n";
    };
    int sig = 0;
    // SIGUSR1 prints and waits again; SIGINT, SIGTERM or an error of sigwait ends the loop. The
    // counters are printed by the main thread and not in a signal handler, so locks and stdio may
    // be used.
    while (sigwait(&stop_set, &sig) == 0 && sig == SIGUSR1)
        counters();
    // Stopping comes before the last print, so that the counters include the work done up to the
    // end.
    srv.stop();
    // A reader that has gone away must not turn the end into a signal.
    std::signal(SIGPIPE, SIG_IGN);
    counters();
    return 0;
}
