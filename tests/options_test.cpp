/*
 * Tests readOptions and usageText against three declared string options. readArgs builds a fresh
 * declared() array for each argument list, runs readOptions over it and then copies out the
 * outcome and each option's value, so every case starts from empty values. The first table checks
 * the accepted forms and where reading stops. The second checks the bad and help outcomes with
 * their messages, and the last checks the usage text.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "util/base/options.h"

namespace {

// One readOptions call's outcome, with the three values in declaration order: src, app, run.
struct Read {
  OptionsOutcome outcome;
  std::string src, app, run;
};

// readArgs reads the values by index 0..2 in this order; usageText lists them sorted by name
// instead.
std::array<Option, 3> declared() {
  return {{{"src", "Source directory path.", {}},
           {"app", "Destination directory path", {}},
           {"run", "Open the application?", {}}}};
}

Read readArgs(std::vector<const char*> args) {
  auto options = declared();
  // Elements of a braced list are evaluated left to right, so readOptions fills the array before
  // any value is copied out.
  Read r{readOptions(options, args), options[0].value, options[1].value, options[2].value};
  return r;
}

}  // namespace

// Every case must end ok. A value may start with a dash. A stray word or a lone "-" stops reading
// and leaves the rest unread, while "--" stops reading and is itself consumed.
TEST(ReadOptions, FormsAndStops) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    std::string src, app, run;
  } cases[] = {
      {"nothing", {}, "", "", ""},
      {"separate value", {"-src", "S", "-app", "D"}, "S", "D", ""},
      {"equals", {"-src=S", "-app=D"}, "S", "D", ""},
      {"two dashes", {"--src", "S", "--app=D", "--run", "R"}, "S", "D", "R"},
      {"value that looks like an option", {"-src", "-app", "-run", "--x"}, "-app", "", "--x"},
      {"empty value after equals", {"-src=", "-app", "D"}, "", "D", ""},
      {"value holding equals", {"-run=a=b"}, "", "", "a=b"},
      {"last value wins", {"-src", "A", "-src", "B"}, "B", "", ""},
      {"stray word stops reading", {"-src", "S", "word", "-app", "D"}, "S", "", ""},
      {"single dash stops reading", {"-src", "S", "-", "-app", "D"}, "S", "", ""},
      {"double dash stops and is consumed", {"-src", "S", "--", "-app", "D"}, "S", "", ""},
      {"unknown after a stop is not read", {"x", "-nope"}, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = readArgs(c.args);
    // The message is streamed so that an unexpected failure shows its reason.
    EXPECT_EQ(r.outcome.result, OptionsResult::ok) << r.outcome.message;
    EXPECT_EQ(r.src, c.src);
    EXPECT_EQ(r.app, c.app);
    EXPECT_EQ(r.run, c.run);
  }
}

// Names are case sensitive, and messages give the name with one dash even when it came with two. A
// help flag wins over faults after it but not over one before it: "-x -h" is bad.
TEST(ReadOptions, ErrorsAndHelp) {
  struct Case {
    std::vector<const char*> args;
    OptionsResult result;
    std::string message;
  } cases[] = {
      {{"-x"}, OptionsResult::bad, "flag provided but not defined: -x"},
      {{"--nope=1"}, OptionsResult::bad, "flag provided but not defined: -nope"},
      {{"-src", "S", "-Src", "T"}, OptionsResult::bad, "flag provided but not defined: -Src"},
      {{"-src"}, OptionsResult::bad, "flag needs an argument: -src"},
      {{"-app", "D", "--run"}, OptionsResult::bad, "flag needs an argument: -run"},
      {{"---src", "S"}, OptionsResult::bad, "bad flag syntax: ---src"},
      {{"-=S"}, OptionsResult::bad, "bad flag syntax: -=S"},
      {{"--=x"}, OptionsResult::bad, "bad flag syntax: --=x"},
      {{"-h"}, OptionsResult::help, ""},
      {{"--help"}, OptionsResult::help, ""},
      {{"-help=yes"}, OptionsResult::help, ""},
      {{"-src", "S", "-h", "-x"}, OptionsResult::help, ""},
      {{"-x", "-h"}, OptionsResult::bad, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    // The empty check keeps front() off an empty vector.
    SCOPED_TRACE(c.args.empty() ? "" : c.args.front());
    Read r = readArgs(c.args);
    EXPECT_EQ(r.outcome.result, c.result);
    EXPECT_EQ(r.outcome.message, c.message);
  }
}

// Each option is shown as "string" with its description on the next line, after a tab.
TEST(UsageText, ListsOptionsByName) {
  auto options = declared();
  EXPECT_EQ(usageText("./refitter", options),
            "Usage of ./refitter:\n"
            "  -app string\n"
            "    \tDestination directory path\n"
            "  -run string\n"
            "    \tOpen the application?\n"
            "  -src string\n"
            "    \tSource directory path.\n");
}
