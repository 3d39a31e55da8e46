// The appliance's port mapper (program 100000 version 2): GETPORT tells
// where its NFS and MOUNT programs are reached.
#pragma once

namespace qzsim {

class server;

constexpr unsigned PMAP_PROG = 100000;
constexpr unsigned PMAP_VERS = 2;
// Where a Fibre-Channel circuit reaches NFS and MOUNT (and 111 the port
// mapper itself).
constexpr unsigned QFC_NFS_PORT = 2049;

void register_pmap_procs(server &s);

}  // namespace qzsim
