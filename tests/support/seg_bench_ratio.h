// Benchmark reporting for the data kernels: besides the usual table, each
// measurement named "<group>:<impl>/<args>" is printed as MB/s and as a ratio
// to the measurement of the same group and arguments whose impl starts with
// "ref_" (the reference run in the same process, on the same buffers).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class seg_ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end() && r.run_type == Run::RT_Iteration)
                mbps_[r.benchmark_name()] = it->second.value / 1e6;
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-44s %12s  %s\n", "measurement", "MB/s", "ratio to reference");
        for (const auto &[name, v] : mbps_) {
            auto colon = name.find(':'), slash = name.find('/', colon);
            if (colon == std::string::npos)
                continue;
            std::string group = name.substr(0, colon);
            std::string args = slash == std::string::npos ? "" : name.substr(slash);
            std::string impl = name.substr(colon + 1, slash == std::string::npos ? std::string::npos : slash - colon - 1);
            std::string line;
            for (const auto &[rname, rv] : mbps_) {
                if (rname.rfind(group + ":ref_", 0) != 0 || rname == name)
                    continue;
                auto rs = rname.find('/', colon);
                std::string rargs = rs == std::string::npos ? "" : rname.substr(rs);
                if (rargs != args)
                    continue;
                char buf[96];
                std::snprintf(buf, sizeof buf, "  %.2fx %s", v / rv,
                              rname.substr(colon + 1, rs == std::string::npos ? std::string::npos : rs - colon - 1).c_str());
                line += buf;
            }
            if (impl.rfind("ref_", 0) == 0)
                line = "  (reference)";
            std::printf("%-44s %12.1f%s\n", name.c_str(), v, line.c_str());
        }
    }

private:
    std::map<std::string, double> mbps_;
};

inline int seg_bench_main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    seg_ratio_reporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    benchmark::Shutdown();
    return 0;
}
