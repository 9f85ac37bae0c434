#include "url.h"

#include <utility>

#include "text.h"

namespace tk {
namespace {

bool is_unreserved(char c) {
    return is_alpha(c) || is_digit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}
bool is_path_char(char c) {
    return is_unreserved(c) || std::string_view("!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

void append_escape(std::string& out, char c) {
    out += '%';
    append_hex(out, static_cast<unsigned char>(c), 2, HexCase::upper);
}

bool is_escape_at(std::string_view text, std::size_t i) {
    return i + 2 < text.size() && is_hex_digit(text[i + 1]) && is_hex_digit(text[i + 2]);
}

// The first "%" that does not begin a %XX escape, with what follows it (at most two
// characters), or an empty view when every escape is whole.
std::string_view bad_escape(std::string_view text) {
    for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
        if (!is_escape_at(text, i)) return text.substr(i, 3);
    }
    return {};
}

bool has_authority(const Url& url) {
    return url.has_authority || url.has_userinfo || !url.host.empty();
}

// Escapes every byte that a path may not hold as it stands. With `keep_escapes` a
// whole %XX escape is one of those it may hold, so what the text escapes stays escaped.
std::string escape_path(std::string_view text, bool keep_escapes) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (keep_escapes && c == '%' && is_escape_at(text, i)) {
            out.append(text.substr(i, 3));
            i += 2;
        } else if (is_path_char(c)) {
            out += c;
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

// The path as it goes on the wire. While the raw form still encodes `path` it is the
// authority: its escapes are kept, so an escaped "/" such as "%2F" stays one character
// of its segment, and only bytes that may not stand in a path are escaped on top.
// Decoding them would make another path of it; only the escape of an unreserved
// character means the same as the character. A raw form out of date gives way to
// `path`, escaped afresh.
std::string encoded_path(const Url& url) {
    if (percent_decode(url.raw_path) == url.path) return escape_path(url.raw_path, true);
    return escape_path(url.path, false);
}

// RFC 3986 section 5.2.4: only the segments written "." and ".." are dot segments.
// "%2E%2E" means the same as ".." where two addresses are compared (section 6.2.2.2),
// but resolution takes the text as written, so such a segment stays in the path.
std::string remove_dot_segments(std::string_view path) {
    std::string_view input = path;
    std::string output;
    auto drop_last_segment = [&output] {
        std::size_t slash = output.rfind('/');
        output.erase(slash == std::string::npos ? 0 : slash);
    };
    while (!input.empty()) {
        if (input.starts_with("../")) {
            input.remove_prefix(3);
        } else if (input.starts_with("./")) {
            input.remove_prefix(2);
        } else if (input.starts_with("/./")) {
            input.remove_prefix(2);
        } else if (input == "/.") {
            input = "/";
        } else if (input.starts_with("/../")) {
            input.remove_prefix(3);
            drop_last_segment();
        } else if (input == "/..") {
            input = "/";
            drop_last_segment();
        } else if (input == "." || input == "..") {
            input = {};
        } else {
            std::size_t end = input.find('/', 1);
            if (end == std::string_view::npos) end = input.size();
            output += input.substr(0, end);
            input.remove_prefix(end);
        }
    }
    return output;
}

std::string merge(const Url& base, std::string_view reference_path) {
    std::string base_path = encoded_path(base);
    if (has_authority(base) && base_path.empty()) {
        // Appending rather than "/" + string: g++ 12 inlines the prepend into a copy it
        // cannot prove disjoint and warns (-Wrestrict) in optimised builds.
        std::string path(1, '/');
        path += reference_path;
        return path;
    }
    std::size_t slash = base_path.rfind('/');
    base_path.erase(slash == std::string::npos ? 0 : slash + 1);
    return base_path + std::string(reference_path);
}

void copy_authority(const Url& from, Url& to) {
    to.has_authority = from.has_authority;
    to.has_userinfo = from.has_userinfo;
    to.userinfo = from.userinfo;
    to.host = from.host;
}

void copy_query(const Url& from, Url& to) {
    to.has_query = from.has_query;
    to.query = from.query;
}

// Stores an encoded path the way the parser would have split it.
void set_path(Url& url, std::string raw) {
    url.path = percent_decode(raw);
    url.raw_path = std::move(raw);
}

}  // namespace

std::size_t scheme_length(std::string_view text) {
    if (text.empty() || !is_alpha(text[0])) return 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':') return i;
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

void ensure_closing_slash(Url& url) {
    std::string path = encoded_path(url);
    if (path.ends_with('/')) return;
    set_path(url, path + '/');
}

bool parse_url(std::string_view text, Url& out, std::string& error) {
    auto refuse = [&](std::string_view reason) {
        error = "parse " + quote_ascii_controls(text) + ": " + std::string(reason);
        return false;
    };
    if (text.starts_with(':')) return refuse("missing protocol scheme");

    Url url;
    std::string_view rest = text;
    if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.has_fragment = true;
        url.fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    if (std::size_t colon = scheme_length(rest); colon != 0) {
        url.scheme = lower_ascii(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
        url.has_query = true;
        url.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    // After a scheme, a rest that does not begin with "/" is a rootless path, as in
    // "localhost:8080": it is checked and escaped like any other path.
    if (rest.starts_with("//")) {
        url.has_authority = true;
        std::size_t end = rest.find('/', 2);
        if (end == std::string_view::npos) end = rest.size();
        std::string_view authority = rest.substr(2, end - 2);
        rest.remove_prefix(end);
        if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            url.has_userinfo = true;
            url.userinfo = authority.substr(0, at);
            authority.remove_prefix(at + 1);
        }
        url.host = authority;
    }
    url.raw_path = rest;

    // Checked in the order the parts stand in the text, so the first fault is named.
    auto whole_escapes = [&](std::string_view part) { return bad_escape(part).empty(); };
    auto refuse_escape = [&](std::string_view part) {
        return refuse("invalid URL escape " + quote_ascii_controls(bad_escape(part)));
    };
    if (!whole_escapes(url.userinfo)) return refuse_escape(url.userinfo);
    // Hosts carry no escapes at all, so even a whole one is refused there.
    if (url.host.find('%') != std::string::npos) {
        return refuse("invalid character \"%\" in host name");
    }
    if (!whole_escapes(url.raw_path)) return refuse_escape(url.raw_path);
    if (!whole_escapes(url.fragment)) return refuse_escape(url.fragment);
    url.path = percent_decode(url.raw_path);
    out = std::move(url);
    return true;
}

std::string render(const Url& url) {
    std::string text;
    if (!url.scheme.empty()) text += url.scheme + ':';
    std::string path = encoded_path(url);
    if (has_authority(url)) {
        text += "//";
        if (url.has_userinfo) text += url.userinfo + '@';
        text += url.host;
        if (!path.empty() && path.front() != '/') text += '/';
    } else if (path.starts_with("//")) {
        // Without this the path would read back as an authority.
        text += "/.";
    } else if (url.scheme.empty() && (scheme_length(path) != 0 || path.starts_with(':'))) {
        // Without this a first segment such as "a:b" would read back as a scheme,
        // and one such as ":b" (which resolution can make) would not read back at
        // all. "127.0.0.1:8080/x" reads back as it stands and is left so.
        text += "./";
    }
    text += path;
    if (url.has_query) text += '?' + url.query;
    if (url.has_fragment) text += '#' + url.fragment;
    return text;
}

Url resolve(const Url& base, const Url& reference) {
    Url target;
    std::string path;
    if (!reference.scheme.empty()) {
        target = reference;
        path = remove_dot_segments(encoded_path(reference));
    } else {
        if (has_authority(reference)) {
            copy_authority(reference, target);
            path = remove_dot_segments(encoded_path(reference));
            copy_query(reference, target);
        } else {
            std::string reference_path = encoded_path(reference);
            if (reference_path.empty()) {
                path = encoded_path(base);
                copy_query(reference.has_query ? reference : base, target);
            } else {
                path = remove_dot_segments(
                    reference_path.front() == '/' ? reference_path : merge(base, reference_path));
                copy_query(reference, target);
            }
            copy_authority(base, target);
        }
        target.scheme = base.scheme;
    }
    target.has_fragment = reference.has_fragment;
    target.fragment = reference.fragment;
    set_path(target, std::move(path));
    return target;
}

std::string form_escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (is_unreserved(c)) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            append_escape(out, c);
        }
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && is_escape_at(text, i)) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string hide_password(std::string_view address) {
    std::size_t authority = address.find("://");
    if (authority == std::string_view::npos) return std::string(address);
    authority += 3;
    std::size_t end = address.find_first_of("/?#", authority);
    if (end == std::string_view::npos) end = address.size();
    std::size_t at = address.substr(0, end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(address);
    std::size_t colon = address.find(':', authority);
    if (colon == std::string_view::npos || colon > at) return std::string(address);
    return std::string(address.substr(0, colon + 1)) + "***" + std::string(address.substr(at));
}

}  // namespace tk
