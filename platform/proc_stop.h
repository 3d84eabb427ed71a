// Stopping processes by name. A process's identity is the lock file it holds
// for its whole life: a stop signals only processes of this user whose
// argv[0] base name matches and that hold the flock on that file. Having the
// file open is not enough (every lock test opens it). Without a lock file the
// stop falls back to the name alone, still limited to this user.
//
// Names are compared with the whole base name of argv[0]: the kernel's short
// process name is cut to 15 bytes. The calling process is never signalled.
#pragma once

// Sends SIGTERM to every process whose real user id is the caller's, whose
// argv[0] base name is name and which holds a flock on lockfile (a path; the
// file is matched by device and inode). *signalled (may be null) gets the
// number of processes signalled. 0, also when the file does not exist (then
// nobody holds it); 1 when the arguments are empty or /proc cannot be read.
int platform_stop_lock_holders(const char *name, const char *lockfile, int *signalled);

// Sends SIGTERM to every process of the caller's real user id whose argv[0]
// base name is name. *signalled as above. 0, or 1 as above.
int platform_stop_by_name(const char *name, int *signalled);

// 1 when process pid holds a flock (or any lock /proc reports) on the file
// of device dev and inode ino through one of its descriptors, else 0.
int platform_proc_holds_lock(int pid, unsigned long long dev, unsigned long long ino);

// The most children of one holder that platform_lock_holders lists.
#define PLATFORM_HOLDER_CHILDREN 8

// One holder of a lock file.
struct platform_lock_holder_t {
  int pid;
  int pgid;       // its process group (-1 when it ended meanwhile)
  int nchildren;  // entries of children
  int children[PLATFORM_HOLDER_CHILDREN];  // its children whose argv[1] is the asked argument
};

// Lists the processes of the caller's real user id (the caller excluded)
// that hold a lock on lockfile, whatever their names: the first max into
// out, *count all of them (it may exceed max). childarg (may be NULL or
// empty) also lists, per holder, its children whose first argument is
// childarg. 0, also when the file does not exist (nobody holds it); 1 when
// the arguments are bad or /proc cannot be read.
int platform_lock_holders(const char *lockfile, const char *childarg, platform_lock_holder_t *out, int max,
                          int *count);
