// Server addresses: a lenient parser, the canonical text form, and reference
// resolution for relative imports of the configuration file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tk {

// One URL reference split into its parts. A part that holds text as written keeps
// its escapes; `path` alone is decoded. Every member has an initialiser, so a
// designated initialiser may leave any of them out without a warning. Without an
// authority the path may be rootless ("localhost:8080" is the scheme "localhost"
// and the path "8080").
struct Url {
    std::string scheme{};        // lower-cased, empty for a relative reference
    bool has_authority = false;  // "//" was present
    bool has_userinfo = false;
    std::string userinfo{};  // as written, before the last "@" of the authority
    std::string host{};      // as written, with ":port" when given
    std::string path{};      // percent-decoded
    std::string raw_path{};  // as written; render keeps it while it still encodes `path`,
                             // so whoever edits `path` edits both or clears this one
    bool has_query = false;
    std::string query{};  // as written, after "?"
    bool has_fragment = false;
    std::string fragment{};  // as written, after "#"

    friend bool operator==(const Url&, const Url&) = default;
};

// How long the scheme at the start of `text` is (ALPHA *( ALPHA / DIGIT / "+" / "-" /
// "." ) followed by ":"), or 0 when the text does not begin with one.
std::size_t scheme_length(std::string_view text);

// Parses a URL reference. Refuses only a colon as the very first character, a "%"
// not followed by two hex digits in the path, user information or fragment, and any
// "%" in the host; everything else passes, including text without scheme or host.
// On refusal returns false and sets `error` to one line naming the text and the fault.
bool parse_url(std::string_view text, Url& out, std::string& error);

// The canonical text: the raw path when it still encodes `path`, otherwise `path`;
// either escaped where URL syntax requires, an escape already in the raw path kept
// as it stands. Other parts as written.
std::string render(const Url& url);

// Appends "/" to the path unless the path as render writes it ends in one already:
// an escaped slash ("%2F") belongs to its segment and does not close the path.
void ensure_closing_slash(Url& url);

// Resolves `reference` against `base` as RFC 3986 section 5.2 does (strict: a
// reference with a scheme stands alone), dot segments removed. Only a segment written
// "." or ".." is a dot segment: one written with escapes ("%2E%2E") stays as it is,
// like every other escape.
Url resolve(const Url& base, const Url& reference);

// One value for an application/x-www-form-urlencoded body: unreserved bytes kept,
// a space as "+", every other byte as %XX.
std::string form_escape(std::string_view value);

// The address as messages and the dump may show it: a password in the user
// information becomes "***" ("http://u:***@h/"); anything else stays as written.
std::string hide_password(std::string_view address);

// Decodes %XX escapes; a "%" that does not begin one is kept as it stands.
std::string percent_decode(std::string_view text);

}  // namespace tk
