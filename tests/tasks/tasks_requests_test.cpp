// The request threads of the task engine: public-link and copy-to-vault
// requests read from their files and answered in the tray program's message
// file, the wait for the tray program to take a message, the thumbnail
// backfill pass with its bounded retries, and the threads themselves. The
// service side (link, vault copy, thumbnails, backfill request) is doubles.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/path.h"
#include "put/vault.h"
#include "tasks_support.h"

namespace {

// What the doubles of the request calls do and saw.
struct req_doubles_t {
  // Held by the doubles that use these fields, because engine threads call them while the test's
  // own thread sets results and reads counts.
  std::mutex m;
  int fetch_result = 0;
  std::vector<int64_t> fetched;
  int publink_result = 0;
  // One packed error word: the top 3 bits, the next 5 and the low 24 become the three arguments of
  // log_set_errcode. Read only when publink_result is not 0.
  uint32_t publink_errword = 0;
  std::vector<std::pair<int64_t, int>> links;  // (row id, compat)
  int url_result = 0;
  std::string url = "https://web.example/dl/0123abcd#aaaaaaaa-bbbbbbbb-cccccccc-dddddddd";
  std::vector<std::string> url_requests;
  int vault_code = 0;
  int vault_calls = 0;
  int thumbs_result = 0;
  int thumbs_records = 0;
  int thumbs_calls = 0;
  int push_result = 0;
  // With no entries each send succeeds. {1, 1, 0} fails twice and then succeeds for good.
  std::vector<int> send_results;  // by call; the last one repeats
  int sends = 0;
  int syncing = 0;
  int syncing_calls = 0;
};
// One instance for the whole process, so values left by one test would reach the next; SetUp
// resets every field for that reason.
req_doubles_t &R() {
  static req_doubles_t d;
  return d;
}

int dbl_fetch(state_t *, int64_t id, state_info_t *info, apr_pool_t *) {
  std::lock_guard<std::mutex> l(R().m);
  R().fetched.push_back(id);
  *info = state_info_t{};
  // The id is filled in even when fetch_result reports a failure, so callers have to go by the
  // return value.
  SI_SET(info, id, id);
  return R().fetch_result;
}
int dbl_publink(put_t *, const state_info_t *item, int compat, net_progress_fn_t, void *, apr_pool_t *) {
  std::lock_guard<std::mutex> l(R().m);
  R().links.push_back({item->id, compat});
  // For 0x22000193 this sets 1, 2 and 403; for 0x23000193 it sets 1, 3 and 403. The caller can
  // then tell a refusal from other failures by the logged code, since the return value alone is
  // the same for both.
  if (R().publink_result != 0) log_set_errcode(R().publink_errword >> 29, (R().publink_errword >> 24) & 0x1f,
                                               static_cast<int>(R().publink_errword & 0xffffff));
  return R().publink_result;
}
int dbl_url(const char *syncid, char *buf, int len) {
  std::lock_guard<std::mutex> l(R().m);
  R().url_requests.push_back(syncid);
  // A failing call leaves an empty string in the buffer rather than its old contents, and a long
  // address is cut to len.
  snprintf(buf, len, "%s", R().url_result == 0 ? R().url.c_str() : "");
  return R().url_result;
}
int dbl_tovault(upload_t *, int) { return 0; }
// As the real copy: every code but 1 removes the request.
int dbl_vault_todo(vault_t *, const char *todofile, const char **, apr_pool_t *) {
  std::lock_guard<std::mutex> l(R().m);
  R().vault_calls++;
  if (R().vault_code != VAULT_TODO_FAILED) unlink(todofile);
  return R().vault_code;
}
int dbl_queued_puts(vault_t *, apr_pool_t *) { return 0; }
int dbl_thumbs(upload_t *, put_file_t **putctxs, state_info_t **linfos, state_info_t **rpinfos, int *num,
               net_progress_fn_t, void *, apr_pool_t *mp) {
  std::lock_guard<std::mutex> l(R().m);
  R().thumbs_calls++;
  // The arrays get one zeroed record more than asked for, so they are never zero bytes long, even
  // with no records. The put records are sized through tasks_putctx_size() instead of sizeof.
  int n = R().thumbs_records;
  *putctxs = static_cast<put_file_t *>(apr_pcalloc(mp, tasks_putctx_size() * (n + 1)));
  *linfos = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t) * (n + 1)));
  *rpinfos = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t) * (n + 1)));
  *num = n;
  return R().thumbs_result;
}
int dbl_push(put_t *, cJSON *js, const put_file_t *, const state_info_t *, const state_info_t *, apr_pool_t *) {
  std::lock_guard<std::mutex> l(R().m);
  // Each accepted item adds one empty object, so the array's length follows the number of items; a
  // failed one adds nothing.
  if (R().push_result == 0) cJSON_AddItemToArray(js, cJSON_CreateObject());
  return R().push_result;
}
int dbl_send_backfill(put_t *, const cJSON *, apr_pool_t *) {
  std::lock_guard<std::mutex> l(R().m);
  int i = R().sends++;
  if (R().send_results.empty()) return 0;
  // The index stops at the last entry: with {1}, calls 0, 1, 2 and later all return 1, which lets
  // a test describe a service that never accepts. The empty list has to be handled before this, as
  // size() - 1 would wrap around.
  return R().send_results[std::min<size_t>(i, R().send_results.size() - 1)];
}
int dbl_syncing(void) {
  std::lock_guard<std::mutex> l(R().m);
  // Counted so that a test can see that the gate was consulted even when no pass followed.
  R().syncing_calls++;
  return R().syncing;
}

// Filled by position, so the order must stay that of the fields in tasks_request_calls_t.
const tasks_request_calls_t DOUBLES = {dbl_fetch,    dbl_publink,      dbl_url,  dbl_tovault,       dbl_vault_todo,
                                       dbl_queued_puts, dbl_thumbs, dbl_push, dbl_send_backfill, dbl_syncing};

std::optional<std::string> file_text(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  // A file that can't be opened gives no value, while an empty file gives an empty string; the
  // tests rely on this to tell "no message" from "empty message".
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class Requests : public TasksEngineTest {
 protected:
  tasks_request_calls_t oldcalls{};
  int64_t oldwait = 0, oldmin = 0, oldspan = 0;
  std::string logdir, request, todo, message;
  // Taken zeroed from the pool with only its defaults set, which is enough for the request
  // functions called directly on the test's thread.
  tasks_t *bare = nullptr;  // an engine without threads, for direct calls

  void SetUp() override {
    TasksEngineTest::SetUp();
    oldcalls = TASKS_REQUEST_CALLS;
    // Put in place before any engine is created, so that its threads find the doubles from their
    // first round on.
    TASKS_REQUEST_CALLS = DOUBLES;
    // The threads work only with upload contexts: a stand-in the doubles
    // never look into.
    TASKS_CALLS.upload_create = [](upload_t **u, global_options_t *, state_t *, CURL *, apr_thread_mutex_t *,
                                   apr_pool_t *) {
      // Static, so the address stays valid for as long as engine threads hold it, and it is not
      // null.
      static int dummy;
      *u = reinterpret_cast<upload_t *>(&dummy);
      return 0;
    };
    oldwait = TASKS_MSG_WAIT_USEC;
    oldmin = TASKS_BACKFILL_WAIT_MIN;
    oldspan = TASKS_BACKFILL_WAIT_SPAN;
    {
      std::lock_guard<std::mutex> l(R().m);
      R().fetch_result = 0;
      R().fetched.clear();
      R().publink_result = 0;
      R().publink_errword = 0;
      R().links.clear();
      R().url_result = 0;
      R().url = "https://web.example/dl/0123abcd#aaaaaaaa-bbbbbbbb-cccccccc-dddddddd";
      R().url_requests.clear();
      R().vault_code = 0;
      R().vault_calls = 0;
      R().thumbs_result = 0;
      R().thumbs_records = 0;
      R().thumbs_calls = 0;
      R().push_result = 0;
      R().send_results.clear();
      R().sends = 0;
      R().syncing = 0;
      R().syncing_calls = 0;
    }
    // Bare names: the tests look for these files under the log directory, at the paths built
    // below.
    snprintf(opts.publinktodofile, sizeof opts.publinktodofile, "publinktodo.txt");
    snprintf(opts.messagefile, sizeof opts.messagefile, "message.txt");
    snprintf(opts.copytovaultdir, sizeof opts.copytovaultdir, "copytovault");
    const char *dir = nullptr;
    ASSERT_EQ(0, path_logdir(&dir, mp));
    logdir = dir;
    request = logdir + "/publinktodo.txt";
    todo = logdir + "/copytovault/todo";
    message = logdir + "/message.txt";
    // Files left by an earlier run would be taken for new requests, and an old message would make
    // the next answer wait for a reader.
    unlink(request.c_str());
    unlink(todo.c_str());
    unlink(message.c_str());
    // The result is ignored because the directory may already exist.
    mkdir((logdir + "/copytovault").c_str(), 0700);
    bare = static_cast<tasks_t *>(apr_pcalloc(mp, sizeof(tasks_t)));
    bare->defaults = &opts;
  }
  void TearDown() override {
    TasksEngineTest::TearDown();  // stops the engine first
    // Put back only after the engine has stopped; a thread still running would otherwise go from
    // the doubles to the real calls in the middle of a test's end.
    TASKS_REQUEST_CALLS = oldcalls;
    TASKS_MSG_WAIT_USEC = oldwait;
    TASKS_BACKFILL_WAIT_MIN = oldmin;
    TASKS_BACKFILL_WAIT_SPAN = oldspan;
    unlink(request.c_str());
    unlink(todo.c_str());
    unlink(message.c_str());
  }
  // Takes the message as the tray program does: gone from its place once read.
  std::optional<std::string> take_message() {
    std::string aside = message + ".taken";
    // The rename takes the whole message in one step and frees its name for the next answer, so a
    // writer can't change the text while it is being read. A failed rename counts as no message.
    if (rename(message.c_str(), aside.c_str()) != 0) return std::nullopt;
    auto text = file_text(aside);
    unlink(aside.c_str());
    return text;
  }
};

// ---- public-link requests ----

struct LinkCase {
  const char *name;
  std::optional<std::string> text;  // the request file; none: no file
  // Results the doubles return for the fetch of the row and the making of the link; 0 is success.
  int fetch, publink;
  uint32_t errword;
  int url;
  const char *urltext;
  int rc;
  std::optional<std::string> answer;  // none: no message file
  // The link calls expected, empty when the request has to be turned down before a link is tried.
  std::vector<std::pair<int64_t, int>> links;
};

TEST_F(Requests, PublinkRequestsEachAnsweredOnceAndRemoved) {
  // The first two differ only in the bits above the code and both carry 403 in the low 24 bits, so
  // both must be answered with 403. The third carries 507 and must become the general
  // publinkerror.
  const uint32_t http403 = 0x22000193, api403 = 0x23000193, http507 = 0x220001fb;
  const std::string url = "https://web.example/dl/0123abcd#aaaaaaaa-bbbbbbbb-cccccccc-dddddddd";
  // Ids run from 1 to 2^48 - 1: 281474976710655 is accepted and 281474976710656 is refused. A
  // refusal answers with a request rebuilt from the parsed parts, so "5,Compat\nstopworker" comes
  // back as "5,Compat" and "abc" as "0,Secure"; text from the file can't add a line or a field to
  // the message. An empty file is removed without an answer.
  const LinkCase cases[] = {
      {"no request", std::nullopt, 0, 0, 0, 0, nullptr, 0, std::nullopt, {}},
      {"made, compat", "12,Compat", 0, 0, 0, 0, nullptr, 0,
       "showpublinkstatus,publinksuccess,12,Compat," + url, {{12, 1}}},
      {"made, secure with line end", "12,Secure\r\n", 0, 0, 0, 0, nullptr, 0,
       "showpublinkstatus,publinksuccess,12,Secure," + url, {{12, 0}}},
      {"largest id", "281474976710655,Secure", 0, 0, 0, 0, nullptr, 0,
       "showpublinkstatus,publinksuccess,281474976710655,Secure," + url, {{281474976710655, 0}}},
      {"refused with HTTP 403", "12,Secure", 0, 1, http403, 0, nullptr, 1, "showpublinkstatus,403,12,Secure,",
       {{12, 0}}},
      {"refused with error code 403", "12,Compat", 0, 1, api403, 0, nullptr, 1, "showpublinkstatus,403,12,Compat,",
       {{12, 1}}},
      {"other status, not 403", "12,Secure", 0, 1, http507, 0, nullptr, 1,
       "showpublinkstatus,publinkerror,12,Secure,", {{12, 0}}},
      {"no remote row", "77,Secure", 1, 0, 0, 0, nullptr, 1, "showpublinkstatus,publinkerror,77,Secure,", {}},
      {"no address", "12,Secure", 0, 0, 0, 1, nullptr, 1, "showpublinkstatus,publinkerror,12,Secure,", {{12, 0}}},
      {"address with a comma", "12,Secure", 0, 0, 0, 0, "https://web.example/dl/a,b", 1,
       "showpublinkstatus,publinkerror,12,Secure,", {{12, 0}}},
      {"id 0", "0,Secure", 0, 0, 0, 0, nullptr, 1, "showpublinkstatus,publinkerror,0,Secure,", {}},
      {"id 2^48", "281474976710656,Secure", 0, 0, 0, 0, nullptr, 1,
       "showpublinkstatus,publinkerror,281474976710656,Secure,", {}},
      {"negative id", "-3,Compat", 0, 0, 0, 0, nullptr, 1, "showpublinkstatus,publinkerror,-3,Compat,", {}},
      {"second line", "5,Compat\nstopworker", 0, 0, 0, 0, nullptr, 1, "showpublinkstatus,publinkerror,5,Compat,", {}},
      {"extra field", "5,Secure,startworker", 0, 0, 0, 0, nullptr, 1, "showpublinkstatus,publinkerror,5,Secure,", {}},
      {"not a number", "abc", 0, 0, 0, 0, nullptr, 1, "showpublinkstatus,publinkerror,0,Secure,", {}},
      {"empty", "", 0, 0, 0, 0, nullptr, 1, std::nullopt, {}},
  };
  for (const LinkCase &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(R().m);
      R().fetch_result = c.fetch;
      R().publink_result = c.publink;
      R().publink_errword = c.errword;
      R().url_result = c.url;
      R().url = c.urltext ? c.urltext : url;
      R().links.clear();
      R().url_requests.clear();
    }
    if (c.text) test_write_file(request, *c.text);
    EXPECT_EQ(c.rc, tasks_process_publink_request(bare, mp));
    // Taking the message also clears its place, so the next case's answer doesn't have to wait for
    // it.
    EXPECT_EQ(c.answer, take_message());
    // Holds for failures too: a link request gets one try and is not kept for another round.
    EXPECT_FALSE(file_text(request).has_value());
    // Locked only after the call above, since the doubles lock the same non-recursive mutex on
    // this thread.
    std::lock_guard<std::mutex> l(R().m);
    EXPECT_EQ(c.links, R().links);
    // The address is asked for with the rebuilt request, never the file's text.
    for (const std::string &u : R().url_requests) EXPECT_TRUE(u == "12,Compat" || u == "12,Secure" ||
                                                              u == "281474976710655,Secure") << u;
  }
  // Refused texts are logged with their control bytes visible.
  EXPECT_TRUE(logged("absurd syncid '5,Compat\\x0astopworker' in file '" + request + "'"));
  EXPECT_TRUE(logged("absurd syncid '281474976710656,Secure' in file"));
  EXPECT_TRUE(logged("creating publink for 12,Compat compat = 1"));
}

TEST_F(Requests, PublinkTextShapes) {
  // One line end, "\n" or "\r\n", is allowed after the mode and nothing else: a second one, a
  // trailing blank, a sign, a blank inside the number, a missing number or a mode in the wrong
  // case makes the text invalid.
  const std::pair<const char *, int> cases[] = {
      {"1,Compat", 1},  {"42,Secure\n", 1}, {"42,Secure\r\n", 1}, {"42,Secure\n\n", 0}, {"42,secure", 0},
      {",Compat", 0},   {"4 2,Compat", 0},  {"42,Compat ", 0},    {"+42,Compat", 0},   {"42,CompatX", 0},
  };
  for (const auto &c : cases) EXPECT_EQ(c.second, tasks_publink_text_ok(c.first, strlen(c.first))) << c.first;
  const char withnul[] = "42\0,Compat";
  // The length passed is 10, the NUL in the middle included and the terminator left out. A check
  // that stopped at the NUL would see just "42".
  EXPECT_EQ(0, tasks_publink_text_ok(withnul, sizeof withnul - 1));
}

// ---- copy-to-vault requests ----

struct VaultCase {
  const char *name;
  std::optional<std::string> text;
  int code;
  int rc;
  std::optional<std::string> answer;
  // Whether the request file must still be there afterwards.
  bool kept;
  int calls;
};

TEST_F(Requests, VaultRequestsAnsweredByTheCopysResult) {
  const std::string p = "/home/me/Pictures";
  // Only the failed copy keeps its request, to be tried again. Paths that are relative, empty or
  // hold a comma or a line break are dropped before the copy is called, with result 0 and no
  // answer, because the path would go into a comma-separated, one-line message. An unknown code
  // such as 9 returns 1 but sends nothing.
  const VaultCase cases[] = {
      {"no request", std::nullopt, 0, 0, std::nullopt, false, 0},
      {"done", p, VAULT_TODO_OK, 0, "copytovaultsuccess," + p, false, 1},
      {"switched off", p, VAULT_TODO_DISABLED, 0, "copytovaultdisabled," + p, false, 1},
      {"too large", p, VAULT_TODO_SKIPPED, 0, "copytovaultskipped," + p, false, 1},
      {"with failures", p, VAULT_TODO_PARTIAL, 0, "copytovaultpartial," + p, false, 1},
      {"never serviceable", p + "-gone", VAULT_TODO_GONE, 0, std::nullopt, false, 1},
      {"failed: kept for the next round", p, VAULT_TODO_FAILED, 1, std::nullopt, true, 1},
      {"unknown result", p, 9, 1, std::nullopt, false, 1},
      {"comma", "/home/me/a,b", 0, 0, std::nullopt, false, 0},
      {"line feed", "/home/me/a\nstopworker", 0, 0, std::nullopt, false, 0},
      {"carriage return", "/home/me/a\r", 0, 0, std::nullopt, false, 0},
      {"relative", "home/me/a", 0, 0, std::nullopt, false, 0},
      {"empty", "", 0, 0, std::nullopt, false, 0},
  };
  for (const VaultCase &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(R().m);
      R().vault_code = c.code;
      R().vault_calls = 0;
    }
    if (c.text) test_write_file(todo, *c.text);
    EXPECT_EQ(c.rc, tasks_process_copytovault_request(bare, nullptr, mp));
    EXPECT_EQ(c.answer, take_message());
    EXPECT_EQ(c.kept, file_text(todo).has_value());
    std::lock_guard<std::mutex> l(R().m);
    EXPECT_EQ(c.calls, R().vault_calls);
    // The failed case leaves its file behind; without this it would still be there for the next
    // case.
    unlink(todo.c_str());
  }
  EXPECT_TRUE(logged("refusing copy-to-vault request `/home/me/a\\x0astopworker`"));
  EXPECT_TRUE(logged("vault_process_todo failed"));
}

// ---- the message file ----

// The running threads answer a link and a vault request made in the same
// second; a reader that takes each message as it appears gets both, each
// whole and on one line.
TEST_F(Requests, AnswersOfOneSecondAllReachTheReader) {
  // No transfer threads are asked for; the threads that serve the requests run anyway.
  ASSERT_EQ(0, create(0, 0, 0, 0));
  test_write_file(request, "12,Compat");
  test_write_file(todo, "/home/me/Pictures");
  std::vector<std::string> got;
  // Polls every 10 ms and gives up after 120 seconds, so a lost answer fails the comparison below
  // instead of hanging the test.
  for (apr_time_t end = apr_time_now() + apr_time_from_sec(120); got.size() < 2 && apr_time_now() < end;) {
    if (auto m = take_message()) got.push_back(*m);
    apr_sleep(10000);
  }
  // Which thread answers first is not fixed, so the messages are compared in sorted order.
  std::sort(got.begin(), got.end());
  const std::vector<std::string> want = {"copytovaultsuccess,/home/me/Pictures",
                                         "showpublinkstatus,publinksuccess,12,Compat," + R().url};
  EXPECT_EQ(want, got);
  // Both answers share one file; the later one has to wait for the reader rather than replace the
  // earlier one.
  EXPECT_FALSE(logged("overwriting the message"));
}

TEST_F(Requests, UntakenMessageReplacedAfterTheWait) {
  // In microseconds, so the log below speaks of 600 ms.
  TASKS_MSG_WAIT_USEC = 600000;
  test_write_file(message, "stopworker");
  apr_time_t start = apr_time_now();
  ASSERT_EQ(0, tasks_send_answer(bare, "copytovaultsuccess,/a", mp));
  // The call blocks for the full wait when nobody takes the message, and still returns 0 after
  // replacing it.
  EXPECT_GE(apr_time_now() - start, 600000);
  EXPECT_EQ("copytovaultsuccess,/a", file_text(message));
  EXPECT_TRUE(logged("was not taken within 600 ms; overwriting the message it holds"));

  // Taken meanwhile: the answer follows, nothing is overwritten (a wait run
  // out would overwrite, and say so).
  log_rotate();
  // Far longer than the reader's 300 ms delay, so the send can succeed without overwriting only by
  // noticing that the message is gone.
  TASKS_MSG_WAIT_USEC = apr_time_from_sec(120);
  std::thread reader([&] {
    apr_sleep(300000);
    // Takes the answer left by the first half of the test.
    take_message();
  });
  ASSERT_EQ(0, tasks_send_answer(bare, "copytovaultpartial,/b", mp));
  reader.join();
  EXPECT_EQ("copytovaultpartial,/b", file_text(message));
  EXPECT_FALSE(logged("overwriting"));
}

// ---- thumbnail backfill ----

struct BackfillCase {
  const char *name;
  int thumbs, records, push;
  std::vector<int> sends;
  // The pass's result, the sends expected and the pauses expected between them.
  int rc, wantsends, waits;
};

TEST_F(Requests, BackfillPassSendsItsItemsWithBoundedRetries) {
  // Recorded, not slept.
  TASKS_SLEEP = [](apr_interval_time_t usec) {
    std::lock_guard<std::mutex> l(D().m);
    D().sleeps.push_back({pthread_self(), usec});
  };
  // A pause comes only between two tries, so there is one fewer than sends: three sends have two
  // pauses, and ten refused sends have nine. A failure while making thumbnails or building an item
  // ends the pass with 1 before anything is sent.
  const BackfillCase cases[] = {
      {"nothing to make", 0, 0, 0, {}, 0, 0, 0},
      {"accepted", 0, 3, 0, {0}, 0, 1, 0},
      {"accepted on the third try", 0, 1, 0, {1, 1, 0}, 0, 3, 2},
      {"never accepted", 0, 1, 0, {1}, 1, TASKS_BACKFILL_TRIES, TASKS_BACKFILL_TRIES - 1},
      {"thumbnails failed", 1, 1, 0, {}, 1, 0, 0},
      {"item failed", 0, 1, 1, {}, 1, 0, 0},
  };
  for (const BackfillCase &c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> l(R().m);
      R().thumbs_result = c.thumbs;
      R().thumbs_records = c.records;
      R().push_result = c.push;
      R().send_results = c.sends;
      R().sends = 0;
    }
    {
      std::lock_guard<std::mutex> l(D().m);
      D().sleeps.clear();
    }
    EXPECT_EQ(c.rc, tasks_backfill_thumbs(bare, nullptr, mp));
    std::lock_guard<std::mutex> l(R().m);
    EXPECT_EQ(c.wantsends, R().sends);
    std::lock_guard<std::mutex> k(D().m);
    EXPECT_EQ(static_cast<size_t>(c.waits), D().sleeps.size());
    // The pause keeps the same length from try to try.
    for (const auto &s : D().sleeps) EXPECT_EQ(TASKS_BACKFILL_RETRY_USEC, s.second);
  }
  EXPECT_TRUE(logged("backfill of 1 items not accepted after 10 tries"));
}

// The backfill thread runs a pass only with the switch off and nothing
// syncing; each round first waits its (here shortened) random time.
TEST_F(Requests, BackfillThreadRunsOnlyWhenAllowedAndIdle) {
  struct GateCase {
    // The skip option and the value dbl_syncing returns; any of the nonzero values tried here must
    // hold the pass back.
    int skip, syncing;
    bool passes;
  };
  const GateCase cases[] = {{0, 0, true}, {1, 0, false}, {0, 0x4, false}, {0, 0x10, false}};
  TASKS_BACKFILL_WAIT_MIN = 1;
  TASKS_BACKFILL_WAIT_SPAN = 1;
  // Still sleeps, but at most 20 ms at a time, so rounds come quickly without the threads
  // spinning.
  TASKS_SLEEP = [](apr_interval_time_t usec) { apr_sleep(std::min<apr_interval_time_t>(usec, 20000)); };
  for (const GateCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << c.skip << "," << c.syncing);
    {
      std::lock_guard<std::mutex> l(R().m);
      R().syncing = c.syncing;
      R().syncing_calls = 0;
      R().thumbs_calls = 0;
    }
    // Set before the engine is created, as its threads start there.
    opts.skipbackfillthumbs = c.skip;
    ASSERT_EQ(0, create(0, 0, 0, 0));
    // A pass seen, or two gate checks (the first one's pass would come
    // before the second); with the pass skipped, a while with none.
    auto seen = [&c] {
      std::lock_guard<std::mutex> l(R().m);
      return c.passes ? R().thumbs_calls > 0 : R().syncing_calls >= 2;
    };
    // With the switch on, the syncing state is never asked for, so there is no count to wait for;
    // 300 ms leaves room for several shortened rounds in which a wrong pass would show up.
    if (c.skip)
      apr_sleep(300000);
    else
      EXPECT_TRUE(test_wait_for(seen, 120));
    // Stopped before the counts are read, so they can no longer change and the next case starts
    // with a fresh engine. Clearing t keeps the same engine from being stopped again at teardown.
    tasks_stop(t);
    t = nullptr;
    std::lock_guard<std::mutex> l(R().m);
    EXPECT_EQ(c.passes, R().thumbs_calls > 0) << R().thumbs_calls;
    if (!c.skip) EXPECT_GT(R().syncing_calls, 0);
    else EXPECT_EQ(0, R().syncing_calls);
  }
}

// ---- the threads ----

int thread_count(void) {
  // Linux lists each thread of the process as a numbered entry in this directory; the entries "."
  // and ".." are left out. The result is -1 if the directory can't be opened.
  int n = 0;
  DIR *d = opendir("/proc/self/task");
  if (!d) return -1;
  while (struct dirent *e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

TEST_F(Requests, EngineStartsEveryThreadAndStopsThem) {
  int before = thread_count();
  ASSERT_EQ(0, create(2, 2, 2, 2));
  // Eight transfer threads, the monitor, message and process-dirty threads,
  // two copy-to-vault threads and the backfill thread.
  // Counted against the engine's own start and stop: a sanitizer's runtime
  // may add a thread of its own meanwhile.
  int during = thread_count();
  // 8 + 3 + 2 + 1 = 14. A lower bound, because threads from outside the engine may add to the
  // count.
  EXPECT_LE(before + 14, during);
  tasks_stop(t);
  t = nullptr;
  // A thread that has ended can stay listed for a moment, so the count is polled. The result is
  // not used here; the check below reports the actual number if the wait runs out.
  test_wait_for([during] { return thread_count() == during - 14; }, 120);
  EXPECT_EQ(during - 14, thread_count());
}

}  // namespace
