/*
 * Finds embedded images by exact name with a linear search; the null name ends the table.
 */
#include "common/images.h"

const char *const *gui_image_xpm(const wxString &name) {
  for (const gui_embedded_image *i = GUI_EMBEDDED_IMAGES; i->name; i++)
    if (name == i->name) return i->xpm;
  return nullptr;
}

wxImage gui_image(const wxString &name) {
  const char *const *xpm = gui_image_xpm(name);
  if (!xpm) return wxImage();
  return wxImage(xpm);
}
