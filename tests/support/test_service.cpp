/*
 * Runs the service emulator as a child process and talks to its admin interface over HTTP.
 * Starting makes the certificates, creates a state directory, forks the emulator and polls for its
 * ready.json, whose admin URL, CA path, ports and environment settings the other calls then use.
 * pid_ is above 0 just while there is a child left to reap, and stopping or waiting relies on
 * that. Running services are also kept in a process-wide list, so that those never destroyed can
 * be ended before the process exits.
 */
#include "test_service.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "config/util_cfgdir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string env_or(const char *name, const std::string &fallback) {
  // A variable that is set but empty counts as unset.
  const char *v = getenv(name);
  return v && *v ? v : fallback;
}

// The quoted name is an environment variable, the bare one a compile-time macro that serves as its
// default.
std::string tmp_base() { return env_or("ZELVO_TEST_TMP", ZELVO_TEST_TMP); }

// Runs argv without a shell; the exit status, or -1.
int run_program(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(argv[0], argv.data());
    // _exit() skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice. The caller sees 127 when execv() fails.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    // A signal may interrupt the wait while the child still runs, so only other errors give up.
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as "", which read_ready() then rejects as JSON.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t append_body(char *data, size_t size, size_t n, void *out) {
  // libcurl aborts the transfer unless the callback returns the full byte count it was handed.
  static_cast<std::string *>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

// Runs the script on each call and returns the directory given to it, or "" when the script fails,
// which start() reports as its error.
std::string test_service_certs(void) {
  std::string dir = env_or("ZELVO_SERVICE_CERTS", tmp_base() + "/service-certs");
  std::string script = std::string(ZELVO_SOURCE_DIR) + "/tools/service/mkcerts.sh";
  return run_program({"/bin/sh", script, dir}) == 0 ? dir : std::string();
}

bool (*TEST_SERVICE_KEEP_DIR)(void) = nullptr;

namespace {
// Emulators still running: many suites keep theirs for the whole process.
std::vector<TestService *> &live_services() {
  // Constructed inside the first TestService constructor, so it is destroyed after any static
  // TestService, whose destructor still uses it.
  static std::vector<TestService *> live;
  return live;
}

void remove_state_dir(const std::string &dir) {
  // dir is empty when start() failed before mkdtemp(). A null hook means the directory is removed.
  if (dir.empty() || (TEST_SERVICE_KEEP_DIR && TEST_SERVICE_KEEP_DIR())) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
}  // namespace

TestService::TestService(const TestServiceOptions &options) {
  // Registered before start(), so a service that failed to start is listed too; stop() and
  // remove_state_dir() cope with its unset pid_ and dir_.
  live_services().push_back(this);
  ready_ = start(options);
}

TestService::~TestService() {
  auto &live = live_services();
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
  // The child must be gone before its directory is removed, or it could still be writing there.
  stop();
  remove_state_dir(dir_);
}

// Leaves the list unchanged. A destructor that runs later finds pid_ 0 and the directory already
// removed, so both of its steps do nothing.
void test_service_end_all(void) {
  for (TestService *service : live_services()) {
    service->stop();
    remove_state_dir(service->dir());
  }
}

bool TestService::start(const TestServiceOptions &options) {
  std::string certs = test_service_certs();
  if (certs.empty()) {
    error_ = "mkcerts.sh failed";
    return false;
  }
  std::string templ = tmp_base() + "/svc-XXXXXX";
  // mkdtemp() replaces the six X's in templ itself, giving a unique name such as svc-a1B2c3, so
  // services started side by side never share a directory.
  if (!mkdtemp(templ.data())) {
    error_ = "cannot make a state directory under " + tmp_base() + ": " + strerror(errno);
    return false;
  }
  dir_ = templ;
  // Taken before the fork, so the default is the test process and not the child.
  pid_t parent = options.parent_pid ? options.parent_pid : getpid();
  std::vector<std::string> args = {ZELVO_PYTHON,
                                   std::string(ZELVO_SOURCE_DIR) + "/tools/service/zelvo_service.py",
                                   "--dir", dir_, "--certs", certs,
                                   "--parent-pid", std::to_string(parent),
                                   "--lifetime", std::to_string(options.lifetime_s)};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // argv points into the strings of args, so args must not change from here until execv().
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    pid_ = 0;
    error_ = std::string("fork: ") + strerror(errno);
    return false;
  }
  if (pid_ == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  std::string ready = dir_ + "/ready.json";
  // Generous: several emulators may start at once on a busy machine.
  auto deadline = Clock::now() + std::chrono::seconds(120);
  struct stat st;
  while (stat(ready.c_str(), &st) != 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid() has reaped the child, so its pid may be reused; clearing pid_ keeps stop() from
      // signalling a stranger.
      pid_ = 0;
      error_ = "the emulator ended before it was ready (see " + dir_ + "/service.log)";
      return false;
    }
    if (Clock::now() > deadline) {
      error_ = "the emulator was not ready within 120 s";
      stop();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The ready file is renamed into place whole: one read sees all of it.
  if (!read_ready(read_file(ready))) {
    stop();
    return false;
  }
  return true;
}

bool TestService::read_ready(const std::string &text) {
  // Text that does not parse gives a null root; the lookups then return null and the type check
  // below fails.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(cJSON_Parse(text.c_str()), cJSON_Delete);
  const cJSON *admin = cJSON_GetObjectItemCaseSensitive(root.get(), "admin");
  const cJSON *ca = cJSON_GetObjectItemCaseSensitive(root.get(), "ca");
  const cJSON *hosts = cJSON_GetObjectItemCaseSensitive(root.get(), "hosts");
  const cJSON *env = cJSON_GetObjectItemCaseSensitive(root.get(), "env");
  if (!cJSON_IsString(admin) || !cJSON_IsString(ca) || !cJSON_IsObject(hosts) || !cJSON_IsObject(env)) {
    error_ = "ready.json lacks admin, ca, hosts or env: " + text;
    return false;
  }
  admin_url_ = admin->valuestring;
  ca_ = ca->valuestring;
  const cJSON *item = nullptr;
  cJSON_ArrayForEach(item, hosts) {
    // Entries of another type are skipped, so port() answers 0 for them as it does for an unknown
    // label.
    if (cJSON_IsNumber(item)) ports_[item->string] = item->valueint;
  }
  cJSON_ArrayForEach(item, env) {
    if (cJSON_IsString(item)) env_[item->string] = item->valuestring;
  }
  return true;
}

int TestService::port(const std::string &label) const {
  auto it = ports_.find(label);
  return it == ports_.end() ? 0 : it->second;
}

void TestService::export_env() const {
  for (const auto &[name, value] : env_) setenv(name.c_str(), value.c_str(), 1);
  setenv("ZELVO_CAINFO", ca_.c_str(), 1);
  snprintf(DEFAULT_CAINFO, sizeof DEFAULT_CAINFO, "%s", ca_.c_str());
}

long TestService::admin(const std::string &method, const std::string &path, const std::string &json,
                        std::string *body) const {
  // An HTTP error such as 404 is returned as the status, since libcurl does not treat it as a
  // failure here. 0 means that no complete reply came, though body still gets whatever arrived.
  std::string reply;
  long status = 0;
  CURL *curl = curl_easy_init();
  if (!curl) return 0;
  struct curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
  std::string url = admin_url_ + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // loopback: never through a proxy from the environment
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (method != "GET") {
    // POSTFIELDS makes the request a POST and CUSTOMREQUEST replaces just the verb, so a DELETE
    // with empty json goes out with an empty body. libcurl does not copy the data: json must last
    // until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(json.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (body) *body = reply;
  return status;
}

bool TestService::wait_exit(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (pid_ > 0) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended. A timeout
    // leaves pid_ set, so the caller can wait again or call stop().
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = 0;
      break;
    }
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void TestService::stop() {
  // Also guards kill(): pid 0 would signal the test's own process group and -1 every process it
  // may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // Held long-polls get their replies first: give it time on a busy machine.
  auto deadline = Clock::now() + std::chrono::seconds(60);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      // Blocks without a deadline, as SIGKILL cannot be caught, and reaps the child so that no
      // zombie stays behind.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = 0;
}
