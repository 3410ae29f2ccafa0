// libFuzzer target for the option reader: the input is a list of arguments separated by NUL bytes.
// Whatever it is, reading ends in one of three ways: options read, the usage listing, or one of
// three error messages.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/base/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && args.size() < 64) {
    size_t nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());

  std::array<Option, 3> options{{{"src", "s", {}}, {"app", "a", {}}, {"run", "r", {}}}};
  OptionsOutcome outcome = readOptions(options, argv);
  switch (outcome.result) {
    case OptionsResult::ok:
    case OptionsResult::help:
      if (!outcome.message.empty()) std::abort();
      break;
    case OptionsResult::bad: {
      const std::string& m = outcome.message;
      if (!m.starts_with("flag provided but not defined: -") &&
          !m.starts_with("flag needs an argument: -") && !m.starts_with("bad flag syntax: "))
        std::abort();
      break;
    }
  }
  // A value is an argument, or what follows "=" in one.
  if (outcome.result == OptionsResult::ok) {
    for (const Option& option : options) {
      if (option.value.empty()) continue;
      bool found = false;
      for (const auto& a : args)
        found = found || a == option.value || a.ends_with("=" + option.value);
      if (!found) std::abort();
    }
  }
  if (usageText("p", options).find("Usage of p:\n") != 0) std::abort();
  return 0;
}
