// A client core on the in-memory appliance with HA on: connections whose
// appliance reports HA, FILE_SYNC answers (written buffers are retained at
// once), a private HA log directory and the system-log hook.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/qzcl_ha.h"
#include "platform/plat_syslog.h"
#include "support/qz_same_bytes.h"
#include "qzcl_write_test_fixture.h"

struct ha_syslog_seen {
    std::mutex mu;
    std::vector<std::pair<int, std::string>> events;
};
inline ha_syslog_seen &ha_syslog()
{
    static ha_syslog_seen s;
    return s;
}
inline void ha_syslog_hook(int priority, const char *, const char *text)
{
    std::lock_guard<std::mutex> g(ha_syslog().mu);
    ha_syslog().events.emplace_back(priority, text);
}

constexpr qz_uint32_t kHaFlags = 1u | QZCL_O_ASYNC | QZCL_O_CREAT;

class QzclHa : public QzclWrite {
protected:
    std::string root, logdir;

    void SetUp() override
    {
        char tmpl[] = "/tmp/qzcl_ha_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        logdir = root + "/log";
        qzcl_HA_set_log_dir(logdir.c_str());
        {
            std::lock_guard<std::mutex> g(ha_syslog().mu);
            ha_syslog().events.clear();
        }
        plat_syslog_set_hook(ha_syslog_hook);
        QzclWrite::SetUp();
        conn()->server_info->w[QZCL_SERVER_INFO_CAP_WORD] |= QZCL_CAP_HA;
        qzcl_fake_set_ha(true, 1);
    }
    void TearDown() override
    {
        QzclWrite::TearDown();
        plat_syslog_set_hook(nullptr);
        qzcl_HA_set_log_dir(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        (void)std::system(cmd.c_str());
    }

    std::string log_text()
    {
        std::ifstream in(logdir + "/" QZCL_HA_LOG_NAME);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool logged(const std::string &text) { return log_text().find(text) != std::string::npos; }
    const char *host() { return conn()->nv->host; }
    qzcl_ha_qzr_entry_t *entry()
    {
        qz_mutex_lock(&qzcl->ha_mutex);
        qzcl_ha_qzr_entry_t *q = qzcl_HA_get_qzr_list_entry(host());
        qz_mutex_unlock(&qzcl->ha_mutex);
        return q;
    }
    qz_uint32_t busy() { return __atomic_load_n(&entry()->busy, __ATOMIC_ACQUIRE); }
    qz_uint32_t ha_bufs(qz_int32_t dfd)
    {
        return under_lock(dfd, [](qzcl_file_t *f) { return f->ha_bufs.count; });
    }
    // Writes and waits for the answers, as a caller of the Public API: the
    // appliance answers UNSTABLE (the data waits for a COMMIT, whose size
    // makes the sync point).
    void put(qz_int32_t dfd, qz_uint64_t off, const std::string &bytes)
    {
        ASSERT_EQ(write(dfd, off, bytes), nullptr);
        poll();
    }
    // ... or FILE_SYNC: the buffers are retained until the next sync point.
    void put_stable(qz_int32_t dfd, qz_uint64_t off, const std::string &bytes)
    {
        qzcl_fake_write_answer a;
        a.stability = QZCL_FILE_SYNC;
        for (size_t calls = (bytes.size() + 8 * QZCL_PAGE_SIZE - 1) / (8 * QZCL_PAGE_SIZE); calls > 0; calls--)
            qzcl_fake_script_write(a);
        put(dfd, off, bytes);
    }
    // A first part written and synced: the sync point is its end.
    void synced(qz_int32_t dfd, const std::string &bytes)
    {
        put(dfd, 0, bytes);
        ASSERT_EQ(qzcl_fsync(dfd, 0), nullptr);
        ASSERT_EQ(file(dfd)->ha_synced_offset, bytes.size());
    }
    // The pool holds every buffer again (what close must find).
    void expect_pool_whole(qz_int32_t dfd)
    {
        poll();
        qz_mutex_lock(&qzcl->mutex);
        qzcl_file_t *f = file(dfd);
        qz_uint32_t free_n = f->pool_free.count, all = f->pool_nbufs, retained = f->ha_bufs.count,
                    written = f->written_bufs.count, pending = f->pending_bufs.count;
        qz_mutex_unlock(&qzcl->mutex);
        EXPECT_EQ(free_n + retained + written + pending, all);
    }
};
