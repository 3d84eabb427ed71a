// The API layer's own pieces in-process: the JSON text copy, the hex form of
// the proxy, the automatic proxy, the generic caller's guard and the error
// buffer after a transport failure.
#include "net/api.h"

#include <cstring>
#include <string>

#include "tasks/tasks.h"
#include "test_service.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// Where a test checks the log, it takes a LogMark just before the call, so that the check concerns
// the lines of that call.
class ApiTest : public LogFileTest<> {
 protected:
  ApiTest() : LogFileTest("zelvo-apitest") {}
};

TEST_F(ApiTest, JsonToStrFitsOrLeavesTheBufferAlone) {
  cJSON *js = cJSON_Parse(R"(["x"])");
  ASSERT_NE(nullptr, js);
  struct {
    // The length argument works both ways: the buffer's size goes in, and the text length without
    // its terminator comes out, or 0 on refusal. The text ["x"] has 5 characters and needs 6
    // bytes, so 6 just fits and 5 is refused with "want 6 got 5".
    int32_t size;
    int rc;
    int32_t len;
    const char *text;  // the buffer afterwards
  } cases[] = {{6, 0, 5, "[\"x\"]"}, {64, 0, 5, "[\"x\"]"}, {5, 1, 0, "untouched"}, {0, 1, 0, "untouched"}};
  for (auto &c : cases) {
    // The array is 64 bytes whatever size the call is told, and its first text shows whether a
    // refused call wrote to it.
    char buf[64] = "untouched";
    int32_t len = c.size;
    LogMark mark;
    EXPECT_EQ(c.rc, util_json_to_str(js, buf, &len)) << c.size;
    EXPECT_EQ(c.len, len) << c.size;
    EXPECT_STREQ(c.text, buf) << c.size;
    if (c.rc) {
      EXPECT_TRUE(mark.has("buf too small, want 6 got " + std::to_string(c.size))) << mark.since();
    }
  }
  cJSON_Delete(js);
}

TEST_F(ApiTest, HexAndProxyUrls) {
  const char *out = nullptr;
  // A length of -1 means up to the terminator: the 8 characters become 16 hex digits.
  ASSERT_EQ(0, util_tohex(&out, "http://p", -1, 0, mp));
  EXPECT_STREQ("687474703a2f2f70", out);
  // The length must be given here, as the first byte is zero. The flag 1 puts the byte count and a
  // colon in front of the digits.
  ASSERT_EQ(0, util_tohex(&out, "\x00\xff", 2, 1, mp));
  EXPECT_STREQ("2:00ff", out);
  ASSERT_EQ(0, util_tohex(&out, "", 0, 0, mp));
  EXPECT_STREQ("", out);

  struct {
    // An empty type means no proxy, and an empty port leaves out the colon. Credentials appear
    // only when user and password are both set, so the rows with just one of them show neither.
    // Reserved characters are percent-encoded, a@b:c becoming a%40b%3Ac, so that they cannot be
    // read as the URL's own separators.
    const char *type, *host, *port, *user, *pass;
    const char *url;  // nullptr: no proxy
  } cases[] = {
      {"", "p", "1", "u", "w", nullptr},
      {"http", "p", "", "u", "", "http://p"},
      {"http", "p", "8080", "", "w", "http://p:8080"},
      {"socks5", "h", "1080", "a@b:c", "p/w", "socks5://a%40b%3Ac:p%2Fw@h:1080"},
  };
  for (auto &c : cases) {
    const char *url = "unset";
    EXPECT_EQ(0, util_proxy_url(&url, c.type, c.host, c.port, c.user, c.pass, nullptr, mp)) << c.type;
    if (c.url) {
      EXPECT_STREQ(c.url, url);
    } else {
      EXPECT_EQ(nullptr, url);
    }
  }

  // "auto" takes what the last discovery left in the status memory
  tasks_status_t *saved = SHM_STATUS;
  // Zeroed, so the automatic proxy starts out empty: the call below must give null and not fall
  // back on the host "ignored". The three spellings of "auto" show that its case does not matter.
  auto *status = static_cast<tasks_status_t *>(apr_pcalloc(mp, sizeof(tasks_status_t)));
  SHM_STATUS = status;
  const char *url = "unset";
  EXPECT_EQ(0, util_proxy_url(&url, "Auto", "ignored", "", "", "", nullptr, mp));
  EXPECT_EQ(nullptr, url);
  memset(status->autoproxyurl, 'x', sizeof status->autoproxyurl);  // not terminated: refused, never cut
  EXPECT_EQ(0, util_proxy_url(&url, "AUTO", "", "", "", "", nullptr, mp));
  EXPECT_EQ(nullptr, url);
  // The copy writes 20 characters and a terminator over the x bytes, which makes the field a valid
  // string again although its tail is still filled.
  strcpy(status->autoproxyurl, "http://10.0.0.1:3128");
  EXPECT_EQ(0, util_proxy_url(&url, "auto", "", "", "", "", nullptr, mp));
  EXPECT_STREQ("http://10.0.0.1:3128", url);
  // The substitute lives in the test's pool and would dangle once that pool is gone.
  SHM_STATUS = saved;

  const char *guess = "unset";
  EXPECT_EQ(2, util_guess_proxy(&guess, 0, 0, 0, mp));
  EXPECT_EQ(nullptr, guess);
}

TEST_F(ApiTest, GenericCallerRefusesBeforeInit) {
  // A precondition: the refusal can be seen only while nothing in this process has initialized the
  // API.
  ASSERT_EQ(0, API_IS_INIT);
  TestService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  svc.export_env();
  cJSON *out = reinterpret_cast<cJSON *>(1);
  LogMark mark;
  EXPECT_EQ(1, api_call("health", &out, nullptr, 0, mp));
  EXPECT_TRUE(mark.has("API has not been initialized")) << mark.since();
  EXPECT_FALSE(mark.has("net_post")) << mark.since();
  std::string log;
  // The service's own request log has the last word: an empty list shows that no request reached
  // it, whatever the local log says.
  EXPECT_EQ(200, svc.admin("GET", "/_admin/log", "", &log));
  EXPECT_NE(std::string::npos, log.find("\"lines\":[]")) << log;
}

// Nothing listens on port 1 of the loopback: every call is a transport failure.
TEST_F(ApiTest, TransportFailureFillsOnlyALargeEnoughErrorBuffer) {
  const char *url = "https://127.0.0.1:1/api.php?command=health&conntimeout=2&datatimeout=2";
  cJSON *in = cJSON_CreateObject();
  // The limit is on the stated size, not on the text: "networkfail" has 11 characters and would
  // fit in 20 bytes, yet only a size above 20 gets it. At 20 the buffer still becomes an empty
  // string instead of keeping its z bytes. Both sizes lie within the 32-byte array.
  for (int32_t size : {20, 21}) {
    char errbuf[32];
    memset(errbuf, 'z', sizeof errbuf);
    cJSON *out = reinterpret_cast<cJSON *>(1);
    EXPECT_EQ(1, util_callapi_json(nullptr, nullptr, url, in, &out, 0, errbuf, size, nullptr, nullptr, mp));
    EXPECT_EQ(nullptr, out);
    EXPECT_STREQ(size > 20 ? "networkfail" : "", errbuf) << size;
  }
  // the request object stays the caller's, unchanged
  EXPECT_EQ(nullptr, in->child);
  cJSON_Delete(in);
}

// The reply convention: "success" 1 passes; any other integer fails with the
// service's error code in the error word; a number that is no 32-bit
// integer is a malformed reply (a cast of it would be undefined).
TEST_F(ApiTest, ReplyConventionComparesAsNumbers) {
  // A missing "success" passes, while the string "1" fails because it is not a number. The code
  // 4294967297 is 2^32 + 1 and would wrap to 1 in 32 bits, so it has to be refused by range. Of
  // the failing rows only the code 7 reaches the error word; -3 leaves it at 0.
  struct {
    const char *body;
    int rc;
    uint32_t errword;
    const char *logged;
  } cases[] = {
      {R"({"success":1,"x":2})", 0, 0, nullptr},
      {R"({"x":2})", 0, 0, nullptr},
      {R"({"success":1.0})", 0, 0, nullptr},
      {R"({"success":0,"error_code":7})", 1, log_errword(LOG_ERRCLASS_NET, LOG_ERRSUB_API, 7), "got error code 7"},
      {R"({"success":0,"error_code":-3})", 1, 0, "(success!=1)"},
      {R"({"success":"1"})", 1, 0, "(success!=1)"},
      {R"({"success":1e300})", 1, 0, "malformed reply from `cmd`: success is not an integer"},
      {R"({"success":-3e9})", 1, 0, "malformed reply from `cmd`: success is not an integer"},
      {R"({"success":1.5})", 1, 0, "malformed reply from `cmd`: success is not an integer"},
      {R"({"success":0,"error_code":1e300})", 1, 0, "malformed reply from `cmd`: error_code is not an integer"},
      {R"({"success":0,"error_code":-3e9})", 1, 0, "malformed reply from `cmd`: error_code is not an integer"},
      {R"({"success":0,"error_code":2.5})", 1, 0, "malformed reply from `cmd`: error_code is not an integer"},
      {R"({"success":0,"error_code":4294967297})", 1, 0, "malformed reply from `cmd`: error_code is not an integer"},
      {"{\"success\":1", 1, 0, "parse failed at"},
  };
  for (auto &c : cases) {
    // Cleared for each row, or the 7 of one row would still stand in the next, which expects 0.
    LOG_ERRNO = 0;
    // A non-null value that is no object: a failed call must replace it with null, or the caller
    // would be left with a pointer it cannot use.
    cJSON *out = reinterpret_cast<cJSON *>(1);
    LogMark mark;
    EXPECT_EQ(c.rc, api_read_reply(&out, c.body, nullptr, 0, "cmd", mp)) << c.body;
    EXPECT_EQ(c.errword, LOG_ERRNO) << c.body;
    if (c.rc) {
      EXPECT_EQ(nullptr, out) << c.body;
      EXPECT_TRUE(mark.has(c.logged)) << c.body << mark.since();
    } else {
      ASSERT_NE(nullptr, out) << c.body;
      cJSON_Delete(out);
    }
  }
  char errbuf[64];
  cJSON *out = nullptr;
  // The "errors" value is copied to the buffer as JSON text, brackets and quotes included.
  EXPECT_EQ(1, api_read_reply(&out, R"({"success":0,"errors":["bad"]})", errbuf, sizeof errbuf, "cmd", mp));
  EXPECT_STREQ(R"(["bad"])", errbuf);
}

}  // namespace
