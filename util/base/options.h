#pragma once
// The command-line option reader: string options given as -name value, -name=value or with two
// dashes.

#include <span>
#include <string>
#include <string_view>

/// One declared option and, after reading, its value (empty when not given).
struct Option {
  std::string_view name;
  std::string_view help;
  std::string value;
};

enum class OptionsResult {
  ok,    ///< Options read; the run goes on.
  help,  ///< -h or -help: show the usage listing, exit status 0.
  bad,   ///< A malformed command line: message and usage listing, exit status 2.
};

struct OptionsOutcome {
  OptionsResult result = OptionsResult::ok;
  std::string message;  ///< For bad: the line that says what was wrong, without newline.
};

/// Reads args (the arguments after the program's name) into options. Reading stops at the first
/// argument that is not an option, at a single "-", and after a "--".
OptionsOutcome readOptions(std::span<Option> options, std::span<const char* const> args);

/// The usage listing: "Usage of <program>:", then each option in name order with its help text.
std::string usageText(std::string_view program, std::span<const Option> options);
