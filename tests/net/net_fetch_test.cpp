// Ranged fetches against the service emulator: appending to a file with its
// cut to whole packets and the removal of a failed attempt's bytes, and the
// ranged-fetch filter's steps.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "config/util_cfgdir.h"
#include "init.h"
#include "net/net_fetch.h"
#include "pipeline/filters.h"
#include "tasks/tasks.h"
#include "service_fixture.h"
#include "testutil.h"

// Runs ranged downloads over a curl handle against emulated transfer hosts and judges them by the
// file on disk, the engine's log and the requests the service recorded. The suite creates one blob
// and shares its key; each test gets a new curl handle and notes where the service's log stands.
// Faults registered with the service make it cut, refuse, empty or slow down its replies, and they
// are deleted where a test needs a known state. The append tests go through a file, while the
// filter test pulls the blob through a pipeline that counts the bytes and discards them.
class NetFetchWire : public ServiceEngineTest<> {
 public:
  static inline std::string KEY;  // a blob of 700,000 bytes
  CURL *curl_ = nullptr;
  int64_t since_ = 0;

  NetFetchWire() : ServiceEngineTest("zelvo-netfetchtest") {}

  static void SetUpTestSuite() {
    // Any step that fails just returns and leaves KEY empty, which SetUp turns into a failure of
    // each test. A KEY already set means a repeated run, which reuses the blob.
    if (!KEY.empty() || !start("zelvo-netfetchtest") || !service_account(*SVC, "fetch@example.org")) return;
    std::string body;
    if (SVC->admin("POST", "/_admin/fixture/blob", R"({"email":"fetch@example.org","size":700000,"seed":3})", &body) !=
        200)
      return;
    KEY = json_str(json_parse(body).get(), "cachekey");
    OPT->blurlogs = 0;
  }

  void SetUp() override {
    // A fatal failure in the base class returns only from that function; without this wrapper the
    // set-up would go on with a broken fixture.
    ASSERT_NO_FATAL_FAILURE(ServiceEngineTest::SetUp());
    ASSERT_FALSE(KEY.empty()) << "no fixture blob";
    ASSERT_EQ(200, SVC->admin("POST", "/_admin/knobs", R"({"download_piece_max":0})"));
    ASSERT_NE(nullptr, curl_ = curl_easy_init());
    // Taken last, so that requests made during set-up stay out of lengths().
    since_ = last_seq();
  }
  void TearDown() override {
    // The limits are global, and the slow-transfer test changes them.
    NET_LIMITS = NET_LIMITS_DEFAULT;
    curl_easy_cleanup(curl_);
    ServiceEngineTest::TearDown();
  }

  // The lengths asked for by the download requests since the test began.
  std::vector<std::string> lengths() const {
    std::string body;
    SVC->admin("GET", "/_admin/log?since=" + std::to_string(since_), "", &body);
    cJSON *js = cJSON_Parse(body.c_str());
    std::vector<std::string> out;
    const cJSON *line = nullptr;
    cJSON_ArrayForEach(line, cJSON_GetObjectItemCaseSensitive(js, "lines")) {
      // Other commands and the administrative requests may share the log, so only downloads are
      // kept, in the order of the log.
      if (json_str(line, "command") == "download")
        out.push_back(json_str(cJSON_GetObjectItemCaseSensitive(line, "query"), "length"));
    }
    cJSON_Delete(js);
    return out;
  }
  // The hosts go into the URL as given: one address, or a braced list whose members are
  // alternatives for the same request.
  static std::string url(const std::string &hosts, int64_t offset, int64_t length) {
    return "https://" + hosts + "/proxyapi.fcgi?command=download&piece_id=" + KEY + "&offset=" +
           std::to_string(offset) + "&length=" + std::to_string(length);
  }
  static std::string one(const char *label) { return "127.0.0.1:" + std::to_string(SVC->port(label)); }

  int append(const std::string &path, const std::string &u, uint64_t *growth, int32_t flags = 0) {
    apr_file_t *f = nullptr;
    EXPECT_EQ(APR_SUCCESS, apr_file_open(&f, path.c_str(),
                                         APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_APPEND | APR_FOPEN_BUFFERED,
                                         APR_FPROT_OS_DEFAULT, mp));
    int rv = net_append_to_file_w_flags(curl_, OPT, u.c_str(), f, flags, nullptr, nullptr, growth, mp);
    // The file is buffered; closing it writes out what is left, so that the callers can check the
    // size on disk right after this returns.
    apr_file_close(f);
    return rv;
  }
};

TEST_F(NetFetchWire, AppendsWholeRepliesFromAPacketBoundary) {
  std::string path = test_tmpdir("netfetch") + "/blob";
  // A packet is 131,072 bytes, so 300,000 bytes are two packets and 37,856 bytes (2.288818
  // packets). The partial packet is cut off and the 1,000 new bytes start at 262,144.
  test_write_file(path, std::string(300000, 'z'));
  // A value no case expects, so that a count left unwritten shows.
  uint64_t growth = 7;
  ASSERT_EQ(0, append(path, url(one("xfer1"), 262144, 1000), &growth));
  EXPECT_EQ(1000u, growth);
  EXPECT_EQ(262144u + 1000u, test_read_file(path).size());
  EXPECT_TRUE(logged("truncated 37856 bytes, 128K chunks: old=2.288818 new=2.000000"));

  // Without the cut, a reply lands after whatever the file holds.
  ASSERT_EQ(0, append(path, url(one("xfer1"), 0, 10), &growth, NET_APPEND_NOCUT));
  // The file held 263,144 bytes and grows by 10; a cut would first have dropped the 1,000 bytes of
  // the previous append.
  EXPECT_EQ(262144u + 1010u, test_read_file(path).size());
}

TEST_F(NetFetchWire, AFailedAttemptLeavesTheFileAsItWas) {
  std::string path = test_tmpdir("netfetch") + "/blob";
  // Exactly one packet, so the cut before the transfer removes nothing and a changed size could
  // come only from the 50,000 bytes of the broken reply.
  test_write_file(path, std::string(131072, 'z'));
  uint64_t growth = 7;
  fault(R"({"host":"xfer1","command":"download","action":"cut","bytes":50000})");
  EXPECT_EQ(1, append(path, url(one("xfer1"), 0, 200000), &growth));
  EXPECT_EQ(0u, growth);
  EXPECT_EQ(131072u, test_read_file(path).size());
  EXPECT_TRUE(logged("final attempt"));

  // Both alternatives failing raise the download failure counter twice.
  ASSERT_NE(nullptr, SHM_STATUS);
  // The counter lives in the shared status and may already hold the failure above.
  SHM_STATUS->downalarm = 0;
  // Two faults for any host, one for each alternative in the pattern.
  fault(R"({"host":"*","command":"download","count":2,"action":"status","code":404})");
  EXPECT_EQ(1, append(path, url("{" + one("xfer1") + "," + one("xfer2") + "}", 0, 10), &growth));
  EXPECT_EQ(2u, SHM_STATUS->downalarm);
  EXPECT_TRUE(logged("will retry"));

  // A cancel by the caller's callback stops at once, its bytes gone.
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  apr_file_t *f = nullptr;
  ASSERT_EQ(APR_SUCCESS, apr_file_open(&f, path.c_str(), APR_FOPEN_WRITE | APR_FOPEN_APPEND | APR_FOPEN_BUFFERED,
                                       APR_FPROT_OS_DEFAULT, mp));
  // Cancels only once bytes have arrived, so that there is something to remove from the file.
  auto cancel = [](void *, double, double dlnow, double, double) { return dlnow > 0 ? 1 : 0; };
  // Return code 2 tells a cancel from a failure, which returns 1. A second host is on offer, but a
  // cancel is no reason to ask it.
  EXPECT_EQ(2, net_append_to_file(curl_, OPT, url("{" + one("xfer1") + "," + one("xfer2") + "}", 0, 600000).c_str(),
                                  f, cancel, nullptr, &growth, mp));
  apr_file_close(f);
  EXPECT_EQ(131072u, test_read_file(path).size());
  EXPECT_TRUE(logged("aborted by callback"));

  // An empty reply is no progress.
  fault(R"({"command":"download","action":"body","text":""})");
  EXPECT_EQ(1, append(path, url(one("xfer1"), 0, 10), &growth));
  EXPECT_EQ(0u, growth);
}

TEST_F(NetFetchWire, TheFilterAsksInStepsAndStopsOnAnEmptyStep) {
  std::string base = "https://" + one("xfer1") + "/proxyapi.fcgi?command=download&piece_id=" + KEY;
  net_fetch_ctx_t *ctx = nullptr;
  // The filter adds an offset and a length of its own for each step, so a base URL that already
  // has either is refused.
  EXPECT_EQ(1, net_fetch_ctx_init(&ctx, nullptr, nullptr, (base + "&offset=3").c_str(), 0, 10, 0, nullptr, nullptr,
                                  mp));
  EXPECT_TRUE(logged("contains an offset parameter"));
  EXPECT_EQ(1, net_fetch_ctx_init(&ctx, nullptr, nullptr, (base + "&length=3").c_str(), 0, 10, 0, nullptr, nullptr,
                                  mp));

  // Feeds a single byte to start the chain and returns its result; count is written only after the
  // conversion has run.
  auto run = [&](int64_t end, uint64_t *count) {
    pipeline_t *pl = nullptr;
    counter_ctx_t *cnt = nullptr;
    blackhole_ctx_t *sink = nullptr;
    char out[16];
    int32_t outlen = sizeof out;
    int rv = 1;
    CHECK_RC(net_fetch_ctx_init(&ctx, curl_, nullptr, base.c_str(), 0, end, 0, nullptr, nullptr, mp));
    CHECK_RC(counter_ctx_init(&cnt, mp));
    // Returning n reports the whole piece as taken.
    CHECK_RC(blackhole_ctx_init(&sink, [](void *, const char *, int32_t n) { return n; }, nullptr, mp));
    CHECK_RC(pipeline_create(&pl, mp));
    PL_PUSH(pl, net_fetch, ctx, 1);
    PL_PUSH(pl, counter, cnt, 1);
    PL_PUSH(pl, blackhole, sink, 1);
    rv = pipeline_conv(pl, "x", 1, out, &outlen);
    *count = counter_get_count(cnt);
    if (rv) pipeline_abort(pl);
  exit:
    return rv;
  };
  uint64_t count = 0;
  ASSERT_EQ(0, run(600000, &count));
  EXPECT_EQ(600000u, count);
  // 600,000 is twice 262,144 plus 75,712: full steps, then the rest. The exact list also shows
  // that the two refused set-ups above sent no download.
  EXPECT_EQ((std::vector<std::string>{"262144", "262144", "75712"}), lengths());

  // The first step is served and the second comes back empty. That must be an error, since the end
  // at 600,000 has not been reached and the output would be short.
  fault(R"({"command":"download","skip":1,"action":"body","text":""})");
  EXPECT_EQ(1, run(600000, &count));
  EXPECT_TRUE(logged("empty reply from"));
}

// A blob transfer may be long, but must keep up a floor rate: one that
// trickles ends (and the next host is asked), one that is slow but steady
// completes.
TEST_F(NetFetchWire, ATricklingBlobEndsAndASteadyOneCompletes) {
  struct {
    // The rule of the second row names no host, so it strikes whichever alternative is asked
    // first.
    const char *what, *rule;
    bool both;  // both hosts in the pattern
    int rv;
    double most;  // seconds the call may take
    const char *logline;
  } cases[] = {
      {"a drip on the only host ends", R"({"host":"xfer1","command":"download","action":"slow","bps":50})", false, 1,
       8, "final attempt"},
      {"a drip from the first host asked: the next sends it", R"({"command":"download","action":"slow","bps":50})",
       true, 0, 8, "will retry"},
      {"slow but steady above the floor", R"({"command":"download","action":"slow","bps":4000})", false, 0, 10,
       nullptr},
  };
  NET_LIMITS = {300, 1000, 2};
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
    // A new handle has no open connections, so no row can reuse one on which the previous row's
    // slow reply was still running.
    curl_easy_cleanup(curl_);
    ASSERT_NE(nullptr, curl_ = curl_easy_init());
    fault(c.rule);
    std::string path = test_tmpdir("netfetch") + "/blob";
    uint64_t growth = 7;
    auto t = std::chrono::steady_clock::now();
    int rv = append(path, url(c.both ? "{" + one("xfer1") + "," + one("xfer2") + "}" : one("xfer1"), 0, 12000),
                    &growth);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    EXPECT_EQ(c.rv, rv);
    EXPECT_EQ(c.rv == 0 ? 12000u : 0u, growth);
    // For the retried row, exactly 12,000 bytes means that what the first host trickled in was
    // removed before the second host's reply was added.
    EXPECT_EQ(c.rv == 0 ? 12000u : 0u, test_read_file(path).size());
    // The steady row needs about 3 s for 12,000 bytes at 4,000 bytes/s, well within its 10 s.
    EXPECT_LT(s, c.most) << "a drip of 12,000 bytes at 50 bytes/s takes 240 s";
    if (c.logline) {
      EXPECT_TRUE(logged(c.logline));
    }
  }
}
