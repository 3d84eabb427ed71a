// The filter pipeline. It owns the stage buffers, calls the filters under one
// fixed discipline (deepest waiting stage first), detects stalls and stops at
// the first failure; it knows nothing of what the filters do.
#include "pipeline/pipeline.h"

#include <apr_strings.h>

#include "base/log.h"

// Moves bytes through a chain of filters, where stage i holds the input of filter i and the stage
// after the last filter is the caller's output area. Filters are pushed first, input is injected
// into stage 0, and steps then run until nothing waits, after which finishing ends the filters in
// order. pipeline_next drives both phases through the state field, while pipeline_conv does it all
// in one call. A failed step or end raises an error flag that makes later steps fail at once.
int pipeline_create(pipeline_t **pl, apr_pool_t *mp) {
  *pl = static_cast<pipeline_t *>(apr_pcalloc(mp, sizeof(pipeline_t)));
  if (!*pl) {
    LOG("apr_pcalloc failed");
    return 1;
  }
  (*pl)->bufsize = PIPELINE_DEFAULT_BUFSIZE;
  (*pl)->mp = mp;
  return 0;
}

int pipeline_set_bufsize(pipeline_t *pl, int32_t size) {
  if (size < PIPELINE_MIN_BUFSIZE || size > PIPELINE_MAX_BUFSIZE) {
    LOG("bufsize %d should be >= %d and <= %d", size, PIPELINE_MIN_BUFSIZE, PIPELINE_MAX_BUFSIZE);
    return 1;
  }
  if (size % 1024 != 0) {
    LOG("bufsize %d should be a multiple of 1024", size);
    return 1;
  }
  // Buffers are allocated when a filter is pushed, so a new size affects only filters pushed
  // afterwards.
  pl->bufsize = size;
  return 0;
}

int pipeline_push_filter(pipeline_t *pl, const char *name, pl_start_fn start, pl_filter_fn filter, pl_end_fn end,
                         pl_abort_fn abort, void *ctx) {
  int32_t i = pl->count;
  if (i >= PIPELINE_MAX_FILTERS) {
    LOG("too many filters, max %d", PIPELINE_MAX_FILTERS);
    return 1;
  }
  // The first filter reads the caller's injected bytes in place.
  if (i > 0) {
    char *buf = static_cast<char *>(apr_palloc(pl->mp, static_cast<apr_size_t>(pl->bufsize)));
    if (!buf) {
      LOG("apr_palloc failed");
      return 1;
    }
    pl->stage[i] = {0, 0, pl->bufsize, buf};
  }
  apr_cpystrn(pl->names[i], name ? name : "", PIPELINE_NAME_LEN);
  pl->start[i] = start;
  pl->filter[i] = filter;
  pl->end[i] = end;
  pl->abort[i] = abort;
  pl->ctx[i] = ctx;
  pl->count = i + 1;
  return 0;
}

int pipeline_inject(pipeline_t *pl, const char *in, int32_t inlen) {
  // The bytes are not copied, so they must stay valid until consumed. Anything still waiting in
  // stage 0 is replaced and lost, so inject only when that stage is empty.
  pl->stage[0] = {0, inlen, inlen, const_cast<char *>(in)};
  return 0;
}

static int pipeline_start_filter(pipeline_t *pl, int32_t i) {
  if (pl->started[i]) return 0;
  // start may be null, but a filter's other two stream operations are called without a test and
  // must be set.
  int32_t rc = pl->start[i] ? pl->start[i](pl->ctx[i], pl->mp) : 0;
  if (rc != 0) {
    LOG("start function for %s failed", pl->names[i]);
    return 1;
  }
  pl->started[i] = 1;
  return 0;
}

// One call of filter i's filter operation; *moved = consumed + written.
static int pipeline_invoke_filter(pipeline_t *pl, int32_t i, int64_t *moved) {
  pipeline_stage_t *src = &pl->stage[i];
  pipeline_stage_t *dst = &pl->stage[i + 1];
  const char *in = src->data + src->pos;
  int32_t il = src->len;
  char *out = dst->data + dst->pos + dst->len;
  int32_t ol = dst->size - dst->pos - dst->len;

  LOG_IF(VERBOSE_PIPELINE, "calling   %-25s il=%d ol=%d", pl->names[i], il, ol);
  int32_t rc = pl->filter[i](in, &il, out, &ol, pl->ctx[i], pl->mp);
  if (rc != 0) {
    LOG("filter #%i %s failed (%d)", i, pl->names[i], rc);
    return 1;
  }
  LOG_IF(VERBOSE_PIPELINE, "returning %-25s il=%d ol=%d", pl->names[i], il, ol);
  // With 1000 bytes waiting and 600 taken, the next call reads 400 from position 600. An emptied
  // stage goes back to position 0, which makes its whole buffer available again.
  src->pos += il;
  src->len -= il;
  if (src->len == 0) src->pos = 0;
  dst->len += ol;
  *moved = static_cast<int64_t>(il) + ol;
  return 0;
}

// One call of filter i's end operation; *written = bytes it wrote.
static int pipeline_invoke_filter_end(pipeline_t *pl, int32_t i, int32_t *written) {
  pipeline_stage_t *dst = &pl->stage[i + 1];
  char *out = dst->data + dst->pos + dst->len;
  int32_t ol = dst->size - dst->pos - dst->len;
  int32_t rc;

  LOG_IF(VERBOSE_PIPELINE, "calling end   %-25s ol=%d", pl->names[i], ol);
  // On an empty stream no step has run the filter, so it may still need starting before its end.
  if (pipeline_start_filter(pl, i) != 0) return 1;
  rc = pl->end[i](out, &ol, pl->ctx[i], pl->mp);
  if (rc != 0) {
    LOG("filter_end #%i %s failed (%d)", i, pl->names[i], rc);
    return 1;
  }
  LOG_IF(VERBOSE_PIPELINE, "returning end %-25s ol=%d", pl->names[i], ol);
  dst->len += ol;
  *written = ol;
  return 0;
}

int pipeline_step(pipeline_t *pl, char *out, int32_t *outlen) {
  int64_t waiting = 0, total = 0;
  int32_t k = 0;

  if (pl->error) {
    LOG("aborting pipeline_step, error flag is raised");
    goto fail;
  }
  // k ends as the last stage with bytes waiting. With 500, 0 and 300 bytes before three filters, k
  // is 2 and only the last filter runs; the 500 wait for a later step.
  for (int32_t i = 0; i < pl->count; i++) {
    if (pl->stage[i].len > 0) {
      waiting += pl->stage[i].len;
      k = i;
    }
  }
  // outlen is left untouched here, so callers must not read it as a byte count after
  // PIPELINE_DONE.
  if (waiting == 0) {
    pl->state = PIPELINE_FINISHING;
    return PIPELINE_DONE;
  }
  pl->stage[pl->count] = {0, 0, *outlen, out};
  // Deepest waiting stage first: an upstream filter runs only once every
  // stage below it is empty, which keeps stages from overflowing.
  for (int32_t i = k; i < pl->count; i++) {
    int64_t moved = 0;
    if (pipeline_start_filter(pl, i) != 0) goto fail;
    if (pipeline_invoke_filter(pl, i, &moved) != 0) {
      LOG("pipeline_invoke_filter #%d failed", i);
      goto fail;
    }
    total += moved;
  }
  *outlen = pl->stage[pl->count].len;
  // Bytes wait, yet no filter took or wrote any, so repeating the step would loop forever. An
  // output area without room can cause this.
  if (total == 0) {
    pipeline_dump_state(pl);
    LOG("pipeline stall!");
    goto fail;
  }
  return PIPELINE_MORE;
fail:
  pl->error = 1;
  return PIPELINE_FAILED;
}

int pipeline_finish(pipeline_t *pl, char *out, int32_t *outlen) {
  int rc;
  if (pl->endidx >= pl->count) {
    pl->state = PIPELINE_FINISHED;
    return PIPELINE_DONE;
  }
  rc = pipeline_step(pl, out, outlen);
  if (rc == PIPELINE_MORE) return PIPELINE_MORE;
  if (rc == PIPELINE_FAILED) {
    LOG("pipeline_step failed (returned %d)", rc);
    pl->error = 1;
    return PIPELINE_FAILED;
  }
  // Nothing waits anywhere: end the next filter. A filter whose end wrote
  // bytes is ended again once the following steps have moved them on.
  pl->stage[pl->count] = {0, 0, *outlen, out};
  // Filters end from the first onward, so what one writes at its end still passes through those
  // below before they end. Writing 0 bytes is the only sign that a filter is finished: if filter 1
  // writes 100 bytes, endidx stays at 1, later steps move them on, and its end is called again.
  while (pl->endidx < pl->count) {
    int32_t written = 0;
    if (pipeline_invoke_filter_end(pl, pl->endidx, &written) != 0) {
      LOG("pipeline_invoke_filter_end failed");
      pl->error = 1;
      return PIPELINE_FAILED;
    }
    if (written > 0) break;
    pl->endidx++;
  }
  *outlen = pl->stage[pl->count].len;
  // Returned even if the last filter has just ended; the following call reports PIPELINE_DONE.
  return PIPELINE_MORE;
}

int pipeline_next(pipeline_t *pl, char *out, int32_t *outlen) {
  int rc;
  switch (pl->state) {
    case PIPELINE_STEPPING:
      rc = pipeline_step(pl, out, outlen);
      if (rc == PIPELINE_FAILED) {
        LOG("pipeline_step failed");
        return PIPELINE_FAILED;
      }
      // The step phase is over, but the ends have yet to run, so the caller gets PIPELINE_MORE
      // with 0 bytes and must keep calling.
      if (rc == PIPELINE_DONE) *outlen = 0;
      return PIPELINE_MORE;
    case PIPELINE_FINISHING:
      rc = pipeline_finish(pl, out, outlen);
      if (rc == PIPELINE_FAILED) {
        LOG("pipeline_finish failed");
        return PIPELINE_FAILED;
      }
      return rc;
    // A call after PIPELINE_DONE lands here and fails.
    default:
      LOG("should not get here %d", pl->state);
      return PIPELINE_FAILED;
  }
}

int pipeline_conv(pipeline_t *pl, const char *in, int32_t inlen, char *out, int32_t *outlen) {
  int32_t total = 0;
  int rc;

  pipeline_inject(pl, in, inlen);
  for (;;) {
    // outlen keeps the full capacity until success, and each call gets what is left of it. out may
    // be null if the filters write nothing, hence the test before adding the offset.
    int32_t room = *outlen - total;
    rc = pipeline_step(pl, out ? out + total : out, &room);
    if (rc == PIPELINE_FAILED) {
      LOG("pipeline_step failed");
      return 1;
    }
    if (rc == PIPELINE_DONE) break;
    total += room;
  }
  for (;;) {
    int32_t room = *outlen - total;
    rc = pipeline_finish(pl, out ? out + total : out, &room);
    if (rc == PIPELINE_FAILED) {
      LOG("pipeline_finish failed");
      return 1;
    }
    if (rc == PIPELINE_DONE) break;
    total += room;
  }
  *outlen = total;
  return 0;
}

int pipeline_dump_state(pipeline_t *pl) {
  for (int32_t i = 0; i < pl->count; i++)
    LOG("#%-2d %5d > %20s > %5d", i, pl->stage[i].len, pl->names[i], pl->stage[i + 1].len);
  return 0;
}

int pipeline_abort(pipeline_t *pl) {
  for (int32_t i = 0; i < pl->count; i++) {
    // Filters are aborted even if they never started or have already ended, so an abort operation
    // must cope with a context that holds nothing.
    if (!pl->abort[i]) continue;
    LOG_IF(VERBOSE_PIPELINE, "calling %s_abort", pl->names[i]);
    pl->abort[i](pl->ctx[i], pl->mp);
  }
  return 0;
}
