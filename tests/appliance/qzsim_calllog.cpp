/*
 * Appends lines to a log file and moves it aside once it would outgrow its limit. write() decides
 * when to rotate and holds the mutex while rotate() runs, so rotate() takes no lock itself.
 */
#include "appliance/qzsim_calllog.h"

#include <cstdio>
#include <sys/stat.h>

namespace qzsim {

bool rotating_log::open(const std::string &path, std::uint64_t max_bytes, int keep)
{
    std::lock_guard<std::mutex> g(mu_);
    path_ = path;
    max_ = max_bytes;
    keep_ = keep < 1 ? 1 : keep;
    struct stat st {};
    // Append mode keeps existing content, so its size counts towards the limit.
    size_ = stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    out_.open(path, std::ios::app);
    return out_.is_open();
}

void rotating_log::rotate()
{
    out_.close();
    // Highest number first, so no file is overwritten before it has moved: with keep_ 3, .2
    // replaces .3, then .1 becomes .2.
    for (int i = keep_ - 1; i >= 1; i--)
        std::rename((path_ + "." + std::to_string(i)).c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    out_.open(path_, std::ios::trunc);
    size_ = 0;
}

void rotating_log::write(const std::string &line)
{
    std::lock_guard<std::mutex> g(mu_);
    if (!out_.is_open())
        return;
    // A max_ of 0 turns rotation off.
    if (max_ > 0 && size_ > 0 && size_ + line.size() + 1 > max_)
        rotate();
    out_ << line << '\n';
    out_.flush();
    size_ += line.size() + 1;
}

std::string call_line(const call_record &r)
{
    char head[160];
    std::snprintf(head, sizeof head, "%llu.%09llu conn=%llu node=%d %u %u ",
                  static_cast<unsigned long long>(r.time_ns / 1000000000ull),
                  static_cast<unsigned long long>(r.time_ns % 1000000000ull),
                  static_cast<unsigned long long>(r.conn), r.node, r.prog, r.proc);
    return head + r.name + " status=" + std::to_string(r.status) + " uid=" + std::to_string(r.uid) + " " + r.args;
}

}  // namespace qzsim
