// Proxy discovery over substitute settings records: the order of the
// methods, the result forms, the cut at ";", and the script cache.
#include "net/proxy.h"

#include "net/net.h"

#include <cstring>
#include <string>

#include "testlog.h"
#include "testutil.h"

namespace {

// The tests run proxy_guess on settings they build themselves. It reaches the settings and the
// script download through the two function pointers in PROXY_SEAM, which SetUp points at
// seam_settings and seam_fetch. A test fills SETTINGS, calls guess() and checks the return code
// with the URL, then the log or FETCHES. These globals and the script cache outlive a test, so
// SetUp resets them before each one.
sysproxy_t SETTINGS;
int FETCHES = 0;

int seam_settings(sysproxy_t *out, apr_pool_t *) {
  *out = SETTINGS;
  return 0;
}

int seam_fetch(const char **script, size_t *len, const char *, apr_pool_t *) {
  // Static, because *script still points here after the return. The length leaves out the
  // terminating NUL.
  static const char TEXT[] = "function FindProxyForURL(url, host) { return \"DIRECT\"; }";
  FETCHES++;
  *script = TEXT;
  *len = sizeof TEXT - 1;
  return 0;
}

class ProxyTest : public LogFileTest<> {
 protected:
  ProxyTest() : LogFileTest("zelvo-proxytest") {}
  void SetUp() override {
    LogFileTest::SetUp();
    memset(&SETTINGS, 0, sizeof SETTINGS);
    memset(&opts, 0, sizeof opts);
    strcpy(opts.taskbaseurl, "https://{a,b}/api.php?command=");
    PROXY_SEAM = {seam_settings, seam_fetch};
    FETCHES = 0;
    // A script cached by an earlier test would be answered without its log line, and the counts in
    // AutoConfigurationAndItsCache would be off.
    proxy_clear_cache();
  }
  void TearDown() override {
    PROXY_SEAM = {nullptr, nullptr};
    proxy_clear_cache();
    LogFileTest::TearDown();
  }
  // proxy_guess's result and URL ("" for none)
  std::pair<int, std::string> guess() {
    const char *url = nullptr;
    int rc = proxy_guess(&url, &opts, nullptr, nullptr, mp);
    return {rc, url ? url : ""};
  }
  global_options_t opts;
};

sysproxy_entry_t on(const char *host, int port = -1) {
  sysproxy_entry_t e = {1, 1, host, port >= 0, port >= 0 ? port : 0};
  return e;
}

TEST_F(ProxyTest, OrderAndForms) {
  const std::string host98(98, 'h'), host99(99, 'h');
  // Host and port are present, so only the zero enable value can make this entry be passed over.
  sysproxy_entry_t off = {1, 0, "off", 1, 1};
  sysproxy_entry_t noflag = {0, 0, "noflag", 0, 0};
  struct {
    const char *what;
    sysproxy_entry_t http, socks;
    int rc;
    std::string url;
  } cases[] = {
      {"http with port wins over socks", on("host", 3128), on("s", 1080), 0, "http://host:3128"},
      {"http without host: socks without port", on(nullptr), on("s"), 0, "socks://s"},
      {"http disabled", off, on("s", 1080), 0, "socks://s:1080"},
      {"no enable flag counts as disabled", noflag, {}, 2, ""},
      {"cut at the first ;", on("a;b", 8080), {}, 0, "http://a"},
      {"98-byte host", on(host98.c_str()), {}, 0, "http://" + host98},
      {"99-byte host is missing", on(host99.c_str()), {}, 2, ""},
      {"nothing", {}, {}, 2, ""},
  };
  for (auto &c : cases) {
    SETTINGS.http = c.http;
    SETTINGS.socks = c.socks;
    EXPECT_EQ(std::make_pair(c.rc, c.url), guess()) << c.what;
  }
  // pac_enable is zero in every case, so finding no proxy must not start a script download.
  EXPECT_EQ(0, FETCHES);
}

TEST_F(ProxyTest, LookupByType) {
  char out[256];
  SETTINGS.https = on("sec", 443);
  EXPECT_EQ(0, proxy_lookup_by_type(out, "HTTPS", &SETTINGS));
  EXPECT_STREQ("https://sec:443", out);
  EXPECT_EQ(1, proxy_lookup_by_type(out, "ftp", &SETTINGS));
  EXPECT_TRUE(logged("bad proxytype 'ftp'"));
  EXPECT_TRUE(logged("lookup proxytype = 'HTTPS'"));
  // An enabled entry without a host returns 2, whereas the all-zero http entry below is not
  // enabled and returns 1, like an unknown type.
  SETTINGS.socks = on(nullptr, 1);
  EXPECT_EQ(2, proxy_lookup_by_type(out, "socks", &SETTINGS));
  EXPECT_EQ(1, proxy_lookup_by_type(out, "http", &SETTINGS));
}

// Scripts are fetched but never evaluated: no proxy, and a script seen
// before is answered from the cache without a second look.
TEST_F(ProxyTest, AutoConfigurationAndItsCache) {
  SETTINGS.has_pac_enable = SETTINGS.pac_enable = 1;
  SETTINGS.pac_url = "https://wpad.example/proxy.pac";
  EXPECT_EQ(std::make_pair(2, std::string()), guess());
  EXPECT_EQ(1, count(log(), "proxy auto-configuration not supported"));
  EXPECT_EQ(std::make_pair(2, std::string()), guess());
  EXPECT_EQ(1, count(log(), "proxy auto-configuration not supported"));
  // Both guesses download the script; the cache spares only the second look at the same text.
  EXPECT_EQ(2, FETCHES);

  // a different script is looked at again
  char out[64];
  const char other[] = "function FindProxyForURL() { return \"PROXY p:1\"; }";
  EXPECT_EQ(1, proxy_parse_pac(out, sizeof out, other, sizeof other - 1, opts.taskbaseurl));
  EXPECT_EQ(2, count(log(), "proxy auto-configuration not supported"));

  // disabled, or no URL: nothing fetched
  FETCHES = 0;
  SETTINGS.pac_enable = 0;
  EXPECT_EQ(2, guess().first);
  SETTINGS.pac_enable = 1;
  SETTINGS.pac_url = nullptr;
  EXPECT_EQ(2, guess().first);
  EXPECT_EQ(0, FETCHES);
}

// The real fetch refuses a script that is not served over HTTPS.
TEST_F(ProxyTest, ScriptOnlyOverHttps) {
  PROXY_SEAM.fetch = nullptr;
  VERBOSE = VERBOSE_BODIES;
  SETTINGS.has_pac_enable = SETTINGS.pac_enable = 1;
  SETTINGS.pac_url = "http://127.0.0.1:9/proxy.pac";
  EXPECT_EQ(2, guess().first);
  EXPECT_TRUE(logged("downloads are made over HTTPS only"));
  EXPECT_TRUE(logged("fetch proxy auto config url failed"));
}

// libcurl is given SOCKS 5 with names resolved by the proxy.
TEST_F(ProxyTest, SocksSchemeForLibcurl) {
  EXPECT_STREQ("socks5h://s:1080", net_curl_proxy("socks://s:1080", mp));
  EXPECT_STREQ("socks5h://s", net_curl_proxy("SOCKS://s", mp));
  EXPECT_STREQ("http://p:3128", net_curl_proxy("http://p:3128", mp));
  EXPECT_STREQ("socks5://s", net_curl_proxy("socks5://s", mp));
}

TEST_F(ProxyTest, NoTargetUrl) {
  // An empty target URL returns 1, apart from the 2 for no proxy found.
  opts.taskbaseurl[0] = '\0';
  EXPECT_EQ(1, guess().first);
}

}  // namespace
