// zelvo-hookctl PORT COMMAND [ARG...]: sends COMMAND and its arguments, one
// per line, as one request to the test hook on 127.0.0.1:PORT and prints the
// reply. The hook's token is read from the program's log folder
// (ZELVO_LOG_DIR, which the program was given too). Exit 0, 2 when the
// token, the connection or the request fails, 1 on bad usage.
#include <wx/init.h>
#include <wx/ipc.h>
#include <wx/string.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/common/testhook_proto.h"

// The token of the hook on port; 1 (said) when there is none to read.
static int hookctl_token(const char *port_arg, std::string *token) {
  int port = 0;
  const char *logdir = getenv("ZELVO_LOG_DIR");
  if (testhook_port(port_arg, &port)) {
    fprintf(stderr, "zelvo-hookctl: %s is no port number\n", port_arg);
    return 1;
  }
  if (!logdir || !*logdir) {
    fprintf(stderr, "zelvo-hookctl: set ZELVO_LOG_DIR to the program's log folder (the hook's token is there)\n");
    return 1;
  }
  std::string path = testhook_token_path(logdir, port);
  FILE *f = fopen(path.c_str(), "rb");
  char buf[TESTHOOK_TOKEN_HEX + 2];
  size_t n = f ? fread(buf, 1, sizeof buf, f) : 0;
  if (f) fclose(f);
  if (!f || testhook_token_parse(std::string(buf, n), token)) {
    fprintf(stderr, "zelvo-hookctl: no token of the hook on port %d in %s\n", port, path.c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: zelvo-hookctl PORT COMMAND [ARG...]\n");
    return 1;
  }
  std::string token;
  if (hookctl_token(argv[1], &token)) return 2;
  wxInitializer init;
  if (!init.IsOk()) {
    fprintf(stderr, "zelvo-hookctl: the toolkit did not start\n");
    return 2;
  }
  wxString item = wxString::FromUTF8(argv[2]);
  for (int i = 3; i < argc; i++) item += "\n" + wxString::FromUTF8(argv[i]);
  wxTCPClient client;
  wxConnectionBase *conn =
      client.MakeConnection("127.0.0.1", wxString::FromUTF8(argv[1]), wxString::FromUTF8(testhook_topic(token)));
  if (!conn) {
    fprintf(stderr, "zelvo-hookctl: no connection to port %s\n", argv[1]);
    return 2;
  }
  size_t size = 0;
  const void *reply = conn->Request(item, &size, wxIPC_TEXT);
  if (!reply) {
    fprintf(stderr, "zelvo-hookctl: the request failed\n");
    delete conn;
    return 2;
  }
  fwrite(reply, 1, size, stdout);
  conn->Disconnect();
  delete conn;
  return 0;
}
