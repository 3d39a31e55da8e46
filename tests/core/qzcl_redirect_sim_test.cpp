// On the whole library: the client core registers its side of the remote
// layer's operations table (and with it the login layer's) at start-up and
// withdraws it at shutdown.
#include <gtest/gtest.h>

#include "auth/qzcl_auth_ops.h"
#include "core/qzcl_path.h"
#include "remote/qzcl_remote_ops.h"
#include "support/qz_time_fake.h"

TEST(QzclRemoteOpsCore, RegisteredWhileTheCoreRuns)
{
    qz_test_runtime_init();
    EXPECT_EQ(qzcl_remote_core_ops(), nullptr);
    ASSERT_EQ(qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr), nullptr);
    const qzcl_remote_core_ops_t *ops = qzcl_remote_core_ops();
    ASSERT_NE(ops, nullptr);
    EXPECT_EQ(ops->magic, QZCL_REMOTE_CORE_OPS_MAGIC);
    EXPECT_NE(qzcl_auth_ops(), nullptr);
    // Slots and pins are the core's own: a closed slot cannot be pinned.
    qzcl_conn *c = nullptr;
    qz_err_t *err = ops->get_conn(5, &c);
    EXPECT_EQ(qz_errno(err), QZ_ERR_INVALID_ARG);
    EXPECT_EQ(qz_errno(ops->get_conn(-1, &c)), QZ_ERR_OVERFLOW);
    // The feature word the login reads is not the sticky-error switch.
    qz_uint32_t *w = ops->conn_features(&qzcl->conn[3]);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w, &qzcl->conn[3].features);
    EXPECT_EQ(w, qzcl_conn_features_word(&qzcl->conn[3]));
    ops->global_lock();
    ops->global_unlock();
    ops->ssl_ctx_lock();
    ops->ssl_ctx_unlock();
    // Where the object lives: the current file's locations, else the slot's.
    qz_safe_strncpy(qzcl->conn[3].md_loc.host, "md-node", sizeof qzcl->conn[3].md_loc.host);
    qzcl_location_t md{}, data{};
    ops->object_locations(&qzcl->conn[3], &md, &data);
    EXPECT_STREQ(md.host, "md-node");
    EXPECT_EQ(ops->resolve_current_file(&qzcl->conn[3]), nullptr);
    EXPECT_EQ(ops->recover_stravo(&qzcl->conn[3]), nullptr);
    EXPECT_NE(ops->ha_recovery, nullptr);
    EXPECT_NE(ops->ha_insert, nullptr);
    ASSERT_EQ(qzcl_uninit(), nullptr);
    EXPECT_EQ(qzcl_remote_core_ops(), nullptr);
    qz_test_runtime_shutdown();
}
