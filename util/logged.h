#pragma once
// Logging a failure where it was found.

#include <source_location>

#include "util/error.h"
#include "util/log.h"

/// Logs "err:" and the message of err, if any, with the caller's file and line, and passes err on.
inline Error logged(Error err, std::source_location site = std::source_location::current()) {
  if (err) logHandle.line(Logger::First("err:", site), err);
  return err;
}
