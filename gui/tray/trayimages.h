// The tray icon's images: the file names of its four states and sixteen
// animation frames, each in four variants (files in the resource folder,
// drawn at build time by resources/make_gui_images.py), the blank icon the
// toolkit gets, and the dark-mode answer the icon keeps.
#pragma once

// The variants, as indexes into each image set.
#define IMAGE_BW 0     // black and white (the option bwmenuicon)
#define IMAGE_COLOR 1  // the product colour
#define IMAGE_WHITE 2  // white, shown while the item is highlighted
#define IMAGE_DARK 3   // light, for a dark panel
#define IMAGE_VARIANTS 4

#define TRAY_ANIM_FRAMES 16

// The four state sets, each indexed by variant.
extern const char *const TRAY_DONE_IMAGES[IMAGE_VARIANTS];
extern const char *const TRAY_IDLE_IMAGES[IMAGE_VARIANTS];
extern const char *const TRAY_BROKEN_IMAGES[IMAGE_VARIANTS];
extern const char *const TRAY_ALERT_IMAGES[IMAGE_VARIANTS];
// printf formats of the animation frames' names, by variant; "%d" is the
// frame, 1 to TRAY_ANIM_FRAMES.
extern const char *const TRAY_ANIM_IMAGE_FORMATS[IMAGE_VARIANTS];

// 16 x 16, one colour: None.
extern const char *const BLANK_XPM[];

// Seconds of the last dark-mode query (0: ask again at the next image
// update; a change of the system's colours sets it to 0), and its answer.
extern int DARK_MODE_LAST_CHECK;
extern int DARK_MODE_ENABLED;
