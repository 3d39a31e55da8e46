// GETPORT of the appliance's port mapper. A connection over TCP reached the
// node's port, which serves NFS and MOUNT both; a Fibre-Channel circuit
// logged in for 111 is told 2049, the circuit port of NFS and MOUNT.
#include "appliance/qzsim_pmap.h"

#include "appliance/qzsim_server.h"
#include "appliance/qzsim_transport.h"

#include <netinet/in.h>
#include <rpc/pmap_prot.h>

#include <string>

namespace qzsim {

namespace {

bool_t xdr_port_result(XDR *x, u_int *port) { return xdr_u_int(x, port); }

int pmap_getport(call_ctx &c, struct pmap *a, u_int *port)
{
    c.arg("prog", std::to_string(a->pm_prog));
    c.arg("vers", std::to_string(a->pm_vers));
    c.arg("prot", std::to_string(a->pm_prot));
    *port = 0;
    const bool served = (a->pm_prog == NFS_PROG && a->pm_vers == NFS_VERS) ||
                        (a->pm_prog == MOUNT_PROG && a->pm_vers == MOUNT_VERS);
    if (!served || a->pm_prot != IPPROTO_TCP)
        return 0;  // not registered: port 0, as a port mapper answers
    if (c.conn != nullptr && c.conn->tr.ops == &mem_transport_ops)
        *port = QFC_NFS_PORT;
    else
        *port = c.conn != nullptr ? c.srv->node(c.conn->node).port : c.srv->port();
    return 0;
}

}  // namespace

void register_pmap_procs(server &s)
{
    s.register_proc(PMAP_PROG, PMAP_VERS, 0, null_proc("PMAPPROC_NULL"));
    s.register_proc(PMAP_PROG, PMAP_VERS, 3,
                    make<struct pmap, u_int>("PMAPPROC_GETPORT", xdr_pmap, xdr_port_result, pmap_getport));
}

}  // namespace qzsim
