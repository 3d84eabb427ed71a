// The native thumbnail maker over GdkPixbuf (see thumbnail.h).
#include "thumbnail.h"

#include <apr_file_io.h>
#include <apr_strings.h>
#include <fnmatch.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/util.h"

namespace {

const char *const THUMBNAIL_PATTERNS[] = {"*.jpeg", "*.jpg", "*.png", "*.gif"};
// The loader names GdkPixbuf gives the three decoders, by thumbnail_format_e.
const char *const THUMBNAIL_LOADERS[] = {nullptr, "jpeg", "png", "gif"};
const apr_size_t THUMBNAIL_READ_CHUNK = 65536;

// The size of a thumbnail: the longer side brought down to bound, the
// shorter one in proportion (nearest pixel, at least 1); never enlarged.
void thumbnail_target(int w, int h, int bound, int *tw, int *th) {
  *tw = w;
  *th = h;
  if (w <= bound && h <= bound) return;
  if (w >= h) {
    *tw = bound;
    *th = static_cast<int>(std::lround(static_cast<double>(h) * bound / w));
  } else {
    *th = bound;
    *tw = static_cast<int>(std::lround(static_cast<double>(w) * bound / h));
  }
  if (*tw < 1) *tw = 1;
  if (*th < 1) *th = 1;
}

// Where the decoder's bytes come from: the open file, or memory.
struct thumbnail_reader_t {
  apr_file_t *file;
  const char *data;
  apr_size_t len;
  apr_size_t pos;
};

// The next chunk into buf; 0 with *n = 0 at the end, 1 on a read error.
int thumbnail_read(thumbnail_reader_t *r, char *buf, apr_size_t *n) {
  if (!r->file) {
    apr_size_t left = r->len - r->pos;
    *n = left < THUMBNAIL_READ_CHUNK ? left : THUMBNAIL_READ_CHUNK;
    memcpy(buf, r->data + r->pos, *n);
    r->pos += *n;
    return 0;
  }
  *n = THUMBNAIL_READ_CHUNK;
  apr_status_t st = apr_file_read(r->file, buf, n);
  if (st == APR_EOF) {
    *n = 0;
    return 0;
  }
  if (st != APR_SUCCESS) {
    LOG_APR(st, "(%s) failed", "apr_file_read(r->file, buf, n)");
    return 1;
  }
  return 0;
}

// What a picture's first bytes say about its size, read before the decoder
// sees them: the PNG header, the GIF screen, the JPEG frame header (which
// may come after up to THUMBNAIL_HEAD_MAX bytes of other segments).
const apr_size_t THUMBNAIL_HEAD_MAX = 1024 * 1024;

struct thumbnail_head_t {
  std::string bytes;  // the first bytes, up to THUMBNAIL_HEAD_MAX
  int state;          // 0 reading, 1 size known, -1 not known (the decoder decides)
  int width;
  int height;
  int progressive;    // JPEG: a progressive frame
  int ncomp;          // JPEG: components, with their sampling factors
  int hsamp[4];
  int vsamp[4];
};

int thumbnail_be16(const unsigned char *p) { return (p[0] << 8) | p[1]; }

// The JPEG frame header: 1 found, 0 more bytes needed, -1 none before the
// first scan or malformed.
int thumbnail_head_jpeg(thumbnail_head_t *hd) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(hd->bytes.data());
  const size_t n = hd->bytes.size();
  if (n < 2) return 0;
  if (p[0] != 0xff || p[1] != 0xd8) return -1;
  for (size_t at = 2;;) {
    while (at + 1 < n && p[at] == 0xff && p[at + 1] == 0xff) at++;  // fill bytes
    if (at + 2 > n) return 0;
    if (p[at] != 0xff) return -1;
    const int m = p[at + 1];
    at += 2;
    if (m == 0x01 || (m >= 0xd0 && m <= 0xd7)) continue;  // no length
    if (m == 0xd8 || m == 0xd9 || m == 0xda) return -1;
    if (at + 2 > n) return 0;
    const size_t len = static_cast<size_t>(thumbnail_be16(p + at));
    if (len < 2) return -1;
    if (m >= 0xc0 && m <= 0xcf && m != 0xc4 && m != 0xc8 && m != 0xcc) {
      if (at + len > n) return 0;
      if (len < 8) return -1;
      const int nf = p[at + 7];
      if (nf < 1 || nf > 4 || len < static_cast<size_t>(8 + 3 * nf)) return -1;
      hd->height = thumbnail_be16(p + at + 3);
      hd->width = thumbnail_be16(p + at + 5);
      hd->progressive = (m & 3) == 2;  // SOF2, SOF6, SOF10, SOF14
      hd->ncomp = nf;
      for (int k = 0; k < nf; k++) {
        hd->hsamp[k] = p[at + 9 + 3 * k] >> 4;
        hd->vsamp[k] = p[at + 9 + 3 * k] & 15;
        if (hd->hsamp[k] < 1 || hd->hsamp[k] > 4 || hd->vsamp[k] < 1 || hd->vsamp[k] > 4) return -1;
      }
      // A height of 0 comes later in the stream: the decoder checks it.
      return hd->height > 0 && hd->width > 0 ? 1 : -1;
    }
    at += len;
  }
}

// Takes the next bytes on their way to the decoder until the size is known.
void thumbnail_head_feed(thumbnail_head_t *hd, int32_t format, const char *buf, apr_size_t n) {
  if (hd->state != 0) return;
  const apr_size_t room = THUMBNAIL_HEAD_MAX - hd->bytes.size();
  hd->bytes.append(buf, n < room ? n : room);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(hd->bytes.data());
  const size_t have = hd->bytes.size();
  int r = -1;
  if (format == THUMBNAIL_FORMAT_PNG) {
    r = have < 24 ? 0 : memcmp(p + 12, "IHDR", 4) != 0 ? -1 : 1;
    if (r == 1) {
      const uint32_t w = (uint32_t{p[16]} << 24) | (uint32_t{p[17]} << 16) | (uint32_t{p[18]} << 8) | p[19];
      const uint32_t h = (uint32_t{p[20]} << 24) | (uint32_t{p[21]} << 16) | (uint32_t{p[22]} << 8) | p[23];
      // Beyond what an int holds: the pixel limit refuses it.
      hd->width = w > 0x7fffffffu ? 0x7fffffff : static_cast<int>(w);
      hd->height = h > 0x7fffffffu ? 0x7fffffff : static_cast<int>(h);
    }
  } else if (format == THUMBNAIL_FORMAT_GIF) {
    r = have < 10 ? 0 : 1;
    if (r == 1) {
      hd->width = p[6] | (p[7] << 8);
      hd->height = p[8] | (p[9] << 8);
    }
  } else if (format == THUMBNAIL_FORMAT_JPEG) {
    r = thumbnail_head_jpeg(hd);
  }
  if (r == 0 && have >= THUMBNAIL_HEAD_MAX) r = -1;
  hd->state = r;
  if (r != 0) std::string().swap(hd->bytes);
}

// The bytes decoding a w x h picture for a thumbnail of bound takes, as far
// as the header tells: the pixels the decoder holds (4 bytes each, GIF one
// more for the frame's colour indexes) and, for progressive JPEG, the
// coefficients of every component at 2 bytes each. A JPEG is decoded at
// the smallest of 1/1, 1/2, 1/4, 1/8 that still covers the thumbnail.
int64_t thumbnail_decode_need(int32_t format, const thumbnail_head_t *hd, int w, int h, int bound) {
  const int64_t pixels = static_cast<int64_t>(w) * h;
  if (format == THUMBNAIL_FORMAT_PNG) return pixels * 4;
  if (format == THUMBNAIL_FORMAT_GIF) return pixels * 5;
  int tw = 0, th = 0, denom = 1;
  thumbnail_target(w, h, bound, &tw, &th);
  while (denom < 8 && (w + 2 * denom - 1) / (2 * denom) >= tw && (h + 2 * denom - 1) / (2 * denom) >= th) denom *= 2;
  int64_t need = static_cast<int64_t>((w + denom - 1) / denom) * ((h + denom - 1) / denom) * 4;
  if (hd->state == 1 && !hd->progressive) return need;
  // Progressive, or not known to be otherwise: three full-size components
  // unless the header says which.
  int ncomp = 3, hs[4] = {1, 1, 1, 1}, vs[4] = {1, 1, 1, 1}, hmax = 1, vmax = 1;
  if (hd->state == 1) {
    ncomp = hd->ncomp;
    for (int k = 0; k < ncomp; k++) {
      hs[k] = hd->hsamp[k];
      vs[k] = hd->vsamp[k];
      if (hs[k] > hmax) hmax = hs[k];
      if (vs[k] > vmax) vmax = vs[k];
    }
  }
  for (int k = 0; k < ncomp; k++) {
    const int64_t cw = (static_cast<int64_t>(w) * hs[k] + hmax - 1) / hmax;
    const int64_t ch = (static_cast<int64_t>(h) * vs[k] + vmax - 1) / vmax;
    need += ((cw + 7) / 8) * ((ch + 7) / 8) * 64 * 2;
  }
  return need;
}

struct thumbnail_decode_t {
  const char *name;
  int32_t format;
  int bound;
  int scale_at_decode;
  int toolarge;
  int overbudget;
  int64_t need;
  const thumbnail_head_t *head;
  int width;
  int height;
};

// Refuses what the budget cannot hold (and logs it); 0 when it fits.
int thumbnail_check_need(thumbnail_decode_t *d, int w, int h) {
  d->need = thumbnail_decode_need(d->format, d->head, w, h, d->bound);
  if (d->need <= THUMBNAIL_DECODE_BUDGET) return 0;
  d->overbudget = 1;
  d->width = w;
  d->height = h;
  return 1;
}

// Runs when the decoder has read the header and before it allocates any
// pixels: refuses what is too large, and asks the JPEG decoder for the
// reduced size directly (it then decodes at a fraction of the full size).
void thumbnail_size_prepared(GdkPixbufLoader *loader, gint w, gint h, gpointer data) {
  auto *d = static_cast<thumbnail_decode_t *>(data);
  d->width = w;
  d->height = h;
  if (w <= 0 || h <= 0 || static_cast<int64_t>(w) * h > THUMBNAIL_MAX_PIXELS) {
    d->toolarge = 1;
    // 0x0 tells the decoder to stop and allocate nothing.
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  if (thumbnail_check_need(d, w, h) != 0) {
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  if (d->scale_at_decode) {
    int tw = 0, th = 0;
    thumbnail_target(w, h, d->bound, &tw, &th);
    if (tw != w || th != h) gdk_pixbuf_loader_set_size(loader, tw, th);
  }
}

struct gobject_unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using pixbuf_ptr = std::unique_ptr<GdkPixbuf, gobject_unref>;

// Image 0 of the picture, decoded by the one decoder of its format.
int thumbnail_decode(pixbuf_ptr *out, thumbnail_reader_t *r, int32_t format, const char *name, int bound) {
  int rv = 1, closed = 0;
  GError *err = nullptr;
  GdkPixbufLoader *loader = nullptr;
  thumbnail_head_t head = {};
  thumbnail_decode_t d = {name, format, bound, format == THUMBNAIL_FORMAT_JPEG, 0, 0, 0, &head, 0, 0};
  std::unique_ptr<char[]> buf(new char[THUMBNAIL_READ_CHUNK]);
  GdkPixbuf *pix = nullptr;
  if (format <= THUMBNAIL_FORMAT_NONE || format > THUMBNAIL_FORMAT_GIF) {
    LOG("unknown image format for `%s`", name);
    goto exit;
  }
  loader = gdk_pixbuf_loader_new_with_type(THUMBNAIL_LOADERS[format], &err);
  if (!loader) {
    LOG("cannot make the %s decoder: %s", THUMBNAIL_LOADERS[format], err ? err->message : "?");
    goto exit;
  }
  g_signal_connect(loader, "size-prepared", G_CALLBACK(thumbnail_size_prepared), &d);
  for (;;) {
    apr_size_t n = 0;
    if (thumbnail_read(r, buf.get(), &n) != 0) goto exit;
    if (n == 0) break;
    // The size is checked before the decoder sees the bytes that give it.
    if (head.state == 0) {
      thumbnail_head_feed(&head, format, buf.get(), n);
      if (head.state == 1 && (static_cast<int64_t>(head.width) * head.height > THUMBNAIL_MAX_PIXELS ||
                              thumbnail_check_need(&d, head.width, head.height) != 0)) {
        d.toolarge = !d.overbudget;
        d.width = head.width;
        d.height = head.height;
        break;
      }
    }
    if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(buf.get()), n, &err)) break;
    if (d.toolarge || d.overbudget) break;
  }
  closed = 1;
  if (!err && !d.toolarge && !d.overbudget) {
    gdk_pixbuf_loader_close(loader, &err);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  if (d.toolarge) {
    LOG("image `%s` is too large (%dx%d)", name, d.width, d.height);
    goto exit;
  }
  if (d.overbudget) {
    LOG("image `%s` (%dx%d) would take %lld MB to decode, more than %lld MB", name, d.width, d.height,
        static_cast<long long>(d.need >> 20), static_cast<long long>(THUMBNAIL_DECODE_BUDGET >> 20));
    goto exit;
  }
  if (err) {
    LOG("cannot decode `%s`: %s", name, err->message);
    goto exit;
  }
  pix = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pix) {
    LOG("cannot decode `%s`: no image", name);
    goto exit;
  }
  out->reset(static_cast<GdkPixbuf *>(g_object_ref(pix)));
  rv = 0;
exit:
  if (loader) {
    if (!closed) gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
  }
  if (err) g_error_free(err);
  return rv;
}

// Within the bound (from an upright picture), opaque over white, then JPEG;
// *scaled keeps the picture before flattening.
int thumbnail_encode(char **jpeg, apr_size_t *jpeglen, int *width, int *height, pixbuf_ptr *scaled,
                     GdkPixbuf *upright, const char *name, int bound, int quality, apr_pool_t *mp) {
  int rv = 1, tw = 0, th = 0;
  GError *err = nullptr;
  gchar *buf = nullptr;
  gsize len = 0;
  char qtext[8];
  pixbuf_ptr pix(static_cast<GdkPixbuf *>(g_object_ref(upright)));
  thumbnail_target(gdk_pixbuf_get_width(pix.get()), gdk_pixbuf_get_height(pix.get()), bound, &tw, &th);
  if (tw != gdk_pixbuf_get_width(pix.get()) || th != gdk_pixbuf_get_height(pix.get())) {
    pix.reset(gdk_pixbuf_scale_simple(pix.get(), tw, th, GDK_INTERP_BILINEAR));
    if (!pix) {
      LOG("cannot scale `%s` to %dx%d", name, tw, th);
      goto exit;
    }
  }
  scaled->reset(static_cast<GdkPixbuf *>(g_object_ref(pix.get())));
  if (gdk_pixbuf_get_has_alpha(pix.get())) {
    pixbuf_ptr flat(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, tw, th));
    if (!flat) {
      LOG("cannot flatten `%s`", name);
      goto exit;
    }
    gdk_pixbuf_fill(flat.get(), 0xffffffffu);
    gdk_pixbuf_composite(pix.get(), flat.get(), 0, 0, tw, th, 0, 0, 1, 1, GDK_INTERP_NEAREST, 255);
    pix = std::move(flat);
  }
  snprintf(qtext, sizeof qtext, "%d", quality < 0 ? 0 : quality > 100 ? 100 : quality);
  if (!gdk_pixbuf_save_to_buffer(pix.get(), &buf, &len, "jpeg", &err, "quality", qtext, nullptr)) {
    LOG("cannot encode the thumbnail of `%s`: %s", name, err ? err->message : "?");
    goto exit;
  }
  CHECK_PTR(*jpeg = static_cast<char *>(apr_pmemdup(mp, buf, len)));
  *jpeglen = len;
  *width = tw;
  *height = th;
  rv = 0;
exit:
  if (err) g_error_free(err);
  g_free(buf);
  return rv;
}

// A thumbnail from *upright when it is there (made for a bound at least
// this one), else from the reader's picture; *upright becomes the upright
// picture at this thumbnail's size.
int thumbnail_make(char **jpeg, apr_size_t *jpeglen, int *width, int *height, pixbuf_ptr *upright,
                   thumbnail_reader_t *r, int32_t format, const char *name, int bound, int quality,
                   apr_pool_t *mp) {
  int rv = 1;
  pixbuf_ptr decoded, scaled;
  if (bound < 1) {
    LOG("bad thumbnail bound %d", bound);
    goto exit;
  }
  if (!*upright) {
    CHECK_RC(thumbnail_decode(&decoded, r, format, name, bound));
    upright->reset(gdk_pixbuf_apply_embedded_orientation(decoded.get()));
    if (!*upright) {
      LOG("cannot turn `%s` upright", name);
      goto exit;
    }
  }
  CHECK_RC(thumbnail_encode(jpeg, jpeglen, width, height, &scaled, upright->get(), name, bound, quality, mp));
  *upright = std::move(scaled);
  rv = 0;
exit:
  return rv;
}

apr_status_t thumbnail_drop_upright(void *data) {
  auto *s = static_cast<thumbnail_native_source_t *>(data);
  if (s->upright) g_object_unref(s->upright);
  s->upright = nullptr;
  return APR_SUCCESS;
}

}  // namespace

int32_t thumbnail_native_sniff(const unsigned char *head, apr_size_t len) {
  static const unsigned char PNG[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (len >= 3 && head[0] == 0xff && head[1] == 0xd8 && head[2] == 0xff) return THUMBNAIL_FORMAT_JPEG;
  if (len >= 8 && memcmp(head, PNG, 8) == 0) return THUMBNAIL_FORMAT_PNG;
  if (len >= 6 && (memcmp(head, "GIF87a", 6) == 0 || memcmp(head, "GIF89a", 6) == 0)) return THUMBNAIL_FORMAT_GIF;
  return THUMBNAIL_FORMAT_NONE;
}

int thumbnail_native_name_ok(const char *filename) {
  for (const char *p : THUMBNAIL_PATTERNS)
    if (fnmatch(p, filename, FNM_CASEFOLD) == 0) return 1;
  return 0;
}

int thumbnail_native_create_source(thumbnail_native_source_t **t, const char *filename, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  unsigned char head[8];
  apr_size_t n = sizeof head;
  apr_status_t st;
  thumbnail_native_source_t *s = nullptr;
  *t = nullptr;
  if (!thumbnail_native_name_ok(filename)) {
    LOG("skipping thumnnail creation for `%s`", filename);
    goto exit;
  }
  CHECK_RC(util_path_exists(&exists, filename, nullptr, mp));
  if (!exists) {
    LOG("file `%s` does not exist", filename);
    goto exit;
  }
  CHECK_PTR(s = static_cast<thumbnail_native_source_t *>(apr_pcalloc(mp, sizeof(thumbnail_native_source_t))));
  CHECK_PTR(s->filename = apr_pstrdup(mp, filename));
  apr_pool_cleanup_register(mp, s, thumbnail_drop_upright, apr_pool_cleanup_null);
  CHECK_APR(apr_file_open(&s->img, filename, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, mp));
  st = apr_file_read_full(s->img, head, sizeof head, &n);
  if (st != APR_SUCCESS && st != APR_EOF) {
    LOG_APR(st, "(%s) failed", "apr_file_read_full(s->img, head, sizeof head, &n)");
    goto exit;
  }
  s->format = thumbnail_native_sniff(head, n);
  if (s->format == THUMBNAIL_FORMAT_NONE) {
    LOG("unknown image format for `%s`", filename);
    goto exit;
  }
  *t = s;
  rv = 0;
exit:
  if (rv != 0 && s && s->img) {
    apr_file_close(s->img);
    s->img = nullptr;
  }
  return rv;
}

int thumbnail_native_free_source(thumbnail_native_source_t *t, apr_pool_t *) {
  if (!t) return 0;
  if (t->img) {
    apr_file_close(t->img);
    t->img = nullptr;
  }
  thumbnail_drop_upright(t);
  return 0;
}

int thumbnail_native_ctx_init(thumbnail_ctx_t **ctx, thumbnail_native_source_t *t, int bound, int, int quality,
                              apr_pool_t *mp) {
  int rv = 1;
  apr_off_t start = 0;
  char *jpeg = nullptr;
  apr_size_t jpeglen = 0;
  int width = 0, height = 0;
  thumbnail_reader_t r = {t->img, nullptr, 0, 0};
  if (!t->img) {
    LOG("thumbnail source of `%s` is closed", t->filename);
    goto exit;
  }
  {
    // The kept picture serves only bounds it can give at full detail.
    pixbuf_ptr upright;
    if (t->upright && bound <= t->upright_bound) upright.reset(static_cast<GdkPixbuf *>(g_object_ref(t->upright)));
    if (!upright) CHECK_APR(apr_file_seek(t->img, APR_SET, &start));
    CHECK_RC(thumbnail_make(&jpeg, &jpeglen, &width, &height, &upright, &r, t->format, t->filename, bound, quality,
                            mp));
    thumbnail_drop_upright(t);
    t->upright = upright.release();
    t->upright_bound = bound;
  }
  CHECK_PTR(*ctx = static_cast<thumbnail_ctx_t *>(apr_pcalloc(mp, sizeof(thumbnail_ctx_t))));
  (*ctx)->size = static_cast<int64_t>(jpeglen);
  (*ctx)->remain = (*ctx)->size;
  (*ctx)->bytes = jpeg;
  (*ctx)->width = width;
  (*ctx)->height = height;
  rv = 0;
exit:
  return rv;
}

int thumbnail_native_decode_buffer(const char *data, apr_size_t len, int bound, int64_t *jpeglen, apr_pool_t *mp) {
  int rv = 1;
  char *jpeg = nullptr;
  apr_size_t n = 0;
  int width = 0, height = 0;
  thumbnail_reader_t r = {nullptr, data, len, 0};
  pixbuf_ptr upright;
  int32_t format = thumbnail_native_sniff(reinterpret_cast<const unsigned char *>(data), len);
  CHECK_RC(thumbnail_make(&jpeg, &n, &width, &height, &upright, &r, format, "(memory)", bound, 90, mp));
  *jpeglen = static_cast<int64_t>(n);
  rv = 0;
exit:
  return rv;
}

int32_t thumbnail_native_size(thumbnail_ctx_t *ctx) { return static_cast<int32_t>(ctx->size & 0xffffffff); }

int32_t thumbnail_native_filter_start(void *, apr_pool_t *) { return 0; }

// A source: its input only drives it. The input counts as consumed once the
// last byte went out, so the pipeline calls again until then.
int32_t thumbnail_native_filter(const char *, int32_t *il, char *out, int32_t *ol, void *vctx, apr_pool_t *) {
  auto *ctx = static_cast<thumbnail_ctx_t *>(vctx);
  int64_t n = ctx->remain < *ol ? ctx->remain : *ol;
  if (n < 0) n = 0;
  memcpy(out, ctx->bytes, static_cast<size_t>(n));
  ctx->remain -= n;
  ctx->bytes += n;
  *ol = static_cast<int32_t>(n);
  if (ctx->remain > 0) *il = 0;
  return 0;
}

int32_t thumbnail_native_filter_end(char *, int32_t *ol, void *, apr_pool_t *) {
  *ol = 0;
  return 0;
}

int32_t thumbnail_native_filter_abort(void *, apr_pool_t *) { return 0; }
