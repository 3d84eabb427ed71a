// The test hook's framing and text rules, without a display: what a local
// client sends is taken apart within its limits, and what the hook writes
// stays valid JSON.
#include <gtest/gtest.h>

#include <string>

#include "common/testhook_proto.h"

// Feeds the hook's parsing and formatting functions directly with byte strings, with no socket or
// dialog involved. The frame tests build messages with the testhook_frame functions, or by hand
// with le32 where a frame has to be cut or malformed, and pass them through parse. The parser
// reports how many bytes it used, and the caller removes them and says whether the connection is
// already made. The later tests cover what travels inside the frames or beside them: request
// lines, ids, the JSON put to a client, its answers, the port and the token. Expected texts are
// written out in full, so a changed byte in the protocol shows up here.
static std::string le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

// Passes the size along with the data, since the length fields contain zero bytes. The result 1
// means the connection has to end, while 0 covers both a complete message and one that needs more
// bytes.
static int parse(const std::string &bytes, int connected, testhook_msg_t *msg, size_t *used) {
  return testhook_frame_parse(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), connected, msg,
                              used);
}

// One input with its expected outcome. When rc is 1 the fields after it are not compared; when rc
// and code are both 0 the frame is incomplete, and text and format must be empty and 0.
struct FrameCase {
  const char *what;
  std::string bytes;
  // Decides which codes are acceptable: a connect only at 0, the other client messages only at 1.
  int connected;
  int rc;       // 1: the connection ends
  int code;     // 0: more bytes needed
  const char *text;
  int format;
};

// A frame is a code byte, followed for codes with text by a four-byte little-endian length and the
// text. A request and a poke add a format byte, and a poke then a second length and its data. The
// poke row is thus 1 + 4 + 2 + 1 + 4 + 3 = 15 bytes.
TEST(TesthookFrame, Messages) {
  const std::string item = "dump";
  // Lengths over the limit are refused from the length field alone: "topic too long" carries no
  // topic byte, yet must give 1 rather than wait for more. 0xffffffff also catches a 32-bit sum of
  // length and header, which would wrap to a small number.
  const FrameCase cases[] = {
      {"connect", testhook_frame_connect("TESTING"), 0, 0, TESTHOOK_IPC_CONNECT, "TESTING", 0},
      {"request with format", testhook_frame_request("wxCheckBox.toggle\n7", 1), 1, 0, TESTHOOK_IPC_REQUEST,
       "wxCheckBox.toggle\n7", 1},
      {"disconnect", testhook_frame_code(TESTHOOK_IPC_DISCONNECT), 1, 0, TESTHOOK_IPC_DISCONNECT, "", 0},
      {"poke with data", std::string(1, 3) + le32(2) + "ab" + std::string(1, 1) + le32(3) + "xyz", 1, 0,
       TESTHOOK_IPC_POKE, "ab", 1},
      {"advise start", std::string(1, 4) + le32(1) + "x", 1, 0, TESTHOOK_IPC_ADVISE_START, "x", 0},
      {"nothing yet", "", 0, 0, 0, "", 0},
      {"length cut", std::string(1, 10) + le32(7).substr(0, 2), 0, 0, 0, "", 0},
      {"topic cut", std::string(1, 10) + le32(7) + "TEST", 0, 0, 0, "", 0},
      {"format byte missing", std::string(1, 2) + le32(4) + "dump", 1, 0, 0, "", 0},
      {"poke data cut", std::string(1, 3) + le32(0) + std::string(1, 1) + le32(5) + "ab", 1, 0, 0, "", 0},
      {"request before connect", testhook_frame_request(item, 1), 0, 1, 0, "", 0},
      {"second connect", testhook_frame_connect("TESTING"), 1, 1, 0, "", 0},
      {"unknown code", std::string(1, 99), 1, 1, 0, "", 0},
      {"reply code from a client", testhook_frame_reply("x"), 1, 1, 0, "", 0},
      {"topic too long", std::string(1, 10) + le32(TESTHOOK_MAX_TOPIC + 1), 0, 1, 0, "", 0},
      {"item of 4 GiB", std::string(1, 2) + le32(0xffffffffu), 1, 1, 0, "", 0},
      {"poke data too long", std::string(1, 3) + le32(0) + std::string(1, 1) + le32(TESTHOOK_MAX_DATA + 1), 1, 1, 0,
       "", 0},
  };
  for (const FrameCase &c : cases) {
    SCOPED_TRACE(c.what);
    testhook_msg_t msg;
    // Starts at a value no row expects, so an incomplete frame has to set it to 0 itself.
    size_t used = 99;
    EXPECT_EQ(c.rc, parse(c.bytes, c.connected, &msg, &used));
    if (c.rc) continue;
    EXPECT_EQ(c.code, msg.code);
    EXPECT_EQ(c.text, msg.text);
    EXPECT_EQ(c.format, msg.format);
    // A complete frame uses up its whole input. A cut one uses nothing, so the caller can keep the
    // bytes and try again when more have arrived.
    EXPECT_EQ(c.code ? c.bytes.size() : 0u, used);
  }
}

TEST(TesthookFrame, TwoMessagesInOneReadAreTakenOneByOne) {
  std::string bytes = testhook_frame_connect("TESTING") + testhook_frame_request("dump", 1);
  testhook_msg_t msg;
  size_t used = 0;
  ASSERT_EQ(0, parse(bytes, 0, &msg, &used));
  EXPECT_EQ(TESTHOOK_IPC_CONNECT, msg.code);
  // Without this the second call would see the connect frame again, and with connected now 1 it
  // would be refused as a second connect.
  bytes.erase(0, used);
  ASSERT_EQ(0, parse(bytes, 1, &msg, &used));
  EXPECT_EQ(TESTHOOK_IPC_REQUEST, msg.code);
  EXPECT_EQ("dump", msg.text);
  EXPECT_EQ(bytes.size(), used);
}

TEST(TesthookFrame, ReplyIsCodeLengthAndBytes) {
  // The explicit size 7 is needed because the literal contains zero bytes: code 8, the length 2 in
  // four bytes, then "OK".
  EXPECT_EQ(std::string("\x08\x02\x00\x00\x00OK", 7), testhook_frame_reply("OK"));
  EXPECT_EQ(std::string("\x09", 1), testhook_frame_code(TESTHOOK_IPC_FAIL));
}

// Empty lines are skipped, not kept as empty tokens, so in the third row "12" is still the second
// token and an empty argument cannot be sent between two others. Tokens past the fifth are dropped
// and unused places stay empty. Only "\n" separates: a "\r" before it remains part of the token.
TEST(TesthookRequest, Tokens) {
  struct {
    std::string item;
    std::string want[TESTHOOK_TOKENS];
  } cases[] = {
      {"dump", {"dump", "", "", "", ""}},
      {"wxTextCtrl.overwrite\n12\nnew text", {"wxTextCtrl.overwrite", "12", "new text", "", ""}},
      {"\n\nwxTextCtrl.overwrite\n\n12\n", {"wxTextCtrl.overwrite", "12", "", "", ""}},
      {"a\nb\nc\nd\ne\nf\ng", {"a", "b", "c", "d", "e"}},
      {"", {"", "", "", "", ""}},
      {"x y\r\n7", {"x y\r", "7", "", "", ""}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.item);
    std::string got[TESTHOOK_TOKENS];
    testhook_tokens(c.item, got);
    for (int i = 0; i < TESTHOOK_TOKENS; i++) EXPECT_EQ(c.want[i], got[i]) << "token " << i;
  }
}

// The whole string must be a decimal number with at most a minus in front; a blank, a plus or
// trailing text is refused. 2147483647 is the largest id, and one more is an error instead of
// wrapping to a negative id.
TEST(TesthookRequest, Ids) {
  struct {
    const char *s;
    int rc;
    int id;
  } cases[] = {
      {"10060", 0, 10060}, {"-1", 0, -1},         {"0", 0, 0},     {"2147483647", 0, 2147483647},
      {"12abc", 1, 0},     {"", 1, 0},            {"-", 1, 0},     {" 12", 1, 0},
      {"+12", 1, 0},       {"2147483648", 1, 0},  {"99999999999", 1, 0}, {"1 2", 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.s);
    int id = 0;
    EXPECT_EQ(c.rc, testhook_parse_id(c.s, &id));
    if (c.rc == 0) {
      EXPECT_EQ(c.id, id);
    }
  }
}

// Each offending byte becomes one underscore, so the length is kept, and bytes of UTF-8 characters
// pass unchanged.
TEST(TesthookText, CleanLeavesNoJsonBreaker) {
  EXPECT_EQ("a_b_c_d_e_f", testhook_clean("a\"b\\c\nd\te\rf"));
  EXPECT_EQ("\xc3\xa9t\xc3\xa9 ok", testhook_clean("\xc3\xa9t\xc3\xa9 ok"));
  // Built by count, since a plain "\0" literal would convert to an empty string and test nothing.
  EXPECT_EQ("_", testhook_clean(std::string(1, '\0')));
}

// The names come in a fixed order, whatever the bits' values: ok, cancel, yes_no, help. Yes and no
// are two bits but one entry. A style with none of these bits gives "[]", without the blank that
// otherwise follows the bracket.
TEST(TesthookModal, StyleDescriptions) {
  struct {
    long style;
    const char *want;
  } cases[] = {
      {0x4 | 0x10, "[ \"ok\",\"cancel\"]"},
      {0x2 | 0x8, "[ \"yes_no\"]"},
      {0x2 | 0x8 | 0x10 | 0x1000, "[ \"cancel\",\"yes_no\",\"help\"]"},
      {0x4, "[ \"ok\"]"},
      {0x100, "[]"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.want, testhook_style_desc(c.style)) << std::hex << c.style;
}

// The whole object is compared, so key order and spacing count, including the blank after "title".
// Style 0x2 | 0x8 appears as the decimal 10.
TEST(TesthookModal, QuestionKeysInOrderAndCleaned) {
  EXPECT_EQ(
      "{\"modal\":{\"title\" :\"T_x\",\"msg\":\"a_b\",\"name\":\"ID_MODAL\",\"id\":-1,\"class\":\"modal\","
      "\"extmsg\":\"e_\",\"style\":10,\"styledesc\":[ \"yes_no\"],\"procid\":4242}}",
      testhook_question("T\"x", "a\nb", "e\t", 0x2 | 0x8, 4242));
}

// An answer must match exactly, in lower case and without blanks; all else gives -3. Even a line
// end spoils it, so a client must send "ok", not "ok\n".
TEST(TesthookModal, Answers) {
  struct {
    const char *answer;
    int id;
  } cases[] = {{"ok", 5100},  {"cancel", 5101}, {"yes", 5103}, {"no", 5104},
               {"ok\n", -3},  {"OK", -3},       {" yes", -3},  {"", -3}};
  for (const auto &c : cases) EXPECT_EQ(c.id, testhook_answer_id(c.answer)) << c.answer;
}

// The directory chooser's question: the message box's object with its own
// class, the prompt as title and text, no buttons listed whatever the style.
TEST(TesthookModal, DirDialogQuestion) {
  // The prompt holds a backslash, a quote and, at its end, a line end; each becomes an underscore,
  // hence "__folder_".
  EXPECT_EQ(
      "{\"modal\":{\"title\" :\"Pick a __folder_\",\"msg\":\"Pick a __folder_\",\"name\":\"ID_MODAL\",\"id\":-1,"
      "\"class\":\"dirdialog\",\"extmsg\":\"\",\"style\":536877120,\"styledesc\":[],\"procid\":7}}",
      testhook_dirdialog_question("Pick a \\\"folder\n", 536877120, 7));
}

// The only valid answers are "cancel" and "ok:" with an absolute path directly behind it. The path
// is handed over as it stands, trailing blank included, but a line end, carriage return or NUL in
// it refuses the whole answer.
TEST(TesthookModal, DirDialogAnswers) {
  struct {
    const char *what;
    std::string answer;
    int id;
    const char *path;
  } cases[] = {
      {"cancel", "cancel", 5101, ""},
      {"an absolute path", "ok:/home/u/Zelvo", 5100, "/home/u/Zelvo"},
      {"the root", "ok:/", 5100, "/"},
      {"UTF-8 and blanks kept", "ok:/home/u/Mes documents/\xc3\xa9t\xc3\xa9 ", 5100,
       "/home/u/Mes documents/\xc3\xa9t\xc3\xa9 "},
      {"a line end after the path", "ok:/home/u\n", -3, ""},
      {"a carriage return", "ok:/home/u\r", -3, ""},
      {"a NUL inside", std::string("ok:/a\0b", 7), -3, ""},
      {"a relative path", "ok:home/u", -3, ""},
      {"no path", "ok:", -3, ""},
      {"ok alone", "ok", -3, ""},
      {"upper case", "OK:/home", -3, ""},
      {"a blank first", " ok:/home", -3, ""},
      {"cancel with a line end", "cancel\n", -3, ""},
      {"yes is no choice", "yes", -3, ""},
  };
  for (const auto &c : cases) {
    // The old content must be gone after every answer, cancelled and refused ones included, so a
    // caller cannot pick up an earlier path.
    std::string path = "stale";
    EXPECT_EQ(c.id, testhook_dirdialog_answer(c.answer, &path)) << c.what;
    EXPECT_EQ(c.path, path) << c.what;
  }
}

// An unset variable means the default 3456, but one set to an empty string is an error. "000001"
// is refused although its value would be in the range 1 to 65535.
TEST(TesthookPort, FromEnvironment) {
  struct {
    const char *value;
    int rc;
    int port;
  } cases[] = {{nullptr, 0, 3456}, {"40123", 0, 40123}, {"1", 0, 1},    {"65535", 0, 65535},
               {"0", 1, 0},        {"65536", 1, 0},     {"", 1, 0},     {"80x", 1, 0},
               {"-1", 1, 0},       {"http", 1, 0},      {"000001", 1, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    int port = 0;
    EXPECT_EQ(c.rc, testhook_port(c.value, &port));
    if (c.rc == 0) {
      EXPECT_EQ(c.port, port);
    }
  }
}

// A rich message box adds its check box after "procid"; an answer may set it.
TEST(TesthookModal, CheckBoxQuestionAndAnswers) {
  // The check box is added to a finished question: its two keys go in front of the closing "}}",
  // and its label is cleaned like the other texts.
  std::string q = testhook_question("Up", "Now?", "", 0x2 | 0x8, 9);
  EXPECT_EQ(
      "{\"modal\":{\"title\" :\"Up\",\"msg\":\"Now?\",\"name\":\"ID_MODAL\",\"id\":-1,\"class\":\"modal\","
      "\"extmsg\":\"\",\"style\":10,\"styledesc\":[ \"yes_no\"],\"procid\":9,\"checkbox\":\"Remind _me_\","
      "\"checked\":0}}",
      testhook_checkbox_question(q, "Remind \"me\n", 0));
  EXPECT_NE(std::string::npos, testhook_checkbox_question(q, "x", 1).find("\"checked\":1}}"));
  // The suffix is split off only if it is exactly ",checked" or ",unchecked" and a word precedes
  // it. Otherwise the result is -1, for no state given, and word receives the entire answer, so
  // "no,Checked" does not pass as "no".
  struct {
    const char *answer;
    int checked;
    const char *word;
  } cases[] = {{"no,checked", 1, "no"},       {"yes,unchecked", 0, "yes"}, {"no", -1, "no"},
               {",checked", -1, ",checked"},  {"no,Checked", -1, "no,Checked"},
               {"no,checked\n", -1, "no,checked\n"}};
  for (const auto &c : cases) {
    std::string word;
    EXPECT_EQ(c.checked, testhook_answer_checkbox(c.answer, &word)) << c.answer;
    EXPECT_EQ(c.word, word) << c.answer;
  }
}

// Only the topic with the hook's own token connects.
TEST(TesthookToken, TopicAndFile) {
  const std::string token(TESTHOOK_TOKEN_HEX, 'a');
  // An empty hook token must match nothing. The row with topic "TESTING " and an empty token is
  // the one that simply joining prefix and token, then comparing, would accept.
  struct {
    std::string topic;
    std::string token;
    int ok;
  } topics[] = {
      {"TESTING " + token, token, 1},
      {"TESTING", token, 0},
      {"TESTING ", token, 0},
      {"TESTING " + std::string(TESTHOOK_TOKEN_HEX, 'b'), token, 0},
      {"TESTING " + token + "a", token, 0},
      {"testing " + token, token, 0},
      {"TESTING ", "", 0},
      {"TESTING", "", 0},
  };
  for (const auto &c : topics) EXPECT_EQ(c.ok, testhook_topic_ok(c.topic, c.token)) << c.topic;
  // The topic a client builds from the token has to pass the hook's own check.
  EXPECT_EQ(1, testhook_topic_ok(testhook_topic(token), token));
  // The port is part of the name, so hooks on different ports do not share a token file.
  EXPECT_EQ("/logs/zelvo-taskbar.hook.3456.token", testhook_token_path("/logs", 3456));

  // A hook starting removes stale token files by these names: never a file
  // that no hook writes.
  struct {
    const char *name;
    int token;
  } names[] = {
      {"zelvo-taskbar.hook.3456.token", 1},
      {"zelvo-taskbar.hook.1.token", 1},
      {"zelvo-taskbar.hook.65535.token", 1},
      {"zelvo-taskbar.hook.65536.token", 0},
      {"zelvo-taskbar.hook.0.token", 0},
      {"zelvo-taskbar.hook.03456.token", 0},
      {"zelvo-taskbar.hook..token", 0},
      {"zelvo-taskbar.hook.3456.token.part", 0},
      {"zelvo-taskbar.hook.34x6.token", 0},
      {"zelvo-taskbar.modal.question", 0},
      {"zelvo-worker.log", 0},
  };
  // The port must be in its plain form from 1 to 65535: "03456" is no token file though it reads
  // as 3456, and neither is a name with anything after ".token".
  for (const auto &c : names) EXPECT_EQ(c.token, testhook_token_name(c.name)) << c.name;

  // One line end after the token is allowed, a second is not. The token must have the full length
  // in lower-case hex digits, so "A" and "g" both fail.
  struct {
    std::string text;
    int rc;
  } files[] = {
      {token + "\n", 0},
      {token, 0},
      {token + "\n\n", 1},
      {"", 1},
      {token.substr(1) + "\n", 1},
      {std::string(TESTHOOK_TOKEN_HEX, 'A'), 1},
      {std::string(TESTHOOK_TOKEN_HEX - 1, 'a') + "g", 1},
  };
  for (const auto &c : files) {
    std::string got = "unset";
    EXPECT_EQ(c.rc, testhook_token_parse(c.text, &got)) << c.text;
    // Unlike the directory answer's path, the output is left untouched on failure.
    EXPECT_EQ(c.rc ? "unset" : token, got) << c.text;
  }
}
