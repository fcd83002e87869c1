/*
 * Checks that a configured password hash is a well-formed bcrypt string with a usable cost, then
 * compares passwords against it. parseBcrypt checks the length, version prefix, cost digits and
 * alphabet and yields the cost. ValidatePasswordHash adds the cost ceiling. VerifyPassword runs
 * that check again before every comparison, hashes the password using the stored hash as the crypt
 * setting, and compares the two strings byte for byte in constant time.
 */
#include "handler/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>
#include <string>

namespace framestash::handler {
namespace {

constexpr std::size_t kBcryptLength = 60;

bool inBcryptAlphabet(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Returns the cost, or the reason the text is not a bcrypt hash.
util::Result<int> parseBcrypt(std::string_view hash) {
  if (hash.size() != kBcryptLength) {
    return util::Errorf("hash is {} characters long, a bcrypt hash has {}", hash.size(), kBcryptLength);
  }
  if (hash[0] != '$' || hash[1] != '2' || (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$') {
    return util::Error("unknown hash version, want $2a$, $2b$ or $2y$");
  }
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9' || hash[6] != '$') {
    return util::Error("cost is not two digits");
  }
  // The two digits form the cost: "$2b$12$" gives 1 * 10 + 2 = 12.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return util::Errorf("cost {} is outside the allowed range (4,31)", cost);
  for (char c : hash.substr(7)) {
    if (!inBcryptAlphabet(c)) return util::Error("salt and digest hold a character outside the bcrypt alphabet");
  }
  return cost;
}

}  // namespace

util::Status ValidatePasswordHash(std::string_view hash) {
  auto cost = parseBcrypt(hash);
  if (!cost.ok()) return util::Error::Wrap("not a bcrypt hash", cost.error());
  if (*cost > kMaxBcryptCost) {
    return util::Errorf("bcrypt cost {} is above the usable maximum {}", *cost, kMaxBcryptCost);
  }
  return util::Ok();
}

bool VerifyPassword(std::string_view hash, std::string_view password) {
  if (!ValidatePasswordHash(hash).ok()) return false;
  // The password reaches crypt as a C string, which would end at the NUL and drop the rest, so
  // such passwords are refused outright.
  if (password.find('\0') != std::string_view::npos) return false;
  const std::string setting(hash);
  const std::string phrase(password);
  auto data = std::make_unique<crypt_data>();  // large; keep it off the stack
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  // A match must be exactly as long as the stored hash before the bytes are compared.
  if (out == nullptr || std::strlen(out) != setting.size()) return false;
  return CRYPTO_memcmp(out, setting.data(), setting.size()) == 0;
}

}  // namespace framestash::handler
