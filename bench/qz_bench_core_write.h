// The client core's 1 MiB writes as the write benchmarks drive them: the
// caller's bytes copied into the file's own pages (the copy's CPU counted
// apart, as the Public API's write makes it), then qzcl_pwrite.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/qzcl_core.h"
#include "core/qzcl_write.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_time.h"

namespace qzb {

constexpr qz_uint32_t kCoreWriteSize = 1u << 20;

// What every write of the write benchmarks sends.
inline const std::vector<std::uint8_t> &core_write_data()
{
    static const std::vector<std::uint8_t> d = [] {
        std::vector<std::uint8_t> v(kCoreWriteSize);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = std::uint8_t((i * 131u + (i >> 15)) & 0xff);
        return v;
    }();
    return d;
}

// The write benchmarks' files.
inline std::string core_file_name(int i) { return "su1/w" + std::to_string(i); }

inline double thread_cpu_seconds()
{
    struct timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One write of kCoreWriteSize bytes from src at off; the copy's CPU seconds
// are added to *copy_seconds when it is given.
inline qz_err_t *core_write(qz_int32_t dfd, const std::uint8_t *src, qz_uint64_t off, double *copy_seconds = nullptr)
{
    dl_list_t pages;
    dl_init(&pages);
    if (qz_err_t *err = qzcl_alloc_fd_pages(dfd, &pages, kCoreWriteSize / QZCL_PAGE_SIZE))
        return err;
    const double c0 = copy_seconds != nullptr ? thread_cpu_seconds() : 0;
    for (dl_elem_t *e = pages.head; e != nullptr; e = e->next, src += QZCL_PAGE_SIZE)
        std::memcpy(qzcl_buf_from_elem(e)->page.data, src, QZCL_PAGE_SIZE);
    if (copy_seconds != nullptr)
        *copy_seconds += thread_cpu_seconds() - c0;
    qz_uint32_t written = 0;
    qz_err_t *err = qzcl_pwrite(dfd, &pages, kCoreWriteSize, off, nullptr, &written);
    if (err == nullptr && written != kCoreWriteSize)
        err = qz_err_fmt(QZ_ERR_INVALID_ARG, "short write %u", written);
    if (!dl_is_empty(&pages))
        (void)qzcl_free_pages(&pages);
    return err;
}

// One round: open the files (name_of(i)), write `src` to each in turn at
// every MiB up to total / files, close them.
template <typename NameOf>
qz_err_t *core_round(qz_int32_t cd, int files, std::uint64_t total, qz_uint32_t open_flags, NameOf name_of,
                     const std::uint8_t *src, double *copy_seconds)
{
    std::vector<qz_int32_t> dfd(static_cast<size_t>(files), -1);
    for (int i = 0; i < files; i++)
        if (qz_err_t *err = qzcl_open(cd, name_of(i).c_str(), open_flags, 0644, 0, &dfd[size_t(i)])) {
            while (i-- > 0)
                (void)qzcl_close(dfd[size_t(i)]);
            return err;
        }
    qz_err_t *err = nullptr;
    const std::uint64_t per_file = total / std::uint64_t(files);
    for (std::uint64_t off = 0; off < per_file && err == nullptr; off += kCoreWriteSize)
        for (int i = 0; i < files && err == nullptr; i++)
            err = core_write(dfd[size_t(i)], src, off, copy_seconds);
    for (int i = 0; i < files; i++) {
        qz_err_t *cerr = qzcl_close(dfd[size_t(i)]);
        if (err == nullptr)
            err = cerr;
    }
    return err;
}

// One round of the write benchmarks: their files, their data.
inline qz_err_t *core_write_round(qz_int32_t cd, int files, std::uint64_t total, qz_uint32_t open_flags,
                                  double *copy_seconds)
{
    return core_round(cd, files, total, open_flags, core_file_name, core_write_data().data(), copy_seconds);
}

// The blocks and wait cycles of the write path's locks: "qzcl mutex", the
// connection's async mutex and "rpc mutex".
struct lock_sample {
    qz_uint64_t contended = 0, cycles = 0;
};
struct core_locks {
    lock_sample qzcl_mutex, async_mutex, rpc_mutex;
};
inline lock_sample lock_sample_of(const qz_mutex_t &m)
{
    return {__atomic_load_n(&m.contended, __ATOMIC_RELAXED), __atomic_load_n(&m.wait_cycles, __ATOMIC_RELAXED)};
}
inline core_locks core_locks_of(qz_int32_t cd)
{
    qzcl_conn_t &c = qzcl->conn[cd];
    return {lock_sample_of(qzcl->mutex), lock_sample_of(c.nfs_conn.async_mutex), lock_sample_of(c.rpc_mutex)};
}
inline void report_lock(benchmark::State &state, const char *name, lock_sample a, lock_sample b, double mb)
{
    state.counters[std::string(name) + "_blocks_per_MB"] = double(b.contended - a.contended) / mb;
    // Microseconds when the cycles are calibrated, else cycles.
    const double per_us = qz_cycles_per_msec != 0 ? double(qz_cycles_per_msec) / 1000.0 : 1.0;
    state.counters[std::string(name) + (qz_cycles_per_msec != 0 ? "_wait_us_per_MB" : "_wait_cycles_per_MB")] =
        double(b.cycles - a.cycles) / per_us / mb;
}

}  // namespace qzb
