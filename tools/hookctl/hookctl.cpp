// zelvo-hookctl PORT COMMAND [ARG...]: sends COMMAND and its arguments, one
// per line, as one request to the test hook on 127.0.0.1:PORT and prints the
// reply. The hook's token is read from the program's log folder
// (ZELVO_LOG_DIR, which the program was given too). Exit 0, 2 when the
// token, the connection or the request fails (a token the hook refused
// included), 1 on bad usage.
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

// How long the second greeting waits for the hook's answer.
#define HOOKCTL_ANSWER_S 30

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

// Whether the hook on port refuses topic. The toolkit's client says only
// that it got no connection: the same greeting, sent once more over a
// plain socket, gets the hook's own answer. 0 as well when nothing listens
// or the answer is no refusal.
static int hookctl_refused(int port, const std::string &topic) {
  int refused = 0;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  struct timeval limit = {HOOKCTL_ANSWER_S, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string hello = testhook_frame_connect(topic);
  unsigned char answer = 0;
  if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0 &&
      send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()) &&
      recv(fd, &answer, 1, 0) == 1) {
    refused = answer == TESTHOOK_IPC_FAIL;
    // a connection after all: it ends as a client ends it
    if (answer == TESTHOOK_IPC_CONNECT) {
      std::string bye = testhook_frame_code(TESTHOOK_IPC_DISCONNECT);
      send(fd, bye.data(), bye.size(), MSG_NOSIGNAL);
    }
  }
  close(fd);
  return refused;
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
    if (hookctl_refused(port, topic)) {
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
  fwrite(reply, 1, size, stdout);
  conn->Disconnect();
  delete conn;
  return 0;
}
