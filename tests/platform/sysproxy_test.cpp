// The Linux sources of the proxy settings: the environment, and the
// desktop's settings through GIO on the in-memory settings back-end, so that
// no setting of the user leaks in.
#include "sysproxy.h"

#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include "net/proxy.h"
#include "testutil.h"

namespace {

// SetUp, TearDown and the loop of the Environment test clear this whole list, so a case sees just
// the variables it sets itself. A variable that the settings code reads but that is absent here
// would let the developer's own proxy into the results.
const char *const VARS[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};

class SysproxyTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    for (const char *v : VARS) unsetenv(v);
    // before the first use of GIO in this process
    setenv("GSETTINGS_BACKEND", "memory", 1);
  }
  void TearDown() override {
    for (const char *v : VARS) unsetenv(v);
    PoolTest::TearDown();
  }
  // The guess over the real settings source.
  std::string guess(int *rc) {
    // Apart from the base URL the options stay zero, so the answer rests on the environment and
    // the desktop. A null url becomes "none", because a std::string must not be built from a null
    // pointer.
    global_options_t opts = {};
    strcpy(opts.taskbaseurl, "https://example.org/api.php?command=");
    const char *url = nullptr;
    *rc = proxy_guess(&url, &opts, nullptr, nullptr, mp);
    return url ? url : "none";
  }
  // g_settings_new aborts the process when its schema is not installed, so the desktop test asks
  // here first. The lookup returns a reference, which is dropped at once; afterwards the pointer
  // is merely compared with null.
  static bool has_schema() {
    GSettingsSchemaSource *src = g_settings_schema_source_get_default();
    GSettingsSchema *s = src ? g_settings_schema_source_lookup(src, "org.gnome.system.proxy", TRUE) : nullptr;
    if (s) g_settings_schema_unref(s);
    return s != nullptr;
  }
};

TEST_F(SysproxyTest, Environment) {
  struct {
    std::vector<std::pair<const char *, const char *>> env;
    int rc;
    std::string url;
  } cases[] = {
      {{{"https_proxy", "http://p:3128"}}, 0, "http://p:3128"},
      {{{"HTTPS_PROXY", "http://user:pw@p:3128"}}, 0, "http://p:3128"},
      {{{"http_proxy", "q:8080"}}, 0, "http://q:8080"},
      {{{"https_proxy", "http://p:1"}, {"http_proxy", "http://q:2"}}, 0, "http://p:1"},
      {{{"all_proxy", "socks5://s:1080"}}, 0, "socks://s:1080"},
      {{{"all_proxy", "http://notsocks:1"}, {"https_proxy", ""}}, -1, ""},
  };
  for (auto &c : cases) {
    // Without this the variables of the row before would stay set: the https_proxy of the fourth
    // row would still win in the fifth, which sets all_proxy alone.
    for (const char *v : VARS) unsetenv(v);
    for (auto &kv : c.env) setenv(kv.first, kv.second, 1);
    sysproxy_t s = {};
    int found = sysproxy_from_env(&s, mp);
    // A negative rc marks a row in which the environment gives no proxy. It stops here, since
    // guess() would go on to the desktop's settings.
    if (c.rc < 0) {
      EXPECT_EQ(0, found) << c.env[0].second;
      continue;
    }
    int rc = 0;
    EXPECT_EQ(c.url, guess(&rc)) << c.env[0].second;
    EXPECT_EQ(c.rc, rc);
  }
}

TEST_F(SysproxyTest, DesktopSettings) {
  if (!has_schema()) GTEST_SKIP() << "the schema org.gnome.system.proxy is not installed";
  GSettings *root = g_settings_new("org.gnome.system.proxy");
  GSettings *http = g_settings_get_child(root, "http");
  GSettings *socks = g_settings_get_child(root, "socks");
  int rc = 0;
  EXPECT_EQ("none", guess(&rc));  // the defaults: mode "none"
  EXPECT_EQ(2, rc);

  g_settings_set_string(root, "mode", "manual");
  g_settings_set_string(http, "host", "desk");
  g_settings_set_int(http, "port", 3128);
  g_settings_set_string(socks, "host", "sock");
  EXPECT_EQ("http://desk:3128", guess(&rc));
  g_settings_set_string(http, "host", "");
  EXPECT_EQ("socks://sock", guess(&rc));

  // the environment comes first
  setenv("https_proxy", "http://env:1", 1);
  EXPECT_EQ("http://env:1", guess(&rc));
  unsetenv("https_proxy");

  g_settings_set_string(root, "mode", "auto");
  g_settings_set_string(root, "autoconfig-url", "http://127.0.0.1:9/wpad.dat");
  sysproxy_t s = {};
  EXPECT_EQ(1, sysproxy_from_desktop(&s, mp));
  EXPECT_EQ(1, s.pac_enable);
  EXPECT_STREQ("http://127.0.0.1:9/wpad.dat", s.pac_url);
  EXPECT_EQ(0, s.http.enable);
  EXPECT_EQ("none", guess(&rc));
  EXPECT_EQ(2, rc);
  g_object_unref(socks);
  g_object_unref(http);
  g_object_unref(root);
}

}  // namespace
