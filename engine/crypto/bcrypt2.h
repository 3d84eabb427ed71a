// Password hashing: the mangled password hashed with bcrypt ("$2a$") through
// libxcrypt, salt formatting and a comparison that does not leak position.
#pragma once

#include <apr_pools.h>

#define BCRYPT_HASHSIZE 64
// Work factor of every salt the engine makes; a service salt asking for less is refused.
#define BCRYPT_WORKFACTOR 11
// Highest work factor a service salt may ask for (about 32 times our own).
#define BCRYPT_WORKFACTOR_MAX 16
#define BCRYPT_RANDOM_LEN 16

// hash of the account password under salt (absent: a fresh salt).
int util_hash_password(const char **hash, const char *salt, const char *password, apr_pool_t *mp);
// hash: a BCRYPT_HASHSIZE area. 1 when bcrypt refuses the salt.
int bcrypt_hashpw(const char *password, const char *salt, char *hash);
// 0 when password gives hash, positive when not, -1 when hashing fails.
int bcrypt_checkpw(const char *password, const char *hash);
int timing_safe_strcmp(const char *a, const char *b);
// salt: a BCRYPT_HASHSIZE area made from BCRYPT_RANDOM_LEN random bytes; 5 on failure.
int bcrypt_fmtsalt(int workfactor, const unsigned char *random, char *salt);
