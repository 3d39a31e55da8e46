// Names, in every benchmark's context header, the build it measures: the
// benchmarks are built with the library's own build type and flags.
#include <benchmark/benchmark.h>

namespace {

const bool g_named = [] {
    benchmark::AddCustomContext("library build", QZ_BENCH_BUILD);
    return true;
}();

} // namespace
