/*
 * Drives a filter pipeline end to end and checks its bytes, return codes, log text and the order
 * in which it calls its filters. Tests push filters onto a chain, then feed it either in one go
 * through pipeline_conv or piece by piece through pipeline_inject and pipeline_next. Tracing
 * filters append their start, end and abort calls to one event list owned by the fixture, so the
 * order between filters can be compared as a whole. A generating source filter produces the larger
 * inputs from a small driving input, in a pattern the tests can rebuild on their own.
 */
#include "pipeline/pipeline.h"

#include <cstring>
#include <string>
#include <vector>

#include "pipeline/filters.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// The incremental results keep the numbers callers have always compared.
static_assert(PIPELINE_MORE == 1 && PIPELINE_DONE == 0 && PIPELINE_FAILED == -1, "pipeline results");

// A copying filter that records its calls; it can fail or refuse to move.
struct trace_ctx_t {
  std::string name;
  // Points at the fixture's list, shared by the filters of a test, so that the relative order of
  // their calls is kept.
  std::vector<std::string> *events;
  // The default of -1 can't match, because calls is raised to 1 before the first comparison.
  int fail_filter_at = -1;  // 1-based call number
  bool fail_end = false;
  bool stuck = false;
  int calls = 0;
};

int32_t trace_filter_start(void *vctx, apr_pool_t *) {
  auto *c = static_cast<trace_ctx_t *>(vctx);
  c->events->push_back("start " + c->name);
  return 0;
}
int32_t trace_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *c = static_cast<trace_ctx_t *>(vctx);
  if (++c->calls == c->fail_filter_at) return 7;
  // Success with nothing consumed and nothing produced is what makes the pipeline see a stall
  // instead of a filter error.
  if (c->stuck) {
    *il = *ol = 0;
    return 0;
  }
  filter_copy_through(in, il, out, ol);
  return 0;
}
int32_t trace_filter_end(char *, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *c = static_cast<trace_ctx_t *>(vctx);
  // Recorded before the result is chosen, so an end that fails still shows up in the event list.
  c->events->push_back("end " + c->name);
  *ol = 0;
  return c->fail_end ? 3 : 0;
}
int32_t trace_filter_abort(void *vctx, apr_pool_t *) {
  auto *c = static_cast<trace_ctx_t *>(vctx);
  c->events->push_back("abort " + c->name);
  return 0;
}

// A source of `remaining` pattern bytes, delivered at most `chunk` at a time.
struct src_ctx_t {
  int64_t remaining;
  int32_t chunk;
  int64_t produced = 0;
  int calls = 0;
};
int32_t src_filter_start(void *, apr_pool_t *) { return 0; }
// Setting *il to 0 leaves the driving input unconsumed, which gets the source called again. When
// nothing remains, *il keeps its incoming value, meaning that the whole input was taken.
int32_t src_filter(const char *, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *c = static_cast<src_ctx_t *>(vctx);
  c->calls++;
  if (c->remaining == 0) {
    *ol = 0;  // done: the driving input is consumed
    return 0;
  }
  // The smallest of what is left, the output room and the chunk. Two of the three are int32_t, so
  // the narrowing cast can't overflow.
  int32_t n = static_cast<int32_t>(std::min<int64_t>({c->remaining, *ol, c->chunk}));
  // The value depends on the position in the whole stream, not in this buffer. 251 doesn't divide
  // the buffer sizes, so a lost or repeated block shows: offset 4096 holds 80, not 0.
  for (int32_t i = 0; i < n; i++) out[i] = static_cast<char>((c->produced + i) % 251);
  c->produced += n;
  c->remaining -= n;
  *il = 0;
  *ol = n;
  return 0;
}
int32_t src_filter_end(char *, int32_t *ol, void *, apr_pool_t *) {
  *ol = 0;
  return 0;
}
int32_t src_filter_abort(void *, apr_pool_t *) { return 0; }

// Must use the same formula as src_filter, since tests compare the source's output with this
// string.
std::string pattern(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; i++) s[static_cast<size_t>(i)] = static_cast<char>(i % 251);
  return s;
}

// counter -> blackhole, pushed the way engine callers push filters.
int push_counter(pipeline_t *pl, counter_ctx_t *cnt, apr_pool_t *mp) {
  // Stays 1 until both pushes are through, so leaving early by way of exit reports failure.
  int rv = 1;
  blackhole_ctx_t *bh = nullptr;
  CHECK_RC(blackhole_ctx_init(&bh, nullptr, nullptr, mp));
  PL_PUSH(pl, counter, cnt, 1);
  PL_PUSH(pl, blackhole, bh, 1);
  rv = 0;
exit:
  return rv;
}

class PipelineTest : public PoolTest {
 protected:
  std::vector<std::string> events;
  pipeline_t *pl = nullptr;
  void SetUp() override {
    PoolTest::SetUp();
    ASSERT_EQ(0, pipeline_create(&pl, mp));
  }
  trace_ctx_t *trace(const char *name) {
    auto *c = new (apr_pcalloc(mp, sizeof(trace_ctx_t))) trace_ctx_t();
    // The object lives in pool memory, which is released without running destructors; this cleanup
    // destroys its std::string member when the pool goes.
    apr_pool_cleanup_register(mp, c, [](void *p) -> apr_status_t {
      static_cast<trace_ctx_t *>(p)->~trace_ctx_t();
      return APR_SUCCESS;
    }, apr_pool_cleanup_null);
    c->name = name;
    c->events = &events;
    return c;
  }
  int push_trace(trace_ctx_t *c) {
    return pipeline_push_filter(pl, c->name.c_str(), trace_filter_start, trace_filter, trace_filter_end,
                                trace_filter_abort, c);
  }
};

TEST_F(PipelineTest, EmptyInjectionRunsOnlyStartsAndEndsInOrder) {
  for (const char *n : {"a", "b", "c"}) ASSERT_EQ(0, push_trace(trace(n)));
  char out[16];
  int32_t outlen = sizeof out;
  // outlen goes in as the room in out and comes back as the bytes written.
  ASSERT_EQ(0, pipeline_conv(pl, "", 0, out, &outlen));
  EXPECT_EQ(0, outlen);
  // With no data to carry, each filter is started and ended before the next one starts. With data,
  // as in FailingEndStopsTheEndsAfterIt, the starts come first.
  EXPECT_EQ((std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c"}), events);
  EXPECT_EQ(PIPELINE_FINISHED, pl->state);
}

TEST_F(PipelineTest, SourceHoldsDummyUntilExhaustedAndStagesStayBounded) {
  src_ctx_t src{100000, 5000};
  // Has to come before the pushes, because a new size only applies to filters pushed later. The
  // chunk of 5000 is larger than 4096, so the stage is what limits each call: 24 full calls give
  // 98304 bytes, one more gives 1696, and a last one gives none.
  ASSERT_EQ(0, pipeline_set_bufsize(pl, 4096));
  ASSERT_EQ(0, pipeline_push_filter(pl, "src_filter", src_filter_start, src_filter, src_filter_end,
                                    src_filter_abort, &src));
  trace_ctx_t *a = trace("a");
  ASSERT_EQ(0, push_trace(a));
  std::string out(200000, '\0');
  int32_t outlen = static_cast<int32_t>(out.size());
  ASSERT_EQ(0, pipeline_conv(pl, "x", 1, out.data(), &outlen));
  out.resize(static_cast<size_t>(outlen));
  EXPECT_TRUE(out == pattern(100000));
  // 4096-byte stages: the source is called again and again, then once more
  // empty to give up the dummy
  EXPECT_EQ(100000 / 4096 + 2, src.calls);
  // Stage 0 holds the injected dummy; zero means the source finally consumed it.
  EXPECT_EQ(0, pl->stage[0].len);
  EXPECT_EQ((std::vector<std::string>{"start a", "end a"}), events);
}

TEST_F(PipelineTest, IncrementalDriverGivesTheSameBytes) {
  src_ctx_t src{70000, 1 << 20};
  ASSERT_EQ(0, pipeline_push_filter(pl, "src_filter", src_filter_start, src_filter, src_filter_end,
                                    src_filter_abort, &src));
  ASSERT_EQ(0, push_trace(trace("a")));
  pipeline_inject(pl, "1", 1);
  std::string got;
  char buf[50000];
  int rc;
  do {
    // Reset on each turn, since pipeline_next overwrites the room with the number of bytes
    // delivered.
    int32_t n = sizeof buf;
    rc = pipeline_next(pl, buf, &n);
    ASSERT_NE(PIPELINE_FAILED, rc);
    // Bytes are taken only with PIPELINE_MORE, so the comparison below also requires that
    // PIPELINE_DONE brings no data of its own.
    if (rc == PIPELINE_MORE) got.append(buf, static_cast<size_t>(n));
  } while (rc == PIPELINE_MORE);
  EXPECT_TRUE(got == pattern(70000));
}

TEST_F(PipelineTest, ThirtySeventhPushFailsAndTheChainStillWorks) {
  for (int i = 0; i < PIPELINE_MAX_FILTERS; i++) ASSERT_EQ(0, push_trace(trace("f")));
  LogMark mark;
  EXPECT_EQ(1, push_trace(trace("g")));
  EXPECT_NE(std::string::npos, mark.since().find("too many filters, max 36"));
  EXPECT_EQ(PIPELINE_MAX_FILTERS, pl->count);
  // The output has exactly the input's size, so the copy through the full chain has no room to
  // spare.
  std::string in = pattern(100000), out(in.size(), '\0');
  int32_t outlen = static_cast<int32_t>(out.size());
  ASSERT_EQ(0, pipeline_conv(pl, in.data(), static_cast<int32_t>(in.size()), out.data(), &outlen));
  EXPECT_EQ(in.size(), static_cast<size_t>(outlen));
  EXPECT_TRUE(in == out);
}

TEST_F(PipelineTest, LongNamesAreCutTo29) {
  std::string name(40, 'n');
  // X at index 28 is the last character kept and Y at index 29 the first one cut, so a limit that
  // is off by one in either direction changes the result.
  name[28] = 'X';
  name[29] = 'Y';
  ASSERT_EQ(0, pipeline_push_filter(pl, name.c_str(), trace_filter_start, trace_filter, trace_filter_end,
                                    trace_filter_abort, trace("x")));
  EXPECT_EQ(name.substr(0, 29), std::string(pl->names[0]));
}

TEST_F(PipelineTest, StallFailsAfterOneDumpLinePerFilterAndTheErrorSticks) {
  ASSERT_EQ(0, push_trace(trace("first")));
  trace_ctx_t *stuck = trace("second");
  stuck->stuck = true;
  ASSERT_EQ(0, push_trace(stuck));
  char out[64];
  int32_t outlen = sizeof out;
  LogMark mark;
  EXPECT_EQ(1, pipeline_conv(pl, "abcdef", 6, out, &outlen));
  EXPECT_EQ(static_cast<int32_t>(sizeof out), outlen);  // untouched on failure
  std::string log = mark.since();
  // The number before the name is the input waiting for that filter, the one after it the output
  // waiting behind it. The first filter has passed on its 6 bytes; the second holds them and has
  // produced nothing.
  EXPECT_NE(std::string::npos, log.find("#0      0 >                first >     6"));
  EXPECT_NE(std::string::npos, log.find("#1      6 >               second >     0"));
  EXPECT_NE(std::string::npos, log.find("pipeline stall!"));
  EXPECT_EQ(1, pl->error);

  LogMark again;
  // The raised error flag makes later calls fail at once, without running the filters again.
  EXPECT_EQ(PIPELINE_FAILED, pipeline_step(pl, out, &outlen));
  EXPECT_NE(std::string::npos, again.since().find("aborting pipeline_step, error flag is raised"));
  EXPECT_EQ(PIPELINE_FAILED, pipeline_finish(pl, out, &outlen));
}

TEST_F(PipelineTest, OutputAreaSmallerThanOutputStalls) {
  ASSERT_EQ(0, push_trace(trace("a")));
  std::string in = pattern(100);
  char out[10];
  int32_t outlen = sizeof out;
  LogMark mark;
  // Only 10 of the 100 bytes have room, and the rest can't move. The run fails instead of
  // returning cut output as success.
  EXPECT_EQ(1, pipeline_conv(pl, in.data(), 100, out, &outlen));
  EXPECT_NE(std::string::npos, mark.since().find("pipeline stall!"));
}

TEST_F(PipelineTest, FailingFilterStopsTheRunAndNothingDownstreamEnds) {
  src_ctx_t src{1000000, 1 << 20};
  ASSERT_EQ(0, pipeline_push_filter(pl, "src_filter", src_filter_start, src_filter, src_filter_end,
                                    src_filter_abort, &src));
  trace_ctx_t *a = trace("a"), *b = trace("b");
  // The source is filter #0, so this one is #1 in the log. Its first four calls succeed and the
  // fifth returns 7, long before the million source bytes run out.
  a->fail_filter_at = 5;
  ASSERT_EQ(0, push_trace(a));
  ASSERT_EQ(0, push_trace(b));
  counter_ctx_t *cnt = nullptr;
  ASSERT_EQ(0, counter_ctx_init(&cnt, mp));
  ASSERT_EQ(0, push_counter(pl, cnt, mp));
  char out[16];
  int32_t outlen = sizeof out;
  LogMark mark;
  EXPECT_EQ(1, pipeline_conv(pl, "dummy", 5, out, &outlen));
  std::string log = mark.since();
  EXPECT_NE(std::string::npos, log.find("filter #1 a failed (7)"));
  EXPECT_NE(std::string::npos, log.find("pipeline_invoke_filter #1 failed"));
  EXPECT_NE(std::string::npos, log.find("pipeline_step failed"));
  EXPECT_EQ((std::vector<std::string>{"start a", "start b"}), events);  // no end ran
  // Each of the four good calls passed one full default buffer of 32768 bytes, and all 131072
  // bytes had reached the counter before the failing call.
  EXPECT_EQ(4 * 32768u, counter_get_count(cnt));

  // A failed run doesn't abort its filters by itself: the abort events appear only after this
  // call.
  EXPECT_EQ(0, pipeline_abort(pl));
  EXPECT_EQ((std::vector<std::string>{"start a", "start b", "abort a", "abort b"}), events);
}

TEST_F(PipelineTest, FailingEndStopsTheEndsAfterIt) {
  trace_ctx_t *a = trace("a"), *b = trace("b"), *c = trace("c");
  b->fail_end = true;
  for (auto *t : {a, b, c}) ASSERT_EQ(0, push_trace(t));
  char out[16];
  int32_t outlen = sizeof out;
  LogMark mark;
  EXPECT_EQ(1, pipeline_conv(pl, "abc", 3, out, &outlen));
  std::string log = mark.since();
  EXPECT_NE(std::string::npos, log.find("filter_end #1 b failed (3)"));
  EXPECT_NE(std::string::npos, log.find("pipeline_invoke_filter_end failed"));
  EXPECT_NE(std::string::npos, log.find("pipeline_finish failed"));
  // The end of b is recorded although it returned 3; c was started but its end is never called.
  EXPECT_EQ((std::vector<std::string>{"start a", "start b", "start c", "end a", "end b"}), events);
}

TEST_F(PipelineTest, AbortCallsEveryAbortOnceEvenUnstarted) {
  ASSERT_EQ(0, push_trace(trace("a")));
  // A null abort callback is allowed and is passed over, without stopping the abort of the filter
  // after it.
  ASSERT_EQ(0, pipeline_push_filter(pl, "noabort", trace_filter_start, trace_filter, trace_filter_end, nullptr,
                                    trace("n")));
  ASSERT_EQ(0, push_trace(trace("c")));
  EXPECT_EQ(0, pipeline_abort(pl));
  EXPECT_EQ((std::vector<std::string>{"abort a", "abort c"}), events);
}

TEST_F(PipelineTest, BufsizeBounds) {
  struct {
    int32_t size;
    int rc;
    const char *msg;
  } cases[] = {
      {0, 1, "bufsize 0 should be >= 1024 and <= 4194304"},
      {-1, 1, "bufsize -1 should be >= 1024 and <= 4194304"},
      {1023, 1, "bufsize 1023 should be >= 1024 and <= 4194304"},
      {4194305, 1, "bufsize 4194305 should be >= 1024 and <= 4194304"},
      {1025, 1, "bufsize 1025 should be a multiple of 1024"},
      {1024, 0, nullptr},
      {4194304, 0, nullptr},
  };
  // Order matters here: the last accepted size, 4194304, stays in force for the filters pushed
  // after the loop.
  for (auto &c : cases) {
    LogMark mark;
    EXPECT_EQ(c.rc, pipeline_set_bufsize(pl, c.size)) << c.size;
    if (c.msg) {
      EXPECT_NE(std::string::npos, mark.since().find(c.msg)) << c.size;
    }
  }
  // only filters pushed afterwards get the new size
  ASSERT_EQ(0, push_trace(trace("a")));
  ASSERT_EQ(0, push_trace(trace("b")));
  ASSERT_EQ(0, pipeline_set_bufsize(pl, 2048));
  ASSERT_EQ(0, push_trace(trace("c")));
  // Stage i is the input buffer of filter i, so b has the old size and c the new one.
  EXPECT_EQ(4194304, pl->stage[1].size);
  EXPECT_EQ(2048, pl->stage[2].size);
}

TEST_F(PipelineTest, ObserversPassOnlyWhatFits) {
  counter_ctx_t *cnt = nullptr;
  ASSERT_EQ(0, counter_ctx_init(&cnt, mp));
  // No pipeline is involved, so the test has to call start itself before filtering.
  counter_filter_start(cnt, mp);
  char out[4];
  int32_t il = 10, ol = 4;
  ASSERT_EQ(0, counter_filter("0123456789", &il, out, &ol, cnt, mp));
  // On return il is the input consumed: 4 of the 10 bytes offered, to match the output room. The
  // count must cover only those 4, or bytes offered again would be counted twice.
  EXPECT_EQ(4, il);
  EXPECT_EQ(4, ol);
  EXPECT_EQ("0123", std::string(out, 4));
  EXPECT_EQ(4u, counter_get_count(cnt));
}

}  // namespace
