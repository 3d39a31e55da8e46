// NFS program 100003 version 3 and MOUNT program 100005 version 3.
#include "qzsim_fs.h"
#include "qzsim_server.h"

namespace qzsim {

namespace {
bool_t xdr_void_arg(XDR *, void *) { return TRUE; }

procedure null_proc(const char *name)
{
    procedure p;
    p.name = name;
    p.xargs = reinterpret_cast<xdrproc_t>(xdr_void_arg);
    p.xres = reinterpret_cast<xdrproc_t>(xdr_void_arg);
    p.fn = [](call_ctx &, void *, void *) { return 0; };
    return p;
}
}  // namespace

void register_mount_procs(server &s) { s.register_proc(MOUNT_PROG, MOUNT_VERS, 0, null_proc("MOUNTPROC3_NULL")); }

void register_nfs3_procs(server &s) { s.register_proc(NFS_PROG, NFS_VERS, 0, null_proc("NFSPROC3_NULL")); }

}  // namespace qzsim
