// The entry points of the exported interface in the order loaders that
// bind the library at run time expect them. Slots of exports not in this
// build, and the two reserved ones, are null.
#include "api/qzp_plugin_table.h"

#include "api/qzp_plugin.h"
#include "api/qzp_precert.h"
#include "stravo.h"

namespace {
// Stores functions with different signatures in one pointer type. The conversion can be undone,
// but the pointer must be cast back to the function's real type before a call; calling it as
// void(void) is undefined. Taking the address also ties each slot to a real symbol, so a function
// that is declared but not defined fails at link time and doesn't turn into an empty slot. The
// macro is undefined after the table because its one-letter name would clash easily.
#define E(f) reinterpret_cast<void (*)(void)>(&f)
// A loader finds a function by position alone, so the order is the contract: slot n sits at index
// n - 1, and qzp_connect_with_config, slot 90, is at index 89. Inserting or removing a line would
// shift every later slot and make existing callers reach the wrong function with the wrong
// arguments. New entries therefore belong at the end, and a dropped one has to leave a null
// behind. Slots 158 and 161 are null here, and a caller must not call through them.
const qzp_d4_table_t g_table = {1, {
    E(qzp_errstr), // 1
    E(qzp_get_version), // 2
    E(qzp_init), // 3
    E(qzp_fips_mode_set), // 4
    E(qzp_shutdown), // 5
    E(qzp_instance_create), // 6
    E(qzp_instance_destroy), // 7
    E(qzp_log_init), // 8
    E(qzp_event_init), // 9
    E(qzp_exception_init), // 10
    E(qzp_connect_with_user_pwd), // 11
    E(qzp_disconnect), // 12
    E(qzp_create_storage_unit), // 13
    E(qzp_rename_storage_unit), // 14
    E(qzp_delete_storage_unit), // 15
    E(qzp_get_storage_units_list), // 16
    E(qzp_get_storage_unit_info), // 17
    E(qzp_get_storage_unit_stream_counts), // 18
    E(qzp_get_stream_counts), // 19
    E(qzp_get_system_info), // 20
    E(qzp_qzos_compatible), // 21
    E(qzp_log_to_qzos), // 22
    E(qzp_gethostname), // 23
    E(qzp_open_file), // 24
    E(qzp_close_file), // 25
    E(qzp_read), // 26
    E(qzp_get_active_write_stats), // 27
    E(qzp_write), // 28
    E(qzp_access), // 29
    E(qzp_utime), // 30
    E(qzp_chmod), // 31
    E(qzp_fchmod), // 32
    E(qzp_fstat), // 33
    E(qzp_fstat64), // 34
    E(qzp_stat), // 35
    E(qzp_stat64), // 36
    E(qzp_ext_fstat), // 37
    E(qzp_statfs), // 38
    E(qzp_statfs_su), // 39
    E(qzp_fsync), // 40
    E(qzp_ftruncate), // 41
    E(qzp_ext_lstat), // 42
    E(qzp_unlink), // 43
    E(qzp_rename), // 44
    E(qzp_link), // 45
    E(qzp_mkdir), // 46
    E(qzp_rmdir), // 47
    E(qzp_rmdir_rf), // 48
    E(qzp_rmdir_rf_start), // 49
    E(qzp_rmdir_rf_status), // 50
    E(qzp_open_dir), // 51
    E(qzp_close_dir), // 52
    E(qzp_readdir), // 53
    E(qzp_rewinddir), // 54
    E(qzp_telldir), // 55
    E(qzp_seekdir), // 56
    E(qzp_comp_stat), // 57
    E(qzp_filecopy_start), // 58
    E(qzp_filecopy_region_start), // 59
    E(qzp_filecopy_stop), // 60
    E(qzp_filecopy_status), // 61
    E(qzp_get_filecopy_stats), // 62
    E(qzp_filecopy_synth_info), // 63
    E(qzp_filecopy_record_replica), // 64
    E(qzp_set_base_file), // 65
    E(qzp_clone), // 66
    E(qzp_clone_start), // 67
    E(qzp_clone_status), // 68
    E(qzp_synthesize_file), // 69
    E(qzp_checksum_file), // 70
    E(qzp_checksum_alloc), // 71
    E(qzp_checksum_init), // 72
    E(qzp_checksum_update), // 73
    E(qzp_checksum_combine), // 74
    E(qzp_checksum_final), // 75
    E(qzp_checksum_free), // 76
    E(qzp_checksum_buf), // 77
    E(qzpi_connect_with_user_pwd), // 78
    E(qzp_get_error_info), // 79
    E(qzp_snapshot_create), // 80
    E(qzp_snapshot_expire), // 81
    E(qzp_snapshot_rename), // 82
    E(qzp_snapshot_list), // 83
    E(qzp_get_qfc_server_name), // 84
    E(qzp_open_remote_file), // 85
    E(qzp_unlink_remote_file), // 86
    E(qzp_get_active_read_stats), // 87
    E(qzp_get_capability), // 88
    E(qzp_reconnect_cancel), // 89
    E(qzp_connect_with_config), // 90
    E(qzp_get_token), // 91
    E(qzp_extend_token), // 92
    E(qzp_diff_start), // 93
    E(qzp_diff_status), // 94
    E(qzp_diff_stop), // 95
    E(qzp_set_params), // 96
    E(qzp_get_params), // 97
    E(qzp_thread_config), // 98
    E(qzp_set_retention_time), // 99
    E(qzp_sd_free), // 100
    E(qzp_set_sd), // 101
    E(qzp_get_sd), // 102
    E(qzp_get_file_xattr), // 103
    E(qzp_set_file_xattr), // 104
    E(qzp_delete_file_xattr), // 105
    E(qzp_generate_xattr_value), // 106
    E(qzp_get_ha_info), // 107
    E(qzpi_failover_qzr), // 108
    E(qzp_fchown), // 109
    E(qzp_symlink), // 110
    E(qzp_lstat), // 111
    E(qzp_lstat64), // 112
    E(qzp_readlink), // 113
    E(qzp_mark_for_tier_movement), // 114
    E(qzp_get_file_storage_tier_location), // 115
    E(qzp_cloud_storage_details), // 116
    E(qzp_select_file_for_data_movement), // 117
    E(qzp_move_to_tier_start), // 118
    E(qzp_move_to_tier_stop), // 119
    E(qzp_move_to_tier_status), // 120
    E(qzp_clone_with_flags), // 121
    E(qzp_get_file_segment_type), // 122
    E(qzpi_connect), // 123
    E(qzp_open_file_ext), // 124
    E(qzp_ext_setattr), // 125
    E(qzp_access_ext), // 126
    E(qzp_get_file_xattr_by_pathname), // 127
    E(qzp_set_file_xattr_by_pathname), // 128
    E(qzp_get_file_location), // 129
    E(qzp_mdtag_set), // 130
    E(qzp_mdtag_get), // 131
    E(qzp_mdtag_list), // 132
    E(qzp_mdtag_remove), // 133
    E(qzpi_get_server_property), // 134
    E(qzpi_ksv_resolve_filename), // 135
    E(qzpi_get_su_property), // 136
    E(qzp_get_file_stream_info), // 137
    E(qzp_get_physical_connections), // 138
    E(qzpi_filecopy_status_no_cache), // 139
    E(qzpi_filecopy_status_no_wait), // 140
    E(qzpi_fastcopy), // 141
    E(qzpi_is_qfc_target_hostname), // 142
    E(qzpi_qfc_sio_tgt_register), // 143
    E(qzpi_remote_fileop), // 144
    E(qzpi_imagesetop), // 145
    E(qzpi_get_event), // 146
    E(qzpi_set_max_connections), // 147
    E(qzpi_get_lsu_replication_prop), // 148
    E(qzpi_test_point), // 149
    E(qzpi_get_registry_value), // 150
    E(qzpi_profile_names), // 151
    E(qzpi_download_client_lib), // 152
    E(qzp_get_retention_info), // 153
    E(qzp_set_retention_time_ext), // 154
    E(qzp_get_retention_time_ext), // 155
    E(qzpi_get_internal_state), // 156
    E(qzpi_set_internal_state), // 157
    nullptr, // 158 reserved
    E(qzpi_is_conn_host_qznrs), // 159
    E(qzpi_set_max_open_file_limit), // 160
    nullptr, // 161 reserved
    E(qzpi_free), // 162
    E(qzpi_test_point_add), // 163
    E(qzpi_test_point_remove), // 164
    E(qzpi_test_point_restore), // 165
    E(qzpi_test_point_is_set), // 166
    E(qzpi_test_point_will_hit), // 167
    E(qzpi_test_point_was_hit), // 168
    E(qzpi_test_point_set_rpc_data), // 169
    E(qzp_generic_api), // 170
    E(qzpi_crypt_sha512), // 171
    E(qzpi_qz_ksv_generate_enc_key), // 172
    E(qzpi_get_digestbyname), // 173
    E(qzp_get_filecopy_stats_ext), // 174
}};
#undef E
}  // namespace

// Parallel to g_table: the name at an index belongs to the function at the same index, so both
// lists must change together. Nothing ties them at compile time, and a swap in one would give
// wrong names without an error. The size is fixed by QZP_D4_ENTRIES: an extra name won't compile,
// while a missing one leaves a null pointer at the end that a reader printing names would trip
// over. Indexes 157 and 160 hold "reserved", matching the null slots 158 and 161. The extern
// declaration in the header gives this const array external linkage; without it the array would be
// private to this source.
const char *const qzp_d4_names[QZP_D4_ENTRIES] = {
    "qzp_errstr",
    "qzp_get_version",
    "qzp_init",
    "qzp_fips_mode_set",
    "qzp_shutdown",
    "qzp_instance_create",
    "qzp_instance_destroy",
    "qzp_log_init",
    "qzp_event_init",
    "qzp_exception_init",
    "qzp_connect_with_user_pwd",
    "qzp_disconnect",
    "qzp_create_storage_unit",
    "qzp_rename_storage_unit",
    "qzp_delete_storage_unit",
    "qzp_get_storage_units_list",
    "qzp_get_storage_unit_info",
    "qzp_get_storage_unit_stream_counts",
    "qzp_get_stream_counts",
    "qzp_get_system_info",
    "qzp_qzos_compatible",
    "qzp_log_to_qzos",
    "qzp_gethostname",
    "qzp_open_file",
    "qzp_close_file",
    "qzp_read",
    "qzp_get_active_write_stats",
    "qzp_write",
    "qzp_access",
    "qzp_utime",
    "qzp_chmod",
    "qzp_fchmod",
    "qzp_fstat",
    "qzp_fstat64",
    "qzp_stat",
    "qzp_stat64",
    "qzp_ext_fstat",
    "qzp_statfs",
    "qzp_statfs_su",
    "qzp_fsync",
    "qzp_ftruncate",
    "qzp_ext_lstat",
    "qzp_unlink",
    "qzp_rename",
    "qzp_link",
    "qzp_mkdir",
    "qzp_rmdir",
    "qzp_rmdir_rf",
    "qzp_rmdir_rf_start",
    "qzp_rmdir_rf_status",
    "qzp_open_dir",
    "qzp_close_dir",
    "qzp_readdir",
    "qzp_rewinddir",
    "qzp_telldir",
    "qzp_seekdir",
    "qzp_comp_stat",
    "qzp_filecopy_start",
    "qzp_filecopy_region_start",
    "qzp_filecopy_stop",
    "qzp_filecopy_status",
    "qzp_get_filecopy_stats",
    "qzp_filecopy_synth_info",
    "qzp_filecopy_record_replica",
    "qzp_set_base_file",
    "qzp_clone",
    "qzp_clone_start",
    "qzp_clone_status",
    "qzp_synthesize_file",
    "qzp_checksum_file",
    "qzp_checksum_alloc",
    "qzp_checksum_init",
    "qzp_checksum_update",
    "qzp_checksum_combine",
    "qzp_checksum_final",
    "qzp_checksum_free",
    "qzp_checksum_buf",
    "qzpi_connect_with_user_pwd",
    "qzp_get_error_info",
    "qzp_snapshot_create",
    "qzp_snapshot_expire",
    "qzp_snapshot_rename",
    "qzp_snapshot_list",
    "qzp_get_qfc_server_name",
    "qzp_open_remote_file",
    "qzp_unlink_remote_file",
    "qzp_get_active_read_stats",
    "qzp_get_capability",
    "qzp_reconnect_cancel",
    "qzp_connect_with_config",
    "qzp_get_token",
    "qzp_extend_token",
    "qzp_diff_start",
    "qzp_diff_status",
    "qzp_diff_stop",
    "qzp_set_params",
    "qzp_get_params",
    "qzp_thread_config",
    "qzp_set_retention_time",
    "qzp_sd_free",
    "qzp_set_sd",
    "qzp_get_sd",
    "qzp_get_file_xattr",
    "qzp_set_file_xattr",
    "qzp_delete_file_xattr",
    "qzp_generate_xattr_value",
    "qzp_get_ha_info",
    "qzpi_failover_qzr",
    "qzp_fchown",
    "qzp_symlink",
    "qzp_lstat",
    "qzp_lstat64",
    "qzp_readlink",
    "qzp_mark_for_tier_movement",
    "qzp_get_file_storage_tier_location",
    "qzp_cloud_storage_details",
    "qzp_select_file_for_data_movement",
    "qzp_move_to_tier_start",
    "qzp_move_to_tier_stop",
    "qzp_move_to_tier_status",
    "qzp_clone_with_flags",
    "qzp_get_file_segment_type",
    "qzpi_connect",
    "qzp_open_file_ext",
    "qzp_ext_setattr",
    "qzp_access_ext",
    "qzp_get_file_xattr_by_pathname",
    "qzp_set_file_xattr_by_pathname",
    "qzp_get_file_location",
    "qzp_mdtag_set",
    "qzp_mdtag_get",
    "qzp_mdtag_list",
    "qzp_mdtag_remove",
    "qzpi_get_server_property",
    "qzpi_ksv_resolve_filename",
    "qzpi_get_su_property",
    "qzp_get_file_stream_info",
    "qzp_get_physical_connections",
    "qzpi_filecopy_status_no_cache",
    "qzpi_filecopy_status_no_wait",
    "qzpi_fastcopy",
    "qzpi_is_qfc_target_hostname",
    "qzpi_qfc_sio_tgt_register",
    "qzpi_remote_fileop",
    "qzpi_imagesetop",
    "qzpi_get_event",
    "qzpi_set_max_connections",
    "qzpi_get_lsu_replication_prop",
    "qzpi_test_point",
    "qzpi_get_registry_value",
    "qzpi_profile_names",
    "qzpi_download_client_lib",
    "qzp_get_retention_info",
    "qzp_set_retention_time_ext",
    "qzp_get_retention_time_ext",
    "qzpi_get_internal_state",
    "qzpi_set_internal_state",
    "reserved",
    "qzpi_is_conn_host_qznrs",
    "qzpi_set_max_open_file_limit",
    "reserved",
    "qzpi_free",
    "qzpi_test_point_add",
    "qzpi_test_point_remove",
    "qzpi_test_point_restore",
    "qzpi_test_point_is_set",
    "qzpi_test_point_will_hit",
    "qzpi_test_point_was_hit",
    "qzpi_test_point_set_rpc_data",
    "qzp_generic_api",
    "qzpi_crypt_sha512",
    "qzpi_qz_ksv_generate_enc_key",
    "qzpi_get_digestbyname",
    "qzp_get_filecopy_stats_ext",
};

// The one symbol a run-time loader has to look up by name; the other functions are then reached
// through the table. C linkage keeps the name unmangled so that such a lookup can find it. The
// second argument is accepted and ignored. On success the table and platform pointers refer to
// static data in the library: the caller must not free them, and they stop being valid when the
// library is unloaded. The library is not initialised here; that remains a separate call, for
// instance to qzp_init through slot 3.
extern "C" QZP_EXPORT int _qz_d4_init(int a, int /*b*/, qzp_version_t *version, const qzp_d4_table_t **table,
                                      const char **platform)
{
    // All arguments are tested before any result is written, so a refused call leaves version and
    // platform as the caller had them. A zero first argument is refused just like a null pointer.
    if (a == 0 || version == nullptr || table == nullptr || platform == nullptr) {
        // The table pointer is the one output that is changed on failure. A caller that ignores
        // the return code then finds null and not a leftover value. The test is needed because
        // table itself may be the null argument: with platform null and table valid, *table
        // becomes null and 5008 is returned; with table null, just the code is returned.
        if (table != nullptr)
            *table = nullptr;
        // A bare number and not an error object, so the caller has nothing to release and needs no
        // other library function to read it. It is the code that the scale-out connect also uses
        // for invalid parameters.
        return 5008;
    }
    // Filled in the caller's own structure, unlike the other two results, which are pointers into
    // the library. From here on nothing can fail, so the three results are set together.
    _qzp_fill_version(version);
    *platform = "windows\\Win32";
    *table = &g_table;
    // Zero tells the caller that all three results are set and that the table may be used.
    return 0;
}
