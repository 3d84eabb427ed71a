#include "wizard/strength.h"

#include <wx/bitmap.h>
#include <algorithm>
#include <wx/intl.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "common/images.h"

PasswdRating RatePassword(const wxString &passwd) {
  // The toolkit's strings hold one code point a character here, so the
  // length counts characters, not bytes.
  int n = static_cast<int>(passwd.length());
  if (n == 0) return {wxString(), 0};
  if (n < PASSWD_MIN_LENGTH) return {_("Too short (min. 8)"), 8 * n};
  if (n > PASSWD_MAX_LENGTH) return {wxString::Format(_("Too long (max. %d)"), PASSWD_MAX_LENGTH), 0};
  // By code point: only the unaccented Latin letters and the ten digits fall
  // into the first three classes; accented letters, blanks, punctuation and
  // everything else into the fourth.
  bool upper = false, lower = false, digit = false, other = false;
  for (wxUniChar c : passwd) {
    wxUniChar::value_type v = c.GetValue();
    if (v >= 'A' && v <= 'Z')
      upper = true;
    else if (v >= 'a' && v <= 'z')
      lower = true;
    else if (v >= '0' && v <= '9')
      digit = true;
    else
      other = true;
  }
  int k = 10 * (upper + lower + digit + other);
  wxString text = k == 40 ? _("Very strong") : k == 30 ? _("Strong") : k == 20 ? _("Medium") : _("Weak");
  return {text, k + 80};
}

wxString PasswdStrengthHelp() {
  return _(
      "An good password should be at least 8 \ncharacters long. It should also contain a mix of\nuppercase, "
      "lowercase, numerical, and punctuation \ncharacters.");
}

bool PasswdStrengthColour(int score, wxColour *colour) {
  if (score < 1 || score > STRENGTH_BAR_WIDTH) return false;
  wxImage gradient = gui_image(PASSWD_GRADIENT_RESOURCE);
  if (!gradient.IsOk() || gradient.GetWidth() < score) return false;
  int x = score - 1;
  colour->Set(gradient.GetRed(x, 0), gradient.GetGreen(x, 0), gradient.GetBlue(x, 0), wxALPHA_OPAQUE);
  return true;
}

wxImage PasswdStrengthBar(int score, bool zerosliver) {
  if (score <= 0) {
    if (!zerosliver) return wxImage();
    score = 1;
  }
  wxImage gradient = gui_image(PASSWD_GRADIENT_RESOURCE);
  if (!gradient.IsOk()) return wxImage();
  int width = std::min(score, std::min(gradient.GetWidth(), STRENGTH_BAR_WIDTH));
  int height = std::min(STRENGTH_BAR_HEIGHT, gradient.GetHeight());
  // The first columns of the gradient, the rest of the bar transparent.
  wxImage bar(STRENGTH_BAR_WIDTH, STRENGTH_BAR_HEIGHT, true);
  bar.InitAlpha();
  for (int y = 0; y < STRENGTH_BAR_HEIGHT; y++)
    for (int x = 0; x < STRENGTH_BAR_WIDTH; x++) bar.SetAlpha(x, y, wxALPHA_TRANSPARENT);
  for (int y = 0; y < height; y++)
    for (int x = 0; x < width; x++) {
      bar.SetRGB(x, y, gradient.GetRed(x, y), gradient.GetGreen(x, y), gradient.GetBlue(x, y));
      bar.SetAlpha(x, y, wxALPHA_OPAQUE);
    }
  return bar;
}

void ShowPasswdStrength(const wxString &passwd, wxStaticText *text, wxStaticBitmap *bar, bool zerosliver) {
  PasswdRating r = RatePassword(passwd);
  wxColour colour;
  if (PasswdStrengthColour(r.score, &colour)) text->SetForegroundColour(colour);
  wxImage image = PasswdStrengthBar(r.score, zerosliver);
  bar->SetBitmap(image.IsOk() ? wxBitmap(image) : wxNullBitmap);
  text->SetLabel(r.text);
}
