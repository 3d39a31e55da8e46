/*
 * Reads diagnostic log and error-injection settings, from an ini file or from a caller's
 * structure, and decides for each API call whether to return an artificial error. The ini parser
 * collects general settings in a local object that is then published to g_qzppc in one locked
 * step, while fault lines go straight into g_faults. Settings are guarded by g_qzppc_trace_lock;
 * call counters and injection decisions by a separate mutex. Loading must come before
 * qzppc_init_fault_tables(), which stamps the start times, and before calls reach the injection.
 * At shutdown the counters are written to the log as a table.
 */
#include "api/qzp_precert.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "api/qzp_fi_priv.h"
#include "api/qzp_frame.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_time.h"
#include "stravo.h"

namespace {

constexpr qz_uint64_t kMiB = 1024ull * 1024ull;
// Indexed by fault_type and by trigger, so the order must follow the values of those constants.
const char *const kFaultNames[] = {"QZ_FI_NO_FAULT", "ON_OCCURRENCE", "AFTER_TIME", "RANDOM"};
const char *const kTriggerNames[] = {"ONE_SHOT", "CONTINUOUS"};

// One row per API, with the API id as index. qzppc_load_stream() fills the rows and
// qzppc_inject_error_full() counts in them.
qzppc_fault_t g_faults[QZPPC_API_COUNT];
std::once_flag g_pc_once;
qz_mutex_t g_pc_mutex;  // made once: the counters and the injection decision

// Safe for a first use by several threads, since call_once() lets one of them create the mutex
// while the others wait. Callers lock through this function and may then unlock g_pc_mutex
// directly, because it exists by that time.
qz_mutex_t *pc_mutex()
{
    std::call_once(g_pc_once, [] { qz_mutex_init(&g_pc_mutex, "qzp pre certification mutex"); });
    return &g_pc_mutex;
}

const char *err_name(qz_uint32_t code)
{
    for (int i = 0; i < qzppc_err_name_count; i++)
        if (qzppc_err_name_rows[i].code == static_cast<int>(code))
            return qzppc_err_name_rows[i].name;
    return " ";
}

// A decimal 0 to INT_MAX filling the whole text, else false.
bool whole_decimal(const char *s, long long *out)
{
    // strtoll() would accept leading blanks and a sign, so " 5", "+5" and the empty text are
    // refused here.
    if (*s < '0' || *s > '9')
        return false;
    // strtoll() sets errno on failure but doesn't clear it on success, so an old value would look
    // like an overflow.
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    // Refuses "12x" for the rest after the number and 2147483648 for its size. *out stays
    // unchanged on failure.
    if (errno != 0 || *end != '\0' || v > INT_MAX)
        return false;
    *out = v;
    return true;
}

bool starts(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

// A plain file name: no directory part, nothing a path could climb with.
bool plain_name(const char *s)
{
    // "." and ".." contain no separator, so they need their own tests. A name such as "a..b"
    // passes.
    return std::strchr(s, '/') == nullptr && std::strchr(s, '\\') == nullptr && std::strcmp(s, ".") != 0 &&
           std::strcmp(s, "..") != 0;
}

// The initial values are what applies when the file lacks a key or gives a value that parse_key()
// refuses. Mode starts at 1, so a readable settings file turns the feature on unless it says
// otherwise.
struct settings {
    qz_uint8_t mode = 1;
    qz_uint8_t injection = 0;
    qz_uint32_t seed = 0;
    qz_uint64_t log_file_size = QZPPC_GIB;
    qz_uint32_t num_log_files = 0;
    qz_uint8_t include = 0;
    qz_uint32_t sev = 4;
    qz_uint8_t fisl_enabled = 1;
    qz_uint8_t local_dump = 1;
    std::string dir, name = "stravo_precert.log";
    std::string echo;  // written once the log path is known
};

void echo(settings &s, const char *fmt, ...) QZ_PRINTF_FMT(2, 3);
void echo(settings &s, const char *fmt, ...)
{
    // Text beyond 2047 characters is cut. Entries end with \x1f and not a newline because they
    // contain newlines themselves; qzppc_load_stream() splits at that mark.
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    s.echo += buf;
    s.echo += '\x1f';
}

// The longest name of the table that text begins with, -1 for none.
template <typename NameAt>
int longest_prefix(const char *text, size_t line_len, int count, NameAt name_at)
{
    // A name may be the start of another, so the first hit isn't enough. For names AB and ABC and
    // the text "ABC]", AB matches with length 2 and is then replaced by ABC with length 3,
    // whatever their order.
    int best = -1;
    size_t best_len = 0;
    for (int i = 0; i < count; i++) {
        const char *n = name_at(i);
        size_t l = std::strlen(n);
        if (l < line_len && l > best_len && std::strncmp(text, n, l) == 0) {
            best = i;
            best_len = l;
        }
    }
    return best;
}

// "[API] [ERROR] [TYPE] = [n] [TRIGGER]"; false when the line is none.
bool parse_fault(const char *line, settings &s)
{
    size_t len = std::strlen(line);
    if (len < 2)
        return false;
    int api = longest_prefix(line + 1, len, QZPPC_API_CONFIGURABLE, [](int i) { return qzppc_api_names[i]; });
    if (api < 0)
        return false;
    // The search starts behind the API name and moves from bracket to bracket, so the fields have
    // to stand in the fixed order.
    const char *p = std::strchr(line + 1 + std::strlen(qzppc_api_names[api]), '[');
    if (p == nullptr)
        return false;
    int e = longest_prefix(p + 1, len, qzppc_err_name_count, [](int i) { return qzppc_err_name_rows[i].name; });
    if (e < 0)
        return false;
    p = std::strchr(p + 1, '[');
    if (p == nullptr)
        return false;
    // Two types can be set from the file; a line naming any other is not taken as a fault line.
    qz_uint32_t type;
    if (starts(p + 1, "ON_OCCURRENCE"))
        type = ON_OCCURRENCE;
    else if (starts(p + 1, "AFTER_TIME"))
        type = AFTER_TIME;
    else
        return false;
    p = std::strchr(p + 1, '[');
    if (p == nullptr)
        return false;
    // Base 0 also takes other notations: 0x10 is 16 and 010 is 8. Text that isn't a number gives
    // 0.
    long n = std::strtol(p + 1, nullptr, 0);
    const char *close = std::strchr(p + 1, ']');
    const char *t = close != nullptr ? std::strchr(close, '[') : nullptr;
    if (t == nullptr)
        return false;
    // The row is first touched here, after the fields before the trigger have passed, so a
    // rejected line changes nothing. A later line for the same API replaces these values.
    qzppc_fault_t &f = g_faults[api];
    if (starts(t + 1, "ONE_SHOT"))
        f.trigger = ONE_SHOT;
    else if (starts(t + 1, "CONTINUOUS"))
        f.trigger = CONTINUOUS;
    f.err_code = static_cast<qz_uint32_t>(qzppc_err_name_rows[e].code);
    f.fault_type = type;
    f.inject_when = static_cast<qz_uint32_t>(n);
    echo(s, "[%s] [%s] [%s] = [%d] [%s]\n", qzppc_api_names[api], qzppc_err_name_rows[e].name, kFaultNames[type],
         static_cast<int>(n), f.trigger < 2 ? kTriggerNames[f.trigger] : "");
    return true;
}

// Handles one "key=value" line. The number added to line is the length of the key with its "=", so
// blanks around "=" are not accepted. Unknown keys and refused values are passed over silently.
void parse_key(const char *line, settings &s)
{
    long long v = 0;
    const char *val;
    if (starts(line, "num_log_files=")) {
        if (whole_decimal(line + 14, &v))
            s.num_log_files = static_cast<qz_uint32_t>(v);
    } else if (starts(line, "log_file_size=")) {
        // Given in MiB and kept in bytes. The value is at most INT_MAX, so the product fits in 64
        // bits; the upper limit is applied in qzppc_load_stream().
        if (whole_decimal(line + 14, &v) && v != 0)
            s.log_file_size = static_cast<qz_uint64_t>(v) * kMiB;
    } else if (starts(line, "precert_enabled=")) {
        // Switches that start as on react to the exact word "false", and qzcl_logs_include, which
        // starts as off, to "true". Other text leaves them alone.
        if (std::strcmp(line + 16, "false") == 0)
            s.mode = 0;
    } else if (starts(line, "qzcl_logs_include=")) {
        if (std::strcmp(line + 18, "true") == 0)
            s.include = 1;
    } else if (starts(line, "qzcl_logs_sev=")) {
        // 1 to 3 are kept; other numbers, such as 0 or 7, become 4.
        if (whole_decimal(line + 14, &v))
            s.sev = v >= 1 && v <= 3 ? static_cast<qz_uint32_t>(v) : 4;
    } else if (starts(line, "log_file_name=")) {
        val = line + 14;
        size_t l = std::strlen(val);
        if (l >= 1 && l <= 254 && plain_name(val))
            s.name = val;
    } else if (starts(line, "log_file_dir=")) {
        val = line + 13;
        size_t l = std::strlen(val);
        if (l >= 1 && l <= 1023) {
            std::string d = val;
            // Backslashes are turned before the check, so the path that is tested is the path that
            // is stored.
            for (auto &c : d)
                if (c == '\\')
                    c = '/';
            int sys_err = 0;
            // Held to the checks an application's directory gets.
            if (qzppc_check_dir(d.c_str(), &sys_err) == 0)
                s.dir = d;
        }
    } else if (starts(line, "fisl_enabled=")) {
        if (std::strcmp(line + 13, "false") == 0)
            s.fisl_enabled = 0;
    } else if (starts(line, "fisl_local_dump=")) {
        if (std::strcmp(line + 16, "false") == 0)
            s.local_dump = 0;
    }
}

// Trims in place and returns a pointer into the same buffer, so the result lasts until the next
// line is read.
char *trim(char *s)
{
    while (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n')
        s++;
    size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = '\0';
    return s;
}

void parse_stream(FILE *f, settings &s)
{
    static const char *const kSections[] = {"[WARNING_THRESHOLD]", "[BREAK_ON]", "[ERROR_THRESHOLD]",
                                            "[VERBOSE]",           "[SEED]",     "[ERROR_INJECTION]"};
    char buf[2048];
    while (std::fgets(buf, sizeof(buf), f) != nullptr) {
        char *line = trim(buf);
        // Fault lines are tried before sections because both begin with a bracket. A bare section
        // header has no second "[", so parse_fault() turns it down.
        if (std::strlen(line) <= 2 || parse_fault(line, s))
            continue;
        bool section = false;
        for (const char *sec : kSections) {
            if (!starts(line, sec))
                continue;
            section = true;
            // A section's value stands on the next line, of which at most 8 characters are read.
            // With "12345678" the newline is left over and then skipped as a short line.
            char num[9] = "";
            if (std::fgets(num, sizeof(num), f) == nullptr)
                break;
            int v = std::atoi(num);
            // Each section's value is echoed to the log, but just the seed and the injection
            // switch are stored.
            echo(s, "%s \n", sec);
            echo(s, "%d \n", v);
            if (std::strcmp(sec, "[SEED]") == 0)
                s.seed = static_cast<qz_uint32_t>(v);
            else if (std::strcmp(sec, "[ERROR_INJECTION]") == 0)
                s.injection = static_cast<qz_uint8_t>(v);
            break;
        }
        if (section || starts(line, "PRE CERT PARAMS File:") || line[0] == '#')
            continue;
        // The end mark: whatever follows it in the file is not read.
        if (std::strcmp(line, "*** QZP_PRECERT_INI OK ***") == 0)
            break;
        parse_key(line, s);
    }
}

// Joins the part of a message up to its last "]" into one log line. Newlines after that bracket
// stay, and text without a bracket is unchanged.
void flatten_before_last_bracket(char *s)
{
    char *last = std::strrchr(s, ']');
    for (char *p = s; last != nullptr && p < last; p++)
        if (*p == '\n')
            *p = ' ';
}

}  // namespace

void _qzp_precert_log(const char *fmt, ...)
{
    if (_qzp_fi_mode() != 1)
        return;
    // One byte more than vsnprintf() may use. The text has at most 2047 characters, and the
    // newline overwrites its terminator, so the length is passed along with the buffer.
    char line[2049];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, 2048, fmt, ap);
    va_end(ap);
    flatten_before_last_bracket(line);
    size_t n = std::strlen(line);
    line[n++] = '\n';
    (void)_qzp_fi_harness_append(line, static_cast<qz_uint32_t>(n));
}

void qzppc_load_stream(FILE *f, const char *default_dir)
{
    // Each row is reset first, so faults and counters from an earlier load don't survive into this
    // one.
    for (qz_uint32_t i = 0; i < QZPPC_API_COUNT; i++) {
        g_faults[i] = qzppc_fault_t{};
        g_faults[i].api_id = i;
        g_faults[i].percent = qzppc_default_percent(i);
    }
    settings s;
    s.dir = default_dir;
    parse_stream(f, s);
    if (s.log_file_size > QZPPC_GIB)
        s.log_file_size = QZPPC_GIB;
    if (s.num_log_files > QZPPC_MAX_LOG_FILES)
        s.num_log_files = QZPPC_MAX_LOG_FILES;
    // Directory and name go back to their defaults together. The longest pair the keys accept,
    // 1023 + 254 = 1277, passes.
    if (s.dir.size() + s.name.size() >= 1279) {
        s.dir = default_dir;
        s.name = "stravo_precert.log";
    }
    {
        std::lock_guard<std::mutex> g(g_qzppc_trace_lock);
        qzppc_clear_locked();
        g_qzppc.injection = s.injection;
        g_qzppc.seed = s.seed;
        g_qzppc.log_file_size = s.log_file_size;
        g_qzppc.num_log_files = s.num_log_files;
        g_qzppc.qzcl_logs_include.store(s.include);
        g_qzppc.qzcl_logs_sev.store(s.sev);
        g_qzppc.fisl_enabled.store(s.fisl_enabled);
        g_qzppc.fisl_local_dump.store(s.local_dump);
        g_qzppc.pid.store(static_cast<unsigned>(getpid()));
        qz_safe_strncpy(g_qzppc.log_file_dir, s.dir.c_str(), sizeof(g_qzppc.log_file_dir));
        qz_safe_strncpy(g_qzppc.log_file_name, s.name.c_str(), sizeof(g_qzppc.log_file_name));
        // Built from the directory and name, so it must follow the two copies above.
        qzppc_set_log_path_locked();
        qzppc_set_dump_path_locked();
        // Stored last, so the mode is switched on after the paths and limits are in place.
        g_qzppc.mode.store(s.mode);
    }
    // Held back until now because _qzp_precert_log() drops lines while the mode isn't 1. Each
    // entry ends with the mark, so the last one is found too. The "%s" keeps its text from being
    // read as a format.
    for (size_t at = 0, next; (next = s.echo.find('\x1f', at)) != std::string::npos; at = next + 1)
        _qzp_precert_log("%s", s.echo.substr(at, next - at).c_str());
    _qzp_precert_log("PRE CERT PARAMS File:'stravo_precert.ini'\n");
    _qzp_precert_log("log_file_dir: %s\n\tlog_file_name: %s\n\tlog_file_size: %llu bytes\n\tnum_log_files: %u\n\t"
                     "qzcl_logs_include: %d\n",
                     s.dir.c_str(), s.name.c_str(), static_cast<unsigned long long>(s.log_file_size), s.num_log_files,
                     s.include);
}

int qzppc_load_config(void)
{
    {
        // Cleared before looking for the file, so every early return below leaves the settings
        // cleared. The function returns 0 in those cases too.
        std::lock_guard<std::mutex> g(g_qzppc_trace_lock);
        qzppc_clear_locked();
    }
    // Only where the application points: a settings file anywhere else
    // could switch error injection on for every backup on the machine.
    const char *dir = std::getenv("STRAVO_PRECERT_DIR");
    if (dir == nullptr || dir[0] == '\0')
        return 0;
    std::string path = std::string(dir) + "/stravo_precert.ini";
    // O_NOFOLLOW refuses a symbolic link as the file itself, and O_CLOEXEC keeps the descriptor
    // out of programs started later.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    // The check is made on the open descriptor, so the file tested is the file read. Directories
    // and devices are refused.
    FILE *f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "r") : nullptr;
    if (f == nullptr) {
        // Without a stream the descriptor is still ours to close. After a successful fdopen(),
        // fclose() closes it.
        close(fd);
        return 0;
    }
    qzppc_load_stream(f, dir);
    std::fclose(f);
    return 0;
}

// Starts the clock for AFTER_TIME faults. It has to follow the load, which resets each row, and
// all rows get the same start.
void qzppc_init_fault_tables(void)
{
    qz_int64_t now = qz_time_now();
    qz_mutex_lock(pc_mutex());
    for (auto &f : g_faults)
        f.start_time = now;
    qz_mutex_unlock(&g_pc_mutex);
}

// Returns a pointer into the live table, not a copy, so its counters go on changing. An id out of
// range gives null.
const qzppc_fault_t *qzppc_fault(qz_uint32_t id) { return id < QZPPC_API_COUNT ? &g_faults[id] : nullptr; }
qz_bool_t qzppc_injection_on(void) { return g_qzppc.injection != 0; }
qz_uint32_t qzppc_seed(void) { return g_qzppc.seed; }
qz_bool_t qzppc_fisl_enabled(void) { return g_qzppc.fisl_enabled.load() != 0; }

qz_err_t *qzppc_inject_error_full(qz_uint32_t id)
{
    if (_qzp_fi_mode() != 1 || g_qzppc.injection == 0 || id >= QZPPC_API_COUNT)
        return nullptr;
    qz_uint32_t code = 0;
    qz_mutex_lock(pc_mutex());
    qzppc_fault_t &f = g_faults[id];
    // Counted before the comparison, so the first call is number 1. Calls made while injection is
    // off aren't counted.
    f.calls++;
    bool inject = false;
    // With inject_when 3, ONE_SHOT fails the third call alone, while CONTINUOUS fails the third
    // and all later ones.
    if (f.fault_type == ON_OCCURRENCE)
        inject = f.trigger == ONE_SHOT ? f.calls == f.inject_when && !f.injected
                 : f.trigger == CONTINUOUS && f.calls >= f.inject_when;
    else if (f.fault_type == AFTER_TIME) {
        // With a start of 1000 and inject_when 60 the fault is due from 1060 on. ONE_SHOT then
        // hits the first call after that, and the injected flag stops it from hitting again.
        bool due = qz_time_now() >= f.start_time + static_cast<qz_int64_t>(f.inject_when);
        inject = due && (f.trigger == CONTINUOUS || (f.trigger == ONE_SHOT && !f.injected));
    }
    // Decided under the mutex: two threads never both take a ONE_SHOT.
    if (inject) {
        f.injected = 1;
        f.errors++;
        // Copied so that logging and building the error can happen after the mutex is released.
        code = f.err_code;
    }
    qz_mutex_unlock(&g_pc_mutex);
    if (code == 0)
        return nullptr;
    _qzp_api_log("Injecting Error for function %s, Error [%s] = [%d] ", qzppc_api_names[id], err_name(code),
                 static_cast<int>(code));
    return qz_err_fmt(static_cast<qz_errno_t>(code), "Injected Error");
}

void qzppc_shutdown(void)
{
    if (_qzp_fi_mode() != 1 || g_qzppc.injection == 0)
        return;
    _qzp_api_log("API CALL STATISTICS");
    _qzp_precert_log("%24s \tInject\tFault\t\t       \t\tFault\tNum  \tNum   \tInject", " ");
    _qzp_precert_log("%24s \tError \tType \t\tTrigger\t\tPrcnt\tCalls\tErrors\tWhen  \tInjected", "API Name");
    // Held for the whole table, so the rows show the counters of one moment.
    qz_mutex_lock(pc_mutex());
    // Just the APIs that a fault line can name are listed.
    for (qz_uint32_t i = 0; i < QZPPC_API_CONFIGURABLE; i++) {
        const qzppc_fault_t &f = g_faults[i];
        _qzp_precert_log("%24s \t%d\t%s\t%s\t%d\t%d\t%d\t%d\t%s", qzppc_api_names[i], static_cast<int>(f.err_code),
                         f.fault_type < 4 ? kFaultNames[f.fault_type] : "", f.trigger < 2 ? kTriggerNames[f.trigger] : "",
                         static_cast<int>(f.percent), static_cast<int>(f.calls), static_cast<int>(f.errors),
                         static_cast<int>(f.inject_when), f.injected ? "TRUE" : "FALSE");
    }
    qz_mutex_unlock(&g_pc_mutex);
}

namespace {
// Applies a caller's structure. The checks come before the lock, so a refused structure leaves the
// current settings working.
qz_err_t *apply_debug_params(const qzpi_debug_params_t *c)
{
    // Mode 0 turns the feature off; the other fields are neither checked nor used.
    if (c->mode == 0) {
        std::lock_guard<std::mutex> g(g_qzppc_trace_lock);
        qzppc_clear_locked();
        return nullptr;
    }
    size_t nl = qz_strnlen(c->log_file_name, sizeof(c->log_file_name));
    // The bounded length is tested first, because plain_name() reads up to a terminator.
    if (nl < 1 || nl > 254 || !plain_name(c->log_file_name))
        return qz_err_fmt(5008, "Invalid Input: log_file_name");
    size_t dl = qz_strnlen(c->log_file_dir, sizeof(c->log_file_dir));
    if (dl < 1 || dl > 1023)
        return qz_err_fmt(5008, "Invalid Input: log_file_dir");
    // A local copy, so turning the backslashes doesn't alter the caller's structure.
    char dir[QZPPC_DIR_LEN];
    qz_safe_strncpy(dir, c->log_file_dir, sizeof(dir));
    for (char *p = dir; *p != '\0'; p++)
        if (*p == '\\')
            *p = '/';
    int sys_err = 0;
    qz_errno_t rc = qzppc_check_dir(dir, &sys_err);
    char errtext[256];
    // Uses the GNU strerror_r(), which returns the text and may leave the buffer unused.
    if (rc == 5049)
        return qz_err_fmt(5049, "log_file_dir:%s does not exists or Is not a directory. [errno:%d] [errstr:%s]", dir,
                          sys_err, strerror_r(sys_err, errtext, sizeof(errtext)));
    if (rc == 5075)
        return qz_err_fmt(5075, "log_file_dir:%s does not have read/write permissions.[errno:%d] [errstr:%s]", dir,
                          sys_err, strerror_r(sys_err, errtext, sizeof(errtext)));
    // Compared in MiB before multiplying, so a huge value can't overflow: 100 becomes 104857600
    // bytes, and 0 or too much becomes the limit.
    qz_uint64_t size = c->log_file_size == 0 || c->log_file_size > QZPPC_GIB / kMiB ? QZPPC_GIB : c->log_file_size * kMiB;
    // 0 means the maximum here, whereas the ini file's 0 is stored as 0.
    qz_uint32_t files = c->num_log_files >= 1 && c->num_log_files <= INT_MAX ? c->num_log_files : QZPPC_MAX_LOG_FILES;
    if (files > QZPPC_MAX_LOG_FILES)
        files = QZPPC_MAX_LOG_FILES;
    char path[QZP_FI_PATH_LEN];
    {
        std::lock_guard<std::mutex> g(g_qzppc_trace_lock);
        qzppc_clear_locked();
        g_qzppc.configured_by_api = 1;
        g_qzppc.pid.store(static_cast<unsigned>(getpid()));
        g_qzppc.log_file_size = size;
        g_qzppc.num_log_files = files;
        g_qzppc.qzcl_logs_include.store(c->qzcl_logs_include);
        g_qzppc.qzcl_logs_sev.store(c->qzcl_logs_sev == 0 ? 4 : c->qzcl_logs_sev);
        qz_safe_strncpy(g_qzppc.log_file_name, c->log_file_name, sizeof(g_qzppc.log_file_name));
        qz_safe_strncpy(g_qzppc.log_file_dir, dir, sizeof(g_qzppc.log_file_dir));
        qzppc_set_log_path_locked();
        // Copied under the lock for the log line below, which runs after the lock is released.
        qz_safe_strncpy(path, g_qzppc.log_path, sizeof(path));
        g_qzppc.mode.store(c->mode);
    }
    if (c->qzcl_logs_include)
        qz_log_client_register_cbfn(_qzp_client_log_cb);
    _qzp_precert_log("PRE CERT PARAMS API:'qzpi_configure_precert_logs'\n");
    _qzp_precert_log("log_file_dir: %s\n\tlog_file_name: %s\n\tlog_file_size: %llu bytes\n\tnum_log_files: %u\n\t"
                     "qzcl_logs_include: %d\n\tfilepath: %s\n",
                     dir, c->log_file_name, static_cast<unsigned long long>(size), files, c->qzcl_logs_include, path);
    return nullptr;
}
}  // namespace

extern "C" QZP_EXPORT int qzpi_set_debug_params(qzpi_debug_params_t *config)
{
    static const char *const name = "qzpi_set_debug_params";
    qz_err_t *err = nullptr;
    // Null is tested before the version, and the version before the other fields, because those
    // are read as the layout of version 1.
    if (config == nullptr) {
        err = qz_err_fmt(5008, "Invalid parameter: config: %p", static_cast<void *>(config));
        _qzp_api_log("Function: %s, Params: Invalid Parameter", name);
    } else if (config->version != 1) {
        err = qz_err_fmt(5045, "Invalid version: version = %u", config->version);
        _qzp_api_log("Function: %s, Params: Invalid Parameter config.version = %u", name, config->version);
    } else {
        _qzp_api_set_time();
        // The notice is for settings that are active, didn't come through this function and are
        // about to be replaced. Turning the feature off isn't announced.
        if (_qzp_fi_mode() != 0 && g_qzppc.configured_by_api == 0 && config->mode != 0)
            _qzp_api_log("Function: %s, Overriding ini precert configuration", name);
        err = apply_debug_params(config);
        // The named mutex is made once for the process (pc_mutex), not per call.
        (void)pc_mutex();
    }
    if (err != nullptr)
        qz_log(QZP_API_MODULE, 3, nullptr, "%s() failed,  [ERRNO=%d] [ERRSTR=%s]", name, qz_errno(err), qz_errstr(err));
    return _qzp_log_exit(name, err);
}
