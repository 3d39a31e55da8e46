// stravo-demo: what a backup application does with the library, through the
// exported interface only. It connects to an appliance (by default a
// simulated one it starts itself), writes backup 1 with client-side
// deduplication, writes backup 2 (the same data, a few percent changed),
// reads both back and checks them against checksums it computed itself.
#include "stravo.h"

#include "demo_appliance.h"
#include "demo_data.h"
#include "demo_watchdog.h"
#include "demo_wire.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <getopt.h>
#include <map>
#include <string>
#include <ctime>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kProg = "stravo-demo";
// Size of the session's one data buffer, and so the upper limit for --write-size and the length
// asked for in each read.
constexpr std::size_t kMaxWrite = 1u << 20;

// main() fills this before it builds the session, which keeps a reference: the object must outlive
// the session.
struct options {
    std::string host;  // empty: start the simulated appliance
    std::string user = "demo";
    std::string password_file;
    std::string storage_unit;  // empty: create "demo"
    std::uint64_t size = 256ull << 20;
    std::uint64_t write_size = 0;  // 0: 256 KiB to 1 MiB, varying
    std::uint64_t seed = 29;
    std::string tls;  // "", anon, psk, cert
    std::string ca_file;
    std::string qzsim;
    std::string report;
    unsigned timeout = 30;
    bool verbose = false;
};

// The caller picks the stream: standard output when help was asked for, standard error after a
// wrong argument.
void usage(FILE *f)
{
    std::fprintf(f,
                 "usage: %s [options]\n"
                 "Writes two backups to a deduplicating storage appliance through libstravo, reads\n"
                 "them back and checks every byte. Without --host it starts the simulated\n"
                 "appliance (qzsim) on a free loopback port and stops it at the end.\n"
                 "\n"
                 "  --host HOST[:PORT]     the appliance (default: a simulated one)\n"
                 "  --user NAME            user to log in as (default demo)\n"
                 "  --password-file FILE   the password: the file's first line; else the\n"
                 "                         environment variable STRAVO_DEMO_PASSWORD (never an\n"
                 "                         argument); the simulated appliance gets a random one\n"
                 "  --storage-unit NAME    write into this existing storage unit (default: create\n"
                 "                         \"demo\", or use it when it exists)\n"
                 "  --size BYTES           bytes per backup, with K, M or G (default 256M)\n"
                 "  --write-size BYTES     bytes per write, 1 to 1M (default: 256K to 1M, varying)\n"
                 "  --tls MODE             anon, psk or cert (TLS 1.2 after the login)\n"
                 "  --ca-file FILE         CA of the appliance's certificate (--tls cert with\n"
                 "                         --host; the simulated appliance's is made here)\n"
                 "  --seed N               seed of the generated data (default 29)\n"
                 "  --timeout S            cancel a call the appliance has not answered after S\n"
                 "                         seconds (default 30)\n"
                 "  --report FILE          also write the summary as \"key value\" lines\n"
                 "  --qzsim PATH           the simulated appliance's program\n"
                 "  --verbose              the library's log lines on standard error\n"
                 "  -h, --help             this text\n",
                 kProg);
}

// Takes a decimal number with an optional K, M or G: "1536K" gives 1536 * 1024 = 1572864, while
// "10KB" is refused because of the character left over. --seed and --timeout use it too, so
// "--timeout 1K" means 1024 seconds. On false, *out is unchanged.
bool parse_size(const char *s, std::uint64_t *out)
{
    char *end = nullptr;
    // strtoull reports a number that is too large through errno alone, and a successful call does
    // not reset it, so an old value has to be cleared first.
    errno = 0;
    unsigned long long v = std::strtoull(s, &end, 10);
    if (errno != 0 || end == s)
        return false;
    std::uint64_t mul = 1;
    if (*end == 'K' || *end == 'k')
        mul = 1ull << 10;
    else if (*end == 'M' || *end == 'm')
        mul = 1ull << 20;
    else if (*end == 'G' || *end == 'g')
        mul = 1ull << 30;
    if (mul != 1)
        end++;
    // Dividing the largest value by the multiplier tests for overflow before it can happen: with
    // G, 17179869183 is the largest number accepted.
    if (*end != '\0' || v > (~0ull) / mul)
        return false;
    *out = v * mul;
    return true;
}

// The steady clock does not jump when the system time is set. Its zero point is arbitrary, so only
// differences between two readings mean something.
double now_s()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// The calling thread's CPU time: the library does its work (segmenting,
// fingerprints, compression, TLS) inline on the thread that calls it.
double thread_cpu_s()
{
    struct timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Two lowercase digits per byte, high half first: the byte 0xA7 becomes "a7".
std::string hex(const unsigned char *p, std::size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// SHA-256 from OpenSSL: the check owes nothing to the library under test.
class sha256 {
public:
    sha256() : c_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(c_, EVP_sha256(), nullptr); }
    ~sha256() { EVP_MD_CTX_free(c_); }
    // The object owns its context; a copy would free the same one twice.
    sha256(const sha256 &) = delete;
    sha256 &operator=(const sha256 &) = delete;
    void add(const void *p, std::size_t n) { EVP_DigestUpdate(c_, p, n); }
    // Finishing ends the digest, so this is called once, after the last add().
    std::string done()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_DigestFinal_ex(c_, md, &len);
        return hex(md, len);
    }

private:
    EVP_MD_CTX *c_;
};

// Sizes are shown in units of 1048576 bytes, whereas the rates in this program use MB of 1000000
// bytes.
std::string mib(std::uint64_t b)
{
    char t[32];
    std::snprintf(t, sizeof t, "%.1f MiB", static_cast<double>(b) / 1048576.0);
    return t;
}

// The progress line: rewritten in place on a terminal, one line per phase
// otherwise (logs and pipes get no carriage returns).
class progress {
public:
    // Keeps the pointer to the phase name, not a copy, so the caller's string must live as long as
    // this object. The clock starts here.
    progress(const char *phase, std::uint64_t total) : phase_(phase), total_(total), tty_(isatty(1) == 1)
    {
        start_ = last_ = now_s();
    }
    void update(std::uint64_t done)
    {
        if (!tty_)
            return;
        double t = now_s();
        // At most five redraws a second, but the one that reaches the total is always drawn.
        if (t - last_ < 0.2 && done < total_)
            return;
        last_ = t;
        // The average since the start of the phase, not the current speed; the time left is
        // derived from it.
        double rate = t > start_ ? static_cast<double>(done) / (t - start_) : 0;
        // The subtraction is unsigned, so done is capped at the total to keep it from wrapping.
        double left = rate > 0 ? static_cast<double>(total_ - std::min(done, total_)) / rate : 0;
        std::printf("\r  %-16s %10s of %-10s %8.1f MB/s  %4.0f s left ", phase_, mib(done).c_str(),
                    mib(total_).c_str(), rate / 1e6, left);
        std::fflush(stdout);
    }
    void finish(std::uint64_t done, const char *note)
    {
        double t = now_s() - start_;
        // Returns to the first column and clears the line, so that no rest of the longer progress
        // text stays behind the result.
        if (tty_)
            std::printf("\r\033[K");
        std::printf("  %-16s %10s in %6.2f s %8.1f MB/s  %s\n", phase_, mib(done).c_str(), t,
                    t > 0 ? static_cast<double>(done) / t / 1e6 : 0.0, note);
        std::fflush(stdout);
    }
    double elapsed() const { return now_s() - start_; }

private:
    const char *phase_;
    std::uint64_t total_;
    bool tty_;
    double start_, last_;
};

// seconds is wall-clock time, including the generating and hashing between calls. cpu covers just
// the time spent inside lib(). wire is the difference of two wire_now() readings.
struct phase_result {
    std::uint64_t bytes = 0;
    double seconds = 0, cpu = 0;
    demo::wire_bytes wire;
    std::string sha;
};

// Built by run(), completed first by write_backup() and then by read_backup(), which compares its
// result with the write half. logical is the planned size; write.bytes is what was really written.
struct backup {
    const char *name = "";
    std::string path;
    std::vector<demo::piece> pieces;
    std::uint64_t logical = 0;
    phase_result write, read;
    // These tell whether the optional figures were obtained; the report and the table leave them
    // out otherwise.
    bool have_stats = false, have_appl = false;
    qzp_write_stats_t stats{};
    // The appliance's counts over this backup's writing.
    std::map<std::string, std::uint64_t> appl;
};

// A global because log_line() makes no use of the context pointer it is given, and atomic so that
// the callback can read it on whatever thread it runs.
std::atomic<bool> g_verbose{false};

void log_line(void *, const char *line, int severity)
{
    if (g_verbose.load())
        std::fprintf(stderr, "[stravo %d] %s\n", severity, line);
}

// One run: every resource it holds, released in reverse on any exit.
class session {
public:
    // The callback uses sim_, which is declared before wd_. Members are destroyed in reverse
    // order, so the watchdog's thread has been joined before sim_ goes away.
    explicit session(const options &o) : o_(o), wd_(o.timeout, [this] { sim_.abandon(); }) {}
    ~session() { cleanup(); }

    [[noreturn]] void fail(const char *what, int rc)
    {
        // The message and the library's error details come before cleanup(), because that shuts
        // the library down.
        std::fprintf(stderr, "%s: %s failed: %s (error %d)\n", kProg, what, qzp_errstr(rc), rc);
        // The library's own account of the failure, newest last.
        if (inited_) {
            std::vector<char> buf(QZP_ERROR_INFO_ENTRY_LEN);
            std::uint32_t n = 1;
            if (qzp_get_error_info(&n, buf.data()) == 0 && n == 1 && buf[0] != '\0') {
                // Guarantees a terminator, whatever filled the buffer, before it is read as a
                // string.
                buf.back() = '\0';
                std::string line = buf.data();
                while (!line.empty() && (line.back() == '\n' || line.back() == ' '))
                    line.pop_back();
                std::fprintf(stderr, "%s: the library reports: %s\n", kProg, line.c_str());
            }
        }
        // std::exit() does not destroy automatic objects such as the session in main(), so the
        // destructor would not run; the clean-up has to be called here.
        cleanup();
        std::exit(1);
    }
    // For errors found by the demo itself, where there is no library error code to explain. The
    // format works as for printf.
    [[noreturn]] void fail_text(const char *fmt, ...)
    {
        std::va_list ap;
        va_start(ap, fmt);
        std::fprintf(stderr, "%s: ", kProg);
        std::vfprintf(stderr, fmt, ap);
        std::fprintf(stderr, "\n");
        va_end(ap);
        cleanup();
        std::exit(1);
    }

    void run();

private:
    // One call into the library: under the watchdog, its CPU time counted.
    template <typename F>
    int lib(const char *what, F f)
    {
        // f runs on this same thread, so the thread's CPU clock covers it and leaves out the
        // watchdog's thread. Generating data and hashing happen outside lib(), so differences of
        // lib_cpu_ show the library's share.
        double c = thread_cpu_s();
        int rc = wd_.call(what, f);
        lib_cpu_ += thread_cpu_s() - c;
        return rc;
    }
    std::string read_password();
    void start_appliance();
    void connect();
    void open_storage_unit();
    void write_backup(backup &b);
    void read_backup(backup &b);
    void summary(const backup &b1, const backup &b2, const demo::edit_counts &edits);
    void cleanup();

    const options &o_;
    // The order of sim_ and wd_ matters; see the constructor.
    demo::appliance sim_;
    demo::watchdog wd_;
    std::string host_, password_, su_, ca_file_;
    bool inited_ = false;
    // Zero means not held. A handle goes back to zero when it is released, before the result of
    // that release is checked, so that cleanup() does not release it a second time.
    qzp_descriptor_t inst_ = 0, conn_ = 0, fd_ = 0;
    std::uint32_t capability_ = 0;
    double lib_cpu_ = 0;
    // One buffer for both directions: writes take up to kMaxWrite bytes from it, reads ask for
    // that many.
    std::vector<unsigned char> buf_ = std::vector<unsigned char>(kMaxWrite);
};

// Works from the innermost resource outwards: file, connection, instance, library, and last the
// appliance, so that closing and disconnecting still find a peer. Results are ignored, since this
// also runs after an error that has already been reported. A second call finds everything at zero
// and does nothing more.
void session::cleanup()
{
    if (fd_ != 0) {
        (void)lib("qzp_close_file", [&] { return qzp_close_file(fd_); });
        fd_ = 0;
    }
    if (conn_ != 0) {
        (void)lib("qzp_disconnect", [&] { return qzp_disconnect(conn_); });
        conn_ = 0;
    }
    if (inst_ != 0) {
        (void)qzp_instance_destroy(inst_);
        inst_ = 0;
    }
    if (inited_) {
        (void)qzp_shutdown();
        inited_ = false;
    }
    sim_.stop();
}

// Sources in order: the file, the environment, and a random password. The last is possible only
// when the demo starts the appliance itself, because start_appliance() hands the child the same
// string; an appliance named by --host has to know its password already.
std::string session::read_password()
{
    std::string pw;
    if (!o_.password_file.empty()) {
        std::ifstream f(o_.password_file);
        if (!f)
            fail_text("cannot read the password file %s", o_.password_file.c_str());
        std::getline(f, pw);
        // getline() removes the line feed only; a file with CRLF line ends would otherwise add a
        // carriage return to the password.
        if (!pw.empty() && pw.back() == '\r')
            pw.pop_back();
    } else if (const char *e = std::getenv("STRAVO_DEMO_PASSWORD")) {
        pw = e;
    } else if (o_.host.empty()) {
        pw = demo::random_password();
    } else {
        fail_text("no password: give --password-file FILE or set STRAVO_DEMO_PASSWORD");
    }
    if (pw.empty())
        fail_text("the password is empty");
    return pw;
}

// Needs password_ to be set, and sets host_ for connect(). The child is given the same user and
// password that connect() logs in with.
void session::start_appliance()
{
    demo::appliance_config c;
    c.program = o_.qzsim;
    c.user = o_.user;
    c.password = password_;
    c.make_certificate = o_.tls == "cert";
    std::string why;
    if (!sim_.start(c, &why))
        fail_text("cannot start the simulated appliance: %s", why.c_str());
    host_ = sim_.host();
    // A CA file named on the command line takes precedence over the generated one.
    if (c.make_certificate && ca_file_.empty())
        ca_file_ = sim_.ca_file();
    std::printf("  simulated appliance (qzsim) on %s, user %s\n", host_.c_str(), o_.user.c_str());
}

// Sets the library up step by step, noting each success in a member, so that a failure at any step
// leaves cleanup() knowing just what to release.
void session::connect()
{
    int rc = qzp_init(kProg);
    if (rc != 0)
        fail("qzp_init", rc);
    // Set only after success, as cleanup() and fail() take it to mean that the library may be
    // called.
    inited_ = true;
    qzp_client_info_t ci{};
    ci.cl_type = 0;
    std::snprintf(ci.cl_info, sizeof ci.cl_info, "%s 1.0", kProg);
    rc = qzp_instance_create(0, &ci, &inst_);
    if (rc != 0)
        fail("qzp_instance_create", rc);
    rc = qzp_log_init(inst_, nullptr, log_line);
    if (rc != 0)
        fail("qzp_log_init", rc);

    qzp_conn_config_t cfg;
    // Clears the whole structure, so that the fields not set below are zero rather than
    // indeterminate.
    std::memset(&cfg, 0, sizeof cfg);
    qzp_conn_config_v5_t &c = cfg.v5;
    // These pointers refer to strings owned by the options and the session, which stay alive
    // throughout the connect call.
    c.username = o_.user.c_str();
    c.password = password_.c_str();
    if (!o_.tls.empty()) {
        c.use_tls = 1;
        c.encr_strength = 2;
        c.auth_mode = o_.tls == "anon" ? 3 : o_.tls == "psk" ? 4 : 1;
        if (o_.tls == "cert") {
            // With the simulated appliance, start_appliance() has filled this in, so it can be
            // empty only with --host.
            if (ca_file_.empty())
                fail_text("--tls cert needs --ca-file FILE with --host");
            std::snprintf(c.server_CA_file, sizeof c.server_CA_file, "%s", ca_file_.c_str());
        }
    }
    // Must come before the connect: without an instance the watchdog has nothing to cancel and
    // could only end the process at twice the limit.
    wd_.set_instance(inst_);
    rc = lib("connect", [&] { return qzp_connect_with_config(inst_, host_.c_str(), "col1", 5, &cfg, &conn_); });
    if (rc != 0) {
        // Drops whatever a failed connect may have left in the handle, so that cleanup() does not
        // try to disconnect it.
        conn_ = 0;
        std::string what = "connect to " + host_;
        fail(what.c_str(), rc);
    }
    std::printf("  connected to %s as %s%s%s\n", host_.c_str(), o_.user.c_str(), o_.tls.empty() ? "" : ", TLS ",
                o_.tls.c_str());
    // Bit 0x10: the appliance takes deduplicating (KRN) streams; without it
    // the library writes plain NFS.
    rc = lib("qzp_get_capability", [&] { return qzp_get_capability(conn_, &capability_); });
    if (rc != 0)
        fail("qzp_get_capability", rc);
    std::printf("  appliance capabilities 0x%08x: %s\n", capability_,
                (capability_ & 0x10u) != 0 ? "deduplicating streams" : "no deduplicating streams, plain NFS writes");
}

// Sets su_ for the two backups; it needs conn_, since the default unit is created over the
// connection.
void session::open_storage_unit()
{
    if (!o_.storage_unit.empty()) {
        // A named storage unit must exist already: the first open says so.
        su_ = o_.storage_unit;
        std::printf("  storage unit %s\n", su_.c_str());
        return;
    }
    su_ = "demo";
    int rc = lib("qzp_create_storage_unit", [&] { return qzp_create_storage_unit(conn_, su_.c_str()); });
    // 5056: it exists from an earlier run; the backups replace its files.
    if (rc != 0 && rc != 5056)
        fail("qzp_create_storage_unit", rc);
    std::printf("  storage unit %s %s\n", su_.c_str(), rc == 0 ? "created" : "exists, reused");
}

// Generates the backup and writes it front to back, hashing each block once as it is handed over.
// Counters are read before and after, and their differences become this backup's figures. The
// resulting length and checksum are what read_backup() compares with later.
void session::write_backup(backup &b)
{
    qzp_path_t path{su_.c_str(), b.path.c_str()};
    // Without QZP_O_NO_KRN the file is written through the deduplicating
    // stream when the appliance offers it.
    int rc = lib("qzp_open_file", [&] {
        return qzp_open_file(conn_, &path, QZP_O_WRITE | QZP_O_CREAT | QZP_O_TRUNC, 0644, &fd_);
    });
    if (rc != 0) {
        fd_ = 0;
        // open_storage_unit() does not check a named unit, so a wrong name first shows up here and
        // gets an extra hint.
        if (rc == 5004 && !o_.storage_unit.empty())
            std::fprintf(stderr, "%s: no file can be made in storage unit %s: does it exist on %s?\n", kProg,
                         su_.c_str(), host_.c_str());
        fail(("open " + su_ + "/" + b.path + " for writing").c_str(), rc);
    }
    std::string phase = std::string("write ") + b.name;
    progress pr(phase.c_str(), b.logical);
    std::map<std::string, std::uint64_t> a0;
    // The appliance counts from its own start, so a reading before the first write is needed for a
    // difference. With --host no child was started and this is false at once.
    bool appl = sim_.counters(&a0);
    demo::wire_bytes w0 = demo::wire_now();
    double c0 = lib_cpu_;
    demo::stream data(b.pieces);
    sha256 sum;
    // Seeded from the options, so both backups, and a later run with the same seed, go through the
    // same series of write sizes.
    std::uint64_t off = 0, sizes = o_.seed;
    for (;;) {
        std::size_t want = o_.write_size;
        if (want == 0) {
            // 256 KiB to 1 MiB in 64 KiB steps, as backup applications vary.
            sizes = sizes * 6364136223846793005ull + 1442695040888963407ull;
            // The remainder is 0 to 12, so the factor is 4 to 16 and the size 4 * 65536 = 262144
            // up to 16 * 65536 = 1048576, which is exactly kMaxWrite. The shift uses the upper
            // bits, as the low bits of such a generator repeat after short periods.
            want = static_cast<std::size_t>((4 + (sizes >> 33) % 13) << 16);
        }
        std::size_t n = data.read(buf_.data(), want);
        if (n == 0)
            break;
        sum.add(buf_.data(), n);
        // A write may take fewer bytes than offered. If 262144 of 1048576 were taken, the next
        // call starts at that point with 786432 left. The checksum already covers the whole block,
        // so nothing is hashed twice.
        for (std::size_t at = 0; at < n;) {
            std::uint64_t wrote = 0;
            rc = lib("qzp_write", [&] {
                return qzp_write(fd_, buf_.data() + at, n - at, static_cast<std::int64_t>(off), &wrote);
            });
            if (rc != 0) {
                char what[96];
                std::snprintf(what, sizeof what, "write at offset %" PRIu64, off);
                fail(what, rc);
            }
            // Success without progress would otherwise repeat the same call forever.
            if (wrote == 0)
                fail_text("write at offset %" PRIu64 " wrote nothing", off);
            at += wrote;
            off += wrote;
        }
        pr.update(off);
    }
    rc = lib("qzp_fsync", [&] { return qzp_fsync(fd_); });
    if (rc != 0)
        fail("qzp_fsync", rc);
    // Takes the open file, so it has to come before the close. A failure here is not fatal: the
    // report just lacks these lines.
    b.have_stats = qzp_get_active_write_stats(fd_, &b.stats) == 0;
    rc = lib("qzp_close_file", [&] { return qzp_close_file(fd_); });
    // Cleared before rc is tested: fail() runs cleanup(), which would otherwise close the file
    // again.
    fd_ = 0;
    if (rc != 0)
        fail("qzp_close_file", rc);
    // Measured after the sync and the close, so that work the library puts off until then is part
    // of the write time.
    b.write.seconds = pr.elapsed();
    b.write.cpu = lib_cpu_ - c0;
    // Read while the connection is still open, because the kernel's counts of a socket go away
    // with it.
    b.write.wire = demo::wire_now() - w0;
    std::map<std::string, std::uint64_t> a1;
    if (appl && sim_.counters(&a1)) {
        b.have_appl = true;
        // A counter that went from 100 to 160 gives 60. One that is missing from the first
        // reading, or was larger there, is taken from zero, which keeps the unsigned difference
        // from wrapping.
        for (auto &[k, v] : a1)
            b.appl[k] = v - (a0.count(k) != 0 && a0[k] <= v ? a0[k] : 0);
    }
    b.write.bytes = off;
    b.write.sha = sum.done();
    char note[64];
    std::snprintf(note, sizeof note, "%s sent", mib(b.write.wire.sent).c_str());
    pr.finish(off, note);
}

// Call it after write_backup() for the same object, whose length and checksum it compares with. It
// reads through the library into the shared buffer and hashes what comes back.
void session::read_backup(backup &b)
{
    qzp_path_t path{su_.c_str(), b.path.c_str()};
    int rc = lib("qzp_open_file", [&] { return qzp_open_file(conn_, &path, QZP_O_RDONLY, -1, &fd_); });
    if (rc != 0) {
        fd_ = 0;
        fail(("open " + su_ + "/" + b.path + " for reading").c_str(), rc);
    }
    std::string phase = std::string("read ") + b.name;
    progress pr(phase.c_str(), b.logical);
    demo::wire_bytes w0 = demo::wire_now();
    double c0 = lib_cpu_;
    sha256 sum;
    std::uint64_t off = 0;
    for (;;) {
        std::uint64_t got = 0;
        rc = lib("qzp_read",
                      [&] { return qzp_read(fd_, buf_.data(), kMaxWrite, static_cast<std::int64_t>(off), &got); });
        if (rc != 0) {
            char what[96];
            std::snprintf(what, sizeof what, "read at offset %" PRIu64, off);
            fail(what, rc);
        }
        // The end is where the library returns no more bytes, not where the expected length is
        // reached, so a file that is too long is noticed as well.
        if (got == 0)
            break;
        sum.add(buf_.data(), got);
        off += got;
        pr.update(off);
    }
    rc = lib("qzp_close_file", [&] { return qzp_close_file(fd_); });
    fd_ = 0;
    if (rc != 0)
        fail("qzp_close_file", rc);
    b.read.seconds = pr.elapsed();
    b.read.cpu = lib_cpu_ - c0;
    b.read.wire = demo::wire_now() - w0;
    b.read.bytes = off;
    b.read.sha = sum.done();
    // A difference is only shown here. run() turns it into a failure at the end, after the summary
    // has been printed.
    bool same = b.read.bytes == b.write.bytes && b.read.sha == b.write.sha;
    pr.finish(off, same ? "equal to what was written" : "DIFFERS from what was written");
}

// 100 and 40 give "2.5x". A second value of zero, such as a counter that saw no bytes, gives "-"
// instead of a division by zero.
std::string ratio(double a, double b)
{
    if (b <= 0)
        return "-";
    char t[32];
    std::snprintf(t, sizeof t, "%.1fx", a / b);
    return t;
}

// Millions of bytes per second, or 0.0 when no time was measured.
std::string rate(std::uint64_t bytes, double s)
{
    char t[32];
    std::snprintf(t, sizeof t, "%.1f", s > 0 ? static_cast<double>(bytes) / s / 1e6 : 0.0);
    return t;
}

std::string num(std::uint64_t v) { return std::to_string(v); }

std::string secs(double v)
{
    char t[32];
    std::snprintf(t, sizeof t, "%.2f", v);
    return t;
}

// Turns the measured values into text rows first, so that the same loop prints them all, then
// writes the optional report from the raw numbers.
void session::summary(const backup &b1, const backup &b2, const demo::edit_counts &e)
{
    struct row {
        std::string name, v1, v2;
    };
    // A counter the appliance did not send counts as 0, so its row still appears, and a ratio over
    // it becomes "-".
    auto appl = [](const backup &b, const char *k) {
        auto it = b.appl.find(k);
        return it != b.appl.end() ? it->second : 0;
    };
    std::vector<row> rows = {
        {"logical bytes", num(b1.write.bytes), num(b2.write.bytes)},
        {"bytes sent on the wire", num(b1.write.wire.sent), num(b2.write.wire.sent)},
        {"reduction (logical / sent)", ratio(static_cast<double>(b1.write.bytes), static_cast<double>(b1.write.wire.sent)),
         ratio(static_cast<double>(b2.write.bytes), static_cast<double>(b2.write.wire.sent))},
        {"write MB/s", rate(b1.write.bytes, b1.write.seconds), rate(b2.write.bytes, b2.write.seconds)},
        {"write CPU seconds (library)", secs(b1.write.cpu), secs(b2.write.cpu)},
        {"read MB/s", rate(b1.read.bytes, b1.read.seconds), rate(b2.read.bytes, b2.read.seconds)},
        {"read CPU seconds (library)", secs(b1.read.cpu), secs(b2.read.cpu)},
        {"bytes received reading", num(b1.read.wire.received), num(b2.read.wire.received)},
    };
    // The rows compare the two backups, so they appear only when both have the appliance's counts.
    if (b1.have_appl && b2.have_appl) {
        // What the appliance itself counted: the stream's bytes, the
        // segments it lacked and their bytes before and after compression.
        auto add = [&](const char *name, const char *key) {
            rows.push_back({name, num(appl(b1, key)), num(appl(b2, key))});
        };
        add("appliance: stream bytes", "logical_bytes");
        add("appliance: references", "refs_received");
        add("appliance: segments it lacked", "refs_asked");
        add("appliance: new segment bytes", "segment_bytes");
        add("appliance: as sent (compressed)", "segment_wire_bytes");
        add("appliance: raw tail bytes", "raw_write_bytes");
        auto both = [&](const char *name, const char *a, const char *b) {
            rows.push_back({name, ratio(static_cast<double>(appl(b1, a)), static_cast<double>(appl(b1, b))),
                            ratio(static_cast<double>(appl(b2, a)), static_cast<double>(appl(b2, b)))});
        };
        // With 1000 stream bytes and 250 bytes in new segments this shows "4.0x"; the row after it
        // divides those 250 by what was sent for them.
        both("deduplication ratio", "logical_bytes", "segment_bytes");
        both("compression ratio", "segment_bytes", "segment_wire_bytes");
    }
    rows.push_back({"read back equal", b1.read.sha == b1.write.sha ? "yes" : "NO", b2.read.sha == b2.write.sha ? "yes" : "NO"});

    std::printf("\n  %-30s %16s %16s\n", "", b1.name, b2.name);
    for (const row &r : rows)
        std::printf("  %-30s %16s %16s\n", r.name.c_str(), r.v1.c_str(), r.v2.c_str());
    // Deleted bytes are left out of the percentage, as they add nothing new to backup 2. The lower
    // bound of 1 avoids dividing by zero when edits leave it empty.
    std::printf("\n  backup 2 against backup 1, in pieces: %" PRIu64 " changed, %" PRIu64 " inserted, %" PRIu64
                " deleted, %" PRIu64 " patched in place (%.1f %% of its bytes new)\n",
                e.changed, e.inserted, e.deleted, e.patched,
                100.0 * static_cast<double>(e.changed_bytes + e.inserted_bytes + e.patched_bytes) /
                    static_cast<double>(std::max<std::uint64_t>(b2.logical, 1)));
    std::printf("  bytes on the wire: TCP payload the connection sent (TLS records included)\n");
    std::printf("  sha256 %s  %s/%s\n  sha256 %s  %s/%s\n", b1.write.sha.c_str(), su_.c_str(), b1.path.c_str(),
                b2.write.sha.c_str(), su_.c_str(), b2.path.c_str());

    if (!o_.report.empty()) {
        std::ofstream f(o_.report);
        f << "capability " << capability_ << "\n";
        for (const backup *b : {&b1, &b2}) {
            // Comparing addresses tells which of the two backups the loop is at, and so which
            // prefix its keys get.
            std::string k = b == &b1 ? "backup1." : "backup2.";
            f << k << "path " << su_ << "/" << b->path << "\n"
              << k << "logical " << b->write.bytes << "\n"
              << k << "sent " << b->write.wire.sent << "\n"
              << k << "write_seconds " << b->write.seconds << "\n"
              << k << "write_cpu " << b->write.cpu << "\n"
              << k << "read_seconds " << b->read.seconds << "\n"
              << k << "read_cpu " << b->read.cpu << "\n"
              << k << "sha256 " << b->write.sha << "\n"
              << k << "read_sha256 " << b->read.sha << "\n"
              << k << "read_equal " << (b->read.sha == b->write.sha ? 1 : 0) << "\n";
            for (auto &[key, v] : b->appl)
                f << k << "appliance." << key << " " << v << "\n";
            if (b->have_stats)
                for (int i = 0; i < 6; i++)
                    f << k << "write_stat" << i << " " << b->stats.stats[i] << "\n";
        }
        if (!f)
            fail_text("cannot write the report %s", o_.report.c_str());
    }
}

// The whole run in order. The password must exist before the appliance is started, and the
// appliance before the connection. An error on the way does not return here: fail() and
// fail_text() clean up and end the process.
void session::run()
{
    password_ = read_password();
    ca_file_ = o_.ca_file;
    if (o_.host.empty())
        start_appliance();
    else
        host_ = o_.host;
    connect();
    open_storage_unit();

    backup b1, b2;
    b1.name = "backup 1";
    b1.path = "backup-1.img";
    b1.pieces = demo::make_backup1(o_.size, o_.seed);
    b1.logical = demo::total_bytes(b1.pieces);
    demo::edit_counts edits;
    b2.name = "backup 2";
    b2.path = "backup-2.img";
    // Built from backup 1's list, so most pieces are the same recipes and give the same bytes
    // again.
    b2.pieces = demo::make_backup2(b1.pieces, o_.seed, &edits);
    b2.logical = demo::total_bytes(b2.pieces);

    // Backup 1 has to be stored before backup 2, whose savings come from data the appliance
    // already holds. Reading starts after both writes.
    write_backup(b1);
    write_backup(b2);
    read_backup(b1);
    read_backup(b2);
    summary(b1, b2, edits);
    bool ok = b1.read.sha == b1.write.sha && b2.read.sha == b2.write.sha;

    // Releases in the same order as cleanup(), but checks each result, so that an error while
    // closing down also makes the run fail.
    int rc = lib("qzp_disconnect", [&] { return qzp_disconnect(conn_); });
    conn_ = 0;
    if (rc != 0)
        fail("qzp_disconnect", rc);
    rc = qzp_instance_destroy(inst_);
    inst_ = 0;
    if (rc != 0)
        fail("qzp_instance_destroy", rc);
    rc = qzp_shutdown();
    inited_ = false;
    if (rc != 0)
        fail("qzp_shutdown", rc);
    // Explicit, so that the appliance has ended before the comparison decides how the run ends.
    sim_.stop();
    if (!ok)
        fail_text("the data read back differs from what was written");
}

}  // namespace

// Exit status 0 means that both backups came back equal, 1 a failure during the run, and 2 a wrong
// command line.
int main(int argc, char **argv)
{
    options o;
    // The values start at 1000, outside the range of a character, so they cannot collide with 'h'
    // or the '?' that getopt_long returns for an unknown option.
    enum { O_HOST = 1000, O_USER, O_PWFILE, O_SU, O_SIZE, O_WSIZE, O_TLS, O_CA, O_SEED, O_TIMEOUT, O_REPORT, O_QZSIM, O_VERBOSE };
    static const struct option longopts[] = {
        {"host", required_argument, nullptr, O_HOST},
        {"user", required_argument, nullptr, O_USER},
        {"password-file", required_argument, nullptr, O_PWFILE},
        {"storage-unit", required_argument, nullptr, O_SU},
        {"size", required_argument, nullptr, O_SIZE},
        {"write-size", required_argument, nullptr, O_WSIZE},
        {"tls", required_argument, nullptr, O_TLS},
        {"ca-file", required_argument, nullptr, O_CA},
        {"seed", required_argument, nullptr, O_SEED},
        {"timeout", required_argument, nullptr, O_TIMEOUT},
        {"report", required_argument, nullptr, O_REPORT},
        {"qzsim", required_argument, nullptr, O_QZSIM},
        {"verbose", no_argument, nullptr, O_VERBOSE},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    // Returns the exit status, so that a case can report and leave in one statement.
    auto bad = [](const char *what, const char *arg) {
        std::fprintf(stderr, "%s: bad %s \"%s\"\n", kProg, what, arg);
        return 2;
    };
    int ch;
    std::uint64_t v = 0;
    while ((ch = getopt_long(argc, argv, "h", longopts, nullptr)) != -1) {
        switch (ch) {
        case O_HOST:
            o.host = optarg;
            break;
        case O_USER:
            o.user = optarg;
            break;
        case O_PWFILE:
            o.password_file = optarg;
            break;
        case O_SU:
            o.storage_unit = optarg;
            break;
        case O_SIZE:
            if (!parse_size(optarg, &o.size) || o.size == 0)
                return bad("size", optarg);
            break;
        case O_WSIZE:
            // Zero is refused because in the options it stands for varying sizes, and more than
            // kMaxWrite would not fit the session's buffer.
            if (!parse_size(optarg, &o.write_size) || o.write_size == 0 || o.write_size > kMaxWrite)
                return bad("write size", optarg);
            break;
        case O_TLS:
            o.tls = optarg;
            if (o.tls != "anon" && o.tls != "psk" && o.tls != "cert")
                return bad("TLS mode (anon, psk or cert)", optarg);
            break;
        case O_CA:
            o.ca_file = optarg;
            break;
        case O_SEED:
            if (!parse_size(optarg, &o.seed))
                return bad("seed", optarg);
            break;
        case O_TIMEOUT:
            // The limit of 86400 keeps the conversion to unsigned, and the doubled time-out in the
            // watchdog, well inside the range.
            if (!parse_size(optarg, &v) || v == 0 || v > 86400)
                return bad("time-out", optarg);
            o.timeout = static_cast<unsigned>(v);
            break;
        case O_REPORT:
            o.report = optarg;
            break;
        case O_QZSIM:
            o.qzsim = optarg;
            break;
        case O_VERBOSE:
            o.verbose = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    // The program takes options only; a leftover word is probably a mistyped one.
    if (optind < argc) {
        usage(stderr);
        return 2;
    }
    // Looked up after parsing, so that --qzsim takes precedence. If the path is still empty,
    // appliance::start() reports it, and only when a simulated appliance is needed.
    if (o.qzsim.empty())
        o.qzsim = demo::default_qzsim();
    g_verbose.store(o.verbose);
    // Progress and errors in the order they happen, also through a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("%s: two backups of %s through libstravo\n", kProg, mib(o.size).c_str());
    session s(o);
    s.run();
    // Reached only when run() returns, which it does not do after an error or a mismatch.
    std::printf("%s: done, every byte read back equal\n", kProg);
    return 0;
}
