// Connections on Windows.
#include "platform_network.h"

namespace tk::platform {

// OpenSSL, which libcurl uses here, has no store of its own on Windows; libcurl loads
// the system's trusted roots into it.
bool use_system_certificate_store() { return true; }

// libcurl sets the idle time and the interval through SIO_KEEPALIVE_VALS; Windows
// always sends 10 probes, so a dead peer is still noticed within minutes.
void limit_keepalive(unsigned long long, int, int) {}

}  // namespace tk::platform
