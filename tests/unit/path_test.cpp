#include "path.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace tk {
namespace {

// An error category that words its messages as a given system does.
class WordedAs : public std::error_category {
public:
    explicit WordedAs(std::string message) : message_(std::move(message)) {}
    const char* name() const noexcept override { return "worded"; }
    std::string message(int) const override { return message_; }

private:
    std::string message_;
};

TEST(SystemErrorText, OneLineInTheSameWordsOnEverySystem) {
    struct Case {
        const char* name;
        std::string message;  // as the system's category words it
        std::string reason;   // as the line shows it
    };
    const Case cases[] = {
        {"a POSIX text stays", "Permission denied", "permission denied"},
        {"a Windows sentence loses its full stop and line end", "Access is denied.\r\n",
         "access is denied"},
        {"blanks and dots at the end go", "Not a directory. . \t\n", "not a directory"},
        {"dots inside stay", "The file name is e.g. too long.\r\n", "the file name is e.g. too long"},
        {"only the first letter is lowered", "Is A Directory", "is A Directory"},
        {"a text of nothing but a full stop", ".\r\n", ""},
        {"an empty text", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WordedAs category(c.message);
        EXPECT_EQ(system_error_text("open", "/s/h", std::error_code(5, category)),
                  "open /s/h: " + c.reason);
    }
}

}  // namespace
}  // namespace tk
