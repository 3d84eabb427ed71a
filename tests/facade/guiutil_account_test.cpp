// The account's keys in the facade against the service emulator: an unlock
// publishes the three keys together or leaves all three locked, readers on
// other threads never see a mix, and a computer attached to a second account
// works with that account's keys.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/opt.h"
#include "crypto/util_encname.h"
#include "engine_started.h"
#include "facade/guiutil.h"
#include "facade/guiutil_keys.h"
#include "test_service.h"
#include "testutil.h"

namespace {

// The deleter is a function pointer, so it has to be passed whenever a json_ptr is built; there is
// no default constructor to fall back on.
typedef std::unique_ptr<cJSON, decltype(&cJSON_Delete)> json_ptr;

// A missing key, a null object or a value that is not a string gives "", so a lookup that fails
// shows up as a mismatch in the caller's comparison.
std::string str(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// is written as a closing quote, an escaped quote and an opening quote: a'b becomes 'a'\''b'.
std::string quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The name an envelope holds, opened by the emulator's own crypto helper.
std::string zcrypto_name_open(const std::string &key, const std::string &envelope) {
  std::string out;
  std::string cmd = std::string(ZELVO_PYTHON) + " " + ZELVO_SOURCE_DIR + "/tools/service/zcrypto.py name-open " +
                    quote(key) + " " + quote(envelope) + " 2>/dev/null";
  // Any non-zero exit, such as from a key that does not open the envelope, becomes "ERR", which
  // tests can expect as a result. Otherwise the one line end that follows the output is removed.
  if (test_run(cmd, &out) != 0) return "ERR";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs each test with the engine started against one emulator that the whole suite shares. A test
// calls seed() to get an account with locked keys, then drives the facade and looks at the keys in
// OPT under OPT_KEY_MUTEX.
class AccountKeys : public ::testing::Test {
 protected:
  // Created by the first SetUp and kept for the later tests, so accounts and fault rules in it
  // outlive a single test.
  static inline TestService *SVC = nullptr;
  apr_pool_t *mp = nullptr;
  json_ptr acct{nullptr, cJSON_Delete};

  void SetUp() override {
    if (!SVC) {
      SVC = new TestService();
      ASSERT_TRUE(SVC->ok()) << SVC->error();
      // The emulator's settings go into the environment before the engine is started below.
      SVC->export_env();
    }
    ASSERT_EQ(0, test_engine_start()) << "engine start-up failed";
    apr_pool_create(&mp, nullptr);
    // Drops fault rules that an earlier test may have left in the shared emulator.
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  }
  void TearDown() override { apr_pool_destroy(mp); }

  // A wrong status is recorded but does not end the test, and an answer that does not parse gives
  // a null pointer, so callers check the result before using it.
  json_ptr admin(const std::string &method, const std::string &path, const std::string &body = "") {
    std::string out;
    EXPECT_EQ(200, SVC->admin(method, path, body, &out)) << path << " " << out;
    return json_ptr(cJSON_Parse(out.c_str()), cJSON_Delete);
  }

  // A fixture account's stored preferences in cfg.db, its keys locked in
  // memory as a start-up leaves them.
  void seed(const std::string &email, const std::string &password) {
    // The email and password go into the JSON text as they are, so they must hold no quotes or
    // backslashes.
    acct = admin("POST", "/_admin/fixture/account", R"({"email":")" + email + R"(","password":")" + password + "\"}");
    ASSERT_NE(nullptr, acct);
    cJSON *pref = nullptr;
    // The loop walks the members of the prefs object, with the name of each preference in
    // pref->string.
    cJSON_ArrayForEach(pref, cJSON_GetObjectItem(acct.get(), "prefs")) {
      // Numbers are turned into whole numbers first: to_string on the double 1 would store
      // "1.000000" instead of "1".
      std::string value = cJSON_IsString(pref) ? pref->valuestring : std::to_string(static_cast<long long>(pref->valuedouble));
      ASSERT_EQ(0, opt_set(G->opt, pref->string, value.c_str(), mp)) << pref->string;
    }
    // The values so far are only in the store; the reload brings them into memory, and the check
    // below confirms that the keys arrive locked.
    ASSERT_EQ(0, guiutil_reload_with_new_keys(G->opt, mp));
    ASSERT_EQ(1, guiutil_is_config_locked());
  }

  // "plain" or "locked" for each key, read under the key mutex.
  static std::string key_states() {
    // One lock covers all three reads, so the answer describes a single moment. The mutex is not
    // recursive: a caller that already holds it must not call this.
    std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
    std::string out;
    // The order is privkey, metakey, devicesig, each word followed by a space, as in "locked plain
    // plain ". The expected strings below rely on that last space.
    for (const char *k : {OPT->privkey, OPT->metakey, OPT->devicesig})
      out += std::string(!*k ? "empty" : opt_looks_encrypted(k) ? "locked" : "plain") + " ";
    return out;
  }
};

TEST_F(AccountKeys, UnlockPublishesTheThreeKeysTogetherOrNone) {
  const std::string all_locked = "locked locked locked ";
  struct {
    const char *what;
    const char *fault;    // a fault rule, or null
    const char *damage;   // a key whose stored envelope is damaged, or null
    // In that row the unlock returns 0 and leaves privkey locked, so a return of 0 does not by
    // itself mean the config is unlocked; guiutil_is_config_locked() still answers 1.
    int plain_in_memory;  // metakey and devicesig already plain in memory
    int rc;
    const char *after;
    int locked;
  } cases[] = {
      {"all three locked", nullptr, nullptr, 0, 0, "plain plain plain ", 0},
      {"metakey envelope damaged", nullptr, "metakey", 0, 1, "locked locked locked ", 1},
      {"internal key unavailable everywhere",
       R"({"host":"*","command":"getintkey","action":"api_error","error_code":110,"count":-1})", nullptr, 0, 1,
       "locked locked locked ", 1},
      {"only privkey locked: nothing to do", nullptr, nullptr, 1, 0, "locked plain plain ", 1},
  };
  int n = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    seed("keys" + std::to_string(++n) + "@example.org", "pw");
    ASSERT_EQ(all_locked, key_states());
    if (c.fault) {
      ASSERT_EQ(200, SVC->admin("POST", "/_admin/faults", std::string(R"({"rules":[)") + c.fault + "]}"));
    }
    if (c.damage) {
      std::string env = str(cJSON_GetObjectItem(acct.get(), "prefs"), c.damage);
      // The middle character becomes 'A', or 'B' if it was 'A' already, so the envelope is sure to
      // differ from the stored one while keeping its length.
      env[env.size() / 2] = env[env.size() / 2] == 'A' ? 'B' : 'A';
      ASSERT_EQ(0, opt_set(G->opt, c.damage, env.c_str(), mp));
      // As in seed(), the changed value has to be reloaded to reach the copy in memory.
      ASSERT_EQ(0, guiutil_reload_with_new_keys(G->opt, mp));
    }
    if (c.plain_in_memory) {
      // Only memory is changed; the store keeps the envelopes. The lock ends with this block,
      // before key_states() takes the same mutex.
      std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
      snprintf(OPT->metakey, sizeof OPT->metakey, "%s", str(acct.get(), "meta_key").c_str());
      snprintf(OPT->devicesig, sizeof OPT->devicesig, "%s", str(acct.get(), "device_sig_b64").c_str());
    }
    // A failure leaves nothing half done, so the second call answers alike.
    for (int call = 0; call < 2; call++) {
      EXPECT_EQ(c.rc, guiutil_unlock_config());
      EXPECT_EQ(c.after, key_states());
      EXPECT_EQ(c.locked, guiutil_is_config_locked());
    }
    // In the row with plain keys the test itself put these values into memory, so comparing them
    // would prove nothing.
    if (c.rc == 0 && !c.plain_in_memory) {
      std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
      EXPECT_EQ(str(acct.get(), "meta_key"), OPT->metakey);
      EXPECT_EQ(str(acct.get(), "device_sig_b64"), OPT->devicesig);
    }
    // The rule lives in the emulator and could outlast this row, so it is removed before the next
    // one.
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  }
}

TEST_F(AccountKeys, ReadersOnOtherThreadsNeverSeeOneKeyPlainAndAnotherLocked) {
  seed("threads@example.org", "pw");
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, mixes{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; t++)
    readers.emplace_back([&] {
      // The lock is taken anew on each pass, which gives the thread that changes the keys a chance
      // to get in between.
      while (!stop) {
        std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
        // all empty (between a detach and the reload), all locked or all plain
        auto state = [](const char *k) { return !*k ? 0 : opt_looks_encrypted(k) ? 1 : 2; };
        // Each key counts as 0 empty, 1 locked or 2 plain. Any difference is a mix: 2, 2, 1 would
        // mean that two keys were published ahead of the third.
        int p = state(OPT->privkey), m = state(OPT->metakey), d = state(OPT->devicesig);
        if (p != m || m != d) mixes++;
        reads++;
      }
    });
  // Each round takes the keys from locked to plain and back to locked, so the readers run across
  // six changes in all.
  for (int round = 0; round < 3; round++) {
    ASSERT_EQ(0, guiutil_unlock_config());
    ASSERT_EQ(0, guiutil_is_config_locked());
    ASSERT_EQ(0, guiutil_reload_with_new_keys(G->opt, mp));
    ASSERT_EQ(1, guiutil_is_config_locked());
  }
  // The readers use local variables by reference, so they are stopped and joined before the counts
  // are judged and the function returns.
  stop = true;
  for (auto &t : readers) t.join();
  // Without at least one read, a mix count of zero would say nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(0, mixes.load());
}

TEST_F(AccountKeys, AComputerAttachedToASecondAccountWorksWithItsKeys) {
  std::string dir = test_tmpdir("attach");
  // Starts empty, so the failure message is a valid string even if a call writes nothing into it.
  char errbuf[1024] = "";
  ASSERT_EQ(0, guiutil_provision("first@example.org", "Ann", "Lee", "first secret", (dir + "/one").c_str(), "laptop",
                                 1, 0, 0, nullptr, errbuf, sizeof errbuf, nullptr, nullptr))
      << errbuf;
  ASSERT_EQ(0, guiutil_unlock_config());
  std::string firstmeta;
  {
    std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
    // Copied as a string under the lock, because the steps below put another key into the same
    // buffer.
    firstmeta = OPT->metakey;
  }
  ASSERT_EQ(0, guiutil_detach_device());
  // The second account is made at the service before this computer is provisioned for it, so that
  // the provisioning meets an account that already exists.
  json_ptr second = admin("POST", "/_admin/fixture/account", R"({"email":"second@example.org","password":"two"})");
  ASSERT_NE(nullptr, second);
  ASSERT_EQ(0, guiutil_provision("second@example.org", "", "", "two", (dir + "/two").c_str(), "laptop", 0, 0, 0,
                                 nullptr, errbuf, sizeof errbuf, nullptr, nullptr))
      << errbuf;
  ASSERT_EQ(0, guiutil_unlock_config());
  const char *envelope = nullptr;
  {
    std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
    EXPECT_NE(firstmeta, OPT->metakey);
    // The key is read straight from OPT during the call, so the lock is held until the name is
    // encrypted.
    ASSERT_EQ(0, util_encrypt_filename(&envelope, "holiday.jpg", OPT->metakey, 0, mp));
  }
  // The key comes from the service's own record and not from OPT, and a separate helper opens the
  // envelope, so a wrong key in memory cannot agree with itself.
  EXPECT_EQ("holiday.jpg", zcrypto_name_open(str(second.get(), "meta_key"), envelope));
  // The counter-check: a first key that stayed in use would open the envelope here.
  EXPECT_EQ("ERR", zcrypto_name_open(firstmeta, envelope));
}

}  // namespace
