// The picture decoder of the thumbnail helper: the input is a picture file
// from a shared folder, decoded by the one decoder its first bytes choose
// and made into a thumbnail.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string>

#include "fuzz.h"
#include "thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  int64_t len = 0;
  thumbnail_native_decode_buffer(reinterpret_cast<const char *>(data), size, 48, &len, mp);
  apr_pool_destroy(mp);
  return 0;
}

namespace {

std::string encoded(const char *type, int w, int h, bool alpha) {
  std::string out;
  GdkPixbuf *p = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, w, h);
  gchar *buf = nullptr;
  gsize len = 0;
  gdk_pixbuf_fill(p, 0x20a0f080);
  if (gdk_pixbuf_save_to_buffer(p, &buf, &len, type, nullptr, nullptr)) out.assign(buf, len);
  g_free(buf);
  g_object_unref(p);
  return out;
}

}  // namespace

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  seeds->push_back(encoded("jpeg", 40, 30, false));
  seeds->push_back(encoded("png", 30, 40, true));
  // A 1x1 GIF: no GIF encoder at hand.
  static const char GIF[] =
      "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\xff\xff\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
      ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;";
  seeds->push_back(std::string(GIF, sizeof GIF - 1));
  std::string jpeg = encoded("jpeg", 64, 64, false);
  seeds->push_back(jpeg.substr(0, jpeg.size() / 2));
}
