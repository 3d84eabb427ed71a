// The C++ helper that starts the service emulator for engine tests and
// benchmarks.
#include "test_service.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "config/util_cfgdir.h"
#include "testutil.h"

namespace {

// A GET through libcurl that trusts only the given CA file.
std::string https_get(const std::string &url, const char *cainfo, long *status) {
  std::string body;
  CURL *curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, cainfo);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char *d, size_t s, size_t n, void *out) {
    static_cast<std::string *>(out)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  *status = curl_easy_perform(curl) == CURLE_OK ? 0 : -1;
  if (*status == 0) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
  curl_easy_cleanup(curl);
  return body;
}

}  // namespace

TEST(TestService, StartsServesAndStops) {
  TestService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  for (const char *label : {"api1", "api2", "xfer1", "xfer4", "emerg", "untrusted", "wronghost", "admin"}) {
    EXPECT_GT(svc.port(label), 0) << label;
  }
  EXPECT_EQ(0, svc.port("api3"));
  EXPECT_EQ("http://127.0.0.1:" + std::to_string(svc.port("admin")), svc.admin_url());

  // An admin round trip.
  std::string body;
  ASSERT_EQ(200, svc.admin("POST", "/_admin/fixture/account", R"({"email":"cpp@example.org"})", &body));
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> acct(cJSON_Parse(body.c_str()), cJSON_Delete);
  ASSERT_NE(nullptr, acct) << body;
  EXPECT_EQ(1, cJSON_GetObjectItem(acct.get(), "success")->valueint);
  EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(acct.get(), "internalkey_name")));
  EXPECT_EQ(404, svc.admin("GET", "/_admin/no-such-endpoint"));

  // The exported settings reach a program started afterwards and the
  // engine's CA bundle trusts the emulator.
  svc.export_env();
  std::string out;
  EXPECT_EQ(0, test_run("'" + test_probe() + "' opt-get taskbaseurl 2>/dev/null", &out));
  std::string brace = "https://{127.0.0.1:" + std::to_string(svc.port("api1")) + ",127.0.0.1:" +
                      std::to_string(svc.port("api2")) + "}/api.php?command=";
  EXPECT_EQ(brace + "\n", out);
  EXPECT_EQ(svc.ca(), getenv("ZELVO_CAINFO"));
  long status = 0;
  std::string isup = https_get("https://127.0.0.1:" + std::to_string(svc.port("api1")) + "/isup?command=testtask",
                               DEFAULT_CAINFO, &status);
  EXPECT_EQ(200, status);
  EXPECT_EQ("zelvo-isup-marker\n", isup);

  pid_t pid = svc.pid();
  svc.stop();
  EXPECT_EQ(-1, kill(pid, 0));
  EXPECT_EQ(ESRCH, errno);
  for (const auto &kv : svc.env()) unsetenv(kv.first.c_str());
  unsetenv("ZELVO_CAINFO");
  DEFAULT_CAINFO[0] = '\0';
}

TEST(TestService, LeavesWhenItsParentEnds) {
  pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    pause();
    _exit(0);
  }
  TestServiceOptions options;
  options.parent_pid = parent;
  TestService svc(options);
  ASSERT_TRUE(svc.ok()) << svc.error();
  EXPECT_FALSE(svc.wait_exit(0));
  kill(parent, SIGKILL);
  waitpid(parent, nullptr, 0);  // reaped: a zombie would still count as alive
  EXPECT_TRUE(svc.wait_exit(60000));
}
