/*
 * Lists, opens and drives SCSI generic devices through a table of functions that callers can
 * replace. The built-in table finds devices in sysfs and hands each to a callback; the name found
 * there can be opened, and the resulting handle is used to run commands until it is closed. The
 * table pointer is atomic, and the sysfs root is guarded by a mutex.
 */
#include "platform/plat_scsi.h"

#include <dirent.h>
#include <fcntl.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Null selects the built-in table.
std::atomic<const plat_scsi_ops_t *> g_ops{nullptr};
std::mutex g_root_mu;
std::string g_root = "/sys/class/scsi_generic";

// Returns a copy made under the lock, so an enumeration keeps one root even if another thread
// changes it meanwhile.
std::string sysfs_root()
{
    std::lock_guard<std::mutex> g(g_root_mu);
    return g_root;
}

// "sg" followed by digits: the number, else -1.
long sg_number(const char *entry)
{
    if (std::strncmp(entry, "sg", 2) != 0 || entry[2] == '\0')
        return -1;
    long n = 0;
    for (const char *p = entry + 2; *p != '\0'; ++p) {
        // The limit is tested before multiplying, so n stays at or below 1000000009 and fits even
        // a 32-bit long.
        if (*p < '0' || *p > '9' || n > 100000000)
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

// Reads at most size-1 bytes of a small attribute file, trailing newline
// removed; false when it cannot be read.
bool read_attr(const std::string &path, char *out, size_t size)
{
    out[0] = '\0';
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // One byte is left for the terminator.
    ssize_t n = ::read(fd, out, size - 1);
    ::close(fd);
    if (n < 0)
        return false;
    out[n] = '\0';
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r'))
        out[--n] = '\0';
    return true;
}

// The SCSI address is the name of the device link's target, "H:C:T:L".
void read_address(const std::string &dir, plat_scsi_dev_info_t *info)
{
    // All four stay -1 unless the whole address parses, so a partial address is not reported.
    info->host = info->channel = info->target = info->lun = -1;
    char link[256];
    ssize_t n = ::readlink((dir + "/device").c_str(), link, sizeof link - 1);
    if (n <= 0)
        return;
    link[n] = '\0';
    const char *base = std::strrchr(link, '/');
    base = base ? base + 1 : link;
    int h, c, t, l;
    char tail;
    // The extra %c detects trailing text: "1:0:2:3" converts four items, while "1:0:2:3x" converts
    // five and is rejected.
    if (std::sscanf(base, "%d:%d:%d:%d%c", &h, &c, &t, &l, &tail) == 4) {
        info->host = h;
        info->channel = c;
        info->target = t;
        info->lun = l;
    }
}

int sgio_enumerate(void *, plat_scsi_enum_fn_t fn, void *arg)
{
    const std::string root = sysfs_root();
    DIR *d = ::opendir(root.c_str());
    if (d == nullptr)
        return errno;
    std::vector<long> nums;
    while (struct dirent *e = ::readdir(d)) {
        long n = sg_number(e->d_name);
        if (n >= 0)
            nums.push_back(n);
    }
    ::closedir(d);
    // Directory order is arbitrary. Sorting the numbers puts sg2 before sg10, which sorting the
    // names would not.
    std::sort(nums.begin(), nums.end());
    for (long n : nums) {
        plat_scsi_dev_info_t info{};
        std::snprintf(info.name, sizeof info.name, "/dev/sg%ld", n);
        const std::string dir = root + "/sg" + std::to_string(n);
        char type[16];
        info.type = -1;
        if (read_attr(dir + "/device/type", type, sizeof type)) {
            char *end = nullptr;
            long t = std::strtol(type, &end, 10);
            // Only a complete number from 0 to 31, the range of a five-bit SCSI device type, is
            // taken; otherwise the type stays -1.
            if (end != type && *end == '\0' && t >= 0 && t <= 31)
                info.type = static_cast<int>(t);
        }
        // The results can be ignored because read_attr empties the buffer first, so an unreadable
        // attribute becomes an empty string.
        read_attr(dir + "/device/vendor", info.vendor, sizeof info.vendor);
        read_attr(dir + "/device/model", info.model, sizeof info.model);
        read_address(dir, &info);
        // A non-zero answer from the callback ends the listing early, and the call still returns
        // 0.
        if (fn(arg, &info) != 0)
            break;
    }
    return 0;
}

// Returns a descriptor, or a negative errno value.
int sgio_open(void *, const char *name)
{
    if (!plat_scsi_name_valid(name))
        return -EINVAL;
    int fd = ::open(name, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -errno;
    struct stat st;
    // Checking the opened descriptor rather than the path means the test applies to the very file
    // that will be used.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        return -ENODEV;
    }
    return fd;
}

void sgio_close(void *, int handle)
{
    if (handle >= 0)
        ::close(handle);
}

// Results are left in *io. A non-zero sys_errno means the ioctl itself failed and the statuses are
// only the zeros set here; with 0, the SCSI, host and driver statuses still have to be examined.
void sgio_execute(void *, int handle, plat_scsi_io_t *io)
{
    sg_io_hdr_t h{};
    h.interface_id = 'S';
    h.dxfer_direction = io->dir == PLAT_SCSI_DIR_OUT ? SG_DXFER_TO_DEV : SG_DXFER_FROM_DEV;
    h.cmd_len = static_cast<unsigned char>(io->cdb_len);
    h.mx_sb_len = PLAT_SCSI_SENSE_MAX;
    h.dxfer_len = io->len;
    h.dxferp = io->buf;
    h.cmdp = const_cast<unsigned char *>(io->cdb);
    h.sbp = io->sense;
    h.timeout = io->timeout_ms;
    io->sys_errno = 0;
    io->scsi_status = io->host_status = io->driver_status = 0;
    io->resid = 0;
    io->sense_len = 0;
    if (::ioctl(handle, SG_IO, &h) < 0) {
        io->sys_errno = errno != 0 ? errno : EIO;
        return;
    }
    io->scsi_status = h.status;
    io->host_status = h.host_status;
    io->driver_status = h.driver_status;
    io->resid = h.resid;
    // Limited to the size given as mx_sb_len, so readers of sense_len stay inside the buffer.
    io->sense_len = std::min<unsigned>(h.sb_len_wr, PLAT_SCSI_SENSE_MAX);
}

const plat_scsi_ops_t g_sgio_ops = {sgio_enumerate, sgio_open, sgio_close, sgio_execute, nullptr};

}  // namespace

void plat_scsi_set_ops(const plat_scsi_ops_t *ops) { g_ops.store(ops); }

const plat_scsi_ops_t *plat_scsi_get_ops(void)
{
    const plat_scsi_ops_t *ops = g_ops.load();
    return ops != nullptr ? ops : &g_sgio_ops;
}

const plat_scsi_ops_t *plat_scsi_sgio_ops(void) { return &g_sgio_ops; }

void plat_scsi_set_sysfs_root(const char *root)
{
    std::lock_guard<std::mutex> g(g_root_mu);
    g_root = root != nullptr ? root : "/sys/class/scsi_generic";
}

bool plat_scsi_name_valid(const char *name)
{
    if (name == nullptr || std::strncmp(name, "/dev/sg", 7) != 0)
        return false;
    size_t n = 7;
    for (; name[n] != '\0'; ++n) {
        // Stopping at this length leaves room for the terminator within PLAT_SCSI_NAME_MAX bytes.
        if (name[n] < '0' || name[n] > '9' || n >= PLAT_SCSI_NAME_MAX - 1)
            return false;
    }
    // At least one digit must follow the prefix, so "/dev/sg" alone is refused.
    return n > 7;
}
