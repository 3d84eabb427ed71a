/*
 * Turns bytes from a test connection into messages, builds the frames and JSON questions that go
 * out, and reads back answer words, ids, ports and tokens. It does no input or output and keeps no
 * state between calls, so the caller holds the receive buffer and knows whether a connection is
 * open. A question gets its modal object first, and the checkbox fields can then be added before
 * its closing braces. In the other direction the checkbox suffix comes off the answer before the
 * remaining word is mapped to an id.
 */
#include "common/testhook_proto.h"

#include <cstring>

// The answers and the ids the toolkit gives them.
#define TESTHOOK_ID_OK 5100
#define TESTHOOK_ID_CANCEL 5101
#define TESTHOOK_ID_YES 5103
#define TESTHOOK_ID_NO 5104
// Stands for no button: the answer was not one of the known words.
#define TESTHOOK_ID_NONE (-3)

// Message-box style bits.
#define TESTHOOK_STYLE_YES 0x2
#define TESTHOOK_STYLE_OK 0x4
#define TESTHOOK_STYLE_NO 0x8
#define TESTHOOK_STYLE_CANCEL 0x10
#define TESTHOOK_STYLE_HELP 0x1000

// Reads the bytes one at a time, so neither the alignment of p nor the machine's byte order
// matters. Each byte is widened before its shift, since a top byte of 0x80 or more would overflow
// a signed int.
static uint32_t testhook_le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

static void testhook_put32(std::string *out, uint32_t v) {
  for (int i = 0; i < 4; i++) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// A length-prefixed block at buf[*pos..len). 0 and *pos past it; 2 when the
// bytes end first; 1 when longer than max.
static int testhook_block(const unsigned char *buf, size_t len, size_t *pos, size_t max, std::string *out) {
  // Needs *pos <= len on entry, or the unsigned subtraction would wrap.
  if (len - *pos < 4) return 2;
  uint32_t n = testhook_le32(buf + *pos);
  // Tested before the bytes are counted, so an excessive length is refused at once instead of
  // being waited for.
  if (n > max) return 1;
  // Subtracting on the left avoids a sum such as *pos + 4 + n, which could overflow where size_t
  // is 32 bits.
  if (len - *pos - 4 < n) return 2;
  if (out) out->assign(reinterpret_cast<const char *>(buf + *pos + 4), n);
  *pos += 4 + n;
  return 0;
}

static int testhook_byte(const unsigned char *buf, size_t len, size_t *pos, int *out) {
  if (*pos >= len) return 2;
  *out = buf[(*pos)++];
  return 0;
}

// Takes one frame from the front of buf. A return of 0 with *used still 0 means the frame is
// incomplete: keep the bytes and call again with more. A return of 1 means the stream cannot be
// followed any further. A request for "dump" takes 1 + 4 + 4 + 1 = 10 bytes; with 9 of them
// present, *used stays 0.
int testhook_frame_parse(const unsigned char *buf, size_t len, int connected, testhook_msg_t *msg, size_t *used) {
  size_t pos = 0;
  int code = 0, format = 0, rc = 0;
  std::string text;
  msg->code = 0;
  msg->text.clear();
  msg->format = 0;
  *used = 0;
  if (len == 0) return 0;
  code = buf[pos++];
  // Connect has to be the first message, and may not come again once connected.
  if (!connected && code != TESTHOOK_IPC_CONNECT) return 1;
  if (connected && code == TESTHOOK_IPC_CONNECT) return 1;
  switch (code) {
    case TESTHOOK_IPC_CONNECT:
      rc = testhook_block(buf, len, &pos, TESTHOOK_MAX_TOPIC, &text);
      break;
    case TESTHOOK_IPC_REQUEST:
      rc = testhook_block(buf, len, &pos, TESTHOOK_MAX_ITEM, &text);
      if (rc == 0) rc = testhook_byte(buf, len, &pos, &format);
      break;
    case TESTHOOK_IPC_EXECUTE:
    case TESTHOOK_IPC_POKE:
      rc = testhook_block(buf, len, &pos, TESTHOOK_MAX_ITEM, &text);
      if (rc == 0) rc = testhook_byte(buf, len, &pos, &format);
      // The data block is measured and stepped over but not kept, so that the next frame starts at
      // the right byte.
      if (rc == 0) rc = testhook_block(buf, len, &pos, TESTHOOK_MAX_DATA, nullptr);
      break;
    case TESTHOOK_IPC_ADVISE_START:
    case TESTHOOK_IPC_ADVISE_STOP:
      rc = testhook_block(buf, len, &pos, TESTHOOK_MAX_ITEM, &text);
      break;
    case TESTHOOK_IPC_DISCONNECT:
      break;
    default:
      return 1;
  }
  if (rc == 1) return 1;
  if (rc == 2) return 0;
  // msg is filled only now, so an incomplete or refused frame leaves it empty.
  msg->code = code;
  msg->text.swap(text);
  msg->format = format;
  *used = pos;
  return 0;
}

std::string testhook_frame_code(int code) { return std::string(1, static_cast<char>(code)); }

std::string testhook_frame_reply(const std::string &data) {
  std::string out = testhook_frame_code(TESTHOOK_IPC_REQUEST_REPLY);
  testhook_put32(&out, static_cast<uint32_t>(data.size()));
  out += data;
  return out;
}

std::string testhook_frame_connect(const std::string &topic) {
  std::string out = testhook_frame_code(TESTHOOK_IPC_CONNECT);
  testhook_put32(&out, static_cast<uint32_t>(topic.size()));
  out += topic;
  return out;
}

std::string testhook_frame_request(const std::string &item, int format) {
  std::string out = testhook_frame_code(TESTHOOK_IPC_REQUEST);
  testhook_put32(&out, static_cast<uint32_t>(item.size()));
  out += item;
  out.push_back(static_cast<char>(format));
  return out;
}

// Empty lines take up no slot: "a\n\nb" gives "a" and "b" in the first two. Unfilled slots are
// empty strings, and lines beyond the last slot are dropped.
void testhook_tokens(const std::string &item, std::string out[TESTHOOK_TOKENS]) {
  int n = 0;
  size_t start = 0;
  for (int i = 0; i < TESTHOOK_TOKENS; i++) out[i].clear();
  while (n < TESTHOOK_TOKENS && start <= item.size()) {
    size_t end = item.find('\n', start);
    if (end == std::string::npos) end = item.size();
    if (end > start) out[n++] = item.substr(start, end - start);
    start = end + 1;
  }
}

int testhook_parse_id(const std::string &s, int *id) {
  size_t i = 0;
  long long v = 0;
  int neg = 0;
  if (!s.empty() && s[0] == '-') {
    neg = 1;
    i = 1;
  }
  // Ten digits are enough for any 32-bit id and keep v far from overflow before the range test
  // below. A lone "-" is refused here too.
  if (i == s.size() || s.size() - i > 10) return 1;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return 1;
    v = v * 10 + (s[i] - '0');
  }
  if (neg) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return 1;
  *id = static_cast<int>(v);
  return 0;
}

// Replaces characters instead of escaping them, so the length stays the same and the result fits
// between JSON quotes. The unsigned copy keeps bytes from 0x80 up, as in UTF-8, from counting as
// control characters.
std::string testhook_clean(const std::string &s) {
  std::string out(s);
  for (char &c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || u < 0x20) c = '_';
  }
  return out;
}

std::string testhook_style_desc(long style) {
  std::string out = "[ ";
  if (style & TESTHOOK_STYLE_OK) out += "\"ok\",";
  if (style & TESTHOOK_STYLE_CANCEL) out += "\"cancel\",";
  if (style & (TESTHOOK_STYLE_YES | TESTHOOK_STYLE_NO)) out += "\"yes_no\",";
  if (style & TESTHOOK_STYLE_HELP) out += "\"help\",";
  // Drops the last comma, or the space when no bit matched: style 0x14 gives [ "ok","cancel"] and
  // style 0 gives [].
  out.pop_back();
  out += "]";
  return out;
}

// cls and styledesc go in unchanged, so they must already be valid JSON text.
// testhook_checkbox_question relies on the object ending in "}}".
static std::string testhook_modal_object(const std::string &title, const std::string &msg, const char *cls,
                                         const std::string &extmsg, long style, const std::string &styledesc,
                                         unsigned long pid) {
  return "{\"modal\":{\"title\" :\"" + testhook_clean(title) + "\",\"msg\":\"" + testhook_clean(msg) +
         "\",\"name\":\"ID_MODAL\",\"id\":-1,\"class\":\"" + cls + "\",\"extmsg\":\"" + testhook_clean(extmsg) +
         "\",\"style\":" + std::to_string(style) + ",\"styledesc\":" + styledesc +
         ",\"procid\":" + std::to_string(pid) + "}}";
}

std::string testhook_question(const std::string &title, const std::string &msg, const std::string &extmsg,
                              long style, unsigned long pid) {
  return testhook_modal_object(title, msg, "modal", extmsg, style, testhook_style_desc(style), pid);
}

std::string testhook_dirdialog_question(const std::string &message, long style, unsigned long pid) {
  return testhook_modal_object(message, message, "dirdialog", "", style, "[]", pid);
}

// "ok:/tmp" gives the ok id and the path "/tmp". A relative path or a control character gives
// TESTHOOK_ID_NONE, and path stays empty unless the answer is ok.
int testhook_dirdialog_answer(const std::string &answer, std::string *path) {
  static const char ok[] = "ok:";
  path->clear();
  if (answer == "cancel") return TESTHOOK_ID_CANCEL;
  // sizeof ok counts the terminating zero, so sizeof ok - 1 is 3, the index of the path's first
  // character.
  if (answer.compare(0, sizeof ok - 1, ok) != 0 || answer.size() < sizeof ok || answer[sizeof ok - 1] != '/') {
    return TESTHOOK_ID_NONE;
  }
  for (size_t i = sizeof ok - 1; i < answer.size(); i++) {
    unsigned char c = static_cast<unsigned char>(answer[i]);
    if (c < 0x20 || c == 0x7f) return TESTHOOK_ID_NONE;
  }
  path->assign(answer, sizeof ok - 1, std::string::npos);
  return TESTHOOK_ID_OK;
}

std::string testhook_checkbox_question(const std::string &q, const std::string &text, int checked) {
  static const char end[] = "}}";
  // Text without the closing braces has no place for the fields and is returned unchanged.
  if (q.size() < 2 || q.compare(q.size() - 2, 2, end) != 0) return q;
  std::string out(q, 0, q.size() - 2);
  out += ",\"checkbox\":\"" + testhook_clean(text) + "\",\"checked\":" + (checked ? "1" : "0") + end;
  return out;
}

// Returns 1 or 0 for the box state, or -1 when the answer does not mention it: "ok,unchecked"
// gives 0 and the word "ok". The comma in each suffix keeps ",unchecked" from matching ",checked".
int testhook_answer_checkbox(const std::string &answer, std::string *word) {
  static const std::string on = ",checked", off = ",unchecked";
  auto ends = [&](const std::string &tail) {
    return answer.size() > tail.size() && answer.compare(answer.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (ends(on)) {
    word->assign(answer, 0, answer.size() - on.size());
    return 1;
  }
  if (ends(off)) {
    word->assign(answer, 0, answer.size() - off.size());
    return 0;
  }
  *word = answer;
  return -1;
}

// The match is exact, so a capital letter or a trailing newline gives TESTHOOK_ID_NONE.
int testhook_answer_id(const std::string &answer) {
  if (answer == "ok") return TESTHOOK_ID_OK;
  if (answer == "cancel") return TESTHOOK_ID_CANCEL;
  if (answer == "yes") return TESTHOOK_ID_YES;
  if (answer == "no") return TESTHOOK_ID_NO;
  return TESTHOOK_ID_NONE;
}

// A null value selects the default port, but an empty string is an error. *port is left alone on
// failure.
int testhook_port(const char *value, int *port) {
  long v = 0;
  if (!value) {
    *port = TESTHOOK_DEFAULT_PORT;
    return 0;
  }
  size_t n = strlen(value);
  if (n == 0 || n > 5) return 1;
  for (size_t i = 0; i < n; i++) {
    if (value[i] < '0' || value[i] > '9') return 1;
    v = v * 10 + (value[i] - '0');
  }
  if (v < 1 || v > 65535) return 1;
  *port = static_cast<int>(v);
  return 0;
}

// A token file's name: the head, the port in decimal, the tail.
static const std::string TESTHOOK_TOKEN_HEAD = "zelvo-taskbar.hook.", TESTHOOK_TOKEN_TAIL = ".token";

std::string testhook_token_path(const std::string &logdir, int port) {
  return logdir + "/" + TESTHOOK_TOKEN_HEAD + std::to_string(port) + TESTHOOK_TOKEN_TAIL;
}

int testhook_token_name(const std::string &name) {
  const std::string &head = TESTHOOK_TOKEN_HEAD, &tail = TESTHOOK_TOKEN_TAIL;
  // The name must be longer than head and tail together, which leaves at least one character for
  // the port.
  if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
    return 0;
  }
  std::string port = name.substr(head.size(), name.size() - head.size() - tail.size());
  int n = 0;
  // only the names the hook writes: "0345" is no port's
  return testhook_port(port.c_str(), &n) == 0 && port == std::to_string(n);
}

std::string testhook_topic(const std::string &token) { return std::string(TESTHOOK_TOPIC) + " " + token; }

// Goes through all the bytes even after a difference, so the time taken does not show how much of
// the token matched. An empty token matches nothing.
int testhook_topic_ok(const std::string &topic, const std::string &token) {
  std::string want = testhook_topic(token);
  if (token.empty() || topic.size() != want.size()) return 0;
  unsigned char diff = 0;
  for (size_t i = 0; i < want.size(); i++) diff |= static_cast<unsigned char>(topic[i] ^ want[i]);
  return diff == 0;
}

// Accepts one trailing newline, then exactly TESTHOOK_TOKEN_HEX lowercase hex digits. *token is
// unchanged on failure.
int testhook_token_parse(const std::string &text, std::string *token) {
  std::string t = text;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  if (t.size() != TESTHOOK_TOKEN_HEX) return 1;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 1;
  }
  *token = t;
  return 0;
}
