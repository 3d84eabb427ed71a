// Envelopes, names, keys and a packet stream made by an earlier build of the
// engine (tests/fixtures/crypto): they must keep opening, new output must open
// with the old keys, and every failure keeps its result and its log message.
#include <apr_strings.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "crypto/encrypt.h"
#include "crypto/util_encname.h"
#include "pipeline/filters.h"
#include "pipeline/pipeline.h"
#include "testlog.h"
#include "testutil.h"

namespace {

const std::string FIXTURES = std::string(ZELVO_SOURCE_DIR) + "/tests/fixtures/crypto/";
// Plaintext bytes in a full packet, and therefore the plaintext offset at which the second packet
// starts. The offset messages expected further down fix it at 131036.
const int64_t DATA = GCM_PACKET_SIZE_1 - GCM_OVERHEAD;

// Parsed once, on first use, and never changed afterwards, so pointers into the values stay valid
// for the rest of the tests.
const std::map<std::string, std::string> &vectors() {
  static const std::map<std::string, std::string> v = [] {
    std::map<std::string, std::string> m;
    std::ifstream in(FIXTURES + "vectors.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      // Only the first space separates name from value, so values may contain spaces. A line
      // without a space yields an empty value, and a repeated name keeps its last value.
      size_t sp = line.find(' ');
      m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
    }
    return m;
  }();
  return v;
}

// An unknown name marks the test as failed but still returns a usable string, because callers pass
// the result straight into std::string and C functions that cannot take null.
const char *V(const char *name) {
  auto it = vectors().find(name);
  if (it == vectors().end()) {
    ADD_FAILURE() << "no vector " << name;
    return "";
  }
  return it->second.c_str();
}

std::string stream_plain() {
  std::string s(static_cast<size_t>(std::stoll(V("stream_plain_len"))), '\0');
  // A fixed pattern that can be rebuilt without storing the plaintext: bytes 0, 1 and 2 are 7, 138
  // and 13 (2 * 131 + 7 = 269, less 256). It repeats every 256 bytes.
  for (size_t i = 0; i < s.size(); i++) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// Sink callback for the blackhole stage; data is the std::string to append to, and returning len
// reports all bytes as taken.
int32_t collect(void *data, const char *bytes, int32_t len) {
  static_cast<std::string *>(data)->append(bytes, static_cast<size_t>(len));
  return len;
}

// gcmdec from offset over ct into out (what the sink saw, also on failure).
int decrypt_stream(const std::string &ct, const char *key, int64_t offset, std::string *out, apr_pool_t *mp) {
  // Stays 1 until the whole conversion has succeeded, so a failure in any step is reported as 1.
  int rv = 1;
  gcmdec_ctx_t *d = nullptr;
  blackhole_ctx_t *b = nullptr;
  pipeline_t *pl = nullptr;
  // The plaintext leaves through collect, so the pipeline's own output buffer can be tiny.
  char scratch[16];
  int32_t len = sizeof scratch;
  // Callers reuse one string and collect only appends, so old content must go first.
  out->clear();
  CHECK_RC(gcmdec_ctx_init(&d, 0, offset, key, mp));
  CHECK_RC(blackhole_ctx_init(&b, collect, out, mp));
  CHECK_RC(pipeline_create(&pl, mp));
  // Stages are pushed in the order the data passes them: the decoder first, the sink last.
  PL_PUSH(pl, gcmdec, d, 1);
  PL_PUSH(pl, blackhole, b, 1);
  CHECK_RC(pipeline_conv(pl, ct.data(), static_cast<int32_t>(ct.size()), scratch, &len));
  rv = 0;
exit:
  return rv;
}

// Damages an envelope of the form number, colon, base64 by flipping the lowest bit of its last
// decoded byte, then encodes it again. The text must contain a colon, and type has to be the
// envelope's own number so that only the payload differs.
std::string flip_last(const char *text, int type) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  char *raw = nullptr;
  int rawlen = 0;
  const char *colon = strchr(text, ':');
  util_fromb64(&raw, colon + 1, 0, 0, &rawlen, mp);
  raw[rawlen - 1] ^= 1;
  const char *out = nullptr;
  util_tob64(&out, raw, rawlen, type, mp);
  // Copied before the pool that owns out is destroyed.
  std::string s = out;
  apr_pool_destroy(mp);
  return s;
}

// Every line gets the ending, the last one too: 344 characters become five lines of 64 and one of
// 24.
std::string wrap(const std::string &b64, const char *eol) {
  std::string s;
  for (size_t i = 0; i < b64.size(); i += 64) s += b64.substr(i, 64) + eol;
  return s;
}

class CryptoVectors : public PoolTest {};

TEST_F(CryptoVectors, OldEnvelopesAndKeysOpen) {
  const char *out = nullptr;
  // Names are deterministic: the old envelope is also the new one.
  ASSERT_EQ(0, util_decrypt_filename(&out, V("name_env"), V("namekey"), mp));
  EXPECT_STREQ(V("name"), out);
  ASSERT_EQ(0, util_encrypt_filename(&out, V("name"), V("namekey"), 0, mp));
  EXPECT_STREQ(V("name_env"), out);

  // The envelopes form a chain: the share key opens the data key, and the data key opens the
  // digest.
  ASSERT_EQ(0, util_decrypt_datakey(&out, V("datakey_env"), V("sharekey"), mp));
  EXPECT_STREQ(V("datakey"), out);
  ASSERT_EQ(0, util_decrypt_sha1_digest(&out, V("digest_env"), V("datakey"), mp));
  EXPECT_STREQ(V("digest"), out);
  ASSERT_EQ(0, util_decrypt_str_w_pass(&out, V("text_env"), V("password"), mp));
  EXPECT_STREQ(V("text"), out);

  // The same private key in two PEM encodings must open the ciphertext both bare and with a "50:"
  // type prefix.
  for (const char *priv : {"privkey", "privkey_pkcs8"}) {
    for (const char *prefix : {"", "50:"}) {
      out = nullptr;
      ASSERT_EQ(0, util_decrypt_pk(&out, apr_pstrcat(mp, prefix, V("rsa_env"), nullptr), V(priv), mp)) << priv;
      EXPECT_STREQ(V("rsa_text"), out) << priv;
    }
  }
  // New ciphertexts under the old public key, in both of its PEM forms.
  for (const char *pub : {"pubkey", "pubkey_pkcs1"}) {
    const char *enc = nullptr;
    ASSERT_EQ(0, util_encrypt_pk(&enc, "new share key", V(pub), mp)) << pub;
    // A 2048-bit key gives 256 bytes of ciphertext, which base64 turns into 86 groups of 4, or 344
    // characters, with no type prefix.
    EXPECT_EQ(344u, strlen(enc));
    ASSERT_EQ(0, util_decrypt_pk(&out, enc, V("privkey"), mp)) << pub;
    EXPECT_STREQ("new share key", out);
  }
}

// Offsets count plaintext while the input is cut in ciphertext units: the second packet begins at
// GCM_PACKET_SIZE_1 in the file but must be opened with offset DATA.
TEST_F(CryptoVectors, OldStreamOpens) {
  std::string ct = test_read_file(FIXTURES + "stream_two_packets.bin"), out;
  ASSERT_EQ(static_cast<size_t>(gcmenc_len(std::stoll(V("stream_plain_len")))), ct.size());
  ASSERT_EQ(0, decrypt_stream(ct, V("streamkey"), 0, &out, mp));
  EXPECT_TRUE(out == stream_plain());
  const char *hex = nullptr;
  ASSERT_EQ(0, util_digest(&hex, out.data(), out.size(), mp));
  EXPECT_STREQ(V("stream_plain_sha1"), hex);
  // The second packet on its own, from its own offset.
  ASSERT_EQ(0, decrypt_stream(ct.substr(GCM_PACKET_SIZE_1), V("streamkey"), DATA, &out, mp));
  EXPECT_TRUE(out == stream_plain().substr(DATA));
}

// RSA ciphertexts in base64 as other encoders write them.
TEST_F(CryptoVectors, RsaCiphertextLayouts) {
  std::string enc = V("rsa_env");
  // Line breaks (LF or CRLF) between lines and blanks at the end are tolerated. A blank at the
  // front or inside a line, a lone CR, a surplus "=" and foreign characters are not. The
  // 200-character cut is valid base64, but its 150 bytes are too short for this key.
  struct {
    std::string text;
    int rc;
  } cases[] = {
      {wrap(enc, "\n"), 0},     {wrap(enc, "\r\n"), 0},   {enc + "\n", 0},          {enc + "   ", 0},
      {enc + "  \n", 0},        {enc + "!", 1},           {enc + "-", 1},           {" " + enc, 1},
      {enc.substr(0, 100) + " " + enc.substr(100), 1},    {enc + "\r", 1},          {enc + "=", 1},
      {enc.substr(0, 200), 1},  {"", 1},
  };
  for (auto &c : cases) {
    const char *out = nullptr;
    // Must exist before the call, as it is asked only about messages logged after it was made.
    LogMark mark;
    EXPECT_EQ(c.rc, util_decrypt_pk(&out, c.text.c_str(), V("privkey"), mp)) << c.text;
    if (c.rc == 0) {
      EXPECT_STREQ(V("rsa_text"), out);
    } else {
      EXPECT_EQ(nullptr, out);
      EXPECT_TRUE(mark.has("with pk failed")) << c.text;
    }
  }
}

struct failure_t {
  const char *what;
  std::function<int(apr_pool_t *)> run;
  // Null where no particular message is required.
  const char *msg;
  bool wrongkey;  // sets the error word the download code reads as "wrong key"
};

TEST_F(CryptoVectors, FailuresKeepResultAndMessage) {
  std::string ct = test_read_file(FIXTURES + "stream_two_packets.bin");
  const size_t P = GCM_PACKET_SIZE_1;
  std::string tag = ct, head = ct;
  // Both damaged copies leave the first packet intact: one changes the last byte of the stream,
  // the other the eighth byte of the second packet.
  tag[ct.size() - 1] ^= 1;
  head[P + 7] ^= 1;
  const char *other_key = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
  std::string out;
  // The returned closures run later, from the table, so they copy their strings; the arguments are
  // often temporaries. Only out is held by reference, and it outlives the table's use.
  auto stream = [&](std::string s, const char *key, int64_t offset) {
    return [&out, s, key, offset](apr_pool_t *mp) { return decrypt_stream(s, key, offset, &out, mp); };
  };
  auto name = [](std::string env, std::string key) {
    return [env, key](apr_pool_t *mp) {
      const char *o = nullptr;
      return util_decrypt_filename(&o, env.c_str(), key.c_str(), mp);
    };
  };
  auto datakey = [](std::string env, std::string key) {
    return [env, key](apr_pool_t *mp) {
      const char *o = nullptr;
      return util_decrypt_datakey(&o, env.c_str(), key.c_str(), mp);
    };
  };
  auto digest = [](std::string env, std::string key) {
    return [env, key](apr_pool_t *mp) {
      const char *o = nullptr;
      return util_decrypt_sha1_digest(&o, env.c_str(), key.c_str(), mp);
    };
  };
  auto text = [](std::string env, std::string pw) {
    return [env, pw](apr_pool_t *mp) {
      const char *o = nullptr;
      return util_decrypt_str_w_pass(&o, env.c_str(), pw.c_str(), mp);
    };
  };
  auto pk = [](std::string env, std::string key) {
    return [env, key](apr_pool_t *mp) {
      // Starts non-null so that a failure which leaves the output untouched shows up as 2, and the
      // expected 1 also proves that it was cleared.
      const char *o = "x";
      int rc = util_decrypt_pk(&o, env.c_str(), key.c_str(), mp);
      return rc == 1 && o != nullptr ? 2 : rc;
    };
  };
  auto pkenc = [](std::string key) {
    return [key](apr_pool_t *mp) {
      const char *o = nullptr;
      return util_encrypt_pk(&o, "text", key.c_str(), mp);
    };
  };
  std::string priv = V("privkey"), namekey = V("namekey"), sharekey = V("sharekey");
  // The key without its END line; % stands where PEM has line breaks. Characters 40 to 79, which
  // lie past the BEGIN line, serve below as the sample of key text to search the log for.
  std::string body = priv.substr(0, priv.find("%-----END"));
  const char *keylog = "x509parse_key failed for '[private key text of";
  // A failed tag sets the wrong-key error word for data keys, digests, texts and streams, but not
  // for names. Bad base64, misplaced packets and RSA failures leave it at 0. The two cuts sit on
  // either side of a limit: 20 bytes cannot be a packet at all, while 40 are enough to attempt one
  // and then fail its tag. A moved packet is caught because the offset it carries differs from the
  // position it is read at.
  failure_t cases[] = {
      {"name: damaged tag", name(flip_last(V("name_env"), 1), namekey), "auth check failed", false},
      {"name: wrong key", name(V("name_env"), std::string(V("sharekey"))), "auth check failed", false},
      {"name: bad base64", name("1:*** not base64 ***", namekey), "wanted minlen 24 got 0", false},
      {"data key: damaged tag", datakey(flip_last(V("datakey_env"), 2), sharekey), "auth check failed", true},
      {"data key: wrong key", datakey(V("datakey_env"), namekey), "auth check failed", true},
      {"data key: bad base64", datakey("2:*** not base64 ***", sharekey), "wanted minlen 56 got 0", false},
      {"digest: damaged tag", digest(flip_last(V("digest_env"), 2), V("datakey")), "could not decrypt digest", true},
      {"digest: wrong key", digest(V("digest_env"), sharekey), "could not decrypt digest", true},
      {"text: damaged tag", text(flip_last(V("text_env"), 30), V("password")), "auth check failed", true},
      {"text: wrong password", text(V("text_env"), "pass w0rd"), "auth check failed", true},
      {"stream: damaged tag", stream(tag, V("streamkey"), 0), "auth check failed", true},
      {"stream: damaged head", stream(head, V("streamkey"), 0), "auth check failed", true},
      {"stream: wrong key", stream(ct, other_key, 0), "auth check failed", true},
      {"stream: packet moved forward", stream(ct.substr(P), V("streamkey"), 0),
       "offset mismatch: want 0 got 131036", false},
      {"stream: packet moved back", stream(ct, V("streamkey"), DATA), "offset mismatch: want 131036 got 0", false},
      {"stream: cut 20 into a packet", stream(ct.substr(0, P + 20), V("streamkey"), 0), "incomplete packet", false},
      {"stream: cut 40 into a packet", stream(ct.substr(0, P + 40), V("streamkey"), 0), "auth check failed", true},
      {"rsa: wrong key", pk(V("rsa_env"), V("privkey_other")), "with pk failed", false},
      {"rsa: damaged ciphertext", pk(std::string("A") + (V("rsa_env") + 1), priv), "with pk failed", false},
      {"rsa: bad base64", pk(std::string(V("rsa_env")) + "!", priv), "with pk failed", false},
      {"rsa: truncated key", pk(V("rsa_env"), body.substr(0, body.size() / 2) + "%-----END RSA PRIVATE KEY-----%"),
       keylog, false},
      {"rsa: key without end", pk(V("rsa_env"), body), keylog, false},
      {"rsa: public key as private", pk(V("rsa_env"), V("pubkey")), keylog, false},
      {"rsa: EC key", pk(V("rsa_env"), V("eckey")), keylog, false},
      {"rsa: certificate", pk(V("rsa_env"), V("certificate")), keylog, false},
      {"rsa: encrypted key", pk(V("rsa_env"), V("privkey_encrypted")), keylog, false},
      {"rsa: private key as public", pkenc(priv), nullptr, false},
      {"rsa: EC public key", pkenc(V("ecpub")), nullptr, false},
      {"rsa: truncated public key", pkenc(std::string(V("pubkey")).substr(0, 200) + "%-----END PUBLIC KEY-----%"),
       nullptr, false},
  };
  for (auto &c : cases) {
    apr_pool_t *sub = nullptr;
    apr_pool_create(&sub, mp);
    // The error word outlives a call, so without this reset one wrong-key case would leak into the
    // next.
    log_set_errcode(0, 0, 0);
    LogMark mark;
    EXPECT_EQ(1, c.run(sub)) << c.what;
    if (c.msg) {
      EXPECT_TRUE(mark.has(c.msg)) << c.what << ": " << mark.since();
    }
    // The expected word has 2 in its top three bits, 2 at bit 24 and 5 at the bottom, which is
    // 0x42000005. Cases without wrongkey must leave the 0 set above.
    EXPECT_EQ(c.wrongkey ? ((2u << 29) | (2u << 24) | 5u) : 0u, log_get_errcode()) << c.what;
    // No key text reaches the log.
    EXPECT_EQ(std::string::npos, mark.since().find(body.substr(40, 40))) << c.what;
    apr_pool_destroy(sub);
  }
  // Packets that failed hand nothing on; those before them arrived whole.
  ASSERT_EQ(1, decrypt_stream(tag, V("streamkey"), 0, &out, mp));
  // The tag of the second packet fails, so exactly the first DATA bytes have arrived.
  EXPECT_TRUE(out == stream_plain().substr(0, DATA));
  ASSERT_EQ(1, decrypt_stream(ct, other_key, 0, &out, mp));
  // With a wrong key the first packet already fails. decrypt_stream emptied out beforehand, so
  // zero really means that nothing was passed on.
  EXPECT_EQ(0u, out.size());
}

}  // namespace
