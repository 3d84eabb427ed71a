// Shared pieces of the desktop-session files: the per-user configuration
// directory, file URIs of local paths, and whole-file replacement of files
// that other programs read (autostart entries, file-manager bookmarks).
#pragma once

#include <apr_pools.h>
#include <sys/types.h>

#include <string>

// ${XDG_CONFIG_HOME:-$HOME/.config}; XDG_CONFIG_HOME counts only when it is
// an absolute path. Nothing is created.
int xdg_config_home(const char **dir, apr_pool_t *mp);

// "file://" and the absolute path percent-encoded: A-Z, a-z, 0-9, "-", ".",
// "_", "~" and "/" stay, every other byte becomes "%" and two upper-case hex
// digits. A path that is not absolute is refused (1, logged).
int xdg_file_uri(const char **uri, const char *path, apr_pool_t *mp);
std::string xdg_percent_encode(const std::string &path);

// 1 when uri ("file://" or "file://localhost", then an absolute path with
// escapes of either case) names exactly path, byte for byte; a malformed
// escape names nothing.
int xdg_uri_names_path(const std::string &uri, const std::string &path);

// Replaces path whole: a temporary file beside it with the given mode, the
// data, fsync, rename over path, fsync of the directory. A reader sees the
// old file or the new one. 0 or 1 (logged); on failure path is untouched.
int xdg_replace_file(const char *path, const std::string &data, mode_t mode, apr_pool_t *mp);

// Reads a whole regular file of at most limit bytes. 0 with *exists 0 when
// there is no file; 1 (logged) when it cannot be read or is larger.
int xdg_read_file(std::string *data, int *exists, const char *path, size_t limit);
