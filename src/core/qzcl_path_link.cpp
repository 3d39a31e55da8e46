// Following symbolic links: the confined walk of a link's target below the
// export root, and the loop that follows a chain of links.
#include <cstring>
#include <string>

#include "core/qzcl_path.h"
#include "core/qzcl_remote_calls.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

namespace {
// Turns a symbolic link into the path and handle of the object it leads to. The loop in
// qzcl_follow_symlinks reads a link, passes its target and the link's own directory to
// qzcl_find_last_pathname_on, resolves the resulting path to a handle, and repeats while that
// object is again a link. The walk works on text with a path and a depth that move together, and
// it consults the server when it enters a storage unit and again for the finished path.
// qzcl_find_last_pathname runs the same walk for callers that hold a descriptor instead of a
// connection.
constexpr qz_uint32_t kModeType = 0xF000u;
constexpr qz_uint32_t kModeLink = 0xA000u;
constexpr qz_uint32_t kModeDir = 0x4000u;

// Read access to the storage unit a walk enters.
qz_err_t *check_unit(qzcl_conn_t **conn, const std::string &unit)
{
    // Access is asked on a handle, not on a name, so the unit has to be resolved first.
    qzcl_fh_t fh;
    if (qz_err_t *err = qzcl_resolve_pathname_flags(conn, unit.c_str(), 0, &fh)) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: qzcl_resolve_pathname() failed for %s\n", "qzcl_find_last_pathname",
               unit.c_str());
        return err;
    }
    if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_access, conn, &fh, 0x1u)) {
        qz_log(0, QZ_LOG_ERR, nullptr, "%s: qzcl_nfs_access() failed for %s\n", "qzcl_find_last_pathname",
               unit.c_str());
        return err;
    }
    return nullptr;
}

// Owns the two strings that qzcl_basename hands back. Copying is disabled because two owners would
// free the same strings twice.
struct split_parts {
    char *dir = nullptr, *last = nullptr;
    split_parts() = default;
    split_parts(const split_parts &) = delete;
    split_parts &operator=(const split_parts &) = delete;
    ~split_parts() { clear(); }
    void clear()
    {
        qz_free(dir);
        qz_free(last);
        dir = last = nullptr;
    }
    qz_err_t *split(const char *path)
    {
        // The link loop splits a new path into the same object on each hop, so the previous pair
        // is freed here first.
        clear();
        return qzcl_basename(path, &dir, &last);
    }
};
} // namespace

qz_err_t *qzcl_find_last_pathname(qz_int32_t cd, const char *target, char *out, size_t size, const char *dir)
{
    if (out == nullptr || target == nullptr || dir == nullptr || cd == -1 || size == 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid argument passed");
    // Cleared before the steps that can fail, so a failure after the argument check leaves an
    // empty string rather than old contents.
    out[0] = '\0';
    if (qzcl_get_subpath_depth(dir) < 1)
        return qz_err_fmt(QZ_ERR_NOT_FOUND, "Invalid path in symlink");
    qzcl_conn_pin pin;
    if (qz_err_t *err = pin.get(cd))
        return err;
    // The walk gets the address of the pin's own pointer, so a connection replaced on the way is
    // stored back in the pin.
    return qzcl_find_last_pathname_on(&pin.c, target, out, size, dir);
}

qz_err_t *qzcl_find_last_pathname_on(qzcl_conn_t **conn, const char *target, char *out, size_t size, const char *dir)
{
    if (out == nullptr || target == nullptr || dir == nullptr || conn == nullptr || *conn == nullptr || size == 0)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid argument passed");
    out[0] = '\0';
    // depth counts the components in work, with the storage unit as 1. The two must change
    // together, since depth alone tells when a climb has left the unit.
    int depth = qzcl_get_subpath_depth(dir);
    if (depth < 1)
        return qz_err_fmt(QZ_ERR_NOT_FOUND, "Invalid path in symlink");
    std::string work(dir);
    if (work.size() > QZCL_MAX_PATH)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "QZ_MAXPATHLEN exceeded");
    // An absolute target starts at the export root, where the next
    // component must name a storage unit (checked like a climb to it).
    bool need_unit = target[0] == '/';
    if (need_unit) {
        work.clear();
        depth = 0;
    }
    const char *p = target;
    while (true) {
        // Runs of slashes and a trailing slash produce no component: "a//b/" gives "a" and "b".
        while (*p == '/')
            p++;
        if (*p == '\0')
            break;
        const char *e = std::strchr(p, '/');
        std::string comp(p, e != nullptr ? static_cast<size_t>(e - p) : std::strlen(p));
        // p stops on the slash or on the terminator, never beyond it, so the next round can test
        // it directly.
        p += comp.size();
        if (comp == ".")
            continue;
        if (need_unit) {
            if (comp == "..")
                return qz_err_fmt(QZ_ERR_NOT_FOUND, "Invalid path in symlink - can't go up beyond /data/col1");
            // This branch skips the length check further down, so the unit's name is measured by
            // itself.
            if (comp.size() > QZCL_MAX_PATH)
                return qz_err_fmt(QZ_ERR_OVERFLOW, "QZ_MAXPATHLEN exceeded");
            if (qz_err_t *err = check_unit(conn, comp))
                return err;
            // Assigning, not appending, drops the name of the unit the walk climbed out of.
            work = comp;
            depth = 1;
            need_unit = false;
            continue;
        }
        if (comp == "..") {
            depth--;
            // Starting from "su1/a" at depth 2, the target "../../su2/b" first cuts work to "su1".
            // The second ".." finds no slash and leaves "su1" in place, but depth reaches 0 and
            // need_unit is set. Then "su2" is checked and replaces work, and the result is
            // "su2/b".
            size_t slash = work.rfind('/');
            if (slash != std::string::npos && slash > 0)
                work.resize(slash);
            if (depth == 0)
                need_unit = true;
            continue;
        }
        if (work.size() + 1 + comp.size() > QZCL_MAX_PATH)
            return qz_err_fmt(QZ_ERR_OVERFLOW, "QZ_MAXPATHLEN exceeded");
        work += '/';
        work += comp;
        depth++;
    }
    // Reached for targets such as "/" or one climb too many. Here work is empty or still names the
    // unit that was left, so it must not be returned.
    if (need_unit)
        return qz_err_fmt(QZ_ERR_NOT_FOUND, "Invalid path in symlink - ends at /data/col1");
    // The object the walk ends at must lie in a unit the connection may use.
    if (qz_err_t *err = qzcl_check_su_access(*conn, work.c_str()))
        return err;
    // The length must be strictly below size to leave room for the terminator.
    if (work.size() >= size)
        return qz_err_fmt(QZ_ERR_OVERFLOW, "symlink file name is too long");
    std::memcpy(out, work.c_str(), work.size() + 1);
    return nullptr;
}

// cd is not used: the walk runs on the connection variable.
qz_err_t *qzcl_follow_symlinks(qz_int32_t /*cd*/, qzcl_conn_t **conn, const char *path, qzcl_fh_t *fh,
                               qzcl_file_t *file, qz_uint32_t open_flags, qz_uint32_t open_kind, char *name, size_t size)
{
    qzcl_stat_t st{};
    if (qz_err_t *err = QZ_CALL_OPTIONAL(qzcl_nfs_getattr, conn, fh, &st))
        return err;
    char cur[QZCL_MAX_PATH + 1];
    // cur holds the path being followed from here on. Without a link it stays the normalized
    // input, and fh is left as the caller passed it.
    if (path == nullptr || qzcl_normalize_path(path, cur, sizeof cur) != nullptr)
        return qz_err_fmt(QZ_ERR_INVALID_ARG, "Pathname NULL or too long");
    split_parts parts;
    qz_err_t *err = nullptr;
    unsigned count = 0;
    if ((st.mode & kModeType) == kModeLink && (err = parts.split(cur)) == nullptr) {
        while (true) {
            // One byte beyond the longest target keeps it terminated.
            char target[QZCL_MAX_PATH + 1] = {};
            // len goes in as the capacity and comes back as the target's length; the clamp below
            // keeps the terminator inside the array whatever is returned.
            qz_uint64_t len = QZCL_MAX_PATH;
            qzcl_stat64_t lst{};
            if ((err = qzcl_readlink_on(conn, cur, target, &len, &lst, 0)) != nullptr) {
                qz_log(0, QZ_LOG_ERR, nullptr, "%s: qzcl_readlink(%s) failed = %d [%s] symlink_loop_count = %u",
                       __func__, cur, qz_errno(err), qz_errstr(err), count);
                break;
            }
            target[len <= QZCL_MAX_PATH ? len : QZCL_MAX_PATH] = '\0';
            char next[QZCL_MAX_PATH + 1];
            if ((err = parts.dir == nullptr ? qz_err_fmt(QZ_ERR_INVALID_ARG, "Invalid argument passed")
                                            : qzcl_find_last_pathname_on(conn, target, next, sizeof next,
                                                                         parts.dir)) != nullptr) {
                qz_log(0, QZ_LOG_ERR, nullptr,
                       "%s: qzcl_find_last_path_name(%s) failed = %d [%s] symlink_loop_count = %u", __func__, target,
                       qz_errno(err), qz_errstr(err), count);
                break;
            }
            std::memcpy(cur, next, std::strlen(next) + 1);
            // fh is overwritten on each hop, and conn is passed by address so that a referral can
            // replace it.
            if ((err = qzcl_resolve_pathname_flags(conn, cur, QZCL_RESOLVE_REFERRAL, fh)) != nullptr) {
                qz_log(0, QZ_LOG_ERR, nullptr,
                       "%s: qzcl_resolve_path_name(%s) failed = %d [%s], symlink_loop_count = %u", __func__, cur,
                       qz_errno(err), qz_errstr(err), count);
                break;
            }
            if ((err = QZ_CALL_OPTIONAL(qzcl_nfs_getattr, conn, fh, &st)) != nullptr)
                break;
            // Ending at a directory marks the file record as one, but only a request with no open
            // flags and no open kind may go on.
            if (file != nullptr && (st.mode & kModeType) == kModeDir) {
                file->nv->open_flags |= QZCL_OF_DIR;
                if (open_flags != 0 || open_kind != 0) {
                    err = qz_err_fmt(QZ_ERR_FILE_IS_DIR, "is a directory");
                    break;
                }
            }
            // The comparison uses the count before this hop. With a limit of 2, hops one and two
            // compare 0 and 1 and pass, while the third compares 2 and fails, even if it landed on
            // something that is not a link.
            if (count++ == QZCL_MAX_SYMLINKS) {
                err = qz_err_fmt(QZ_ERR_NOT_FOUND, "max symlinks %d exceeded", QZCL_MAX_SYMLINKS);
                break;
            }
            if ((err = parts.split(cur)) != nullptr || (st.mode & kModeType) != kModeLink)
                break;
        }
    }
    // Also runs after a failure in the loop, when cur holds the last path reached, so callers must
    // judge by the returned error and not by name.
    if (name != nullptr) {
        size_t n = std::strlen(cur);
        if (size <= n)
            return qz_err_fmt(QZ_ERR_OVERFLOW, "symlink file name is too long");
        std::memcpy(name, cur, n + 1);
    }
    return err;
}
