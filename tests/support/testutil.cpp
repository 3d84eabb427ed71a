#include "testutil.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

std::string test_tmpdir(const std::string &name) {
  static int counter = 0;
  std::string dir = std::string(ZELVO_TEST_TMP) + "/" + std::to_string(getpid()) + "-" +
                    std::to_string(counter++) + "-" + name;
  test_run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  return dir;
}

int test_run(const std::string &command, std::string *out) {
  FILE *p = popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string test_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void test_write_file(const std::string &path, const std::string &data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::string test_probe(void) {
  const char *p = getenv("ZELVO_PROBE");
  return p && *p ? p : std::string(ZELVO_BIN_DIR) + "/zelvo-probe";
}

bool test_wait_for(const std::function<bool()> &done, int limit_seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limit_seconds);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
