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

Error pathError(std::string_view op, std::string_view path, std::string_view reason) {
  std::string msg;
  msg.reserve(op.size() + path.size() + reason.size() + 3);
  msg.append(op).append(" ").append(path).append(": ").append(reason);
  return msg;
}

Error sysError(std::string_view op, std::string_view path, int errnum) {
  return pathError(op, path, errnoText(errnum));
}

Error linkError(std::string_view target, std::string_view path, int errnum) {
  std::string msg = "symlink ";
  msg.append(target).append(" ").append(path).append(": ").append(errnoText(errnum));
  return msg;
}
