/*
 * Gives tests scratch directories, shell commands, file access and polling. Both directory makers
 * record each path in one process-wide list, which the cleanup walks unless the files are to be
 * kept. The list and the name counters have no lock, so directories must be made from one thread
 * at a time.
 */
#include "testutil.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {
std::vector<std::string> &made_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}
}  // namespace

std::string test_tmpdir(const std::string &name) {
  static int counter = 0;
  // The third call in process 4711 with name "logs" gives "4711-2-logs"; the rm clears what an
  // earlier process with the same id left.
  std::string dir = std::string(ZELVO_TEST_TMP) + "/" + std::to_string(getpid()) + "-" +
                    std::to_string(counter++) + "-" + name;
  test_run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  made_dirs().push_back(dir);
  return dir;
}

std::string test_standin_path(const std::string &bin, const std::string &script) {
  // A folder beside bin keeps the path a few bytes long wherever the checkout
  // and the test folders live (a checkout under /tmp has its test folders in
  // /var/tmp, a long way round from bin).
  static int counter = 0;
  const std::string name = "standin-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  const std::string dir = bin + "/../" + name;
  test_run("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
  made_dirs().push_back(dir);
  if (symlink(script.c_str(), (dir + "/w").c_str()) != 0) return "";
  // Relative to bin, so it resolves only from a folder beside the new one.
  return "../" + name + "/w";
}

bool test_keep_files(void) {
  const char *keep = getenv("ZELVO_KEEP_TESTTMP");
  // An empty value or "0" counts as unset; a failed test keeps the files regardless.
  return (keep && *keep && strcmp(keep, "0") != 0) || ::testing::UnitTest::GetInstance()->Failed();
}

void test_tmpdir_cleanup(void) {
  if (test_keep_files()) return;
  for (const std::string &dir : made_dirs()) test_run("rm -rf '" + dir + "'");
  made_dirs().clear();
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
  // A shell ended by a signal has no exit status and gives -1, as a failed popen does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string test_read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // A file that cannot be opened reads as "", like an empty one.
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
    // Checked before the clock, so done() runs at least once even with a limit of 0.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
