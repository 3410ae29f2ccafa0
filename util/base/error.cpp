#include "util/base/error.h"

#include <cctype>
#include <cstring>

namespace {

// The operations whose failures the log shows first at the level above their step: making a
// directory or a link, and moving a file's bytes.
bool shownAboveItsStep(std::string_view op) {
  return op == "mkdir" || op == "symlink" || op == "read" || op == "write";
}

}  // namespace

Error Error::made(std::string message, SourceSite site, bool shownAbove) {
  Error err;
  err.failed_ = true;
  err.shownAbove_ = shownAbove;
  err.message_ = std::move(message);
  err.site_ = site;
  return err;
}

std::string errnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns a pointer that need not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, std::string_view path, std::string_view reason,
                SourceSite site) {
  std::string msg;
  msg.reserve(op.size() + path.size() + reason.size() + 3);
  msg.append(op).append(" ").append(path).append(": ").append(reason);
  return Error::made(std::move(msg), site, shownAboveItsStep(op));
}

Error sysError(std::string_view op, std::string_view path, int errnum, SourceSite site) {
  return pathError(op, path, errnoText(errnum), site);
}

Error linkError(std::string_view target, std::string_view path, std::string_view reason,
                SourceSite site) {
  std::string msg = "symlink ";
  msg.append(target).append(" ").append(path).append(": ").append(reason);
  return Error::made(std::move(msg), site, shownAboveItsStep("symlink"));
}

Error linkError(std::string_view target, std::string_view path, int errnum, SourceSite site) {
  return linkError(target, path, errnoText(errnum), site);
}
