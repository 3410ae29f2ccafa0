#include "util/base/sha256.h"

bool cryptoReady() {
  // sodium_init picks the implementations that suit the CPU and may be called again; doing it
  // once spares its lock on every hash.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Sha256::Sha256() {
  // SHA-256 has no implementation to pick, so a failed start (which cryptoReady reports to
  // whoever needs it) doesn't stop it; starting here keeps the "start before any use" rule.
  (void)cryptoReady();
  crypto_hash_sha256_init(&state_);
}

void Sha256::update(const void* data, size_t size) {
  crypto_hash_sha256_update(&state_, static_cast<const unsigned char*>(data), size);
}

std::array<unsigned char, 32> Sha256::final() {
  std::array<unsigned char, 32> digest;
  static_assert(sizeof digest == crypto_hash_sha256_BYTES);
  crypto_hash_sha256_final(&state_, digest.data());
  crypto_hash_sha256_init(&state_);
  return digest;
}

std::string hexOf(const std::array<unsigned char, 32>& digest) {
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest.data(), digest.size());
  return std::string(hex, 2 * sizeof digest);
}
