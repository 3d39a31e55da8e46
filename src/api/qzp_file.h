// The file exports' calls below: the client core's open, close, read and
// write path re-declared optional (a program without the core still links
// and the call reports 5045), and the calls no layer provides yet.
#pragma once

#include "core/qzcl_core.h"
#include "core/qzcl_path.h"
#include "core/qzcl_read.h"
#include "core/qzcl_write.h"
#include "remote/qzcl_nfs3.h"
#include "remote/qzcl_nfs3_meta.h"
#include "remote/qzcl_nfs3_query.h"
#include "runtime/qz_error.h"
#include "runtime/qz_types.h"

QZ_OPTIONAL_DECL(qzcl_open_ext);
QZ_OPTIONAL_DECL(qzcl_close);
QZ_OPTIONAL_DECL(qzcl_pwrite);
QZ_OPTIONAL_DECL(qzcl_pread);
QZ_OPTIONAL_DECL(qzcl_fsync);
QZ_OPTIONAL_DECL(qzcl_ftruncate);
QZ_OPTIONAL_DECL(qzcl_alloc_fd_pages);
QZ_OPTIONAL_DECL(qzcl_free_pages);
QZ_OPTIONAL_DECL(qzcl_fss_periodic_sync_check);
QZ_OPTIONAL_DECL(qzcl_fss_periodic_sync_force);
QZ_OPTIONAL_DECL(qzcl_set_filep_error);
QZ_OPTIONAL_DECL(qzcl_comp_stats);
QZ_OPTIONAL_DECL(qzcl_find_indexof_cd);
QZ_OPTIONAL_DECL(qzcl_set_conn_max_rpcs);
QZ_OPTIONAL_DECL(qzcl_vplovi_set_job);
QZ_OPTIONAL_DECL(qzcl_mdtag_set_placement_tag_string);

// A file's active read and write statistics (remote operations).
QZ_OPTIONAL_DECL(qzcl_get_write_stats);
QZ_OPTIONAL_DECL(qzcl_get_read_stats);

#define QZP_MAX_IO 1048576u
#define QZP_IO_PAGE 32768u
