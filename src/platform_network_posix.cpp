// Connections on Linux and macOS.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform_network.h"

namespace tk::platform {

// libcurl's TLS library reads the system's bundle itself.
bool use_system_certificate_store() { return false; }

void limit_keepalive(unsigned long long socket, int probes, int give_up_seconds) {
    int fd = static_cast<int>(socket);
#ifdef TCP_KEEPCNT
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#else
    (void)probes;
#endif
#ifdef TCP_USER_TIMEOUT
    // Keep-alive probes wait while sent data is still unacknowledged, and the system's
    // retransmissions take a quarter of an hour to give up on a dead peer.
    unsigned int milliseconds = static_cast<unsigned int>(give_up_seconds) * 1000u;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &milliseconds, sizeof milliseconds);
#else
    (void)give_up_seconds;
#endif
}

}  // namespace tk::platform
