// The core double's metadata side: extended attributes, metadata tags,
// retention and tiers, includes, diffs, files on other appliances and the
// pass-through records. Each call is recorded as one text ("set_xattr 3
// name 8 0"), values are kept by file number or path, and answers are
// scripted here.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/qzp_core_calls.h"
#include "runtime/qz_types.h"

struct qzp_meta_fake {
    std::mutex mu;
    std::vector<std::string> calls;
    // A scripted error per call name ("get_xattr", "mdtag", ...).
    std::map<std::string, qz_errno_t> fail;

    // Attributes by file number and by joined path, as the bytes sent.
    std::map<qz_int32_t, std::map<std::string, std::string>> fd_xattrs;
    std::map<std::string, std::map<std::string, std::string>> path_xattrs;
    std::string generated = "generated-value";

    // Tags: what each operation was handed (names, and values as text),
    // and the answer it gives (its tags replace the set's on success).
    struct tag_seen {
        std::string target;
        qz_uint32_t cmd = 0, op = 0, num_tags = 0;
        bool has_more = false;
        qz_uint64_t more_in = 0;
        std::vector<std::string> names, values;
    };
    std::vector<tag_seen> tag_ops;
    struct tag_answer {
        std::string name;
        qz_uint32_t type = 1;
        qz_uint64_t int_value = 0;
        std::string text;  // a string's characters or a blob's bytes
    };
    std::vector<tag_answer> answer;
    qz_uint64_t more_out = 0;

    // Retention: the information answered, the time the extended read
    // answers, the file flags the request carried.
    qzcl_retention_info_t retention{};
    qz_uint64_t retention_time = 0;
    qz_uint32_t info_file_flags_in = 0;
    std::string info_path = "-";  // "(null)" when none was passed

    // Tiers: the storage record answered, a move's progress.
    qz_uint32_t tier_words[2] = {1, 2};
    qz_uint64_t moved = 0;
    qz_uint32_t move_state = 0;

    // Includes: the extents, combined checksum and type of the last one.
    struct include_seen {
        qz_int32_t base = -1, target = -1;
        qz_uint64_t offset = 0;
        qz_uint32_t flags = 0, count = 0, checksum = 0, type = 0;
        std::vector<std::pair<qz_uint64_t, qz_uint64_t>> extents;
    };
    std::vector<include_seen> includes;
    qz_uint64_t include_done = 0;

    // Diffs: the regions the next status answers and its done word.
    std::vector<qzcl_diff_region_t> regions;
    qz_uint32_t diff_done = 1;

    // Remote files, remote file operations and image sets as handed down.
    qzcl_remote_fileop_args_t fileop{};
    qzcl_imageset_args_t imageset{};
    qzcl_imageset_result_t imageset_answer{{0, 5, 0, 9}};
};

// Emptied to succeed at everything (call with qzp_core_fake_reset).
qzp_meta_fake &qzp_meta_fake_reset(void);
qzp_meta_fake &qzp_meta_fake_get(void);
