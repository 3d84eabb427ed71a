// bcrypt over a digest of the password, so that the service only ever sees a
// slow hash that it can compare with the one it stored.
#include "crypto/bcrypt2.h"

#include <apr_fnmatch.h>
#include <apr_strings.h>
#include <crypt.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/util_digest.h"
#include "crypto/encrypt.h"
#include "base/log.h"

int timing_safe_strcmp(const char *a, const char *b) {
  size_t len = strlen(a);
  if (len != strlen(b)) return 1;
  unsigned char diff = 0;
  for (size_t i = 0; i < len; i++) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff;
}

int bcrypt_fmtsalt(int workfactor, const unsigned char *random, char *salt) {
  if (workfactor < 4 || workfactor > 31) workfactor = 12;
  if (!crypt_gensalt_rn("$2a$", static_cast<unsigned long>(workfactor), reinterpret_cast<const char *>(random),
                        BCRYPT_RANDOM_LEN, salt, BCRYPT_HASHSIZE))
    return 5;
  return 0;
}

int bcrypt_hashpw(const char *password, const char *salt, char *hash) {
  // crypt_data is large (tens of KB): keep it off the caller's stack and wipe it after.
  std::unique_ptr<crypt_data> data(new crypt_data());
  const char *res = crypt_rn(password, salt, data.get(), sizeof(crypt_data));
  int rv = 1;
  if (res && res[0] != '*' && strlen(res) < BCRYPT_HASHSIZE) {
    memcpy(hash, res, strlen(res) + 1);
    rv = 0;
  }
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return rv;
}

int bcrypt_checkpw(const char *password, const char *hash) {
  char again[BCRYPT_HASHSIZE];
  if (bcrypt_hashpw(password, hash, again)) return -1;
  return timing_safe_strcmp(hash, again);
}

// "$2a$", two cost digits, "$" and 22 characters, with a cost no lower than
// our own and no higher than BCRYPT_WORKFACTOR_MAX.
static int bcrypt_check_salt(const char *salt) {
  if (apr_fnmatch("$2a$[0-9][0-9]$??????????????????????", salt, 0) != APR_SUCCESS) {
    LOG("bad salt '%s'", salt);
    return 1;
  }
  int cost = (salt[4] - '0') * 10 + (salt[5] - '0');
  if (cost < BCRYPT_WORKFACTOR) {
    // A service asking for a cheap hash would get one that is cheap to crack.
    LOG("bad salt '%s': cost %d is below %d", salt, cost, BCRYPT_WORKFACTOR);
    return 1;
  }
  if (cost > BCRYPT_WORKFACTOR_MAX) {
    // Each step doubles the time: a service asking for cost 31 would keep
    // the client hashing for days.
    LOG("bad salt '%s': cost %d is above %d", salt, cost, BCRYPT_WORKFACTOR_MAX);
    return 1;
  }
  return 0;
}

int util_hash_password(const char **hash, const char *salt, const char *password, apr_pool_t *mp) {
  int rv = 1;
  const char *d = nullptr, *m1 = nullptr, *m2 = nullptr;
  unsigned char random[BCRYPT_RANDOM_LEN];
  char fresh[BCRYPT_HASHSIZE];
  char *out = nullptr;
  CHECK_RC(util_digest(&d, password, strlen(password), mp));
  CHECK_PTR(m1 = apr_psprintf(mp, "%s%.20s", d, d + 4));
  CHECK_RC(util_digest256(&m2, m1, strlen(m1), mp));
  if (salt) {
    CHECK_RC(bcrypt_check_salt(salt));
  } else {
    CHECK_RC(util_rand_bytes(random, sizeof random));
    CHECK_RC(bcrypt_fmtsalt(BCRYPT_WORKFACTOR, random, fresh));
    salt = fresh;
  }
  CHECK_PTR(out = static_cast<char *>(apr_palloc(mp, BCRYPT_HASHSIZE + 1)));
  CHECK_RC(bcrypt_hashpw(m2, salt, out));
  *hash = out;
  rv = 0;
exit:
  return rv;
}
