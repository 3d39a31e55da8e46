/*
 * Walks the process's open descriptors in /proc/self/fd and adds up the kernel's byte counts of
 * its connected IPv4 and IPv6 TCP sockets. A descriptor that fails a step is skipped; without
 * /proc the result is zero.
 */
#include "demo_wire.h"

#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace demo {

wire_bytes wire_now()
{
    wire_bytes w;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return w;
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long fd = std::strtol(e->d_name, &end, 10);
        // Leaves out "." and "..", which are not numbers, and the descriptor opendir() itself
        // opened.
        if (end == e->d_name || *end != '\0' || fd == dirfd(d))
            continue;
        struct stat st;
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        struct sockaddr_storage peer;
        socklen_t plen = sizeof peer;
        // Listening and unconnected sockets have no peer and drop out here, as do Unix sockets.
        if (getpeername(static_cast<int>(fd), reinterpret_cast<struct sockaddr *>(&peer), &plen) != 0 ||
            (peer.ss_family != AF_INET && peer.ss_family != AF_INET6))
            continue;
        struct tcp_info ti {};
        socklen_t tlen = sizeof ti;
        if (getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_INFO, &ti, &tlen) != 0)
            continue;
        w.sent += ti.tcpi_bytes_acked;
        w.received += ti.tcpi_bytes_received;
    }
    closedir(d);
    return w;
}

}  // namespace demo
