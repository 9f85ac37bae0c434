/*
 * Implements the loopback socket with Winsock, in the same steps as on POSIX: bind to a free port,
 * listen, then answer one connection. The handle is kept as an intptr_t so that the header needs
 * no Windows types, and handle turns it back for each call.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>

#include "loopback.h"

namespace tk::test {
namespace {

// Winsock wants starting once per process; the HTTP test server starts it too.
void winsock_ready() {
    // The static runs WSAStartup on the first call only. A failure is remembered too, so later
    // calls throw without trying again.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) throw std::runtime_error("cannot start Winsock");
}

SOCKET handle(std::intptr_t socket) { return static_cast<SOCKET>(socket); }

}  // namespace

LoopbackSocket::LoopbackSocket() {
    // This has to come before the first socket call, which fails while Winsock is not started.
    winsock_ready();
    SOCKET sock = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (sock == INVALID_SOCKET || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (sock != INVALID_SOCKET) ::closesocket(sock);
        throw std::runtime_error("cannot bind a loopback socket");
    }
    socket_ = static_cast<std::intptr_t>(sock);
    port_ = ntohs(addr.sin_port);
}

LoopbackSocket::~LoopbackSocket() { ::closesocket(handle(socket_)); }

bool LoopbackSocket::listen() { return ::listen(handle(socket_), 1) == 0; }

// Windows wakes a waiting accept only when the socket is closed.
void LoopbackSocket::shut_down() {
    ::closesocket(handle(socket_));
    // The destructor closes socket_ as well. With the invalid value that call merely fails, where
    // the old number could by then belong to another socket.
    socket_ = static_cast<std::intptr_t>(INVALID_SOCKET);
}

bool LoopbackSocket::answer_once(const std::string& response) {
    SOCKET peer = ::accept(handle(socket_), nullptr, nullptr);
    if (peer == INVALID_SOCKET) return false;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        int got = ::recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    for (std::size_t sent = 0; sent < response.size();) {
        // Winsock takes the length as an int, and may send less than asked, hence the loop.
        int put = ::send(peer, response.data() + sent, static_cast<int>(response.size() - sent), 0);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
    }
    ::closesocket(peer);
    return true;
}

}  // namespace tk::test
