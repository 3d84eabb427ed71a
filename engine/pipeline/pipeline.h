// The filter pipeline: one byte stream through a chain of filters, in one
// thread, with bounded stage buffers between the filters.
//
// What it guarantees its filters and callers, knowing nothing of what the
// filters do:
// - Memory is bounded: each filter after the first gets one stage buffer of
//   the size current when it was pushed; the injected bytes and the caller's
//   output area are used in place, never copied.
// - A step runs the filters from the deepest stage holding bytes to the last,
//   each once, so an upstream filter runs only when every stage below it is
//   empty. A filter's start runs at most once, before its first filter or end
//   call; its end is called again after its bytes moved on, until it writes 0.
// - A step that moves no byte is a stall and fails ("pipeline stall!").
// - The first failure of a filter or a stall raises the error flag, and every
//   later step fails. A pipeline runs once; nothing resets it.
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "base/log.h"

#define PIPELINE_MAX_FILTERS 36
#define PIPELINE_NAME_LEN 30
#define PIPELINE_DEFAULT_BUFSIZE 32768
#define PIPELINE_MIN_BUFSIZE 1024
#define PIPELINE_MAX_BUFSIZE 4194304

// Filter operations. Every one gets the filter's context and the pipeline's
// pool last and returns 0 on success. in-length and out-length are in-out:
// waiting bytes and room on entry, consumed and written bytes on return.
typedef int32_t (*pl_start_fn)(void *ctx, apr_pool_t *mp);
typedef int32_t (*pl_filter_fn)(const char *in, int32_t *il, char *out, int32_t *ol, void *ctx, apr_pool_t *mp);
typedef int32_t (*pl_end_fn)(char *out, int32_t *ol, void *ctx, apr_pool_t *mp);
typedef int32_t (*pl_abort_fn)(void *ctx, apr_pool_t *mp);

// Bytes waiting in a stage: data + pos, len of them, in a buffer of size.
typedef struct {
  int32_t pos;
  int32_t len;
  int32_t size;
  char *data;
} pipeline_stage_t;

enum { PIPELINE_STEPPING = 0, PIPELINE_FINISHING = 1, PIPELINE_FINISHED = 2 };

typedef struct {
  int32_t count;
  int32_t error;
  int32_t endidx;
  char names[PIPELINE_MAX_FILTERS][PIPELINE_NAME_LEN];
  int32_t started[PIPELINE_MAX_FILTERS];
  int32_t bufsize;
  pl_filter_fn filter[PIPELINE_MAX_FILTERS];
  pl_end_fn end[PIPELINE_MAX_FILTERS];
  pl_start_fn start[PIPELINE_MAX_FILTERS];
  pl_abort_fn abort[PIPELINE_MAX_FILTERS];
  int32_t state;
  void *ctx[PIPELINE_MAX_FILTERS];
  // Record 0 is the injected input, record i (1 <= i < count) the buffer
  // between filter i-1 and filter i, record count the caller's output area.
  pipeline_stage_t stage[PIPELINE_MAX_FILTERS + 1];
  apr_pool_t *mp;
} pipeline_t;

int pipeline_create(pipeline_t **pl, apr_pool_t *mp);
int pipeline_set_bufsize(pipeline_t *pl, int32_t size);
int pipeline_push_filter(pipeline_t *pl, const char *name, pl_start_fn start, pl_filter_fn filter, pl_end_fn end,
                         pl_abort_fn abort, void *ctx);
// The bytes must stay valid until the pipeline has consumed them.
int pipeline_inject(pipeline_t *pl, const char *in, int32_t inlen);

// Results of the incremental calls step, finish and next (every other call
// returns 0 or 1). On PIPELINE_MORE *outlen holds the bytes written to out,
// possibly 0; on the other two it is untouched.
enum {
  PIPELINE_MORE = 1,     // bytes moved or an end ran: call again
  PIPELINE_DONE = 0,     // step: nothing waits any more; finish, next: every filter has ended
  PIPELINE_FAILED = -1,  // the error flag is raised; call pipeline_abort
};
int pipeline_step(pipeline_t *pl, char *out, int32_t *outlen);
int pipeline_finish(pipeline_t *pl, char *out, int32_t *outlen);
// Steps until nothing waits, then finishes: call until PIPELINE_DONE.
int pipeline_next(pipeline_t *pl, char *out, int32_t *outlen);
// The whole run in one call: inject, step and finish until done. 0 with
// *outlen = the bytes written to out, or 1 (*outlen untouched).
int pipeline_conv(pipeline_t *pl, const char *in, int32_t inlen, char *out, int32_t *outlen);
int pipeline_dump_state(pipeline_t *pl);
int pipeline_abort(pipeline_t *pl);

// Pushes the filter `name` (operations name_filter_start, name_filter,
// name_filter_end, name_filter_abort, pushed as "name_filter") when cond is
// non-zero. A guarded call: on failure it logs and leaves through `exit`.
#define PL_PUSH(pl, name, ctx, cond)                                                                    \
  do {                                                                                                  \
    if (cond) {                                                                                         \
      static const char pl_push_text_[] = "PL_PUSH(" #pl ", " #name ", " #ctx ", " #cond ")";           \
      CHECK_TRACE_(pl_push_text_);                                                                      \
      int pl_push_rc_ = pipeline_push_filter((pl), #name "_filter", name##_filter_start, name##_filter, \
                                             name##_filter_end, name##_filter_abort, (ctx));            \
      if (__builtin_expect(pl_push_rc_ != 0, 0)) {                                                      \
        log_write(__FILE__, __LINE__, "%s failed (0x%x)", pl_push_text_, pl_push_rc_);                  \
        goto exit;                                                                                      \
      }                                                                                                 \
    }                                                                                                   \
  } while (0)
