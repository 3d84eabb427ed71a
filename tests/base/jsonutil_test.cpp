/*
 * Checks how values are taken out of parsed JSON into typed fields, and how trees are printed,
 * copied and walked. The fixture owns one tree at a time: each parse frees the previous one and
 * teardown frees the last, so nodes and borrowed texts are valid only until the next parse.
 * Extraction returns 0 or 1, and a refused value leaves its field alone. The reason goes to the
 * log, which the tests drain just before a call whose message they look for.
 */
#include "base/jsonutil.h"

#include <string>
#include <vector>

#include "base/log.h"
#include "testlog.h"
#include "testutil.h"

namespace {

class JsonTest : public PoolTest {
 protected:
  cJSON *js = nullptr;
  void TearDown() override {
    cJSON_Delete(js);
    PoolTest::TearDown();
  }
  // Invalidates every node taken from the previous tree. On the first call js is null, which
  // cJSON_Delete ignores.
  cJSON *parse(const char *text) {
    cJSON_Delete(js);
    js = cJSON_Parse(text);
    EXPECT_NE(nullptr, js) << text;
    return js;
  }
};

// The reply {"v": ...} read into a 32-bit and a 64-bit field that start at 77.
TEST_F(JsonTest, NumericExtractionTable) {
  struct {
    const char *reply;
    // optional accepts only a missing key; an explicit null fails even then. coerce lets a text of
    // digits stand for a number: "12345" gives 12345 and the empty text gives 0, while a sign, a
    // point, a leading blank or the literal true is refused.
    int optional, coerce;
    int rc;
    int64_t value;  // the field afterwards (77 when untouched)
    const char *message;
  } cases[] = {
      {"{}", 1, 0, 0, 77, nullptr},
      {"{}", 0, 0, 1, 77, "node is NULL and optional is false"},
      {"{\"v\":12}", 0, 0, 0, 12, nullptr},
      {"{\"v\":null}", 1, 0, 1, 77, "json type mismatch, want=cJSON_Number got=cJSON_NULL"},
      {"{\"v\":null}", 1, 1, 1, 77, "cannot coerce node null to number"},
      {"{\"v\":\"12345\"}", 0, 0, 1, 77, "json type mismatch, want=cJSON_Number got=cJSON_String"},
      {"{\"v\":\"12345\"}", 0, 1, 0, 12345, nullptr},
      {"{\"v\":\"\"}", 0, 1, 0, 0, nullptr},
      {"{\"v\":\"-5\"}", 0, 1, 1, 77, "cannot coerce node \"-5\" to number"},
      {"{\"v\":\"1.5\"}", 0, 1, 1, 77, "cannot coerce node \"1.5\" to number"},
      {"{\"v\":\" 7\"}", 0, 1, 1, 77, "cannot coerce node \" 7\" to number"},
      {"{\"v\":true}", 0, 1, 1, 77, "cannot coerce node true to number"},
      {"{\"v\":[1]}", 0, 0, 1, 77, "json type mismatch, want=cJSON_Number got=cJSON_Array"},
      {"{\"v\":3.9}", 0, 0, 0, 3, nullptr},
      {"{\"v\":-3.9}", 0, 0, 0, -3, nullptr},
      {"{\"v\":2147483647}", 0, 0, 0, 2147483647, nullptr},
      {"{\"v\":-2147483648}", 0, 0, 0, -2147483648LL, nullptr},
  };
  for (auto &c : cases) {
    parse(c.reply);
    // A missing key gives a null node, which is how the {} rows reach the optional check.
    cJSON *node = cJSON_GetObjectItem(js, "v");
    int v32 = 77;
    apr_int64_t v64 = 77;
    apr_int32_t a32 = 77;
    new_log();
    EXPECT_EQ(c.rc, init_int(&v32, node, c.optional, c.coerce, mp)) << c.reply;
    std::string log = new_log();
    // Fractions are cut towards zero, not rounded down: 3.9 gives 3 and -3.9 gives -3.
    EXPECT_EQ(c.value, v32) << c.reply;
    // Only the log of init_int is compared; the lines of the two calls below are dropped by the
    // drain in the next round.
    if (c.message) {
      EXPECT_NE(std::string::npos, log.find(c.message)) << c.reply << " " << c.message;
    }
    EXPECT_EQ(c.rc, init_apr_int64_t(&v64, node, c.optional, c.coerce, mp)) << c.reply;
    EXPECT_EQ(c.value, v64) << c.reply;
    EXPECT_EQ(c.rc, init_apr_int32_t(&a32, node, c.optional, c.coerce, mp)) << c.reply;
    EXPECT_EQ(c.value, a32) << c.reply;
  }
}

TEST_F(JsonTest, WideNumbers) {
  apr_int64_t v64 = 0;
  apr_time_t t = 0;
  // 2^53 + 1 arrives as 2^53: every number passes through a double.
  ASSERT_EQ(0, init_apr_int64_t(&v64, cJSON_GetObjectItem(parse("{\"v\":9007199254740993}"), "v"), 0, 0, mp));
  EXPECT_EQ(INT64_C(9007199254740992), v64);
  // Microsecond times of this size stay below 2^53, about 9.007e15, so the double carries them
  // exactly.
  ASSERT_EQ(0, init_apr_time_t(&t, cJSON_GetObjectItem(parse("{\"v\":1700000000123456}"), "v"), 0, 0, mp));
  EXPECT_EQ(INT64_C(1700000000123456), t);
  // 2^53 has an exact double, so the text form is expected back unchanged.
  ASSERT_EQ(0, init_apr_int64_t(&v64, cJSON_GetObjectItem(parse("{\"v\":\"9007199254740992\"}"), "v"), 0, 1, mp));
  EXPECT_EQ(INT64_C(9007199254740992), v64);

  // Values that do not fit their field are refused, not wrapped.
  int v32 = 5;
  new_log();
  // One above 2147483647, the largest value of a signed 32-bit field.
  EXPECT_EQ(1, init_int(&v32, cJSON_GetObjectItem(parse("{\"v\":2147483648}"), "v"), 0, 0, mp));
  EXPECT_NE(std::string::npos, new_log().find("does not fit in a 32-bit field"));
  EXPECT_EQ(1, init_int(&v32, cJSON_GetObjectItem(parse("{\"v\":\"99999999999\"}"), "v"), 0, 1, mp));
  EXPECT_EQ(1, init_apr_int64_t(&v64, cJSON_GetObjectItem(parse("{\"v\":1e300}"), "v"), 0, 0, mp));
  // Twenty nines are about 1e20, above the 64-bit maximum of about 9.22e18, so coerced texts need
  // a range check as well.
  EXPECT_EQ(1, init_apr_int64_t(&v64, cJSON_GetObjectItem(parse("{\"v\":\"99999999999999999999\"}"), "v"), 0, 1, mp));
  EXPECT_EQ(5, v32);
}

TEST_F(JsonTest, StringsAndArraySizes) {
  parse("{\"name\":\"a.txt\",\"n\":3,\"none\":null,\"items\":[1,2,3],\"obj\":{}}");
  const char *s = "untouched";
  EXPECT_EQ(0, init_string(&s, cJSON_GetObjectItem(js, "missing"), 1, 0, mp));
  EXPECT_STREQ("untouched", s);
  EXPECT_EQ(0, init_string(&s, cJSON_GetObjectItem(js, "name"), 0, 0, mp));
  // The addresses are compared, not the texts. s is valid only while js is, so a caller that keeps
  // it longer has to copy it.
  EXPECT_EQ(cJSON_GetObjectItem(js, "name")->valuestring, s);  // no copy: it refers into the tree
  new_log();
  EXPECT_EQ(1, init_string(&s, cJSON_GetObjectItem(js, "n"), 0, 1, mp));  // coerce does not apply to texts
  EXPECT_NE(std::string::npos, new_log().find("json type mismatch, want=cJSON_String got=cJSON_Number"));
  // As with numbers, optional covers an absent key and not an explicit null.
  EXPECT_EQ(1, init_string(&s, cJSON_GetObjectItem(js, "none"), 1, 0, mp));
  EXPECT_NE(std::string::npos, new_log().find("want=cJSON_String got=cJSON_NULL"));
  EXPECT_EQ(1, init_string(&s, cJSON_GetObjectItem(js, "missing"), 0, 0, mp));
  EXPECT_NE(std::string::npos, new_log().find("node is NULL and optional is false"));

  int32_t n = -1;
  EXPECT_EQ(0, init_arraysize(&n, cJSON_GetObjectItem(js, "items"), 0));
  EXPECT_EQ(3, n);
  EXPECT_EQ(0, init_arraysize(&n, cJSON_GetObjectItem(js, "missing"), 1));
  // Still the 3 from the items array: a missing optional node does not reset the count to 0.
  EXPECT_EQ(3, n);
  new_log();
  EXPECT_EQ(1, init_arraysize(&n, cJSON_GetObjectItem(js, "obj"), 0));
  EXPECT_NE(std::string::npos, new_log().find("json type mismatch, want=cJSON_Array got=cJSON_Object"));
}

TEST_F(JsonTest, PrintEscapeDuplicate) {
  const char *out = nullptr;
  ASSERT_EQ(0, util_json_str(&out, parse("{ \"a\" : [1, \"x\"] }"), mp));
  EXPECT_STREQ("{\"a\":[1,\"x\"]}", out);

  ASSERT_EQ(0, util_json_escaped_str(&out, "say \"hi\"\nback\\slash", mp));
  // The result has no surrounding quotes, so whoever builds JSON text from it adds them.
  EXPECT_STREQ("say \\\"hi\\\"\\nback\\\\slash", out);
  ASSERT_EQ(0, util_json_escaped_str(&out, "", mp));
  EXPECT_STREQ("", out);
  EXPECT_EQ(1, util_json_escaped_str(&out, nullptr, mp));

  cJSON *copy = nullptr;
  ASSERT_EQ(0, util_json_duplicate(&copy, js));
  // Changes only the original; a copy that shared its nodes would no longer print the a member
  // below.
  cJSON_DeleteItemFromObject(js, "a");  // the copy is independent
  ASSERT_EQ(0, util_json_str(&out, copy, mp));
  EXPECT_STREQ("{\"a\":[1,\"x\"]}", out);
  // The duplicate belongs to the caller; teardown frees only js.
  cJSON_Delete(copy);
}

// Receives the vector of paths as data1, the fourth argument of util_json_walk.
int record_path(void *data1, const char *path, cJSON *, cJSON *, void *) {
  static_cast<std::vector<std::string> *>(data1)->push_back(path);
  return 1;  // ignored
}

TEST_F(JsonTest, WalkReportsDeepestFirst) {
  std::vector<std::string> paths;
  ASSERT_EQ(0, util_json_walk(parse("{\"a\":[1,{\"b\":2}]}"), "", record_path, &paths, nullptr));
  // Children come before their parent, and array items are named by index: b is reported as
  // /a/1/b, then its object as /a/1. The top object itself is not reported.
  EXPECT_EQ((std::vector<std::string>{"/a/0", "/a/1/b", "/a/1", "/a"}), paths);

  paths.clear();
  ASSERT_EQ(0, util_json_walk(parse("{\"items\":[{\"name\":\"x\"}]}"), "", record_path, &paths, nullptr));
  EXPECT_EQ("/items/0/name", paths.front());

  // Without a callback, each node is logged.
  new_log();
  // The prefix goes before every path, so the key k under /root becomes /root/k.
  ASSERT_EQ(0, util_json_walk(parse("{\"k\":true}"), "/root", nullptr, nullptr, nullptr));
  EXPECT_NE(std::string::npos, new_log().find("in cb, prefix = '/root/k' cur='true'"));
}

}  // namespace
