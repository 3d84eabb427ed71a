// The losers of name clashes at the service. Of remote items of one folder
// whose names are equal but for case (or byte for byte), the walk's case
// check keeps the newest and forgets the rows of the others (the losers);
// pass 1 records each in state.db (the clashlosers table) in the
// transaction that forgets its row. This module keeps the record by the
// losers' own remote ids as the loop works with it: the excluded-items
// file lists them, and once nothing clashes with a loser any more its own
// subtree is fetched again from the service, so that the walk places it.
//
// A loser leaves the record when its own row is back (fetched again, or
// changed at the service: renamed, moved, edited, deleted; the walk then
// judges it afresh), when the walk finds its deleted row (pass 1 drops its
// record), or when its folder is gone. At start the record is read from
// state.db, and the entries of the excluded-items file that may name losers
// the table lacks (a state.db of an earlier version) are taken in by path,
// their ids not known yet.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>

#include <cstdint>

#include "init.h"

struct put_t;

// One loser: its remote id (0 while not known: taken from the
// excluded-items file at start), its folder's remote id, its name and its
// path relative to the sync folder.
struct sync_clash_loser_t {
  int64_t id;
  int64_t pid;
  const char *label;
  const char *path;
};

// After each walk's pass 1, and at start: takes in the record of state.db.
// A loser recorded is kept by its id (an entry of its path not known by id
// yet goes); an entry by id the record no longer holds (its item gone at
// the service) goes. 0; 1 when the record cannot be read.
int sync_clash_load(state_t *s, apr_pool_t *pool);

// Before each walk: releases the losers whose own row is back, whose folder
// is gone or whose fetch is done. A loser whose clash is over (no live
// remote item of its folder has its name but for case, and no local item
// of its folder here) has its own subtree fetched again (sync_clash_fetch);
// an entry whose id is not known yet has its folder's subtree fetched once,
// so that the walk judges it again and pass 1 records its id. A failed fetch is
// tried again SYNC_CLASH_RETRY_SECONDS later. A released loser's record in
// state.db goes with it. 0; 1 when the record or a folder's rows cannot be
// read or written.
#define SYNC_CLASH_RETRY_SECONDS 15
int sync_clash_release(init_t *iv, apr_pool_t *pool);

// Start-up, before the first scan rewrites the excluded-items file: takes
// in, by path, the entries that may name a loser: a path this client can
// hold, in a live remote folder, either not in the sync folder and without
// a live remote row of its own, or in it beside a live remote row of
// exactly its name (a clash of byte for byte the same name). 0; 1 when the
// file cannot be read.
int sync_clash_note_listed(init_t *iv, apr_pool_t *pool);

// The losers (sync_clash_loser_t, copies in pool) and the record's
// generation, which moves on whenever the listed paths change.
int sync_clash_losers(apr_array_header_t **losers, uint64_t *generation, apr_pool_t *pool);

// The paths of the losers released since the excluded-items file last took
// them (const char *, copies in pool), and the record's generation: the
// file no longer keeps them as earlier entries of items still there (a
// released loser is placed, or gone). Once the file is saved,
// sync_clash_released_saved with that generation forgets them.
int sync_clash_released(apr_array_header_t **paths, uint64_t *generation, apr_pool_t *pool);
void sync_clash_released_saved(uint64_t generation);

// Forgets the record and the retry times (tests: a restart).
void sync_clash_forget(void);

// Pages the history of remote item root and its descendants from the start
// ("dumpdir" with get_pid root) and stores the live items whose rows the
// walk does not see: not stored, or stored without a path CRC (below a
// forgotten row). They come dirty, so the walk places them. Everything else
// on the pages is left to the history paging: no position is read or
// stored, and nothing is stored of a page without such an item. *found: the
// items stored. A page with an error code sets the error word and fails, as
// does a subtree that does not end within SYNC_CLASH_FETCH_MAX_PAGES pages;
// nothing is repaired then.
#define SYNC_CLASH_FETCH_MAX_PAGES 100000
int sync_clash_fetch(put_t *put, int64_t root, int *found, apr_pool_t *mp);
