/*
 * Checks the table of open files: claiming a slot for a path, growing the table, and pinning a
 * file by dfd or by path. A slot is first claimed and can be pinned only once it is open; each
 * granted pin is given back by the put that matches its kind, shared or exclusive. The tests write
 * fields such as gone, ha_state and write_seq directly to bring a file into the state they need,
 * then watch how the calls react. Errors come back as qz_err_t pointers, with null for success.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/qzcl_test_fixture.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_log.h"

namespace {

class QzclFile : public QzclCore {};

// A conflict needs the same path on the same box, whichever connection holds the file. Mode 1 is
// refused when a writer has the path and granted when only a reader has it; mode 0 is refused even
// by a reader.
TEST_F(QzclFile, DuplicateWriters)
{
    qzcl_fake_conn_params one, other_conn_same_box, other_box;
    other_box.system_name = "QZR-TWO";
    qz_int32_t a = connect(one), b = connect(other_conn_same_box), c = connect(other_box);
    qzcl_file_t *writer = open_file(a, "/su1/w", QZCL_OF_WRITE);
    qzcl_file_t *reader = open_file(a, "/su1/r", QZCL_OF_READ);
    qzcl_file_t *remote = open_file(c, "/su1/x", QZCL_OF_WRITE);
    // The file was opened through the connection to QZR-TWO, yet this field makes it conflict with
    // a request for QZR-ONE.
    remote->remote_host = qz_strdup("QZR-ONE"); // a remote file living on the first box
    struct row {
        const char *what;
        qz_int32_t cd;
        const char *path;
        const char *host;
        int mode;
        qz_errno_t code;
    } rows[] = {
        {"second writer, same box, another connection", b, "/su1/w", "QZR-ONE", 1, 5056},
        {"second writer, other box", c, "/su1/w", "QZR-TWO", 1, 0},
        {"writer of a path only read", b, "/su1/r", "QZR-ONE", 1, 0},
        {"exclusive open of a path only read", b, "/su1/r", "QZR-ONE", 0, 5056},
        {"remote host counts as the file's box", b, "/su1/x", "QZR-ONE", 1, 5056},
        {"prefix is another path", b, "/su1/w2", "QZR-ONE", 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Starts as a non-null dummy, so the null expected after a refusal must have been stored
        // by the call.
        qzcl_file_t *f = reinterpret_cast<qzcl_file_t *>(1);
        qz_err_t *err = qzcl_alloc_file_slot_nonduplicate(&qzcl->conn[r.cd], &f, r.path, r.host, r.mode);
        EXPECT_EQ(code_of(err), r.code);
        if (r.code == 5056) {
            EXPECT_EQ(text_of(err), std::string(r.path) + " is in use on host " + r.host);
            EXPECT_EQ(f, nullptr);
        } else if (f != nullptr) {
            // Given back at once, so that later rows meet only the three files opened above.
            close_file(f);
        }
    }
    // A gone file no longer conflicts.
    writer->gone = 1;
    // The same request as the first row, which was refused while the writer was still present.
    qzcl_file_t *f = nullptr;
    EXPECT_EQ(qzcl_alloc_file_slot_nonduplicate(&qzcl->conn[b], &f, "/su1/w", "QZR-ONE", 1), nullptr);
    (void)reader;
}

TEST_F(QzclFile, PathLengthAndCounts)
{
    qz_int32_t cd = connect();
    // The two sides of the limit: 1024 characters are accepted and stored whole, 1025 are refused
    // with 5008.
    std::string p1024(1024, 'p'), p1025(1025, 'p');
    qzcl_file_t *f = nullptr;
    ASSERT_EQ(qzcl_alloc_file_slot(&qzcl->conn[cd], &f, p1024.c_str()), nullptr);
    EXPECT_EQ(std::string(f->nv->path), p1024);
    // A claim already counts as an open file, both for the core and for its connection, before the
    // open is complete.
    EXPECT_EQ(f->nv->state, QZCL_NV_FILE_CLAIMED);
    EXPECT_EQ(qzcl->num_open_files, 1);
    EXPECT_EQ(qzcl->conn[cd].num_open_files, 1);
    qzcl_file_t *g = nullptr;
    qz_err_t *err = qzcl_alloc_file_slot(&qzcl->conn[cd], &g, p1025.c_str());
    EXPECT_EQ(code_of(err), 5008);
    EXPECT_EQ(text_of(err), "Pathname too long");
    err = qzcl_alloc_file_slot_nonduplicate(&qzcl->conn[cd], &g, p1025.c_str(), "QZR-ONE", 1);
    EXPECT_EQ(text_of(err), "Pathname too long");
    // Closing has to clear this pointer as well, or the connection would go on naming a slot that
    // is free for reuse.
    qzcl->conn[cd].cur_file = f;
    close_file(f);
    EXPECT_EQ(qzcl->num_open_files, 0);
    EXPECT_EQ(qzcl->conn[cd].cur_file, nullptr);
}

TEST_F(QzclFile, GrowthStopsAtTheOpenFileLimit)
{
    // This limit is global to the process, so it is put back at the end for the tests that follow.
    qz_uint32_t saved = qzcl_max_open_file_limit;
    qzcl_max_open_file_limit = 500;
    qzcl->config.max_files = 500;
    qz_int32_t cd = connect();
    std::vector<qzcl_file_t *> open;
    for (int i = 0; i < 480; i++)
        open.push_back(open_file(cd, ("/su1/f" + std::to_string(i)).c_str()));
    EXPECT_EQ(qzcl->num_files, 480);
    // All 480 slots are taken, so this open makes the table grow. A full step would reach 512,
    // past the limit of 500, and is therefore cut to 20.
    open.push_back(open_file(cd, "/su1/f480"));
    EXPECT_EQ(qzcl->num_files, 500); // +20, not +32
    for (int i = 481; i < 500; i++)
        open.push_back(open_file(cd, ("/su1/f" + std::to_string(i)).c_str()));
    qzcl_file_t *f = nullptr;
    qz_err_t *err = qzcl_alloc_file_slot(&qzcl->conn[cd], &f, "/su1/last");
    EXPECT_EQ(code_of(err), 5002);
    EXPECT_EQ(text_of(err), "max files exceeded, increment limit reached");
    // The dfd numbering runs on across segments.
    qzcl_fseg_itr_t itr;
    // Valid numbers run from 0 to 499; the lookup answers null on either side of that range.
    EXPECT_EQ(qzcl_fseg_get_file(499, &itr)->dfd, 499);
    EXPECT_EQ(qzcl_fseg_get_file(500, &itr), nullptr);
    EXPECT_EQ(qzcl_fseg_get_file(-1, &itr), nullptr);
    qzcl_max_open_file_limit = saved;
}

TEST_F(QzclFile, PinsRefuseWhatTheyMayNotPin)
{
    qz_int32_t cd = connect();
    qzcl_file_t *open = open_file(cd, "/su1/o");
    qzcl_file_t *claimed = nullptr;
    ASSERT_EQ(qzcl_alloc_file_slot(&qzcl->conn[cd], &claimed, "/su1/c"), nullptr);
    // The shared and exclusive calls word the same refusal differently, hence two texts per row.
    // The empty text stands for success, and num_files is the first number past the table.
    struct row {
        qz_int32_t dfd;
        const char *shared, *excl;
    } rows[] = {
        {-1, "dfd out of range", "dfd out of range"},
        {qzcl->num_files, "dfd out of range", "dfd out of range"},
        {claimed->dfd, "dfd (1) not opened", "dfd not opened(1)"},
        {open->dfd, "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.dfd);
        qzcl_file_t *f;
        qz_err_t *err = qzcl_get_file(r.dfd, &f);
        EXPECT_EQ(text_of(err), r.shared);
        if (err == nullptr) {
            // A shared pin records the calling thread as owner, and the put resets the owner to 0.
            EXPECT_EQ(f->lock_owner, qz_log_thread_id());
            qzcl_put_file(f);
            EXPECT_EQ(f->lock_owner, 0u);
        }
        err = qzcl_get_file_excl(r.dfd, &f);
        EXPECT_EQ(text_of(err), r.excl);
        // A refused call has taken no lock, so there is nothing to put back.
        if (err == nullptr)
            qzcl_put_file_excl(f);
    }
}

TEST_F(QzclFile, FailedHaRecovery)
{
    qz_int32_t cd = connect();
    qzcl_file_t *f = open_file(cd, "/su1/ha");
    // State 3 marks a file whose recovery failed: the ordinary gets, shared and exclusive, refuse
    // it with 5548.
    f->ha_state = 3;
    qzcl_file_t *got;
    qz_err_t *err = qzcl_get_file(f->dfd, &got);
    EXPECT_EQ(code_of(err), 5548);
    EXPECT_EQ(code_of(qzcl_get_file_excl(f->dfd, &got)), 5548);
    // Close still gets the file, locked, and the failed state is cleared.
    err = qzcl_ha_get_file_excl(f->dfd, &got);
    // The error arrives together with a valid, locked file, so the caller must still put it back
    // in spite of the error.
    EXPECT_EQ(code_of(err), 5548);
    ASSERT_EQ(got, f);
    EXPECT_EQ(f->ha_state, 0u);
    qzcl_put_file_excl(got);
    ASSERT_EQ(qzcl_get_file(f->dfd, &got), nullptr);
    qzcl_put_file(got);
}

TEST_F(QzclFile, HaRecoveryThreadPassesWithoutLocking)
{
    qz_int32_t cd = connect();
    qzcl_file_t *f = open_file(cd, "/su1/ha");
    f->ha_state = 2;
    f->ha_owner = qz_log_thread_id();
    // A get that tried to take this lock again would block on its own thread. State 2 with this
    // thread as owner lets the gets through, and the puts must likewise leave the lock alone for
    // the unlock below.
    qz_rwlock_wrlock(&f->rwlock); // held by the failing thread
    qzcl_file_t *got;
    ASSERT_EQ(qzcl_get_file(f->dfd, &got), nullptr);
    qzcl_put_file(got);
    ASSERT_EQ(qzcl_get_file_excl(f->dfd, &got), nullptr);
    qzcl_put_file_excl(got);
    qz_rwlock_wrunlock(&f->rwlock);
    f->ha_state = 0;
}

TEST_F(QzclFile, ByPathname)
{
    // Connections a and b are given this same array, which makes them one logical connection;
    // other has none of it. Entries start at -1, which is not a valid connection number.
    qz_int32_t cds[16];
    for (auto &c : cds)
        c = -1;
    qzcl_fake_conn_params p;
    p.cds = cds;
    qz_int32_t a = connect(p), b = connect(p), other = connect();
    qzcl_file_t *f = open_file(a, "/su1/p");
    qzcl_file_t *got;
    ASSERT_EQ(qzcl_get_file_by_pathname(b, "/su1/p", &got), nullptr); // same logical connection
    EXPECT_EQ(got, f);
    qzcl_put_file(got);
    // An open file of another logical connection is reported as not found, 5004, while a
    // connection number out of range gives 5002.
    EXPECT_EQ(code_of(qzcl_get_file_by_pathname(other, "/su1/p", &got)), 5004);
    EXPECT_EQ(code_of(qzcl_get_file_by_pathname(-1, "/su1/p", &got)), 5002);
    EXPECT_EQ(code_of(qzcl_get_file_by_pathname(2048, "/su1/p", &got)), 5002);
    f->gone = 1;
    EXPECT_EQ(code_of(qzcl_get_file_by_pathname(a, "/su1/p", &got)), 5004);
}

// With a last argument of 0 the path itself and what lies below it are marked: /su1/P/x is, but
// /su1/Px is not, as a slash must follow the prefix. With 1 only the exact path is marked, and the
// host must match in either case.
TEST_F(QzclFile, MarksUnderPath)
{
    qz_int32_t cd = connect();
    qzcl_file_t *p = open_file(cd, "/su1/P");
    qzcl_file_t *px = open_file(cd, "/su1/P/x");
    qzcl_file_t *pcat = open_file(cd, "/su1/Px");
    EXPECT_EQ(qzcl_mark_files_under_path("QZR-ONE", "/su1/P", 0), 0);
    EXPECT_EQ(p->gone, 1u);
    EXPECT_EQ(px->gone, 1u);
    EXPECT_EQ(pcat->gone, 0u);
    // Cleared so that the marks seen next can come only from the second call.
    p->gone = px->gone = 0;
    qzcl_mark_files_under_path("QZR-ONE", "/su1/P", 1);
    EXPECT_EQ(p->gone, 1u);
    EXPECT_EQ(px->gone, 0u);
    qzcl_mark_files_under_path("QZR-TWO", "/su1/Px", 1);
    EXPECT_EQ(pcat->gone, 0u);
}

TEST_F(QzclFile, StickyError)
{
    qz_int32_t cd = connect();
    qzcl_file_t *f = open_file(cd, "/su1/s");
    EXPECT_EQ(qzcl_get_filep_error(f->dfd), nullptr);
    // The first failure is kept on the file, and later queries report it inside a new message that
    // carries the original code.
    qzcl_set_filep_error(f->dfd, 5009);
    qz_err_t *err = qzcl_get_filep_error(f->dfd);
    EXPECT_EQ(code_of(err), 5009);
    EXPECT_EQ(text_of(err), "A previous operation on this file has failed with error code: 5009 and no further "
                            "APIs can be processed until the file is closed");
    // With the feature bit, failures leave nothing.
    qzcl_file_t *g = open_file(cd, "/su1/t");
    qzcl->conn[cd].features = 0x1;
    qzcl_set_filep_error(g->dfd, 5009);
    EXPECT_EQ(g->sticky_error, 0u);
    // The bit belongs to the connection, which both files share, so it also silences the error
    // recorded on f before the bit was set.
    EXPECT_EQ(qzcl_get_filep_error(f->dfd), nullptr);
    qzcl_set_filep_error(9999, 5009); // no such file: logged only
}

// Two slots take turns: a set fills the one that is not current, stamps it with write_seq and then
// makes it current. From slot 0 the first set goes to slot 1 with 10, the second to slot 0 with
// 11, and slot 1 keeps the previous data.
TEST_F(QzclFile, PrivateDataAlternates)
{
    qz_int32_t cd = connect();
    qzcl_file_t *f = open_file(cd, "/su1/priv");
    qzcl_priv_t d = {3, {'a', 'b', 'c'}};
    qzcl->write_seq = 10;
    qzcl_do_priv_set(f, &d);
    EXPECT_EQ(f->nv->cur_priv, 1u);
    EXPECT_EQ(f->nv->priv_seq[1], 10u);
    // Changing the caller's buffer does not reach slot 1, which still holds 'a' below, so the set
    // copies the data.
    d.data[0] = 'z';
    qzcl->write_seq = 11;
    qzcl_do_priv_set(f, &d);
    EXPECT_EQ(f->nv->cur_priv, 0u);
    EXPECT_EQ(f->nv->priv_seq[0], 11u);
    EXPECT_EQ(f->nv->priv[0].data[0], 'z');
    EXPECT_EQ(f->nv->priv[1].data[0], 'a');
    qzcl->write_seq = 12;
    // Without data the new number goes to slot 0, the current one, although the next turn would be
    // slot 1's.
    qzcl_do_priv_set(f, nullptr);
    EXPECT_EQ(f->nv->priv_seq[0], 12u);
}

} // namespace
