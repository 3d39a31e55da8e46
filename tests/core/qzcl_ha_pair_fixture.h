// The whole library against the simulated appliance made one node of an
// HA pair: a connection at set-up, a base file to include from, a private
// HA log directory, and helpers for HA files and their contents.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "appliance/qzsim_client.h"
#include "appliance/qzsim_ha.h"
#include "appliance/qzsim_wire.h"
#include "core/qzcl_ha.h"
#include "core/qzcl_write.h"
#include "platform/plat_syslog.h"
#include "remote/qzcl_nfs3_meta.h"
#include "support/qzcl_core_sim.h"
#include "support/qz_same_bytes.h"

namespace ha_pair_sim {
constexpr qz_uint64_t KiB = 1024, MiB = 1024 * KiB;
constexpr qz_uint32_t kHaOpen = 1u | QZCL_O_ASYNC | QZCL_O_CREAT;

inline void no_syslog(int, const char *, const char *) {}

class HaPairSim : public qzcl_core_sim {
protected:
    // Set in the constructor so that the flag is in place before SetUp() runs.
    HaPairSim() { sim_.make_su = true; }
    std::string root;
    std::string base_bytes;

    void on_server(qzsim::server &s) override { qzsim::enable_ha_pair(s); }
    void SetUp() override
    {
        // mkdtemp() writes the unique name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/qzcl_ha_pair_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // The log directory and the syslog hook are set before connect(), so messages logged while
        // connecting already go through them.
        qzcl_HA_set_log_dir((root + "/log").c_str());
        plat_syslog_set_hook(no_syslog);
        qzcl_core_sim::SetUp();
        connect(60);
        base_bytes = seeded_bytes(MiB, 9);
        make_file("base", base_bytes);
    }
    void TearDown() override
    {
        // The base class tears down first, while the log directory and the hook are still in
        // place; the directory is removed last.
        qzcl_core_sim::TearDown();
        plat_syslog_set_hook(nullptr);
        qzcl_HA_set_log_dir(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        (void)std::system(cmd.c_str());
    }
    // The pair answers every WRITE FILE_SYNC (retained by the core until a
    // sync point), or as asked (UNSTABLE, kept until a COMMIT).
    void stable_writes(bool on)
    {
        // Starts from a default ha_pair, so each call passes the default for every setting but
        // this one.
        qzsim::ha_pair p;
        p.stable_writes = on;
        qzsim::enable_ha_pair(*srv_, p);
    }
    std::string log_text()
    {
        // Reads the whole log afresh on each call, and gives an empty string if the file cannot be
        // opened. The text builds up over a test, so logged() also matches lines from earlier
        // steps.
        std::ifstream in(root + "/log/" QZCL_HA_LOG_NAME);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool logged(const std::string &text) { return log_text().find(text) != std::string::npos; }
    qz_int32_t open_ha(const char *path)
    {
        qz_int32_t dfd = -1;
        qz_err_t *err = qzcl_open(cd_, path, kHaOpen, 0644, 0, &dfd);
        EXPECT_EQ(err, nullptr) << qz_errstr(err);
        EXPECT_TRUE(file(dfd)->ha_enabled) << "the pair makes the file an HA file";
        return dfd;
    }
    static qzcl_file_t *file(qz_int32_t dfd) { return qzcl_fseg_get_file(dfd, nullptr); }
    // Written in 256 KiB calls, as an application writes a stream.
    void put(qz_int32_t dfd, qz_uint64_t off, const std::string &bytes)
    {
        // substr() shortens the last piece: 1536 KiB goes out as six full calls, 96 KiB + 1000
        // bytes as a single short one.
        for (size_t at = 0; at < bytes.size(); at += 256 * KiB) {
            qz_err_t *err = write(dfd, off + at, bytes.substr(at, 256 * KiB));
            // A failed ASSERT leaves only put(); the calling test runs on, with the failure
            // recorded.
            ASSERT_EQ(err, nullptr) << qz_errstr(err) << "\n" << log_text();
        }
        // Waits for the outstanding calls but asks for no fsync, so data answered UNSTABLE can
        // still be uncommitted when a test starts a failover.
        ASSERT_EQ(qzcl_wait_all_rpcs(file(dfd)), nullptr);
    }
    qz_err_t *include(qz_int32_t base, qz_int32_t target, qz_uint64_t at, qz_uint64_t from, qz_uint64_t len)
    {
        // One extent: `from` is an offset in the base file, `at` the offset in the target where
        // those bytes land.
        qzp_extent e[1] = {{from, len}};
        qz_uint64_t did = 0;
        qz_err_t *err = qzcl_include(base, target, at, 0, 1, e, 0, 0, &did);
        // The length is checked only on success; an error goes back to the caller to judge.
        EXPECT_TRUE(err != nullptr || did == len) << did;
        return err;
    }
    // Every buffer of the file's pool is free or accounted for.
    void expect_pool_whole(qz_int32_t dfd)
    {
        // The counts are read under one lock, since a buffer moving between lists midway would
        // spoil the sum.
        qz_mutex_lock(&qzcl->mutex);
        qzcl_file_t *f = file(dfd);
        qz_uint32_t free_n = f->pool_free.count, all = f->pool_nbufs, retained = f->ha_bufs.count,
                    written = f->written_bufs.count, pending = f->pending_bufs.count;
        qz_mutex_unlock(&qzcl->mutex);
        // A lost buffer makes the sum too small, one counted on two lists makes it too large.
        EXPECT_EQ(free_n + retained + written + pending, all);
    }
    // What the appliance holds for su1/name, read back over the network
    // by the appliance's own test client (LOOKUPs from the export, READs).
    std::string held(const std::string &name)
    {
        std::uint8_t root_fh[qzsim::FH_SIZE];
        {
            // The inner block drops the namespace lock before the network calls start.
            qzsim::fs &f = srv_->namespace_();
            std::lock_guard<std::mutex> g(f.mu);
            f.make_fh(*f.get(f.export_id), root_fh);
        }
        qzsim::rpc_client cl;
        EXPECT_TRUE(cl.connect(srv_->port()));
        cl.set_cred(0, 0, "qzsim-test");
        std::vector<char> fh(root_fh, root_fh + sizeof root_fh);
        // Each round looks one name up in the directory `fh` stands for, then puts the result in
        // `fh`: the export, su1, then the file.
        for (std::string part : {std::string("su1"), name}) {
            diropargs3 la{};
            la.dir.data.data_len = static_cast<u_int>(fh.size());
            la.dir.data.data_val = fh.data();
            la.name = part.data();
            LOOKUP3res lr{};
            const bool ok = cl.call(3, qzsim::xp(xdr_diropargs3), &la, qzsim::xp(xdr_LOOKUP3res), &lr).stat ==
                                RPC_SUCCESS &&
                            lr.status == 0;
            EXPECT_TRUE(ok) << "LOOKUP " << part;
            if (ok) {
                const nfs_fh3 &h = lr.LOOKUP3res_u.resok.object;
                // Copied out because xdr_free() below releases the decoded handle.
                fh.assign(h.data.data_val, h.data.data_val + h.data.data_len);
            }
            xdr_free(qzsim::xp(xdr_LOOKUP3res), reinterpret_cast<char *>(&lr));
            if (!ok)
                return {};
        }
        std::string out;
        for (;;) {
            READ3args ra{};
            ra.file.data.data_len = static_cast<u_int>(fh.size());
            ra.file.data.data_val = fh.data();
            // Continues from what has arrived, so short answers are fine. A file of 1932 KiB +
            // 1000 bytes takes at least two READs, the second at 1048576 if the first is full.
            ra.offset = out.size();
            ra.count = 1u << 20;
            READ3res rr{};
            const bool ok =
                cl.call(6, qzsim::xp(xdr_READ3args), &ra, qzsim::xp(xdr_READ3res), &rr).stat == RPC_SUCCESS &&
                rr.status == 0;
            EXPECT_TRUE(ok) << "READ at " << out.size();
            bool end = !ok;
            if (ok) {
                const READ3resok &r = rr.READ3res_u.resok;
                out.append(r.data.data_val, r.data.data_len);
                // An empty answer without eof also ends the loop, which would otherwise repeat the
                // same offset forever.
                end = r.eof || r.data.data_len == 0;
            }
            xdr_free(qzsim::xp(xdr_READ3res), reinterpret_cast<char *>(&rr));
            if (end)
                break;
        }
        return out;
    }
};

} // namespace ha_pair_sim
