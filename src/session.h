// The run's requests to the server's API over its client: the login, and the commands
// whose reply is an envelope.
#pragma once

#include <optional>
#include <string>

#include "stream.h"
#include "url.h"

namespace tk {

class Client;

// Logs in. Returns the refusal's text when the server refuses the credentials;
// every other failure throws Fatal (status 2 on standard output when no response
// arrived, status 1 otherwise).
std::optional<std::string> connect(Client& client, const Url& baseurl, const std::string& login,
                                   const std::string& pass);

// Sends a request whose reply is an envelope and returns its body for decoding; throws
// Fatal with the failure's text when no response arrives.
ReplyBody envelope_get(Client& client, const std::string& address);
ReplyBody envelope_post(Client& client, const std::string& address, const std::string& form);

}  // namespace tk
