/*
 * Reads string options from the front of an argument list into declared slots, and lists them for
 * usage. readOptions takes one argument per step, finds its slot by name through findOption and
 * stores the value there. The first malformed flag ends the read with a bad outcome. Help is
 * reported only for an undeclared -h or -help.
 */
#include "util/base/options.h"

#include <algorithm>
#include <vector>

namespace {

Option* findOption(std::span<Option> options, std::string_view name) {
  for (Option& option : options)
    if (option.name == name) return &option;
  return nullptr;
}

}  // namespace

OptionsOutcome readOptions(std::span<Option> options, std::span<const char* const> args) {
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A non-option, or a lone "-", ends the read and is not consumed.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return {OptionsResult::bad, "bad flag syntax: " + std::string(arg)};
    ++i;

    bool hasValue = false;
    std::string_view value;
    // The first '=' splits, so "-a=b=c" sets a to "b=c", and "-a=" gives an empty value.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    Option* option = findOption(options, name);
    if (!option) {
      if (name == "h" || name == "help") return {OptionsResult::help, {}};
      return {OptionsResult::bad, "flag provided but not defined: -" + std::string(name)};
    }
    // The next argument is taken whatever it looks like: "-a -b" sets a to "-b".
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return {OptionsResult::bad, "flag needs an argument: -" + std::string(name)};
    option->value = value;
  }
  return {};
}

std::string usageText(std::string_view program, std::span<const Option> options) {
  std::vector<const Option*> sorted;
  for (const Option& option : options) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });
  std::string text = "Usage of ";
  text.append(program).append(":\n");
  for (const Option* option : sorted) {
    text.append("  -").append(option->name).append(" string\n");
    text.append("    \t").append(option->help).append("\n");
  }
  return text;
}
