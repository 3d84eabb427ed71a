// The test hook's wire and text rules, apart from any window: the toolkit's
// IPC framing (as its 3.2 release writes it, kept as ours from here on), the
// request's tokens, the id argument, the text cleaning of the dump and the
// message-box question, and the answer words. Everything here reads bytes a
// local process sent, so it checks every length against its limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Message codes of the framing.
#define TESTHOOK_IPC_EXECUTE 1
#define TESTHOOK_IPC_REQUEST 2
#define TESTHOOK_IPC_POKE 3
#define TESTHOOK_IPC_ADVISE_START 4
#define TESTHOOK_IPC_ADVISE_STOP 7
#define TESTHOOK_IPC_REQUEST_REPLY 8
#define TESTHOOK_IPC_FAIL 9
#define TESTHOOK_IPC_CONNECT 10
#define TESTHOOK_IPC_DISCONNECT 11

// The longest topic, item and data block taken from a client; a longer one
// ends the connection.
#define TESTHOOK_MAX_TOPIC 256
#define TESTHOOK_MAX_ITEM 65536
#define TESTHOOK_MAX_DATA 65536

// The service when the environment names none.
#define TESTHOOK_DEFAULT_PORT 3456
// The topic the hook serves (exact, case-sensitive).
#define TESTHOOK_TOPIC "TESTING"

// Only a client that can read the hook's token may drive it: the program
// writes a new random token (TESTHOOK_TOKEN_HEX hex digits) at start into a
// file of mode 0600 in its log folder (private to the user), and a client
// connects with the topic TESTHOOK_TOPIC, a space and the token. Another
// local user reaches the loopback port but not the token.
#define TESTHOOK_TOKEN_HEX 32
// The token file of the hook on port, in logdir.
std::string testhook_token_path(const std::string &logdir, int port);
// 1 when name (a file name, no folder) is that of a token file of a hook on
// some port, else 0.
int testhook_token_name(const std::string &name);
// The topic a client with token connects to.
std::string testhook_topic(const std::string &token);
// 1 when topic is the one for token (compared in constant time); never for
// an empty token.
int testhook_topic_ok(const std::string &topic, const std::string &token);
// The token in a token file's text (its hex digits, one line feed may
// follow). 1 when the text is no token.
int testhook_token_parse(const std::string &text, std::string *token);

// One message from a client.
struct testhook_msg_t {
  int code;          // TESTHOOK_IPC_*, 0 while the bytes hold no whole message
  std::string text;  // the topic (connect) or the item (request, poke, advise)
  int format;        // the format byte of a request, execute or poke
};

// Reads the first message of buf[0..len). connected: the connect message has
// been taken (before it nothing else is allowed, after it no second one).
// 0 with msg->code 0 when more bytes are needed; 0 with the message and
// *used its byte count; 1 when the bytes are no message of the framing (the
// caller ends the connection).
int testhook_frame_parse(const unsigned char *buf, size_t len, int connected, testhook_msg_t *msg, size_t *used);

// The bytes of a one-byte message (connect acknowledgement, failure).
std::string testhook_frame_code(int code);
// The bytes of a request reply carrying data.
std::string testhook_frame_reply(const std::string &data);
// The bytes of a connect message and of a request, as a client writes them.
std::string testhook_frame_connect(const std::string &topic);
std::string testhook_frame_request(const std::string &item, int format);

// The start of the reply to a command the hook does not know; the command
// follows, between single quotes.
#define TESTHOOK_UNKNOWN_COMMAND "ERROR - unknown command string \n'"

// The request's tokens: item split at line feeds, empty ones skipped, the
// first five kept (missing ones empty).
#define TESTHOOK_TOKENS 5
void testhook_tokens(const std::string &item, std::string out[TESTHOOK_TOKENS]);

// A window id argument: an optional "-" and decimal digits that fit an int.
// 1 for anything else (blanks, "+", "12abc", empty).
int testhook_parse_id(const std::string &s, int *id);

// s with every double quote, backslash and control character below 0x20
// replaced by "_": the text then sits in a JSON string as it is.
std::string testhook_clean(const std::string &s);

// The message box's buttons as the question lists them: "[ " and the
// quoted words for OK, Cancel, Yes/No and Help, separated by ","; "[]" for
// none. style: the box's style bits.
std::string testhook_style_desc(long style);

// The question about one message box (texts cleaned here).
std::string testhook_question(const std::string &title, const std::string &msg, const std::string &extmsg,
                              long style, unsigned long pid);

// The question about a message box with a check box: q (a question made
// above) with "checkbox" (its text, cleaned) and "checked" (0 or 1) after
// "procid".
std::string testhook_checkbox_question(const std::string &q, const std::string &text, int checked);

// An answer may end in ",checked" or ",unchecked", which sets the check box
// before the answer's button is returned: 1 or 0, with the answer without
// its ending in *word; -1 when it has neither ending (*word the answer).
int testhook_answer_checkbox(const std::string &answer, std::string *word);

// The question about a directory chooser: the same object with the class
// "dirdialog", the chooser's message as title and text, no extended text
// and no buttons listed. style: the chooser's style bits.
std::string testhook_dirdialog_question(const std::string &message, long style, unsigned long pid);

// The id a directory chooser returns for an answer (exact, untrimmed):
// "cancel" 5101; "ok:" and an absolute path 5100, the path (UTF-8 bytes) in
// *path; anything else -3 (the chooser shows itself), a path with a control
// character (a line end) included.
int testhook_dirdialog_answer(const std::string &answer, std::string *path);

// The id a box returns for an answer word (exact, untrimmed): ok 5100,
// cancel 5101, yes 5103, no 5104; anything else -3 (the box shows itself).
int testhook_answer_id(const std::string &answer);

// The port from the environment variable's value (NULL: the default).
// 1 when the value is no port number (1..65535, digits only).
int testhook_port(const char *value, int *port);
