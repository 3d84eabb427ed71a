// File source and sink, and the checking observers and sinks.
#include "pipeline/filters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "testlog.h"
#include "pipeline/pipeline.h"
#include "testutil.h"

namespace {

// 7 and 256 have no common factor, so every byte value, zero included, occurs once in each 256
// bytes. A slice read from the wrong place therefore differs unless it is off by a multiple of
// 256.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7) % 256);
  return s;
}

class FiltersTest : public PoolTest {
 protected:
  std::string dir;
  void SetUp() override {
    PoolTest::SetUp();
    dir = test_tmpdir("filters");
  }
  // Runs file_read on a file slice into an output area; -1 on failure.
  long read_slice(const std::string &file, int64_t offset, int64_t length, std::string *out) {
    file_read_ctx_t *r = nullptr;
    pipeline_t *pl = nullptr;
    if (file_read_ctx_init(&r, file.c_str(), 0, offset, length, mp) || pipeline_create(&pl, mp) ||
        pipeline_push_filter(pl, "file_read_filter", file_read_filter_start, file_read_filter,
                             file_read_filter_end, file_read_filter_abort, r))
      return -1;
    out->assign(1 << 20, '\0');
    int32_t outlen = static_cast<int32_t>(out->size());
    // The one input byte only starts the chain and does not show up in the output.
    if (pipeline_conv(pl, "z", 1, out->data(), &outlen) != 0) {
      pipeline_abort(pl);
      return -1;
    }
    out->resize(static_cast<size_t>(outlen));
    return outlen;
  }
};

TEST_F(FiltersTest, FileReadSlices) {
  std::string file = dir + "/in", data = pattern(100000), out;
  test_write_file(file, data);
  struct {
    // A length of -1 reads to the end of the file, and a longer one than is left is cut: 50 bytes
    // from 99990 give 10. An offset at or past the end gives an empty result, not an error.
    int64_t offset, length;
    // Where the same bytes lie in data. Rows with an offset past the end use 0, since substr
    // throws for a start beyond the string.
    size_t from, count;
  } cases[] = {
      {0, -1, 0, 100000},     {1000, 500, 1000, 500}, {99990, 50, 99990, 10},
      {0, 0, 0, 0},           {100000, -1, 0, 0},     {200000, -1, 0, 0},
      {200000, 10, 0, 0},     {50000, -1, 50000, 50000},
  };
  for (auto &c : cases) {
    ASSERT_EQ(static_cast<long>(c.count), read_slice(file, c.offset, c.length, &out)) << c.offset << " " << c.length;
    EXPECT_TRUE(out == data.substr(c.from, c.count)) << c.offset << " " << c.length;
  }
}

TEST_F(FiltersTest, FileReadErrorsFailThePipeline) {
  std::string out;
  LogMark missing;
  EXPECT_EQ(-1, read_slice(dir + "/missing", 0, -1, &out));
  EXPECT_TRUE(missing.has("open `" + dir + "/missing` failed"));
  EXPECT_TRUE(missing.has("start function for file_read_filter failed"));
  LogMark isdir;
  // A directory can be opened but not read, so this failure comes from the first read and not from
  // the start function as above.
  EXPECT_EQ(-1, read_slice(dir, 0, -1, &out));
  EXPECT_TRUE(isdir.has("apr_file_read `" + dir + "` failed"));
}

// Fake clock: every call to now advances time by step microseconds.
struct fake_clock_t {
  // Moves only when it is asked for the time; a recorded sleep does not add to it.
  apr_time_t now = 0;
  apr_time_t step = 0;
  std::vector<apr_time_t> sleeps;  // bytes-read marks are kept by the test
};

TEST_F(FiltersTest, FileReadRateLimitSleepsOnlyAboveThresholdAndRate) {
  // threshold 100000 bytes, limit 20 bytes/ms; each 32 KiB read "takes" 1 ms
  // (rate 32768 bytes/ms) until time jumps and the average falls below.
  std::string file = dir + "/in";
  test_write_file(file, pattern(300000));
  file_read_ctx_t *r = nullptr;
  ASSERT_EQ(0, file_read_ctx_init_w_ratelimit(&r, file.c_str(), 0, 0, -1, 100000, 20, mp));
  fake_clock_t clk;
  clk.step = 1000;
  // The lambdas capture nothing, as they must to become plain function pointers; the clock reaches
  // them through the data pointer. The second only notes the wait, so the test takes no real time.
  file_read_clock_t clock = {
      [](void *d) -> apr_time_t {
        auto *c = static_cast<fake_clock_t *>(d);
        return c->now += c->step;
      },
      [](void *d, apr_interval_time_t usec) { static_cast<fake_clock_t *>(d)->sleeps.push_back(usec); }, &clk};
  file_read_ctx_set_clock(r, &clock);
  ASSERT_EQ(0, file_read_filter_start(r, mp));
  std::vector<uint64_t> slept_after;
  char buf[32768];
  for (;;) {
    // The filter overwrites both counts, so they are set anew for each call; an output count of 0
    // marks the end of the file.
    int32_t il = 1, ol = sizeof buf;
    size_t before = clk.sleeps.size();
    ASSERT_EQ(0, file_read_filter("x", &il, buf, &ol, r, mp));
    if (ol == 0) break;
    // A call that added a sleep is noted by the total read up to then, which ties each wait to its
    // read.
    if (clk.sleeps.size() > before) slept_after.push_back(r->bytes_read);
    // True after the seventh read, at 229376 bytes. From then on each look at the clock adds 100
    // seconds, so the last 70624 bytes come without a sleep.
    if (r->bytes_read > 200000) clk.step = 100000000;  // time passes: average drops below the limit
  }
  // no sleep up to 100000 bytes (3 reads), one per read beyond it while fast
  EXPECT_EQ((std::vector<uint64_t>{4 * 32768, 5 * 32768, 6 * 32768, 7 * 32768}), slept_after);
  // Each wait is 100 ms, however far the rate lies above the limit.
  for (auto s : clk.sleeps) EXPECT_EQ(100000, s);
  int32_t ol = 0;
  EXPECT_EQ(0, file_read_filter_end(nullptr, &ol, r, mp));
}

TEST_F(FiltersTest, FileWriteCreatesParentsTruncatesAndAddsFlags) {
  std::string data = pattern(70000);
  std::string deep = dir + "/a/b/c/out";
  EXPECT_EQ(1, file_copy((dir + "/src").c_str(), deep.c_str(), 0, mp));  // source missing
  test_write_file(dir + "/src", data);
  // None of the directories a, b and c exists before this; the sink has to make them.
  ASSERT_EQ(0, file_copy((dir + "/src").c_str(), deep.c_str(), 0, mp));
  EXPECT_TRUE(test_read_file(deep) == data);

  // truncation of a longer file
  test_write_file(dir + "/short", "abc");
  // The target still has 70000 bytes; without truncation the rest of them would follow the "abc".
  ASSERT_EQ(0, file_copy((dir + "/short").c_str(), deep.c_str(), 0, mp));
  EXPECT_EQ("abc", test_read_file(deep));

  // extra flags join write|create|truncate|binary: EXCL refuses an existing
  // file, and a new one is still created and written
  LogMark mark;
  EXPECT_EQ(1, file_copy((dir + "/short").c_str(), deep.c_str(), APR_FOPEN_EXCL, mp));
  EXPECT_TRUE(mark.has("open `" + deep + "` failed"));
  ASSERT_EQ(0, file_copy((dir + "/short").c_str(), (dir + "/new").c_str(), APR_FOPEN_EXCL, mp));
  EXPECT_EQ("abc", test_read_file(dir + "/new"));

  // a name without "/" opens in the working directory
  char cwd[4096];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_EQ(0, chdir(dir.c_str()));
  // The result is kept and the directory changed back before it is checked, because a failing
  // ASSERT returns at once and would leave later tests in the wrong directory.
  int rc = file_copy("short", "plain", 0, mp);
  ASSERT_EQ(0, chdir(cwd));
  ASSERT_EQ(0, rc);
  EXPECT_EQ("abc", test_read_file(dir + "/plain"));
}

// Runs fn with file descriptor fd pointed at path.
template <typename F>
int with_fd(int fd, const std::string &path, int flags, F fn) {
  // Keeps the original open under another number, so it can be put back once fn is done.
  int saved = dup(fd);
  int f = open(path.c_str(), flags, 0600);
  // fd now refers to the file by itself, so the extra descriptor f can be closed. The file is
  // closed for good when saved is put back below.
  dup2(f, fd);
  close(f);
  // No assertion belongs in fn that would leave it early with other clean-up in mind: the
  // descriptor is restored only after it returns.
  int rc = fn();
  dup2(saved, fd);
  close(saved);
  return rc;
}

TEST_F(FiltersTest, StdinAndStdoutInAnyCase) {
  std::string data = pattern(100000);
  test_write_file(dir + "/in", data);
  for (const char *name : {":stdin:", ":STDIN:", ":StdIn:"}) {
    int rc = with_fd(0, dir + "/in", O_RDONLY, [&] { return file_copy(name, (dir + "/out").c_str(), 0, mp); });
    ASSERT_EQ(0, rc) << name;
    EXPECT_TRUE(test_read_file(dir + "/out") == data) << name;
  }
  for (const char *name : {":stdout:", ":STDOUT:", ":stdOut:"}) {
    // Text that stdio still holds for the terminal would otherwise be written into the file while
    // descriptor 1 points there.
    fflush(stdout);
    // O_TRUNC empties the file for each spelling, so the output of one cannot stand in for that of
    // the next.
    int rc = with_fd(1, dir + "/stdout", O_WRONLY | O_CREAT | O_TRUNC,
                     [&] { return file_copy((dir + "/in").c_str(), name, 0, mp); });
    ASSERT_EQ(0, rc) << name;
    EXPECT_TRUE(test_read_file(dir + "/stdout") == data) << name;
  }
}

TEST_F(FiltersTest, WriteErrorFailsTheCopy) {
  // On Linux every write to this device fails for lack of space, which gives a real write error
  // without filling a disk; where it does not exist the test is skipped.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  test_write_file(dir + "/in", pattern(100000));
  LogMark mark;
  EXPECT_EQ(1, file_copy((dir + "/in").c_str(), "/dev/full", 0, mp));
  EXPECT_TRUE(mark.has("write to `/dev/full` failed"));
}

// file_read -> observers -> blackhole over a file, with the given checks.
struct observed_t {
  int rc;
  std::string sha1, crc;
  uint64_t count;
  // The last value the progress callback was given; -1 if it was not called.
  int64_t progress;
  std::string sunk;
};

// Builds one chain with all the observers and fills o on success and failure alike. A null
// want_sha1 or want_crc, or with_final false, leaves that check out; readfn, if given, receives
// the data at the sink. The function returns 0 or 1, and o->rc holds the same.
int observe(const std::string &file, const char *want_sha1, const char *want_crc, bool with_final, uint64_t final,
            observed_t *o, apr_pool_t *mp, int32_t (*readfn)(void *, const char *, int32_t) = nullptr) {
  int rv = 1;
  file_read_ctx_t *r = nullptr;
  sha1_ctx_t *s = nullptr;
  crc32_ctx_t *c = nullptr;
  counter_ctx_t *n = nullptr;
  passthru_ctx_t *p = nullptr;
  blackhole_ctx_t *b = nullptr;
  pipeline_t *pl = nullptr;
  char scratch[128];
  int32_t len = sizeof scratch;
  auto progress = [](void *d, double dltotal, double dlnow, double ultotal, double ulnow) -> int {
    // Only the second number is in use; the other three are expected to be 0. A sum works as the
    // test because none of them should be negative.
    EXPECT_EQ(0, dltotal + ultotal + ulnow);
    static_cast<observed_t *>(d)->progress = static_cast<int64_t>(dlnow);
    return 0;
  };
  o->progress = -1;
  CHECK_RC(file_read_ctx_init(&r, file.c_str(), 0, 0, -1, mp));
  CHECK_RC(sha1_ctx_init(&s, want_sha1, mp));
  CHECK_RC(want_crc ? crc32_ctx_init_w_final(&c, want_crc, mp) : crc32_ctx_init(&c, mp));
  CHECK_RC(with_final ? counter_ctx_init_w_final(&n, final, mp) : counter_ctx_init(&n, mp));
  CHECK_RC(passthru_ctx_init(&p, progress, o, mp));
  // o serves as the data pointer of both callbacks, so a readfn has to cast it back to observed_t.
  CHECK_RC(blackhole_ctx_init(&b, readfn, o, mp));
  CHECK_RC(pipeline_create(&pl, mp));
  PL_PUSH(pl, file_read, r, 1);
  PL_PUSH(pl, sha1, s, 1);
  PL_PUSH(pl, crc32, c, 1);
  PL_PUSH(pl, counter, n, 1);
  PL_PUSH(pl, passthru, p, 1);
  PL_PUSH(pl, blackhole, b, 1);
  CHECK_RC(pipeline_conv(pl, "dummy", 5, scratch, &len));
  rv = 0;
exit:
  // pl is null if a context could not be made, and then there is nothing to abort.
  if (rv && pl) pipeline_abort(pl);
  o->rc = rv;
  // Read after the abort as well: a digest is filled in only when the filter's end has run, so an
  // empty text tells the caller that the stream was not finished.
  if (s) o->sha1 = sha1_get_digest(s);
  if (c) o->crc = crc32_get_crc(c);
  if (n) o->count = counter_get_count(n);
  return rv;
}

TEST_F(FiltersTest, ObserversAgainstKnownValuesAndSha1sum) {
  struct {
    std::string data, sha1, crc;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709", "00000000"},
      {"123456789", "f7c3bc1d808e04732adf679965ccc34ca7ae3441", "cbf43926"},
  };
  for (auto &c : cases) {
    test_write_file(dir + "/in", c.data);
    observed_t o;
    // The expected count is the size of the data, so the empty row also shows that a wanted count
    // of 0 is accepted.
    ASSERT_EQ(0, observe(dir + "/in", nullptr, nullptr, true, c.data.size(), &o, mp));
    EXPECT_EQ(c.sha1, o.sha1);
    EXPECT_EQ(c.crc, o.crc);
    EXPECT_EQ(c.data.size(), o.count);
  }
  // a few MB against sha1sum, with progress reporting the full count
  std::string big = pattern(3000001);
  test_write_file(dir + "/big", big);
  std::string sum;
  ASSERT_EQ(0, test_run("sha1sum '" + dir + "/big'", &sum));
  observed_t o;
  // The tool prints the 40 hex digits first and the file name after them. They are given as the
  // wanted digest too, so a mismatch would already fail the run.
  ASSERT_EQ(0, observe(dir + "/big", sum.substr(0, 40).c_str(), nullptr, false, 0, &o, mp));
  EXPECT_EQ(sum.substr(0, 40), o.sha1);
  EXPECT_EQ(3000001, o.progress);
}

TEST_F(FiltersTest, ExpectedValuesAreChecked) {
  test_write_file(dir + "/in", "123456789");
  struct {
    // Null asks for no check. Upper case digits match as well, and a CRC that begins with "*" is
    // not enforced: "*cbf43927" passes although the true value ends in 6.
    const char *sha1, *crc;
    bool has_final;
    uint64_t final;
    // Each failing row is wrong in one value only, by its last digit or by one in the count, so
    // the message can come from that check alone.
    int rc;
    const char *msg;
  } cases[] = {
      {"F7C3BC1D808E04732ADF679965CCC34CA7AE3441", "CBF43926", true, 9, 0, nullptr},
      {"f7c3bc1d808e04732adf679965ccc34ca7ae3440", nullptr, false, 0, 1,
       "assertion failed: want digest f7c3bc1d808e04732adf679965ccc34ca7ae3440 got "
       "f7c3bc1d808e04732adf679965ccc34ca7ae3441"},
      {nullptr, "cbf43927", false, 0, 1, "assertion failed: want crc 'cbf43927' got 'cbf43926'"},
      {nullptr, "*", false, 0, 0, "ignoring final CRC check since it's set to '*'"},
      {nullptr, "*cbf43927", false, 0, 0, nullptr},
      {nullptr, nullptr, true, 8, 1, "assertion failed: want final count 8 got 9"},
  };
  for (auto &c : cases) {
    LogMark mark;
    observed_t o;
    EXPECT_EQ(c.rc, observe(dir + "/in", c.sha1, c.crc, c.has_final, c.final, &o, mp)) << (c.msg ? c.msg : "");
    if (c.msg) {
      EXPECT_TRUE(mark.has(c.msg)) << c.msg;
    }
  }
}

TEST_F(FiltersTest, Sha1WantMustBeFortyHexDigits) {
  std::string good(40, 'a');
  // One digit short, one too many, and the right length with a letter that is no hex digit. All
  // are refused when the context is made, before any data is read.
  for (std::string bad : {std::string(39, 'a'), std::string(41, 'a'), good.substr(0, 39) + "g"}) {
    sha1_ctx_t *s = nullptr;
    LogMark mark;
    EXPECT_EQ(1, sha1_ctx_init(&s, bad.c_str(), mp)) << bad;
    EXPECT_TRUE(mark.has(bad + " is not a sha1 (hex) digest"));
  }
  sha1_ctx_t *s = nullptr;
  // Upper and lower case may be mixed in one digest.
  EXPECT_EQ(0, sha1_ctx_init(&s, "0123456789abcdefABCDEF0123456789abcdefAB", mp));
}

TEST_F(FiltersTest, BlackholeCallbackMustTakeEverything) {
  std::string data = pattern(100000);
  test_write_file(dir + "/in", data);
  observed_t o;
  auto take_all = [](void *d, const char *b, int32_t n) -> int32_t {
    // Appends because the data comes in several pieces; o is new here, so sunk starts empty and
    // ends as the whole file.
    static_cast<observed_t *>(d)->sunk.append(b, static_cast<size_t>(n));
    return n;
  };
  ASSERT_EQ(0, observe(dir + "/in", nullptr, nullptr, false, 0, &o, mp, take_all));
  EXPECT_TRUE(o.sunk == data);

  // One byte short of what was offered counts as a failure, not as a request to be called again
  // with the rest.
  auto take_less = [](void *, const char *, int32_t n) -> int32_t { return n - 1; };
  LogMark mark;
  EXPECT_EQ(1, observe(dir + "/in", nullptr, nullptr, false, 0, &o, mp, take_less));
  // The first piece is a full read of 32768 bytes, so the run stops there.
  EXPECT_TRUE(mark.has("blackhole filter cb failed, wanted 32768 bytes got 32767"));
  EXPECT_EQ("", o.sha1);  // the failure came before any end: nothing reported complete
}

}  // namespace
