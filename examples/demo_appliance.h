// The simulated appliance as the demo's child process: started on a free
// loopback port with one user, stopped (and its files removed) at the end.
#ifndef STRAVO_DEMO_APPLIANCE_H
#define STRAVO_DEMO_APPLIANCE_H

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

namespace demo {

struct appliance_config {
    std::string program;  // the qzsim program
    std::string user, password;
    // A storage unit whose directory exists from the start.
    std::string unit = "demo";
    bool make_certificate = false;  // a certificate of its own, with its CA file
};

class appliance {
public:
    appliance() = default;
    ~appliance() { stop(); }
    appliance(const appliance &) = delete;
    appliance &operator=(const appliance &) = delete;

    bool start(const appliance_config &c, std::string *why);
    void stop();
    // From another thread, when the process is about to end without its
    // clean-up: the child killed, its files removed.
    void abandon();
    // "127.0.0.1:PORT"
    std::string host() const { return host_; }
    std::string ca_file() const { return ca_file_; }
    // The appliance's own counts of its deduplicating streams since it
    // started (name to value); false when it does not report them.
    bool counters(std::map<std::string, std::uint64_t> *out);

private:
    pid_t pid_ = -1;
    int out_ = -1;  // its standard output
    bool reports_ = false;
    std::string dir_, host_, ca_file_;
};

// Sixteen random letters and digits.
std::string random_password();
// The qzsim program built beside the demo, if any.
std::string default_qzsim();

}  // namespace demo

#endif
