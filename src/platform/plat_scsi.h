// SCSI pass-through to SCSI generic devices ("/dev/sgN").
//
// One operations table: the SG_IO back end by default, a scripted double in
// tests.  The table reports what the kernel reported (errno, SCSI, host and
// driver status, residue, sense); what those mean is decided above.
#pragma once

#include <cstddef>

#include "runtime/qz_types.h"

#define PLAT_SCSI_NAME_MAX 32   // with the terminator
#define PLAT_SCSI_SENSE_MAX 18
#define PLAT_SCSI_CDB_MAX 16

enum { PLAT_SCSI_DIR_IN = 1, PLAT_SCSI_DIR_OUT = 2 };

// One device of the listing, as the system describes it.
typedef struct plat_scsi_dev_info {
    char name[PLAT_SCSI_NAME_MAX];   // "/dev/sgN"
    int host, channel, target, lun;  // -1 when unknown
    int type;                        // peripheral device type, -1 when unknown
    char vendor[9];                  // as listed, trailing newline removed
    char model[17];
} plat_scsi_dev_info_t;

// One command and what became of it.
typedef struct plat_scsi_io {
    // in
    const qz_uint8_t *cdb;
    unsigned cdb_len;
    int dir;              // PLAT_SCSI_DIR_IN or PLAT_SCSI_DIR_OUT
    void *buf;
    unsigned len;
    unsigned timeout_ms;
    // out
    int sys_errno;        // 0 when the call itself succeeded
    unsigned scsi_status; // status byte (0x02 check condition)
    unsigned host_status;
    unsigned driver_status;
    int resid;            // bytes asked for but not transferred
    qz_uint8_t sense[PLAT_SCSI_SENSE_MAX];
    unsigned sense_len;   // sense bytes written, at most PLAT_SCSI_SENSE_MAX
} plat_scsi_io_t;

// Called per listed device; non-zero stops the listing.
typedef int (*plat_scsi_enum_fn_t)(void *arg, const plat_scsi_dev_info_t *info);

typedef struct plat_scsi_ops {
    // Lists the devices in numeric order: 0, or an errno.
    int (*enumerate)(void *ctx, plat_scsi_enum_fn_t fn, void *arg);
    // A handle (>= 0), or -errno.  Only names plat_scsi_name_valid accepts.
    int (*open)(void *ctx, const char *name);
    void (*close)(void *ctx, int handle);
    // Runs one command; its outcome is in `io` (sys_errno for a failed call).
    void (*execute)(void *ctx, int handle, plat_scsi_io_t *io);
    void *ctx;
} plat_scsi_ops_t;

// Null puts the SG_IO back end back.  Kept by pointer.
void plat_scsi_set_ops(const plat_scsi_ops_t *ops);
const plat_scsi_ops_t *plat_scsi_get_ops(void);
// The SG_IO back end itself.
const plat_scsi_ops_t *plat_scsi_sgio_ops(void);

// Directory the SG_IO back end lists (null: "/sys/class/scsi_generic").
// The text is copied.
void plat_scsi_set_sysfs_root(const char *root);

// Exactly "/dev/sg" followed by one or more digits, at most 31 characters.
bool plat_scsi_name_valid(const char *name);
