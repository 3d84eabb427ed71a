// The start-up window's choice of question after a network test.
#include <gtest/gtest.h>

#include "facade/guiutil.h"
#include "tray/initial.h"

TEST(InitialQuestion, ByStatus) {
  const struct {
    int status;
    initial_question_e want;
  } cases[] = {
      {0, INITIAL_ASK_NONE},
      {GUIUTIL_NET_TASK, INITIAL_ASK_CONNECTION},
      {GUIUTIL_NET_TASK | GUIUTIL_NET_CERT, INITIAL_ASK_CERTIFICATE},
      {GUIUTIL_NET_TASK | GUIUTIL_NET_DOWNLOAD, INITIAL_ASK_CONNECTION},
      {GUIUTIL_NET_TASK | GUIUTIL_NET_UPLOAD, INITIAL_ASK_CONNECTION},
      // A test that could not be set up saw no certificate.
      {GUIUTIL_NET_NOTEST, INITIAL_ASK_CONNECTION},
      // The task host answered: the other hosts are not this window's business.
      {GUIUTIL_NET_DOWNLOAD, INITIAL_ASK_NONE},
      {GUIUTIL_NET_UPLOAD, INITIAL_ASK_NONE},
      {GUIUTIL_NET_DOWNLOAD | GUIUTIL_NET_UPLOAD, INITIAL_ASK_NONE},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, initial_question_for(c.status)) << "status " << std::hex << c.status;
}
