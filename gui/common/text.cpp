#include "common/text.h"

#include <cstring>

// The length of the valid UTF-8 sequence at p (at most left bytes), or 0.
static size_t gui_text_sequence(const unsigned char *p, size_t left) {
  unsigned char c = p[0];
  size_t n;
  unsigned int cp;
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  // Overlong forms, surrogates and values past the last code point.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

wxString gui_text_from_utf8(const char *s, size_t len) {
  wxString out;
  if (!s) return out;
  len = strnlen(s, len);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  size_t start = 0, i = 0;
  while (i < len) {
    size_t n = gui_text_sequence(p + i, len - i);
    if (n) {
      i += n;
      continue;
    }
    out += wxString::FromUTF8(s + start, i - start);
    out += wxUniChar(0xfffd);
    start = ++i;
  }
  out += wxString::FromUTF8(s + start, i - start);
  return out;
}
