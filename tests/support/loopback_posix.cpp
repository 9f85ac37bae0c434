/*
 * Implements the loopback socket with POSIX calls. The constructor binds and learns the port,
 * listen opens it to connections, and answer_once then blocks in accept until a client comes or
 * shut_down is called from another thread.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "loopback.h"

namespace tk::test {

LoopbackSocket::LoopbackSocket() {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which asks the system for a free one; getsockname then writes the chosen
    // port back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (sock >= 0) ::close(sock);
        throw std::runtime_error("cannot bind a loopback socket");
    }
    socket_ = sock;
    port_ = ntohs(addr.sin_port);
}

LoopbackSocket::~LoopbackSocket() { ::close(static_cast<int>(socket_)); }

bool LoopbackSocket::listen() { return ::listen(static_cast<int>(socket_), 1) == 0; }

void LoopbackSocket::shut_down() { ::shutdown(static_cast<int>(socket_), SHUT_RDWR); }

bool LoopbackSocket::answer_once(const std::string& response) {
    int peer = ::accept(static_cast<int>(socket_), nullptr, nullptr);
    if (peer < 0) return false;
    std::string request;
    char buffer[4096];
    // The whole text is searched each time, since the blank line may be split between two reads.
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    for (std::size_t sent = 0; sent < response.size();) {
        // Without MSG_NOSIGNAL a client that has gone away would end the test process with
        // SIGPIPE.
        ssize_t put = ::send(peer, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
    }
    ::close(peer);
    return true;
}

}  // namespace tk::test
