// The core double's path side: the attribute, namespace and directory
// calls and the appliance's recursive-delete and clone jobs. Each call is
// recorded as one text ("stat su1/a"), answers come from a scripted table
// of objects, and job polls record the injectable clock's second.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/qzp_core_calls.h"
#include "runtime/qz_types.h"

struct qzp_paths_fake {
    // One object of the scripted namespace, by joined path.
    struct object {
        qz_uint32_t mode = 0x81A4;  // a regular file, 0644
        qz_uint64_t ino = 1;
        qz_uint32_t dev = 7;
        qz_uint64_t size = 0;
        std::string link;  // a symbolic link's text
    };
    std::mutex mu;
    std::vector<std::string> calls;
    std::map<std::string, object> objects;
    // A scripted error per call name ("stat", "readlink", ...): every call
    // of that name fails with it.
    std::map<std::string, qz_errno_t> fail;
    // The last records handed down.
    qz_uint32_t access_mode = 0;
    qz_int64_t utimes[2] = {0, 0};
    qzcl_attr_config_t setattr{};
    qz_uint32_t ext_flags = 0;
    // Mode words answered beyond the object's (bits above 15 test the mask).
    qzcl_ext_stat_t ext{};
    qzcl_statfs_t statfs{};
    std::vector<std::string> statfs_paths;
    // The sizes fstat answers by file (0 for others).
    std::map<qz_int32_t, qz_uint64_t> fstat_size;
    // mkdir answers on this slot (-1: the slot it was given).
    qz_int32_t mkdir_slot = -1;

    // Directory streams: the entries of every open stream, the position.
    struct dirent_rec {
        std::string name;
        qz_uint32_t ino = 0;
        qz_uint8_t type = 1;
    };
    std::vector<dirent_rec> entries;
    std::map<qz_int32_t, qz_uint64_t> dir_pos;  // fd -> index of the next entry
    qz_int32_t next_dir_fd = 40;  // below the double's 64 file slots
    std::vector<qz_int32_t> closed_dirs;
    qz_errno_t closedir_error = 0;

    // Jobs: the key the start answers, how many status polls run before
    // done, the clock's second at each poll, and a hook run at each poll
    // (under the caller's connection mutex).
    std::string rmdir_key = "dynamic.sfs.rmdirrf.42";
    std::string clone_key = "dynamic.sfs.clone.77";
    int polls_to_done = 0;
    int polls = 0;
    std::vector<qz_uint64_t> poll_seconds;
    std::vector<std::string> poll_keys;
    std::function<void()> on_poll;
};

// Emptied to succeed at everything (call with qzp_core_fake_reset).
qzp_paths_fake &qzp_paths_fake_reset(void);
qzp_paths_fake &qzp_paths_fake_get(void);
