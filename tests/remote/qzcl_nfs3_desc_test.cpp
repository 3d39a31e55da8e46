// The client description, the job log, the parameter block, polling and
// teardown against the simulated appliance.
#include <unistd.h>

#include <cstring>

#include "remote/qzcl_conn_fixture.h"
#include "rpc/clnt_async.h"

namespace {

// Opens the transport on slot 0 directly, with no login or mount, and runs the client's reporting,
// parameter, polling and teardown functions on it. What a login would have filled in, such as the
// version and the capability record, is set by hand. Client descriptions and job lines are one-way
// calls, so a test must call sync() before it reads what the appliance has collected.
class DescTest : public ConnTest {
protected:
    void SetUp() override
    {
        ConnTest::SetUp();
        ASSERT_EQ(qzcl_nfs_open_tcp(kHost, 0, 60, &nc(), 0, 0, nullptr, nullptr), nullptr);
        // No login negotiated a version here, so the tests begin from this value and override it
        // where it matters.
        nc().qzr_max_version = 60;
    }
    // One-way calls are in once a later call on the same connection is answered.
    void sync()
    {
        qzcl_system_info_t info{};
        // A failed ASSERT leaves sync() alone; the calling test runs on.
        ASSERT_EQ(qzcl_nfs_get_system_info(handle(), &info, 0), nullptr);
    }
};

}  // namespace

TEST_F(DescTest, the_description_names_transport_and_record_version_by_the_appliance)
{
    struct row {
        qz_uint32_t version;
        const char *os;
        qz_uint32_t desc_version;
    } rows[] = {{36, "Orvalta OS 7.2.0.1", 1}, {37, "Orvalta OS 7.2.0.1", 2}, {37, "Orvalta OS 7.1.9", 1},
                {38, "Orvalta OS 7.1.9", 2}};
    // Zeroed and put on the slot by hand, with 0x10 set so that the description reports the stream
    // feature.
    nc().caps = static_cast<qzcl_caps_t *>(calloc(1, sizeof(qzcl_caps_t)));
    nc().caps->cap_flags = 0x10;
    for (const row &r : rows) {
        SCOPED_TRACE(r.version);
        qzsim::connect_settings cs;
        cs.os_version = r.os;
        // The system version has to be in place before the description is sent, as it helps to
        // choose the record.
        qzsim::set_connect_settings(*srv, cs);
        nc().qzr_max_version = r.version;
        qzcl_send_clientinfo(0, "1.2.3.4-test", nullptr);
        sync();
        auto infos = qzsim::client_infos(*srv);
        // Stops before back() is called on an empty list.
        ASSERT_FALSE(infos.empty());
        const auto &i = infos.back();
        EXPECT_EQ(i.desc_version, r.desc_version);
        EXPECT_EQ(i.transport, 1u);
        EXPECT_EQ(i.stream_feature, 1u);
        EXPECT_EQ(i.tls_on, 0u);
        EXPECT_EQ(i.lib_version, "1.2.3.4-test");
        // A null application text is replaced by this fixed one; a given text, as at the end of
        // the test, goes through unchanged.
        EXPECT_EQ(i.app_version, "App Version Unknown");
        EXPECT_GT(i.mem_size, 0u);
        EXPECT_FALSE(i.client_host.empty());
    }
    auto logs = qzsim::log_lines(*srv);
    ASSERT_FALSE(logs.empty());
    EXPECT_NE(logs.back().text.find(" Local Time: "), std::string::npos) << logs.back().text;
    EXPECT_EQ(logs.back().level, 0u);
    EXPECT_EQ(logs.back().code, 2u);
    qzcl_send_clientinfo(0, "1.2.3.4-test", "NetBackup: 10.1");
    sync();
    EXPECT_EQ(qzsim::client_infos(*srv).back().app_version, "NetBackup: 10.1");
}

TEST_F(DescTest, jobs_start_and_end_once_each_on_the_appliance)
{
    qzcl_vplovi_set_job(0, QZCL_JOB_IMAGE_WRITE, "policy1");
    qzcl_vplovi_set_job(0, QZCL_JOB_IMAGE_WRITE, "policy1");  // the same job: nothing
    EXPECT_EQ(qzcl_vplovi_get_job(0), static_cast<qz_uint32_t>(QZCL_JOB_IMAGE_WRITE));
    // Switching to the admin query ends the image write but logs no start of its own, so two lines
    // are expected in all and the current job reads 0.
    qzcl_vplovi_set_job(0, QZCL_JOB_ADMIN_QUERY, nullptr);
    sync();
    auto logs = qzsim::log_lines(*srv);
    std::vector<std::string> jobs;
    // Searching backwards from position 0 matches at the very start of the line or not at all,
    // which leaves other log lines out.
    for (auto &l : logs)
        if (l.text.rfind("JOB ", 0) == 0)
            jobs.push_back(l.text);
    const std::string pid = std::to_string(getpid());
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].rfind("JOB START IMAGE_WRITE 127.0.0.1 pid=" + pid + " cd=0 ", 0), 0u) << jobs[0];
    EXPECT_NE(jobs[0].find(" policy1"), std::string::npos);
    EXPECT_EQ(jobs[1].rfind("JOB END IMAGE_WRITE 127.0.0.1 pid=" + pid + " cd=0 ", 0), 0u) << jobs[1];
    EXPECT_EQ(qzcl_vplovi_get_job(0), 0u);
    // With no job running, the one saved on the connection is reported instead.
    nc().saved_job = QZCL_JOB_IMAGE_READ;
    EXPECT_EQ(qzcl_vplovi_get_job(0), static_cast<qz_uint32_t>(QZCL_JOB_IMAGE_READ)) << "the job saved by a bounce";
    // A descriptor beyond the table gives 0 and no access to a slot.
    EXPECT_EQ(qzcl_vplovi_get_job(3000), 0u);
}

TEST_F(DescTest, parameters_keep_the_api_time_out_in_seconds)
{
    qzcl_param_block_t b{};
    b.version = 5;
    b.words[QZCL_PARAM_API_TIMEOUT] = 10;
    b.words[QZCL_PARAM_SYNC_SIZE] = 77;
    ASSERT_EQ(qzcl_set_params(&b), nullptr);
    // The time-out is converted on the way in, 10 being kept as 595, and converted back on
    // reading; the sync size is stored as given.
    EXPECT_EQ(core->params[QZCL_PARAM_API_TIMEOUT], 595u);
    EXPECT_EQ(core->params[QZCL_PARAM_SYNC_SIZE], 77u);
    qzcl_param_block_t out{};
    out.version = 1;
    ASSERT_EQ(qzcl_get_params(&out), nullptr);
    EXPECT_EQ(out.words[QZCL_PARAM_API_TIMEOUT], 10u);
    // Zero is kept as zero and does not go through the conversion.
    b.words[QZCL_PARAM_API_TIMEOUT] = 0;
    ASSERT_EQ(qzcl_set_params(&b), nullptr);
    EXPECT_EQ(core->params[QZCL_PARAM_API_TIMEOUT], 0u);
    // Version 5 was accepted above, so 6 is the first one refused.
    b.version = 6;
    qz_err_t *e = qzcl_set_params(&b);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_NOT_SUPPORTED);
    EXPECT_STREQ(e->msg, "Structure version not supported.");
    // A descriptor past the table answers 0, not an error.
    EXPECT_EQ(qzcl_get_qzr_max_version(2048), 0u);
    EXPECT_EQ(qzcl_get_qzr_max_version(0), 60u);
}

TEST_F(DescTest, a_failed_poll_is_counted_and_the_all_connection_poll_recovers_it)
{
    EXPECT_EQ(qzcl_poll_conn(handle(), 0, 0), nullptr);
    // Drops the connection on the first GETATTR (program 100003, procedure 1) before it is carried
    // out, which leaves a broken client for the polls.
    srv->add_rule(qzsim::fault_rule{}.call(100003, 1).first(1).drop_before());
    nfs_fh3 fh{};
    // The handle is empty, but the encoder still needs a pointer, so it is aimed at the record's
    // own buffer.
    fh.data.data_val = fh.data.data_mem;
    GETATTR3res res{};
    struct timeval tv {5, 0};
    EXPECT_NE(clnt_async_call(nc().nfs_client, 1, cat_xdrproc(xdr_nfs_fh3), &fh, cat_xdrproc(xdr_GETATTR3res), &res, tv),
              RPC_SUCCESS);
    // Nothing pending: only a waiting poll reports the connection's failure.
    qz_err_t *e = qzcl_poll_conn(handle(), 1, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(qz_errno(e), QZ_ERR_IO);
    EXPECT_EQ(std::string(e->msg).rfind("qzcl_poll_conn:  ", 0), 0u) << e->msg;
    EXPECT_EQ(core->slot(0).poll_errs, 1);
    int recovered_slot = -1;
    // Stands in for the reconnect and notes which slot it was asked to recover.
    core->reconnect_if_needed = [&](qzcl_conn *c, int *) {
        recovered_slot = core->index_of(c);
        return nullptr;
    };
    qzcl_poll_all_conns();
    EXPECT_EQ(recovered_slot, 0);
    // The poll over all connections meets the same broken client, so the count rises from 1 to 2
    // before recovery is called.
    EXPECT_EQ(core->slot(0).poll_errs, 2);
}

TEST_F(DescTest, teardown_leaves_no_client_and_zeroed_secrets)
{
    // Fills the secrets with patterns that are not zero, so the zeros found after the disconnect
    // must come from the teardown.
    std::memset(nc().auth_ctx.psk, 0xAB, sizeof nc().auth_ctx.psk);
    std::memset(nc().auth_ctx.dh_secret, 0xCD, sizeof nc().auth_ctx.dh_secret);
    std::strcpy(nc().auth_ctx.crypt_hash, "$6$salt$hash");
    qzcl_nfs_disconnect(handle());
    EXPECT_EQ(nc().nfs_client, nullptr);
    EXPECT_EQ(nc().user_auth, nullptr);
    EXPECT_EQ(nc().root_auth, nullptr);
    EXPECT_EQ(nc().ctx_pool, nullptr);
    EXPECT_EQ(nc().auth_ctx.digest_type, 0xFFFFFFFFu);
    // Must be at least as long as either secret, because the comparisons take their length from
    // the secret.
    const qz_uint8_t zero[64] = {};
    EXPECT_EQ(std::memcmp(nc().auth_ctx.psk, zero, sizeof nc().auth_ctx.psk), 0);
    EXPECT_EQ(std::memcmp(nc().auth_ctx.dh_secret, zero, sizeof nc().auth_ctx.dh_secret), 0);
    EXPECT_EQ(nc().auth_ctx.crypt_hash[0], '\0');
}
