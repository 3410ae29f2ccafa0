// Random source trees (files, directories, links, modes, odd names) copied into an empty and into
// a filled destination, each checked against a model by an independent walk of the result.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>

#include "harness.h"
#include "util/base/log.h"
#include "util/copy.h"

namespace {

// One modelled or walked entry; links always carry mode 0, both here and in walk, so their
// permission bits are never compared.
struct Entry {
  enum Kind { file, dir, link } kind;
  mode_t mode = 0;    // file and directory bits
  std::string bytes;  // file contents, or link target
};
using Tree = std::map<std::string, Entry>;  // relative path -> entry

const mode_t kFileModes[] = {0644, 0600, 0755, 0444, 0700, 04755, 02750, 0640, 0000};
const mode_t kDirModes[] = {0755, 0700, 0555, 0750, 0711, 01777};
const char* kNames[] = {"a",        "B",           "a10",
                        "a9",       "with space",  "new\nline",
                        "quo\"te",  "back\\slash", "\xc3\xa9t\xc3\xa9",
                        "\x80\xff", "-dash",       ".hidden",
                        "x.y.z"};

// Chooses an element of a fixed array by taking the generator's output modulo its length.
template <class T, size_t N>
const T& pick(std::mt19937& rng, const T (&items)[N]) {
  return items[rng() % N];
}

// Adds up to five random entries below dir, and recurses into each new directory. A name already
// used in the same directory is skipped, so a directory can end up with fewer entries.
void grow(Tree& tree, std::mt19937& rng, const std::string& dir, int depth) {
  const int entries = static_cast<int>(rng() % 6);
  for (int i = 0; i < entries; ++i) {
    std::string name = pick(rng, kNames);
    // One name in eight becomes 253 to 255 'L's, close to the 255-byte limit on a file name.
    if (rng() % 8 == 0) name = std::string(255 - (rng() % 3), 'L');
    const std::string rel = dir.empty() ? name : dir + "/" + name;
    if (tree.count(rel)) continue;
    // Rolls 0–4 make a file. Rolls 5–7 make a directory, but only above depth 3. Every other roll,
    // including 5–7 at depth 3, makes a link.
    const unsigned roll = rng() % 10;
    if (roll < 5) {
      // Roll 0 gives up to 69,999 random bytes, any other file roll under 300; the bytes may
      // include NUL.
      std::string bytes(rng() % (roll == 0 ? 70000 : 300), '\0');
      for (auto& ch : bytes) ch = static_cast<char>(rng());
      tree[rel] = {Entry::file, pick(rng, kFileModes), bytes};
    } else if (roll < 8 && depth < 3) {
      tree[rel] = {Entry::dir, pick(rng, kDirModes), {}};
      grow(tree, rng, rel, depth + 1);
    } else {
      // The targets include absolute, dangling and "." ones; neither make nor walk follows them,
      // so only the target text is compared.
      const char* targets[] = {"a", "../a", "/etc/hostname", "missing/target", ".", "with space"};
      tree[rel] = {Entry::link, 0, pick(rng, targets)};
    }
  }
}

class Property : public harness::InProcess {
 protected:
  // std::map orders a parent before anything below it, because a prefix sorts first. Each
  // directory therefore exists before its children are written into it at 0755.
  void make(const std::string& top, const Tree& tree) {
    mkdir(top);
    std::vector<std::pair<std::string, mode_t>> dirs;
    for (const auto& [rel, e] : tree) {
      const std::string p = top + "/" + rel;
      if (e.kind == Entry::file) write(p, e.bytes, e.mode);
      if (e.kind == Entry::dir) {
        mkdir(p, 0755);
        dirs.push_back({p, e.mode});
      }
      if (e.kind == Entry::link) symlink(e.bytes, p);
    }
    // Modes last, deepest first, so read-only directories can still be filled.
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it)
      ASSERT_EQ(::chmod(path(it->first).c_str(), it->second), 0);
  }

  // What is on disk under top, by a walk of its own.
  Tree walk(const std::string& top) {
    Tree out;
    // Depth-first stack of directories relative to top; the empty string stands for top itself.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
      std::string rel = pending.back();
      pending.pop_back();
      std::string dirPath = path(top) + (rel.empty() ? "" : "/" + rel);
      DIR* dir = ::opendir(dirPath.c_str());
      // A directory that cannot be opened is skipped, so its children show up as missing against
      // the model.
      if (!dir) continue;
      while (dirent* d = ::readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        std::string child = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        // lstat, so a link is recorded as a link and never followed.
        if (::lstat((dirPath + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
          // Only the permission bits are kept, which is the same form the model uses.
          out[child] = {Entry::dir, st.st_mode & 07777, {}};
          pending.push_back(child);
        } else if (S_ISLNK(st.st_mode)) {
          out[child] = {Entry::link, 0, linkTarget(top + "/" + child)};
        } else {
          out[child] = {Entry::file, st.st_mode & 07777, read(top + "/" + child)};
        }
      }
      ::closedir(dir);
    }
    return out;
  }
};

std::string describe(const std::string& rel, const Entry& e) {
  char buf[64];
  std::snprintf(buf, sizeof buf, " kind %d mode %o size %zu", e.kind, e.mode, e.bytes.size());
  return rel + buf;
}

TEST_F(Property, RandomTreesCopyAsTheModelSays) {
  const char* seedText = std::getenv("REFITTER_PROPERTY_SEED");
  // Tree t is seeded with seed + t, and SCOPED_TRACE prints that value. Running with it as the
  // environment seed rebuilds the same tree as tree 0.
  const unsigned seed = seedText ? static_cast<unsigned>(std::atoi(seedText)) : 20261215u;
  const int trees = 200;
  int checked = 0;
  size_t entries = 0;
  for (int t = 0; t < trees; ++t) {
    std::mt19937 rng(seed + static_cast<unsigned>(t));
    Tree source;
    grow(source, rng, "", 0);
    const std::string n = std::to_string(t);
    const std::string s = std::string("S").append(n), empty = std::string("E").append(n),
                      full = std::string("F").append(n);
    make(s, source);

    // A filled destination: other bytes and modes at the source's files, links and files where the
    // source has links, existing directories with modes of their own, and entries of its own.
    Tree existing;
    // About half of the source's entries are put in the filled destination. A nested entry is kept
    // only if its parent directory was kept, so make always finds the parent.
    for (const auto& [rel, e] : source) {
      if (rng() % 2) continue;
      if (rel.find('/') != std::string::npos && !existing.count(rel.substr(0, rel.rfind('/'))))
        continue;
      if (e.kind == Entry::file) existing[rel] = {Entry::file, 0600, "old bytes, longer than many"};
      if (e.kind == Entry::dir) existing[rel] = {Entry::dir, 0700, {}};
      if (e.kind == Entry::link) {
        // At a name where the source has a link, the destination holds either an old link or a
        // plain file.
        existing[rel] = rng() % 2 ? Entry{Entry::link, 0, "old target"}
                                  : Entry{Entry::file, 0644, "was a file"};
      }
    }
    // Its name is not one grow can produce, and the model expects it to survive the copy
    // untouched.
    existing["only-in-destination"] = {Entry::file, 0640, "keep me"};
    make(full, existing);

    SCOPED_TRACE("seed " + std::to_string(seed + static_cast<unsigned>(t)));
    // E<t> is never made beforehand, so the first copy must create its top itself.
    ASSERT_EQ(Copy(s, empty), std::nullopt);
    ASSERT_EQ(Copy(s, full), std::nullopt);

    // The expected tree is the destination's prior contents with every source entry laid over it.
    // Files and links take the source's kind, mode and bytes whatever was there before.
    for (const auto& [top, before] : {std::pair{empty, Tree{}}, std::pair{full, existing}}) {
      Tree want = before;
      for (const auto& [rel, e] : source) {
        Entry expected = e;
        // A directory keeps its mode when it was there; a new one gets the source's less the mask.
        if (e.kind == Entry::dir)
          expected.mode = before.count(rel) ? before.at(rel).mode : (e.mode & ~022 & 01777);
        want[rel] = expected;
      }
      Tree got = walk(top);
      entries += want.size();
      for (const auto& [rel, e] : want) {
        auto it = got.find(rel);
        if (it == got.end()) {
          ADD_FAILURE() << top << ": missing " << describe(rel, e);
          continue;
        }
        const Entry& g = it->second;
        if (g.kind != e.kind || g.mode != e.mode || g.bytes != e.bytes)
          ADD_FAILURE() << top << ": want " << describe(rel, e) << ", got " << describe(rel, g);
      }
      // Anything on disk that the model lacks, such as a leftover temporary, is reported.
      for (const auto& [rel, g] : got) {
        if (!want.count(rel)) ADD_FAILURE() << top << ": unexpected " << describe(rel, g);
      }
    }
    ++checked;
  }
  std::printf(
      "property: %d source trees, each copied into an empty and a filled destination; %zu entries "
      "checked\n",
      checked, entries);
}

}  // namespace
