// Digest maintenance of the local rebuild: which listed files lack a
// digest-cache row, their hashing with no lock held, and the saving of the
// new digests. A file's cache key is its identity on disk (device, inode,
// mtime, size through state_file_identity), so an unchanged file costs one
// cache lookup per scan and is never read again.
//
// A digest is only kept when the file is still the version that was
// listed: the descriptor that was read is examined after its last byte, and
// a file that changed meanwhile (other size, time, inode or device) keeps
// its mark and gets no digest, so no cache row ever pairs a key with the
// content of another version.
#pragma once

#include <apr_file_info.h>
#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

#include "state/state.h"

// One work item of the local rebuild: an entry of a scanned folder (label
// set, parent its folder's own item) or a scanned folder's own item (label
// "", no parent). Zero-filled when made.
struct state_rebuild_todo_t {
  const char *dir;    // the folder that holds the entry, relative to the sync folder ("" for the sync folder)
  const char *label;  // the entry's name; "" for a folder's own item
  apr_finfo_t finfo;  // as listed; a vanished entry: all zero but filetype 99
  uint8_t needdigest;  // a regular file without a digest-cache row
  const char *digest;  // set by state_recalc_digests
  state_rebuild_todo_t *parent;
  int64_t id;       // a folder's own item: its row id, once written
  int64_t pathcrc;  // a folder's own item: its path CRC, once written
  uint8_t overfull;  // the folder holds more entries than allowed and was not scanned
};

// Sets needdigest on every regular file (items: state_rebuild_todo_t*) whose
// key has no cache row; a failed lookup counts as no row.
int state_mark_items_wo_digest(state_t *s, apr_array_header_t *items, apr_pool_t *mp);
int state_mark_items_wo_digest_locked(state_t *s, apr_array_header_t *items, apr_pool_t *mp);

// Hashes every marked item, with no lock held, and clears the mark of each
// whose digest is kept (the file unchanged since it was listed); a file that
// cannot be read, or changed, stays marked without a digest. Writes the
// progress line "digest %d/%d: %s%s" into the status block and adds the
// time to the usage entry "state_recalc_digests". Always 0.
int state_recalc_digests(state_t *s, apr_array_header_t *items, apr_pool_t *mp);

// Stores the digest of every item that has one under the item's key
// (replacing a row of the same key).
int state_save_digests(state_t *s, apr_array_header_t *items, apr_pool_t *mp);
int state_save_digests_locked(state_t *s, apr_array_header_t *items, apr_pool_t *mp);

// Longest path (with its NUL) of a file to hash.
#define STATE_DIGEST_PATH_MAX 2048
