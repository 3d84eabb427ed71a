// The HTTP transport: pattern expansion and ordering in-process, and the wire
// behaviour (back-off, watchdog, failover, reply limits, headers, failure
// counters, certificate checks, the network test) against the service
// emulator's faults.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <numeric>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "config/util_cfgdir.h"
#include "init.h"
#include "net/net.h"
#include "tasks/tasks.h"
#include "service_fixture.h"
#include "testutil.h"

namespace {

// ---- helpers without the service ----

std::vector<std::string> expand(const std::string &pattern, int *rc = nullptr, int32_t *conn = nullptr,
                                int32_t *data = nullptr, int32_t *poll = nullptr, const char **proxy = nullptr,
                                apr_pool_t *mp = nullptr) {
  apr_pool_t *own = nullptr;
  if (!mp) apr_pool_create(&own, nullptr);
  const char *urls[NET_MAX_ALTERNATIVES + 1];
  int r = net_parse_url(urls, conn, data, poll, proxy, pattern.c_str(), mp ? mp : own);
  if (rc) *rc = r;
  std::vector<std::string> out;
  for (int i = 0; r == 0 && urls[i]; i++) out.push_back(urls[i]);
  if (own) apr_pool_destroy(own);
  return out;
}

std::set<std::string> as_set(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }

// The statistics table outside a started engine.
void ensure_stats_table() {
  static apr_pool_t *root = nullptr;
  if (NET_STATS_HASH) return;
  apr_pool_create(&root, nullptr);
  ASSERT_EQ(0, net_global_init(root));
}

void clear_stats_table() {
  apr_thread_mutex_lock(NET_STATS_MUTEX);
  apr_hash_clear(NET_STATS_HASH);
  apr_thread_mutex_unlock(NET_STATS_MUTEX);
}

unsigned stats_records() {
  apr_thread_mutex_lock(NET_STATS_MUTEX);
  unsigned n = apr_hash_count(NET_STATS_HASH);
  apr_thread_mutex_unlock(NET_STATS_MUTEX);
  return n;
}

// ---- the fake clock of the back-off and watchdog seam ----

// Time runs at `speed` times the real rate plus everything slept; a sleep
// costs nothing. Consecutive one-second steps of the back-off loop form one
// wait; any clock read in between (a transfer, a new request) starts the
// next one.
struct FakeClock {
  static inline apr_time_t t0 = 0, slept = 0;
  static inline double speed = 1;
  static inline bool read_since_sleep = true;
  static inline std::vector<int> waits;

  static apr_time_t now() {
    read_since_sleep = true;
    apr_time_t real = apr_time_now();
    return t0 + static_cast<apr_time_t>(static_cast<double>(real - t0) * speed) + slept;
  }
  static void sleep(apr_interval_time_t t) {
    if (read_since_sleep || waits.empty()) waits.push_back(0);
    read_since_sleep = false;
    waits.back() += static_cast<int>(t / APR_USEC_PER_SEC);
    slept += t;
  }
  static void install(double s = 1) {
    t0 = apr_time_now();
    slept = 0;
    speed = s;
    read_since_sleep = true;
    waits.clear();
    NET_SEAM.now = now;
    NET_SEAM.sleep = sleep;
  }
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Patterns, in-process

TEST(NetPattern, ExpandsAlternativesAndParameters) {
  ensure_stats_table();
  std::string ten = "https://{h1,h2,h3,h4,h5,h6,h7,h8,h9,h10}/x";
  struct {
    const char *what;
    std::string pattern;
    int rc;
    std::set<std::string> urls;
    int32_t conn;
  } cases[] = {
      {"three hosts, time-out after an &", "https://{a,b,c}/api.php?command=x&conntimeout=5", 0,
       {"https://a/api.php?command=x&conntimeout=5", "https://b/api.php?command=x&conntimeout=5",
        "https://c/api.php?command=x&conntimeout=5"},
       5},
      {"ten hosts: the first nine", ten, 0,
       {"https://h1/x", "https://h2/x", "https://h3/x", "https://h4/x", "https://h5/x", "https://h6/x", "https://h7/x",
        "https://h8/x", "https://h9/x"},
       8},
      {"an empty alternative is skipped", "https://{a,,b}/x", 0, {"https://a/x", "https://b/x"}, 8},
      {"} before {: the pattern whole", "https://}a,b{/x", 0, {"https://}a,b{/x"}, 8},
      {"only commas: no URL", "https://{,,}/x", 0, {}, 8},
      {"time-out right after ? is not ours", "https://h/x?conntimeout=5&datatimeout=9", 0,
       {"https://h/x?conntimeout=5&datatimeout=9"}, 8},
      {"names without regard to case", "https://h/x?c=1&ConnTimeout=7&CONNTIMEOUT=6", 0,
       {"https://h/x?c=1&ConnTimeout=7&CONNTIMEOUT=6"}, 6},
      {"odd proxy hex fails", "https://{a,b}/x?c=1&proxy=abc", 1, {}, 8},
      {"proxy not hex fails", "https://h/x?c=1&proxy=zz", 1, {}, 8},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    int rc = -1;
    int32_t conn = -1;
    std::vector<std::string> urls = expand(c.pattern, &rc, &conn);
    EXPECT_EQ(c.rc, rc);
    if (rc != 0) continue;
    EXPECT_EQ(c.urls.size(), urls.size());
    EXPECT_EQ(c.urls, as_set(urls));
    EXPECT_EQ(c.conn, conn);
  }
}

TEST(NetPattern, ReadsTimeOutsPollFlagAndProxy) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  int32_t conn = 0, data = 0, poll = 0;
  const char *proxy = nullptr;
  int rc = -1;
  // "http://u:p@proxy:3128" in hex, upper case.
  std::string hex = "687474703A2F2F753A704070726F78793A33313238";
  expand("https://h/x?command=sleep&ispollcmd=1&datatimeout=0&proxy=" + hex, &rc, &conn, &data, &poll, &proxy, mp);
  ASSERT_EQ(0, rc);
  EXPECT_EQ(8, conn);
  EXPECT_EQ(0, data);
  EXPECT_EQ(1, poll);
  ASSERT_NE(nullptr, proxy);
  EXPECT_STREQ("http://u:p@proxy:3128", proxy);
  expand("https://h/x?command=health", &rc, &conn, &data, &poll, &proxy, mp);
  EXPECT_EQ(45, data);
  EXPECT_EQ(0, poll);
  EXPECT_EQ(nullptr, proxy);
  // The URL as sent shows that a proxy is used, never which.
  std::string masked = net_strip_proxy(("https://h/x?c=1&proxy=" + hex + "&z=1").c_str(), mp);
  EXPECT_EQ("https://h/x?c=1&proxy=" + std::string(hex.size(), 'x') + "&z=1", masked);
  apr_pool_destroy(mp);
}

// The first comparison of a process is inverted, the second is not: run in
// a process of its own, whatever ran before in this one.
TEST(NetOrder, FreshProcessComparesFirstThenSecond) {
  if (getenv("NET_TEST_FRESH_CHILD")) {
    int first = net_url_cmp("https://a/x", "https://b/x");
    int second = net_url_cmp("https://a/x", "https://b/x");
    if (first < 0 && second > 0) exit(0);
    fprintf(stderr, "first %d second %d\n", first, second);
    exit(1);
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("NET_TEST_FRESH_CHILD", "1", 1);
    execl("/proc/self/exe", "net_test", "--gtest_filter=NetOrder.FreshProcessComparesFirstThenSecond", nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A comparison that contradicts itself on every call (or answers at random)
// keeps the sort inside the list; AddressSanitizer watches the bounds.
TEST(NetOrder, SortStaysInsideTheListWhateverTheComparisonSays) {
  static std::mt19937 rng(7);
  static int calls = 0;
  int (*const cmps[])(const char *, const char *) = {
      [](const char *, const char *) { return ++calls % 2 ? 1 : -1; },
      [](const char *, const char *) { return 1; },
      [](const char *, const char *) { return static_cast<int>(rng() % 3) - 1; },
  };
  const char *names[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  for (auto cmp : cmps) {
    for (int n = 0; n <= NET_MAX_ALTERNATIVES; n++) {
      // Exactly n entries on the heap: one step outside is a report.
      std::unique_ptr<const char *[]> urls(new const char *[static_cast<size_t>(n) + 1]);
      for (int i = 0; i < n; i++) urls[i] = names[i];
      urls[n] = nullptr;
      net_sort_alternatives(urls.get(), n, cmp);
      std::multiset<std::string> got(urls.get(), urls.get() + n), want(names, names + n);
      EXPECT_EQ(want, got) << n;
      EXPECT_EQ(nullptr, urls[n]);
    }
  }
}

// Ranged downloads of one host share a record; the table stops growing at
// its cap and still updates what it holds.
TEST(NetStats, OneRecordPerHostAndCommandAndACap) {
  ensure_stats_table();
  clear_stats_table();
  CURL *curl = curl_easy_init();
  ASSERT_NE(nullptr, curl);
  for (int i = 0; i < 10000; i++) {
    std::string url = std::string("https://127.0.0.1:") + (i % 2 ? "7001" : "7002") +
                      "/proxyapi.fcgi?command=download&piece_id=5&offset=" + std::to_string(i * 131072) +
                      "&length=131072&canbackoff=1";
    net_update_stats(url.c_str(), 0, curl);
  }
  EXPECT_EQ(2u, stats_records());

  for (int i = 0; i < 2 * NET_STATS_MAX; i++)
    net_update_stats(("https://h/api.php?command=c" + std::to_string(i)).c_str(), 0, curl);
  EXPECT_EQ(static_cast<unsigned>(NET_STATS_MAX), stats_records());
  // A held record still learns: its host goes last after a failure.
  const char *held = "https://127.0.0.1:7001/proxyapi.fcgi?command=download&offset=1";
  const char *other = "https://127.0.0.1:7002/proxyapi.fcgi?command=download&offset=1";
  net_update_stats(held, 28, curl);
  int held_first = 0;
  for (int i = 0; i < 64; i++) held_first += net_url_cmp(held, other) < 0;
  EXPECT_EQ(2, held_first) << "only the deliberate inversions (every 32nd) put it first";
  curl_easy_cleanup(curl);
}

TEST(NetRedact, SecretMembersKeepOnlyTheirSize) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  struct {
    const char *what, *in, *out;
  } cases[] = {
      {"members named in the list", R"({"device_sig_b64" : "abcd", "user":"me","internalkey_value":"xyz"})",
       R"j({"device_sig_b64" : "(redacted, 4 bytes)", "user":"me","internalkey_value":"(redacted, 3 bytes)"})j"},
      {"a value that is a member name is left", R"({"name":"key","key":"s3"})",
       R"j({"name":"key","key":"(redacted, 2 bytes)"})j"},
      {"escaped quotes inside the secret", R"({"password":"a\"b","n":1})",
       R"j({"password":"(redacted, 4 bytes)","n":1})j"},
      {"cut inside the secret", R"({"value":"abcdef)", R"j({"value":"(redacted, 6 bytes)")j"},
      {"nested and numeric values", R"({"x":{"enc_share_key":"k"},"val":5})",
       R"j({"x":{"enc_share_key":"(redacted, 1 bytes)"},"val":5})j"},
      {"refresh items naming a secret option", R"({"updates":[["cachelife","10",0],[ "PrivKey" , "pem",0]]})",
       R"j({"updates":[["cachelife","10",0],[ "PrivKey" , "(redacted, 3 bytes)",0]]})j"},
      {"a secret name later in an array is left", R"(["x","privkey","pem"])", R"(["x","privkey","pem"])"},
      {"not JSON", "plain text", "plain text"},
  };
  for (auto &c : cases) EXPECT_STREQ(c.out, net_redact_body(c.in, strlen(c.in), mp)) << c.what;
  EXPECT_STREQ("http://proxy.example:3128", net_redact_proxy("http://user:pw@proxy.example:3128", mp));
  EXPECT_STREQ("http://proxy.example:8080", net_redact_proxy("user:pw@proxy.example:8080", mp));
  EXPECT_STREQ("", net_redact_proxy(nullptr, mp));
  apr_pool_destroy(mp);
}

// ---------------------------------------------------------------------------
// Against the emulator

namespace {

struct Req {
  std::string host, method, command, progress;
  int status = 0;
  bool progress_ok = false;
};

// Each test program starts the emulator and the engine once.
class NetWire : public ServiceEngineTest<> {
 protected:
  static inline CURL *CURLH = nullptr;
  int64_t since_ = 0;

  NetWire() : ServiceEngineTest("zelvo-nettest") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceEngineTest::SetUp());
    reset();
  }

  // A clean slate for the next case: no faults, every API listener up, an
  // empty statistics table, real clocks, the test CA, default options.
  void reset() {
    // A new handle: libcurl retries once on its own when a kept connection
    // dies, which would hide the fault a case injects.
    curl_easy_cleanup(CURLH);
    ASSERT_NE(nullptr, CURLH = curl_easy_init());
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
    for (const char *h : {"api1", "api2"}) set_host(h, true);
    since_ = last_seq();
    clear_stats_table();
    NET_SEAM = {nullptr, nullptr, 0};
    snprintf(DEFAULT_CAINFO, sizeof DEFAULT_CAINFO, "%s", SVC->ca().c_str());
    OPT->ignoresslcheck = 0;
  }

  void TearDown() override {
    NET_SEAM = {nullptr, nullptr, 0};
    NET_LIMITS = NET_LIMITS_DEFAULT;
    ServiceEngineTest::TearDown();
  }

  static int port(const char *label) { return SVC->port(label); }
  static std::string host(const char *label) { return "127.0.0.1:" + std::to_string(port(label)); }
  // Both API alternatives, as the options give them.
  static std::string api(const std::string &command, const std::string &extra = "") {
    return std::string(getenv("OVERRIDE_taskbaseurl")) + command + extra;
  }
  // One listener only.
  static std::string one(const char *label, const std::string &command, const std::string &extra = "") {
    return "https://" + host(label) + "/api.php?command=" + command + extra;
  }
  static std::string isup(const std::string &hosts) { return "https://" + hosts + "/isup?command=testtask"; }

  static void set_host(const char *label, bool up) {
    ASSERT_EQ(200, SVC->admin("POST", std::string("/_admin/hosts/") + label, up ? R"({"up":true})" : R"({"up":false})"));
  }

  static std::vector<cJSON *> log_lines(int64_t since, std::unique_ptr<cJSON, decltype(&cJSON_Delete)> *keep) {
    std::string body;
    EXPECT_EQ(200, SVC->admin("GET", "/_admin/log?since=" + std::to_string(since), "", &body));
    keep->reset(cJSON_Parse(body.c_str()));
    std::vector<cJSON *> out;
    cJSON *lines = *keep ? cJSON_GetObjectItem(keep->get(), "lines") : nullptr;
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, lines) out.push_back(e);
    return out;
  }
  static int64_t last_seq() {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> keep(nullptr, cJSON_Delete);
    auto lines = log_lines(0, &keep);
    return lines.empty() ? 0 : static_cast<int64_t>(cJSON_GetObjectItem(lines.back(), "seq")->valuedouble);
  }
  // The requests that reached the emulator since the test began.
  std::vector<Req> requests() const {
    std::unique_ptr<cJSON, decltype(&cJSON_Delete)> keep(nullptr, cJSON_Delete);
    std::vector<Req> out;
    for (cJSON *e : log_lines(since_, &keep)) {
      Req r;
      auto str = [&](cJSON *o, const char *k) {
        cJSON *v = o ? cJSON_GetObjectItem(o, k) : nullptr;
        return cJSON_IsString(v) ? std::string(v->valuestring) : std::string();
      };
      r.host = str(e, "host");
      r.method = str(e, "method");
      r.command = str(e, "command");
      r.progress = str(cJSON_GetObjectItem(e, "headers"), "X-Zelvo-Progress");
      cJSON *st = cJSON_GetObjectItem(e, "status");
      r.status = cJSON_IsNumber(st) ? st->valueint : 0;
      r.progress_ok = cJSON_IsTrue(cJSON_GetObjectItem(e, "progress_ok"));
      out.push_back(r);
    }
    return out;
  }
  // The hosts of the requests as letters in order of first appearance:
  // "AAB" is two requests to one host, then one to another.
  std::string shape() const {
    std::map<std::string, char> letter;
    std::string s;
    for (const Req &r : requests()) {
      if (!letter.count(r.host)) letter[r.host] = static_cast<char>('A' + letter.size());
      s += letter[r.host];
    }
    return s;
  }

  struct Post {
    int rc;
    std::string reply;
    int32_t len;
    uint32_t errword;
  };
  Post post(const std::string &pattern, const char *body = "{}", int32_t bufsize = 8192,
            net_progress_fn_t fn = nullptr, void *data = nullptr) {
    std::vector<char> buf(static_cast<size_t>(bufsize), '#');
    int32_t len = bufsize;
    int rc = net_post(CURLH, pattern.c_str(), body, body ? static_cast<int32_t>(strlen(body)) : 0, buf.data(), &len,
                      fn, data, mp);
    Post p{rc, rc == 0 ? std::string(buf.data(), static_cast<size_t>(len)) : "", len, log_get_errcode()};
    if (rc == 0) {
      EXPECT_EQ('\0', buf[static_cast<size_t>(len)]) << "reply NUL-terminated";
    }
    return p;
  }
};

}  // namespace

TEST_F(NetWire, BackOffStatusesWaitRetryAndFailOver) {
  struct {
    const char *what, *extra, *rule;
    int rc;
    uint32_t errword;
    const char *shape;
    std::vector<int> waits;
  } cases[] = {
      {"222: success after 4 s, the handler's reply kept", "", R"({"action":"status","code":222})", 0, 0, "A", {4}},
      {"523 with canbackoff: five attempts on one host, 8 s after each, then the next", "&canbackoff=1",
       R"({"action":"status","code":523,"count":5})", 0, 0, "AAAAAB", {8, 8, 8, 8, 8}},
      {"523 without canbackoff: one attempt, then the next", "", R"({"action":"status","code":523})", 0, 0, "AB",
       {8}},
      {"523 everywhere with canbackoff: five attempts on each, then 22", "&canbackoff=1",
       R"({"action":"status","code":523,"count":-1})", 22, log_errword(LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, 22), "AAAAABBBBB",
       {8, 8, 8, 8, 8, 8, 8, 8, 8, 8}},
      {"503: 20 s, then the next without a retry", "&canbackoff=1", R"({"action":"status","code":503})", 0, 0, "AB",
       {20}},
      {"404: over at once", "", R"({"action":"status","code":404})", 0, 0, "AB", {}},
      {"404 on both: the status in the error word", "", R"({"action":"status","code":404,"count":2})", 22,
       log_errword(LOG_ERRCLASS_NET, LOG_ERRSUB_HTTP, 404), "AB", {}},
      {"500 on both: 22", "", R"({"action":"status","code":500,"count":2})", 22, log_errword(LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, 22), "AB", {}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    FakeClock::install();
    fault(std::string(c.rule).insert(1, R"("command":"health",)"));
    Post p = post(api("health", c.extra));
    EXPECT_EQ(c.rc, p.rc);
    if (c.rc == 0) {
      EXPECT_EQ(R"({"success":1})", p.reply);
    }
    if (c.errword) {
      EXPECT_EQ(c.errword, p.errword);
    }
    EXPECT_EQ(c.shape, shape());
    EXPECT_EQ(c.waits, FakeClock::waits);
  }
}

// A caller whose time runs out during a back-off wait after a failed
// attempt (a put past its deadline) ends the wait and gets no other
// attempt: neither the retry on the same host nor the next host. The wait
// before a reply already had runs to its end, and the reply is used.
TEST_F(NetWire, ACallerWhoseTimeRunsOutInAWaitGetsNoOtherAttempt) {
  struct {
    const char *what, *rule;
    int rc;
    int waited;  // seconds, in all (the callback's clock reads split the wait)
  } cases[] = {
      {"523 with canbackoff: no retry", R"({"action":"status","code":523,"count":-1})", 42, 6},
      {"503: no next host", R"({"action":"status","code":503,"count":-1})", 42, 6},
      {"223: the reply after the wait", R"({"action":"status","code":223,"count":-1})", 0, 8},
  };
  static apr_time_t deadline = 0;
  auto until = [](void *, double, double, double, double) { return NET_SEAM.now() > deadline ? 1 : 0; };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    FakeClock::install();
    deadline = NET_SEAM.now() + apr_time_from_msec(5500);
    fault(std::string(c.rule).insert(1, R"("command":"health",)"));
    Post p = post(api("health", "&canbackoff=1"), "{}", 8192, until);
    EXPECT_EQ(c.rc, p.rc);
    if (c.rc) {
      EXPECT_EQ(log_errword(LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, 42), p.errword);
    }
    EXPECT_EQ("A", shape());
    EXPECT_EQ(c.waited, std::accumulate(FakeClock::waits.begin(), FakeClock::waits.end(), 0));
  }
}

// The one back-off rule timed for real.
TEST_F(NetWire, Status222WaitsFourRealSeconds) {
  fault(R"({"command":"health","action":"status","code":222})");
  auto t = std::chrono::steady_clock::now();
  Post p = post(one("api1", "health"));
  double s = seconds_since(t);
  EXPECT_EQ(0, p.rc);
  EXPECT_EQ(R"({"success":1})", p.reply);
  EXPECT_GE(s, 4.0);
  EXPECT_LT(s, 7.0);
}

// The idle seconds the watchdog logged when it stopped the call to url; -1
// when it logged none.
static int watchdog_idle(const std::string &log, const std::string &url) {
  std::string head = "aborting call to '" + url + "' since no network IO for ";
  size_t at = log.find(head);
  return at == std::string::npos ? -1 : atoi(log.c_str() + at + head.size());
}

// The watchdog, with real time: each of its three rules once. It looks
// about once a second and counts from the last byte moved, so the idle time
// it logs is checked closely; the wall time also holds the connection's
// set-up, which a loaded machine stretches, and is checked against the stall.
TEST_F(NetWire, WatchdogStopsAfterDataTimeoutPlusThree) {
  VERBOSE = VERBOSE_NET;
  fault(R"({"command":"health","action":"stall","seconds":12})");
  auto t = std::chrono::steady_clock::now();
  std::string url = one("api1", "health", "&datatimeout=1");
  Post p = post(url);
  double s = seconds_since(t);
  EXPECT_EQ(28, p.rc);
  // Past datatimeout + 3 seconds, at its first look after them (or, on a
  // loaded machine, the next).
  int idle = watchdog_idle(log(), url);
  EXPECT_GE(idle, 5) << log();
  EXPECT_LE(idle, 6) << log();
  EXPECT_GT(s, 4.0);
  EXPECT_LT(s, 12.0) << "stopped before the stalled reply came";
}

TEST_F(NetWire, WatchdogStopsALongPollAfterItsDataTimeout) {
  VERBOSE = VERBOSE_NET;
  fault(R"({"command":"health","action":"stall","seconds":10})");
  auto t = std::chrono::steady_clock::now();
  std::string url = one("api1", "health", "&ispollcmd=1&datatimeout=2");
  Post p = post(url);
  double s = seconds_since(t);
  EXPECT_EQ(28, p.rc);
  int idle = watchdog_idle(log(), url);
  EXPECT_GE(idle, 3) << log();
  EXPECT_LE(idle, 4) << log();
  EXPECT_GT(s, 2.0);
  EXPECT_LT(s, 10.0) << "stopped before the stalled reply came";
}

TEST_F(NetWire, WatchdogWithoutDataTimeoutNeverStops) {
  fault(R"({"command":"health","action":"stall","seconds":6})");
  auto t = std::chrono::steady_clock::now();
  Post p = post(one("api1", "health", "&datatimeout=0"));
  EXPECT_EQ(0, p.rc);
  EXPECT_EQ(R"({"success":1})", p.reply);
  EXPECT_GE(seconds_since(t), 5.9);
}

// On a clock running ten times as fast: the long-poll default and failover
// after a stop.
TEST_F(NetWire, WatchdogOnAFastClock) {
  VERBOSE = VERBOSE_NET;
  FakeClock::install(10);
  fault(R"({"command":"health","action":"stall","seconds":6})");
  Post p = post(one("api1", "health", "&ispollcmd=1&datatimeout=0"));
  EXPECT_EQ(28, p.rc);
  // A long-poll without a data time-out waits 30 s; the watchdog looks about
  // once a real second, ten seconds of this clock, and a loaded machine may
  // make it look a second late.
  std::smatch m;
  std::string l = log();
  ASSERT_TRUE(std::regex_search(l, m, std::regex("no network IO for ([0-9]+)s"))) << l;
  EXPECT_GT(std::stoi(m[1]), 30);
  EXPECT_LE(std::stoi(m[1]), 50);

  reset();
  FakeClock::install(10);
  fault(R"({"command":"health","action":"stall","seconds":4})");
  p = post(api("health", "&datatimeout=1"));
  EXPECT_EQ(0, p.rc) << "the next alternative answers";
  EXPECT_EQ("AB", shape());
}

// A reply that keeps sending a few bytes never lets the watchdog fire: the
// overall limit of an API reply ends it, counted from the attempt's start,
// and a long-poll has its own watchdog limit on top.
TEST_F(NetWire, ATricklingReplyEndsWithinItsLimit) {
  struct {
    const char *what, *extra;
    int limit;  // seconds the attempt may take in all
  } cases[] = {
      {"an API reply", "", 3},
      {"a long-poll", "&ispollcmd=1&datatimeout=2", 5},
  };
  NET_LIMITS.apiseconds = 3;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    fault(R"({"command":"health","action":["pad","slow"],"size":4000,"bps":20})");
    auto t = std::chrono::steady_clock::now();
    Post p = post(one("api1", "health", c.extra), "{}", 8192);
    double s = seconds_since(t);
    EXPECT_EQ(28, p.rc);
    EXPECT_EQ(log_errword(LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, 28), p.errword);
    EXPECT_TRUE(logged("its reply is not whole within the limit of " + std::to_string(c.limit) + "s")) << log();
    EXPECT_GE(s, c.limit - 0.5);
    EXPECT_LT(s, c.limit + 4.0) << "the trickle would have taken 200 s";
  }
}

TEST_F(NetWire, CallerCancelStopsAtOnceAndCounts) {
  VERBOSE = VERBOSE_NET;
  fault(R"({"command":"health","action":"stall","seconds":3,"count":-1})");
  uint32_t before = SHM_STATUS->netalarm;
  static int calls = 0;
  calls = 0;
  auto cancel = [](void *, double, double, double, double) { return ++calls > 3 ? 1 : 0; };
  Post p = post(api("health"), "{}", 8192, cancel);
  EXPECT_EQ(42, p.rc);
  EXPECT_EQ(log_errword(LOG_ERRCLASS_NET, LOG_ERRSUB_TRANSPORT, 42), p.errword);
  EXPECT_TRUE(logged("aborting due to callback cancellation"));
  std::string s = shape();
  EXPECT_TRUE(s == "" || s == "A") << "the second alternative is never tried: " << s;
  EXPECT_EQ(before + 1, SHM_STATUS->netalarm);
}

TEST_F(NetWire, RepliesFitTheBufferOrFailTheAlternative) {
  struct {
    const char *what, *rule;
    int rc;  // on one listener; on both, the second answers
    size_t len;
    const char *logline;
  } cases[] = {
      {"100 bytes fit a 101-byte buffer", R"({"action":"pad","size":100})", 0, 100, nullptr},
      {"101 bytes do not", R"({"action":"pad","size":101})", 23, 0, "out of space need 101 avail 100"},
      {"a cut body", R"({"action":"cut","bytes":5})", 18, 0, nullptr},
      {"a dropped connection", R"({"action":"drop"})", 52, 0, nullptr},
      {"a gzip reply is decoded", R"({"action":"gzip"})", 0, 13, nullptr},
      {"a reply that only trickles ends at its limit", R"({"action":["pad","slow"],"size":100,"bps":10})", 28, 0,
       "its reply is not whole within the limit of 2s"},
  };
  NET_LIMITS.apiseconds = 2;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    std::string rule = std::string(c.rule).insert(1, R"("command":"health",)");
    fault(rule);
    Post p = post(one("api1", "health"), "{}", 101);
    EXPECT_EQ(c.rc, p.rc);
    if (c.rc == 0) {
      EXPECT_EQ(R"({"success":1})", p.reply.substr(0, 13));
      EXPECT_EQ(c.len, p.reply.size());
    }
    if (c.logline) {
      EXPECT_TRUE(logged(c.logline)) << log();
    }
    if (c.rc == 0) continue;
    reset();
    fault(rule);
    p = post(api("health"), "{}", 101);
    EXPECT_EQ(0, p.rc);
    EXPECT_EQ("AB", shape());
  }
}

TEST_F(NetWire, EveryRequestCarriesTheProgressHeader) {
  SHM_STATUS->localdirty = 3;
  SHM_STATUS->remotedirty = 4;
  EXPECT_EQ(0, post(api("health")).rc);
  EXPECT_EQ(0, post(isup("{" + host("api1") + "," + host("api2") + "}"), nullptr).rc) << "a GET";
  NET_SEAM.fail_progress_header = 1;
  EXPECT_EQ(0, post(api("health")).rc);
  std::vector<Req> r = requests();
  ASSERT_EQ(3u, r.size());
  EXPECT_EQ("POST", r[0].method);
  EXPECT_EQ("GET", r[1].method);
  for (int i = 0; i < 2; i++) {
    EXPECT_TRUE(r[i].progress_ok) << r[i].progress;
    EXPECT_EQ(0u, r[i].progress.find("2,")) << r[i].progress;
    EXPECT_NE(std::string::npos, r[i].progress.find(",3,4,0,")) << "dirty counts third and fourth";
  }
  EXPECT_EQ("err", r[2].progress);
  EXPECT_FALSE(r[2].progress_ok);
  SHM_STATUS->localdirty = SHM_STATUS->remotedirty = 0;
}

TEST_F(NetWire, FailureCountersFollowTheCommand) {
  set_host("api1", false);
  set_host("api2", false);
  struct {
    const char *command;
    uint32_t up, down, net;
  } cases[] = {
      {"download", 0, 1, 0}, {"downloadmulti", 0, 1, 0}, {"uploadmultichunk", 1, 0, 0}, {"health", 0, 0, 1},
      {"sleep", 0, 0, 0},    {"refresh", 0, 0, 0},       {"vaultuploadmultichunk", 0, 0, 0},
  };
  SHM_STATUS->upalarm = SHM_STATUS->downalarm = SHM_STATUS->netalarm = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.command);
    uint32_t up = SHM_STATUS->upalarm, down = SHM_STATUS->downalarm, net = SHM_STATUS->netalarm;
    EXPECT_EQ(7, post(api(c.command)).rc);
    EXPECT_EQ(up + c.up, SHM_STATUS->upalarm);
    EXPECT_EQ(down + c.down, SHM_STATUS->downalarm);
    EXPECT_EQ(net + c.net, SHM_STATUS->netalarm);
  }
  EXPECT_EQ(7, post(api("download")).rc);
  EXPECT_EQ(3u, SHM_STATUS->downalarm);
  // Another process reads the same bytes.
  std::string shm = std::string(getenv("ZELVO_CONF_DIR")) + "/" TASKS_SHM_NAME, out;
  ASSERT_EQ(0, test_run("od -An -tu4 -j" + std::to_string(offsetof(tasks_status_t, upalarm)) + " -N12 '" + shm + "'",
                        &out));
  unsigned up = 0, down = 0, net = 0;
  ASSERT_EQ(3, sscanf(out.c_str(), "%u %u %u", &up, &down, &net)) << out;
  EXPECT_EQ(1u, up);
  EXPECT_EQ(3u, down);
  EXPECT_EQ(1u, net);

  set_host("api1", true);
  set_host("api2", true);
  fault(R"({"command":"download","action":"body","text":"ok"})");
  EXPECT_EQ(0, post(api("download")).rc);
  EXPECT_EQ(0u, SHM_STATUS->downalarm);
  EXPECT_EQ(1u, SHM_STATUS->upalarm);
  SHM_STATUS->upalarm = SHM_STATUS->netalarm = 0;
}

TEST_F(NetWire, PatternsWithoutAlternativesSendNothing) {
  EXPECT_EQ(1, post("https://{,,}/api.php?command=health").rc);
  EXPECT_EQ(1, post(api("health", "&proxy=abc")).rc);
  EXPECT_EQ("", shape());
}

TEST_F(NetWire, FailedHostGoesLastAndOneSuccessClearsIt) {
  std::string pattern = api("health"), first = one("api1", "health");
  auto api1_first = [&](int n) {
    int count = 0;
    for (int i = 0; i < n; i++) count += expand(pattern).at(0) == first;
    return count;
  };
  char buf[64];
  int32_t len = sizeof buf;
  set_host("api1", false);
  EXPECT_NE(0, net_post_wo_failover(CURLH, first.c_str(), "{}", 2, buf, &len, nullptr, nullptr, mp));
  // 256 expansions make 256 comparisons, 8 of them inverted on purpose.
  EXPECT_LE(api1_first(256), 8);
  set_host("api1", true);
  len = sizeof buf;
  EXPECT_EQ(0, net_post_wo_failover(CURLH, first.c_str(), "{}", 2, buf, &len, nullptr, nullptr, mp));
  len = sizeof buf;
  EXPECT_EQ(0, net_post_wo_failover(CURLH, one("api2", "health").c_str(), "{}", 2, buf, &len, nullptr, nullptr, mp));
  // Both now answered small requests: equal scores take turns every 128.
  int n = api1_first(256);
  EXPECT_GE(n, 112);
  EXPECT_LE(n, 144);
}

TEST_F(NetWire, CertificatesAreAlwaysChecked) {
  for (const char *label : {"untrusted", "wronghost"}) {
    EXPECT_EQ(60, post(one(label, "health")).rc) << label;
  }
  // Third-party certificates allowed: the system store joins the bundle, the
  // test CA still works and the untrusted certificate is still refused.
  OPT->ignoresslcheck = 1;
  EXPECT_EQ(60, post(one("untrusted", "health")).rc);
  EXPECT_EQ(0, post(one("api1", "health")).rc);
  OPT->ignoresslcheck = 0;
  // Another CA in the bundle.
  std::string other = SVC->ca().substr(0, SVC->ca().rfind('/')) + "/untrusted.pem";
  snprintf(DEFAULT_CAINFO, sizeof DEFAULT_CAINFO, "%s", other.c_str());
  EXPECT_EQ(60, post(api("health")).rc);
  // A bundle that cannot be read fails before any transfer.
  since_ = last_seq();
  struct {
    std::string path;
    const char *why;
  } bad[] = {{"/nonexistent/ca.pem", "No such file"}, {test_tmpdir("cadir"), "not a regular file"}};
  for (auto &b : bad) {
    snprintf(DEFAULT_CAINFO, sizeof DEFAULT_CAINFO, "%s", b.path.c_str());
    EXPECT_EQ(1, post(api("health")).rc);
    // The path is back-quoted, so the log's blur option covers it.
    EXPECT_TRUE(logged(std::string("` cannot be read: ") + b.why)) << log();
  }
  EXPECT_EQ("", shape());
}

TEST_F(NetWire, RedirectsStayOnHttps) {
  // A plain-HTTP listener that must never see a connection.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
  ASSERT_EQ(0, listen(fd, 4));
  socklen_t alen = sizeof a;
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&a), &alen));
  std::string http = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/isup?command=testtask";
  fault(R"({"command":"testtask","action":"status","code":302,"headers":{"Location":")" + http + R"("}})");
  EXPECT_NE(0, post(isup(host("api1")), nullptr).rc);
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 200)) << "the http:// location was contacted";
  close(fd);
  // An https:// location is followed.
  fault(R"({"command":"testtask","action":"status","code":302,"headers":{"Location":")" + isup(host("api2")) +
        R"("}})");
  Post r = post(isup(host("api1")), nullptr);
  EXPECT_EQ(0, r.rc);
  EXPECT_NE(std::string::npos, r.reply.find(NET_TEST_MARKER));
}

// No code turns the peer check off: the only way to it is a grep of the
// sources (the option name is split so that this file does not match).
TEST(NetTls, NoSourceSwitchesThePeerCheckOff) {
  std::string out, opt = std::string("SSL_VERIFY") + "PEER";
  std::string cmd = "grep -rEn '" + opt + "[[:space:]]*,[[:space:]]*(0|false|nullptr)' '" ZELVO_SOURCE_DIR "/engine' '" +
                    ZELVO_SOURCE_DIR "/tools' '" ZELVO_SOURCE_DIR "/tests' '" ZELVO_SOURCE_DIR "/platform' '" +
                    ZELVO_SOURCE_DIR "/bench'";
  EXPECT_EQ(1, test_run(cmd, &out)) << out;
  EXPECT_EQ("", out);
}

TEST_F(NetWire, NetworkTest) {
  static int calls = 0;
  auto counting = [](void *, double, double, double, double) { return ++calls, 0; };
  std::string both = isup("{" + host("api1") + "," + host("api2") + "}");
  struct {
    const char *what;
    std::string pattern;
    const char *rule;
    std::vector<const char *> down;
    int ignoressl, rc, curlret;
    const char *shape;
  } cases[] = {
      {"the first answers with the marker", both, nullptr, {}, 0, 0, 0, "A"},
      {"200 without the marker: 1, the second untried", both, R"({"action":"body","text":"hello"})", {}, 0, 1, 0,
       "A"},
      {"a 404: 1", both, R"({"action":"status","code":404})", {}, 0, 1, 0, "A"},
      {"every listener down: 2 and the last result", both, nullptr, {"api1", "api2"}, 0, 2, 7, ""},
      {"an untrusted certificate", isup(host("untrusted")), nullptr, {}, 0, 2, 60, ""},
      {"an untrusted certificate, third-party allowed", isup(host("untrusted")), nullptr, {}, 1, 2, 60, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    if (c.rule) fault(std::string(c.rule).insert(1, R"("command":"testtask",)"));
    for (const char *h : c.down) set_host(h, false);
    calls = 0;
    int index = -1, curlret = -1;
    EXPECT_EQ(c.rc, net_test_conn(nullptr, c.pattern.c_str(), &index, nullptr, counting, nullptr, &curlret, c.ignoressl,
                                  mp));
    EXPECT_EQ(c.curlret, curlret);
    EXPECT_EQ(c.shape, shape());
    if (c.rc != 2) {
      EXPECT_EQ(0, index);
    }
    EXPECT_EQ(0, calls) << "the caller's callback is not called";
  }

  // One listener down: the index is the answering alternative's position.
  reset();
  VERBOSE = VERBOSE_BODIES;
  set_host("api1", false);
  int index = -1, curlret = -1;
  EXPECT_EQ(0, net_test_conn(CURLH, both.c_str(), &index, "", counting, nullptr, &curlret, 0, mp));
  std::string l = log();
  size_t tried = count(l, "testing 'https://");
  ASSERT_GE(tried, 1u);
  EXPECT_EQ(static_cast<int>(tried) - 1, index);
  EXPECT_EQ(1u, requests().size());
  EXPECT_EQ("api2", requests().at(0).host);
}

TEST_F(NetWire, SecretsStayOutOfTheLog) {
  VERBOSE = 0xffff;
  const char *body = R"({"device_sig_b64":"SIGsecretSIGsecret","internalkey_value":"KEYsecretKEYsecret","n":1})";
  EXPECT_EQ(0, post(one("api1", "health"), body).rc);
  std::string l = log();
  EXPECT_EQ(std::string::npos, l.find("SIGsecret"));
  EXPECT_EQ(std::string::npos, l.find("KEYsecret"));
  EXPECT_NE(std::string::npos, l.find(R"j("device_sig_b64":"(redacted, 18 bytes)")j")) << l;
  EXPECT_NE(std::string::npos, l.find("[=> Send data,")) << "the trace logs sizes";
}

// Transfer threads share the statistics table and the counters: each with
// its own handle, all at once.
TEST_F(NetWire, ThreadsShareTheTableAndCounters) {
  std::string pattern = api("health");
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      apr_pool_t *tp = nullptr;
      apr_pool_create(&tp, nullptr);
      CURL *curl = curl_easy_init();
      for (int i = 0; i < 25; i++) {
        char buf[64];
        int32_t len = sizeof buf;
        if (net_post(curl, pattern.c_str(), "{}", 2, buf, &len, nullptr, nullptr, tp) != 0) failed++;
      }
      curl_easy_cleanup(curl);
      apr_pool_destroy(tp);
    });
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(0, failed.load());
  EXPECT_EQ(2u, stats_records());
  EXPECT_EQ(0u, SHM_STATUS->netalarm);
  EXPECT_EQ(100u, requests().size());
}
