#include "util/error.h"

#include <cctype>
#include <cstring>

std::string errnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that need not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

// The last failure made and where: failures travel up as plain texts, and this tells the log
// which step found the one it passes on.
std::string g_lastText;
std::source_location g_lastSite;

Error made(std::string msg, std::source_location site) {
  g_lastText = msg;
  g_lastSite = site;
  return msg;
}

}  // namespace

Error pathError(std::string_view op, std::string_view path, std::string_view reason, std::source_location site) {
  std::string msg;
  msg.reserve(op.size() + path.size() + reason.size() + 3);
  msg.append(op).append(" ").append(path).append(": ").append(reason);
  return made(std::move(msg), site);
}

Error sysError(std::string_view op, std::string_view path, int errnum, std::source_location site) {
  return pathError(op, path, errnoText(errnum), site);
}

Error linkError(std::string_view target, std::string_view path, int errnum, std::source_location site) {
  std::string msg = "symlink ";
  msg.append(target).append(" ").append(path).append(": ").append(errnoText(errnum));
  return made(std::move(msg), site);
}

std::source_location madeAt(const Error& err, std::source_location fallback) {
  return err && *err == g_lastText ? g_lastSite : fallback;
}
