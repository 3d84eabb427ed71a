// Row record helpers, the path-record counts and the saved history position.
#include <apr_time.h>

#include <cstring>
#include <string>

#include "state_rows_fixture.h"

namespace {

class RowsTest : public StateHandleTest {};

// ---- row record helpers ----

TEST_F(RowsTest, FlatteningPacksFlaggedTextsInOrderAndStopsWhenFull) {
  state_info_t in = {}, out = {};
  SI_SET(&in, label, "abc");
  SI_SET(&in, fullpath, "x/y");
  in.digest = "unflagged";  // not packed, keeps its pointer
  SI_SET(&in, id, 42);
  char buf[8];
  memset(buf, '#', sizeof buf);
  ASSERT_EQ(0, state_serialize_info(&out, &in, buf, 8));
  EXPECT_EQ(0, memcmp(buf, "abc\0x/y\0", 8));
  EXPECT_EQ(buf, out.label);
  EXPECT_EQ(buf + 4, out.fullpath);
  EXPECT_EQ(in.digest, out.digest);
  EXPECT_EQ(42, out.id);
  EXPECT_EQ(in.setflags, out.setflags);

  memset(buf, '#', sizeof buf);
  EXPECT_EQ(1, state_serialize_info(&out, &in, buf, 7));
  EXPECT_TRUE(logged("not enough space to serialize fullpath"));
  EXPECT_EQ(buf, out.label);  // moved before the failure
  EXPECT_EQ(in.fullpath, out.fullpath);

  // A flagged text without a pointer is refused by name.
  state_info_t nul = {};
  SI_SET(&nul, cachekey, nullptr);
  EXPECT_EQ(1, state_serialize_info(&out, &nul, buf, 8));
  EXPECT_TRUE(logged("key cachekey is NULL"));
}

TEST_F(RowsTest, FlatteningWithoutTextFlagsLeavesAnyBufferAlone) {
  state_info_t in = {}, out = {};
  in.label = "abc";  // pointer without its flag
  SI_SET(&in, size, 9);
  char buf[4];
  memset(buf, '#', sizeof buf);
  for (int len : {0, 1, 4}) {
    EXPECT_EQ(0, state_serialize_info(&out, &in, buf, len)) << len;
    EXPECT_EQ(0, memcmp(buf, "####", 4)) << len;
    EXPECT_EQ(in.label, out.label);
  }
}

TEST_F(RowsTest, CopyDuplicatesEverySetTextPointerAndSharesThePassword) {
  std::string digest = "dddd", label = "name";
  state_info_t in = {}, *copy = nullptr;
  SI_SET(&in, label, label.c_str());
  in.digest = digest.c_str();  // flag clear, pointer set
  SI_SET(&in, password, "pw");
  SI_SET(&in, pid, 5);
  ASSERT_EQ(0, state_dup_state_info(&copy, &in, mp));
  ASSERT_NE(nullptr, copy);
  EXPECT_NE(in.label, copy->label);
  EXPECT_NE(in.digest, copy->digest);
  digest[0] = label[0] = 'X';  // the source's memory changes under it
  EXPECT_STREQ("dddd", copy->digest);
  EXPECT_STREQ("name", copy->label);
  EXPECT_EQ(in.password, copy->password);
  EXPECT_EQ(nullptr, copy->cachekey);
  EXPECT_EQ(5, copy->pid);
  EXPECT_EQ(in.setflags, copy->setflags);
}

}  // namespace
