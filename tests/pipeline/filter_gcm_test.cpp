// The encrypted packet stream filters in memory (the stream against an
// independent implementation is in tests/py/test_gcm_stream.py).
#include <cstring>
#include <string>
#include <vector>

#include "crypto/encrypt.h"
#include "pipeline/filters.h"
#include "testlog.h"
#include "pipeline/pipeline.h"
#include "testutil.h"
#include "base/util.h"

namespace {

// The payload of a full packet: 131072 bytes less 36 of overhead.
const int64_t DATA = GCM_PACKET_SIZE_1 - GCM_OVERHEAD;  // 131036

// Asks for at most 1024 bytes at a time, with the remainder in the last round: for n = 2500 the
// requests are 1024, 1024 and 452. With n = 0 the loop does not run and the result is empty.
std::string random_bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 1024)
    util_rand_bytes(reinterpret_cast<unsigned char *>(&s[i]), static_cast<int32_t>(std::min<size_t>(1024, n - i)));
  return s;
}

class GcmTest : public PoolTest {
 protected:
  // Base64 text of 32 random bytes, made anew for each test; run() hands the same key to both
  // directions.
  const char *key = nullptr;
  void SetUp() override {
    PoolTest::SetUp();
    std::string raw = random_bytes(32);
    ASSERT_EQ(0, util_tob64(&key, raw.data(), 32, 0, mp));
  }

  // Runs gcmenc or gcmdec (or both in one chain) over in; 0 or 1.
  int run(bool enc, bool dec, const std::string &in, std::string *out, int64_t offset = 0,
          int32_t bufsize = 0) {
    // Stays 1 until the last step has passed, so a CHECK_RC that leaves early through exit reports
    // failure. The locals are declared ahead of the first check because C++ does not allow a jump
    // past an initialisation.
    int rv = 1;
    gcmenc_ctx_t *e = nullptr;
    gcmdec_ctx_t *d = nullptr;
    pipeline_t *pl = nullptr;
    int32_t outlen;
    // Sized for the longer direction: encrypting adds 36 bytes per packet and decrypting only
    // shrinks, so one formula serves both, and the 64 spare bytes keep the area non-empty for
    // empty input.
    out->assign(static_cast<size_t>(gcmenc_len(static_cast<int64_t>(in.size()))) + 64, '\0');
    outlen = static_cast<int32_t>(out->size());
    // Both contexts are set up whatever the flags say; enc and dec decide only which filters are
    // pushed. With both set, gcmenc feeds gcmdec and the output should equal the input.
    CHECK_RC(gcmenc_ctx_init(&e, 0, offset, key, mp));
    CHECK_RC(gcmdec_ctx_init(&d, 0, offset, key, mp));
    CHECK_RC(pipeline_create(&pl, mp));
    if (bufsize) CHECK_RC(pipeline_set_bufsize(pl, bufsize));
    PL_PUSH(pl, gcmenc, e, enc);
    PL_PUSH(pl, gcmdec, d, dec);
    CHECK_RC(pipeline_conv(pl, in.data(), static_cast<int32_t>(in.size()), out->data(), &outlen));
    out->resize(static_cast<size_t>(outlen));
    rv = 0;
  exit:
    return rv;
  }
  std::string encrypt(const std::string &in, int64_t offset = 0) {
    std::string out;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot stand in a
    // function that returns a string.
    EXPECT_EQ(0, run(true, false, in, &out, offset));
    return out;
  }
};

// Reads the eight bytes at the start of a packet as a big-endian number: 00 00 00 00 00 01 ff dc
// gives 131036. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over
// the higher ones.
uint64_t head_offset(const std::string &s, size_t at) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST_F(GcmTest, SizesHeadsAndLengthArithmetic) {
  struct {
    // Every packet that has been begun costs 36 bytes: DATA + 1 needs a second packet for its one
    // byte, hence a full packet plus 37. Empty input makes no packet at all.
    int64_t plain, cipher;
  } cases[] = {{0, 0}, {1, 37}, {DATA - 1, GCM_PACKET_SIZE_1 - 1}, {DATA, GCM_PACKET_SIZE_1},
               {DATA + 1, GCM_PACKET_SIZE_1 + 37}, {3 * DATA + 10, 3 * GCM_PACKET_SIZE_1 + 46}};
  for (auto &c : cases) {
    EXPECT_EQ(c.cipher, gcmenc_len(c.plain));
    EXPECT_EQ(c.plain, gcmdec_len(c.cipher));
    std::string plain = random_bytes(static_cast<size_t>(c.plain));
    std::string ct = encrypt(plain);
    ASSERT_EQ(c.cipher, static_cast<int64_t>(ct.size())) << c.plain;
    // Steps from packet to packet. The head of packet i holds the plaintext offset i * 131036, not
    // the position in the ciphertext, and four zero bytes follow it.
    for (size_t at = 0, i = 0; at < ct.size(); at += GCM_PACKET_SIZE_1, i++) {
      EXPECT_EQ(i * static_cast<uint64_t>(DATA), head_offset(ct, at));
      EXPECT_EQ(std::string(4, '\0'), ct.substr(at + 8, 4));
    }
    std::string back;
    ASSERT_EQ(0, run(false, true, ct, &back)) << c.plain;
    EXPECT_TRUE(back == plain) << c.plain;
  }
  LogMark mark;
  // A length of 20 cannot hold even the overhead; the result goes negative (-16) and is logged, so
  // a caller has to look at the sign before using it as a size.
  EXPECT_EQ(20 - 36, gcmdec_len(20));
  EXPECT_TRUE(mark.has("bad gcm input length 20"));
}

TEST_F(GcmTest, RoundTripInOneChainWithSmallStages) {
  // 1024 and 32768 are smaller than a packet, so the filters must gather one over several calls;
  // 4194304 holds the whole input of 655957 bytes at once.
  for (int32_t bufsize : {1024, 32768, 4194304}) {
    std::string plain = random_bytes(5 * DATA + 777), out;
    ASSERT_EQ(0, run(true, true, plain, &out, 0, bufsize)) << bufsize;
    EXPECT_TRUE(out == plain) << bufsize;
  }
}

TEST_F(GcmTest, ChunksEncryptedApartDecryptAsOne) {
  std::string plain = random_bytes(2 * DATA + 5000);
  // The second part is given its start offset, 262072, so its heads carry on where the first part
  // stopped. The cut lies on a multiple of DATA, so the first part ends in a full packet and the
  // joined stream has the same layout as one made in a single run.
  std::string ct = encrypt(plain.substr(0, 2 * DATA)) + encrypt(plain.substr(2 * DATA), 2 * DATA);
  std::string back;
  ASSERT_EQ(0, run(false, true, ct, &back));
  EXPECT_TRUE(back == plain);
}

TEST_F(GcmTest, TamperedStreamsFailWithTheirMessages) {
  // Four packets: three full ones and a last one of 136 bytes.
  std::string ct = encrypt(random_bytes(3 * DATA + 100));
  const size_t P = GCM_PACKET_SIZE_1;
  // Each moved packet is still intact in itself, so it is the offset in its head that gives the
  // exchange away: the first one read says 131036 where 0 is due.
  std::string swapped = ct.substr(P, P) + ct.substr(0, P) + ct.substr(2 * P);
  std::string head = ct;
  // The low byte of the second packet's offset. The expected message is the failed authentication
  // and not the offset mismatch, so the head is covered by the tag and is judged before its offset
  // is compared.
  head[P + 7] ^= 1;
  std::string tail_tag = ct;
  tail_tag[ct.size() - 1] ^= 1;
  struct {
    const char *name;
    std::string stream;
    const char *msg;
    // Set for the rows that end in a failed authentication, which must also leave the error code
    // checked below.
    bool wrong_key;
  } cases[] = {
      {"swapped", swapped, "offset mismatch: want 0 got 131036", false},
      {"head byte", head, "auth check failed", true},
      {"tag byte", tail_tag, "auth check failed", true},
      {"cut 20", ct.substr(0, 3 * P + 20), "incomplete packet", false},
      {"cut 40", ct.substr(0, 3 * P + 40), "auth check failed", true},
  };
  for (auto &c : cases) {
    // Clears the code, so that one left by an earlier row cannot pass for this row's. The cuts
    // differ by what is left of the last packet: 20 bytes are fewer than the overhead and so
    // incomplete, while 40 look like a packet with 4 bytes of payload and fail only at the tag.
    log_set_errcode(0, 0, 0);
    LogMark mark;
    std::string out;
    EXPECT_EQ(1, run(false, true, c.stream, &out)) << c.name;
    EXPECT_TRUE(mark.has(c.msg)) << c.name;
    if (c.wrong_key) {
      EXPECT_EQ((2u << 29) | (2u << 24) | 5u, log_get_errcode()) << c.name;
    }
  }
  // a cut at a packet boundary is for the caller's digest check to catch
  std::string out;
  EXPECT_EQ(0, run(false, true, ct.substr(0, 2 * P), &out));
  EXPECT_EQ(static_cast<size_t>(2 * DATA), out.size());
}

TEST_F(GcmTest, FailedDecryptionReportsNothingDownstreamComplete) {
  std::string dir = test_tmpdir("gcm");
  std::string ct = encrypt(random_bytes(3 * DATA));
  // Damages the payload of the third packet, so two whole packets decrypt and reach the file
  // before the failure.
  ct[2 * GCM_PACKET_SIZE_1 + 100] ^= 1;
  test_write_file(dir + "/blob", ct);
  file_read_ctx_t *r = nullptr;
  gcmdec_ctx_t *d = nullptr;
  sha1_ctx_t *s = nullptr;
  file_write_ctx_t *w = nullptr;
  pipeline_t *pl = nullptr;
  char scratch[128];
  int32_t len = sizeof scratch;
  // The file has 393216 bytes and the rate limit sets in only above 100000000, so this read does
  // not sleep.
  ASSERT_EQ(0, file_read_ctx_init_w_ratelimit(&r, (dir + "/blob").c_str(), 0, 0, -1, 100000000, 20000, mp));
  ASSERT_EQ(0, gcmdec_ctx_init(&d, 0, 0, key, mp));
  ASSERT_EQ(0, sha1_ctx_init(&s, nullptr, mp));
  ASSERT_EQ(0, file_write_ctx_init(&w, (dir + "/plain").c_str(), 0, mp));
  ASSERT_EQ(0, pipeline_create(&pl, mp));
  // The order of the rows is the order of the data: file, decryption, digest, file. Positions
  // count from 0, which makes gcmdec number 1 in the message below.
  for (auto [name, start, filter, end, abort, ctx] :
       std::vector<std::tuple<const char *, pl_start_fn, pl_filter_fn, pl_end_fn, pl_abort_fn, void *>>{
           {"file_read_filter", file_read_filter_start, file_read_filter, file_read_filter_end,
            file_read_filter_abort, r},
           {"gcmdec_filter", gcmdec_filter_start, gcmdec_filter, gcmdec_filter_end, gcmdec_filter_abort, d},
           {"sha1_filter", sha1_filter_start, sha1_filter, sha1_filter_end, sha1_filter_abort, s},
           {"file_write_filter", file_write_filter_start, file_write_filter, file_write_filter_end,
            file_write_filter_abort, w}})
    ASSERT_EQ(0, pipeline_push_filter(pl, name, start, filter, end, abort, ctx));
  LogMark mark;
  // The five input bytes only set the chain going; the data itself comes from file_read.
  EXPECT_EQ(1, pipeline_conv(pl, "dummy", 5, scratch, &len));
  EXPECT_TRUE(mark.has("filter #1 gcmdec_filter failed (1)"));
  EXPECT_EQ("", std::string(sha1_get_digest(s)));  // sha1's end never ran
  EXPECT_NE(nullptr, w->fh);                        // nor file_write's
  // After the failed run both files are still open, and it is the abort that closes them and
  // clears the handles.
  EXPECT_EQ(0, pipeline_abort(pl));
  EXPECT_EQ(nullptr, w->fh);
  EXPECT_EQ(nullptr, r->fh);
  // the part written before the failure stays, for the caller to deal with
  EXPECT_EQ(static_cast<size_t>(2 * DATA), test_read_file(dir + "/plain").size());
}

TEST_F(GcmTest, KeysAndLayouts) {
  // A key of 31 bytes is well-formed base64 of the wrong length, and 101 letters are far more than
  // 32 bytes encode to; both must be refused. The rows point into these two strings, so they have
  // to outlive the table.
  std::string k31, long_text(101, 'A');
  const char *b = nullptr;
  ASSERT_EQ(0, util_tob64(&b, random_bytes(31).data(), 31, 0, mp));
  k31 = b;
  struct {
    int layout;
    const char *key;
    int rc;
    const char *msg;
  } cases[] = {
      {0, key, 0, nullptr},
      {50, key, 0, nullptr},
      {1, key, 1, "unknown layout style 1"},
      {0, k31.c_str(), 1, "bad key"},
      {0, long_text.c_str(), 1, "bad key"},
  };
  for (auto &c : cases) {
    gcmenc_ctx_t *e = nullptr;
    gcmdec_ctx_t *d = nullptr;
    LogMark mark;
    EXPECT_EQ(c.rc, gcmenc_ctx_init(&e, c.layout, 0, c.key, mp)) << c.layout;
    EXPECT_EQ(c.rc, gcmdec_ctx_init(&d, c.layout, 0, c.key, mp)) << c.layout;
    if (c.msg) {
      EXPECT_TRUE(mark.has(c.msg)) << c.msg;
    }
  }
}

TEST_F(GcmTest, OneByteRoomsDrainWithoutLoss) {
  std::string plain = random_bytes(1000), ct, back;
  gcmenc_ctx_t *e = nullptr;
  gcmdec_ctx_t *d = nullptr;
  ASSERT_EQ(0, gcmenc_ctx_init(&e, 0, 0, key, mp));
  ASSERT_EQ(0, gcmdec_ctx_init(&d, 0, 0, key, mp));
  gcmenc_filter_start(e, mp);
  int32_t il = 1000, ol = 1;
  char byte;
  ASSERT_EQ(0, gcmenc_filter(plain.data(), &il, &byte, &ol, e, mp));
  // Both counts work in two directions: room or input offered on the way in, bytes used or written
  // on the way out. Here 1000 bytes are taken and none come out, since the packet is not yet full.
  ASSERT_EQ(1000, il);
  ASSERT_EQ(0, ol);
  // The end function is called again and again until it writes nothing; only a count of 0 means it
  // is done. One byte per call shows that it keeps its place between calls.
  for (;;) {
    ol = 1;
    ASSERT_EQ(0, gcmenc_filter_end(&byte, &ol, e, mp));
    if (ol == 0) break;
    ct += byte;
  }
  // One short packet: 1000 + 36.
  ASSERT_EQ(1036u, ct.size());
  gcmdec_filter_start(d, mp);
  il = static_cast<int32_t>(ct.size());
  ol = 0;
  // No output area at all is allowed as long as the room is given as 0. The 1036 bytes do not fill
  // a packet, so the decryptor holds them until the end function.
  ASSERT_EQ(0, gcmdec_filter(ct.data(), &il, nullptr, &ol, d, mp));
  for (;;) {
    ol = 1;
    ASSERT_EQ(0, gcmdec_filter_end(&byte, &ol, d, mp));
    if (ol == 0) break;
    back += byte;
  }
  EXPECT_TRUE(back == plain);
}

TEST_F(GcmTest, EndWithoutRoomFailsInsteadOfDroppingBytes) {
  // The caller's area holds 20 of the 46 bytes: the run must fail, not
  // report a cut stream as complete.
  gcmenc_ctx_t *e = nullptr;
  pipeline_t *pl = nullptr;
  ASSERT_EQ(0, gcmenc_ctx_init(&e, 0, 0, key, mp));
  ASSERT_EQ(0, pipeline_create(&pl, mp));
  ASSERT_EQ(0, pipeline_push_filter(pl, "gcmenc_filter", gcmenc_filter_start, gcmenc_filter, gcmenc_filter_end,
                                    gcmenc_filter_abort, e));
  char out[20];
  int32_t outlen = sizeof out;
  LogMark mark;
  EXPECT_EQ(1, pipeline_conv(pl, "0123456789", 10, out, &outlen));
  // 10 bytes of input make 46 bytes of ciphertext; 20 fit, 26 remain.
  EXPECT_TRUE(mark.has("no room to drain 26 bytes"));
}

}  // namespace
