/*
 * Sends the login and the envelope requests through the shared client, turning a missing response
 * into a Fatal.
 */
#include "session.h"

#include "api.h"
#include "http.h"
#include "log.h"

namespace tk {

std::optional<std::string> connect(Client& client, const Url& baseurl, const std::string& login,
                                   const std::string& pass) {
    // Unescaped, a password such as "a&b" would end the psw field at "a".
    std::string form = "login=" + form_escape(login) + "&psw=" + form_escape(pass);
    Sent sent = client.post_form(getapi(baseurl, "login"), form);
    if (!sent.response) throw Fatal{sent.error, exit_no_response, FatalChannel::stdout_only};
    // Checked before decoding, so a 404 is reported by its number, not as an unreadable reply.
    if (int status = sent.response->status(); status != 200)
        throw Fatal{"ERROR! HTTP status code " + std::to_string(status) + " is wrong"};
    std::optional<bool> success = decode_login(std::move(sent.response));
    // Empty means undecodable, false means refused; this test must precede the dereference below.
    if (!success) throw Fatal{"ERROR! The server's reply to the login could not be understood"};
    if (*success) return std::nullopt;
    return "You have specified the wrong login or the password";
}

// Unlike connect, this ignores the HTTP status: a 500 reply's body still reaches the caller.
ReplyBody envelope_get(Client& client, const std::string& address) {
    Sent sent = client.get(address);
    if (!sent.response) throw Fatal{sent.error};
    return std::move(sent.response);
}

ReplyBody envelope_post(Client& client, const std::string& address, const std::string& form) {
    Sent sent = client.post_form(address, form);
    if (!sent.response) throw Fatal{sent.error};
    return std::move(sent.response);
}

}  // namespace tk
