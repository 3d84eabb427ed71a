#include "crypto/encrypt.h"
#include "crypto/keycache.h"

#include <apr_strings.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "testlog.h"
#include "testutil.h"
#include "base/util.h"

namespace {

typedef std::vector<unsigned char> bytes_t;

bytes_t fill(size_t n, unsigned char start) {
  bytes_t b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<unsigned char>(start + i * 7);
  return b;
}

// The most recent log lines of this process.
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
  for (auto &th : pool) th.join();
  EXPECT_EQ(0, failures.load());
  std::vector<std::string> all;
  for (auto &v : got) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all.end(), std::adjacent_find(all.begin(), all.end()));
}

// A forked child must not hand out the bytes its parent hands out (equal IVs
// under one key would break GCM).
TEST(EncRand, ForkedChildDrawsOtherBytes) {
  unsigned char before[32], parent[32], child[32] = {0};
  ASSERT_EQ(0, util_rand_bytes(before, sizeof before));  // the generator is in use before the fork
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    unsigned char mine[32];
    int rc = util_rand_bytes(mine, sizeof mine);
    _exit(rc == 0 && write(fds[1], mine, sizeof mine) == static_cast<ssize_t>(sizeof mine) ? 0 : 1);
  }
  close(fds[1]);
  ASSERT_EQ(0, util_rand_bytes(parent, sizeof parent));
  EXPECT_EQ(static_cast<ssize_t>(sizeof child), read(fds[0], child, sizeof child));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(0, memcmp(parent, child, sizeof child));
}

TEST(EncSym2, RoundTripWithAndWithoutAad) {
  bytes_t key = fill(32, 1), plain = fill(100, 9), aad = fill(17, 3);
  for (bool withaad : {false, true}) {
    unsigned char iv[12], tag[12], iv2[12], tag2[12];
    bytes_t ct(plain.size()), ct2(plain.size()), back(plain.size());
    const unsigned char *a = withaad ? aad.data() : nullptr;
    int32_t alen = withaad ? static_cast<int32_t>(aad.size()) : 0;
    ASSERT_EQ(0, enc_encrypt_sym2(iv, tag, ct.data(), plain.data(), 100, a, alen, key.data()));
    ASSERT_EQ(0, enc_encrypt_sym2(iv2, tag2, ct2.data(), plain.data(), 100, a, alen, key.data()));
    EXPECT_NE(0, memcmp(iv, iv2, 12));  // a fresh IV every time
    EXPECT_NE(ct, ct2);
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
    int keyflip, ctflip, tagflip, ivflip, aadflip;
  } cases[] = {
      {"wrong key", 1, 0, 0, 0, 0}, {"ciphertext bit", 0, 1, 0, 0, 0}, {"tag bit", 0, 0, 1, 0, 0},
      {"iv bit", 0, 0, 0, 1, 0},    {"aad bit", 0, 0, 0, 0, 1},
  };
  for (auto &c : cases) {
    bytes_t k = key, x = ct, a = aad;
    unsigned char v[12], t[12];
    memcpy(v, iv, 12);
    memcpy(t, tag, 12);
    k[5] ^= c.keyflip;
    x[39] ^= c.ctflip;
    t[11] ^= c.tagflip;
    v[0] ^= c.ivflip;
    a[0] ^= c.aadflip;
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
    bytes_t buf(shift + 64 + 24);
    unsigned char *iv = buf.data() + shift, *ct = iv + 12, *tag = ct + 64;
    memcpy(ct, plain.data(), 64);
    ASSERT_EQ(0, enc_encrypt_sym2(iv, tag, ct, ct, 64, nullptr, 0, key.data()));
    ASSERT_EQ(0, enc_decrypt_sym2(buf.data(), ct, 64, nullptr, 0, iv, tag, key.data())) << shift;
    EXPECT_EQ(0, memcmp(buf.data(), plain.data(), 64)) << shift;
  }
}

// A stream context takes its key once; its packets are sym2 packets.
TEST(EncGcmCtx, PacketsMatchTheOneShotForm) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  bytes_t key = fill(32, 11), aad = fill(12, 0);
  enc_gcm_ctx_t *enc = nullptr, *dec = nullptr;
  ASSERT_EQ(0, enc_gcm_ctx_init(&enc, key.data(), 1, mp));
  ASSERT_EQ(0, enc_gcm_ctx_init(&dec, key.data(), 0, mp));
  unsigned char lastiv[12] = {0};
  for (size_t len : {0, 1, 15, 16, 17, 4096, 131036}) {
    bytes_t plain = fill(len, static_cast<unsigned char>(len)), ct = plain, back(len);
    unsigned char iv[12], tag[12];
    ASSERT_EQ(0, enc_gcm_seal(enc, iv, tag, ct.data(), ct.data(), static_cast<int32_t>(len), aad.data(), 12)) << len;
    EXPECT_NE(0, memcmp(iv, lastiv, 12));
    memcpy(lastiv, iv, 12);
    ASSERT_EQ(0, enc_decrypt_sym2(back.data(), ct.data(), static_cast<int32_t>(len), aad.data(), 12, iv, tag,
                                  key.data()))
        << len;
    EXPECT_EQ(plain, back);
    // And the other way round, after a failure on the same context.
    ASSERT_EQ(0, enc_encrypt_sym2(iv, tag, ct.data(), plain.data(), static_cast<int32_t>(len), aad.data(), 12,
                                  key.data()));
    tag[0] ^= 1;
    LOG_ERRNO = 0;
    EXPECT_EQ(1, enc_gcm_open(dec, back.data(), ct.data(), static_cast<int32_t>(len), aad.data(), 12, iv, tag));
    EXPECT_EQ(errword(2, 2, 5), LOG_ERRNO);
    EXPECT_EQ(bytes_t(len, 0), back);
    tag[0] ^= 1;
    ASSERT_EQ(0, enc_gcm_open(dec, back.data(), ct.data(), static_cast<int32_t>(len), aad.data(), 12, iv, tag)) << len;
    EXPECT_EQ(plain, back);
  }
  // One direction per context.
  unsigned char iv[12] = {0}, tag[12] = {0}, byte = 0;
  EXPECT_EQ(1, enc_gcm_seal(dec, iv, tag, &byte, &byte, 1, nullptr, 0));
  EXPECT_EQ(1, enc_gcm_open(enc, &byte, &byte, 1, nullptr, 0, iv, tag));
  apr_pool_destroy(mp);
}

TEST(EncSym1, DeterministicAndKeyed) {
  bytes_t hk = fill(32, 1), ak = fill(32, 100), plain = fill(30, 7);
  unsigned char iv1[12], tag1[12], iv2[12], tag2[12];
  bytes_t c1(30), c2(30), back(30);
  ASSERT_EQ(0, enc_encrypt_sym1(iv1, tag1, c1.data(), plain.data(), 30, hk.data(), ak.data()));
  ASSERT_EQ(0, enc_encrypt_sym1(iv2, tag2, c2.data(), plain.data(), 30, hk.data(), ak.data()));
  EXPECT_EQ(0, memcmp(iv1, iv2, 12));
  EXPECT_EQ(c1, c2);
  ASSERT_EQ(0, enc_decrypt_sym1(back.data(), c1.data(), 30, iv1, tag1, hk.data(), ak.data()));
  EXPECT_EQ(plain, back);
  // Empty plaintext too.
  ASSERT_EQ(0, enc_encrypt_sym1(iv1, tag1, nullptr, nullptr, 0, hk.data(), ak.data()));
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
  unsigned char fulltag[16];
  int n = 0;
  EVP_CIPHER_CTX *g = EVP_CIPHER_CTX_new();
  ASSERT_EQ(1, EVP_EncryptInit_ex(g, EVP_aes_256_gcm(), nullptr, ak.data(), iv2));
  ASSERT_EQ(1, EVP_EncryptUpdate(g, ct2.data(), &n, plain.data(), 20));
  ASSERT_EQ(1, EVP_EncryptFinal_ex(g, ct2.data() + n, &n));
  ASSERT_EQ(1, EVP_CIPHER_CTX_ctrl(g, EVP_CTRL_GCM_GET_TAG, 16, fulltag));
  EVP_CIPHER_CTX_free(g);
  memcpy(tag2, fulltag, 12);
  LOG_ERRNO = 0;
  EXPECT_EQ(1, enc_decrypt_sym1(out.data(), ct2.data(), 20, iv2, tag2, hk.data(), ak.data()));
  EXPECT_NE(std::string::npos, recent_log().rfind("auth check failed"));
  ct[0] ^= 1;
  EXPECT_EQ(1, enc_decrypt_sym1(out.data(), ct.data(), 20, iv, tag, hk.data(), ak.data()));
  EXPECT_EQ(0u, LOG_ERRNO);
}

// Run the threaded draw under helgrind: the engine's side of the generator
// must be race-free.
TEST(EncRand, ThreadsCleanUnderHelgrind) {
#ifdef ZELVO_SANITIZED
  GTEST_SKIP() << "valgrind does not run sanitizer builds";
#endif
  if (getenv("ZELVO_UNDER_VALGRIND")) GTEST_SKIP() << "already under valgrind";
  if (test_run("command -v valgrind >/dev/null 2>&1") != 0) GTEST_SKIP() << "valgrind is not installed";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string out;
  // Races inside libcrypto are suppressed; the engine's side must be clean.
  int rc = test_run(std::string("ZELVO_UNDER_VALGRIND=1 valgrind --tool=helgrind --error-exitcode=9 --suppressions='") +
                        ZELVO_SOURCE_DIR + "/tests/support/helgrind-libcrypto.supp' '" + self +
                        "' --gtest_filter=EncRand.ThreadsDrawDistinctBytes 2>&1",
                    &out);
  EXPECT_EQ(0, rc) << out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
  EXPECT_NE(std::string::npos, out.find("ERROR SUMMARY: 0 errors"));
}

// ---- envelopes ----

class EncEnvelope : public PoolTest {
 protected:
  const char *sharekey = nullptr, *datakey = nullptr, *metakey = nullptr;
  void SetUp() override {
    PoolTest::SetUp();
    ASSERT_EQ(0, util_rand_sharekey(&sharekey, mp));
    ASSERT_EQ(0, util_rand_datakey(&datakey, mp));
    ASSERT_EQ(0, util_rand_key(&metakey, 64, mp));
  }
  int decoded_len(const char *b64) {
    char *raw = nullptr;
    int len = 0;
    EXPECT_EQ(0, util_fromb64(&raw, b64, 0, 0, &len, mp));
    return len;
  }
};

TEST_F(EncEnvelope, RandomKeys) {
  EXPECT_EQ(64, decoded_len(sharekey));
  EXPECT_EQ(32, decoded_len(datakey));
  const char *k = nullptr;
  EXPECT_EQ(0, util_rand_key(&k, 1024, mp));
  EXPECT_EQ(1, util_rand_key(&k, 1025, mp));  // above one generator request
}

TEST_F(EncEnvelope, DataKeyRoundTripAndLengths) {
  const char *enc = nullptr, *enc2 = nullptr, *back = nullptr;
  ASSERT_EQ(0, util_encrypt_datakey(&enc, datakey, sharekey, 0, mp));
  ASSERT_EQ(0, util_encrypt_datakey(&enc2, datakey, sharekey, 2, mp));
  EXPECT_EQ(0, strncmp(enc, "2:", 2));
  EXPECT_EQ(2u + 76u, strlen(enc));
  EXPECT_STRNE(enc, enc2);
  ASSERT_EQ(0, util_decrypt_datakey(&back, enc, sharekey, mp));
  EXPECT_STREQ(datakey, back);
  EXPECT_EQ(1, util_encrypt_datakey(&enc2, datakey, sharekey, 30, mp));
  EXPECT_NE(std::string::npos, recent_log().rfind("bad mode 30"));

  // A key longer than 32 bytes uses its first 32 for AES.
  const char *other = nullptr, *moved = nullptr;
  ASSERT_EQ(0, util_rand_sharekey(&other, mp));
  ASSERT_EQ(0, util_translate_datakey(&moved, other, enc, sharekey, 0, mp));
  ASSERT_EQ(0, util_decrypt_datakey(&back, moved, other, mp));
  EXPECT_STREQ(datakey, back);
  LOG_ERRNO = 0;
  EXPECT_EQ(1, util_decrypt_datakey(&back, moved, sharekey, mp));
  EXPECT_EQ(errword(2, 2, 5), LOG_ERRNO);
}

TEST_F(EncEnvelope, DataKeyBoundsAndPlainTexts) {
  const char *out = nullptr, *enc = nullptr;
  unsigned char raw[89] = {0};
  // 55 and 89 decoded bytes are outside 56..88.
  ASSERT_EQ(0, util_tob64(&enc, raw, 55, 2, mp));
  EXPECT_EQ(1, util_decrypt_datakey(&out, enc, sharekey, mp));
  EXPECT_NE(std::string::npos, recent_log().rfind("wanted minlen 56 got 55"));
  ASSERT_EQ(0, util_tob64(&enc, raw, 89, 2, mp));
  EXPECT_EQ(1, util_decrypt_datakey(&out, enc, sharekey, mp));
  EXPECT_NE(std::string::npos, recent_log().rfind("wanted maxlen 88 got 89"));

  // A key already in the clear is handed back, and its value stays out of the log.
  const char *plain = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  ASSERT_EQ(0, util_decrypt_datakey(&out, plain, sharekey, mp));
  EXPECT_STREQ(plain, out);
  EXPECT_NE(std::string::npos, recent_log().rfind("datakey [64 hex digits] already decrypted"));
  EXPECT_EQ(std::string::npos, recent_log().find(plain));
  EXPECT_EQ(1, util_decrypt_datakey(&out, datakey, sharekey, mp));  // base64, no prefix
  EXPECT_NE(std::string::npos, recent_log().rfind("unknown mode in datakey"));
  EXPECT_EQ(std::string::npos, recent_log().find(datakey));
  // Keys outside 32..64 bytes are refused.
  const char *shortkey = nullptr;
  ASSERT_EQ(0, util_rand_key(&shortkey, 31, mp));
  EXPECT_EQ(1, util_encrypt_datakey(&out, datakey, shortkey, 0, mp));
  EXPECT_EQ(1, util_encrypt_datakey(&out, shortkey, sharekey, 0, mp));
}

TEST_F(EncEnvelope, Digest) {
  const char *enc = nullptr, *out = nullptr;
  ASSERT_EQ(0, util_encrypt_sha1_digest(&enc, "A9993E364706816ABA3E25717850C26C9CD0D89D", datakey, 0, mp));
  EXPECT_EQ(2u + 60u, strlen(enc));
  ASSERT_EQ(0, util_decrypt_sha1_digest(&out, enc, datakey, mp));
  EXPECT_STREQ("a9993e364706816aba3e25717850c26c9cd0d89d", out);
  ASSERT_EQ(0, util_decrypt_sha1_digest(&out, enc, datakey, mp));

  for (const char *bad : {"a9993e364706816aba3e25717850c26c9cd0d89", "a9993e364706816aba3e25717850c26c9cd0d89d0",
                          "g9993e364706816aba3e25717850c26c9cd0d89d"}) {
    EXPECT_EQ(1, util_encrypt_sha1_digest(&out, bad, datakey, 0, mp)) << bad;
    EXPECT_NE(std::string::npos, recent_log().rfind("not a sha1 digest")) << bad;
  }
  EXPECT_EQ(1, util_encrypt_sha1_digest(&out, "a9993e364706816aba3e25717850c26c9cd0d89d", datakey, 1, mp));
  EXPECT_NE(std::string::npos, recent_log().rfind("unknown mode 1"));

  LOG_ERRNO = 0;
  EXPECT_EQ(1, util_decrypt_sha1_digest(&out, enc, metakey, mp));
  EXPECT_EQ(errword(2, 2, 5), LOG_ERRNO);
  EXPECT_NE(std::string::npos, recent_log().rfind("could not decrypt digest"));
  EXPECT_EQ(std::string::npos, recent_log().find(metakey));

  ASSERT_EQ(0, util_decrypt_sha1_digest(&out, "a9993e364706816aba3e25717850c26c9cd0d89d", datakey, mp));
  EXPECT_STREQ("a9993e364706816aba3e25717850c26c9cd0d89d", out);
  EXPECT_EQ(1, util_decrypt_sha1_digest(&out, "30:AAAA", datakey, mp));
  EXPECT_NE(std::string::npos, recent_log().rfind("unknown mode in"));
}

TEST_F(EncEnvelope, TextUnderPassword) {
  const char *enc = nullptr, *enc2 = nullptr, *out = nullptr;
  ASSERT_EQ(0, util_encrypt_str_w_pass(&enc, "private key text", "hunter2", 0, mp));
  ASSERT_EQ(0, util_encrypt_str_w_pass(&enc2, "private key text", "hunter2", 30, mp));
  EXPECT_EQ(0, strncmp(enc, "30:", 3));
  EXPECT_STRNE(enc, enc2);
  ASSERT_EQ(0, util_decrypt_str_w_pass(&out, enc, "hunter2", mp));
  EXPECT_STREQ("private key text", out);

  LOG_ERRNO = 0;
  EXPECT_EQ(1, util_decrypt_str_w_pass(&out, enc, "hunter3", mp));
  EXPECT_EQ(errword(2, 2, 5), LOG_ERRNO);
  EXPECT_NE(std::string::npos, recent_log().rfind("auth check failed"));

  // The empty text: 36 bytes under the base64.
  ASSERT_EQ(0, util_encrypt_str_w_pass(&enc, "", "pw", 0, mp));
  EXPECT_EQ(36, decoded_len(enc + 3));
  ASSERT_EQ(0, util_decrypt_str_w_pass(&out, enc, "pw", mp));
  EXPECT_STREQ("", out);

  EXPECT_EQ(1, util_encrypt_str_w_pass(&enc, "x", "pw", 2, mp));
  EXPECT_NE(std::string::npos, recent_log().rfind("bad mode 2"));
  // Texts that are not type-30 envelopes may be secrets: only their size is logged.
  for (const char *bad : {"2:c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0", "my secret password", "300:AAAA"}) {
    EXPECT_EQ(1, util_decrypt_str_w_pass(&out, bad, "pw", mp)) << bad;
    EXPECT_NE(std::string::npos, recent_log().rfind("badly formatted enc string `[")) << bad;
    EXPECT_EQ(std::string::npos, recent_log().find(bad)) << bad;
  }
  ASSERT_EQ(0, util_tob64(&enc, "0123456789abcdef0123456789abcdef012", 35, 30, mp));
  EXPECT_EQ(1, util_decrypt_str_w_pass(&out, enc, "pw", mp));
  EXPECT_NE(std::string::npos, recent_log().rfind("wanted minlen 36 got 35"));
}

TEST_F(EncEnvelope, TextUnderSaltAndKey) {
  const char *salt = nullptr, *enc = nullptr, *enc2 = nullptr, *out = nullptr;
  ASSERT_EQ(0, util_rand_key(&salt, 12, mp));
  ASSERT_EQ(0, util_encrypt_str_w_salt_and_key(&enc, "device signature", salt, datakey, 0, mp));
  ASSERT_EQ(0, util_encrypt_str_w_salt_and_key(&enc2, "device signature", salt, datakey, 30, mp));
  EXPECT_STRNE(enc, enc2);  // the IV is still random
  ASSERT_EQ(0, util_decrypt_str_w_key(&out, enc, datakey, mp));
  EXPECT_STREQ("device signature", out);
  EXPECT_EQ(1, util_decrypt_str_w_key(&out, enc, sharekey, mp));  // 64 bytes: not a 32-byte key
  EXPECT_EQ(1, util_encrypt_str_w_salt_and_key(&enc, "x", datakey, datakey, 0, mp));  // salt of 32 bytes
  EXPECT_EQ(1, util_decrypt_str_w_key(&out, "1:AAAA", datakey, mp));
  EXPECT_NE(std::string::npos, recent_log().rfind("badly formatted enc string ["));
}

TEST_F(EncEnvelope, DerivedShareKeyMatchesPbkdf2) {
  unsigned char salt[16];
  for (int i = 0; i < 16; i++) salt[i] = static_cast<unsigned char>(i);
  const char *key = nullptr;
  ASSERT_EQ(0, util_derive_sharekey(&key, salt, 16, UTIL_PUBLINK_ITER_COUNT, "link-pass", mp));
  // Python: base64(hashlib.pbkdf2_hmac("sha256", b"link-pass", bytes(range(16)), 60000, 64))
  EXPECT_STREQ("y9mFUiydJIY0ODQtUO3BvWdSMBwEWlvGCfHAvdOiux57FTj2weVhY6m5dO1x/0IyeWlZ1ckmCoHP/9G9WryPSA==", key);
}

TEST_F(EncEnvelope, PublicLinkPassword) {
  const char *alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
  const char *a = nullptr, *b = nullptr;
  ASSERT_EQ(0, util_rand_publink_passwd(&a, mp));
  ASSERT_EQ(0, util_rand_publink_passwd(&b, mp));
  EXPECT_STRNE(a, b);
  ASSERT_EQ(35u, strlen(a));
  for (int i = 0; i < 35; i++) {
    if (i == 8 || i == 17 || i == 26)
      EXPECT_EQ('-', a[i]) << i;
    else
      EXPECT_NE(nullptr, strchr(alphabet, a[i])) << i;
  }
}

// ---- RSA ----

class EncRsa : public PoolTest {
 protected:
  static apr_pool_t *keypool;
  static const char *pub, *priv;  // folded
  static void SetUpTestSuite() {
    apr_pool_create(&keypool, nullptr);
    const char *p = nullptr, *q = nullptr;
    ASSERT_EQ(0, enc_rsa_make_pair(&p, &q, keypool));
    pub = fold(p);
    priv = fold(q);
  }
  static void TearDownTestSuite() { apr_pool_destroy(keypool); }
  static const char *fold(const char *pem) {
    char *f = apr_pstrdup(keypool, pem);
    for (char *c = f; *c; c++)
      if (*c == '\n') *c = '%';
    return f;
  }
};
apr_pool_t *EncRsa::keypool = nullptr;
const char *EncRsa::pub = nullptr;
const char *EncRsa::priv = nullptr;

TEST_F(EncRsa, PemShape) {
  std::string p = pub, q = priv;
  EXPECT_EQ(0u, p.find("-----BEGIN PUBLIC KEY-----%"));
  EXPECT_NE(std::string::npos, p.find("%-----END PUBLIC KEY-----%"));
  EXPECT_EQ(0u, q.find("-----BEGIN RSA PRIVATE KEY-----%"));
  // Lines of 64 characters.
  size_t first = p.find('%'), second = p.find('%', first + 1);
  EXPECT_EQ(64u, second - first - 1);
}

TEST_F(EncRsa, RoundTripWithAnyPrefix) {
  const char *enc = nullptr, *out = nullptr;
  ASSERT_EQ(0, util_encrypt_pk(&enc, "share key text", pub, mp));
  EXPECT_EQ(344u, strlen(enc));  // base64 of 256 bytes
  for (const char *prefix : {"", "50:", "7:"}) {
    ASSERT_EQ(0, util_decrypt_pk(&out, apr_pstrcat(mp, prefix, enc, nullptr), priv, mp)) << prefix;
    EXPECT_STREQ("share key text", out);
  }
  const char *enc2 = nullptr;
  ASSERT_EQ(0, util_encrypt_pk(&enc2, "share key text", pub, mp));
  EXPECT_STRNE(enc, enc2);  // random padding
}

TEST_F(EncRsa, FailuresKeepThePrivateKeyOutOfTheLog) {
  const char *enc = nullptr, *out = "x";
  ASSERT_EQ(0, util_encrypt_pk(&enc, "t", pub, mp));
  // The key's base64 without its PEM markers.
  std::string body = priv;
  body = body.substr(body.find('%') + 1);
  body = body.substr(0, body.find("%-----END"));
  EXPECT_EQ(1, util_decrypt_pk(&out, enc, body.c_str(), mp));
  EXPECT_EQ(nullptr, out);
  std::string log = recent_log();
  EXPECT_NE(std::string::npos, log.rfind("x509parse_key failed for '[private key text of"));
  EXPECT_NE(std::string::npos, log.rfind("with pk failed"));
  EXPECT_EQ(std::string::npos, log.find(body.substr(0, 40)));
  // The public key is no private key; a damaged ciphertext fails.
  EXPECT_EQ(1, util_decrypt_pk(&out, enc, pub, mp));
  std::string damaged = enc;
  damaged[10] = damaged[10] == 'A' ? 'B' : 'A';
  EXPECT_EQ(1, util_decrypt_pk(&out, damaged.c_str(), priv, mp));
  EXPECT_EQ(1, util_encrypt_pk(&enc, "t", "not a key", mp));
}

// The cache answers a share key only for the private key it came from:
// another key text, a wipe or a failure never brings back an earlier result.
TEST_F(EncRsa, KeyCacheBelongsToOneKeyAndForgetsOnWipe) {
  const char *p2 = nullptr, *q2 = nullptr, *enc = nullptr, *enc2 = nullptr, *out = nullptr;
  ASSERT_EQ(0, enc_rsa_make_pair(&p2, &q2, mp));
  const char *pub2 = fold(p2), *priv2 = fold(q2);
  ASSERT_EQ(0, util_encrypt_pk(&enc, "share key one", pub, mp));
  ASSERT_EQ(0, util_encrypt_pk(&enc2, "share key two", pub2, mp));
  keycache_wipe();
  int held = -1, haskey = -1;
  auto usage = [&]() {
    keycache_usage(&held, &haskey);
    return std::to_string(held) + "/" + std::to_string(haskey);
  };
  ASSERT_EQ(0, keycache_decrypt_sharekey(&out, apr_pstrcat(mp, "50:", enc, nullptr), priv, mp));
  EXPECT_STREQ("share key one", out);
  ASSERT_EQ(0, keycache_decrypt_sharekey(&out, apr_pstrcat(mp, "50:", enc, nullptr), priv, mp));
  EXPECT_STREQ("share key one", out);
  EXPECT_EQ("1/1", usage());
  // Another private key: the first key's entry is gone, and its envelope
  // does not open under the second key.
  EXPECT_EQ(1, keycache_decrypt_sharekey(&out, apr_pstrcat(mp, "50:", enc, nullptr), priv2, mp));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ("0/1", usage());
  ASSERT_EQ(0, keycache_decrypt_sharekey(&out, enc2, priv2, mp));
  EXPECT_STREQ("share key two", out);
  keycache_wipe();
  EXPECT_EQ("0/0", usage());
  // A locked (unparsable) key is refused each time and nothing is kept.
  for (int i = 0; i < 2; i++) EXPECT_EQ(1, keycache_decrypt_sharekey(&out, enc2, "30:locked", mp));
  EXPECT_EQ("0/0", usage());
  ASSERT_EQ(0, keycache_decrypt_sharekey(&out, enc2, priv2, mp));
  EXPECT_STREQ("share key two", out);
  keycache_wipe();
}

}  // namespace
