/*
 * Checks the rdiff filters against the rdiff command line tool, so that signatures and deltas are
 * compared with another program's work and not only with themselves. Input comes from seeded
 * random bytes written into a temporary directory. Signatures are made by a chain of file_read and
 * rdiff_sig into a memory area of chosen size, while deltas, patches and merges run as a single
 * filter between two memory areas. Failure cases go by the return code together with the log text
 * since the previous new_log() call, so that call has to come before the step under test.
 */
#include "pipeline/filter_rdiff.h"

#include <apr_file_info.h>

#include <random>
#include <string>
#include <vector>

#include "base/log.h"
#include "pipeline/pipeline.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// The same seed gives the same bytes on every run and platform, since the sequence of mt19937 is
// fixed by the C++ standard; a failing case can thus be repeated.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto &c : s) c = static_cast<char>(rng());
  return s;
}

TEST(RdiffBlocksize, Table) {
  struct {
    int64_t size;
    // Up to the cap, buflen is 12 bytes of header plus 12 per block: 4097 bytes make two blocks of
    // 4096 and 36 bytes. From 89477121 bytes on it stays at 262156, and for larger files the block
    // length grows instead.
    int32_t buflen, blocklen;
  } cases[] = {
      {0, 12, 4096},           {1, 24, 4096},           {4096, 24, 4096},        {4097, 36, 4096},
      {89473024, 262140, 4096}, {89477120, 262152, 4096}, {89477121, 262156, 4096}, {104857600, 262156, 8192},
      {INT64_C(1) << 33, 262156, 397312},
  };
  for (auto &c : cases) {
    // Start values that no row expects, so an output left unset shows up.
    int32_t buflen = -1, blocklen = -1;
    EXPECT_EQ(0, rdiff_optimal_blocksize(&buflen, &blocklen, c.size));
    EXPECT_EQ(c.buflen, buflen) << c.size;
    EXPECT_EQ(c.blocklen, blocklen) << c.size;
    // The signature fits its buffer, with the documented slack at most.
    int64_t siglen = 12 + 12 * ((c.size + blocklen - 1) / blocklen);
    // The slack is needed just past the cap: 89477121 bytes make 21846 blocks and a signature of
    // 262164 bytes, 8 more than the 262156 of buflen.
    EXPECT_LE(siglen, buflen + RDIFF_SIG_SLACK) << c.size;
  }
}

class RdiffFilter : public PoolTest {
 protected:
  std::string dir;
  void SetUp() override {
    PoolTest::SetUp();
    dir = test_tmpdir("rdiff");
  }
  std::string file(const std::string &name, const std::string &data) {
    test_write_file(dir + "/" + name, data);
    return dir + "/" + name;
  }
  // The reference signature, made by the tool with MD4 and a strong sum of 8 bytes, so each block
  // takes 4 + 8 = 12 bytes. --force is needed because tests reuse a file name and the old .rsig
  // would otherwise stop the tool.
  std::string rdiff_signature(const std::string &path, int blocklen) {
    std::string sig = path + ".rsig";
    EXPECT_EQ(0, test_run("rdiff signature --force -b " + std::to_string(blocklen) + " -S 8 -H md4 -R rollsum '" + path +
                          "' '" + sig + "'"));
    return test_read_file(sig);
  }
  // The upload's way: file_read -> rdiff_sig into a memory area sized by
  // rdiff_optimal_blocksize. Returns the result of the conversion.
  int sign_to_memory(const std::string &path, int64_t size, int32_t blocklen, std::string *sig,
                     int32_t room = -1) {
    // Remains 1 until the conversion has passed and its output has been copied.
    int rv = 1;
    int32_t buflen = 0, optimal = 0;
    rdiff_optimal_blocksize(&buflen, &optimal, size);
    // A block length above 0 is used as given, 0 means the default of 2048, and a negative one
    // takes the optimal value. Each needs its own size: 100000 bytes in blocks of 512 make 196
    // entries, or 2364 bytes.
    if (blocklen > 0) buflen = static_cast<int32_t>(12 + 12 * ((size + blocklen - 1) / blocklen));
    if (blocklen == 0) buflen = static_cast<int32_t>(12 + 12 * ((size + 2047) / 2048));
    // An explicit room replaces the computed size without slack, which lets a test offer too
    // little.
    if (room < 0) room = buflen + RDIFF_SIG_SLACK;
    // The extra byte is not told to the pipeline; it keeps the vector from being empty when the
    // room is 0.
    std::vector<char> out(static_cast<size_t>(room) + 1);
    int32_t outlen = room;
    pipeline_t *pl = nullptr;
    file_read_ctx_t *rctx = nullptr;
    rdiff_sig_ctx_t *sctx = nullptr;
    CHECK_RC(file_read_ctx_init(&rctx, path.c_str(), 0, 0, -1, mp));
    // 0 is passed through as it is, so the default is the filter's own choice and not one made
    // here.
    CHECK_RC(rdiff_sig_ctx_init(&sctx, blocklen < 0 ? optimal : blocklen, mp));
    CHECK_RC(pipeline_create(&pl, mp));
    PL_PUSH(pl, file_read, rctx, 1);
    PL_PUSH(pl, rdiff_sig, sctx, 1);
    CHECK_RC(pipeline_conv(pl, "x", 1, out.data(), &outlen));
    sig->assign(out.data(), static_cast<size_t>(outlen));
    rv = 0;
  exit:
    // Filters may already have been started when the conversion fails, so they are aborted to let
    // go of what they hold, such as the open input file.
    if (rv && pl) pipeline_abort(pl);
    return rv;
  }
  // Runs the bytes of in through one filter into memory.
  int run_filter(const char *name, pl_start_fn start, pl_filter_fn filter, pl_end_fn end, pl_abort_fn abort,
                 void *ctx, const std::string &in, std::string *out) {
    // Results must fit into these 4 MiB; the largest here, the patched file, has about 152000
    // bytes.
    std::vector<char> buf(4 << 20);
    int32_t outlen = static_cast<int32_t>(buf.size());
    pipeline_t *pl = nullptr;
    if (pipeline_create(&pl, mp) || pipeline_push_filter(pl, name, start, filter, end, abort, ctx)) return 1;
    // The input goes straight into the filter, with no file source before it. For a filter that
    // brings its own data, such as merge, it is only a token to start the run.
    if (pipeline_conv(pl, in.data(), static_cast<int32_t>(in.size()), buf.data(), &outlen)) {
      pipeline_abort(pl);
      return 1;
    }
    out->assign(buf.data(), static_cast<size_t>(outlen));
    return 0;
  }
};

TEST_F(RdiffFilter, MemorySignaturesMatchRdiff) {
  struct {
    size_t size;
    int32_t blocklen;  // -1: the optimal one; 0: the default 2048
  } cases[] = {{0, -1}, {4096, -1}, {1, 0}, {200000, -1}, {200000, 0}, {100000, 512}};
  for (auto &c : cases) {
    // The size doubles as the seed, so each size has its own fixed content.
    std::string path = file("in", random_bytes(c.size, static_cast<unsigned>(c.size)));
    std::string sig;
    ASSERT_EQ(0, sign_to_memory(path, static_cast<int64_t>(c.size), c.blocklen, &sig)) << c.size;
    // Sizes this small have an optimal block length of 4096; the tool has to be told the number
    // that the filter works out for itself.
    int32_t expect_blocklen = c.blocklen < 0 ? 4096 : c.blocklen == 0 ? 2048 : c.blocklen;
    EXPECT_TRUE(rdiff_signature(path, expect_blocklen) == sig) << c.size << " " << c.blocklen;
  }
  // The empty input signs as the 12-byte header alone: MD4 magic, block length, strong length.
  std::string sig;
  ASSERT_EQ(0, sign_to_memory(file("empty", ""), 0, 0, &sig));
  // All numbers are big-endian: 00 00 08 00 is 2048 and 00 00 00 08 is 8. The length 12 is given
  // because the literal holds zero bytes, at which a plain conversion would stop.
  EXPECT_EQ(std::string("\x72\x73\x01\x36\x00\x00\x08\x00\x00\x00\x00\x08", 12), sig);
}

TEST_F(RdiffFilter, TooSmallOutputFailsInsteadOfTruncating) {
  struct {
    size_t size;
    int32_t room;
    const char *message;
  } cases[] = {
      {100000, 100, "bytes of input not consumed"},  // 25 blocks: 312 signature bytes
      // The header fits, the one block entry does not: the end must not pass
      // the 12 bytes off as a whole signature.
      {100, 12, "job unfinished at end of input and wrote nothing"},
  };
  for (auto &c : cases) {
    std::string path = file("in", random_bytes(c.size, 3));
    std::string sig;
    // Throws away what was logged so far, so the search below sees this row only.
    new_log();
    EXPECT_EQ(1, sign_to_memory(path, static_cast<int64_t>(c.size), 4096, &sig, c.room)) << c.size;
    EXPECT_NE(std::string::npos, new_log().find(c.message)) << c.message;
  }
}

TEST_F(RdiffFilter, DeltaFromMemorySignatureAndPatchRoundTrip) {
  std::string old = random_bytes(150000, 11);
  // 1000 old bytes make way for 22 new ones, so all that follows moves by 978 bytes, which is no
  // multiple of the block length. The delta stays small only if blocks are also found at such
  // shifted places.
  std::string now = old.substr(0, 40000) + "a change in the middle" + old.substr(41000) + random_bytes(3000, 12);
  std::string oldpath = file("old", old);
  std::string sig = rdiff_signature(oldpath, 2048);

  rdiff_delta_ctx_t *dctx = nullptr;
  ASSERT_EQ(0, rdiff_delta_ctx_data_init(&dctx, sig.data(), static_cast<int32_t>(sig.size()), mp));
  std::string delta;
  ASSERT_EQ(0, run_filter("rdiff_delta_filter", rdiff_delta_filter_start, rdiff_delta_filter,
                          rdiff_delta_filter_end, rdiff_delta_filter_abort, dctx, now, &delta));
  // What must travel as literal bytes is the 3000 at the end, the 22 in the middle and the broken
  // blocks around them, some 6600 in all.
  EXPECT_LT(delta.size(), 20000u);  // the unchanged blocks travel as copies
  std::string deltapath = file("delta", delta);
  // The tool applies the delta first, so an error that the delta and patch filters had in common
  // could not cancel itself out.
  ASSERT_EQ(0, test_run("rdiff patch '" + oldpath + "' '" + deltapath + "' '" + dir + "/rnew'"));
  EXPECT_TRUE(now == test_read_file(dir + "/rnew"));

  rdiff_patch_ctx_t *pctx = nullptr;
  ASSERT_EQ(0, rdiff_patch_ctx_init(&pctx, oldpath.c_str(), mp));
  std::string patched;
  ASSERT_EQ(0, run_filter("rdiff_patch_filter", rdiff_patch_filter_start, rdiff_patch_filter,
                          rdiff_patch_filter_end, rdiff_patch_filter_abort, pctx, delta, &patched));
  EXPECT_TRUE(now == patched);

  // A delta cut short fails the patch.
  ASSERT_EQ(0, rdiff_patch_ctx_init(&pctx, oldpath.c_str(), mp));
  // Half a delta ends before its closing command, and the patch must not pass off what it has
  // rebuilt so far as the whole file.
  EXPECT_EQ(1, run_filter("rdiff_patch_filter", rdiff_patch_filter_start, rdiff_patch_filter,
                          rdiff_patch_filter_end, rdiff_patch_filter_abort, pctx, delta.substr(0, delta.size() / 2),
                          &patched));
}

TEST_F(RdiffFilter, BadSignaturesAndBasis) {
  struct {
    std::string data, message;
  } cases[] = {
      {"", "signature load failed ret="},
      {"garbage that is no signature", "load failed ret="},
  };
  for (auto &c : cases) {
    rdiff_delta_ctx_t *ctx = nullptr;
    new_log();
    // The signature is loaded while the context is made, so a bad one is refused before any data
    // flows.
    EXPECT_EQ(1, rdiff_delta_ctx_data_init(&ctx, c.data.data(), static_cast<int32_t>(c.data.size()), mp));
    EXPECT_NE(std::string::npos, new_log().find(c.message)) << c.message;
  }
  rdiff_delta_ctx_t *dctx = nullptr;
  new_log();
  EXPECT_EQ(1, rdiff_delta_ctx_file_init(&dctx, file("notsig", "nope, not one").c_str(), mp));
  EXPECT_NE(std::string::npos, new_log().find("rs_loadsig_file failed, result = "));

  rdiff_patch_ctx_t *pctx = nullptr;
  // A missing basis file, too, fails at init and not at the first copy command.
  EXPECT_EQ(1, rdiff_patch_ctx_init(&pctx, (dir + "/missing").c_str(), mp));
  EXPECT_NE(std::string::npos, new_log().find("could not open " + dir + "/missing"));
}

TEST_F(RdiffFilter, MergeDeliversOneDeltaAndRefusesSeveral) {
  std::string d1 = file("d1", random_bytes(70000, 5));
  std::string d2 = file("d2", random_bytes(100, 6));
  rdiff_merge_ctx_t *ctx = nullptr;

  // A list ends at a null pointer or, as in the next one, at an empty string; this one is empty
  // from the start.
  const char *none[] = {nullptr};
  new_log();
  EXPECT_EQ(1, rdiff_merge_ctx_init(&ctx, none, mp));
  EXPECT_NE(std::string::npos, new_log().find("no patchfiles provided"));

  const char *one[] = {d1.c_str(), ""};
  ASSERT_EQ(0, rdiff_merge_ctx_init(&ctx, one, mp));
  std::string out;
  // The input "1" does not turn up in the output, which is the delta file byte for byte.
  ASSERT_EQ(0, run_filter("rdiff_merge_filter", rdiff_merge_filter_start, rdiff_merge_filter,
                          rdiff_merge_filter_end, rdiff_merge_filter_abort, ctx, "1", &out));
  EXPECT_TRUE(test_read_file(d1) == out);
  EXPECT_EQ(70000u, test_read_file(d1).size());  // delivered, not removed

  // Two deltas cannot be merged here: a clear failure, never an empty stream.
  const char *two[] = {d1.c_str(), d2.c_str(), nullptr};
  // Refused at init, so no filter is ever run on the pair.
  EXPECT_EQ(1, rdiff_merge_ctx_init(&ctx, two, mp));
  EXPECT_NE(std::string::npos, new_log().find("merging 2 deltas into one is not supported"));
  apr_finfo_t finfo;
  // The refusal must not leave a temporary file beside the first delta.
  EXPECT_NE(APR_SUCCESS, apr_stat(&finfo, (d1 + ".tmp").c_str(), APR_FINFO_TYPE, mp));
  EXPECT_NE(0, util_merge_rdeltas(two, (dir + "/merged").c_str(), mp));

  std::string gone = dir + "/gone";
  const char *missing[] = {d1.c_str(), gone.c_str(), nullptr};
  // A delta that cannot be opened is reported by its path, even though a list of two would be
  // refused anyway.
  EXPECT_EQ(1, util_merge_rdeltas(missing, (dir + "/merged").c_str(), mp));
  EXPECT_NE(std::string::npos, new_log().find("could not open " + dir + "/gone"));
}

}  // namespace
