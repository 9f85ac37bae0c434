// The address parser, the canonical rendering and reference resolution. The input is
// a reference alone, resolved against a fixed absolute base, or a base and a
// reference separated by a NUL byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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

    bool same_parts = again.scheme == url.scheme && again.opaque == url.opaque &&
                      has_authority(again) == has_authority(url) &&
                      again.has_userinfo == url.has_userinfo && again.userinfo == url.userinfo &&
                      again.host == url.host && again.has_query == url.has_query &&
                      again.query == url.query && again.has_fragment == url.has_fragment &&
                      again.fragment == url.fragment;
    FUZZ_EXPECT(same_parts, {"from", origin}, {"rendered", rendered});
    bool same_path = again.path == url.path || again.path == "./" + url.path ||
                     again.path == "/." + url.path;
    FUZZ_EXPECT(same_path, {"from", origin}, {"rendered", rendered}, {"path", url.path},
                {"path read back", again.path});
}

bool parse_checked(std::string_view text, Url& url) {
    std::string error;
    if (!tk::parse_url(text, url, error)) {
        bool one_line = error.find('\n') == std::string::npos;
        FUZZ_EXPECT(error.starts_with("parse \"") && one_line, {"text", text}, {"error", error});
        return false;
    }
    check_rendering(url, text);
    return true;
}

bool has_dot_segment(std::string_view path) {
    for (std::string_view segment : tk::fuzz::split(path, '/'))
        if (segment == "." || segment == "..") return true;
    return false;
}

void check_resolution(const Url& base, const Url& reference, std::string_view base_text,
                      std::string_view reference_text) {
    Url target = tk::resolve(base, reference);
    std::string rendered = tk::render(target);
    std::string origin = "resolve(" + std::string(base_text) + ", " +
                         std::string(reference_text) + ") = " + rendered;
    check_rendering(target, origin);

    // The one case that takes the base's path as it stands is a reference without
    // any path; every other result went through dot removal.
    bool own_path = !reference.scheme.empty() || has_authority(reference) ||
                    !reference.opaque.empty() || !reference.path.empty();
    std::string_view path = target.opaque.empty() ? target.raw_path : target.opaque;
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
        bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                       (c >= '0' && c <= '9') || std::string_view("-_.~+%").find(c) !=
                                                     std::string_view::npos;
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
