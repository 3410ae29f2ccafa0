// libFuzzer target for the journal's reader: any bytes read without a crash or a hang, and what
// it reads comes out of the writer again as the same records (each line written anew, so an
// escape that two texts share reads back the same).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/base/journal_format.h"

namespace {

std::string written(const JournalRecords& records) {
  std::string text = journalHead(records.key, records.prefix);
  for (size_t i = 0; i < records.dirs.size(); ++i)
    text += journalDirLine(i, records.dirs[i].ino, records.dirs[i].path);
  // Each name noted, then what was made under it: the order a run writes them in.
  for (const auto& temp : records.temps) text += journalTempLine(temp.dir, temp.name);
  for (const auto& temp : records.temps)
    if (temp.ino) text += journalMadeLine(temp.dir, temp.name, *temp.ino, temp.isDir);
  for (const auto& lent : records.lent) text += journalLentLine(lent.dir, lent.old, lent.lent);
  for (const auto& change : records.changes) text += journalChangeLine(change);
  if (records.committed) text += journalCommitLine(records.changes.size());
  return text;
}

bool same(const JournalRecords& a, const JournalRecords& b) {
  if (a.key != b.key || a.prefix != b.prefix || a.committed != b.committed ||
      a.dirs.size() != b.dirs.size() || a.temps.size() != b.temps.size() ||
      a.lent.size() != b.lent.size() || a.changes.size() != b.changes.size())
    return false;
  for (size_t i = 0; i < a.dirs.size(); ++i)
    if (a.dirs[i].ino != b.dirs[i].ino || a.dirs[i].path != b.dirs[i].path) return false;
  for (size_t i = 0; i < a.temps.size(); ++i)
    if (a.temps[i].dir != b.temps[i].dir || a.temps[i].name != b.temps[i].name ||
        a.temps[i].ino != b.temps[i].ino ||
        (a.temps[i].ino && a.temps[i].isDir != b.temps[i].isDir))
      return false;
  for (size_t i = 0; i < a.changes.size(); ++i) {
    const auto &x = a.changes[i], &y = b.changes[i];
    if (x.kind != y.kind || x.dir != y.dir || x.temp != y.temp || x.name != y.name ||
        x.staged != y.staged || x.old != y.old || x.mode != y.mode || x.uid != y.uid ||
        x.gid != y.gid || x.size != y.size || x.mtime != y.mtime)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string why;
  const auto records = parseJournal(text, why);
  if (!records) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  // Every name it hands out is one entry, every path a resolved one.
  for (const auto& dir : records->dirs)
    if (!isResolvedPath(dir.path)) std::abort();
  for (const auto& temp : records->temps)
    if (!isOneName(temp.name) || !temp.name.starts_with(records->prefix) ||
        temp.dir >= records->dirs.size())
      std::abort();
  for (const auto& change : records->changes)
    if (!isOneName(change.name) || change.dir >= records->dirs.size()) std::abort();
  const std::string again = written(*records);
  std::string whyAgain;
  const auto reread = parseJournal(again, whyAgain);
  if (!reread || !same(*records, *reread)) std::abort();
  return 0;
}
