// A started client core over the fake remote layer, and helpers to open
// and close file slots the way open and close do.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/qzcl_core.h"
#include "runtime/qz_error.h"
#include "support/qz_time_fake.h"
#include "support/qzcl_nfs_fake.h"

// A null error counts as success and gives 0, so a test can compare the result with a plain code
// in either case.
inline qz_errno_t code_of(qz_err_t *e) { return e == nullptr ? 0 : qz_errno(e); }
inline std::string text_of(qz_err_t *e) { return e == nullptr ? std::string() : std::string(e->msg); }

class QzclCore : public testing::Test {
protected:
    // The fake is reset before qzcl_init, so the core starts on a fresh remote layer in each test.
    // The ASSERT ends the setup if the core does not start.
    void SetUp() override
    {
        qz_test_runtime_init();
        qzcl_fake_reset();
        qz_err_t *err = qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr);
        ASSERT_EQ(err, nullptr) << text_of(err);
    }
    void TearDown() override
    {
        // A test may have shut the core down itself; then there are no slots to walk and only the
        // runtime is stopped.
        if (qzcl->inited) {
            qzcl_fseg_itr_t itr;
            qz_mutex_lock(&qzcl->mutex);
            // File slots go back before their connections are closed, and the walk and the
            // deallocation share one hold of the core mutex.
            for (qzcl_file_t *f = qzcl_fseg_get_first(&itr); f != nullptr; f = qzcl_fseg_get_next(&itr))
                if (f->nv->state != QZCL_NV_FILE_FREE)
                    qzcl_dealloc_file_slot(f);
            qz_mutex_unlock(&qzcl->mutex);
            // An open connection is closed through the fake. One left in another state is just
            // marked free, so that it does not stand in the way of qzcl_uninit.
            for (qz_int32_t cd = 0; cd < QZCL_MAX_CONNS; cd++)
                if (qzcl->nv->conns[cd].state == QZCL_NV_CONN_OPEN)
                    qzcl_fake_disconnect(cd);
                else if (qzcl->nv->conns[cd].state != QZCL_NV_CONN_FREE)
                    qzcl->nv->conns[cd].state = QZCL_NV_CONN_FREE;
            EXPECT_EQ(qzcl_uninit(), nullptr);
        }
        qz_test_runtime_shutdown();
    }

    qz_int32_t connect(qzcl_fake_conn_params p = {})
    {
        qz_int32_t cd = qzcl_fake_connect(p);
        EXPECT_GE(cd, 0);
        return cd;
    }

    // A slot claimed and opened as an open does it.
    qzcl_file_t *open_file(qz_int32_t cd, const char *path, qz_uint32_t flags = QZCL_OF_WRITE)
    {
        // Stays null if the allocation fails, which is what the early return below tests.
        qzcl_file_t *f = nullptr;
        qz_err_t *err = qzcl_alloc_file_slot(&qzcl->conn[cd], &f, path);
        EXPECT_EQ(err, nullptr) << text_of(err);
        if (f == nullptr)
            return nullptr;
        f->nv->open_flags = flags;
        f->nv->state = QZCL_NV_FILE_OPEN;
        return f;
    }
    void close_file(qzcl_file_t *f)
    {
        // qzcl_dealloc_file_slot is called with the core mutex held, here as in TearDown.
        qz_mutex_lock(&qzcl->mutex);
        qzcl_dealloc_file_slot(f);
        qz_mutex_unlock(&qzcl->mutex);
    }
};
