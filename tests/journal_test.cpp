// The journal's text: what a run writes reads back as the same records, and what a run would
// never write (a name that leaves its directory, a path that is not resolved, an escape cut short,
// a record of something not listed before it) is refused, whole.

#include <gtest/gtest.h>

#include <string>

#include "util/base/journal_format.h"

namespace {

// The temporary prefix every journal below declares; names built as kPrefix plus a number pass the
// parser's check that a temporary belongs to the run, while the "x-" prefix and the name "victim"
// in the refusal cases do not.
const std::string kPrefix = ".refitter-stage-0123456789abcdef-";

// The key defaults to an absolute path with no empty, "." or ".." element, the only kind the
// parser accepts.
std::string head(const std::string& key = "/opt/app") { return journalHead(key, kPrefix); }

// Writes one line of each kind through the journal writers and checks that parsing gives back
// every field, so writer and parser must change together.
TEST(Journal, WhatARunWritesReadsBackAsTheSameRecords) {
  JournalChange replace;
  replace.kind = 'R';
  replace.dir = 1;
  // The temporary is noted and made in directory 1 further down, as a change's temporary must be
  // the run's own.
  replace.temp = kPrefix + "1";
  // Every byte a name may hold: spaces, newlines, '%', '=', a last byte that is escaped.
  replace.name = std::string("a b\n%=\x7f\x01", 8);
  replace.staged = 99;
  replace.old = 98;
  replace.mode = 04755;
  replace.uid = 1000;
  // The largest 32-bit unsigned value, so the gid field must read back without overflow or sign.
  replace.gid = 4294967295u;
  JournalChange mode;
  mode.kind = 'M';
  mode.name = "x";
  mode.mode = 0600;
  mode.size = 1234;
  // Wider than 32 bits, so it only comes back whole if the parser reads it as 64-bit.
  mode.mtime = 1781234567123456789LL;
  // The literal "%2f" must come back as three characters, so the writer must escape '%' itself and
  // not only the bytes that break a line.
  const std::string key = "/opt/my app/\n%2f";
  // The order is the one the parser requires: a directory listed before the lines that name it, a
  // temporary noted before it is made, and a commit whose count, 2, equals the number of change
  // lines before it.
  const std::string text =
      head(key) + journalDirLine(0, 12, "/opt/my app/\n%2f") +
      journalDirLine(1, 13, "/opt/my app/\n%2f/lib ") + journalTempLine(1, kPrefix + "1") +
      journalMadeLine(1, kPrefix + "1", 99, false) + journalTempLine(0, kPrefix + "2") +
      journalLentLine(0, 0555, 0755) + journalChangeLine(replace) + journalChangeLine(mode) +
      journalCommitLine(2);
  std::string why;
  const auto read = parseJournal(text, why);
  ASSERT_TRUE(read) << why << "\n" << text;
  EXPECT_EQ(read->key, key);
  EXPECT_EQ(read->prefix, kPrefix);
  ASSERT_EQ(read->dirs.size(), 2u);
  EXPECT_EQ(read->dirs[1].path, "/opt/my app/\n%2f/lib ");
  EXPECT_EQ(read->dirs[1].ino, 13u);
  ASSERT_EQ(read->temps.size(), 2u);
  EXPECT_EQ(read->temps[0].ino, 99u);
  // The second temporary has a line that notes it but none that makes it, so it holds no inode.
  EXPECT_FALSE(read->temps[1].ino) << "noted, never made";
  ASSERT_EQ(read->lent.size(), 1u);
  EXPECT_EQ(read->lent[0].old, 0555u);
  EXPECT_EQ(read->lent[0].lent, 0755u);
  ASSERT_EQ(read->changes.size(), 2u);
  const JournalChange& got = read->changes[0];
  EXPECT_EQ(got.kind, 'R');
  EXPECT_EQ(got.name, replace.name);
  EXPECT_EQ(got.temp, replace.temp);
  EXPECT_EQ(got.staged, 99u);
  EXPECT_EQ(got.old, 98u);
  EXPECT_EQ(got.mode, 04755u);
  EXPECT_EQ(got.uid, 1000u);
  EXPECT_EQ(got.gid, 4294967295u);
  EXPECT_EQ(read->changes[1].kind, 'M');
  EXPECT_EQ(read->changes[1].size, 1234);
  EXPECT_EQ(read->changes[1].mtime, 1781234567123456789LL);
  EXPECT_TRUE(read->committed);
}

// An undo line after the commit leaves the changes read but turns committed back to false.
TEST(Journal, AnUndoneCommitIsNoCommit) {
  // A change line written by hand, after a temporary line that notes the same name in directory 0,
  // as the parser requires.
  const std::string text = head() + journalDirLine(0, 12, "/opt/app") +
                           journalTempLine(0, kPrefix + "0") + "c A 0 =" + kPrefix +
                           "0 =name 7 0 644 0 0 0 0\n" + journalCommitLine(1);
  std::string why;
  const auto committed = parseJournal(text, why);
  ASSERT_TRUE(committed) << why;
  EXPECT_TRUE(committed->committed);
  const auto undone = parseJournal(text + journalUndoneLine(), why);
  ASSERT_TRUE(undone) << why;
  EXPECT_FALSE(undone->committed);
  EXPECT_EQ(undone->changes.size(), 1u);
}

// A last line without its newline is dropped, not refused, and the journal counts as uncommitted;
// each text here is cut inside its final record.
TEST(Journal, ALastLineACutEndedIsNotRead) {
  const std::string staged = head() + journalDirLine(0, 12, "/opt/app");
  const std::string cut[] = {
      staged + "n 0 =" + kPrefix, staged + journalCommitLine(0).substr(0, 8),
      staged + journalTempLine(0, kPrefix + "0") + "i 0 =" + kPrefix + "0 4"};
  for (const auto& text : cut) {
    SCOPED_TRACE(text);
    std::string why;
    const auto read = parseJournal(text, why);
    ASSERT_TRUE(read) << why;
    EXPECT_FALSE(read->committed);
    EXPECT_EQ(read->dirs.size(), 1u);
    for (const auto& temp : read->temps) EXPECT_FALSE(temp.ino);
  }
}

// Any one bad line refuses the whole journal: the parse gives no result at all, never the records
// before it.
TEST(Journal, WhatNoRunWritesIsRefusedWhole) {
  const std::string dir = journalDirLine(0, 12, "/opt/app");
  const std::string temp = journalTempLine(0, kPrefix + "0");
  // A well-formed change whose field count the "a field too many" and "a field too few" cases
  // alter by one either way.
  const std::string change = "c A 0 =" + kPrefix + "0 =name 7 0 644 0 0 0 0\n";
  struct Case {
    const char* why;
    std::string text;
  } cases[] = {
      {"another program's", "refitter journal 1\nstate C\n"},
      {"empty", ""},
      {"no prefix", "refitter journal 2\nfor =/opt/app\n"},
      {"a prefix not of the program's", journalHead("/opt/app", "x-") + dir},
      {"a key that is not resolved", journalHead("/opt/../etc", kPrefix)},
      {"a relative key", journalHead("opt/app", kPrefix)},
      {"a directory that is not resolved", head() + journalDirLine(0, 12, "/opt/app/..")},
      {"a directory with an empty element", head() + journalDirLine(0, 12, "/opt//app")},
      {"a directory out of order", head() + journalDirLine(1, 12, "/opt/app")},
      {"a name that is ..", head() + dir + "n 0 =..\n"},
      {"a name with a slash", head() + dir + "n 0 =" + kPrefix + "%2f..\n"},
      {"a name without the prefix", head() + dir + journalTempLine(0, "victim")},
      {"a change's name ..", head() + dir + temp + "c A 0 =" + kPrefix + "0 =.. 7 0 644 0 0 0 0\n"},
      {"a change's name with a NUL",
       head() + dir + temp + "c A 0 =" + kPrefix + "0 =a%00 7 0 644 0 0 0 0\n"},
      {"a change's temporary not the run's",
       head() + dir + "c R 0 =victim =name 7 0 644 0 0 0 0\n"},
      {"a mode change with a temporary",
       head() + dir + "c M 0 =" + kPrefix + "0 =x 7 0 644 0 0 0 0\n"},
      {"a directory not listed", head() + dir + "n 1 =" + kPrefix + "0\n"},
      {"made under a name never noted", head() + dir + journalMadeLine(0, kPrefix + "0", 7, false)},
      {"made twice", head() + dir + temp + journalMadeLine(0, kPrefix + "0", 7, false) +
                         journalMadeLine(0, kPrefix + "0", 8, false)},
      {"a name noted twice", head() + dir + temp + journalMadeLine(0, kPrefix + "0", 7, false) +
                                 temp + journalMadeLine(0, kPrefix + "0", 8, false)},
      {"an escape cut short in the last field", head() + dir + "n 0 =" + kPrefix + "%2\n"},
      {"an escape of no hex digits", head() + dir + "n 0 =" + kPrefix + "%zz\n"},
      {"a number too large",
       head() + journalDirLine(0, 12, "/opt/app").replace(4, 2, "99999999999999999999999")},
      {"a mode too large", head() + dir + "l 0 17777 755\n"},
      {"a field too many", head() + dir + temp + change.substr(0, change.size() - 1) + " 0\n"},
      {"a field too few", head() + dir + temp + "c A 0 =" + kPrefix + "0 =name 7 0 644 0\n"},
      {"a commit of another count", head() + dir + temp + change + journalCommitLine(2)},
      {"a line after the commit", head() + dir + temp + change + journalCommitLine(1) + temp},
      {"a line after the undo",
       head() + dir + temp + change + journalCommitLine(1) + journalUndoneLine() + temp},
      {"an undo without a commit", head() + dir + temp + change + journalUndoneLine()},
      {"a line of no kind", head() + dir + "x 0\n"},
      {"a double space", head() + dir + "n  0 =" + kPrefix + "0\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::string why;
    EXPECT_FALSE(parseJournal(c.text, why)) << c.text;
    // Every refusal also gives a reason, which callers can report.
    EXPECT_FALSE(why.empty());
  }
}

// Reserved names start with ".refitter-stage-" or ".refitter-journal", matched by case; a resolved
// path is absolute, ends in no slash except "/", and holds no empty, "." or ".." element.
TEST(Journal, ReservedNamesAndResolvedPaths) {
  for (const char* name :
       {".refitter-stage-", ".refitter-stage-x-0", ".refitter-journal", ".refitter-journal-x.new"})
    EXPECT_TRUE(isReservedName(name)) << name;
  for (const char* name :
       {"refitter-journal", ".refitter", "a.refitter-stage-", ".Refitter-journal"})
    EXPECT_FALSE(isReservedName(name)) << name;
  for (const char* path : {"/", "/a", "/a/b c/.d"}) EXPECT_TRUE(isResolvedPath(path)) << path;
  for (const char* path : {"", "a", "/a/", "//a", "/a/./b", "/a/../b", "/.."})
    EXPECT_FALSE(isResolvedPath(path)) << path;
}

}  // namespace
