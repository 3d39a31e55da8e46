#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/qz_error.h"

namespace {

// Each thread runs the whole life of its stack while the others do the same:
// rotation, protection, overflow, save and raise again.  Any sharing between
// stacks shows up as a wrong record, a wrong text or a data race.
void exercise_stack(int t, std::atomic<int> &failures)
{
    auto fail = [&] { failures.fetch_add(1); };
    char tagbuf[16];
    snprintf(tagbuf, sizeof(tagbuf), "t%d", t);
    const std::string tag = tagbuf;

    for (int round = 0; round < 50; round++) {
        std::vector<qz_err_t *> recs;
        for (int i = 0; i < 16; i++)
            recs.push_back(qz_err_fmt(QZ_ERR_IO, "%s-%d-%d", tag.c_str(), round, i));
        std::set<qz_err_t *> distinct(recs.begin(), recs.begin() + 15);
        if (distinct.size() != 15 || recs[15] != recs[0])
            fail();
        for (int i = 1; i < 16; i++)
            if (recs[i]->msg != tag + "-" + std::to_string(round) + "-" + std::to_string(i))
                fail();
        for (qz_err_t *r : recs)
            if (!qz_err_in_thread_stack(r))
                fail();

        qz_err_stack_t *s = qz_err_stack_get();
        qz_err_t *kept = qz_err_fmt(QZ_ERR_STALE, "%s kept", tag.c_str());
        qz_thread_err_protect(kept);
        for (auto &r : s->slot)
            if (&r != kept)
                qz_thread_err_protect(&r);
        qz_err_t *o = qz_err_fmt(QZ_ERR_NOMEM, "%s overflow", tag.c_str());
        if (o != &s->overflow || o->protect != QZ_ERR_PROTECT_OVERFLOW)
            fail();
        qz_err_t saved;
        qz_err_get_last(&saved);
        for (auto &r : s->slot)
            qz_thread_err_unprotect(&r);
        if (kept->msg != tag + " kept")
            fail();
        qz_err_t *again = qz_err_raise_saved(&saved);
        if (again == o || again->code != QZ_ERR_NOMEM || again->msg != tag + " overflow")
            fail();
    }
}

TEST(ErrorStackMt, StacksOfManyThreadsStayApart)
{
    qz_error_init();
    std::atomic<int> failures{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; t++)
        ts.emplace_back(exercise_stack, t, std::ref(failures));
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(ErrorStackMt, RecordsOfOtherThreadsAreNotInTheCallersStack)
{
    qz_err_t *theirs = nullptr;
    std::thread([&] { theirs = qz_err(QZ_ERR_IO); }).join();
    // The other thread's stack was freed with it; only its address is compared.
    EXPECT_FALSE(qz_err_in_thread_stack(theirs));
    std::atomic<bool> seen{false};
    qz_err_t *mine = qz_err(QZ_ERR_IO);
    std::thread([&] { seen = qz_err_in_thread_stack(mine); }).join();
    EXPECT_FALSE(seen.load());
}

}  // namespace
