// The qzsim program's call log file: one line per call, rotated by size
// ("calls.log" -> "calls.log.1" ... up to a number of old files), so that a
// long run keeps a bounded amount of disk.
#pragma once

#include "appliance/qzsim_proc.h"

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

namespace qzsim {

class rotating_log {
  public:
    // False when the file cannot be opened for appending.
    bool open(const std::string &path, std::uint64_t max_bytes, int keep);
    void write(const std::string &line);
    bool is_open() const { return out_.is_open(); }

  private:
    void rotate();
    std::mutex mu_;
    std::ofstream out_;
    std::string path_;
    std::uint64_t max_ = 0, size_ = 0;
    int keep_ = 3;
};

// A call as one line of the log: time, connection, node, program,
// procedure, name, status, uid and the argument summary.
std::string call_line(const call_record &r);

}  // namespace qzsim
