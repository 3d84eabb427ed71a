// The native thumbnail maker: one JPEG thumbnail of a picture file, decoded
// with GdkPixbuf. Only the thumbnail helper process links it: decoding
// pictures that arrive from shared folders is the riskiest parsing the
// client does, so it never runs inside the sync worker or the tray program.
//
// What holds:
// - The first bytes of the file choose the one decoder that may see it
//   (JPEG, PNG or GIF); the name only decides whether the file is tried at
//   all. No other decoder installed on the system (vector graphics, TIFF,
//   icons) ever gets the bytes.
// - A picture above THUMBNAIL_MAX_PIXELS, or whose decoding would need more
//   than THUMBNAIL_DECODE_BUDGET bytes, is refused when its header is read,
//   before any pixel buffer exists. JPEG is decoded at the reduced size
//   directly, so a large photograph is never held whole; a progressive one
//   is refused when its coefficients alone go over the budget.
// - The result is upright (the embedded orientation applied), opaque
//   (transparency over white), no larger than the bound on its longer side
//   and never enlarged; the JPEG carries no EXIF block, hence orientation 1.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>

#include <cstdint>

#define THUMBNAIL_MAX_PIXELS 100000000LL
// Bytes the decoder may need for one picture, estimated from its header
// before anything is decoded: the full picture for PNG and GIF, the reduced
// picture for JPEG, and for progressive JPEG also its coefficients, which
// that decoder keeps for the whole picture whatever the output size.
#define THUMBNAIL_DECODE_BUDGET (128LL * 1024 * 1024)

// The decoder a picture's first bytes ask for.
enum thumbnail_format_e {
  THUMBNAIL_FORMAT_NONE = 0,
  THUMBNAIL_FORMAT_JPEG,
  THUMBNAIL_FORMAT_PNG,
  THUMBNAIL_FORMAT_GIF,
};

// An opened picture: the file stays open until the source is released. The
// first thumbnail decodes it; the upright picture at that thumbnail's size is
// kept, and a thumbnail of a bound no larger is made from it without
// decoding again.
struct thumbnail_native_source_t {
  const char *filename;
  apr_file_t *img;
  int32_t format;  // thumbnail_format_e
  void *upright;   // GdkPixbuf, released with the source or its pool
  int32_t upright_bound;
};

// One encoded thumbnail, streamed once.
struct thumbnail_ctx_t {
  int64_t size;
  int64_t remain;
  const char *bytes;
  int32_t width;  // of the thumbnail, in pixels
  int32_t height;
};

// The format of a picture from its first bytes (at most len of them).
int32_t thumbnail_native_sniff(const unsigned char *head, apr_size_t len);
// Whether a file name is one the maker tries: "*.jpeg", "*.jpg", "*.png" or
// "*.gif", case-blind, "*" matching "/" too.
int thumbnail_native_name_ok(const char *filename);

// Checks the name and the file's first bytes and keeps the file open. A
// relative name is taken from the working directory.
int thumbnail_native_create_source(thumbnail_native_source_t **t, const char *filename, apr_pool_t *mp);
// Closes the file and drops the kept picture; returns 0.
int thumbnail_native_free_source(thumbnail_native_source_t *t, apr_pool_t *mp);
// Decodes the picture and encodes a thumbnail of at most bound pixels on its
// longer side, JPEG quality (0-100). crop has no effect.
int thumbnail_native_ctx_init(thumbnail_ctx_t **ctx, thumbnail_native_source_t *t, int bound, int crop, int quality,
                              apr_pool_t *mp);
// The decoding step alone over bytes in memory, for the fuzz target: the
// format from the bytes, the same limits. 0 with the thumbnail's size.
int thumbnail_native_decode_buffer(const char *data, apr_size_t len, int bound, int64_t *jpeglen, apr_pool_t *mp);
// The low 32 bits of the thumbnail's byte count.
int32_t thumbnail_native_size(thumbnail_ctx_t *ctx);
// The pipeline filter "thumbnail_native_filter" (the operations of
// pipeline/filters.h): a source that streams the thumbnail of ctx.
int32_t thumbnail_native_filter_start(void *ctx, apr_pool_t *mp);
int32_t thumbnail_native_filter(const char *in, int32_t *il, char *out, int32_t *ol, void *ctx, apr_pool_t *mp);
int32_t thumbnail_native_filter_end(char *out, int32_t *ol, void *ctx, apr_pool_t *mp);
int32_t thumbnail_native_filter_abort(void *ctx, apr_pool_t *mp);
