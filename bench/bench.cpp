// Copy benchmark: refitter against cp -a, cp -a followed by sync -f (the durable peer: refitter's
// copy is on disk when it ends) and rsync -a on trees built on one filesystem.
//
//   refitter_bench [--quick] [--scenes] [--releases] [--rounds N] [--dir DIR] [--staging-dir DIR]
//                  [--refitter PATH] [--baseline PATH]
//
// --baseline adds another refitter binary (an earlier build) as a tool of its own, so that a
// change is measured side by side with what it changes, in one run.
//
// Four scenes of the small-file tree have targets against the durable peer (cp -a; sync -f):
// (a) a fresh install into an empty destination, (b) every file changed, same sizes, (c) a tenth
// changed, (d) the same tree again. Their summary gives the median of the per-round ratios (the
// runs of one round are neighbours in time, so a noisy machine shifts both), then the peak disk
// space the update takes beyond the trees before and after it (used blocks of the destination's
// filesystem, sampled every millisecond; --staging-dir puts that destination on a filesystem of
// its own, which nothing else writes), and the system calls per file of each scene. --scenes
// runs these four alone, without rsync. A fifth, (e), run as root with strace at hand: the
// recovery of a commit of 5,000 files cut once its journal is on disk, against that commit.
// --releases runs the release scenes alone (releaseScenes), which a full run ends with.
//
// Runs the tools interleaved (A B C A B C ...), each into a fresh destination (the update tree
// lays the source over a finished copy instead), and prints medians per tree. refitter's fixed
// five-second wait is taken off its wall time; it costs no CPU. cp and rsync start after five idle
// seconds too: on a virtual machine, memory freed before an idle spell is handed back to the host,
// and whatever copies first after it pays for faulting that memory in again (measured here: cp -a
// of 1 GiB took 0.3 s at once and 1.5 to 1.8 s after `sleep 5`).

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "util/copy/state_dir.h"

namespace fs = std::filesystem;

namespace {

// text followed by n. (g++ 12 warns falsely about `"x" + std::to_string(n)` at -O2.)
std::string numbered(std::string text, size_t n) { return text.append(std::to_string(n)); }

struct Sample {
  double wall = 0;  // seconds
  double cpu = 0;   // user + sys seconds
  long rssKiB = 0;  // peak resident set
  int status = 0;
};

struct Tool {
  std::string name;
  std::vector<std::string> (*argv)(const std::string& self, const std::string& src,
                                   const std::string& dest);
  double fixedWait;  // seconds of the run that are not copying
};

bool onPath(const std::string& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

Sample runCommand(const std::vector<std::string>& args,
                  const std::string& stdoutPath = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  Sample s;
  s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
          ru.ru_stime.tv_usec / 1e6;
  s.rssKiB = ru.ru_maxrss;
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return s;
}

void writeFile(const fs::path& path, size_t size, std::mt19937_64& rng) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 8) {
    uint64_t v = rng();
    std::memcpy(&bytes[i], &v, std::min<size_t>(8, size - i));
  }
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Tree {
  std::string name;
  size_t files = 0;
  bool update = false;  // lay over a finished copy of the installed tree
};

// Bytes of a set of files: their lengths and what they take on disk.
struct Bytes {
  size_t files = 0;
  uintmax_t size = 0;
  uintmax_t allocated = 0;
  void add(const fs::path& file) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return;
    ++files;
    size += static_cast<uintmax_t>(st.st_size);
    allocated += static_cast<uintmax_t>(st.st_blocks) * 512;
  }
};

Bytes regularFiles(const fs::path& root) {
  Bytes b;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) b.add(entry.path());
  return b;
}

// Many small files: files spread over top*mid*leaf directories, three levels, 1 to 16 KiB.
size_t makeSmall(const fs::path& root, size_t files, size_t top, size_t mid, size_t leaf) {
  std::mt19937_64 rng(42);
  std::uniform_int_distribution<size_t> size(1024, 16 * 1024);
  const size_t dirs = top * mid * leaf;
  size_t made = 0;
  for (size_t d = 0; d < dirs; ++d) {
    fs::path dir = root / numbered("t", d / (mid * leaf)) / numbered("m", d / leaf % mid) /
                   numbered("l", d % leaf);
    fs::create_directories(dir);
    size_t here = files / dirs + (d < files % dirs ? 1 : 0);
    for (size_t f = 0; f < here; ++f, ++made)
      writeFile(dir / numbered("f", f).append(".dat"), size(rng), rng);
  }
  return made;
}

size_t makeLarge(const fs::path& root, size_t count, size_t mib) {
  fs::create_directories(root);
  std::mt19937_64 rng(7);
  for (size_t i = 0; i < count; ++i) {
    std::ofstream out(root / numbered("big", i), std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (size_t m = 0; m < mib; ++m) {
      for (size_t k = 0; k < chunk.size(); k += 8) {
        uint64_t v = rng();
        std::memcpy(&chunk[k], &v, 8);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  return count;
}

size_t makeDeep(const fs::path& root, size_t depth) {
  std::mt19937_64 rng(3);
  fs::path dir = root;
  for (size_t i = 0; i < depth; ++i) {
    fs::create_directories(dir);
    writeFile(dir / "f", 512, rng);
    dir /= "d";
  }
  return depth;
}

size_t makeWide(const fs::path& root, size_t entries) {
  fs::create_directories(root);
  std::mt19937_64 rng(5);
  for (size_t i = 0; i < entries; ++i) writeFile(root / numbered("e", i), 100, rng);
  return entries;
}

// Gives every n-th regular file below root new bytes of the same size, as a new version that
// changes them would. Returns what the changed files hold.
Bytes changeFiles(const fs::path& root, size_t every) {
  std::mt19937_64 rng(11);
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  Bytes changed;
  for (size_t i = 0; i < files.size(); i += every) {
    writeFile(files[i], fs::file_size(files[i]), rng);
    changed.add(files[i]);
  }
  return changed;
}

// Used bytes of the filesystem that holds path.
double usedBytes(const std::string& path) {
  struct statvfs v {};
  if (::statvfs(path.c_str(), &v) != 0) return 0;
  return static_cast<double>(v.f_blocks - v.f_bfree) * static_cast<double>(v.f_frsize);
}

// Runs args and samples the used bytes of path's filesystem every millisecond meanwhile.
// Returns {before, peak, after}, before and after taken with the filesystem synced.
struct Space {
  double before = 0, peak = 0, after = 0;
};
Space spaceOf(const std::vector<std::string>& args, const std::string& path);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

Space spaceOf(const std::vector<std::string>& args, const std::string& path) {
  runCommand({"sync", "-f", path});
  Space s;
  s.before = usedBytes(path);
  std::atomic<bool> done{false};
  double peak = s.before;
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak, usedBytes(path));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  runCommand(args);
  done = true;
  sampler.join();
  runCommand({"sync", "-f", path});
  s.after = usedBytes(path);
  s.peak = std::max(peak, s.after);
  return s;
}

// The calls of one run of args under strace -c -f: {name, count}, most frequent first, with
// "total" first of all.
std::vector<std::pair<std::string, long>> syscallsOf(std::vector<std::string> args,
                                                     const std::string& work) {
  std::string out = work + "/strace.txt";
  std::vector<std::string> cmd = {"strace", "-c", "-f", "-o", out, "--"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  runCommand(cmd);
  std::ifstream in(out);
  std::string line;
  std::vector<std::pair<std::string, long>> calls;
  long total = -1;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    // "% time  seconds  usecs/call  calls  [errors]  syscall"
    if (w.size() < 5 || w[3].find_first_not_of("0123456789") != std::string::npos) continue;
    if (w.back() == "total")
      total = std::stol(w[3]);
    else
      calls.emplace_back(w.back(), std::stol(w[3]));
  }
  std::sort(calls.begin(), calls.end(),
            [](const auto& x, const auto& y) { return x.second > y.second; });
  calls.insert(calls.begin(), {"total", total});
  return calls;
}

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

}  // namespace

// Releases (a manifest at the top, signed with minisign): three scenes of 5,000 small files, each
// side by side in one run with the same tree given as a plain one, and with the peer of the
// issue's target. Each round lays them one over the other, as an application receives them: a
// fresh install, the same release again, then the next release with a tenth of its files
// changed. Needs bsdtar and minisign (bench/run installs them).
void releaseScenes(const std::string& work, const std::string& refitter, int rounds) {
  if (!onPath("bsdtar") || !onPath("minisign")) {
    std::printf("\nreleases: skipped (bsdtar and minisign needed)\n");
    return;
  }
  const std::string dir = work + "/releases";
  const std::string v1 = dir + "/v1", v2 = dir + "/v2", key = dir + "/key";
  fs::create_directories(dir);
  makeSmall(v1, 5000, 2, 5, 10);
  runCommand({"cp", "-a", v1 + "/.", v2 + "/"});
  changeFiles(v2, 10);
  runCommand({"minisign", "-G", "-W", "-p", key + ".pub", "-s", key + ".key"});
  auto seal = [&](const std::string& tree, const std::string& release, int number) {
    runCommand({"cp", "-a", tree + "/.", release + "/"});
    runCommand({"sh", "-c",
                "bsdtar --format=mtree --options='!all,type,mode,link,size,sha256' -cf \"$1.m\" "
                "-C \"$1\" . && mv \"$1.m\" \"$1/.refitter-manifest\" && "
                "minisign -S -s \"$2\" -m \"$1/.refitter-manifest\" -t \"release=$3\"",
                "sh", release, key + ".key", std::to_string(number)});
  };
  const std::string r1 = dir + "/r1", r2 = dir + "/r2";
  seal(v1, r1, 1);
  seal(v2, r2, 2);
  auto refit = [&](const std::string& src, const std::string& dest, bool release) {
    std::vector<std::string> args = {refitter, "-src", src, "-app", dest};
    if (release) args.insert(args.end(), {"-key", key + ".pub"});
    Sample s = runCommand(args);
    s.wall -= 5.0;
    return s;
  };
  auto peer = [&](const std::string& script, const std::string& src, const std::string& dest) {
    Sample s = runCommand({"sh", "-c", "sleep 5; " + script, "sh", src, dest});
    s.wall -= 5.0;
    return s;
  };
  const std::string durable = "cp -a \"$1/.\" \"$2/\" && exec sync -f \"$2\"";
  const std::string rsync = "exec rsync -a \"$1/\" \"$2/\"";
  const bool haveRsync = onPath("rsync");
  // Per scene and round: the release, the plain tree, the peer.
  std::vector<double> fresh[3], again[3], tenth[3];
  int failed = 0;
  // The release number the run holds for a destination in its state directory: each round's
  // fresh install is one on a fresh machine, and the bench leaves none behind.
  const char* home = std::getenv("HOME");
  const std::string stateDir = ::geteuid() == 0
                                   ? std::string("/var/lib/refitter")
                                   : std::string(home ? home : "") + "/.local/state/refitter";
  auto forget = [&](const std::string& dest) {
    std::error_code ignored;
    if (fs::exists(dest))
      fs::remove(stateDir + "/" + stateName(fs::canonical(dest).string(), ".release"), ignored);
  };
  for (int round = 0; round < rounds; ++round) {
    const std::string a = dir + "/dest-release", b = dir + "/dest-plain", c = dir + "/dest-peer";
    forget(a);
    for (const auto& d : {a, b, c}) fs::remove_all(d), fs::create_directories(d);
    runCommand({"sync"});
    Sample s[3] = {refit(r1, a, true), refit(v1, b, false), peer(durable, v1, c)};
    for (int i = 0; i < 3; ++i) fresh[i].push_back(s[i].wall), failed |= s[i].status;
    runCommand({"sync"});
    Sample t[3] = {refit(r1, a, true), refit(v1, b, false),
                   haveRsync ? peer(rsync, v1, c) : Sample{}};
    for (int i = 0; i < 3; ++i) again[i].push_back(t[i].wall), failed |= t[i].status;
    runCommand({"sync"});
    Sample u[3] = {refit(r2, a, true), refit(v2, b, false), peer(durable, v2, c)};
    for (int i = 0; i < 3; ++i) tenth[i].push_back(u[i].wall), failed |= u[i].status;
  }
  auto ratio = [&](const std::vector<double>& x, const std::vector<double>& y) {
    std::vector<double> r;
    for (size_t i = 0; i < x.size(); ++i) r.push_back(y[i] > 0 ? x[i] / y[i] : 0);
    return median(r);
  };
  std::printf(
      "\nreleases of 5,000 files (signed): wall time over the peer, median of %d rounds%s\n",
      rounds, failed ? " (A RUN FAILED)" : "");
  std::printf("  %-34s %-16s %9s %9s %9s  %s\n", "scene", "peer", "release", "plain", "rel s",
              "target for the release");
  auto line = [&](const char* scene, const char* peerName, std::vector<double>* v, double target) {
    const double got = ratio(v[0], v[2]);
    char verdict[48];
    if (got <= target)
      std::snprintf(verdict, sizeof verdict, "<= %.1f: met", target);
    else
      std::snprintf(verdict, sizeof verdict, "<= %.1f: missed by %.0f%%", target,
                    (got / target - 1) * 100);
    std::printf("  %-34s %-16s %9.2f %9.2f %9.3f  %s\n", scene, peerName, got, ratio(v[1], v[2]),
                median(v[0]), verdict);
  };
  line("a fresh install", "cp -a; sync -f", fresh, 1.0);
  if (haveRsync) line("the same release again", "rsync -a", again, 1.0);
  line("the next release, a tenth changed", "cp -a; sync -f", tenth, 0.3);
  std::fflush(stdout);
  forget(dir + "/dest-release");
  fs::remove_all(dir);
}

int main(int argc, char** argv) {
  bool quick = false;
  bool scenesOnly = false;
  bool releasesOnly = false;
  int rounds = 3;
  std::string base = "/var/tmp";
  std::string stagingDir;
  std::string refitter = REFITTER_BIN;
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick")
      quick = true, rounds = 1;
    else if (a == "--scenes")
      scenesOnly = true;
    else if (a == "--releases")
      releasesOnly = true;
    else if (a == "--staging-dir" && i + 1 < argc)
      stagingDir = argv[++i];
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::atoi(argv[++i]);
    else if (a == "--dir" && i + 1 < argc)
      base = argv[++i];
    else if (a == "--refitter" && i + 1 < argc)
      refitter = argv[++i];
    else if (a == "--baseline" && i + 1 < argc)
      baseline = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--scenes] [--releases] [--rounds N] [--dir DIR] "
                   "[--staging-dir DIR] "
                   "[--refitter PATH] [--baseline PATH]\n",
                   argv[0]);
      return 2;
    }
  }
  std::string work = base + "/refitter-bench-XXXXXX";
  if (!::mkdtemp(work.data())) {
    std::perror("mkdtemp");
    return 1;
  }

  if (releasesOnly) {
    releaseScenes(work, refitter, rounds);
    fs::remove_all(work);
    return 0;
  }

  std::vector<Tool> tools = {
      {"refitter",
       [](const std::string& self, const std::string& s, const std::string& d) {
         return std::vector<std::string>{self, "-src", s, "-app", d};
       },
       5.0},
      {"cp -a",
       [](const std::string&, const std::string& s, const std::string& d) {
         return std::vector<std::string>{"sh",     "-c",   "sleep 5; exec \"$@\"", "sh", "cp", "-a",
                                         s + "/.", d + "/"};
       },
       5.0},
  };
  if (!baseline.empty()) {
    static std::string earlier;
    earlier = baseline;
    tools.push_back({"baseline",
                     [](const std::string&, const std::string& s, const std::string& d) {
                       return std::vector<std::string>{earlier, "-src", s, "-app", d};
                     },
                     5.0});
  }
  // refitter's copy is on disk when it ends; cp's is not until a sync of its filesystem.
  tools.push_back({"cp -a; sync -f",
                   [](const std::string&, const std::string& s, const std::string& d) {
                     return std::vector<std::string>{
                         "sh", "-c",     "sleep 5; cp -a \"$1\" \"$2\" && exec sync -f \"$2\"",
                         "sh", s + "/.", d + "/"};
                   },
                   5.0});
  // The quick mode leaves rsync out to stay under a minute, and the scenes need none.
  if (onPath("rsync") && !quick && !scenesOnly) {
    tools.push_back({"rsync -a",
                     [](const std::string&, const std::string& s, const std::string& d) {
                       return std::vector<std::string>{"sh",    "-c",    "sleep 5; exec \"$@\"",
                                                       "sh",    "rsync", "-a",
                                                       s + "/", d + "/"};
                     },
                     5.0});
  }

  struct Built {
    Tree tree;
    std::string src;
    std::string installed;  // what an update is laid over: a copy of this tree
    std::string scene;      // "(a)" to "(d)": the scenes with targets, or empty
    Bytes changed;          // the files the update writes
  };
  std::vector<Built> trees;
  auto add = [&](const std::string& name, size_t files, bool update, const std::string& dir,
                 const std::string& installed = {}, const std::string& scene = {},
                 Bytes changed = {}) {
    trees.push_back({{name, files, update}, dir, installed, scene, changed});
  };
  std::printf("building trees in %s ...\n", work.c_str());
  std::fflush(stdout);
  {
    std::string small = work + "/src-small";
    size_t n = quick ? makeSmall(small, 2000, 2, 4, 5) : makeSmall(small, 20000, 4, 10, 10);
    add(quick ? "small files (2,000 in 40 dirs)" : "small files (20,000 in 400 dirs)", n, false,
        small, {}, "(a)", regularFiles(small));
    if (!scenesOnly) {
      std::string large = work + "/src-large";
      n = quick ? makeLarge(large, 4, 32) : makeLarge(large, 4, 512);
      add(quick ? "large files (4 x 32 MiB)" : "large files (4 x 512 MiB)", n, false, large);
      std::string deep = work + "/src-deep";
      n = makeDeep(deep, quick ? 200 : 1000);
      add(quick ? "deep tree (depth 200)" : "deep tree (depth 1,000)", n, false, deep);
      std::string wide = work + "/src-wide";
      n = makeWide(wide, quick ? 5000 : 50000);
      add(quick ? "wide directory (5,000)" : "wide directory (50,000)", n, false, wide);
    }
    // Updates of the small-file tree: every file changed (same sizes), a tenth of the files
    // changed, and the same version again.
    const size_t smallFiles = trees[0].tree.files;
    for (auto [every, name, scene] :
         {std::tuple<size_t, const char*, const char*>{1, "update: every file changed", "(b)"},
          std::tuple<size_t, const char*, const char*>{10, "update: a tenth changed", "(c)"}}) {
      std::string changed = numbered(work + "/src-changed-", every);
      runCommand({"cp", "-a", small + "/.", changed + "/"});
      Bytes bytes = changeFiles(changed, every);
      add(name, smallFiles, true, changed, small, scene, bytes);
    }
    add("update: the same tree again", smallFiles, true, small, small, "(d)");
  }
  auto toolIndex = [&](const std::string& name) {
    for (size_t t = 0; t < tools.size(); ++t)
      if (tools[t].name == name) return static_cast<long>(t);
    return -1L;
  };
  const long durable = toolIndex("cp -a; sync -f");
  const long earlier = toolIndex("baseline");
  // Per scene: the median of the per-round ratios to the durable peer, of refitter and of the
  // baseline, and of refitter to the baseline.
  struct SceneRatios {
    std::string scene, name;
    double now = 0, before = 0, nowToBefore = 0;
  };
  std::vector<SceneRatios> sceneRatios;

  std::printf("\n%-44s %-16s %10s %10s %10s %8s\n", "tree", "tool", "wall s", "cpu s", "peak RSS",
              "status");
  for (const auto& built : trees) {
    // An unmeasured copy first, so that no tool pays alone for reading the source from disk.
    runCommand({"cp", "-a", built.src + "/.", work + "/warm/"});
    fs::remove_all(work + "/warm");
    std::vector<std::vector<Sample>> samples(tools.size());
    for (int round = 0; round < rounds; ++round) {
      for (size_t t = 0; t < tools.size(); ++t) {
        std::string dest = numbered(work + "/dest-", t);
        fs::remove_all(dest);
        if (built.tree.update) {
          runCommand({"cp", "-a", built.installed + "/.", dest + "/"});
        } else {
          fs::create_directories(dest);
          fs::remove(dest);  // a fresh, missing destination for every tool
          fs::create_directories(dest);
        }
        runCommand({"sync"});
        Sample s = runCommand(tools[t].argv(refitter, built.src, dest));
        s.wall -= tools[t].fixedWait;
        samples[t].push_back(s);
      }
    }
    if (!built.scene.empty() && durable >= 0) {
      auto ratio = [&](size_t a, size_t b) {
        std::vector<double> r;
        for (int i = 0; i < rounds; ++i) r.push_back(samples[a][i].wall / samples[b][i].wall);
        return median(r);
      };
      SceneRatios sr{built.scene, built.tree.name, ratio(0, durable), 0, 0};
      if (earlier >= 0) sr.before = ratio(earlier, durable), sr.nowToBefore = ratio(0, earlier);
      sceneRatios.push_back(sr);
    }
    std::vector<double> walls(tools.size()), cpus(tools.size());
    for (size_t t = 0; t < tools.size(); ++t) {
      std::vector<double> w, c;
      long rss = 0;
      int status = 0;
      for (const auto& s : samples[t]) {
        w.push_back(s.wall);
        c.push_back(s.cpu);
        rss = std::max(rss, s.rssKiB);
        status = std::max(status, s.status);
      }
      walls[t] = median(w);
      cpus[t] = median(c);
      std::printf("%-44s %-16s %10.3f %10.3f %7.1f MiB %8d\n",
                  t == 0 ? built.tree.name.c_str() : "", tools[t].name.c_str(), walls[t], cpus[t],
                  rss / 1024.0, status);
    }
    for (size_t t = 1; t < tools.size(); ++t) {
      std::printf("%-44s %-16s %10.2f %10.2f\n", "", ("/" + tools[t].name).c_str(),
                  walls[0] / walls[t], cpus[0] / cpus[t]);
    }
    std::fflush(stdout);
  }

  if (!sceneRatios.empty()) {
    std::printf("\nscenes: wall time over cp -a; sync -f (median of the per-round ratios)\n");
    std::printf("  %-36s %9s %9s %9s  %s\n", "scene", "refitter", "baseline", "ref/base", "target");
    // The targets: (a) 0.8, (b) 1.1 and (c) 0.3 of the durable peer; (d) no slower than the
    // baseline.
    for (const auto& sr : sceneRatios) {
      const double target = sr.scene == "(a)"   ? 0.8
                            : sr.scene == "(b)" ? 1.1
                            : sr.scene == "(c)" ? 0.3
                                                : 0;
      const bool toBaseline = target == 0;
      const double got = toBaseline ? sr.nowToBefore : sr.now;
      const double limit = toBaseline ? 1 : target;
      char verdict[64] = "";
      if (!toBaseline || earlier >= 0) {
        int n = toBaseline ? std::snprintf(verdict, sizeof verdict, "<= baseline: ")
                           : std::snprintf(verdict, sizeof verdict, "<= %.1f: ", target);
        if (got <= limit)
          std::snprintf(verdict + n, sizeof verdict - static_cast<size_t>(n), "met");
        else
          std::snprintf(verdict + n, sizeof verdict - static_cast<size_t>(n), "missed by %.0f%%",
                        (got / limit - 1) * 100);
      }
      char before[16] = "-", nowToBefore[16] = "-";
      if (earlier >= 0) {
        std::snprintf(before, sizeof before, "%.2f", sr.before);
        std::snprintf(nowToBefore, sizeof nowToBefore, "%.2f", sr.nowToBefore);
      }
      std::printf("  %-36s %9.2f %9s %9s  %s\n", (sr.scene + " " + sr.name).c_str(), sr.now, before,
                  nowToBefore, verdict);
    }
    std::fflush(stdout);
  }

  // The disk space an update takes beyond the trees before and after it, with the destination on
  // stagingDir's filesystem.
  {
    std::string where = stagingDir.empty() ? work : stagingDir;
    std::string dest = where + "/refitter-bench-staging";
    std::printf("\nstaging peak, used blocks of the filesystem of %s (one run each):\n",
                where.c_str());
    for (const auto& built : trees) {
      if (built.scene.empty()) continue;
      for (long t : {0L, earlier}) {
        if (t < 0) continue;
        fs::remove_all(dest);
        if (built.tree.update)
          runCommand({"cp", "-a", built.installed + "/.", dest + "/"});
        else
          fs::create_directories(dest);
        auto args = tools[static_cast<size_t>(t)].argv(refitter, built.src, dest);
        Space s = spaceOf(args, where);
        std::printf(
            "  %-3s %-9s staging peak: %6.1f MiB over the installed tree, changed files %6.1f MiB "
            "(%zu files, %.1f MiB allocated)\n",
            built.scene.c_str(), tools[static_cast<size_t>(t)].name.c_str(),
            mib(s.peak - std::max(s.before, s.after)), mib(static_cast<double>(built.changed.size)),
            built.changed.files, mib(static_cast<double>(built.changed.allocated)));
        std::fflush(stdout);
      }
    }
    fs::remove_all(dest);
  }

  if (onPath("strace") && !quick) {
    std::printf(
        "\nsystem calls per file per scene (strace -c -f, one run each; the most frequent):\n");
    for (const auto& built : trees) {
      if (built.scene.empty()) continue;
      for (size_t t = 0; t < tools.size(); ++t) {
        // The durable peer makes cp's calls and one syncfs.
        if (tools[t].name.find("; sync") != std::string::npos) continue;
        std::string dest = work + "/dest-strace";
        fs::remove_all(dest);
        if (built.tree.update)
          runCommand({"cp", "-a", built.installed + "/.", dest + "/"});
        else
          fs::create_directories(dest);
        runCommand({"sync"});
        auto args = tools[t].argv(refitter, built.src, dest);
        if (args.front() == "sh") args.erase(args.begin(), args.begin() + 4);
        auto calls = syscallsOf(args, work);
        const double files = static_cast<double>(built.tree.files);
        std::string top;
        for (size_t i = 1; i < calls.size() && i <= 6; ++i) {
          char one[64];
          std::snprintf(one, sizeof one, " %s %.2f", calls[i].first.c_str(),
                        static_cast<double>(calls[i].second) / files);
          top += one;
        }
        std::printf("  %-3s %-9s %6.1f per file:%s\n", built.scene.c_str(), tools[t].name.c_str(),
                    static_cast<double>(calls[0].second) / files, top.c_str());
        std::fflush(stdout);
      }
    }
  }

  // (e) Recovery: a run cut once its commit line is on disk (held at its first rename, then
  // killed) is finished by the next run, with an empty source so that recovery is all it does.
  // Its target: at most 1.5 times the commit it finishes, which is a whole run of the same
  // update less the run cut at that point.
  if (onPath("strace") && ::geteuid() == 0) {
    const std::string installed = work + "/recover-installed", updated = work + "/recover-new";
    const std::string empty = work + "/recover-empty";
    const size_t files = makeSmall(installed, quick ? 1000 : 5000, 2, 5, 5);
    runCommand({"cp", "-a", installed + "/.", updated + "/"});
    changeFiles(updated, 1);
    fs::create_directories(empty);
    std::vector<double> ratios, commits, recoveries;
    bool whole = true;
    for (int round = 0; round < rounds; ++round) {
      auto fresh = [&](const std::string& dest) {
        fs::remove_all(dest);
        runCommand({"cp", "-a", installed + "/.", dest + "/"});
        runCommand({"sync"});
      };
      const std::string full = work + "/recover-full", cut = work + "/recover-cut";
      fresh(full);
      const double whole_run = runCommand({refitter, "-src", updated, "-app", full}).wall - 5;
      fresh(cut);
      // The journal of the cut run, in root's state directory, named for its resolved path.
      const std::string journal =
          "/var/lib/refitter/" + stateName(fs::canonical(cut).string(), ".journal");
      std::atomic<bool> killed{false};
      const auto start = std::chrono::steady_clock::now();
      double staged = 0;
      std::thread watcher([&] {
        while (!killed) {
          std::ifstream in(journal);
          std::stringstream text;
          text << in.rdbuf();
          if (text.str().find("\ncommit ") != std::string::npos) {
            staged =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() - 5;
            runCommand({"pkill", "-KILL", "-f", "^" + refitter + " -src " + updated});
            killed = true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      runCommand({"strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e",
                  "trace=renameat2", "-e", "inject=renameat2:delay_enter=60000000", "--", refitter,
                  "-src", updated, "-app", cut});
      killed = true;
      watcher.join();
      const double recovery = runCommand({refitter, "-src", empty, "-app", cut}).wall - 5;
      whole &= runCommand({"diff", "-r", "-q", updated, cut}).status == 0;
      const double commit = whole_run - staged;
      commits.push_back(commit);
      recoveries.push_back(recovery);
      ratios.push_back(recovery / commit);
    }
    std::printf(
        "\n(e) recovery of a cut commit of %zu changed files: commit %.3f s, recovery %.3f s "
        "(medians), recovery/commit %.2f (median of the per-round ratios), target <= 1.5: %s%s\n",
        files, median(commits), median(recoveries), median(ratios),
        median(ratios) <= 1.5 ? "met" : "missed", whole ? "" : "; A RECOVERED TREE DIFFERS");
  }

  if (!quick && !scenesOnly) releaseScenes(work, refitter, rounds);
  fs::remove_all(work);
  return 0;
}
