// Texts between the engine (UTF-8 bytes) and the GUI toolkit (wide strings).
#pragma once

#include <wx/string.h>

#include <cstddef>

// The first len bytes of s (up to a NUL) as a wide string. Bytes that are not
// valid UTF-8 (a name on disk, a text cut inside a character) each become
// U+FFFD instead of losing the whole text, as the toolkit's own conversion
// does.
wxString gui_text_from_utf8(const char *s, size_t len);
