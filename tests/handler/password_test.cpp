/*
 * Checks bcrypt hash validation and password checking against one known cost-4 hash: the three
 * accepted variant prefixes and costs up to 15 pass, higher costs get their own message, malformed
 * texts get a "not a bcrypt hash: " error and never verify, and only the exact password verifies.
 */
#include "handler/password.h"

#include <gtest/gtest.h>

#include <string>

namespace framestash::handler {
namespace {

// htpasswd -bnBC 4 "" pw
const std::string kHash = "$2y$04$0uNICdrzBhQniYP9bQxWr.5Bme7ectKgf2VaTU3/CL.3FfwR07fc.";

// Replaces the two cost digits at offsets 4 and 5 and keeps the salt and digest, so "$2y$04$…"
// with "15" becomes "$2y$15$…".
std::string withCost(const std::string& hash, const char* cost) { return hash.substr(0, 4) + cost + hash.substr(6); }

TEST(PasswordTest, AcceptsUsableHashesOfEveryVariant) {
  for (const char* version : {"$2a$", "$2b$", "$2y$"}) {
    const std::string hash = version + kHash.substr(4);
    EXPECT_TRUE(ValidatePasswordHash(hash).ok()) << hash;
  }
  EXPECT_TRUE(ValidatePasswordHash(withCost(kHash, "15")).ok());
}

TEST(PasswordTest, RejectsCostsAboveTheUsableMaximum) {
  util::Status s = ValidatePasswordHash(withCost(kHash, "16"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "bcrypt cost 16 is above the usable maximum 15");
}

TEST(PasswordTest, RejectsTextsThatAreNotBcryptHashes) {
  const std::string cases[] = {
      "",
      "hunter2",
      kHash + "\n",  // a stray line feed from a careless copy
      " " + kHash.substr(1),
      "$2x$" + kHash.substr(4),  // unsupported variant
      "$1$" + kHash.substr(3),
      withCost(kHash, "03"),  // below bcrypt's own range
      withCost(kHash, "32"),
      withCost(kHash, "1a"),
      kHash.substr(0, 59) + "!",  // outside the bcrypt alphabet
  };
  for (const std::string& hash : cases) {
    util::Status s = ValidatePasswordHash(hash);
    ASSERT_FALSE(s.ok()) << hash;
    // rfind from position 0 can only match at the start, so this is a prefix check on the error
    // text.
    EXPECT_EQ(s.error().Text().rfind("not a bcrypt hash: ", 0), 0u) << s.error().Text();
    EXPECT_FALSE(VerifyPassword(hash, "pw"));
  }
}

TEST(PasswordTest, VerifiesOnlyTheRightPassword) {
  EXPECT_TRUE(VerifyPassword(kHash, "pw"));
  EXPECT_FALSE(VerifyPassword(kHash, "pW"));
  EXPECT_FALSE(VerifyPassword(kHash, ""));
  // An embedded NUL must not cut the candidate down to "pw".
  EXPECT_FALSE(VerifyPassword(kHash, std::string("pw\0x", 4)));
  EXPECT_FALSE(VerifyPassword(withCost(kHash, "16"), "pw"));
}

}  // namespace
}  // namespace framestash::handler
