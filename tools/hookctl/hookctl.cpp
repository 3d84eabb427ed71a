// zelvo-hookctl PORT COMMAND [ARG...]: sends COMMAND and its arguments, one
// per line, as one request to the test hook on 127.0.0.1:PORT and prints the
// reply. Exit 0, 2 when the connection or the request fails, 1 on bad usage.
#include <wx/init.h>
#include <wx/ipc.h>
#include <wx/string.h>

#include <cstdio>
#include <cstring>

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: zelvo-hookctl PORT COMMAND [ARG...]\n");
    return 1;
  }
  wxInitializer init;
  if (!init.IsOk()) {
    fprintf(stderr, "zelvo-hookctl: the toolkit did not start\n");
    return 2;
  }
  wxString item = wxString::FromUTF8(argv[2]);
  for (int i = 3; i < argc; i++) item += "\n" + wxString::FromUTF8(argv[i]);
  wxTCPClient client;
  wxConnectionBase *conn = client.MakeConnection("127.0.0.1", wxString::FromUTF8(argv[1]), "TESTING");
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
