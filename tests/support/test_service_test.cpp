// The C++ helper that starts the service emulator for engine tests and
// benchmarks, and the fixture accounts it hands to the engine.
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
#include <cstring>
#include <memory>
#include <utility>

#include "config/util_cfgdir.h"
#include "service_engine.h"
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

// What of a fixture account goes into an options record: only the parts
// asked for, the rest left as it was (the put tests keep their own device
// id, for one); a second account of the same address is refused.
TEST(ServiceAccount, OnlyThePartsAskedForReachTheOptions) {
  TestService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  json_ptr acct = service_account(svc, "parts@example.org");
  ASSERT_NE(nullptr, acct);
  EXPECT_EQ(nullptr, service_account(svc, "parts@example.org"));

  struct {
    int what;
    bool keys, ids, roots;
  } cases[] = {
      {ACCOUNT_KEYS, true, false, false},
      {ACCOUNT_IDS, false, true, false},
      {ACCOUNT_ROOTS, false, false, true},
      {ACCOUNT_KEYS | ACCOUNT_ROOTS, true, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    global_options_t o{};
    for (char *field : {o.privkey, o.metakey, o.pubkey, o.devicesig}) strcpy(field, "unset");
    o.userid = o.deviceid = o.rootsyncid = o.websyncid = 7;
    service_account_options(acct.get(), c.what, &o);

    const std::pair<const char *, const char *> keys[] = {{o.privkey, "priv_key"},
                                                          {o.metakey, "meta_key"},
                                                          {o.pubkey, "pub_key"},
                                                          {o.devicesig, "device_sig_b64"}};
    for (const auto &[field, name] : keys) {
      EXPECT_EQ(c.keys ? json_str(acct.get(), name) : "unset", field) << name;
      EXPECT_NE("", json_str(acct.get(), name)) << name;
    }
    const std::pair<int64_t, const char *> ids[] = {{o.userid, "user_id"}, {o.deviceid, "device_id"}};
    for (const auto &[field, name] : ids) EXPECT_EQ(c.ids ? json_int(acct.get(), name) : 7, field) << name;
    const std::pair<int64_t, const char *> roots[] = {{o.rootsyncid, "sync_id"}, {o.websyncid, "web_sync_id"}};
    for (const auto &[field, name] : roots) EXPECT_EQ(c.roots ? json_int(acct.get(), name) : 7, field) << name;
  }
}
