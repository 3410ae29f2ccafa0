// Control bytes in log messages: escaped so that one event is one line, and readable back to the
// exact bytes.

#include <string>

#include "harness.h"
#include "util/base/log.h"

namespace {

// Reads an escaped message back: \\ \n \t \r \xHH, and a backslash before anything else is itself.
std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    const char next = text[i + 1];
    if (next == '\\')
      out.push_back('\\'), ++i;
    else if (next == 'n')
      out.push_back('\n'), ++i;
    else if (next == 't')
      out.push_back('\t'), ++i;
    else if (next == 'r')
      out.push_back('\r'), ++i;
    else if (next == 'x' && i + 3 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back('\\');
    }
  }
  return out;
}

TEST(LogEscape, ControlBytesAreEscapedAndOrdinaryTextIsNot) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Copy  S/a b  -> D/a b", "Copy  S/a b  -> D/a b"},
      {"caf\xc3\xa9 \xe4\xb8\xad \x80\xff", "caf\xc3\xa9 \xe4\xb8\xad \x80\xff"},
      {"a\nb", "a\\nb"},
      {"\t\r", "\\t\\r"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"back\\slash", "back\\slash"},
      {"trailing\\", "trailing\\"},
      {"looks\\nlike", "looks\\\\nlike"},
      {"\\x41", "\\\\x41"},
      {"\\\\", "\\\\\\"},
      {"\\\n", "\\\\\\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(escapeControls(c.in), c.out);
    EXPECT_EQ(unescape(escapeControls(c.in)), c.in);
  }
}

TEST(LogEscape, EveryPairOfBytesReadsBack) {
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      const std::string in = {static_cast<char>(a), static_cast<char>(b), '\\'};
      const std::string out = escapeControls(in);
      ASSERT_EQ(out.find('\n'), std::string::npos);
      ASSERT_EQ(unescape(out), in) << a << " " << b;
    }
  }
}

}  // namespace
