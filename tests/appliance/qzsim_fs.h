// The simulated appliance's in-memory namespace: files, directories,
// symbolic links and special files with hard links, attributes, directory
// cookies, and the write verifier with committed and uncommitted data.
//
// Statuses are RFC 1813 nfsstat3 numbers. Callers hold `mu` around every
// operation on nodes; the helpers below assume it is held.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qzsim {

class server;
void register_mount_procs(server &s);
void register_nfs3_procs(server &s);

// RFC 1813 statuses the namespace produces.
enum : int {
    S_OK = 0,
    S_PERM = 1,
    S_NOENT = 2,
    S_IO = 5,
    S_ACCES = 13,
    S_EXIST = 17,
    S_XDEV = 18,
    S_NOTDIR = 20,
    S_ISDIR = 21,
    S_INVAL = 22,
    S_FBIG = 27,
    S_NOSPC = 28,
    S_NAMETOOLONG = 63,
    S_NOTEMPTY = 66,
    S_STALE = 70,
    S_BADHANDLE = 10001,
    S_NOT_SYNC = 10002,
    S_BAD_COOKIE = 10003,
    S_NOTSUPP = 10004,
    S_TOOSMALL = 10005,
    S_SERVERFAULT = 10006,
    S_BADTYPE = 10007,
};

// ftype3
enum : std::uint32_t { T_REG = 1, T_DIR = 2, T_BLK = 3, T_CHR = 4, T_LNK = 5, T_SOCK = 6, T_FIFO = 7 };

struct ntime {
    std::uint32_t sec = 0;
    std::uint32_t nsec = 0;
    bool operator==(const ntime &o) const { return sec == o.sec && nsec == o.nsec; }
};

// Handles are 16 bytes: a magic word, the file id and a generation.
constexpr std::size_t FH_SIZE = 16;
constexpr std::size_t NAME_MAX_LEN = 255;
// The longest symbolic link target: a 4,096-byte path with its terminating
// NUL, as on Linux.
constexpr std::size_t PATH_MAX_LEN = 4095;

// The content of a regular file in chunks, so that a write, a growth or a
// commit touches only the chunks it covers and never copies the whole file.
struct file_data {
    static constexpr std::size_t CHUNK = 64 * 1024;
    std::uint64_t size = 0;
    // Chunk i holds the bytes from i * CHUNK on; one shorter than its part of
    // the file (a hole, or the end of a sparse region) reads as zeros there.
    std::vector<std::vector<std::uint8_t>> chunks;
    // Bytes held by reference to buffers nobody changes (the deduplicating
    // store's segments): where shared[i] is not empty, chunk i's bytes are
    // its extents in order and chunks[i] is empty; the first change of such
    // a chunk copies its bytes in. Empty, or as long as chunks.
    struct extent {
        std::shared_ptr<const std::vector<std::uint8_t>> buf;
        std::uint32_t from = 0, len = 0;
    };
    std::vector<std::vector<extent>> shared;
    // Raised by every change of the content or the size, so that a holder
    // of a result computed from the content knows whether it still holds.
    std::uint64_t changes = 0;

    void read(std::uint64_t off, std::size_t len, std::uint8_t *out) const;
    void put(std::uint64_t off, const std::uint8_t *p, std::size_t len);  // grows the size
    void resize(std::uint64_t n);  // new bytes read as zeros
    // Appends buf[from, from + len) at the end by reference when the last
    // chunk has no hole before the end, else as a copy; grows the size.
    void append_shared(const std::shared_ptr<const std::vector<std::uint8_t>> &buf, std::size_t from,
                       std::size_t len);
    std::size_t held(std::size_t i) const;  // bytes chunk i holds
    void own(std::size_t i);                // copies a shared chunk's bytes in
    void set_chunk(std::size_t i, std::vector<std::uint8_t> &&bytes);
};

struct node {
    std::uint64_t fileid = 0;
    std::uint32_t gen = 0;
    std::uint32_t type = T_REG;
    std::uint32_t mode = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t nlink = 1;
    std::uint32_t rdev_major = 0;
    std::uint32_t rdev_minor = 0;
    ntime atime, mtime, ctime;

    // regular files: the content as clients see it.
    file_data data;
    // What a reboot would go back to while uncommitted (UNSTABLE) writes
    // exist: the size as of the last commit, and the committed content of
    // every chunk an uncommitted write changed below it, copied when first
    // overwritten (zeros past a copy's end, up to committed_size). Chunks
    // not copied hold committed content below committed_size.
    std::uint64_t committed_size = 0;
    std::map<std::size_t, std::vector<std::uint8_t>> committed;
    std::uint64_t committed_bytes = 0;  // held in `committed`, counted in used space
    // exclusive create's verifier, kept until the first SETATTR
    std::optional<std::uint64_t> create_verf;

    std::string target;  // symbolic links

    // directories: name -> (fileid, cookie), and cookie -> name
    std::uint64_t parent = 0;
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> entries;
    std::map<std::uint64_t, std::string> by_cookie;
    std::uint64_t next_cookie = 3;  // 1 and 2 are "." and ".."

    std::uint64_t size() const;
};

// Who calls: an AUTH_UNIX identity. uid 0 passes every permission check,
// as on an export that does not squash root.
struct caller {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::vector<std::uint32_t> gids;  // supplementary groups
    bool root() const { return uid == 0; }
    bool in_group(std::uint32_t g) const;
};

// Permission bits.
constexpr std::uint32_t MAY_X = 1, MAY_W = 2, MAY_R = 4;
// The bits n's mode gives the caller: the owner's, else the group's (the
// primary or a supplementary group), else the others'. Root has them all,
// but execute on a non-directory only where some execute bit is set.
std::uint32_t mode_bits(const node &n, const caller &who);
// S_OK when the caller has every bit of want on n, else S_ACCES.
int may(const node &n, const caller &who, std::uint32_t want);
// Removing or replacing n's name in dir: S_OK, or S_PERM where dir's sticky
// bit keeps the name to n's owner, dir's owner and root.
int may_unlink(const node &dir, const node &n, const caller &who);

struct fs {
    fs();

    std::mutex mu;
    std::map<std::uint64_t, std::unique_ptr<node>> nodes;
    std::uint64_t next_fileid = 1;
    std::uint64_t root_id = 0;    // "/"
    std::uint64_t export_id = 0;  // "/data/col1"
    std::uint64_t cookieverf = 0;
    std::uint64_t fsid = 0x51a1;
    // Memory limits (not protocol limits): the largest file, and all file
    // data together with the committed copies kept for uncommitted writes;
    // beyond them writes answer FBIG / NOSPC.
    std::uint64_t max_file_size = 1ull << 30;
    std::uint64_t capacity = 16ull << 30;
    std::uint64_t used_bytes = 0;
    std::size_t max_nodes = 1000000;
    bool full() const { return nodes.size() >= max_nodes; }

    // ---- handles ----
    void make_fh(const node &n, std::uint8_t out[FH_SIZE]) const;
    // S_OK with *out set, S_BADHANDLE for a handle this server never made,
    // S_STALE for a removed node.
    int from_fh(const void *p, std::size_t len, node **out);

    // ---- nodes ----
    node *get(std::uint64_t id);
    node *create(std::uint32_t type, std::uint32_t mode, std::uint32_t uid, std::uint32_t gid);
    // Checks a name for creation: S_OK, S_NAMETOOLONG, S_EXIST ("." ".."), S_INVAL (empty or '/').
    static int check_name(const std::string &name);
    // Looks name up in dir: S_OK, S_NOTDIR, S_NOENT. "." and ".." resolve,
    // ".." of the export root (and above) stays at the export root.
    int lookup(node *dir, const std::string &name, node **out);
    void link(node *dir, const std::string &name, node *n);
    // Removes the name; the node goes when its last name does.
    void unlink(node *dir, const std::string &name);
    // Walks an absolute path from "/": S_OK, S_NOENT, S_NOTDIR.
    // Renames: a node at (td, to) goes first; the moved node keeps its links.
    void move(node *fd, const std::string &from, node *td, const std::string &to);
    int walk(const std::string &path, node **out);
    bool is_ancestor(const node *a, const node *b);  // a is b or above it
    void touch(node *n, bool m, bool c);

    // ---- data ----
    // S_OK, S_FBIG or S_NOSPC (then nothing changed). stable: the data
    // counts as committed at once.
    int write(node *n, std::uint64_t off, const std::uint8_t *p, std::size_t len, bool stable);
    // A stable write of buf[from, from + len) at off, by reference where it
    // appends to a file with nothing uncommitted, else as write() copies.
    int write_shared(node *n, std::uint64_t off, const std::shared_ptr<const std::vector<std::uint8_t>> &buf,
                     std::size_t from, std::size_t len);
    // A size change is committed at once (the bytes below it keep their
    // state). S_OK, S_FBIG or S_NOSPC (then nothing changed).
    int truncate(node *n, std::uint64_t size);
    void commit(node *n);

    // ---- verifier and reboot ----
    std::uint64_t verifier();
    void new_verifier();
    void reboot();  // new verifier, and every uncommitted write is lost

    static ntime now();

  private:
    void forget(std::uint64_t id);  // drops a node and its data
    // S_OK when the file may grow to new_size and extra more bytes fit.
    int reserve(const node *n, std::uint64_t new_size, std::uint64_t extra) const;
    // Copies the committed content of the chunks overlapping [a, b) that
    // have no copy yet (only counts their bytes when !apply); returns the
    // bytes the copies take.
    std::uint64_t save_committed(node *n, std::uint64_t a, std::uint64_t b, bool apply);
    // Drops the committed copies at or above size (and cuts the one across it).
    void cut_committed(node *n, std::uint64_t size);
    std::uint64_t verf_;
    std::mutex verf_mu_;
};

}  // namespace qzsim
