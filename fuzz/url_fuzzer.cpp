// The address parser, the canonical rendering and reference resolution. The input is
// a reference alone, resolved against a fixed absolute base, or a base and a
// reference separated by a NUL byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "url.h"

namespace {

using tk::Url;

constexpr std::string_view default_base = "https://user@tavro.example:8080/crm/a/b?q=1#top";

bool has_authority(const Url& url) {
    return url.has_authority || url.has_userinfo || !url.host.empty();
}

// The rendering must read back as the same address, and rendering that again must
// give the same text. Only the path may gain a "./" or "/." in front, which render
// adds so that a path is not read back as a scheme or an authority.
void check_rendering(const Url& url, std::string_view origin) {
    std::string rendered = tk::render(url);
    Url again;
    std::string error;
    bool parsed = tk::parse_url(rendered, again, error);
    FUZZ_EXPECT(parsed, {"from", origin}, {"rendered", rendered}, {"error", error});
    std::string rendered_again = tk::render(again);
    FUZZ_EXPECT(rendered_again == rendered, {"from", origin}, {"rendered", rendered},
                {"rendered again", rendered_again});

    bool same_parts = again.scheme == url.scheme && has_authority(again) == has_authority(url) &&
                      again.has_userinfo == url.has_userinfo && again.userinfo == url.userinfo &&
                      again.host == url.host && again.has_query == url.has_query &&
                      again.query == url.query && again.has_fragment == url.has_fragment &&
                      again.fragment == url.fragment;
    FUZZ_EXPECT(same_parts, {"from", origin}, {"rendered", rendered});
    bool same_path =
        again.path == url.path || again.path == "./" + url.path || again.path == "/." + url.path;
    FUZZ_EXPECT(same_path, {"from", origin}, {"rendered", rendered}, {"path", url.path},
                {"path read back", again.path});
}

// The %XX escapes of a text, in order.
std::vector<std::string_view> escapes(std::string_view text) {
    std::vector<std::string_view> found;
    for (std::size_t i = text.find('%'); i != std::string_view::npos && i + 2 < text.size();
         i = text.find('%', i + 1))
        found.push_back(text.substr(i, 3));
    return found;
}

// The path alone as render writes it.
std::string rendered_path(const Url& url) {
    Url path_only;
    path_only.path = url.path;
    path_only.raw_path = url.raw_path;
    return tk::render(path_only);
}

// Rendering escapes what a path may not hold as it stands and never decodes an escape
// of the written path: decoding "%2F" would make another path of it.
void check_escapes_kept(const Url& url, std::string_view origin) {
    std::string rendered = rendered_path(url);
    std::vector<std::string_view> written = escapes(url.raw_path), kept = escapes(rendered);
    std::size_t next = 0;
    for (std::string_view escape : kept)
        if (next < written.size() && escape == written[next]) ++next;
    FUZZ_EXPECT(next == written.size(), {"from", origin}, {"written path", url.raw_path},
                {"rendered", rendered});
}

// Closing the path adds one "/" to the rendered text, unless the path as written ends
// in one already.
void check_closing_slash(const Url& url, std::string_view origin) {
    Url open = url;
    open.has_query = open.has_fragment = false;
    open.query.clear();
    open.fragment.clear();
    Url closed = open;
    tk::ensure_closing_slash(closed);
    std::string before = tk::render(open), after = tk::render(closed);
    std::string want = rendered_path(open).ends_with('/') ? before : before + "/";
    FUZZ_EXPECT(after == want, {"from", origin}, {"closed", after}, {"expected", want});
}

bool parse_checked(std::string_view text, Url& url) {
    std::string error;
    if (!tk::parse_url(text, url, error)) {
        bool one_line = error.find('\n') == std::string::npos;
        FUZZ_EXPECT(error.starts_with("parse \"") && one_line, {"text", text}, {"error", error});
        return false;
    }
    check_rendering(url, text);
    check_escapes_kept(url, text);
    check_closing_slash(url, text);
    return true;
}

// Dot removal takes only the segments written "." and "..": "%2E" stays as it is.
bool has_dot_segment(std::string_view path) {
    for (std::string_view segment : tk::fuzz::split(path, '/'))
        if (segment == "." || segment == "..") return true;
    return false;
}

void check_resolution(const Url& base, const Url& reference, std::string_view base_text,
                      std::string_view reference_text) {
    Url target = tk::resolve(base, reference);
    std::string rendered = tk::render(target);
    std::string origin = "resolve(" + std::string(base_text) + ", " + std::string(reference_text) +
                         ") = " + rendered;
    check_rendering(target, origin);

    // The one case that takes the base's path as it stands is a reference without
    // any path; every other result went through dot removal.
    bool own_path =
        !reference.scheme.empty() || has_authority(reference) || !reference.path.empty();
    std::string_view path = target.raw_path;
    if (own_path) FUZZ_EXPECT(!has_dot_segment(path), {"resolved", origin}, {"path", path});

    if (!reference.scheme.empty()) {
        std::string alone = tk::render(tk::resolve(Url{}, reference));
        FUZZ_EXPECT(alone == rendered, {"resolved", origin}, {"without a base", alone});
    } else if (!has_authority(reference)) {
        bool same_server = target.scheme == base.scheme && target.host == base.host &&
                           target.userinfo == base.userinfo &&
                           has_authority(target) == has_authority(base);
        FUZZ_EXPECT(same_server, {"resolved", origin});
    }
}

// The empty reference names the base itself, without its fragment.
void check_empty_reference(const Url& base, std::string_view base_text) {
    Url expected = base;
    expected.has_fragment = false;
    expected.fragment.clear();
    std::string want = tk::render(expected);
    std::string got = tk::render(tk::resolve(base, Url{}));
    FUZZ_EXPECT(got == want, {"base", base_text}, {"resolved", got}, {"expected", want});
}

// A form value decodes back to the original bytes, "+" standing for a blank.
void check_form_escape(std::string_view text) {
    std::string escaped = tk::form_escape(text);
    std::string spaced;
    for (char c : escaped) {
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.~+%").find(c) != std::string_view::npos;
        FUZZ_EXPECT(allowed, {"text", text}, {"escaped", escaped});
        spaced += c == '+' ? std::string("%20") : std::string(1, c);
    }
    std::string decoded = tk::percent_decode(spaced);
    FUZZ_EXPECT(decoded == text, {"text", text}, {"escaped", escaped}, {"decoded", decoded});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = tk::fuzz::as_text(data, size);
    auto pieces = tk::fuzz::split(input, '\0', 2);
    std::string_view base_text = pieces.size() == 2 ? pieces[0] : default_base;
    std::string_view reference_text = pieces.back();

    check_form_escape(input);
    Url base, reference;
    bool base_ok = parse_checked(base_text, base);
    bool reference_ok = parse_checked(reference_text, reference);
    if (base_ok) check_empty_reference(base, base_text);
    if (base_ok && reference_ok) check_resolution(base, reference, base_text, reference_text);
    return 0;
}
