/*
 * Checks the log module: the form of a line, cutting and blurring of messages, the ring of recent
 * lines, rotation, the tee file, packed error words and the guard macros. Most tests log in this
 * process and read the result back from the one shared log file. The tests of standard error and
 * of the log directory run a probe program instead, since both depend on how a fresh process sets
 * up its log. Globals such as OPT, LOG_MAXSIZE and VERBOSE outlive a test, so each test that
 * changes one puts it back.
 */
#include "base/log.h"

#include <apr_file_info.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config/opt.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// One log file for the whole process (the module is set up once), emptied
// before every test.
class LogTest : public LogFileTest<::testing::Test> {
 protected:
  // The name given here sets this process's log file apart from those of other test programs.
  LogTest() : LogFileTest("zelvo-logtest") {}
  void SetUp() override {
    // With no options, messages are written unblurred, whatever an earlier test left in OPT.
    OPT = nullptr;
    LogFileTest::SetUp();
  }
  // The last line of the log file, without its newline.
  static std::string last_line() {
    // Relies on the text ending in a newline, and searches for the one before it. For "a\nbc\n"
    // end is 4 and start is 1, so two characters from index 2 are returned: "bc". With a single
    // line there is no earlier newline and the result starts at 0.
    std::string text = log();
    if (text.empty()) return "";
    size_t end = text.size() - 1;
    size_t start = text.rfind('\n', end - 1);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1));
  }
};

TEST_F(LogTest, LineHasCtimeSourceAndMessage) {
  log_write("/some/dir/engine_mod.cpp", 42, "hello %s", "world");
  std::string line = last_line();
  // The 24 characters of the time and one blank come first. ASSERT, because the indexing and
  // substr below need at least that much text.
  ASSERT_GT(line.size(), 25u);
  // "Sun Dec 13 19:18:14 2026" then a blank
  EXPECT_EQ(' ', line[3]);
  EXPECT_EQ(':', line[13]);
  EXPECT_EQ(' ', line[24]);
  // Only the last component of the source path is kept.
  EXPECT_EQ("engine_mod.cpp(42): hello world", line.substr(25));
}

TEST_F(LogTest, FileIsPrivate) {
  struct stat st;
  LOG("x");
  ASSERT_EQ(0, stat(logfile().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(LogTest, BackslashSourceNameAndErrorTexts) {
  log_write("C:\\src\\win.cpp", 7, "m");
  // A backslash counts as a path separator here too, whatever the platform.
  EXPECT_EQ("win.cpp(7): m", last_line().substr(25));
  log_write_w_aprerr("a/b.cpp", 1, APR_ENOENT, "(%s) failed", "call");
  EXPECT_EQ("b.cpp(1): (call) failed: No such file or directory", last_line().substr(25));
  // Set right before the call, since the text is taken from errno and any library call between
  // could change it.
  errno = EACCES;
  log_write_w_errstr("b.cpp", 2, "x");
  EXPECT_EQ("b.cpp(2): x: Permission denied", last_line().substr(25));
}

TEST_F(LogTest, LongMessagesAreCut) {
  // len is the length of the message, kept the number of its characters that survive, and dots
  // tells whether " ..." follows. 8182 characters pass whole; 8183 become 8173 plus the 4 of the
  // mark, 8177 in all; 9000 keep 8181.
  struct Case {
    size_t len;
    size_t kept;
    bool dots;
  } cases[] = {{8182, 8182, false}, {8183, 8173, true}, {9000, 8181, true}};
  for (const Case &c : cases) {
    std::string msg(c.len, 'a');
    LOG("%s", msg.c_str());
    std::string line = last_line();
    // Skips the time and the source position, leaving the message alone.
    std::string body = line.substr(line.find("): ") + 3);
    // compare shapes, not thousands of bytes
    EXPECT_EQ(c.kept + (c.dots ? 4 : 0), body.size()) << c.len;
    // The first character that is not an a marks the cut; when there is none, the whole body
    // counts as kept.
    EXPECT_EQ(c.kept, body.find_first_not_of('a') == std::string::npos ? body.size() : body.find_first_not_of('a'))
        << c.len;
    EXPECT_EQ(c.dots, body.size() >= 4 && body.compare(body.size() - 4, 4, " ...") == 0) << c.len;
  }
}

TEST_F(LogTest, BlurQuotedSpansOnlyWhenOptionSet) {
  global_options_t opts{};
  LOG("file `/Users/anna/Documents/tax.pdf` done");
  EXPECT_NE(std::string::npos, last_line().find("`/Users/anna/Documents/tax.pdf` done"));
  // Having options is not enough: blurlogs is still 0, so the path stays readable.
  OPT = &opts;
  LOG("file `/Users/anna/Documents/tax.pdf` done");
  EXPECT_NE(std::string::npos, last_line().find("`/Users/anna/Documents/tax.pdf` done"));
  opts.blurlogs = 1;
  // In Documents the fourth to sixth letters become x, giving Docxxxnts, while the extension
  // stays. Digits become d, so 2019A turns into dd19A. The second span has no closing quote and is
  // blurred all the same.
  LOG("file `/Users/anna/Documents/tax.pdf` done `Photos-2019A");
  EXPECT_NE(std::string::npos, last_line().find("`/Users/anna/Docxxxnts/xxx.pdf` done `Phoxxx-dd19A"));
  // opts lives on this function's stack, so OPT must not keep pointing at it after the test.
  OPT = nullptr;
}

TEST_F(LogTest, RecentRingHoldsLinesWithoutTimeAndUnshowableBytes) {
  char buf[4096];
  // With the line after the loop, 21 lines go in. "ring 6" to "ring 19" and that last line remain,
  // which makes 15.
  for (int i = 0; i < 20; i++) LOG("ring %d", i);
  LOG("caf\xc3\xa9");
  log_fetch_recent(buf, sizeof buf);
  std::string text(buf);
  // The newline in the pattern matters: without it, "ring 5" would also match a line such as "ring
  // 50".
  EXPECT_EQ(std::string::npos, text.find("ring 5\n"));  // pushed out
  EXPECT_NE(std::string::npos, text.find("ring 6\n"));
  // The accented letter is two bytes in UTF-8, and each becomes a dot.
  EXPECT_NE(std::string::npos, text.find("caf..\n"));
  EXPECT_LT(text.find("ring 6\n"), text.find("ring 19\n"));  // oldest first
  EXPECT_EQ(0, strncmp(buf, "log_test.cpp(", 13));
  // the file keeps the bytes
  EXPECT_NE(std::string::npos, last_line().find("caf\xc3\xa9"));
  char one[1];
  // A buffer of one byte has room for the terminator only.
  log_fetch_recent(one, 1);
  EXPECT_EQ('\0', one[0]);
}

TEST_F(LogTest, RotationKeepsNineGenerations) {
  int saved = LOG_MAXSIZE;
  // A line here takes about 88 bytes, so the third one passes 200 and triggers a rotation. 200
  // lines make some 66 rotations, far more than the nine generations kept.
  LOG_MAXSIZE = 200;
  for (int i = 0; i < 200; i++) LOG("rotation line %03d with some padding to grow", i);
  // Restored before the checks, because the limit applies to the whole process.
  LOG_MAXSIZE = saved;
  for (int n = 1; n <= 9; n++) {
    std::string gen = logfile() + "." + std::to_string(n);
    EXPECT_EQ(0, access(gen.c_str(), F_OK)) << gen;
  }
  EXPECT_NE(0, access((logfile() + ".10").c_str(), F_OK));
  // the line that crossed the limit ends the generation it was written to
  std::string g1 = test_read_file(logfile() + ".1");
  EXPECT_GT(g1.size(), 200u);
  EXPECT_NE(std::string::npos, g1.find("rotation line 19"));
}

TEST_F(LogTest, TeeCopiesLinesAndSurvivesRotation) {
  std::string tee = test_tmpdir("tee") + "/tee.log";
  EXPECT_EQ(0, log_tee(tee.c_str()));
  EXPECT_STREQ(tee.c_str(), log_tee_filename());
  LOG("to tee 1");
  // Rotation moves the main log file away; the tee must go on in the same file.
  log_rotate();
  LOG("to tee 2");
  // Null ends the copying and clears the file name.
  EXPECT_EQ(0, log_tee(nullptr));
  EXPECT_EQ(nullptr, log_tee_filename());
  LOG("not in tee");
  std::string text = test_read_file(tee);
  EXPECT_NE(std::string::npos, text.find("to tee 1"));
  EXPECT_NE(std::string::npos, text.find("to tee 2"));
  EXPECT_EQ(std::string::npos, text.find("not in tee"));
}

TEST(LogErrcode, Packing) {
  log_set_errcode(1, 2, 403);
  // The class takes the top 3 bits, the subclass the next 5 and the code the low 24: 1 << 29 is
  // 0x20000000, 2 << 24 is 0x02000000 and 403 is 0x193.
  EXPECT_EQ(0x22000193u, log_get_errcode());
  log_set_errcode(2, 2, 5);
  EXPECT_EQ(0x42000005u, log_get_errcode());
  // The largest class and subclass, with a code of 25 bits that is cut to 24.
  log_set_errcode(7, 31, 0x1ffffff);
  EXPECT_EQ(0xffffffffu, log_get_errcode());
  log_set_errcode(0, 0, 0);
  EXPECT_EQ(0u, log_get_errcode());
}

// The names stand for the words other programs and layers already read.
TEST(LogErrcode, NamedValuesAreTheKnownWords) {
  struct {
    const char *what;
    int errclass, subclass, code;
    uint32_t word;
  } cases[] = {
      {"transport: operation timed out", LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, 28, 0x2100001cu},
      {"transport: cancelled by the caller", LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, 42, 0x2100002au},
      {"link refused", LOG_ERRCLASS_NET, LOG_ERRSUB_HTTP, 403, 0x22000193u},
      {"API error code", LOG_ERRCLASS_NET, LOG_ERRSUB_API, 7, 0x23000007u},
      {"API error code above 24 bits", LOG_ERRCLASS_NET, LOG_ERRSUB_API, 0x1234567, 0x23234567u},
      {"authentication tag", LOG_ERRCLASS_CRYPTO, LOG_ERRSUB_AUTH, LOG_ERRCODE_AUTH_TAG, 0x42000005u},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    // log_errword only computes the word, while log_set_errcode stores it; both must pack alike.
    EXPECT_EQ(c.word, log_errword(c.errclass, c.subclass, c.code));
    log_set_errcode(c.errclass, c.subclass, c.code);
    EXPECT_EQ(c.word, log_get_errcode());
  }
  EXPECT_EQ(0x42000005u, LOG_ERRNO_AUTH_TAG);
  static_assert(LOG_ERRNO_AUTH_TAG == 0x42000005u, "a constant expression");
  // Leaves no stale error word for later tests.
  log_set_errcode(0, 0, 0);
}

// The guarded forms: the failure messages and the jump to the common exit.
static int guarded_rc(int value, int *reached) {
  // Declared before the guard, because C++ does not let a goto jump over an initialized variable.
  // It stays 1 unless every guard passes.
  int rv = 1;
  // The macro logs its argument as written, so renaming this parameter changes the message that
  // the test below expects.
  CHECK_RC(value);
  *reached = 1;
  rv = 0;
exit:
  return rv;
}
static int guarded_ptr(const char *p) {
  int rv = 1;
  CHECK_PTR(p);
  rv = 0;
exit:
  return rv;
}
static int guarded_apr(apr_status_t st) {
  int rv = 1;
  CHECK_APR(st);
  rv = 0;
exit:
  return rv;
}
static int guarded_sys(int r) {
  int rv = 1;
  // Gives CHECK_SYS a known error to report, since no system call is made here.
  errno = ENOENT;
  CHECK_SYS(r);
  rv = 0;
exit:
  return rv;
}

TEST_F(LogTest, GuardsLogTheCallText) {
  int reached = 0;
  EXPECT_EQ(0, guarded_rc(0, &reached));
  EXPECT_EQ(1, reached);
  reached = 0;
  EXPECT_EQ(1, guarded_rc(0x2a, &reached));
  EXPECT_EQ(0, reached);
  EXPECT_NE(std::string::npos, last_line().find("): value failed (0x2a)"));
  EXPECT_EQ(1, guarded_ptr(nullptr));
  EXPECT_NE(std::string::npos, last_line().find("): p returned NULL"));
  EXPECT_EQ(1, guarded_apr(APR_ENOENT));
  EXPECT_NE(std::string::npos, last_line().find("): (st) failed: No such file or directory"));
  EXPECT_EQ(1, guarded_sys(-1));
  EXPECT_NE(std::string::npos, last_line().find("): (r) failed, ret=-1: No such file or directory"));
  // At this level even a call that succeeds is logged, with "run>" before its text.
  VERBOSE = VERBOSE_TRACE;
  guarded_rc(0, &reached);
  VERBOSE = 0;
  EXPECT_NE(std::string::npos, last_line().find("): run> value"));
}

// A log directory under /tmp keeps lines on standard error only.
TEST(LogTmpDir, NoFileUnderTmp) {
  std::string out;
  std::string dir = "/tmp/zelvo-logtest-" + std::to_string(getpid());
  // 2>&1 brings standard error into the captured output, where the line is looked for.
  int rc = test_run("ZELVO_LOG_DIR=" + dir + " '" + test_probe() + "' log 'only on stderr' 2>&1", &out);
  EXPECT_EQ(0, rc);
  EXPECT_NE(std::string::npos, out.find("probe_log.cpp("));
  EXPECT_NE(std::string::npos, out.find("only on stderr\n"));
  EXPECT_NE(0, access((dir + "/zelvo-probe.log").c_str(), F_OK));
  test_run("rm -rf " + dir);
}

// Standard error carries the file's time stamp, then the program and its
// process id; the file's own lines keep their form.
TEST(LogStderr, StampProgramAndProcess) {
  std::string out, pid;
  const std::string dir = test_tmpdir("logstderr");
  // The order of the redirections matters: standard error first goes to the captured output, and
  // only then is standard output discarded. The other way round, both would be lost.
  int rc = test_run("ZELVO_LOG_DIR='" + dir + "' '" + test_probe() + "' log 'first line' 'second line' 2>&1 >/dev/null",
                    &out);
  ASSERT_EQ(0, rc) << out;
  const std::string file = test_read_file(dir + "/zelvo-probe.log");
  // The groups are time stamp, process id and message. ctime pads a one-digit day with a blank,
  // hence the [ \d] before the second digit.
  const std::regex err_line(R"(^(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}) zelvo-probe\[(\d+)\] probe_log\.cpp\(\d+\): (.*)$)");
  const std::regex file_line(R"(^(\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}) probe_log\.cpp\(\d+\): (.*)$)");
  std::vector<std::string> err_stamps, file_stamps, err_texts, file_texts, pids;
  std::istringstream e(out), f(file);
  for (std::string line; std::getline(e, line);) {
    std::smatch m;
    // Lines of another form are passed over, but the comparisons below still demand exactly the
    // two messages.
    if (!std::regex_match(line, m, err_line)) continue;
    err_stamps.push_back(m[1]);
    pids.push_back(m[2]);
    err_texts.push_back(m[3]);
  }
  for (std::string line; std::getline(f, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, file_line)) continue;
    file_stamps.push_back(m[1]);
    file_texts.push_back(m[2]);
  }
  EXPECT_EQ((std::vector<std::string>{"first line", "second line"}), err_texts) << out;
  EXPECT_EQ(file_texts, err_texts) << file;
  // Equal stamps need one reading of the clock per line; with two, the second could change in
  // between.
  EXPECT_EQ(file_stamps, err_stamps);
  // ASSERT, because the next lines index into pids.
  ASSERT_EQ(2u, pids.size());
  EXPECT_EQ(pids[0], pids[1]);
  EXPECT_GT(std::stol(pids[0]), 0);
}

}  // namespace
