/*
 * Table tests for the path helpers: cleaning, joining, taking the directory and taking the last
 * element.
 */
#include <gtest/gtest.h>

#include "util/base/path.h"

// Empty becomes ".". Repeated slashes, "." elements and trailing slashes go, and ".." cancels the
// element before it. A leading ".." of a relative path stays, one at the root is dropped, and
// names that only contain dots are kept.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/../b", "b"},
      {"a/b/../..", "."},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"../a/../..", "../.."},
      {"/../a", "/a"},
      {"/..", "/"},
      {"/a/b/../../../c", "/c"},
      {"a/..b/c..", "a/..b/c.."},
      {"...", "..."},
      {"/abc/def/", "/abc/def"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
    // Cleaning an already clean path must change nothing.
    EXPECT_EQ(cleanPath(cleanPath(c.in)), c.want);
  }
}

// The joined result comes out cleaned: an empty dir or "." yields the name alone, and "./a" loses
// its dot.
TEST(JoinPath, Table) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"", "x", "x"},          {"a", "x", "a/x"},   {"a/", "x", "a/x"},      {"/", "x", "/x"},
      {"a//b/", "x", "a/b/x"}, {"./a", "x", "a/x"}, {"../a", "x", "../a/x"}, {".", "x", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.name);
    EXPECT_EQ(joinPath(c.dir, c.name), c.want);
  }
}

// Takes everything before the last slash, cleaned; with no slash the result is ".". "d/" gives "d"
// because the trailing slash ends an empty last element.
TEST(DirPath, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"f", "."},   {"d/f", "d"}, {"/f", "/"},    {"a/b//f", "a/b"},
      {"./f", "."}, {"d/", "d"},  {"../f", ".."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(dirPath(c.in), c.want);
  }
}

// Trailing slashes are dropped before the last element is taken; "/" alone stays "/".
TEST(BaseName, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"f", "f"}, {"a/b", "b"}, {"a/b/", "b"}, {"/", "/"}, {"/x", "x"}, {"a//", "a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(baseName(c.in), c.want);
  }
}
