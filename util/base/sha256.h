#pragma once
// SHA-256 of bytes given in pieces, and the hex form of a digest. libsodium does the hashing.

#include <sodium.h>

#include <array>
#include <cstddef>
#include <string>

/// Whether libsodium is ready for use. The first call starts it (sodium_init), later calls
/// only read the outcome; it is false only where libsodium failed to start.
bool cryptoReady();

class Sha256 {
 public:
  Sha256();

  /// Adds size bytes at data to the hash.
  void update(const void* data, size_t size);
  /// The digest of every byte given since construction or the last final(); the hash then
  /// starts anew, so the object can hash something else.
  std::array<unsigned char, 32> final();

 private:
  crypto_hash_sha256_state state_;
};

/// digest in 64 lower-case hex digits.
std::string hexOf(const std::array<unsigned char, 32>& digest);
