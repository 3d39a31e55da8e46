// Lines a log callback keeps for a test to search; each Tag has its own.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace qzp_test {

template <class Tag>
struct KeptLines {
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    // Kept as "level:line".
    static void keep(int level, const char *line)
    {
        std::lock_guard<std::mutex> g(mu());
        lines().push_back(std::to_string(level) + ":" + line);
    }
    static bool contains(const std::string &needle)
    {
        std::lock_guard<std::mutex> g(mu());
        for (const auto &l : lines())
            if (l.find(needle) != std::string::npos)
                return true;
        return false;
    }
    static void clear()
    {
        std::lock_guard<std::mutex> g(mu());
        lines().clear();
    }
};

}  // namespace qzp_test
