/*
 * Defines the tray icon's image name tables, the blank icon and the two variables that hold the
 * dark-mode answer; each table follows the order of the IMAGE_ indexes.
 */
#include "tray/trayimages.h"

const char *const TRAY_DONE_IMAGES[IMAGE_VARIANTS] = {"bw-done.png", "color-done.png", "white-done.png",
                                                      "dark-done.png"};
const char *const TRAY_IDLE_IMAGES[IMAGE_VARIANTS] = {"bw-idle.png", "color-idle.png", "white-idle.png",
                                                      "dark-idle.png"};
const char *const TRAY_BROKEN_IMAGES[IMAGE_VARIANTS] = {"bw-broken.png", "color-broken.png", "white-broken.png",
                                                        "dark-broken.png"};
const char *const TRAY_ALERT_IMAGES[IMAGE_VARIANTS] = {"bw-alert.png", "color-alert.png", "white-alert.png",
                                                       "dark-alert.png"};
// With IMAGE_DARK and frame 3 the format gives "dark-anim-3.png".
const char *const TRAY_ANIM_IMAGE_FORMATS[IMAGE_VARIANTS] = {"bw-anim-%d.png", "color-anim-%d.png",
                                                             "white-anim-%d.png", "dark-anim-%d.png"};

// The header gives width, height, colours and characters per pixel; 16 rows of 16 dots must follow
// to match it.
const char *const BLANK_XPM[] = {
    "16 16 1 1",        ". c None",         "................", "................", "................",
    "................", "................", "................", "................", "................",
    "................", "................", "................", "................", "................",
    "................", "................", "................"};

// Starting at 0 makes the first image update ask.
int DARK_MODE_LAST_CHECK = 0;
int DARK_MODE_ENABLED = 0;
