// libFuzzer target for the installed record's reader and the release number of a trusted
// comment: any bytes read without a crash or a hang; a record that reads, written out again,
// reads back the same.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/base/release_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)releaseNumberOf(text);
  ReleaseRecord record;
  if (auto err = parseReleaseRecord(text, "/app/.refitter-release", record)) {
    if (!err->starts_with("verify /app/.refitter-release: ")) std::abort();
    return 0;
  }
  ReleaseRecord again;
  if (parseReleaseRecord(releaseRecordText(record), "again", again)) std::abort();
  if (again.number != record.number || again.identities != record.identities ||
      again.manifestText != record.manifestText)
    std::abort();
  return 0;
}
