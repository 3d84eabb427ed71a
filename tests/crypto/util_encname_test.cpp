#include "crypto/util_encname.h"

#include <cstring>
#include <string>

#include "crypto/encrypt.h"
#include "base/log.h"
#include "testlog.h"
#include "testutil.h"
#include "base/util.h"

namespace {

class EncName : public PoolTest {
 protected:
  const char *key = nullptr, *key2 = nullptr;
  void SetUp() override {
    PoolTest::SetUp();
    ASSERT_EQ(0, util_rand_key(&key, 64, mp));
    ASSERT_EQ(0, util_rand_key(&key2, 64, mp));
  }
};

TEST_F(EncName, DeterministicPerKeyAndRoundTrip) {
  const char *a = nullptr, *b = nullptr, *c = nullptr, *out = nullptr;
  ASSERT_EQ(0, util_encrypt_filename(&a, "Report 2024.pdf", key, 0, mp));
  ASSERT_EQ(0, util_encrypt_filename(&b, "Report 2024.pdf", key, 1, mp));
  ASSERT_EQ(0, util_encrypt_filename(&c, "Report 2024.pdf", key2, 0, mp));
  EXPECT_STREQ(a, b);
  EXPECT_STRNE(a, c);
  ASSERT_EQ(0, util_decrypt_filename(&out, a, key, mp));
  EXPECT_STREQ("Report 2024.pdf", out);
  EXPECT_EQ(1, util_encrypt_filename(&out, "x", key, 2, mp));
  EXPECT_NE(std::string::npos, recent_log().rfind("bad mode 2"));
}

TEST_F(EncName, EnvelopeLengths) {
  struct {
    size_t namelen, b64len;
  } cases[] = {{0, 32}, {1, 36}, {255, 372}};
  for (auto &c : cases) {
    std::string name(c.namelen, 'n');
    const char *enc = nullptr, *out = nullptr;
    ASSERT_EQ(0, util_encrypt_filename(&enc, name.c_str(), key, 0, mp));
    EXPECT_EQ(0, strncmp(enc, "1:", 2));
    EXPECT_EQ(c.b64len, strlen(enc) - 2) << c.namelen;
    ASSERT_EQ(0, util_decrypt_filename(&out, enc, key, mp));
    EXPECT_EQ(name, out);
  }
}

TEST_F(EncName, BadKeysAndEnvelopes) {
  const char *enc = nullptr, *out = nullptr, *k63 = nullptr, *k65 = nullptr;
  ASSERT_EQ(0, util_rand_key(&k63, 63, mp));
  ASSERT_EQ(0, util_rand_key(&k65, 65, mp));
  ASSERT_EQ(0, util_encrypt_filename(&enc, "a", key, 0, mp));
  for (const char *k : {k63, k65}) {
    EXPECT_EQ(1, util_encrypt_filename(&out, "a", k, 0, mp));
    EXPECT_EQ(1, util_decrypt_filename(&out, enc, k, mp));
  }
  for (const char *bad : {"2:AAAA", "10:AAAA", "1AAAA", "plain.txt"}) {
    EXPECT_EQ(1, util_decrypt_filename(&out, bad, key, mp)) << bad;
    EXPECT_NE(std::string::npos, recent_log().rfind(std::string("bad encfilename '") + bad + "'")) << bad;
  }
  EXPECT_EQ(1, util_decrypt_filename(&out, "1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", key, mp));  // 22 bytes
  EXPECT_NE(std::string::npos, recent_log().rfind("wanted minlen 24 got 22"));

  // Wrong key, flipped bit: the tag check fails; the error word stays.
  LOG_ERRNO = 0;
  EXPECT_EQ(1, util_decrypt_filename(&out, enc, key2, mp));
  EXPECT_NE(std::string::npos, recent_log().rfind("auth check failed"));
  char *raw = nullptr;
  int rawlen = 0;
  ASSERT_EQ(0, util_fromb64(&raw, enc + 2, 0, 0, &rawlen, mp));
  raw[12] ^= 1;
  const char *damaged = nullptr;
  ASSERT_EQ(0, util_tob64(&damaged, raw, rawlen, 1, mp));
  EXPECT_EQ(1, util_decrypt_filename(&out, damaged, key, mp));
  EXPECT_EQ(0u, LOG_ERRNO);
}

// A plaintext holding a NUL anywhere is refused, never cut: "ab\0c" and
// "ab\0d" would both become "ab".
TEST_F(EncName, EmbeddedNulIsRefused) {
  char *k = nullptr;
  ASSERT_EQ(0, util_fromb64(&k, key, 64, 64, nullptr, mp));
  const std::string names[] = {std::string("ab\0c", 4), std::string("\0", 1), std::string("abc\0", 4)};
  for (const std::string &name : names) {
    std::string buf(name.size() + 24, '\0');
    unsigned char *b = reinterpret_cast<unsigned char *>(&buf[0]);
    ASSERT_EQ(0, enc_encrypt_sym1(b, b + 12 + name.size(), b + 12, reinterpret_cast<const unsigned char *>(name.data()),
                                  static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(k),
                                  reinterpret_cast<unsigned char *>(k) + 32));
    const char *enc = nullptr, *out = nullptr;
    ASSERT_EQ(0, util_tob64(&enc, buf.data(), static_cast<int>(buf.size()), 1, mp));
    EXPECT_EQ(1, util_decrypt_filename(&out, enc, key, mp)) << name.size();
    EXPECT_NE(std::string::npos, recent_log().rfind("refused a decrypted name that holds a NUL byte"));
    const char *path = nullptr;
    EXPECT_EQ(1, util_pieces_to_path(&path, key, &enc, 1, mp));
  }
}

TEST_F(EncName, TranslateThereAndBack) {
  const char *a = nullptr, *b = nullptr, *back = nullptr, *out = nullptr;
  ASSERT_EQ(0, util_encrypt_filename(&a, "Shared Folder", key, 0, mp));
  ASSERT_EQ(0, util_translate_filename(&b, key2, a, key, 0, mp));
  ASSERT_EQ(0, util_decrypt_filename(&out, b, key2, mp));
  EXPECT_STREQ("Shared Folder", out);
  ASSERT_EQ(0, util_translate_filename(&back, key, b, key2, 1, mp));
  EXPECT_STREQ(a, back);
  EXPECT_EQ(1, util_translate_filename(&out, key2, a, key2, 0, mp));
}

TEST_F(EncName, PiecesToPath) {
  const char *pieces[3] = {};
  ASSERT_EQ(0, util_encrypt_filename(&pieces[0], "a", key, 0, mp));
  ASSERT_EQ(0, util_encrypt_filename(&pieces[1], "b", key, 0, mp));
  ASSERT_EQ(0, util_encrypt_filename(&pieces[2], "", key, 0, mp));
  const char *out = nullptr;
  ASSERT_EQ(0, util_pieces_to_path(&out, key, pieces, 2, mp));
  EXPECT_STREQ("/a/b", out);
  ASSERT_EQ(0, util_pieces_to_path(&out, key, pieces, 3, mp));
  EXPECT_STREQ("/a/b/", out);
  ASSERT_EQ(0, util_pieces_to_path(&out, key, pieces, 0, mp));
  EXPECT_STREQ("", out);
  EXPECT_EQ(1, util_pieces_to_path(&out, key2, pieces, 2, mp));
}

TEST_F(EncName, PathToJson) {
  cJSON *arr = nullptr;
  ASSERT_EQ(0, util_path_to_json(&arr, nullptr, "/a//b/", mp));
  char *text = cJSON_PrintUnformatted(arr);
  EXPECT_STREQ("[\"a\",\"b\"]", text);
  free(text);
  cJSON_Delete(arr);

  ASSERT_EQ(0, util_path_to_json(&arr, key, "/docs/tax.pdf", mp));
  ASSERT_EQ(2, cJSON_GetArraySize(arr));
  const char *out = nullptr, *expect = nullptr;
  ASSERT_EQ(0, util_encrypt_filename(&expect, "tax.pdf", key, 0, mp));
  EXPECT_STREQ(expect, cJSON_GetArrayItem(arr, 1)->valuestring);
  ASSERT_EQ(0, util_decrypt_filename(&out, cJSON_GetArrayItem(arr, 0)->valuestring, key, mp));
  EXPECT_STREQ("docs", out);
  cJSON_Delete(arr);

  arr = reinterpret_cast<cJSON *>(1);
  const char *k63 = nullptr;
  ASSERT_EQ(0, util_rand_key(&k63, 63, mp));
  EXPECT_EQ(1, util_path_to_json(&arr, k63, "/a", mp));
  EXPECT_EQ(nullptr, arr);
  ASSERT_EQ(0, util_path_to_json(&arr, key, "", mp));
  EXPECT_EQ(0, cJSON_GetArraySize(arr));
  cJSON_Delete(arr);
}

}  // namespace
