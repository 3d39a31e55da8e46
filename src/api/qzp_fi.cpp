/*
 * Keeps the process-wide trace and dump settings in g_qzppc and appends text to the two files they
 * name. An append runs under g_qzppc_trace_lock, and once the counted size reaches log_file_size
 * the file and its numbered predecessors are renamed up by one, so the next append creates a fresh
 * file. Mode, pid and the client-log filter are atomics that can be read without the lock. The
 * directory check creates and deletes a probe file to learn whether writing works.
 */
#include "api/qzp_fi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "api/qzp_fi_priv.h"
#include "runtime/qz_alloc.h"

qzppc_state_t g_qzppc;
std::mutex g_qzppc_trace_lock;

namespace {

std::mutex g_dump_lock;

// Appends to a file the library owns: created 0600, never through a link,
// never into anything but a regular file.
int append_owned(const char *path, const char *text, qz_uint32_t len)
{
    if (path[0] == '\0')
        return -1;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = -1;
    // The check is made on the open descriptor, so the file tested is the one written even if the
    // name changes meanwhile.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        qz_uint32_t done = 0;
        // write may take only part of the text or be interrupted by a signal, so it goes on from
        // done. After a failure the part already written stays in the file.
        while (done < len) {
            ssize_t n = write(fd, text + done, len - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<qz_uint32_t>(n);
        }
        rc = done == len ? 0 : -1;
    }
    close(fd);
    return rc;
}

// A name rotation may move: absent, or a regular file of this process's user.
bool ours_or_absent(const char *path, bool *exists)
{
    // lstat looks at the name itself, so a symbolic link is not regular and stays where it is. An
    // error other than a missing name also counts as not ours.
    struct stat st;
    if (lstat(path, &st) != 0) {
        *exists = false;
        return errno == ENOENT;
    }
    *exists = true;
    return S_ISREG(st.st_mode) && st.st_uid == geteuid();
}

void move_if_ours(const char *from, const char *to)
{
    bool from_exists = false, to_exists = false;
    // A missing source is normal while fewer than the full number of old files exist. An existing
    // target is replaced by the rename.
    if (!ours_or_absent(from, &from_exists) || !from_exists || !ours_or_absent(to, &to_exists))
        return;
    (void)rename(from, to);
}

// "path.i" to "path.i+1" from the oldest down, then path to "path.1".
void rotate(const char *path, qz_uint32_t keep)
{
    char from[QZP_FI_PATH_LEN + 16], to[QZP_FI_PATH_LEN + 16];
    // With keep 3, path.2 replaces path.3, then path.1 becomes path.2, and path becomes path.1
    // below. Going upward instead would overwrite files not yet moved. The keep > 1 test also
    // stops the loop when keep is 0 and keep - 1 wraps round.
    for (qz_uint32_t i = keep - 1; i >= 1 && keep > 1; i--) {
        std::snprintf(from, sizeof(from), "%s.%u", path, i);
        std::snprintf(to, sizeof(to), "%s.%u", path, i + 1);
        move_if_ours(from, to);
    }
    std::snprintf(to, sizeof(to), "%s.1", path);
    move_if_ours(path, to);
}

qz_uint64_t file_size(const char *path)
{
    struct stat st;
    // A link or a missing file counts as 0.
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<qz_uint64_t>(st.st_size) : 0;
}

bool size_exceeded(qz_uint64_t size)
{
    // With num_log_files 0 there is no limit and the file is never rotated.
    return g_qzppc.num_log_files != 0 && size >= g_qzppc.log_file_size;
}

// Adds a slash only where one is missing: "/tmp" and "/tmp/" with "a.log" both give "/tmp/a.log".
void join(char *out, const char *dir, const char *name)
{
    qz_safe_strncpy(out, dir, QZP_FI_PATH_LEN);
    size_t n = std::strlen(out);
    if (n == 0 || out[n - 1] != '/')
        qz_safe_strncat(out, "/", QZP_FI_PATH_LEN - n);
    qz_safe_strncat(out, name, QZP_FI_PATH_LEN - std::strlen(out));
}

}  // namespace

// Puts the settings back to their defaults, which are not all zero: client-log severity is 4 and
// fisl_enabled is 1. It takes no lock itself, and pid is left as it was.
void qzppc_clear_locked(void)
{
    g_qzppc.mode.store(0);
    g_qzppc.injection = 0;
    g_qzppc.seed = 0;
    g_qzppc.log_file_size = 0;
    g_qzppc.cur_log_size = 0;
    g_qzppc.log_file_name[0] = g_qzppc.log_file_dir[0] = g_qzppc.log_path[0] = '\0';
    g_qzppc.num_log_files = 0;
    g_qzppc.qzcl_logs_include.store(0);
    g_qzppc.qzcl_logs_sev.store(4);
    g_qzppc.configured_by_api = 0;
    g_qzppc.fisl_enabled.store(1);
    g_qzppc.dump_path[0] = '\0';
    g_qzppc.dump_size = 0;
    g_qzppc.fisl_local_dump.store(0);
}

void qzppc_set_log_path_locked(void)
{
    join(g_qzppc.log_path, g_qzppc.log_file_dir, g_qzppc.log_file_name);
    // Starts from the size on disk, so text from an earlier run counts towards the limit.
    g_qzppc.cur_log_size = file_size(g_qzppc.log_path);
}

void qzppc_set_dump_path_locked(void)
{
    join(g_qzppc.dump_path, g_qzppc.log_file_dir, "stravo_fisl.log");
    g_qzppc.dump_size = file_size(g_qzppc.dump_path);
}

// A relaxed load is enough for a single value; the path and sizes are read under the lock.
qz_uint32_t _qzp_fi_mode(void) { return g_qzppc.mode.load(std::memory_order_relaxed); }
unsigned _qzp_fi_pid(void) { return g_qzppc.pid.load(std::memory_order_relaxed); }

void _qzp_fi_set(qz_uint32_t mode, const char *trace_file)
{
    std::lock_guard<std::mutex> g(g_qzppc_trace_lock);
    qz_safe_strncpy(g_qzppc.log_path, trace_file, sizeof(g_qzppc.log_path));
    g_qzppc.cur_log_size = 0;
    g_qzppc.pid.store(static_cast<unsigned>(getpid()));
    // Without a file name there is nowhere to write, so the mode becomes 0 whatever was asked for.
    g_qzppc.mode.store(trace_file != nullptr ? static_cast<qz_uint8_t>(mode) : 0);
}

void _qzp_fi_set_client_logs(qz_bool_t include, qz_uint32_t max_sev)
{
    g_qzppc.qzcl_logs_sev.store(max_sev);
    g_qzppc.qzcl_logs_include.store(include ? 1 : 0);
}

// Smaller numbers pass: with a limit of 4, severities 0 to 4 are included and 6 is not.
qz_bool_t _qzp_fi_client_logs_included(qz_uint32_t sev)
{
    return g_qzppc.qzcl_logs_include.load(std::memory_order_relaxed) != 0 &&
           sev <= g_qzppc.qzcl_logs_sev.load(std::memory_order_relaxed);
}

int _qzp_fi_trace_append(const char *line, qz_uint32_t len)
{
    std::lock_guard<std::mutex> g(g_qzppc_trace_lock);
    if (g_qzppc.num_log_files != 0 && g_qzppc.cur_log_size >= g_qzppc.log_file_size)
        return -1;
    int rc = append_owned(g_qzppc.log_path, line, len);
    if (rc == 0)
        g_qzppc.cur_log_size += len;
    // The line that reaches the limit is still written whole: with limit 1000 and 990 counted, a
    // 50-byte line brings it to 1040, then the file is rotated and counting restarts at 0.
    if (size_exceeded(g_qzppc.cur_log_size)) {
        rotate(g_qzppc.log_path, g_qzppc.num_log_files);
        g_qzppc.cur_log_size = 0;
    }
    return rc;
}

int _qzp_fi_harness_append(const char *line, qz_uint32_t len)
{
    std::lock_guard<std::mutex> g(g_qzppc_trace_lock);
    int rc = append_owned(g_qzppc.log_path, line, len);
    if (size_exceeded(g_qzppc.cur_log_size)) {
        rotate(g_qzppc.log_path, g_qzppc.num_log_files);
        g_qzppc.cur_log_size = 0;
    }
    return rc;
}

void _qzp_fi_set_dump(qz_bool_t local_dump, const char *dump_file)
{
    std::lock_guard<std::mutex> g(g_qzppc_trace_lock);
    qz_safe_strncpy(g_qzppc.dump_path, dump_file, sizeof(g_qzppc.dump_path));
    g_qzppc.dump_size = 0;
    // Local dumping needs both the request and a file name; either one missing turns it off.
    g_qzppc.fisl_local_dump.store(local_dump != 0 && dump_file != nullptr);
}

qz_bool_t _qzp_fi_local_dump(void) { return g_qzppc.fisl_local_dump.load() != 0; }

int _qzp_fisl_log_full(const char *text, qz_uint32_t len)
{
    // The trace lock is needed too, because the path and limits belong to the shared settings. It
    // comes first, and code that needs both locks must keep this order.
    std::lock_guard<std::mutex> t(g_qzppc_trace_lock);
    std::lock_guard<std::mutex> g(g_dump_lock);
    if (g_qzppc.num_log_files != 0 && g_qzppc.dump_size >= g_qzppc.log_file_size)
        return -1;
    int rc = append_owned(g_qzppc.dump_path, text, len);
    if (rc == 0)
        g_qzppc.dump_size += len;
    // The dump file has its own byte count but shares the trace's size limit and number of kept
    // files.
    if (size_exceeded(g_qzppc.dump_size)) {
        rotate(g_qzppc.dump_path, g_qzppc.num_log_files);
        g_qzppc.dump_size = 0;
    }
    return rc;
}

qz_errno_t qzppc_check_dir(const char *dir, int *sys_err)
{
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        *sys_err = errno != 0 ? errno : ENOTDIR;
        return 5049;
    }
    // errno is still the one from the probe's failed open, since nothing runs between that and the
    // copy.
    if (check_access(dir, 6) != 0) {
        *sys_err = errno;
        return 5075;
    }
    return 0;
}

// Creating a real file tests what the process can actually do, including a read-only file system,
// which permission bits alone would not show. The second argument is not used.
int check_access(const char *dir, int)
{
    char probe[QZP_FI_PATH_LEN];
    std::snprintf(probe, sizeof(probe), "%s/.stravo_access_%u", dir, static_cast<unsigned>(getpid()));
    int fd = open(probe, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    close(fd);
    unlink(probe);
    return 0;
}
