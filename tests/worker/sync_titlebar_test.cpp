// The title thread: started only when ZELVO_UPDATE_TITLE begins with "1",
// one title line a second on standard error (caught here in a file), the
// first with counter 0.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "facade/guiutil.h"
#include "sync.h"
#include "testutil.h"

namespace {

class TitlebarTest : public ::testing::Test {
 protected:
  std::unique_ptr<tasks_status_t> st{new tasks_status_t()};
  std::unique_ptr<global_options_t> opts{new global_options_t()};
  init_t iv;
  apr_pool_t *mp = nullptr;
  std::string errfile;
  int savederr = -1;

  void SetUp() override {
    apr_pool_create(&mp, nullptr);
    strcpy(opts->username, "ada@example.test");
    st->cpupercent = 3;
    st->upalarm = 2;
    memset(&iv, 0, sizeof iv);
    iv.defaults = opts.get();
    iv.taskstatus = st.get();
    SHM_STATUS = st.get();
    // Standard error into a file of the test's own while the thread runs.
    errfile = test_tmpdir("titlebar") + "/stderr";
    fflush(stderr);
    savederr = dup(2);
    int fd = open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
  }
  void TearDown() override {
    EXPECT_EQ(0, sync_stop_update_titlebar_thd());
    fflush(stderr);
    dup2(savederr, 2);
    close(savederr);
    SHM_STATUS = nullptr;
    unsetenv("ZELVO_UPDATE_TITLE");
    apr_pool_destroy(mp);
  }
  // The title lines written so far (each ends with BEL).
  std::string lines() { return test_read_file(errfile); }
};

TEST_F(TitlebarTest, NotAskedForWritesNothing) {
  for (const char *value : {static_cast<const char *>(nullptr), "0", "", "yes"}) {
    if (value)
      setenv("ZELVO_UPDATE_TITLE", value, 1);
    else
      unsetenv("ZELVO_UPDATE_TITLE");
    EXPECT_EQ(0, sync_spawn_update_titlebar_thd(&iv, mp));
  }
  apr_sleep(300000);
  EXPECT_EQ("", lines());
}

TEST_F(TitlebarTest, OneLineASecond) {
  setenv("ZELVO_UPDATE_TITLE", "1", 1);
  const apr_time_t start = apr_time_now();
  ASSERT_EQ(0, sync_spawn_update_titlebar_thd(&iv, mp));
  auto bells = [this] {
    std::string t = lines();
    return std::count(t.begin(), t.end(), '\x07');
  };
  while (bells() < 2 && apr_time_now() - start < 120 * APR_USEC_PER_SEC) apr_sleep(20000);
  const apr_time_t second = apr_time_now() - start;
  ASSERT_EQ(0, sync_stop_update_titlebar_thd());
  EXPECT_GE(second, 900000) << "the second line came too early";
  // Nothing happens in the block, but the facade counts the first second
  // after start as activity: the flags are not asserted here.
  const std::string text = lines();
  const std::string first = text.substr(0, text.find('\x07') + 1);
  EXPECT_EQ(0u, first.find("\x1b]2;0  sync:")) << first;
  EXPECT_NE(std::string::npos, first.find(" cpu: 3% alarm:0,2,0 (ada) \x07")) << first;
  EXPECT_EQ(0u, text.find(first + "\x1b]2;1  sync:")) << text;
  EXPECT_LE(2, std::count(text.begin(), text.end(), '\x07')) << text;
}

}  // namespace
