// The images compiled into the GUI library (resources/make_gui_images.py
// writes their data at build time), found by the resource names the windows
// ask for ("../img/GRADIENT_XPM.xpm").
#pragma once

#include <wx/image.h>
#include <wx/string.h>

struct gui_embedded_image {
  const char *name;         // the resource name
  const char *const *xpm;   // the lines of the XPM image
  int lines;                // how many
};

// The table of the generated data, ended by a record with a null name.
extern const gui_embedded_image GUI_EMBEDDED_IMAGES[];

// The lines of the image of that resource name, or null when there is none.
const char *const *gui_image_xpm(const wxString &name);

// The image of that resource name; an invalid image (IsOk() false) when
// there is none. Reading an XPM needs no display.
wxImage gui_image(const wxString &name);
