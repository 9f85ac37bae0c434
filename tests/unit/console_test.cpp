#include "console.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "log.h"

namespace tk {
namespace {

// Answers prompts from a list of lines, then reports the end of input; keeps what
// it was asked.
struct ScriptedInput {
    std::vector<std::string> lines;
    std::vector<std::string> prompts{};
    std::vector<bool> hidden{};
    std::size_t next = 0;

    LineReader reader() {
        return [this](std::string_view prompt, bool is_hidden, std::string& line) {
            prompts.emplace_back(prompt);
            hidden.push_back(is_hidden);
            if (next == lines.size()) return false;
            line = lines[next++];
            return true;
        };
    }
};

TEST(ConsoleFirstWord, TakesTheFirstWordOfTheLine) {
    struct Case {
        const char* name;
        std::string line;
        std::string word;
    } cases[] = {
        {"a plain word", "alice", "alice"},
        {"blanks before it", " \t alice", "alice"},
        {"the rest of the line dropped", "alice and bob", "alice"},
        {"a carriage return from a CRLF line", "alice\r", "alice"},
        {"a tab ends the word", "al\tice", "al"},
        {"an empty line", "", ""},
        {"only blanks", " \t\v\f\r", ""},
        {"punctuation is part of it", "p@ss;w0rd! x", "p@ss;w0rd!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_word(c.line), c.word);
    }
}

TEST(ConsoleAsk, ShowsThePromptAndReturnsTheFirstWord) {
    ScriptedInput input{{"  bob  smith"}};
    Console console(input.reader());
    EXPECT_EQ(console.ask("Login: ", "the login"), "bob");
    EXPECT_EQ(input.prompts, std::vector<std::string>{"Login: "});
    EXPECT_EQ(input.hidden, std::vector<bool>{false});
}

TEST(ConsoleAsk, ReadsAPasswordHidden) {
    ScriptedInput input{{"secret"}};
    Console console(input.reader());
    EXPECT_EQ(console.ask("Password: ", "the password", true), "secret");
    EXPECT_EQ(input.hidden, std::vector<bool>{true});
}

TEST(ConsoleAsk, EndOfInputEndsTheRunNamingWhatItWaitedFor) {
    ScriptedInput input{{}};
    Console console(input.reader());
    try {
        console.ask("Tavro URL: ", "the Tavro URL");
        FAIL() << "no Fatal";
    } catch (const Fatal& fatal) {
        EXPECT_EQ(fatal.line, "End of standard input while waiting for the Tavro URL");
        EXPECT_EQ(fatal.status, 1);
        EXPECT_EQ(fatal.channel, FatalChannel::log);
    }
}

TEST(ConsoleConfirmDeletion, AsksUntilTheAnswerIsYesOrNo) {
    const std::string question =
        "3 files have not been found on the server.\n"
        "Would you like to delete them localy? Yes[Y]/No[N]: ";
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool deletes;
        std::size_t questions;
    } cases[] = {
        {"Y", {"Y"}, true, 1},
        {"N", {"N"}, false, 1},
        {"lower case y", {"y"}, true, 1},
        {"lower case n", {"n"}, false, 1},
        {"an empty first answer means Y", {""}, true, 1},
        {"only the first word counts", {"n please"}, false, 1},
        {"a whole word is not a letter", {"yes", "no", "N"}, false, 3},
        {"asked again after another word", {"maybe", "y"}, true, 2},
        // The empty answer keeps the last word given, which was not Y.
        {"an empty answer after a wrong one asks again", {"x", "", "Y"}, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedInput input{c.lines};
        Console console(input.reader());
        EXPECT_EQ(console.confirm_deletion(3), c.deletes);
        EXPECT_EQ(input.prompts, std::vector<std::string>(c.questions, question));
    }
}

TEST(ConsoleConfirmDeletion, EndOfInputEndsTheRun) {
    ScriptedInput input{{"maybe"}};
    Console console(input.reader());
    try {
        console.confirm_deletion(1);
        FAIL() << "no Fatal";
    } catch (const Fatal& fatal) {
        EXPECT_EQ(fatal.line,
                  "End of standard input while waiting for the answer to the deletion question");
    }
    EXPECT_EQ(input.prompts.size(), 2u);
}

}  // namespace
}  // namespace tk
