// The client's description to the appliance, the job log of a connection,
// the client core's parameter block, and the small connection queries.
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdarg>
#include <initializer_list>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_nfs3_transport.h"
#include "remote/qzcl_remote_ops.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_time.h"

namespace {

// Gathers facts about this machine and sends them to the appliance, records job starts and ends on
// a connection, and passes parameters to and from the client core. Most entry points taking a cd
// pin the connection for the length of the call and give up with no effect, a zero or an error if
// that fails. The client core is reached through a table of operations whose entries may be
// absent, so they are tested before use. The current job is a word shared with threads that hold
// no pin, hence its atomic access. Sending the description and the log lines is best effort: their
// failures are not passed on.
constexpr int QZ_MOD = 2;
constexpr qz_uint32_t QZCL_LOG_KIND_JOB = 2;

// A line to the appliance's log (the job log's kind, level 0).
void appliance_log(qzcl_conn *conn, const char *fmt, ...) QZ_PRINTF_FMT(2, 3);
// Text beyond 1023 characters is cut, and a failed send is ignored so that logging cannot make its
// caller fail.
void appliance_log(qzcl_conn *conn, const char *fmt, ...)
{
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    (void)(qzcl_nfs_ksv2_log(conn, static_cast<int>(QZCL_LOG_KIND_JOB), 0, line));
}

// Appends within a buffer of size bytes (the text is cut, always terminated).
void append(char *buf, size_t size, const char *text)
{
    // The scan is bounded, so a buffer without a terminator gives used == size and nothing is
    // appended. Otherwise the space left is passed on, for example 118 bytes after 10 characters
    // in a buffer of 128.
    size_t used = qz_strnlen(buf, size);
    if (used < size)
        qz_safe_strncat(buf, text, size - used);
}

// Sorts the host address into a code: 4 for a missing or unreadable one, 2 for IPv6, and 3 or 1
// for IPv4.
qz_uint32_t transport_of(const char *host_ip)
{
    qz_sockaddr_t a{};
    if (host_ip == nullptr || !qz_str_to_sockaddr(&a, host_ip))
        return 4;
    if (a.sa.sa_family == AF_INET6)
        return 2;
    // In host order the first octet is the top byte, so the shifts work on either endianness. Code
    // 3 needs a first octet of 127 and a second of 128 or more; 127 followed by 0 gives 1, like an
    // ordinary address.
    qz_uint32_t v4 = ntohl(a.sin.sin_addr.s_addr);
    return (v4 >> 24) == 127 && ((v4 >> 16) & 0x80u) != 0 ? 3 : 1;
}

}  // namespace

// Indexed by job number, with the last name also standing in for a number out of range. The order
// has to match the job constants, and QZCL_JOB_UNDEFINED has to remain a valid index.
const char qzcl_job_names[7][16] = {"ADMIN_QUERY",   "IMAGE_WRITE",   "IMAGE_READ", "IMAGE_DELETE",
                                    "OPTDUP_SOURCE", "OPTDUP_TARGET", "UNDEFINED"};

// ---- Operating-system description ----

int qzcl_os_description_of(const qzcl_os_version_t *v, char *buf, size_t size)
{
    // Several suite bits can be set at once, so the order of the tests below decides which edition
    // is named.
    constexpr qz_uint32_t SUITE_ENTERPRISE = 0x2, SUITE_DATACENTER = 0x80, SUITE_PERSONAL = 0x200,
                          SUITE_BLADE = 0x400, SUITE_STORAGE = 0x2000, SUITE_COMPUTE = 0x4000;
    constexpr qz_uint32_t ARCH_X86 = 0, ARCH_IA64 = 6, ARCH_X64 = 9;
    if (v == nullptr || buf == nullptr || size == 0)
        return 0;
    // Emptied before the platform test, so a rejected version leaves an empty string along with
    // the 0.
    buf[0] = '\0';
    if (!v->platform_nt || v->major < 5)
        return 0;
    const bool w = v->workstation != 0;
    // The text is built piece by piece. Version 6.1 on an x64 workstation with "Service Pack 1"
    // and build 7601 gives "Microsoft Windows 7 Service Pack 1 (build 7601), 64-bit".
    append(buf, size, "Microsoft ");
    if (v->major == 10) {
        // Server releases share version 10.0 and are told apart by build: 17762 is still 2016,
        // 17763 is 2019 and 20348 is 2022.
        if (v->minor == 0)
            append(buf, size, w                     ? "Windows 10"
                              : v->build < 17763    ? "Windows Server 2016"
                              : v->build < 20348    ? "Windows Server 2019"
                                                    : "Windows Server 2022");
        else
            append(buf, size, w ? "Windows WS Unknown" : "Windows Server Unknown");
    } else if (v->major == 6) {
        // Both tables are indexed by the minor version, 0 to 3; the test below keeps larger values
        // out. A new entry has to go into both tables and into that limit.
        static const char *const ws[] = {"Windows Vista", "Windows 7", "Windows 8", "Windows 8.1"};
        static const char *const srv[] = {"Windows Server 2008", "Windows Server 2008 R2", "Windows Server 2012",
                                          "Windows Server 2012 R2"};
        if (v->minor <= 3)
            append(buf, size, w ? ws[v->minor] : srv[v->minor]);
        else
            append(buf, size, w ? "Windows WS Unknown" : "Windows Server Unknown");
    } else if (v->major == 5 && v->minor == 2) {
        if ((v->suite & SUITE_STORAGE) != 0)
            append(buf, size, "Windows Storage Server 2003");
        else if (w && v->arch == ARCH_X64)
            append(buf, size, "Windows XP Professional x64 Edition");
        else
            append(buf, size, "Windows Server 2003, ");
        // Editions are named for servers only, with wording that depends on the processor
        // architecture.
        if (!w) {
            const qz_uint32_t s = v->suite;
            // Datacenter is tested before Enterprise, so a system with both bits is called
            // Datacenter. On Itanium, neither bit means no edition text.
            if (v->arch == ARCH_IA64)
                append(buf, size, (s & SUITE_DATACENTER) != 0   ? "Datacenter Edition for Itanium-based Systems"
                                  : (s & SUITE_ENTERPRISE) != 0 ? "Enterprise Edition for Itanium-based Systems"
                                                                : "");
            else if (v->arch == ARCH_X64)
                append(buf, size, (s & SUITE_DATACENTER) != 0   ? "Datacenter x64 Edition"
                                  : (s & SUITE_ENTERPRISE) != 0 ? "Enterprise x64 Edition"
                                                                : "Standard x64 Edition");
            else
                append(buf, size, (s & SUITE_COMPUTE) != 0      ? "Compute Cluster Edition"
                                  : (s & SUITE_DATACENTER) != 0 ? "Datacenter Edition"
                                  : (s & SUITE_ENTERPRISE) != 0 ? "Enterprise Edition"
                                  : (s & SUITE_BLADE) != 0      ? "Web Edition"
                                                                : "Standard Edition");
        }
    } else if (v->major == 5 && v->minor == 1) {
        append(buf, size, "Windows XP ");
        append(buf, size, (v->suite & SUITE_PERSONAL) != 0 ? "Home Edition" : "Professional");
    } else if (v->major == 5 && v->minor == 0) {
        append(buf, size, "Windows 2000 ");
        // The suite bits count only for servers here; a workstation is Professional whatever they
        // say.
        append(buf, size, w                                    ? "Professional"
                          : (v->suite & SUITE_DATACENTER) != 0 ? "Datacenter Server"
                          : (v->suite & SUITE_ENTERPRISE) != 0 ? "Advanced Server"
                                                               : "Server");
    }
    if (v->service_pack[0] != '\0') {
        append(buf, size, " ");
        append(buf, size, v->service_pack);
    }
    // Even the largest 32-bit build number needs just 20 bytes with its terminator.
    char build[32];
    std::snprintf(build, sizeof build, " (build %u)", v->build);
    append(buf, size, build);
    // Version 5 names carry no width suffix, and for later versions an architecture other than x64
    // or x86 adds none.
    if (v->major > 5) {
        if (v->arch == ARCH_X64)
            append(buf, size, ", 64-bit");
        else if (v->arch == ARCH_X86)
            append(buf, size, ", 32-bit");
    }
    return 1;
}

// The buffer must hold at least 128 bytes, as no size is passed. The result reads like "Linux
// 6.1.0 x86_64"; if uname fails, the buffer is left as it was.
int qzcl_get_os_description(char *buf128)
{
    struct utsname u;
    if (buf128 == nullptr || uname(&u) != 0)
        return 0;
    buf128[0] = '\0';
    for (const char *part : std::initializer_list<const char *>{u.sysname, " ", u.release, " ", u.machine})
        append(buf128, 128, part);
    return 1;
}

// A system query that fails leaves the field as the caller preset it, so defaults belong in the
// record before this call. The exception is the processor count, which becomes 0.
void qzcl_get_clientinfo_windows(qzcl_client_desc_t *desc)
{
    struct sysinfo si;
    // totalram counts units of mem_unit bytes, and widening before the multiplication keeps the
    // product from overflowing where long has 32 bits.
    if (sysinfo(&si) == 0)
        desc->mem_size = static_cast<qz_uint64_t>(si.totalram) * si.mem_unit;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    desc->cpu_count = static_cast<qz_uint8_t>(cpus > 0 ? cpus : 0);
    char os[128];
    if (qzcl_get_os_description(os) == 1)
        qz_safe_strncpy(desc->os_version, os, sizeof desc->os_version);
    char host[128];
    // A name cut to fit may come back without a terminator, so one is forced before the copy.
    if (gethostname(host, sizeof host) == 0) {
        host[sizeof host - 1] = '\0';
        qz_safe_strncpy(desc->client_host, host, sizeof desc->client_host);
    }
    // No registry of backup applications on this platform.
    if (desc->app_version_unknown != 0)
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr,
               "%s: Unable to determine application from call to Windows RegOpenKeyExA()", __func__);
}

// ---- Describing the client ----

void qzcl_nfs_ksv2_send_clientinfo(qzcl_conn **conn, qz_uint32_t cpu_count, qz_uint64_t mem_size, const char *host,
                                   const char *lib_version, const char *os_version, const char *app_version,
                                   qz_uint32_t stream_feature)
{
    // There is no result to report through, so a missing connection just ends the call.
    if (conn == nullptr || *conn == nullptr)
        return;
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(*conn);
    QZP_CLIENT_INFO3args args{};
    args.cpu_count = cpu_count;
    args.mem_size = mem_size;
    // States other than 1, whatever they are, count as no TLS.
    args.tls_on = nc->ssl_connect_state == 1 ? 1 : 0;
    args.stream_feature = stream_feature;
    args.transport = transport_of(nc->host_ip);
    // Without a registered fips_mode operation the mode is reported as 0.
    auto fips = qzcl_remote_op(&qzcl_remote_core_ops_t::fips_mode);
    args.fips_mode = fips != nullptr ? fips() : 0;
    // From 38 upward the description version is 2 and below 37 it is 1, both without asking. Just
    // 37 is ambiguous and costs an extra query for the system version.
    if (nc->qzr_max_version >= 38) {
        args.desc_version = 2;
    } else if (nc->qzr_max_version < 37) {
        args.desc_version = 1;
    } else {
        qzcl_system_info_t info{};
        // A failed query does not stop the description from being sent; it falls back to version 1
        // with a warning.
        if (qz_err_t *e = qzcl_nfs_get_system_info_ext(*conn, &info, 4, 1)) {
            qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr,
                   "%s(): Failed to retrieve QZOS version during NFSPROC3_KSV2CLNTINFO, KRN mode and transport stats "
                   "may be inaccurate for this client, err: %d[%s]",
                   __func__, qz_errno(e), qz_errstr(e));
            (void)(e);
            args.desc_version = 1;
        } else {
            // The 15 characters compared include the dot after the minor number, so a minor
            // version that merely begins with 2, such as 20, does not match.
            args.desc_version = std::strncmp(info.os_version, "Orvalta OS 7.2.", 15) == 0 ? 2 : 1;
        }
    }
    // XDR cannot encode a null string pointer, so missing texts are sent as empty ones. The struct
    // borrows the caller's strings for the duration of the call.
    args.client_host = const_cast<char *>(host != nullptr ? host : "");
    args.lib_version = const_cast<char *>(lib_version != nullptr ? lib_version : "");
    args.os_version = const_cast<char *>(os_version != nullptr ? os_version : "");
    args.app_version = const_cast<char *>(app_version != nullptr ? app_version : "");
    qz_uint32_t res = 0;
    enum clnt_stat st;
    (void)(qzcl_do_nfs_proc(conn, qzcl_nfs_stub(nfsproc3_qzp_client_info_3), &args, &st, &res, 0,
                                 "KSV_CLIENT_INFO", NFSPROC3_QZP_CLIENT_INFO));
}

// Fills the record in layers: placeholder texts first, then what the system reports, then the full
// host name. The description is sent before the local time is logged.
void qzcl_send_clientinfo(int cd, const char *lib_version, const char *app_version)
{
    qzcl_remote_pin p(cd);
    if (p.c == nullptr)
        return;
    qzcl_client_desc_t d{};
    qz_safe_strncpy(d.os_version, "OS Version Unknown", sizeof d.os_version);
    qz_safe_strncpy(d.client_host, "Hostname Unknown", sizeof d.client_host);
    // The flag has to be settled before qzcl_get_clientinfo_windows runs, since that reads it to
    // decide on its warning.
    if (app_version != nullptr) {
        qz_safe_strncpy(d.app_version, app_version, sizeof d.app_version);
        d.app_version_unknown = 0;
    } else {
        qz_safe_strncpy(d.app_version, "App Version Unknown", sizeof d.app_version);
        d.app_version_unknown = 1;
    }
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(p.c);
    qz_uint32_t stream = nc->caps != nullptr && (nc->caps->cap_flags & 0x10u) != 0 ? 1 : 0;
    qzcl_get_clientinfo_windows(&d);
    // The full name replaces the one from gethostname. If the lookup fails, fixed text is written
    // over the field, so the earlier name is not kept.
    if (qz_err_t *e = qzcl_nfs_get_full_host_name(d.client_host, sizeof d.client_host)) {
        (void)(e);
        qz_safe_strncpy(d.client_host, "Hostname-Unknown", sizeof d.client_host);
    }
    qzcl_conn *c = p.c;
    qzcl_nfs_ksv2_send_clientinfo(&c, d.cpu_count, d.mem_size, d.client_host, lib_version, d.os_version,
                                  d.app_version, stream);
    struct timespec ts {};
    qz_clock_wall(&ts);
    time_t secs = ts.tv_sec;
    struct tm tmv {};
    // Stays empty if the time cannot be converted. In the C locale the text takes 25 characters
    // including its newline, so it fits with the terminator.
    char date[32] = "";
    if (localtime_r(&secs, &tmv) != nullptr)
        std::strftime(date, sizeof date, "%a %b %e %H:%M:%S %Y\n", &tmv);
    appliance_log(p.c, "%s Local Time: %s", d.client_host, date);
}

// ---- Job log ----

void qzcl_vplovi_set_job(int cd, qz_uint32_t job, const char *name)
{
    // The steps below end the running job before starting the next. Going from 1 to 2 logs the end
    // of IMAGE_WRITE, clears the word, logs the start of IMAGE_READ and stores 2; going from 2 to
    // 0 does only the ending half.
    qzcl_remote_pin p(cd);
    if (p.c == nullptr)
        return;
    qzcl_nfs_conn_t *nc = qzcl_nfs_of(p.c);
    // Writers of the connection read the job word without this call's pin.
    const qz_uint32_t cur = __atomic_load_n(&nc->job, __ATOMIC_RELAXED);
    // Repeating the current job does nothing, so no duplicate start is logged. The upper limit
    // also keeps job a valid index into the name table.
    if (job == cur || job > static_cast<qz_uint32_t>(QZCL_JOB_UNDEFINED))
        return;
    // Formed once, as the end and the start line both carry it.
    char tls[50] = "";
    (void)(qzcl_form_ssl_string(nc->ssl_connect_state, nc->auth_mode, nc->encr_strength, tls, sizeof tls));
    const char *host = nc->host_ip;
    const int pid = static_cast<int>(getpid());
    if (cur != 0) {
        // The stored number is clamped before it is used as an index, so an unexpected value is
        // logged as UNDEFINED rather than read past the table.
        const char *jn = qzcl_job_names[cur <= static_cast<qz_uint32_t>(QZCL_JOB_UNDEFINED) ? cur : static_cast<qz_uint32_t>(QZCL_JOB_UNDEFINED)];
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "JOB END  %s %s pid=%d cd=%d %s", jn, host, pid, nc->cd, tls);
        appliance_log(p.c, "JOB END %s %s pid=%d cd=%d %s", jn, host, pid, nc->cd, tls);
        __atomic_store_n(&nc->job, 0u, __ATOMIC_RELAXED);
        qzcl_ksv_client_version_t v{3, 0};
        // Nothing in the answer is used here, but the public key it may hold still has to be
        // released.
        qzcl_ksv_querysec_data_t qs{};
        (void)(qzcl_ksv_query(cd, &v, &qs));
        qzcl_free_rsa_public_key(&qs);
    }
    if (job != 0) {
        // A missing name becomes a blank, because the format strings below need a real string for
        // %s.
        const char *jname = name != nullptr ? name : " ";
        // A failed interface group address is reported with the next job that starts, then cleared
        // so that later jobs do not repeat it.
        if (nc->ifgroup_fail_ip[0] != '\0') {
            qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "Failed ifgroup connect on IP %s", nc->ifgroup_fail_ip);
            appliance_log(p.c, "Failed ifgroup connect on IP %s", nc->ifgroup_fail_ip);
            nc->ifgroup_fail_ip[0] = '\0';
        }
        qz_log(QZ_MOD, QZ_LOG_INFO, nullptr, "JOB START  %s %s pid=%d cd=%d %s %s", qzcl_job_names[job], host, pid,
               nc->cd, tls, jname);
        appliance_log(p.c, "JOB START %s %s pid=%d cd=%d %s %s", qzcl_job_names[job], host, pid, nc->cd, tls, jname);
        // Stored after both start lines have been issued, so other threads see 0 between the end
        // of the old job and this point.
        __atomic_store_n(&nc->job, job, __ATOMIC_RELAXED);
        static const qz_uint8_t zero16[16] = {};
        // With IPv4 in use only the IPv4 alternate is examined; the IPv6 one matters when IPv4 is
        // off, and there sixteen zero bytes mean it is unset.
        bool incomplete = (nc->use_ipv4 != 0 && nc->ifgroup_ipv4_alt == 0) ||
                          (nc->use_ipv4 == 0 && nc->use_ipv6 != 0 && std::memcmp(nc->ifgroup_ipv6_alt, zero16, 16) == 0);
        if (incomplete) {
            qzcl_conn *c = p.c;
            // The call needs somewhere to put this result, which is not looked at afterwards.
            int offered = 0;
            (void)(qzcl_vplovi_nfs_update(&c, &offered));
        }
    }
}

qz_uint32_t qzcl_vplovi_get_job(int cd)
{
    qzcl_remote_pin p(cd);
    if (p.c == nullptr)
        return 0;
    const qzcl_nfs_conn_t *nc = qzcl_nfs_of(p.c);
    const qz_uint32_t job = __atomic_load_n(&nc->job, __ATOMIC_RELAXED);
    // With no job running, the number kept in saved_job is given instead, so a nonzero result does
    // not prove that a job is active.
    return job != 0 ? job : nc->saved_job;
}

void qzcl_vplovi_set_job_by_path(int cd, qz_uint32_t job, const char *path) { qzcl_vplovi_set_job(cd, job, path); }

void qzcl_vplovi_set_job_by_fd(int cd, qz_uint32_t job, qz_int32_t fd)
{
    // The job is named after the file while it is pinned; a file that
    // cannot be pinned leaves it unnamed.
    qzcl_remote_file_pin f;
    if (f.pin(fd, qzcl_remote_file_pin::ANY) == nullptr && f.v.path != nullptr) {
        qzcl_vplovi_set_job(cd, job, f.v.path);
        return;
    }
    qzcl_vplovi_set_job(cd, job, nullptr);
}

// ---- Parameters ----

namespace {

// Accepts structure versions 1 to 5 and names the calling function in its messages. Both parameter
// functions run it before touching the words.
qz_err_t *check_version(const char *func, const qzcl_param_block_t *b)
{
    if (b == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "%s(): null parameter block", func);
    if (b->version < 1 || b->version > 5) {
        qz_log(QZ_MOD, QZ_LOG_WARNING, nullptr, "%s(): Structure version %d not supported", func,
               static_cast<int>(b->version));
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "Structure version not supported.");
    }
    return nullptr;
}

}  // namespace

qz_err_t *qzcl_get_params(void *block)
{
    auto *b = static_cast<qzcl_param_block_t *>(block);
    if (qz_err_t *e = check_version(__func__, b))
        return e;
    auto get = qzcl_remote_op(&qzcl_remote_core_ops_t::get_params);
    if (get == nullptr)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s(): no client core registered", __func__);
    // Held until return, so the core's parameters are read under the global lock.
    qzcl_remote_global_guard g;
    get(b->words);
    qz_uint32_t secs = b->words[QZCL_PARAM_API_TIMEOUT];
    // Undoes the conversion in qzcl_set_params: 295 seconds become (295 + 5) / 60 = 5 minutes.
    // Zero is passed through as a value of its own.
    b->words[QZCL_PARAM_API_TIMEOUT] = secs == 0 ? 0 : (secs + 5) / 60;
    return nullptr;
}

qz_err_t *qzcl_set_params(const void *block)
{
    const auto *b = static_cast<const qzcl_param_block_t *>(block);
    if (qz_err_t *e = check_version(__func__, b))
        return e;
    auto set = qzcl_remote_op(&qzcl_remote_core_ops_t::set_params);
    if (set == nullptr)
        return qz_err_fmt(QZ_ERR_NOT_SUPPORTED, "%s(): no client core registered", __func__);
    // The conversion is done on a copy because the caller's block is const and has to keep its
    // minutes.
    qz_uint32_t w[8];
    std::memcpy(w, b->words, sizeof w);
    qz_uint32_t minutes = w[QZCL_PARAM_API_TIMEOUT];
    // Five seconds are taken off the full minutes, so 1 becomes 55 and 5 becomes 295. Zero is kept
    // apart, as the subtraction would wrap it to a huge number. Change this only together with the
    // inverse in qzcl_get_params.
    w[QZCL_PARAM_API_TIMEOUT] = minutes == 0 ? 0 : minutes * 60 - 5;
    qzcl_remote_global_guard g;
    set(w);
    return nullptr;
}

// ---- Connection queries ----

qz_uint32_t qzcl_get_qzr_max_version(int cd)
{
    // The slot is looked up directly, without a pin, so the range has to be checked here first.
    if (cd < 0 || cd >= QZCL_SLOT_COUNT)
        return 0;
    auto slot = qzcl_remote_op(&qzcl_remote_core_ops_t::slot);
    qzcl_conn *c = slot != nullptr ? slot(cd) : nullptr;
    // Read atomically because no pin is held; 0 stands for no connection as well as for a version
    // not yet set.
    return c != nullptr ? __atomic_load_n(&qzcl_nfs_of(c)->qzr_max_version, __ATOMIC_RELAXED) : 0;
}

// Asks the appliance for its system information, then stores the name and the redirection bit on
// the connection. If the query fails, both keep their earlier values.
qz_err_t *qzcl_qzp_set_conn_host_qznrs(int cd, int arg)
{
    qzcl_remote_pin p(cd);
    if (p.c == nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "cd not opened");
    qzcl_system_info_t info{};
    if (qz_err_t *e = qzcl_qzp_get_system_info(cd, &info, 15, arg))
        return e;
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    // Up to 65 bytes are written into the core's own buffer, so the one system_name returns has to
    // be at least that large.
    if (char *name = ops != nullptr && ops->system_name != nullptr ? ops->system_name(p.c) : nullptr)
        qz_safe_strncpy(name, info.text2, 65);
    if (qz_uint32_t *f = ops != nullptr && ops->conn_features != nullptr ? ops->conn_features(p.c) : nullptr) {
        // Both outcomes write the bit, so a value left from an earlier query does not linger; the
        // other feature bits are preserved.
        if (std::strstr(info.os_version, "QZ Namespace Redirection Service") != nullptr)
            *f |= 0x1u;
        else
            *f &= ~0x1u;
    }
    return nullptr;
}

// Reads back the bit stored by qzcl_qzp_set_conn_host_qznrs without asking the appliance, so the
// answer is as recent as that call. An absent operation or feature word counts as no.
int qzcl_qzp_is_conn_host_qznrs(int cd)
{
    qzcl_remote_pin p(cd);
    if (p.c == nullptr)
        return 0;
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    qz_uint32_t *f = ops != nullptr && ops->conn_features != nullptr ? ops->conn_features(p.c) : nullptr;
    return f != nullptr && (*f & 0x1u) != 0 ? 1 : 0;
}
