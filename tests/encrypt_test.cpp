/*
 * Exercises the random byte source and two kinds of authenticated encryption. The sym2 calls take
 * one key and optional additional data and produce a new IV each time, while the sym1 calls take
 * two keys and give the same output for the same input. Both hand the IV and tag back apart from
 * the ciphertext, and decryption needs them unchanged. Failures are judged by the return code, the
 * process-wide LOG_ERRNO and the recent log text, so a test clears LOG_ERRNO before the call it
 * wants to judge.
 */
#include "encrypt.h"

#include <mbedtls/gcm.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "testutil.h"

namespace {

typedef std::vector<unsigned char> bytes_t;

// The bytes step by 7 and wrap at 256: fill(100, 9) starts 9, 16, 23, and index 36 gives 9 + 252 =
// 261, stored as 5. The same arguments give the same bytes, so keys and plaintexts are repeatable.
bytes_t fill(size_t n, unsigned char start) {
  bytes_t b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(start + i * 7);
  return b;
}

// The most recent log lines of this process.
std::string recent_log() {
  // The buffer is static and refilled by each call, so two threads must not call this at once. The
  // caller gets a string of its own.
  static char buf[LOG_RECENT_SLOTS * 512];
  return log_fetch_recent(buf, sizeof buf);
}

// Packs cls from bit 29 up, sub from bit 24 up and code into the low bits, so errword(2, 2, 5) is
// 0x40000000 + 0x02000000 + 5 = 0x42000005. A sub above 31 would run into the cls bits.
uint32_t errword(int cls, int sub, int code) {
  return (static_cast<uint32_t>(cls) << 29) | (static_cast<uint32_t>(sub) << 24) | static_cast<uint32_t>(code);
}

TEST(EncRand, DrawsDifferAndBoundIsEnforced) {
  unsigned char a[32], b[32];
  ASSERT_EQ(0, util_rand_bytes(a, sizeof a));
  ASSERT_EQ(0, util_rand_bytes(b, sizeof b));
  EXPECT_NE(0, memcmp(a, b, sizeof a));
  std::vector<unsigned char> big(1025);
  EXPECT_EQ(0, util_rand_bytes(big.data(), 1024));
  EXPECT_EQ(1, util_rand_bytes(big.data(), 1025));  // one request serves at most 1024 bytes
  EXPECT_EQ(0, enc_rng_init());                     // idempotent
}

// Many threads drawing at once must never collide (a shared, unlocked DRBG
// hands out repeated blocks or corrupts its state).
TEST(EncRand, ThreadsDrawDistinctBytes) {
  const int threads = 8, draws = 500;
  // Sized before the threads start, so each thread appends only to its own got[t] and needs no
  // lock; the failure count is shared and therefore atomic.
  std::vector<std::vector<std::string>> got(threads);
  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([&, t] {
      for (int i = 0; i < draws; i++) {
        unsigned char buf[16];
        if (util_rand_bytes(buf, sizeof buf)) failures++;
        got[t].emplace_back(reinterpret_cast<char *>(buf), sizeof buf);
      }
    });
  // The lists may be read only once every thread has been joined.
  for (auto &th : pool) th.join();
  EXPECT_EQ(0, failures.load());
  std::vector<std::string> all;
  for (auto &v : got) all.insert(all.end(), v.begin(), v.end());
  // Sorting puts equal draws side by side, so one pass over neighbours finds a repeat among all 8
  // * 500 = 4000 draws, whichever threads made them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
}

TEST(EncSym2, RoundTripWithAndWithoutAad) {
  bytes_t key = fill(32, 1), plain = fill(100, 9), aad = fill(17, 3);
  for (bool withaad : {false, true}) {
    unsigned char iv[12], tag[12], iv2[12], tag2[12];
    bytes_t ct(plain.size()), ct2(plain.size()), back(plain.size());
    // Without additional data the call gets a null pointer with length 0.
    const unsigned char *a = withaad ? aad.data() : nullptr;
    int32_t alen = withaad ? static_cast<int32_t>(aad.size()) : 0;
    ASSERT_EQ(0, enc_encrypt_sym2(iv, tag, ct.data(), plain.data(), 100, a, alen, key.data()));
    ASSERT_EQ(0, enc_encrypt_sym2(iv2, tag2, ct2.data(), plain.data(), 100, a, alen, key.data()));
    EXPECT_NE(0, memcmp(iv, iv2, 12));  // a fresh IV every time
    EXPECT_NE(ct, ct2);
    // Decryption must be given the same additional data as encryption, along with the IV and tag
    // that encryption wrote.
    ASSERT_EQ(0, enc_decrypt_sym2(back.data(), ct.data(), 100, a, alen, iv, tag, key.data()));
    EXPECT_EQ(plain, back);
  }
}

TEST(EncSym2, WrongKeyTamperAndAadSetErrorWord) {
  bytes_t key = fill(32, 1), plain = fill(40, 9), aad = fill(8, 3);
  unsigned char iv[12], tag[12];
  bytes_t ct(40), out(40);
  ASSERT_EQ(0, enc_encrypt_sym2(iv, tag, ct.data(), plain.data(), 40, aad.data(), 8, key.data()));

  struct {
    const char *what;
    // Each flip is 0 or 1 and is XORed into one byte: 1 turns its lowest bit, 0 leaves the byte
    // alone. One loop body therefore serves every row.
    int keyflip, ctflip, tagflip, ivflip, aadflip;
  } cases[] = {
      {"wrong key", 1, 0, 0, 0, 0}, {"ciphertext bit", 0, 1, 0, 0, 0}, {"tag bit", 0, 0, 1, 0, 0},
      {"iv bit", 0, 0, 0, 1, 0},    {"aad bit", 0, 0, 0, 0, 1},
  };
  for (auto &c : cases) {
    // Fresh copies for each row, so damage from one case does not carry into the next.
    bytes_t k = key, x = ct, a = aad;
    unsigned char v[12], t[12];
    memcpy(v, iv, 12);
    memcpy(t, tag, 12);
    k[5] ^= c.keyflip;
    // Index 39 is the last ciphertext byte and index 11 the last tag byte, so a check that stopped
    // short of the end would show up here.
    x[39] ^= c.ctflip;
    t[11] ^= c.tagflip;
    v[0] ^= c.ivflip;
    a[0] ^= c.aadflip;
    // Cleared for each row; otherwise the word left by the previous row would satisfy the check
    // below.
    LOG_ERRNO = 0;
    EXPECT_EQ(1, enc_decrypt_sym2(out.data(), x.data(), 40, a.data(), 8, v, t, k.data())) << c.what;
    EXPECT_EQ(errword(2, 2, 5), LOG_ERRNO) << c.what;
    EXPECT_NE(std::string::npos, recent_log().rfind("auth check failed")) << c.what;
    EXPECT_EQ(bytes_t(40, 0), out) << c.what;  // no unauthenticated plaintext is handed out
  }
}

// Callers decrypt in place and into a buffer a few bytes below the input.
TEST(EncSym2, InPlaceAndOverlapping) {
  bytes_t key = fill(32, 5), plain = fill(64, 2);
  for (int shift : {0, 1, 12, 24}) {
    // Holds shift spare bytes, then IV (12), ciphertext (64) and tag (12), which makes shift + 88
    // bytes.
    bytes_t buf(shift + 64 + 24);
    unsigned char *iv = buf.data() + shift, *ct = iv + 12, *tag = ct + 64;
    memcpy(ct, plain.data(), 64);
    ASSERT_EQ(0, enc_encrypt_sym2(iv, tag, ct, ct, 64, nullptr, 0, key.data()));
    // The output starts shift + 12 bytes below the ciphertext. With shift 0 it also covers the IV,
    // so the IV must be used up before the first output byte is written. The tag starts at byte 76
    // or later, beyond the 64 output bytes.
    ASSERT_EQ(0, enc_decrypt_sym2(buf.data(), ct, 64, nullptr, 0, iv, tag, key.data())) << shift;
    EXPECT_EQ(0, memcmp(buf.data(), plain.data(), 64)) << shift;
  }
}

TEST(EncSym1, DeterministicAndKeyed) {
  bytes_t hk = fill(32, 1), ak = fill(32, 100), plain = fill(30, 7);
  unsigned char iv1[12], tag1[12], iv2[12], tag2[12];
  bytes_t c1(30), c2(30), back(30);
  ASSERT_EQ(0, enc_encrypt_sym1(iv1, tag1, c1.data(), plain.data(), 30, hk.data(), ak.data()));
  ASSERT_EQ(0, enc_encrypt_sym1(iv2, tag2, c2.data(), plain.data(), 30, hk.data(), ak.data()));
  // The IV is an output here too, but equal keys and plaintext must give an equal IV, and with it
  // an equal ciphertext.
  EXPECT_EQ(0, memcmp(iv1, iv2, 12));
  EXPECT_EQ(c1, c2);
  ASSERT_EQ(0, enc_decrypt_sym1(back.data(), c1.data(), 30, iv1, tag1, hk.data(), ak.data()));
  EXPECT_EQ(plain, back);
  // Empty plaintext too.
  ASSERT_EQ(0, enc_encrypt_sym1(iv1, tag1, nullptr, nullptr, 0, hk.data(), ak.data()));
  // With length 0, null is accepted for both the input and the output.
  EXPECT_EQ(0, enc_decrypt_sym1(nullptr, nullptr, 0, iv1, tag1, hk.data(), ak.data()));
}

// A changed IV with a tag recomputed for it passes GCM but fails the synthetic
// IV check; a flipped bit fails at the tag. Neither touches the error word.
TEST(EncSym1, ChangedIvAndFlippedBitFail) {
  bytes_t hk = fill(32, 1), ak = fill(32, 100), plain = fill(20, 7);
  unsigned char iv[12], tag[12];
  bytes_t ct(20), out(20);
  ASSERT_EQ(0, enc_encrypt_sym1(iv, tag, ct.data(), plain.data(), 20, hk.data(), ak.data()));

  unsigned char iv2[12], tag2[12];
  memcpy(iv2, iv, 12);
  iv2[3] ^= 0x40;
  // Plain GCM under the changed IV gives a ciphertext and tag that match it.
  bytes_t ct2(20);
  mbedtls_gcm_context g;
  mbedtls_gcm_init(&g);
  // Only the second key is used for GCM. The first is not needed to build a ciphertext whose tag
  // matches, which is why the tag alone cannot catch a changed IV.
  ASSERT_EQ(0, mbedtls_gcm_setkey(&g, MBEDTLS_CIPHER_ID_AES, ak.data(), 256));
  // The IV length, the missing additional data and the 12-byte tag must match what the sym1 calls
  // use. Otherwise the decryption below would already stop at the tag and the IV check would go
  // untested.
  ASSERT_EQ(0, mbedtls_gcm_crypt_and_tag(&g, MBEDTLS_GCM_ENCRYPT, 20, iv2, 12, nullptr, 0, plain.data(), ct2.data(),
                                         12, tag2));
  mbedtls_gcm_free(&g);
  LOG_ERRNO = 0;
  EXPECT_EQ(1, enc_decrypt_sym1(out.data(), ct2.data(), 20, iv2, tag2, hk.data(), ak.data()));
  EXPECT_NE(std::string::npos, recent_log().rfind("auth check failed"));
  // Back to the untouched IV and tag, so the flipped ciphertext bit is the only difference.
  ct[0] ^= 1;
  EXPECT_EQ(1, enc_decrypt_sym1(out.data(), ct.data(), 20, iv, tag, hk.data(), ak.data()));
  // LOG_ERRNO was cleared before the first of the two failing calls, so this one check covers
  // both.
  EXPECT_EQ(0u, LOG_ERRNO);
}

}  // namespace
