#include "util/base/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

#include "util/base/sha256.h"

namespace {

// The tool writes far less (a signature file is about 300 bytes with a short comment); the bound
// keeps a damaged or hostile file from being read as one.
constexpr size_t kMaxFile = 4096;

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

constexpr size_t kIdBytes = 8;
constexpr size_t kSigBytes = crypto_sign_BYTES;
static_assert(kSigBytes == 64 && crypto_sign_PUBLICKEYBYTES == 32);

// Splits text into exactly count lines, each without its "\n" or "\r\n"; the last may lack its
// ending. False for another number of lines, or a line that holds a NUL or another CR (the tool
// reads lines as C strings, so it never signs either).
bool linesOf(std::string_view text, std::string_view* lines, size_t count) {
  size_t found = 0;
  while (!text.empty()) {
    if (found == count) return false;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.find_first_of(std::string_view("\0\r", 2)) != std::string_view::npos) return false;
    lines[found++] = line;
  }
  return found == count;
}

// Whether b64 is, all of it, the padded standard base64 of exactly out's size of bytes.
template <size_t N>
bool decodedExactly(std::string_view b64, std::array<unsigned char, N>& out) {
  size_t length = 0;
  // No end pointer: libsodium then refuses anything after the base64, and an output that would
  // not fit.
  return sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &length,
                           nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
         length == N;
}

// A key id as the tool prints it: the stored bytes read as a little-endian number, in 16
// upper-case hex digits.
std::string idText(const unsigned char* id) {
  unsigned char reversed[kIdBytes];
  std::reverse_copy(id, id + kIdBytes, reversed);
  char hex[2 * kIdBytes + 1];
  sodium_bin2hex(hex, sizeof hex, reversed, sizeof reversed);
  std::string text(hex, 2 * kIdBytes);
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

Error parseMinisignKey(std::string_view text, std::string_view shown, MinisignKey& out) {
  std::string_view lines[2];
  std::string_view b64;
  if (text.size() <= kMaxFile) {
    if (linesOf(text, lines, 1))
      b64 = lines[0];
    else if (linesOf(text, lines, 2) && lines[0].starts_with(kUntrusted))
      b64 = lines[1];
  }
  std::array<unsigned char, 2 + kIdBytes + 32> raw;
  if (b64.empty() || !decodedExactly(b64, raw) || raw[0] != 'E' || raw[1] != 'd')
    return pathError("verify", shown, "malformed public key");
  std::copy_n(raw.begin() + 2, kIdBytes, out.id.begin());
  std::copy_n(raw.begin() + 2 + kIdBytes, out.key.size(), out.key.begin());
  return {};
}

Error verifyMinisign(const MinisignKey& key, std::string_view message, std::string_view signature,
                     std::string_view shown, std::string& trustedComment) {
  trustedComment.clear();
  std::string_view lines[4];
  std::array<unsigned char, 2 + kIdBytes + kSigBytes> raw;
  std::array<unsigned char, kSigBytes> global;
  if (signature.size() > kMaxFile || !linesOf(signature, lines, 4) ||
      !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted) ||
      !decodedExactly(lines[1], raw) || !decodedExactly(lines[3], global))
    return pathError("verify", shown, "malformed signature");

  const bool prehashed = raw[0] == 'E' && raw[1] == 'D';
  if (!prehashed && !(raw[0] == 'E' && raw[1] == 'd'))
    return pathError("verify", shown, "unknown signature algorithm");
  const unsigned char* id = raw.data() + 2;
  if (!std::equal(id, id + kIdBytes, key.id.begin()))
    return pathError("verify", shown, "signed by another key (key id " + idText(id) + ")");
  if (!cryptoReady()) return pathError("verify", shown, "libsodium failed to start");

  const unsigned char* sig = id + kIdBytes;
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  int bad;
  if (prehashed) {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    static_assert(sizeof digest == 64);
    crypto_generichash(digest, sizeof digest, bytes, message.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig, digest, sizeof digest, key.key.data());
  } else {
    bad = crypto_sign_verify_detached(sig, bytes, message.size(), key.key.data());
  }
  if (bad) return pathError("verify", shown, "signature does not match the manifest");

  // The comment is bound to this signature: what the second signature covers is the first one
  // followed by the comment, so neither can be moved to another signature file.
  const std::string_view comment = lines[2].substr(kTrusted.size());
  std::string covered(reinterpret_cast<const char*>(sig), kSigBytes);
  covered.append(comment);
  if (crypto_sign_verify_detached(global.data(),
                                  reinterpret_cast<const unsigned char*>(covered.data()),
                                  covered.size(), key.key.data()))
    return pathError("verify", shown, "trusted comment's signature does not match");
  trustedComment.assign(comment);
  return {};
}
