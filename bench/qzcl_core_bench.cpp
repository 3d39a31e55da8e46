// The client core's hot small paths beside their plain references in the
// same run: a shared slot pin (beside a bare pthread read lock), taking and
// returning 8 page buffers (beside malloc/free of 8 x 32 KiB), and a
// file-handle cache lookup, hit and miss (beside std::unordered_map under
// std::mutex).
#include <benchmark/benchmark.h>

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/qzcl_core.h"
#include "core/qzcl_fhcache.h"
#include "runtime/qz_alloc.h"
#include "runtime/qz_init.h"

namespace {

// Times three small paths of the client core against plain equivalents. setup starts the runtime
// and the client, fills in connection slot 0 and one file by hand as if they were open, and loads
// the same 40 handles into the client's cache and the reference map. The benchmarks then share
// this state through qzcl, g_file and g_map, and teardown releases the slots before the client and
// the runtime stop.
constexpr qz_int32_t kCd = 0;
qzcl_file_t *g_file;
pthread_rwlock_t g_rwlock = PTHREAD_RWLOCK_INITIALIZER;

void BM_slot_pin_unpin(benchmark::State &state)
{
    for (auto _ : state) {
        qzcl_conn_t *c;
        if (qzcl_get_conn(kCd, &c) != nullptr)
            state.SkipWithError("pin failed");
        benchmark::DoNotOptimize(c);
        qzcl_put_conn(c);
    }
}

void BM_ref_pthread_rwlock_rd(benchmark::State &state)
{
    for (auto _ : state) {
        pthread_rwlock_rdlock(&g_rwlock);
        benchmark::ClobberMemory();
        pthread_rwlock_unlock(&g_rwlock);
    }
}

// The named runtime lock a pin takes, alone: the floor under a pin.
qz_rwlock_t g_qz_rwlock;
void BM_ref_qz_rwlock_rd(benchmark::State &state)
{
    for (auto _ : state) {
        qz_rwlock_rdlock(&g_qz_rwlock);
        benchmark::ClobberMemory();
        qz_rwlock_rdunlock(&g_qz_rwlock);
    }
}

void BM_take_return_8_pages(benchmark::State &state)
{
    // Reused across iterations, so qzcl_free_pages has to leave it empty for the next count to be
    // 8 again.
    dl_list_t pages;
    dl_init(&pages);
    for (auto _ : state) {
        qzcl_alloc_file_pages_nowait(g_file, &pages, 8);
        // The outcome of the nowait call is read from the list: fewer than 8 pages means the pool
        // ran short.
        if (pages.count != 8)
            state.SkipWithError("pool short");
        qzcl_free_pages(&pages);
    }
}

void BM_ref_malloc_free_8x32k(benchmark::State &state)
{
    void *p[8];
    for (auto _ : state) {
        for (auto &x : p)
            x = std::malloc(QZCL_PAGE_SIZE);
        benchmark::DoNotOptimize(p);
        for (auto &x : p)
            std::free(x);
    }
}

std::mutex g_map_mutex;
std::unordered_map<std::string, qzcl_fh_t> g_map;

std::string path_of(int i) { return "su1/dir/file" + std::to_string(i); }

void BM_fh_cache_lookup(benchmark::State &state)
{
    bool hit = state.range(0) != 0;
    qzcl_conn_t *c = &qzcl->conn[kCd];
    std::string path = hit ? path_of(7) : "su1/dir/absent";
    qzcl_fh_t out{};
    // Handles stay fresh for 10 s: renew the one looked up.
    qz_mutex_lock(&qzcl->cache_mutex);
    // Which handle is stored does not matter, since the loop checks only the return code.
    qzcl_cache_fh_replace(qzcl->fh_cache, c, path_of(7).c_str(), &g_map.begin()->second);
    qz_mutex_unlock(&qzcl->cache_mutex);
    for (auto _ : state) {
        int rc = qzcl_cache_fh_lookup(qzcl->fh_cache, c, path.c_str(), &out);
        // rc 0 is a hit; for the absent path a nonzero rc is the expected outcome.
        if ((rc == 0) != hit)
            state.SkipWithError("unexpected result");
        benchmark::DoNotOptimize(out);
    }
}

void BM_ref_unordered_map_lookup(benchmark::State &state)
{
    bool hit = state.range(0) != 0;
    std::string path = hit ? path_of(7) : "su1/dir/absent";
    qzcl_fh_t out{};
    for (auto _ : state) {
        // The same key building the cache does, so only the lookup differs.
        std::string key = std::string("qzr1.example") + '\x1f' + "alice" + '\x1f' + "100:100" + '\x1f' + '\x1f' +
                          "/data/col1:" + path;
        // Taken after the key is built and released at the end of the iteration, so it covers the
        // find and the copy.
        std::lock_guard<std::mutex> g(g_map_mutex);
        auto it = g_map.find(key);
        if ((it != g_map.end()) != hit)
            state.SkipWithError("unexpected result");
        if (it != g_map.end())
            out = it->second;
        benchmark::DoNotOptimize(out);
    }
}

// Measured in wall-clock time, since a thread that sleeps on a lock uses no CPU time that would
// show the wait.
BENCHMARK(BM_slot_pin_unpin)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(BM_ref_pthread_rwlock_rd)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(BM_ref_qz_rwlock_rd)->Threads(1)->Threads(8)->Threads(16)->UseRealTime();
BENCHMARK(BM_take_return_8_pages);
BENCHMARK(BM_ref_malloc_free_8x32k);
BENCHMARK(BM_fh_cache_lookup)->Arg(1)->Arg(0);
BENCHMARK(BM_ref_unordered_map_lookup)->Arg(1)->Arg(0);

bool setup()
{
    qz_cycles_set_per_msec(1000000);
    qz_init("qzcl_core_bench");
    qz_rwlock_init(&g_qz_rwlock, "bench rwlock");
    if (qzcl_init(QZCL_KEY_REMOTE, 0, 0, nullptr) != nullptr)
        return false;
    qzcl_conn_t *c = &qzcl->conn[kCd];
    qzcl_init_conn_for_ksv(c, 0);
    // These fields are the parts of the cache key; the literal keys of g_map repeat them, so the
    // two must change together.
    qz_safe_strncpy(c->nv->host, "qzr1.example", sizeof c->nv->host);
    qz_safe_strncpy(c->nv->mount_path, "/data/col1", sizeof c->nv->mount_path);
    qz_safe_strncpy(c->nfs_conn.saved_auth.cred.user_name, "alice", sizeof c->nfs_conn.saved_auth.cred.user_name);
    c->nfs_conn.auth_uid = c->nfs_conn.auth_gid = 100;
    // Marked open by hand: no connect has taken place.
    c->nv->state = QZCL_NV_CONN_OPEN;
    if (qzcl_alloc_file_slot(c, &g_file, "/su1/bench") != nullptr)
        return false;
    g_file->nv->state = QZCL_NV_FILE_OPEN;
    // BM_take_return_8_pages draws from this pool.
    if (qzcl_establish_file_buffer_pool(g_file) != nullptr)
        return false;
    // Handle i is 32 bytes of value i, so file7 gets 32 sevens in both caches.
    for (int i = 0; i < 40; i++) {
        qzcl_fh_t fh{};
        fh.len = 32;
        std::memset(fh.data, i, 32);
        qzcl_cache_fh_insert(qzcl->fh_cache, c, path_of(i).c_str(), &fh);
        g_map[std::string("qzr1.example") + '\x1f' + "alice" + '\x1f' + "100:100" + '\x1f' + '\x1f' +
              "/data/col1:" + path_of(i)] = fh;
    }
    return true;
}

void teardown()
{
    // The file slot is given back with the client mutex held, and before the connection it belongs
    // to is marked free.
    qz_mutex_lock(&qzcl->mutex);
    qzcl_dealloc_file_slot(g_file);
    qz_mutex_unlock(&qzcl->mutex);
    qzcl->nv->conns[kCd].state = QZCL_NV_CONN_FREE;
    qzcl_uninit();
    // Destroyed while the runtime that initialised it is still up.
    qz_rwlock_destroy(&g_qz_rwlock);
    qz_shutdown();
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    // Flags are parsed first; if setup fails, nothing is run or torn down.
    if (!setup())
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    teardown();
    return 0;
}
