/*
 * Checks password hashing at two levels. util_hash_password is the strict entry: it makes its own
 * salt when given none and otherwise accepts only well-formed salts within a cost range, logging
 * why it refuses one. The bcrypt_ functions beneath it take a wider range of costs and are tested
 * directly with caller-supplied buffers.
 */
#include "crypto/bcrypt2.h"

#include <cstring>
#include <string>

#include "base/log.h"
#include "testlog.h"
#include "testutil.h"
#include "base/util.h"

namespace {

// A fixed salt of the engine's own cost.
const char *SALT11 = "$2a$11$abcdefghijklmnopqrstuu";

TEST_F(PoolTest, HashIsStableForOneSalt) {
  const char *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, util_hash_password(&a, SALT11, "correct horse", mp));
  ASSERT_EQ(0, util_hash_password(&b, SALT11, "correct horse", mp));
  EXPECT_EQ(60u, strlen(a));
  EXPECT_STREQ(a, b);
  // A hash starts with its salt string: 7 characters of prefix and cost plus 22 of salt make 29,
  // and 31 of digest follow. The final u of SALT11 has its four unused bits at zero, so the salt
  // can come back unchanged.
  EXPECT_EQ(0, strncmp(a, SALT11, 29));
  ASSERT_EQ(0, util_hash_password(&b, SALT11, "", mp));  // the empty password is hashed too
  EXPECT_STRNE(a, b);
}

TEST_F(PoolTest, FreshSaltsHaveCost11AndDiffer) {
  const char *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, util_hash_password(&a, nullptr, "pw", mp));
  ASSERT_EQ(0, util_hash_password(&b, nullptr, "pw", mp));
  EXPECT_EQ(0, strncmp(a, "$2a$11$", 7));
  // Compares the salt parts alone, since differing digests would not show which part changed.
  EXPECT_NE(std::string(a, 29), std::string(b, 29));
}

TEST_F(PoolTest, ServiceSaltsAreChecked) {
  struct {
    const char *salt, *log;
  } cases[] = {
      {"$2a$11$abcdefghijklmnopqrstu", "bad salt '"},                  // 28 characters
      {"$2a$11$abcdefghijklmnopqrstuuu", "bad salt '"},                // 30 characters
      {"$2a$1x$abcdefghijklmnopqrstuu", "bad salt '"},
      {"$2b$11$abcdefghijklmnopqrstuu", "bad salt '"},
      {"$2y$11$abcdefghijklmnopqrstuu", "bad salt '"},
      {"$2a$10$abcdefghijklmnopqrstuu", "cost 10 is below 11"},        // cheaper than our own
      {"$2a$03$abcdefghijklmnopqrstuu", "cost 3 is below 11"},
      // A costly salt would keep the client hashing for hours or days.
      {"$2a$17$abcdefghijklmnopqrstuu", "cost 17 is above 16"},
      {"$2a$31$abcdefghijklmnopqrstuu", "cost 31 is above 16"},
      {"$2a$32$abcdefghijklmnopqrstuu", "cost 32 is above 16"},  // beyond what bcrypt takes at all
  };
  // Format is judged before cost: a wrong length, prefix or non-digit cost gives the first
  // message, while a readable cost outside 11 to 16 is named as a number, so 03 is logged as 3.
  for (auto &c : cases) {
    const char *h = nullptr;
    EXPECT_EQ(1, util_hash_password(&h, c.salt, "pw", mp)) << c.salt;
    EXPECT_NE(std::string::npos, recent_log().rfind(c.log)) << c.salt;
  }
}

// A work factor outside 4 to 31 becomes 12, not the nearest bound: 3 does not turn into 4, nor 32
// into 31.
TEST(Bcrypt, FmtSaltClampsWorkFactor) {
  unsigned char random[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct {
    int wf;
    const char *prefix;
  } cases[] = {{3, "$2a$12$"}, {32, "$2a$12$"}, {4, "$2a$04$"}, {31, "$2a$31$"}, {11, "$2a$11$"}};
  for (auto &c : cases) {
    char salt[BCRYPT_HASHSIZE];
    ASSERT_EQ(0, bcrypt_fmtsalt(c.wf, random, salt));
    EXPECT_EQ(29u, strlen(salt));
    EXPECT_EQ(0, strncmp(salt, c.prefix, 7)) << c.wf << " " << salt;
  }
}

TEST(Bcrypt, CheckAndCompare) {
  char hash[BCRYPT_HASHSIZE];
  // Cost 4 means only 16 rounds of key setup, which keeps the test quick.
  ASSERT_EQ(0, bcrypt_hashpw("secret", "$2a$04$abcdefghijklmnopqrstuu", hash));
  EXPECT_EQ(0, bcrypt_checkpw("secret", hash));
  EXPECT_GT(bcrypt_checkpw("secreT", hash), 0);
  // Three outcomes must stay distinct: 0 for a match, positive for a wrong password, -1 when the
  // stored string cannot be used.
  EXPECT_EQ(-1, bcrypt_checkpw("secret", "$2a$03$abcdefghijklmnopqrstuu"));
  EXPECT_EQ(0, timing_safe_strcmp("abc", "abc"));
  EXPECT_NE(0, timing_safe_strcmp("abc", "abd"));
  EXPECT_EQ(1, timing_safe_strcmp("abc", "abcd"));
}

}  // namespace
