// Remote calls this stream makes through the remote operations' wrappers,
// re-declared weak and hidden with the type their own headers give them:
// the stream's unit tests meet them in a double, and a call whose provider
// is absent reports 5045 through QZ_CALL_OPTIONAL.  The call engine itself
// (qzcl_do_nfs_proc, qzcl_nfs_redirect_from_dispatch) is called plainly.
#pragma once

#include "dedup/marker/qz_marker.h"
#include "proto/ksv_common.h"
#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_nfs3_dedup.h"
#include "remote/qzcl_nfs3_files.h"
#include "remote/qzcl_remote_ops.h"

QZ_OPTIONAL_DECL(qzcl_nfs_getmarkerinfo);
QZ_OPTIONAL_DECL(qzcl_nfs_send_marker_stats);
QZ_OPTIONAL_DECL(qzcl_nfs_include);
QZ_OPTIONAL_DECL(qzcl_nfs_getattr);
QZ_OPTIONAL_DECL(qzcl_nfs_bounce_connection);
QZ_OPTIONAL_DECL(qzcl_vplovi_set_job);
