// The read side of the remote-layer double: files held in memory by
// handle, synchronous READ and READEXT, asynchronous ones completed only
// inside a poll of their slot (once each, in order, reversed, or held for a
// number of polls), scripted errors and counts, metadata-tag answers per
// target.  GETATTR is the other doubles': files set here are added there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/qzcl_core.h"
#include "support/qzcl_nfs_fake.h"

// Clears files, scripts and held calls (qzcl_fake_reset does not).
void qzcl_fake_read_reset(void);
// Gives the file a handle holding data (replaced when set again): the one
// the path resolves to in the other doubles, which answer its GETATTR.
void qzcl_fake_read_set_file(qzcl_file_t *file, const std::vector<std::uint8_t> &data);
// Reads of the open file's handle answer the write double's durable bytes
// of its path.
void qzcl_fake_read_track(qzcl_file_t *file);
// The data of the file's handle now (grows or shrinks it).
void qzcl_fake_read_set_data(qzcl_file_t *file, const std::vector<std::uint8_t> &data);

// What the next calls answer, in order, for READ / READEXT (both forms):
// an error code (0: none) and a byte count (-1: as many as there are).
struct qzcl_fake_read_answer {
    qz_errno_t code = 0;
    std::int64_t count = -1;
};
void qzcl_fake_read_script(const std::vector<qzcl_fake_read_answer> &answers);

// Asynchronous calls sent from now on are held (not queued for a poll)
// until released.
void qzcl_fake_read_hold(bool on);
// Queues the held calls for the next poll, in the order sent or reversed.
void qzcl_fake_read_release(bool reversed);
// Every asynchronous call sent from now on completes only at the n-th poll
// of its slot after it was sent (0: the next).
void qzcl_fake_read_delay_polls(unsigned n);
// Held and queued asynchronous calls not completed yet.
std::size_t qzcl_fake_read_outstanding(void);

// What a metadata-tag get of target answers: the tags (name, type, integer
// value; string tags get the text "str"), or code.  A target without an
// answer is 5049.
struct qzcl_fake_tag {
    std::string name;
    qz_uint32_t type;
    qz_uint64_t value;
};
void qzcl_fake_set_tags(const std::string &target, const std::vector<qzcl_fake_tag> &tags, qz_errno_t code = 0);

// What a bounce of the connection does to the asynchronous calls in flight
// (called by the path double's bounce).
void qzcl_fake_read_bounced(struct qzcl_conn *conn);

// The read calls made so far, one line each: "READ off len", "READEXT off len",
// "READ_ASYNC off len", "READEXT_ASYNC off len", "BOUNCE", "MDTAG target".
std::vector<std::string> qzcl_fake_read_calls(void);
