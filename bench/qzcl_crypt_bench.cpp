// The library's MD5-crypt and SHA-512-crypt beside crypt(3) of libxcrypt,
// in one run (libxcrypt is loaded at run time: it is only the reference).
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstring>

#include "auth/qzcl_crypt.h"

namespace {

// struct crypt_data of libxcrypt is 32768 bytes.
struct crypt_buf {
    alignas(16) char bytes[32768];
};
using crypt_r_fn = char *(*)(const char *, const char *, crypt_buf *);

// Looked up once and remembered, also when it fails: null if either the library or crypt_r is not
// found. The library is never closed, so the pointer stays valid.
crypt_r_fn reference()
{
    static crypt_r_fn fn = [] {
        void *h = dlopen("libcrypt.so.1", RTLD_NOW);
        return h ? reinterpret_cast<crypt_r_fn>(dlsym(h, "crypt_r")) : nullptr;
    }();
    return fn;
}

const char kPassword[] = "correct horse battery staple";

void own(benchmark::State &state, const char *salt)
{
    char out[QZCL_CRYPT_OUT_MAX];
    // The digit after the first dollar sign picks the method: $1$ is MD5, otherwise SHA-512 is
    // taken.
    bool md5 = salt[1] == '1';
    for (auto _ : state) {
        int rc = md5 ? qzcl_crypt_md5(kPassword, salt, out) : qzcl_crypt_sha512(kPassword, salt, out);
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(out);
    }
}

void libxcrypt(benchmark::State &state, const char *salt)
{
    crypt_r_fn fn = reference();
    if (!fn) {
        state.SkipWithError("libcrypt.so.1 not found");
        return;
    }
    // Static, to keep 32 KiB off the stack.
    static crypt_buf buf;
    for (auto _ : state) {
        // Clears 64 of the 32768 bytes, which costs little beside the hash.
        std::memset(buf.bytes, 0, 64);
        char *r = fn(kPassword, salt, &buf);
        benchmark::DoNotOptimize(r);
    }
}

BENCHMARK_CAPTURE(own, md5, "$1$saltsalt");
BENCHMARK_CAPTURE(libxcrypt, md5, "$1$saltsalt");
BENCHMARK_CAPTURE(own, sha512_5000, "$6$saltstringsaltst");
BENCHMARK_CAPTURE(libxcrypt, sha512_5000, "$6$saltstringsaltst");
// Asks for 50000 rounds, ten times the 5000 used when the salt names none.
BENCHMARK_CAPTURE(own, sha512_50000, "$6$rounds=50000$saltstring");
BENCHMARK_CAPTURE(libxcrypt, sha512_50000, "$6$rounds=50000$saltstring");

}  // namespace

BENCHMARK_MAIN();
