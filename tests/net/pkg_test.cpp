// The pack file unpacker on prepared packs: entries land below the
// destination, bad headers fail, what was written before a failure stays,
// and nothing is written through a planted symbolic link or over an
// existing file.
#include "net/pkg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "test_service.h"
#include "testlog.h"
#include "testutil.h"

namespace {

class PackTest : public LogFileTest<> {
 protected:
  PackTest() : LogFileTest("zelvo-packtest") {}
  void SetUp() override {
    LogFileTest::SetUp();
    dir = test_tmpdir("pack");
    dst = dir + "/dst";
    mkdir(dst.c_str(), 0700);
  }
  int unpack(const std::string &bytes) {
    test_write_file(dir + "/p.pack", bytes);
    return util_unpack_file(dst.c_str(), (dir + "/p.pack").c_str(), mp);
  }
  bool exists(const std::string &rel) {
    struct stat st;
    return lstat((dst + "/" + rel).c_str(), &st) == 0;
  }
  std::string dir, dst;
};

TEST_F(PackTest, Entries) {
  EXPECT_EQ(0, unpack(std::string("[a/b.txt,5]\nhello[/etc/x,1]\nX[\\\\c,0]\n") + std::string("[d,3]\n\0\n\xff", 9)));
  EXPECT_EQ("hello", test_read_file(dst + "/a/b.txt"));
  EXPECT_EQ("X", test_read_file(dst + "/etc/x"));
  EXPECT_EQ("", test_read_file(dst + "/c"));
  EXPECT_EQ(std::string("\0\n\xff", 3), test_read_file(dst + "/d"));
  struct stat st;
  ASSERT_EQ(0, stat((dst + "/a/b.txt").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(PackTest, EmptyPackMakesNothing) {
  EXPECT_EQ(0, unpack(""));
  EXPECT_EQ(0, rmdir(dst.c_str()));  // still empty
}

TEST_F(PackTest, BadHeaders) {
  struct {
    std::string pack, header;
  } cases[] = {
      {"[a/../b,1]\nx", "[a/../b,1]"},
      {"[a,123456789]\nx", "[a,123456789]"},
      {"[a,1]", "[a,1]"},
      {"[a,1)\nx", "[a,1)"},
      {"a,1]\nx", "a,1]"},
      {"[a,]\n", "[a,]"},
      {"[a1]\nx", "[a1]"},
      {"[/,1]\nx", "[/,1]"},
  };
  for (auto &c : cases) {
    log_rotate();
    EXPECT_EQ(1, unpack(c.pack)) << c.header;
    EXPECT_TRUE(logged("bad header '" + c.header + "'")) << c.header << "\n" << log();
  }
  EXPECT_EQ(0, rmdir(dst.c_str()));  // nothing written
}

TEST_F(PackTest, FailureKeepsWhatWasWritten) {
  // the second entry ends early: the first stays, the second has its part
  EXPECT_EQ(1, unpack("[one,3]\nabc[two,10]\n12345"));
  EXPECT_EQ("abc", test_read_file(dst + "/one"));
  EXPECT_EQ("12345", test_read_file(dst + "/two"));
  EXPECT_TRUE(logged("the pack ends inside"));
  // a second run stops at the first existing file
  log_rotate();
  EXPECT_EQ(1, unpack("[new,1]\nn[one,3]\nxyz"));
  EXPECT_EQ("n", test_read_file(dst + "/new"));
  EXPECT_EQ("abc", test_read_file(dst + "/one"));
  EXPECT_TRUE(logged("apr_file_open `" + dst + "/one` failed"));
}

TEST_F(PackTest, NothingThroughASymbolicLink) {
  std::string outside = dir + "/outside";
  mkdir(outside.c_str(), 0700);
  ASSERT_EQ(0, symlink(outside.c_str(), (dst + "/link").c_str()));
  ASSERT_EQ(0, symlink((outside + "/f").c_str(), (dst + "/flink").c_str()));
  EXPECT_EQ(1, unpack("[link/f,1]\nx"));
  EXPECT_EQ(1, unpack("[flink,1]\nx"));
  EXPECT_EQ(0, rmdir(outside.c_str()));  // nothing written there
}

TEST_F(PackTest, MissingPackOrDestination) {
  EXPECT_EQ(1, util_unpack_file(dst.c_str(), (dir + "/none.pack").c_str(), mp));
  EXPECT_TRUE(logged("open `" + dir + "/none.pack` failed"));
  test_write_file(dir + "/p.pack", "");
  EXPECT_EQ(1, util_unpack_file((dir + "/nodir").c_str(), (dir + "/p.pack").c_str(), mp));
}

// A pack from the emulator: downloaded into a private directory of the
// temporary folder, unpacked, and nothing left behind there.
TEST_F(PackTest, UnpackFromAUrl) {
  std::string tmp = test_tmpdir("packtmp");
  setenv("TMPDIR", tmp.c_str(), 1);  // before the process's first look at it
  TestService svc;
  ASSERT_TRUE(svc.ok()) << svc.error();
  svc.export_env();
  ASSERT_EQ(200, svc.admin("POST", "/_admin/packages",
                           R"({"path":"sample/en.pack","content_b64":"W3gveSwyXQpoaVt6LDBdCg=="})"));
  std::string base = "https://127.0.0.1:" + std::to_string(svc.port("api1")) + "/download/sample/";
  EXPECT_EQ(0, util_unpack_url(dst.c_str(), (base + "en.pack").c_str(), mp)) << log();
  EXPECT_EQ("hi", test_read_file(dst + "/x/y"));
  EXPECT_TRUE(exists("z"));
  EXPECT_EQ(1, util_unpack_url(dst.c_str(), (base + "missing.pack").c_str(), mp));
  EXPECT_TRUE(logged("got http resp 404 for " + base + "missing.pack"));
  std::string listing;
  EXPECT_EQ(0, test_run("ls -A '" + tmp + "'", &listing));
  EXPECT_EQ("", listing);
}

}  // namespace
