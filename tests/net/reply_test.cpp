// The generated readers of the service's replies, on small JSON fixtures.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backfill_resp.h"
#include "emailexists_resp.h"
#include "getuserkeys_resp.h"
#include "keysneedencbyshare_resp.h"
#include "linknew_resp.h"
#include "provision_resp.h"
#include "put_resp.h"
#include "testlog.h"
#include "testutil.h"
#include "uploadmultichunk_resp.h"

namespace {

// JSON texts go through the create_*_resp readers, and the tests check the filled struct or the
// message logged on refusal. read_reply parses a text into the fixture's single cJSON tree, marks
// the log, runs the reader and returns "" or the first message, so one string comparison covers
// both outcomes. The structs' strings point into that tree, so they hold only until the next
// parse. The last test skips read_reply and runs the readers on randomly damaged trees, where
// surviving is the main point.
const char *const PUT_DIRTY =
    R"({"mode":"dirty","share_keys":[],"dirtyin":{"share_id":1,"batch_hist_id":2,"items":[]},"dirtyout":[],"more":0})";

// There is no "mode" here, so the reader needs both the entries group and the dirty group. Several
// values probe one rule each: the fraction 1.9, the key "BLOB_ID" in capitals, a size of 2^53 + 1,
// an empty error object, actions in mixed case, and a last action that is not known but carries
// the conditional fields.
const char *const PUT_FULL = R"({
  "last_hist_id": 9,
  "entries": [{"sync_id":1,"sync_pid":0,"synctype":1,"blobtype":3,"active":1.9,"mtime":5,"BLOB_ID":77,
               "event_device_id":2,"hist_id":9,"size_bytes":9007199254740993,"metaname":"m","servtime":6,
               "from_put":0,"shares":[{"sharetype":1,"share_id":4}],"link_features":2}],
  "blobs": [{"file_digest":"d","enc_data_key":"k","cachekey":"c","share_id":4,"share_sequence":1,
             "blob_id":77,"blob_size":10}],
  "errors": [{"local_id":3,"error_msg":"bad"}, {}],
  "share_keys": [{"enc_share_key":"s","share_id":4,"share_sequence":1}],
  "dirtyin": {"share_id":4,"batch_hist_id":2,"items":[{"id":1,"pid":0,"enc_share_name":"n","share_id":4,
              "share_sequence":1,"share_conflict_num":2,"share_conflict_name":"x"}]},
  "dirtyout": [{"sync_id":1,"share_id":4,"share_sequence":1,"action":"ENCDATAKEY","blob_id":77,
                "keys":[{"old_share_id":3,"old_share_sequence":1,"data_key":"dk","blob_id":77}]},
               {"sync_id":2,"share_id":4,"share_sequence":1,"action":"EncNameShare","enc_share_name":"e"},
               {"sync_id":3,"share_id":4,"share_sequence":1,"action":"other","enc_share_name":"e","blob_id":5}],
  "more": 1
})";

// Numbers come both as JSON numbers and as text, one of them empty, and the second item has no
// data_keys. The first "123" is also the place where DigitsAllowedOnlyWhereDescribed puts its bad
// values.
const char *const KEYS_REPLY = R"({"items":[{"share_id":"123","sync_id":5,"new_key_id":"k","metaname":"m",
  "data_keys":[{"enc_data_key":"e","sharekey_id":"s","blob_id":"","newencdatakey":"n"}]},
  {"share_id":1,"sync_id":"2","new_key_id":"k","metaname":"m"}]})";

// In a log file of its own: the damaged replies log thousands of refusals.
class ReplyTest : public LogFileTest<> {
 public:
  ReplyTest() : LogFileTest("zelvo-replytest") {}
  // Gives the free function read_reply the test's pool.
  apr_pool_t *pool() const { return mp; }
  // The fixture owns this tree. It holds one at a time, and null is fine for cJSON_Delete when a
  // test never parsed anything.
  cJSON *root = nullptr;
  void TearDown() override {
    cJSON_Delete(root);
    LogFileTest::TearDown();
  }
  // Frees the previous tree first, so strings in a struct filled from an earlier reply dangle
  // after this call. A text that is not JSON fails the test and returns null, which read_reply
  // reports as "no json".
  const cJSON *parse(const std::string &text) {
    cJSON_Delete(root);
    root = cJSON_Parse(text.c_str());
    EXPECT_NE(nullptr, root) << text;
    return root;
  }
};

// The first line logged after the mark, without its source prefix.
std::string first_message(const LogMark &mark) {
  std::string s = mark.since();
  size_t start = s.find_first_not_of('\n');
  if (start == std::string::npos) return "";
  // With no newline after start, find gives npos and the length becomes huge, but substr stops at
  // the end of the text.
  std::string line = s.substr(start, s.find('\n', start) - start);
  // The prefix is taken to end at the first "): ", three characters long. A line ending in "):
  // bad" gives "bad"; a line without the mark is returned whole.
  size_t cut = line.find("): ");
  return cut == std::string::npos ? line : line.substr(cut + 3);
}

// Parses text as reply kind R with create; "" when it was read, else the
// reader's first message.
template <class R>
std::string read_reply(ReplyTest *t, int (*create)(R **, const cJSON *, apr_pool_t *), const std::string &text,
                       R **out) {
  const cJSON *js = t->parse(text);
  if (!js) return "no json";
  // Marked after the parse and just before the reader runs, so only the reader's own lines can be
  // the first message.
  LogMark mark;
  *out = nullptr;
  if (create(out, js, t->pool()) == 0) return "";
  std::string first = first_message(mark);
  // A refusal that logs nothing must not come back as "", which means the reply was read.
  return first.empty() ? "failed without a message" : first;
}

TEST_F(ReplyTest, ConditionalKeysAndSalt) {
  getuserkeys_resp_t *keys = nullptr;
  // With user_provisioned 0 the three keys are not read at all: pub_key stays null although the
  // reply has one.
  EXPECT_EQ("", read_reply(this, create_getuserkeys_resp, R"({"user_provisioned":0,"pub_key":"ignored"})", &keys));
  EXPECT_EQ(0, keys->user_provisioned);
  EXPECT_EQ(nullptr, keys->enc_meta_key);
  EXPECT_EQ(nullptr, keys->enc_priv_key);
  EXPECT_EQ(nullptr, keys->pub_key);
  EXPECT_EQ("node is NULL and optional is false",
            read_reply(this, create_getuserkeys_resp, R"({"user_provisioned":1,"enc_meta_key":"a","enc_priv_key":"b"})",
                       &keys));
  // 2 asks for the keys just as 1 does.
  EXPECT_EQ("", read_reply(this, create_getuserkeys_resp,
                           R"({"user_provisioned":2,"enc_meta_key":"a","enc_priv_key":"b","pub_key":"c"})", &keys));
  EXPECT_STREQ("c", keys->pub_key);

  emailexists_resp_t *email = nullptr;
  EXPECT_EQ("", read_reply(this, create_emailexists_resp, R"({"exists":0})", &email));
  EXPECT_EQ(nullptr, email->salt);
  // the first of two members that differ only in case is the one read
  EXPECT_EQ("", read_reply(this, create_emailexists_resp, R"({"Exists":1,"exists":0,"SALT":"s","salt":"t"})", &email));
  EXPECT_EQ(1, email->exists);
  EXPECT_STREQ("s", email->salt);
  // A null node cannot come out of read_reply, which needs a parsed tree, so the reader is called
  // directly with its own log mark.
  EXPECT_EQ("node emailexists_resp_t is empty and it's not optional",
            [&] {
              LogMark mark;
              EXPECT_EQ(1, create_emailexists_resp(&email, nullptr, mp));
              return first_message(mark);
            }());
}

TEST_F(ReplyTest, PutReplyGroupsByMode) {
  // The replace calls count on how PUT_DIRTY begins. Position 1 is just after the brace, so a
  // length of 0 inserts a member there; position 9 with length 5 is the word dirty inside its
  // quotes; position 1 with length 15 is the whole "mode":"dirty", member including its comma.
  // Changing the start of that fixture shifts all of these.
  struct {
    std::string reply;
    const char *first;  // "" when the reply is read
    int error_code = 0;  // as read
  } cases[] = {
      {PUT_DIRTY, ""},
      // the error code is read in the dirty group too, not in another mode
      {std::string(PUT_DIRTY).replace(1, 0, R"("error_code":160,)"), "", 160},
      {R"({"mode":"other","error_code":160,"share_keys":[],"more":0})", "", 0},
      {std::string(PUT_DIRTY).replace(1, 0, R"("error_code":"160",)"),
       "json type mismatch, want=cJSON_Number got=cJSON_String"},
      {std::string(PUT_DIRTY).replace(9, 5, "DIRTY"), ""},
      {std::string(PUT_DIRTY).replace(9, 5, "dump"), "node is NULL and optional is false"},
      // without mode both groups are needed
      {std::string(PUT_DIRTY).replace(1, 15, ""), "node is NULL and optional is false"},
      {PUT_FULL, ""},
      // another mode reads neither group
      {R"({"mode":"other","share_keys":[],"more":0})", ""},
      {R"({"mode":"dirty","share_keys":[],"dirtyin":{"share_id":1,"batch_hist_id":2,"items":[{"id":1,"pid":0,
          "enc_share_name":"n","share_id":4,"share_sequence":1,"share_conflict_name":null}]},"dirtyout":[],"more":0})",
       "json type mismatch, want=cJSON_String got=cJSON_NULL"},
      {R"({"mode":"dirty","share_keys":[{"enc_share_key":"s","share_id":"123","share_sequence":1}],"more":0})",
       "json type mismatch, want=cJSON_Number got=cJSON_String"},
      // an element that is not an object
      {R"({"mode":"dirty","share_keys":[1],"more":0})", "json type mismatch, want=cJSON_Object got=cJSON_Number"},
      {R"({"mode":"dirty","share_keys":{},"more":0})", "json type mismatch, want=cJSON_Array got=cJSON_Object"},
      {R"({"mode":"dirty","share_keys":[],"dirtyin":[],"dirtyout":[],"more":0})",
       "json type mismatch, want=cJSON_Object got=cJSON_Array"},
      {R"({"mode":"dirty","share_keys":[],"dirtyin":{"share_id":1,"batch_hist_id":2,"items":[]},"dirtyout":[
          {"sync_id":1,"share_id":4,"share_sequence":1,"action":"encdatakey","keys":[]}],"more":0})",
       "node is NULL and optional is false"},
      // an "encdatakey" without "keys" is read (it is answered with no keys)
      {R"({"mode":"dirty","share_keys":[],"dirtyin":{"share_id":1,"batch_hist_id":2,"items":[]},"dirtyout":[
          {"sync_id":1,"share_id":4,"share_sequence":1,"action":"encdatakey","blob_id":1}],"more":0})",
       ""},
      {R"([1])", "json type mismatch, want=cJSON_Object got=cJSON_Array"},
  };
  // The mode is compared without regard to case, so "DIRTY" reads like "dirty". "dump" asks for
  // the other group, which PUT_DIRTY lacks, and is refused. Under "other" an error_code of 160 in
  // the reply is left at 0.
  for (auto &c : cases) {
    put_resp_t *put = nullptr;
    EXPECT_EQ(c.first, read_reply(this, create_put_resp, c.reply, &put)) << c.reply;
    // error_code is compared only for replies that should be read; the null check keeps an
    // unexpected refusal from crashing the test.
    if (!*c.first && put) {
      EXPECT_EQ(c.error_code, put->error_code) << c.reply;
    }
  }
}

TEST_F(ReplyTest, PutReplyValues) {
  put_resp_t *put = nullptr;
  // ASSERT, because everything below dereferences the filled struct.
  ASSERT_EQ("", read_reply(this, create_put_resp, PUT_FULL, &put));
  EXPECT_EQ(nullptr, put->mode);
  ASSERT_EQ(1, put->_num_entries);
  const put_resp_entry_t &e = put->entries[0];
  EXPECT_EQ(1, e.active);                                // 1.9 cut toward zero
  EXPECT_EQ(77, e.blob_id);                              // read from "BLOB_ID"
  EXPECT_EQ(9007199254740992LL, e.size_bytes);           // 2^53 + 1 through a double
  EXPECT_EQ(nullptr, e.link_cachekey);
  ASSERT_EQ(1, e._num_shares);
  EXPECT_EQ(4, e.shares[0].share_id);
  ASSERT_EQ(2, put->_num_errors);
  EXPECT_STREQ("bad", put->errors[0].error_msg);
  EXPECT_EQ(nullptr, put->errors[1].error_msg);
  EXPECT_STREQ("x", put->dirtyin.items[0].share_conflict_name);
  ASSERT_EQ(3, put->_num_dirtyout);
  // The fixture spells this action ENCDATAKEY and the next one EncNameShare; both are matched
  // without regard to case.
  EXPECT_EQ(77, put->dirtyout[0].blob_id);
  ASSERT_EQ(1, put->dirtyout[0]._num_keys);
  EXPECT_STREQ("dk", put->dirtyout[0].keys[0].data_key);
  EXPECT_STREQ("e", put->dirtyout[1].enc_share_name);
  EXPECT_EQ(0, put->dirtyout[1].blob_id);
  // another action leaves the three conditional fields empty
  EXPECT_EQ(nullptr, put->dirtyout[2].enc_share_name);
  // The element does carry a blob_id of 5, so the 0 shows that it was not read.
  EXPECT_EQ(0, put->dirtyout[2].blob_id);
  EXPECT_EQ(0, put->dirtyout[2]._num_keys);
  EXPECT_EQ(nullptr, put->dirtyout[2].keys);
  // the strings point into the tree
  EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetArrayItem(cJSON_GetObjectItem(root, "entries"), 0), "metaname")->valuestring,
            e.metaname);

  // This parse frees the PUT_FULL tree, so the strings reached through e must not be used from
  // here on.
  ASSERT_EQ("", read_reply(this, create_put_resp, PUT_DIRTY, &put));
  EXPECT_EQ(0, put->_num_share_keys);
  // An empty array gives a count of 0 and a null pointer, not a pointer to an empty block.
  EXPECT_EQ(nullptr, put->share_keys);
  // Mode "dirty" does not read the entries group, so its count stays 0.
  EXPECT_EQ(0, put->_num_entries);
}

TEST_F(ReplyTest, DigitsAllowedOnlyWhereDescribed) {
  keysneedencbyshare_resp_t *keys = nullptr;
  ASSERT_EQ("", read_reply(this, create_keysneedencbyshare_resp, KEYS_REPLY, &keys));
  ASSERT_EQ(2, keys->_num_items);
  // Text made of digits is accepted for this reply, "123" becoming 123, while the put reply
  // refuses the same share_id as a type mismatch.
  EXPECT_EQ(123, keys->items[0].share_id);
  EXPECT_EQ(0, keys->items[0].data_keys[0].blob_id);  // the empty text reads as 0
  EXPECT_EQ(2, keys->items[1].sync_id);
  // data_keys may be missing and then counts as no keys.
  EXPECT_EQ(0, keys->items[1]._num_data_keys);
  for (const char *bad : {"-1", "12a"}) {
    std::string reply = std::string(KEYS_REPLY);
    // The 5 is the length of "123" with its quotes. Only the first match is replaced, which is the
    // share_id of the first item. A sign or a trailing letter is enough for a refusal.
    reply.replace(reply.find("\"123\""), 5, std::string("\"") + bad + "\"");
    EXPECT_EQ(std::string("cannot coerce node \"") + bad + "\" to number",
              read_reply(this, create_keysneedencbyshare_resp, reply, &keys));
  }
  // Where digits are allowed, null fails in the conversion and gives this message instead of the
  // type mismatch seen for the put reply.
  EXPECT_EQ("cannot coerce node null to number",
            read_reply(this, create_keysneedencbyshare_resp,
                       R"({"items":[{"share_id":null,"sync_id":5,"new_key_id":"k","metaname":"m"}]})", &keys));
}

TEST_F(ReplyTest, SmallReplies) {
  uploadmultichunk_resp_t *up = nullptr;
  EXPECT_EQ("", read_reply(this, create_uploadmultichunk_resp, R"({"success":1,"chunks":[{"cachekey":"a"},{"CacheKey":"b"}]})", &up));
  EXPECT_EQ(2, up->_num_chunks);
  EXPECT_STREQ("b", up->chunks[1].cachekey);
  // chunks is required even when success is 0, unlike the keys that depend on user_provisioned.
  EXPECT_EQ("node is NULL and optional is false", read_reply(this, create_uploadmultichunk_resp, R"({"success":0})", &up));

  provision_resp_t *prov = nullptr;
  const char *provision = R"({"device_sig_b64":"c2ln","user_id":1,"device_id":2,"sync_id":3,"web_sync_id":4,
    "share_id":5,"share_sequence":6,"sharetype":7,"enc_share_key":"k"})";
  // The same text is reused below with its user_id changed to 2^64. The 11 there is the length of
  // "user_id":1 with the quotes around the name.
  EXPECT_EQ("", read_reply(this, create_provision_resp, provision, &prov));
  EXPECT_EQ(7, prov->sharetype);
  EXPECT_STREQ("k", prov->enc_share_key);
  // a 64-bit field refuses what does not fit, a 32-bit one too
  EXPECT_EQ("number 1.8446744073709552e+19 does not fit in a 64-bit field",
            read_reply(this, create_provision_resp, std::string(provision).replace(std::string(provision).find("\"user_id\":1"), 11, "\"user_id\":18446744073709551616"), &prov));
  emailexists_resp_t *email = nullptr;
  // 2147483648 is 2^31, one more than a signed 32-bit field can hold.
  EXPECT_EQ("number 2147483648 does not fit in a 32-bit field",
            read_reply(this, create_emailexists_resp, R"({"exists":2147483648})", &email));

  linknew_resp_t *link = nullptr;
  EXPECT_EQ("", read_reply(this, create_linknew_resp, R"({"cachekey":"c","share_id":9})", &link));
  EXPECT_EQ(9, link->share_id);
  // Conversion does not work the other way: a number is refused where a string is expected.
  EXPECT_EQ("json type mismatch, want=cJSON_String got=cJSON_Number",
            read_reply(this, create_linknew_resp, R"({"cachekey":1,"share_id":9})", &link));

  backfill_resp_t *bf = nullptr;
  EXPECT_EQ("", read_reply(this, create_backfill_resp, R"({"entries":[{"sync_pid":1,"blobtype":2,"blob_id":3,"metaname":"m"}]})", &bf));
  EXPECT_EQ(1, bf->_num_entries);
  EXPECT_EQ("node is NULL and optional is false", read_reply(this, create_backfill_resp, R"({"mode":"x"})", &bf));
}

// ---- robustness: random damage to every fixture is read or refused ----

cJSON *random_value(std::mt19937 &rng) {
  switch (rng() % 7) {
    case 0: return cJSON_CreateNull();
    case 1: return cJSON_CreateString("12");
    case 2: return cJSON_CreateString("x");
    // rng() % 2001 is 0 to 2000, so this gives -1000/3 to 1000/3, with negative numbers and
    // fractions among them; a draw of 0 gives about -333.33.
    case 3: return cJSON_CreateNumber(static_cast<double>(static_cast<int>(rng() % 2001) - 1000) / 3);
    // Far outside the range of a 64-bit integer, so code that casts it unchecked would be
    // undefined.
    case 4: return cJSON_CreateNumber(1e300);
    case 5: return cJSON_CreateArray();
    default: return cJSON_CreateObject();
  }
}

// Appends every node below the given one, each parent before its children. The node itself is left
// out, so mutate never picks the root, which its caller still has to delete.
void collect(cJSON *node, std::vector<cJSON *> &all) {
  for (cJSON *c = node->child; c; c = c->next) {
    all.push_back(c);
    collect(c, all);
  }
}

// One damage at a random node: dropped, replaced by another type, a string
// cut short or a number turned into its text.
void mutate(cJSON *root, std::mt19937 &rng) {
  std::vector<cJSON *> all;
  collect(root, all);
  // Earlier damage can have removed every member. Taking the remainder by a size of 0 would be
  // undefined.
  if (all.empty()) return;
  cJSON *n = all[rng() % all.size()];
  cJSON *parent = root;
  // A cJSON node has no link to its parent, so the tree is walked again from the root until the
  // node turns up among some node's children. The vector grows during the walk, which is why it is
  // read by index: push_back may move the elements and would invalidate an iterator.
  std::vector<cJSON *> stack{root};
  // find the parent
  for (size_t i = 0; i < stack.size(); i++)
    for (cJSON *c = stack[i]->child; c; c = c->next) {
      if (c == n) parent = stack[i];
      stack.push_back(c);
    }
  switch (rng() % 4) {
    // Detaching only unlinks the node and hands it over, so it has to be deleted here or it would
    // leak.
    case 0: cJSON_Delete(cJSON_DetachItemViaPointer(parent, n)); break;
    case 1: cJSON_ReplaceItemViaPointer(parent, n, random_value(rng)); break;
    case 2:
      // The new end falls at 0 to length - 1, so the text always gets shorter: "abc" becomes "",
      // "a" or "ab". An empty string is left alone, since the remainder by a length of 0 would be
      // undefined.
      if (cJSON_IsString(n) && n->valuestring[0]) n->valuestring[rng() % strlen(n->valuestring)] = '\0';
      break;
    default:
      // A number as text; one beyond a 64-bit integer as %.17g, a cast would be undefined.
      if (cJSON_IsNumber(n)) {
        double d = n->valuedouble;
        // Plenty for both forms: a 64-bit integer takes at most 20 characters with its sign, and
        // %.17g stays under 30.
        char text[64];
        if (d > -9.2e18 && d < 9.2e18)
          snprintf(text, sizeof text, "%lld", static_cast<long long>(d));
        else
          snprintf(text, sizeof text, "%.17g", d);
        cJSON_ReplaceItemViaPointer(parent, n, cJSON_CreateString(text));
      }
      break;
  }
}

TEST_F(ReplyTest, DamagedRepliesAreReadOrRefused) {
  // Each lambda hides its reply type behind one common signature. They capture nothing, so they
  // convert to plain function pointers, and the filled struct is dropped because only the return
  // code counts.
  struct {
    const char *text;
    int (*parse)(const cJSON *, apr_pool_t *);
  } fixtures[] = {
      {PUT_FULL, [](const cJSON *r, apr_pool_t *p) { put_resp_t *o; return create_put_resp(&o, r, p); }},
      {PUT_DIRTY, [](const cJSON *r, apr_pool_t *p) { put_resp_t *o; return create_put_resp(&o, r, p); }},
      {KEYS_REPLY, [](const cJSON *r, apr_pool_t *p) { keysneedencbyshare_resp_t *o; return create_keysneedencbyshare_resp(&o, r, p); }},
      {R"({"user_provisioned":1,"enc_meta_key":"a","enc_priv_key":"b","pub_key":"c"})",
       [](const cJSON *r, apr_pool_t *p) { getuserkeys_resp_t *o; return create_getuserkeys_resp(&o, r, p); }},
      {R"({"success":1,"chunks":[{"cachekey":"a"}]})",
       [](const cJSON *r, apr_pool_t *p) { uploadmultichunk_resp_t *o; return create_uploadmultichunk_resp(&o, r, p); }},
      {R"({"entries":[{"sync_pid":1,"blobtype":2,"blob_id":3,"metaname":"m"}]})",
       [](const cJSON *r, apr_pool_t *p) { backfill_resp_t *o; return create_backfill_resp(&o, r, p); }},
  };
  // The fixed seed makes every run do the same damage, so a failing round can be repeated.
  std::mt19937 rng(20261214);
  int read = 0, refused = 0;
  for (int i = 0; i < 10000; i++) {
    // The six fixtures take turns, which gives each of them 1666 or 1667 of the 10000 rounds.
    auto &f = fixtures[i % (sizeof fixtures / sizeof fixtures[0])];
    // Parsed afresh in each round, because mutate changes the tree in place.
    cJSON *js = cJSON_Parse(f.text);
    ASSERT_NE(nullptr, js);
    // One to three damages. The count is drawn once, before the first mutate, and each call then
    // draws on from the same generator.
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0; k--) mutate(js, rng);
    apr_pool_t *p = nullptr;
    // A child pool for each round, so that the memory of 10000 replies does not pile up in mp
    // until the test ends.
    apr_pool_create(&p, mp);
    (f.parse(js, p) == 0 ? read : refused)++;
    apr_pool_destroy(p);
    cJSON_Delete(js);
  }
  // Both outcomes have to occur. With no refusals the damage would be too mild to test anything,
  // and with no successes the readers would never get through a damaged reply.
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
