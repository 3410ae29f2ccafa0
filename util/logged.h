#pragma once
// Logging a failure where it was found.

#include <source_location>

#include "util/error.h"
#include "util/log.h"

/// Logs "err:" and the message of err, if any, with the file and line where the failure was found
/// (the caller's when that is not known), and passes err on.
inline Error logged(Error err, std::source_location site = std::source_location::current()) {
  if (err) logHandle.line(Logger::First("err:", madeAt(err, site)), err);
  return err;
}
