// libFuzzer target for the manifest's reader: any bytes read without a crash or a hang; what it
// reads is a tree (every path once and findable, each parent a directory before it, each kind with
// its own fields alone), and that tree written out again as bsdtar writes it reads back the same.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/base/manifest.h"

namespace {

using Kind = ManifestEntry::Kind;

constexpr std::string_view kShown = "/stage/.refitter-manifest";

// The entry's line, in the order and form bsdtar writes its keywords.
std::string line(const ManifestEntry& entry) {
  std::string out = entry.path.empty() ? "." : "./" + escapeMtree(entry.path);
  char mode[16];
  std::snprintf(mode, sizeof mode, " mode=%o", static_cast<unsigned>(entry.mode));
  out.append(mode).append(" type=").append(kindName(entry.kind));
  if (entry.kind == Kind::file) {
    out.append(" size=").append(std::to_string(entry.size)).append(" sha256digest=");
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char byte : entry.sha256)
      out.push_back(kHex[byte >> 4]), out.push_back(kHex[byte & 15]);
  }
  if (entry.kind == Kind::link) out.append(" link=").append(escapeMtree(entry.link));
  out.push_back('\n');
  return out;
}

bool same(const ManifestEntry& a, const ManifestEntry& b) {
  return a.path == b.path && a.kind == b.kind && a.mode == b.mode && a.size == b.size &&
         a.link == b.link && a.sha256 == b.sha256;
}

// Every byte that escapeMtree writes is printable ASCII and none that separates or starts fields.
bool plain(std::string_view escaped) {
  for (unsigned char c : escaped)
    if (c <= ' ' || c >= 0x7f || c == '#' || c == '=') return false;
  return true;
}

bool validPath(std::string_view path) {
  if (path.empty()) return true;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view element = path.substr(start, slash - start);
    if (element.empty() || element == "." || element == ".." ||
        element.find('\0') != std::string_view::npos)
      return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The escaping alone, on the raw bytes: it reads back, and writes nothing a field can't hold.
  const std::string escaped = escapeMtree(text);
  std::string unescaped;
  if (!plain(escaped) || !unescapeMtree(escaped, unescaped) || unescaped != text) std::abort();

  Manifest manifest;
  const Error err = parseManifest(text, kShown, manifest);
  if (err) {
    // A refusal names the manifest and its line, and leaves the manifest as it was.
    if (!err->starts_with("verify " + std::string(kShown) + ": line ")) std::abort();
    if (!manifest.entries().empty()) std::abort();
    return 0;
  }
  const auto& entries = manifest.entries();
  if (entries.empty() || !entries[0].path.empty() || entries[0].kind != Kind::dir) std::abort();
  std::string again = "#mtree\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    const ManifestEntry& entry = entries[i];
    if (!validPath(entry.path) || manifest.find(entry.path) != &entry) std::abort();
    if ((entry.mode & ~07777u) != 0 || entry.size < 0) std::abort();
    if (entry.kind != Kind::file && (entry.size != 0 || entry.sha256 != decltype(entry.sha256){}))
      std::abort();
    if ((entry.kind == Kind::link) == entry.link.empty()) std::abort();
    if (i > 0) {
      const size_t slash = entry.path.rfind('/');
      const ManifestEntry* parent =
          manifest.find(slash == std::string::npos ? std::string() : entry.path.substr(0, slash));
      if (!parent || parent->kind != Kind::dir || parent >= &entry) std::abort();
    }
    again += line(entry);
  }
  if (manifest.find(std::string(1, '\0'))) std::abort();

  Manifest reread;
  if (parseManifest(again, kShown, reread) || reread.entries().size() != entries.size())
    std::abort();
  for (size_t i = 0; i < entries.size(); ++i)
    if (!same(entries[i], reread.entries()[i])) std::abort();
  return 0;
}
