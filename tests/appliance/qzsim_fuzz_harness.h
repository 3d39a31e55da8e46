// Arbitrary bytes as a call to the simulated appliance, for the libFuzzer
// target and its bounded run in the test suite.
//
// Input layout: byte 0 selects what the rest is.
//   bit 7 set: the rest is a whole call record (header included);
//   else: the rest is the argument of procedure (byte 0 & 0x3f) modulo the
//         number of procedures, behind a well-formed call header; with
//         bit 6 set, the export root's handle comes first, so that the
//         handle-taking procedures get past their handle.
#pragma once

#include "appliance/qzsim_server.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qzsim {

class fuzz_target {
  public:
    fuzz_target();
    // False when the reply is malformed (a server fault); a crash or a
    // sanitizer report is the other way to fail.
    bool run(const std::uint8_t *data, std::size_t size);
    std::size_t procedure_count() const { return procs_.size(); }

  private:
    server srv_;
    std::vector<server::proc_id> procs_;
    std::vector<char> root_fh_;  // the export root's handle, XDR-encoded
    std::uint32_t xid_ = 1;
};

}  // namespace qzsim
