// The fixed paths of the installer helpers.
//
// The installed programs use the system's own folders. The test builds
// prefix every folder the helpers change, and the service manager they
// call, with a private root (ZELVO_HELPER_ROOT), and replace pkexec with an
// authorizer script (ZELVO_HELPER_AUTHORIZER); both are compile definitions
// of the test targets alone.
#pragma once

#ifndef ZELVO_HELPER_ROOT
#define ZELVO_HELPER_ROOT ""
#endif
#ifndef ZELVO_HELPER_AUTHORIZER
#define ZELVO_HELPER_AUTHORIZER "/usr/bin/pkexec"
#endif
#ifndef ZELVO_HELPER_VERSION
#error "ZELVO_HELPER_VERSION: the engine's version, set by the build"
#endif

// The one argument that selects the privileged half.
#define HELPER_PRIVILEGED_ARG "--privileged"

// The only search path the privileged half and its commands see.
#define HELPER_SAFE_PATH "/usr/sbin:/usr/bin:/sbin:/bin"

#define HELPER_RM "/usr/bin/rm"
#define HELPER_MKDIR "/usr/bin/mkdir"
#define HELPER_CP "/usr/bin/cp"
#define HELPER_TOUCH "/usr/bin/touch"
#define HELPER_SYSTEMCTL ZELVO_HELPER_ROOT "/usr/bin/systemctl"

// Where the product's watch service units may have been installed.
#define HELPER_UNIT_DIR ZELVO_HELPER_ROOT "/etc/systemd/system"
#define HELPER_UNIT_SUFFIX ".watch.service"
#define HELPER_PREFIX_1 "invalid.zelvo"
#define HELPER_PREFIX_2 "invalid.zelvo.legacy"

// The installed overlay addition, its parent and its version marker: "v"
// and the engine's version, the same name the engine looks for.
#define HELPER_OVERLAY_PARENT ZELVO_HELPER_ROOT "/usr/local/share/zelvo/overlays"
#define HELPER_OVERLAY_DIR HELPER_OVERLAY_PARENT "/ZelvoOverlays"
#define HELPER_OVERLAY_MARKER HELPER_OVERLAY_DIR "/Contents/v" ZELVO_HELPER_VERSION

// The source of the addition, below the install root (the folder above bin/).
#define HELPER_OVERLAY_SOURCE "Resources/ZelvoOverlays"
