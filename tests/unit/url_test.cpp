/*
 * Pins down how a URL text is split, written back, resolved against a base and escaped. Most tests
 * are tables that go through parsed(), change or combine the resulting Url, and compare the text
 * that render() gives. A Url holds its path twice, decoded in path and as written in raw_path, and
 * many cases exist to show which of the two decides. Flags such as has_query and has_fragment keep
 * an empty part distinct from a missing one. Because parsed() also builds the expected values, a
 * parser failure can show up in the tests of the other functions.
 */
#include "url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tk {
namespace {

// A refused text fails the running test but does not stop it: the Url is returned anyway, so later
// comparisons in the same case may fail as a consequence.
Url parsed(std::string_view text) {
    Url url;
    std::string error;
    EXPECT_TRUE(parse_url(text, url, error)) << error;
    return url;
}

TEST(ParseUrl, RefusesOnlyBrokenSyntaxWithOneLineErrors) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    const Case cases[] = {
        {":x", R"(parse ":x": missing protocol scheme)"},
        {"::x", R"(parse "::x": missing protocol scheme)"},
        {"://h/", R"(parse "://h/": missing protocol scheme)"},
        {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
        {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
        {"http://h/a%", R"(parse "http://h/a%": invalid URL escape "%")"},
        {"http://h/%g1/%41", R"(parse "http://h/%g1/%41": invalid URL escape "%g1")"},
        {"rel/%zz", R"(parse "rel/%zz": invalid URL escape "%zz")"},
        // A rootless path after a scheme is a path all the same.
        {"localhost:8080/%zz", R"(parse "localhost:8080/%zz": invalid URL escape "%zz")"},
        {"x:%4", R"(parse "x:%4": invalid URL escape "%4")"},
        {"http://h%41/", R"(parse "http://h%41/": invalid character "%" in host name)"},
        {"http://h:80%/", R"(parse "http://h:80%/": invalid character "%" in host name)"},
        {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
        {"http://h/#%zz", R"(parse "http://h/#%zz": invalid URL escape "%zz")"},
        // The fragment is cut first, so a "%" after "#" counts as the fragment's.
        {"http://h#a%", R"(parse "http://h#a%": invalid URL escape "%")"},
        // Quotes and control bytes in the text must not break the line.
        {"a\"b\n%", R"(parse "a\"b\x0A%": invalid URL escape "%")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Url url;
        // A marker value shows that a refusal writes nothing into the caller's Url, not even the
        // parts split off before the error was found.
        url.host = "untouched";
        std::string error;
        EXPECT_FALSE(parse_url(c.text, url, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(url.host, "untouched") << "a refused text must leave the output alone";
    }
}

TEST(ParseUrl, SplitsWhatPasses) {
    struct Case {
        std::string_view text;
        Url expected;
    };
    // Fields left out of an expected value keep their defaults, and the comparison covers the
    // whole Url, so an unexpected flag fails the case too. The scheme is lowered but the host
    // keeps its case, and a port stays inside host without being checked for digits. The last "@"
    // ends the user information, so "a@b@h" gives "a@b" and "h". User information stays escaped,
    // while path is decoded beside raw_path: "/a%2Fb/%41" becomes "/a/b/A".
    const Case cases[] = {
        {"", {}},
        // Not starting with a scheme: read as a bare path.
        {"example.org", {.path = "example.org", .raw_path = "example.org"}},
        {"127.0.0.1:8080", {.path = "127.0.0.1:8080", .raw_path = "127.0.0.1:8080"}},
        {"127.0.0.1:8080/x", {.path = "127.0.0.1:8080/x", .raw_path = "127.0.0.1:8080/x"}},
        {"example.org/crm", {.path = "example.org/crm", .raw_path = "example.org/crm"}},
        {"a#b:c", {.path = "a", .raw_path = "a", .has_fragment = true, .fragment = "b:c"}},
        {"a?b:c", {.path = "a", .raw_path = "a", .has_query = true, .query = "b:c"}},
        // A scheme without "/" after it leaves a rootless path.
        {"localhost:8080", {.scheme = "localhost", .path = "8080", .raw_path = "8080"}},
        {"x+y-z.1:rest?q",
         {.scheme = "x+y-z.1",
          .path = "rest",
          .raw_path = "rest",
          .has_query = true,
          .query = "q"}},
        {"http:", {.scheme = "http"}},
        {"HTTP://Host:8080/crm",
         {.scheme = "http",
          .has_authority = true,
          .host = "Host:8080",
          .path = "/crm",
          .raw_path = "/crm"}},
        {"http://h:port/",
         {.scheme = "http", .has_authority = true, .host = "h:port", .path = "/", .raw_path = "/"}},
        {"http://h/a b",
         {.scheme = "http",
          .has_authority = true,
          .host = "h",
          .path = "/a b",
          .raw_path = "/a b"}},
        {"http://h/a%2Fb/%41",
         {.scheme = "http",
          .has_authority = true,
          .host = "h",
          .path = "/a/b/A",
          .raw_path = "/a%2Fb/%41"}},
        {"http://u:p%20w@h/",
         {.scheme = "http",
          .has_authority = true,
          .has_userinfo = true,
          .userinfo = "u:p%20w",
          .host = "h",
          .path = "/",
          .raw_path = "/"}},
        {"http://a@b@h",
         {.scheme = "http",
          .has_authority = true,
          .has_userinfo = true,
          .userinfo = "a@b",
          .host = "h"}},
        {"http://@h", {.scheme = "http", .has_authority = true, .has_userinfo = true, .host = "h"}},
        // The query is not checked for escapes; "?" and "#" end the authority.
        {"http://h?x=%zz#",
         {.scheme = "http",
          .has_authority = true,
          .host = "h",
          .has_query = true,
          .query = "x=%zz",
          .has_fragment = true}},
        {"file:///etc",
         {.scheme = "file", .has_authority = true, .path = "/etc", .raw_path = "/etc"}},
        {"//g/x", {.has_authority = true, .host = "g", .path = "/x", .raw_path = "/x"}},
        {"/a:b", {.path = "/a:b", .raw_path = "/a:b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsed(c.text), c.expected);
    }
}

TEST(Render, GivesBackCanonicalTextAsWritten) {
    const std::string_view texts[] = {
        "http://h:8080/crm/",
        "https://u:p%20w@h/a%2Fb/?q=1&r=%zz#f",
        "http://h/a%41",  // a valid escape of an unreserved byte stays as written
        "http://h",
        "http://h?q",
        "http://h#",
        "localhost:8080",
        "localhost:8080/a%2Fb",
        "mailto:x?y#z",
        "file:///etc",
        "//g/x",
        "example.org",
        "127.0.0.1:8080/x",
        "http:",
        "",
    };
    for (std::string_view text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(render(parsed(text)), text);
    }
}

TEST(Render, EscapesThePathWhereTheRawFormNoLongerFits) {
    struct Case {
        std::string_view name;
        Url url;
        std::string_view expected;
    };
    // There are two ways to the escaped text. While raw_path still decodes to path, its escapes
    // stay and only bytes that may not stand in a path are escaped: "/a%2Fb c" gives "/a%2Fb%20c".
    // When raw_path is empty or out of date, path itself is escaped, and there a "%" is plain
    // data: "/a?b#c%" gives "/a%3Fb%23c%25". In the last case "/a%2Fb" decodes to "/a/b", not
    // "/a/b/", so the escaped slash is lost and a plain one is written.
    const Case cases[] = {
        {"space in parsed path", parsed("http://h/a b"), "http://h/a%20b"},
        {"UTF-8 bytes, upper-case hex", parsed("http://h/\xC3\xA4"), "http://h/%C3%A4"},
        {"delimiters outside path syntax", parsed("http://h/\"[x]{}\\^`|<>"),
         "http://h/%22%5Bx%5D%7B%7D%5C%5E%60%7C%3C%3E"},
        {"sub-delimiters kept", parsed("http://h/!$&'()*+,;=:@~-._"), "http://h/!$&'()*+,;=:@~-._"},
        // Escaping the blank must not decode the escaped slash: that would be another path.
        {"escaped reserved byte kept beside a blank", parsed("http://h/a%2Fb c"),
         "http://h/a%2Fb%20c"},
        {"escapes kept as written", parsed("http://h/%2f%3F%41\xC3\xA4%25"),
         "http://h/%2f%3F%41%C3%A4%25"},
        {"rootless path after a scheme", parsed("localhost:8080/a%2Fb c"),
         "localhost:8080/a%2Fb%20c"},
        {"path set without raw form",
         {.scheme = "http", .has_authority = true, .host = "h", .path = "/a?b#c%"},
         "http://h/a%3Fb%23c%25"},
        // A trailing "/" added to the decoded path alone: the stale raw form must not win.
        {"raw form out of date",
         {.scheme = "http",
          .has_authority = true,
          .host = "h",
          .path = "/a/b/",
          .raw_path = "/a%2Fb"},
         "http://h/a/b/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = render(c.url);
        EXPECT_EQ(text, c.expected);
        EXPECT_EQ(parsed(text).path, c.url.path) << "the escaped path must read back unchanged";
    }
}

TEST(Render, AddsWhatKeepsThePartsApart) {
    struct Case {
        std::string_view name;
        Url url;
        std::string_view expected;
    };
    // These Urls are put together by hand in forms whose parts, simply joined, would be split
    // differently on reading. "http:" followed by "//x" would turn x into a host, so "/." goes in
    // between, and "a:b/c" would yield the scheme "a", so "./" goes in front.
    const Case cases[] = {
        {"rootless path after a host", {.scheme = "http", .host = "h", .path = "x"}, "http://h/x"},
        {"userinfo alone makes an authority",
         {.scheme = "http", .has_userinfo = true, .userinfo = "u", .path = "/"},
         "http://u@/"},
        {"path that would read as an authority", {.scheme = "http", .path = "//x"}, "http:/.//x"},
        {"first segment that would read as a scheme", {.path = "a:b/c"}, "./a:b/c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = render(c.url);
        EXPECT_EQ(text, c.expected);
        Url again = parsed(text);
        EXPECT_EQ(again.scheme, c.url.scheme);
        // A host or user information calls for an authority even when has_authority was left
        // false. The path is not compared here, because the added "/", "/." or "./" is read back
        // as part of it.
        EXPECT_EQ(again.has_authority,
                  c.url.has_authority || c.url.has_userinfo || !c.url.host.empty());
    }
}

TEST(EnsureClosingSlash, JudgesThePathAsItIsWritten) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    const Case cases[] = {
        {"http://h", "http://h/"},
        {"http://h/", "http://h/"},
        {"http://h/crm", "http://h/crm/"},
        {"http://h?q#f", "http://h/?q#f"},
        // The decoded path ends in "/", but the written one ends in the escape.
        {"http://h/a%2F", "http://h/a%2F/"},
        {"http://h/a%2f", "http://h/a%2f/"},
        {"http://h/a%2Fb c", "http://h/a%2Fb%20c/"},
        {"http://h/a b/", "http://h/a%20b/"},
        // "name:rest" without "//" is a scheme and a rootless path.
        {"localhost:8080", "localhost:8080/"},
        {"localhost:8080/x", "localhost:8080/x/"},
        {"127.0.0.1:8080", "127.0.0.1:8080/"},
        {"", "/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Url url = parsed(c.text);
        ensure_closing_slash(url);
        EXPECT_EQ(render(url), c.expected);
        EXPECT_EQ(url.path, parsed(c.expected).path) << "the decoded path must follow";
    }
}

struct ResolveCase {
    std::string_view reference;
    std::string_view expected;
};

// Checks the text as well as the fields. Equal text alone could hide a difference, such as a
// missing raw_path that escaping the decoded path happens to make up for, and such a result would
// behave differently when it serves as the next base.
void expect_resolved(std::string_view base_text, const ResolveCase& c) {
    SCOPED_TRACE(std::string(c.reference) + " against " + std::string(base_text));
    Url result = resolve(parsed(base_text), parsed(c.reference));
    EXPECT_EQ(render(result), c.expected);
    // The result must hold its parts the way the parser would split its text.
    EXPECT_EQ(result, parsed(c.expected));
}

constexpr std::string_view rfc_base = "http://a/b/c/d;p?q";

TEST(Resolve, NormalExamplesOfRfc3986) {
    // A relative path replaces what follows the last slash of the base, so "g" turns "/b/c/d;p"
    // into "/b/c/g". An empty path keeps the base path whole: "?y" changes just the query, while
    // "#s" and the empty reference keep "?q" as well. A closing "." or ".." leaves a slash behind,
    // as in "..", which gives "/b/".
    const ResolveCase cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
    };
    for (const ResolveCase& c : cases) expect_resolved(rfc_base, c);
}

TEST(Resolve, AbnormalExamplesOfRfc3986) {
    // Surplus ".." segments stop at the root: "../../../g" merges to "/b/c/../../../g" and ends as
    // "/g". Dots count only as a whole segment, so "g.." and "..g" are ordinary names. "g;x=1" is
    // one segment and goes as a whole under "..", while dots in a query or fragment stay
    // untouched.
    const ResolveCase cases[] = {
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"http:g", "http:g"},  // strict: a reference with a scheme stands alone
    };
    for (const ResolveCase& c : cases) expect_resolved(rfc_base, c);
}

TEST(Resolve, KeepsEscapesAndHandlesBasesWithoutPath) {
    struct Case {
        std::string_view base;
        ResolveCase c;
    };
    const Case cases[] = {
        {"http://a", {"g", "http://a/g"}},
        {"http://a?q", {"", "http://a?q"}},
        {"http://u@a:81/x/y", {"z", "http://u@a:81/x/z"}},
        // An escaped "/" is one segment: ".." removes all of it.
        {"http://a/b/", {"x%2Fy/../z%2Fw", "http://a/b/z%2Fw"}},
        {"http://a/b/c", {"d%20e", "http://a/b/d%20e"}},
        // Escaping the blank must leave the escaped "/" alone.
        {rfc_base, {"x%2Fy z", "http://a/b/c/x%2Fy%20z"}},
        {rfc_base, {"x%2fy/%41 b", "http://a/b/c/x%2fy/%41%20b"}},
        // Only literal "." and ".." segments are removed: one written with "%2E" stays
        // as written, and so does the escape.
        {rfc_base, {"%2E%2E/g", "http://a/b/c/%2E%2E/g"}},
        {rfc_base, {"%2e%2e/y.conf", "http://a/b/c/%2e%2e/y.conf"}},
        {rfc_base, {"%2e%2E/g h", "http://a/b/c/%2e%2E/g%20h"}},
        {rfc_base, {".%2E/%2E/g", "http://a/b/c/.%2E/%2E/g"}},
        {rfc_base, {"g/%2E", "http://a/b/c/g/%2E"}},
        {rfc_base, {"%2E%2E/../g", "http://a/b/c/g"}},
        {rfc_base, {"%2E%2E%2Fg", "http://a/b/c/%2E%2E%2Fg"}},
        {rfc_base, {"%2E%2E%2E/g", "http://a/b/c/%2E%2E%2E/g"}},
        {"http://a/b/%2E%2E/c", {"", "http://a/b/%2E%2E/c"}},
        {"https://cfg.example/dir/main.conf",
         {"sub/extra.conf", "https://cfg.example/dir/sub/extra.conf"}},
        {"https://cfg.example/dir/main.conf", {"HTTP://Other/x/../y", "http://Other/y"}},
        {"mailto:a@b", {"#f", "mailto:a@b#f"}},
        {"g/h", {"i", "g/i"}},
    };
    for (const Case& c : cases) expect_resolved(c.base, c.c);

    // Checks the decoded side of a merged path: the escaped slash and blank appear as plain
    // characters here, although the written form keeps "c%2Fd" as one segment.
    Url result = resolve(parsed("http://a/b/"), parsed("c%2Fd%20e"));
    EXPECT_EQ(result.path, "/b/c/d e");
}

TEST(FormEscape, KeepsOnlyUnreservedBytes) {
    struct Case {
        std::string_view value;
        std::string_view expected;
    };
    // A blank becomes "+", so a real plus sign has to become "%2B" or the two would read back
    // alike. The work is done byte by byte with upper-case digits, so the two bytes of a UTF-8
    // letter give two escapes and an invalid byte such as 0xFF is escaped like the rest. The value
    // with a zero byte is given an explicit length, because a plain literal would end at that
    // byte.
    const Case cases[] = {
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"pass word", "pass+word"},
        {"a&b=c", "a%26b%3Dc"},
        {"1+1", "1%2B1"},
        {"100%", "100%25"},
        {"/?#:@", "%2F%3F%23%3A%40"},
        {"\xC3\xA4\xFF", "%C3%A4%FF"},
        {std::string_view("a\0b", 3), "a%00b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(form_escape(c.value), c.expected);
    }
}

TEST(PercentDecode, DecodesWholeEscapesOnly) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    // Unlike parse_url, decoding has no failure result: a "%" without two hex digits after it is
    // copied and scanning goes on with the next character. In "%%41" the first "%" is followed by
    // "%4", so it stays, and the second one starts a whole escape, giving "%A".
    const Case cases[] = {
        {"%41%2f%2F", "A//"},
        {"a+b", "a+b"},  // not form decoding
        {"%C3%A4", "\xC3\xA4"},
        {"%00", std::string_view("\0", 1)},
        {"%zz%4", "%zz%4"},
        {"%%41", "%A"},
        {"%", "%"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(percent_decode(c.text), c.expected);
    }
}

}  // namespace
}  // namespace tk

namespace tk {
namespace {

TEST(HidePassword, MasksOnlyThePasswordOfTheUserInformation) {
    struct Case {
        const char* address;
        const char* shown;
    };
    const Case cases[] = {
        {"http://u:secret@h:8080/crm/", "http://u:***@h:8080/crm/"},
        {"https://u@h/", "https://u@h/"},
        {"http://h/a:b@c", "http://h/a:b@c"},
        {"http://u:p:q@h", "http://u:***@h"},
        {"127.0.0.1:8080/x", "127.0.0.1:8080/x"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(hide_password(c.address), c.shown) << c.address;
}

}  // namespace
}  // namespace tk
