// What the emulator keeps of a credential: a token as its SHA-256 digest and a password as a
// salted PBKDF2 hash, so neither its memory of past runs nor its state file holds one that
// could be used.
#pragma once

#include <string>
#include <string_view>

namespace emulator {

// The SHA-256 of a token's value as 64 lower-case hex digits.
std::string tokenDigest(std::string_view value);

// "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>" with a fresh random salt.
std::string hashPassword(std::string_view password);

// Whether the password is the one behind a hash made by hashPassword; false for a malformed
// hash. The comparison takes the same time wherever the keys differ.
bool checkPassword(std::string_view password, std::string_view hash);

// Equality in time that does not depend on where the strings differ.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace emulator
