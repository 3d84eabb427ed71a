// Small stand-ins for the desktop platform services the engine asks about.
#pragma once

#include <apr_pools.h>

// The system version as one number, major*10000 + minor*100 + patch. The
// engine's version tests want a modern desktop system: this is fixed at
// 10.15.0; the real kernel release is logged once.
int platform_os_version(void);
void platform_os_version_parts(int *major, int *minor, int *patch);

// Whether the file system keeps an evicted placeholder of path (a companion
// that stands for a file whose content was moved off the disk). Linux has
// none: 0.
int platform_has_evicted_placeholder(const char *path);

// The process's file-creation mask, read without changing it (umask(2)
// can only be read by setting it, which would race with other threads'
// file creations): the "Umask:" line of /proc/self/status, or 022 when that
// cannot be read.
unsigned platform_umask(void);
