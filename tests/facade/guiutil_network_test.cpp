// The facade's network test in-process against the emulator: the kept
// connection of cached tests (dropped after a failure, shared by threads one
// at a time) and a test that cannot be set up. The table of hosts, proxies
// and certificates runs through zelvo-probe
// (tests/py/test_facade_net_probe.py).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/opt_record.h"
#include "config/util_cfgdir.h"
#include "facade/guiutil.h"
#include "init.h"
#include "service_fixture.h"
#include "testutil.h"

// A loopback address where nothing listens.
static std::string refusing_proxy() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  close(s);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

class GuiutilNetwork : public ServiceEngineTest<> {
 protected:
  GuiutilNetwork() : ServiceEngineTest("zelvo-guinettest") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceEngineTest::SetUp());
    GUIUTIL_CURL_INIT = curl_easy_init;
  }
  void TearDown() override {
    GUIUTIL_CURL_INIT = curl_easy_init;
    ServiceEngineTest::TearDown();
  }

  static int cached(const char *proxyurl = "") {
    return guiutil_test_network(nullptr, nullptr, nullptr, nullptr, nullptr, proxyurl, 1, 0, nullptr, nullptr, 0);
  }
  static size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(GuiutilNetwork, AFailedCachedTestDropsTheKeptConnection) {
  VERBOSE = VERBOSE_BODIES;
  ASSERT_EQ(0, cached());
  CURL *kept = SAVEDCURL;
  ASSERT_NE(nullptr, kept);
  ASSERT_EQ(0, cached());
  EXPECT_EQ(kept, SAVEDCURL) << "a success keeps the connection";
  EXPECT_EQ(7, cached(refusing_proxy().c_str()));
  EXPECT_EQ(nullptr, SAVEDCURL);
  log_rotate();
  ASSERT_EQ(0, cached());
  std::string log = test_read_file(logfile());
  EXPECT_EQ(1u, count(log, "new kept connection for network test"));
  EXPECT_EQ(1u, count(log, "using cached connection for network test (thread "));
  EXPECT_NE(nullptr, SAVEDCURL);
}

TEST_F(GuiutilNetwork, ThreadsTakeTheKeptConnectionOneAtATime) {
  std::vector<int> results(4 * 3, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&results, t] {
      for (int i = 0; i < 3; i++) results[static_cast<size_t>(t * 3 + i)] = cached();
    });
  for (auto &th : threads) th.join();
  for (int r : results) EXPECT_EQ(0, r);
}

TEST_F(GuiutilNetwork, NoHandleMeansNoTest) {
  // A failure drops the kept connection, so the next test must make one.
  if (SAVEDCURL) {
    EXPECT_EQ(7, cached(refusing_proxy().c_str()));
  }
  ASSERT_EQ(nullptr, SAVEDCURL);
  GUIUTIL_CURL_INIT = [] { return static_cast<CURL *>(nullptr); };
  EXPECT_EQ(0xffff, cached());
  EXPECT_EQ(0xffff, guiutil_test_network(nullptr, nullptr, nullptr, nullptr, nullptr, "", 0, 1, nullptr, nullptr, 0));
}
