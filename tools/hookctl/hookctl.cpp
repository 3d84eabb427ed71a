// zelvo-hookctl PORT COMMAND [ARG...]: sends COMMAND and its arguments, one
// per line, as one request to the test hook on 127.0.0.1:PORT and prints the
// reply. The hook's token is read from the program's log folder
// (ZELVO_LOG_DIR, which the program was given too). Exit 0, 2 when the
// token, the connection or the request fails (a token the hook refused
// included), 1 on bad usage (a command the hook does not know included).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <wx/init.h>
#include <wx/ipc.h>
#include <wx/string.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gui/common/testhook_proto.h"

// How long the check that anything listens waits for its connection.
#define HOOKCTL_CONNECT_S 30

// The token of the hook on port, and the file it came from; 1 (said) when
// there is none to read.
static int hookctl_token(const char *port_arg, int *port, std::string *path, std::string *token) {
  const char *logdir = getenv("ZELVO_LOG_DIR");
  if (testhook_port(port_arg, port)) {
    fprintf(stderr, "zelvo-hookctl: %s is no port number\n", port_arg);
    return 1;
  }
  if (!logdir || !*logdir) {
    fprintf(stderr, "zelvo-hookctl: set ZELVO_LOG_DIR to the program's log folder (the hook's token is there)\n");
    return 1;
  }
  *path = testhook_token_path(logdir, *port);
  FILE *f = fopen(path->c_str(), "rb");
  char buf[TESTHOOK_TOKEN_HEX + 2];
  size_t n = f ? fread(buf, 1, sizeof buf, f) : 0;
  if (f) fclose(f);
  if (!f || testhook_token_parse(std::string(buf, n), token)) {
    fprintf(stderr, "zelvo-hookctl: no token of the hook on port %d in %s\n", *port, path->c_str());
    return 1;
  }
  return 0;
}

// Whether anything listens on port. The toolkit's client says only that it
// got no connection. The hook answers nothing but a greeting, and logs each
// greeting it refuses, so the greeting is not sent again: a bare connection
// that opens tells a hook that refused the token from no hook at all.
static int hookctl_listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct timeval limit = {HOOKCTL_CONNECT_S, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);  // bounds the connect
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int listening = connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return listening;
}

// Whether reply is the hook's answer to a command it does not know.
static bool hookctl_unknown(const void *reply, size_t size) {
  static const char prefix[] = TESTHOOK_UNKNOWN_COMMAND;
  return size >= sizeof prefix - 1 && memcmp(reply, prefix, sizeof prefix - 1) == 0;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: zelvo-hookctl PORT COMMAND [ARG...]\n");
    return 1;
  }
  int port = 0;
  std::string path, token;
  if (hookctl_token(argv[1], &port, &path, &token)) return 2;
  wxInitializer init;
  if (!init.IsOk()) {
    fprintf(stderr, "zelvo-hookctl: the toolkit did not start\n");
    return 2;
  }
  wxString item = wxString::FromUTF8(argv[2]);
  for (int i = 3; i < argc; i++) item += "\n" + wxString::FromUTF8(argv[i]);
  wxTCPClient client;
  std::string topic = testhook_topic(token);
  wxConnectionBase *conn =
      client.MakeConnection("127.0.0.1", wxString::FromUTF8(argv[1]), wxString::FromUTF8(topic));
  if (!conn) {
    if (hookctl_listening(port)) {
      fprintf(stderr, "zelvo-hookctl: the hook on port %d refused the token in %s (not the running hook's)\n",
              port, path.c_str());
    } else {
      fprintf(stderr, "zelvo-hookctl: no connection to port %d\n", port);
    }
    return 2;
  }
  size_t size = 0;
  const void *reply = conn->Request(item, &size, wxIPC_TEXT);
  if (!reply) {
    fprintf(stderr, "zelvo-hookctl: the request failed\n");
    delete conn;
    return 2;
  }
  int rc = 0;
  if (hookctl_unknown(reply, size)) {
    fprintf(stderr, "zelvo-hookctl: the hook on port %d knows no command '%s'\n", port, argv[2]);
    rc = 1;
  } else {
    fwrite(reply, 1, size, stdout);
  }
  conn->Disconnect();
  delete conn;
  return rc;
}
