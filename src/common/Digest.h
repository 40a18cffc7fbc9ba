#pragma once
// The digest library of the application: GLib's GChecksum and GHmac, and libgcrypt for SHA-224,
// which GLib lacks. Raw digest bytes; the callers write them as hex or Base64. Safe on any thread.

#include <string>
#include <string_view>

namespace mc::digest {

enum class Hash { Md5, Sha1, Sha224, Sha256, Sha384, Sha512 };

// The digest of every byte of `data` (NUL bytes included); the empty text only if the library
// refused, which leaves a warning.
std::string of(Hash hash, std::string_view data);
// HMAC (RFC 2104) of every byte of `data` keyed by every byte of `key`; an empty key is a key of
// no bytes. The empty text only if the library refused, which leaves a warning.
std::string hmac(Hash hash, std::string_view key, std::string_view data);

}  // namespace mc::digest
