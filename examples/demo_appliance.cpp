/*
 * Runs the simulated appliance as a child process and owns what belongs to it: the process, the
 * read end of its output pipe and a temporary directory. appliance::start() writes the profile
 * and, if asked, a certificate into that directory, forks, and learns the port from the child's
 * first output line. counters() later sends a signal and reads the answer from the same pipe, so
 * both depend on the pipe being consumed line by line. stop() undoes whatever start() got done,
 * also after a start that failed half way, because each resource is stored in its member as soon
 * as it exists.
 */
#include "demo_appliance.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace demo {

namespace {

// Mode 0600 applies when the file is created, which start() ensures by writing into a directory it
// has just made. A short write counts as a failure.
bool write_private(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close() stands first so that the descriptor is released even when the write failed.
    return close(fd) == 0 && ok;
}

// A self-signed certificate for "localhost" and 127.0.0.1: the appliance's
// certificate and the CA file the library verifies it with.
bool make_certificate(const std::string &cert_path, const std::string &key_path, std::string *why)
{
    EVP_PKEY *key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509 *x = X509_new();
    bool ok = key != nullptr && x != nullptr;
    if (ok) {
        // The version field counts from zero, so 2 means X.509 v3, the version that allows the
        // extensions added below.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 29);
        // Valid from an hour ago, so a small difference between clocks does not make it "not yet
        // valid"; it runs out after seven days.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 7 * 24 * 3600);
        X509_set_pubkey(x, key);
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1,
                                   -1, 0);
        // Issuer and subject are the same name, and the key signs its own certificate below. With
        // CA:TRUE that lets one file serve both as server certificate and as trust anchor.
        X509_set_issuer_name(x, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            ok = ok && ext != nullptr && X509_add_ext(x, ext, -1) == 1;
            // X509_add_ext stores a copy, so the extension is freed here whether or not adding it
            // worked.
            X509_EXTENSION_free(ext);
        }
        // Signing comes last because the signature covers the names, dates, key and extensions set
        // above.
        ok = ok && X509_sign(x, key, EVP_sha256()) > 0;
    }
    if (ok) {
        FILE *c = std::fopen(cert_path.c_str(), "w");
        ok = c != nullptr && PEM_write_X509(c, x) == 1;
        if (c != nullptr)
            ok = std::fclose(c) == 0 && ok;
        // The key is written unencrypted, so the file is created with mode 0600 through open()
        // rather than with fopen()'s default mode.
        int kfd = open(key_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FILE *k = kfd >= 0 ? fdopen(kfd, "w") : nullptr;
        ok = ok && k != nullptr && PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (k != nullptr)
            ok = std::fclose(k) == 0 && ok;
    }
    X509_free(x);
    EVP_PKEY_free(key);
    if (!ok)
        *why = "cannot make a TLS certificate";
    return ok;
}

}  // namespace

std::string random_password()
{
    // 57 characters, without the easily confused l, I, O, 0 and 1. None of them is a blank or '#',
    // which start() refuses in a password. The -1 below keeps the terminating NUL out of the
    // choice.
    static const char set[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    unsigned char r[16];
    if (RAND_bytes(r, sizeof r) != 1)
        std::abort();
    std::string s;
    for (unsigned char c : r)
        s += set[c % (sizeof set - 1)];
    return s;
}

std::string default_qzsim()
{
#ifdef STRAVO_DEMO_QZSIM
    return STRAVO_DEMO_QZSIM;
#else
    return "";
#endif
}

// On false, *why holds the reason. Some failures return with the directory still there; the
// destructor's stop() removes it.
bool appliance::start(const appliance_config &c, std::string *why)
{
    if (c.program.empty() || access(c.program.c_str(), X_OK) != 0) {
        *why = "no qzsim program (build the tests, give --qzsim PATH, or name an appliance with --host)";
        return false;
    }
    // The password becomes part of a profile line whose fields are separated by blanks, so a blank
    // or line break inside it would change the line's meaning.
    if (c.password.find_first_of(" \t\n#") != std::string::npos) {
        *why = "the simulated appliance takes no password with blanks or '#'";
        return false;
    }
    // mkdtemp replaces the X characters in place, so t holds the real name afterwards. The
    // directory is accessible to its owner alone.
    std::string t = (std::filesystem::temp_directory_path() / "stravo-demo-XXXXXX").string();
    if (mkdtemp(t.data()) == nullptr) {
        *why = std::string("cannot make a temporary directory: ") + std::strerror(errno);
        return false;
    }
    dir_ = t;
    // The password goes in a private profile file, never on a command line
    // that every user of the machine can read. The unit is declared too:
    // the simulated appliance's storage-unit create records only the name,
    // and the unit's directory comes from the profile.
    std::string profile = dir_ + "/profile";
    // Capability 0x10: the appliance offers deduplicating (KRN) streams.
    if (!write_private(profile, "user " + c.user + ":" + c.password + " roles=admin\nunit " + c.unit +
                                    "\ncapabilities 16\n")) {
        *why = "cannot write " + profile;
        return false;
    }
    // Port 0 lets the kernel pick a free port; the child reports which one it got.
    std::vector<std::string> args = {c.program, "--port", "0", "--profile", profile, "--log-level", "1"};
    if (c.make_certificate) {
        std::string cert = dir_ + "/appliance.pem", key = dir_ + "/appliance.key";
        if (!make_certificate(cert, key, why))
            return false;
        args.insert(args.end(), {"--tls-cert", cert, "--tls-key", key});
        ca_file_ = cert;
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    // The pointers refer to the strings in args, which must not change from here to execv.
    // Building the array before fork() keeps memory allocation out of the child, which matters
    // because the process may already have other threads.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        *why = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // The appliance ends with the demo, however the demo ends.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl() took effect, no signal would come any more; a changed
        // parent id reveals that case.
        if (getppid() != parent)
            _exit(127);
        // The pipe's descriptors close at exec, but the copy made by dup2 does not carry that
        // flag, so the program keeps the pipe as its standard output.
        dup2(out[1], 1);
        execv(argv[0], argv.data());
        _exit(127);
    }
    pid_ = pid;
    // With the parent's copy of the write end closed, a child that exits early shows up as end of
    // file instead of a wait for the full time-out.
    close(out[1]);
    // Its first line names the port it listens on.
    std::string line;
    char ch = 0;
    struct pollfd p = {out[0], POLLIN, 0};
    // Reading byte by byte stops exactly behind the line break, so later output stays in the pipe
    // for counters(). The 30 seconds apply to each byte, and the length limit ends the loop on
    // output without line breaks.
    while (line.size() < 256) {
        if (poll(&p, 1, 30 * 1000) != 1 || read(out[0], &ch, 1) != 1 || ch == '\n')
            break;
        line += ch;
    }
    // Stored before the line is checked, so that the stop() in the failure branch closes it too.
    out_ = out[0];
    unsigned port = 0;
    if (std::sscanf(line.c_str(), "qzsim listening on 127.0.0.1:%u", &port) != 1 || port == 0 || port > 65535) {
        *why = line.empty() ? "it printed nothing" : "it said \"" + line + "\"";
        stop();
        return false;
    }
    host_ = "127.0.0.1:" + std::to_string(port);
    // Read at its start: the password and the key need not stay on disk.
    std::error_code ec;
    std::filesystem::remove(profile, ec);
    std::filesystem::remove(dir_ + "/appliance.key", ec);
    // Only a program that says so takes SIGUSR1 as a request for its counts.
    std::string help;
    if (FILE *h = popen(("'" + c.program + "' --help").c_str(), "r")) {
        char b[512];
        while (std::fgets(b, sizeof b, h) != nullptr)
            help += b;
        pclose(h);
    }
    reports_ = help.find("SIGUSR1") != std::string::npos;
    return true;
}

// The child's answer is one line of name=value fields behind a fixed head. Until that line is
// found *out stays as it was, so a false return leaves the caller's map unchanged.
bool appliance::counters(std::map<std::string, std::uint64_t> *out)
{
    // The reports_ test matters: the default action of SIGUSR1 ends a process that does not handle
    // it.
    if (pid_ <= 0 || out_ < 0 || !reports_ || kill(pid_, SIGUSR1) != 0)
        return false;
    static const char kHead[] = "qzsim stream counters: ";
    std::string line;
    struct pollfd p = {out_, POLLIN, 0};
    char ch = 0;
    for (;;) {
        if (poll(&p, 1, 10 * 1000) != 1 || read(out_, &ch, 1) != 1)
            return false;
        if (ch != '\n') {
            // Bytes past 4096 are read but dropped, so an overlong line still ends at its own line
            // break.
            if (line.size() < 4096)
                line += ch;
            continue;
        }
        if (line.rfind(kHead, 0) == 0)
            break;
        line.clear();
    }
    out->clear();
    std::size_t at = sizeof kHead - 1;
    // For "logical_bytes=4096 refs_asked=3" behind the head, the first pass stores 4096 under
    // logical_bytes and moves at past the blank, the second stores 3 under refs_asked. A field
    // without '=' is skipped, as is the empty one between two blanks.
    while (at < line.size()) {
        std::size_t end = line.find(' ', at);
        if (end == std::string::npos)
            end = line.size();
        std::string kv = line.substr(at, end - at);
        std::size_t eq = kv.find('=');
        if (eq != std::string::npos)
            (*out)[kv.substr(0, eq)] = std::strtoull(kv.c_str() + eq + 1, nullptr, 10);
        at = end + 1;
    }
    return true;
}

// Neither waits for the child nor resets members, since the process ends right after. The kill
// comes first so that the child no longer uses the directory being removed.
void appliance::abandon()
{
    if (pid_ > 0)
        kill(pid_, SIGKILL);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// May be called repeatedly: each member goes back to its empty value once released, so a second
// call finds nothing to do.
void appliance::stop()
{
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int st = 0;
        // Reaps the child so that no zombie stays behind; a signal that interrupts the wait just
        // restarts it.
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (out_ >= 0) {
        close(out_);
        out_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

}  // namespace demo
