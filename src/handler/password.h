// The configured password hash: checked once at start-up and before every
// comparison. Pure functions, any thread.
#pragma once

#include <string_view>

#include "util/error.h"

namespace framestash::handler {

// The highest bcrypt cost accepted: a comparison at cost 16 takes seconds.
inline constexpr int kMaxBcryptCost = 15;

// Accepts a standard bcrypt hash ("$2a$", "$2b$" or "$2y$", a two-digit cost
// from 04 to 31, "$", 53 characters of the bcrypt alphabet: 60 characters in
// all) whose cost is at most kMaxBcryptCost. Errors read
// "not a bcrypt hash: <reason>" or
// "bcrypt cost 16 is above the usable maximum 15".
util::Status ValidatePasswordHash(std::string_view hash);

// False when the hash is not usable or the password contains a NUL byte;
// otherwise the bcrypt comparison, in constant time.
bool VerifyPassword(std::string_view hash, std::string_view password);

}  // namespace framestash::handler
