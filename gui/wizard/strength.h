// The rating of a new password as it is typed, shared by the two pages that
// ask for one (the wizard's account page and the control panel's Account
// page): a text ("Weak" ... "Very strong") and a score from 0 to 120, the
// width in pixels of the coloured part of the strength bar. The rating is
// advice only; no page refuses a password because of it.
#pragma once

#include <wx/colour.h>
#include <wx/image.h>
#include <wx/string.h>

class wxStaticBitmap;
class wxStaticText;

// The resource name of the gradient the bar is cut from (also the bar's
// picture when a page is built).
#define PASSWD_GRADIENT_RESOURCE "../img/GRADIENT_XPM.xpm"

// Lengths in characters (code points) the rating accepts.
static const int PASSWD_MIN_LENGTH = 8;
static const int PASSWD_MAX_LENGTH = 100;
// The bar: the width of the gradient and the height drawn.
static const int STRENGTH_BAR_WIDTH = 120;
static const int STRENGTH_BAR_HEIGHT = 4;

struct PasswdRating {
  wxString text;
  int score;  // 0 to 120
};

// The rating of a password: empty text and 0 for an empty one, "Too short"
// (8 a character) below 8 characters, "Too long" (0) above 100, else by how
// many of the four classes (A-Z, a-z, 0-9, anything else) it holds: 90, 100,
// 110 or 120.
PasswdRating RatePassword(const wxString &passwd);

// The help text and tool tip of the Account page's strength text.
wxString PasswdStrengthHelp();

// The strength text's colour for a score of 1 or more: the gradient's colour
// at column score - 1, opaque. False for a score of 0 (the colour stays).
bool PasswdStrengthColour(int score, wxColour *colour);

// The bar's picture: the first score columns of the gradient, 4 rows high,
// on a transparent 120 x 4 image. For a score of 0 either an invalid image
// (no bar) or, with zerosliver, the gradient's first, red column.
wxImage PasswdStrengthBar(int score, bool zerosliver);

// Rates passwd and shows the rating in a page's two controls: the text and
// its colour, and the bar (the empty bitmap for no bar).
void ShowPasswdStrength(const wxString &passwd, wxStaticText *text, wxStaticBitmap *bar, bool zerosliver);
