#pragma once
// Checking a signature made by the minisign tool (Ed25519, through libsodium) with a public key
// of its own. No I/O: the caller reads the files and names them (`shown`) for the messages. No
// input, however damaged, makes these abort.
//
// A public key file is two lines: "untrusted comment: ..." and the base64 of "Ed", the key's
// 8-byte id and its 32-byte Ed25519 key. A signature file is four:
//
//   untrusted comment: TEXT        anything: nothing signs it
//   BASE64                         algorithm (2 bytes), key id (8), Ed25519 signature (64)
//   trusted comment: TEXT          the rest of the line, after the prefix, is signed
//   BASE64                         Ed25519 signature (64) of the signature above followed by TEXT
//
// The algorithm "Ed" signs the message itself, "ED" its BLAKE2b-512 digest (the tool's default
// since 0.10); both are accepted, and the trusted comment's signature is checked for both. Lines
// end with "\n" or "\r\n", and the last one may lack its ending.

#include <array>
#include <string>
#include <string_view>

#include "util/base/error.h"

struct MinisignKey {
  std::array<unsigned char, 8> id;    ///< as stored in the files, which show it byte-reversed
  std::array<unsigned char, 32> key;  ///< Ed25519 public key
};

/// Reads a public key file's text into out: the two lines above, or the base64 line alone (the
/// form `minisign -P` takes). "verify SHOWN: malformed public key" otherwise.
[[nodiscard]] Error parseMinisignKey(std::string_view text, std::string_view shown,
                                     MinisignKey& out);

/// Checks that signature, the text of the signature file shown, is key's signature of message,
/// and its trusted comment too; trustedComment gets that comment on success and is empty on a
/// failure. The message is the manifest, which the failures name: "verify SHOWN: REASON" with
/// REASON "malformed signature" (over 4 KiB, or not the four lines above), "unknown signature
/// algorithm", "signed by another key (key id ID)" (the id as the tool shows it), "signature
/// does not match the manifest" or "trusted comment's signature does not match".
[[nodiscard]] Error verifyMinisign(const MinisignKey& key, std::string_view message,
                                   std::string_view signature, std::string_view shown,
                                   std::string& trustedComment);
