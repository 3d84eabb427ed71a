// Whether the device that replaced or deleted a content had seen it: the one
// place that decides when a local file may go without a copy.
//
// A put carries no base version and a history page gives an item's latest
// state only, so no device learns from the service what another one had
// seen. The rule is therefore split by who knows what:
//
// - The device that replaces or deletes knows exactly what it had taken in.
//   Its put is checked against the history just before it is sent (the flush
//   pages first and holds back an item whose remote row changed since it was
//   built): it never replaces or deletes a version it has not taken in, but
//   for a version landing in the instant between that page and the put.
// - The device that holds the replaced content knows exactly whether its
//   file is that content: when a history page brings another device's
//   version or deletion of a file, the stored row is the version replaced,
//   and the local row at its path either holds it or holds something else.
//   Something else is a change made here (an edit, an earlier version put
//   back, a version taken in that no row is in step with yet): nobody else
//   has seen it, it is never dropped. A row marked for a look that holds
//   just what the service has (or last had) at its path is no change.
// - Whether the other device had taken in the version it replaced, when the
//   local file holds exactly that version, is told by times alone: the put
//   names no base. The replacer's look above leaves only its put in flight,
//   and that travels for at most STATE_SEEN_PUT_TRAVEL after the look began
//   (the flush gives up a put that has not been answered by then). So a
//   replacement counts as seen only when something certain says so: it
//   landed more than STATE_SEEN_PUT_TRAVEL after the replaced version, or
//   its written time lies between STATE_SEEN_TAKE_IN after the replaced
//   version landed and its own landing (made after that device could have
//   taken the version in, by a clock no later than the service's). Any
//   other written time tells nothing: a kept date (cp -p, unzip, a moved
//   file), an edit made offline, a clock ahead (a time later than the
//   replacement's own landing). A device that replaces blindly later (one
//   that pages no history before its put) is beyond what times can tell.
// - A deletion is the deleter's to settle: its own deletion comes back to it
//   carrying the content it took (a file) and listing everything below (a
//   folder), so it knows exactly what it never had and puts that back
//   (tasks_flush.cpp). The holder only keeps what a deletion took less than
//   STATE_SEEN_TAKE_IN after it landed, for deleters that never read the
//   history; a deletion made later goes without a copy here, as a seen
//   deletion must (every deletion would otherwise come back once in a
//   while).
// - A foreign change that lands on this device's own version within this
//   device's own put round trip cannot have seen it either: the flush marks
//   the local row as below (tasks_flush.cpp).
// - The verdict is written on the local row at that moment (the row's dirty
//   mark): STATE_DIRTY_OVERTAKEN keeps the file, STATE_DIRTY_SEEN_REPLACED
//   lets it go.
//   Every later decision (a conflict, the placing of the new version over
//   the file, a deletion of the file or of its folder) asks
//   state_seen_local_droppable with what the file holds on disk then.
// - A move goes up as a deletion and a new item, so another device's
//   deletion of an item this device moved away reaches its copy only by
//   name, kind and content (state_remote.cpp, found at the old place of a
//   folder above it that moved in place at the service in the same page),
//   or as the item renamed here in case only (itself or a folder above it:
//   the same path CRC): the one such copy not sent yet is marked
//   STATE_DIRTY_SEEN_REPLACED when the deleter had seen the item, and goes
//   (tasks_graft_local), unless the deleter still keeps that content under
//   that name and this device moved it elsewhere than a respelling of its
//   place (it moved the item too: the copy stays and goes up, and this
//   device's deletion at the old place follows the deleter's copy, so the
//   content ends at one place, never at none; a respelled copy is the item
//   the deleter moved, and goes with that move); a change made here on a
//   version another device deleted having seen it follows that version where that device moved it, and so does a
//   deletion made here of a file that was in step with exactly that version
//   (the deleter had seen it; a file of other content, or one not in step,
//   follows nothing and what the mover made stays). This device's own move
//   keeps the landing time of the content it moved, so a later version of it
//   counts as seen as it would have under the old name.
// - A file renamed here in case only is the same file under another
//   spelling, at the same path CRC. A change of its item judged before the
//   scan recorded the rename left the verdict on the old spelling's row,
//   which the scan then turns into a deletion: the verdict goes with the
//   file to the new spelling's row (state_seen_note_respelled_locked), as
//   the writer of remote rows would have written it there had the scan come
//   first. A deletion the walk meets while the file is gone from the old
//   spelling's path waits for that scan (tasks_graft_deleted), so the old
//   row, with the verdict, is there to hand on. A new spelling holding
//   something else is a change made here.
// - A file moved here (or its folder) after the page bringing another
//   device's deletion of it (or its replacement by a folder) was written,
//   before the scan recorded the move: no later page links the copy to that
//   deletion. A folder replacing the file waits for the scan
//   (tasks_graft_dir, tasks_graft_remote.cpp), as a deletion does. The scan,
//   turning the old row into a deletion while the deletion (or the folder)
//   waits, marks the one unsent file of its name and content
//   STATE_DIRTY_SEEN_REPLACED when the old row's verdict says the deleter
//   had seen it (state_seen_note_moved_locked), as the writer of remote rows
//   marks it when the scan comes first; a file that was overtaken, or
//   changed here, is kept and goes up.
// - Folders hold no content: a folder's deletion at the service leaves a
//   local folder that is not at the service yet (made or moved here), or
//   that the deletion took too soon after it landed (marked overtaken).
//
// When the rule cannot tell, the file is kept: as a conflict copy beside the
// new version, or uploaded again as an item of its own. A copy too many is
// the price of never losing an edit: a replacement that keeps an older
// written time (mv or cp -p over the file, an archive unpacked), an edit made
// offline, or one from a clock ahead, landing within STATE_SEEN_PUT_TRAVEL of
// the version it replaced, makes a conflict copy on the holder even when its
// device had in fact seen that version. The bound holds for this client's
// puts only: a service that applies a put long after receiving it is beyond
// it.
//
// Where each decision is taken (no other code judges whether another device
// had seen a content):
// - The replacer's look: tasks_look_then_put (tasks_flush.cpp) pages the
//   history, holds back items whose remote row another device changed since
//   the walk that built them (tasks_hold_back_changed_since), items named
//   like the loser of a name clash (tasks_hold_back_clash_loser_names) and
//   deletions whose name stands for two live items of one folder (another
//   device moved one in beside it: tasks_hold_back_ambiguous_deletions), and
//   sends the put by put_send_changes_by (put_round.cpp), which gives it up
//   at STATE_SEEN_PUT_DEADLINE.
// - The holder's verdict: state_seen_note_replaced_locked, called by the
//   writer of remote rows (state_replace_remote, state_remote.cpp) for every
//   live version or folder a history page replaces or deletes; and
//   state_seen_note_respelled_locked, called by the writer of local rows
//   (state_replace_single_local_locked, state_local.cpp), which hands that
//   verdict to an item's new spelling when it was renamed here in case only,
//   and state_seen_note_moved_locked, called by the same writer, which hands
//   a seen deletion waiting at the old place to the copy moved away here.
// - This device's own put overtaken within its round trip: tasks_overtaken
//   (tasks_flush.cpp) marks the local row STATE_DIRTY_OVERTAKEN instead of
//   clean.
// - The deleter's put-back: the writer of remote rows marks this device's
//   own deletion STATE_DIRTY_UNSEEN_DELETION when it took a version or a
//   folder this device never had (state_remote_mark_unseen_deletion_locked,
//   state_remote_mark_unseen_new_deletion; a row in step before its folder
//   moved in place stays marked so when the walk marks that tree dirty,
//   state_set_remote_tree_dirty, so its deletion is no unseen one), and
//   tasks_put_back_unseen
//   (tasks_flush.cpp) puts those back after a look.
// - A local file about to go (a new version placed over it, its folder
//   deleted, a conflict): state_seen_local_droppable, asked through
//   tasks_local_droppable (tasks_graft_remote.cpp) and by the conflict
//   handling (tasks_conflict.cpp).
// - A folder deleted at the service: tasks_folder_unseen_by_deletion
//   (tasks_graft_remote.cpp) keeps a local folder the deletion never saw.
// - A local folder giving way to its case twin: tasks_delete_cb, through
//   tasks_made_here (tasks_graft_remote.cpp), keeps the files whose service
//   row this device wrote last, so they go aside with its conflict copy; the
//   device setting the loser aside may never have seen them.
// - A file deleted here that another device deleted as it moved it: the
//   writer of remote rows gives the local deletion the content it took when
//   the remote row was in step here (state_seen_note_deleted_here_locked),
//   and tasks_follow_deletion (tasks_graft_remote.cpp, from the removal of
//   its folder, the deletion met at the service, or the folder's deletion
//   met there) sends it to the one live file of that content and name the
//   mover made in the same flush, not taken in here yet: that item is
//   deleted at the service and counts as seen (never placed here, nothing
//   put back when its deletion comes back). The content on the deletion's
//   row is no copy of it: a file of that content the mover made under
//   another name is fetched as any other (the queues count files only).
// - A folder deleted here: tasks_remote_seen (tasks_graft_local.cpp) lets
//   the deletion sent take only the items below it that this device had
//   seen; the others stay at the service and come here. A file another
//   device renamed or moved there (a deletion and a new item) is one seen
//   when that device deleted, in the same flush, a file of its content
//   below the folder, that was in step here and went with the folder's
//   deletion (tasks_remote_moved_from_seen), and a folder it made
//   that holds only such items goes with them. What the deletion takes is
//   marked seen, so its coming back puts nothing back.
// - A folder renamed or moved in place at the service while items in it
//   were deleted here: tasks_queue_deletions_at_new_place
//   (tasks_graft_local.cpp) deletes at the new place only what was in step
//   at the old place here and has a local row there; an item another device
//   moved in place into it from elsewhere was never seen there and stays.
#pragma once

#include <cstdint>

#include "state/state.h"

// The dirty mark of a local file holding a version (this device's own, or
// one it took in) that another device replaced or deleted without having
// seen it: both are kept.
#define STATE_DIRTY_OVERTAKEN 2
// The dirty mark of a local file, changed since it was last in step, that
// holds exactly the version another device replaced or deleted having seen
// it (a file placed here, not yet found in step, when the next version
// came): it goes without a copy.
#define STATE_DIRTY_SEEN_REPLACED 4
// How long after a version landed another device's change of it may still
// have been made without it (us): no client takes a version in and writes
// over it sooner (the download batch alone pauses a second).
#define STATE_SEEN_TAKE_IN (1000LL * 1000)
// How long after the start of its look (the last history page read before
// it) a put of this client may still be on its way (us): the flush gives up
// a put that has not been answered by then, and sends it again only after a
// new look. A replacement landing later than this after the version it
// replaced was made by a device that had looked after that version landed.
#define STATE_SEEN_PUT_DEADLINE (30LL * 1000 * 1000)
// The deadline plus the latency of giving up (the transfer's progress is
// checked about once a second) (us).
#define STATE_SEEN_PUT_TRAVEL (STATE_SEEN_PUT_DEADLINE + 2LL * 1000 * 1000)

// Whether device `by` had taken in the version of device `author` that
// landed at `heldlanded` when it replaced it (its own version landing at
// `landed`, written at `written` by its own clock) or deleted it (`deletion`
// 1, `written` not read). Times in us since the epoch; `own` is this device.
// 1 seen, 0 not seen or not known.
int state_seen_by_replacer(int64_t own, int64_t author, int64_t heldlanded, int64_t by, int64_t landed,
                           int64_t written, int deletion);

// For the writer of remote rows: the stored row of a live item of `kind`
// (file or folder) at path CRC `pathcrc`, its content's short digest
// `heldcontent` (files), written by device `author` and landed at
// `heldlanded`, is about to be replaced by `info`: another version of the
// file, or a deletion. When the local item at the path holds what is
// replaced (a file of that content, a folder), the verdict goes on its row
// (see above); a folder the deletion did not see is marked
// STATE_DIRTY_OVERTAKEN and stays. Within the caller's transaction.
int state_seen_note_replaced_locked(state_t *s, int32_t kind, int64_t pathcrc, int64_t heldcontent, int64_t author,
                                    int64_t heldlanded, const state_info_t *info);

// For the writer of remote rows: the stored row of a live file at path CRC
// `pathcrc`, holding content `heldcontent` and marked `helddirty`, is about
// to be deleted by `info`, another device's deletion. When the row was in
// step here (clean, or moved in place in step) and the local row at the
// path is a deletion that names no content (the scan clears it), that
// deletion took exactly that content, seen: its row is given it, so that it
// can follow the file where the deleting device moved it
// (tasks_follow_deletion). Within the caller's transaction.
int state_seen_note_deleted_here_locked(state_t *s, int64_t pathcrc, int64_t heldcontent, int64_t helddirty,
                                        const state_info_t *info);

// The mark the row of an item renamed here in case only (of `kind`, file or
// folder, marked `now`) takes from the row of its old spelling (marked
// `held`), which holds what it holds; `waits` 1 when a change of the old
// spelling's item, replacing or deleting what that row holds, waits at the
// service. A verdict goes with it; a row in step goes as seen replaced while
// such a change waits (the writer of remote rows left it clean: its replacer
// had seen it). 0: the row keeps its mark.
int64_t state_seen_respelled_mark(int32_t kind, int64_t held, int waits, int64_t now);

// For the writer of local rows: the row `id` of an item gone from the disk
// (of `kind`, file or folder, at path CRC `pathcrc`, marked `held`, a file
// holding content `content`) is about to turn into a deletion. When the
// item stands under another spelling, a live row of its kind at the same
// path CRC (a file holding the same content), that row takes its mark
// (state_seen_respelled_mark); a folder's rows below hand theirs on the same
// way. Within the caller's transaction.
int state_seen_note_respelled_locked(state_t *s, int64_t id, int32_t kind, int64_t pathcrc, int64_t content,
                                     int64_t held, apr_pool_t *mp);

// For the writer of local rows: the row `id` of an item gone from the disk
// (of `kind`, file or folder, named `labelid`, marked `held`, a file holding
// content `content`) is about to turn into a deletion. For it, or each file
// below the folder, whose deletion by another device having seen it waits
// (the row in step or marked seen replaced, a deleted remote row, or another
// device's folder, at its path not looked at yet), the one live file of its name and content this device
// made since and has not sent is the file moved away here: it is marked
// STATE_DIRTY_SEEN_REPLACED. Within the caller's transaction.
int state_seen_note_moved_locked(state_t *s, int64_t id, int32_t kind, int64_t labelid, int64_t content,
                                 int64_t held, apr_pool_t *mp);

// Whether the local file whose row is li (null: none) may be dropped without
// a copy, its content on disk now having the short digest `disk` (0: not
// known), the service holding (or, for a deletion, having last held) content
// `atservice` at its path (0: none or not known): the file still what its row
// says, and the row in step with the service (clean), marked
// STATE_DIRTY_SEEN_REPLACED, or marked changed (dirty) while holding just
// what the service has there. STATE_DIRTY_OVERTAKEN keeps it whatever it holds. 1 or 0.
int state_seen_local_droppable(const state_info_t *li, int64_t disk, int64_t atservice);
