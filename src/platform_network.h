// Connections: what libcurl leaves to the system.
// Implemented by platform_network_posix.cpp and platform_network_windows.cpp.
#pragma once

namespace tk::platform {

// Whether libcurl is to check servers' certificates against the system's own store
// (its native-CA option) instead of the bundle its TLS library was built with.
bool use_system_certificate_store();

// On a TCP socket with keep-alive on: at most `probes` unanswered probes, and data
// unacknowledged for `give_up_seconds` ends the connection too (where the system lets
// a program set these; elsewhere its own values stay). `socket` is the system's handle,
// in a type wide enough for every system's.
void limit_keepalive(unsigned long long socket, int probes, int give_up_seconds);

}  // namespace tk::platform
