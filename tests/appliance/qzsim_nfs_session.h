// A synchronous NFSv3 + MOUNT session for tests, through the protocol's own
// client stubs over libtirpc's standard TCP client: the same code talks to
// the simulated appliance and to a real NFSv3 server. Every call returns the
// reply's status (nfsstat3 / mountstat3), or -1000 - clnt_stat when the RPC
// itself failed.
#pragma once

#include "appliance/qzsim_wire.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qzsim {

using fh = std::string;  // a file handle's bytes

struct dir_entry {
    std::string name;
    std::uint64_t fileid = 0;
    std::uint64_t cookie = 0;
    bool has_attrs = false;
    bool has_handle = false;
    fh handle;
};

// Which RPC client carries the calls.
enum class rpc_transport {
    tirpc,    // libtirpc's standard synchronous TCP client
    library,  // the library's own asynchronous client, called synchronously
};

class nfs_session {
  public:
    nfs_session() = default;
    ~nfs_session();
    nfs_session(const nfs_session &) = delete;
    nfs_session &operator=(const nfs_session &) = delete;

    // Connects to 127.0.0.1 (or another IPv4 loopback address: another
    // appliance node) on both ports (the same port serves both programs on
    // the simulated appliance).
    bool open(std::uint16_t nfs_port, std::uint16_t mnt_port, rpc_transport t = rpc_transport::tirpc,
              const std::string &addr = "127.0.0.1");
    void close();
    // AUTH_UNIX credentials of later calls (root on "qzsim-conformance" at first).
    void set_cred(std::uint32_t uid, std::uint32_t gid, const std::string &machine);

    int mount(const std::string &path, fh *root);
    int getattr(const fh &f, fattr3 *a);
    int set_size(const fh &f, std::uint64_t size);
    int set_mode(const fh &f, std::uint32_t mode);
    int lookup(const fh &dir, const std::string &name, fh *out = nullptr);
    int access(const fh &f, std::uint32_t want, std::uint32_t *granted);
    int read(const fh &f, std::uint64_t off, std::uint32_t count, std::string *data, bool *eof);
    int write(const fh &f, std::uint64_t off, const std::string &data, int stable,
              std::uint64_t *verf = nullptr, int *committed = nullptr);
    int create(const fh &dir, const std::string &name, int how, fh *out = nullptr,
               std::uint64_t verf = 0);
    int mkdir(const fh &dir, const std::string &name, fh *out = nullptr);
    int symlink(const fh &dir, const std::string &name, const std::string &target, fh *out = nullptr);
    int readlink(const fh &f, std::string *target);
    int remove(const fh &dir, const std::string &name);
    int rmdir(const fh &dir, const std::string &name);
    int rename(const fh &from_dir, const std::string &from, const fh &to_dir, const std::string &to);
    int link(const fh &f, const fh &dir, const std::string &name);
    // One READDIR / READDIRPLUS call from cookie with its verifier.
    int readdir(const fh &dir, std::uint64_t cookie, const char verf[8], std::uint32_t count,
                std::vector<dir_entry> *out, bool *eof, char new_verf[8]);
    int readdirplus(const fh &dir, std::uint64_t cookie, const char verf[8], std::uint32_t dircount,
                    std::uint32_t maxcount, std::vector<dir_entry> *out, bool *eof, char new_verf[8]);
    // Lists a whole directory with READDIRPLUS, following cookies; *calls
    // counts the calls it took.
    int list_all(const fh &dir, std::uint32_t dircount, std::uint32_t maxcount,
                 std::vector<dir_entry> *out, int *calls);
    int fsstat(const fh &f);
    int fsinfo(const fh &f, std::uint32_t *rtmax, std::uint32_t *wtmax);
    int pathconf(const fh &f, std::uint32_t *name_max);
    int commit(const fh &f, std::uint64_t *verf);

    CLIENT *nfs() { return nfs_; }

  private:
    CLIENT *nfs_ = nullptr;
    CLIENT *mnt_ = nullptr;
};

// A status or the RPC failure as text, for test messages.
std::string status_text(int st);

}  // namespace qzsim
