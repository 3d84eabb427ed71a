// Thumbnails of four kinds of picture (12- and 24-megapixel JPEG photographs
// of noise, a 5000x5000 PNG (within the decoding budget), a 100-frame GIF), made here with PIL:
//   (1) the native maker in this process, both thumbnails per picture (the
//       bound of what the helper can do);
//   (2) the same pictures through the helper process, as thumb-request asks;
//   (3) for reference, full-size decoding followed by scaling, to show what
//       decoding JPEG at the reduced size saves.
// Prints p50 and p95 per kind, the ratio of (2) to (1) (target at most 1.15:
// the pipe adds little) and the helper's peak resident memory (VmHWM).
// Then the three pictures just under the pixel limit that cost the most to
// decode, made here without holding them whole: a 10000x10000 RGBA PNG of
// one colour (~390 KB), a 10000x10000 progressive JPEG (~600 KB), a
// 10000x9999 GIF; for each, in a process of its own, the native maker's
// answer and that process's peak resident memory (decoding budget 128 MB).
//
//   bench_thumbnails [--runs=N]   (default 5; pictures in a private directory)
#include <apr_general.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
// jpeglib.h wants FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "init.h"
#include "thumbnail.h"
#include "thumbnail_helper.h"
#include "transfer/thumbnail.h"

extern char **environ;

namespace {

struct timing_t {
  double p50;
  double p95;
};

timing_t measure(int runs, const std::function<bool()> &fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    if (!fn()) {
      fprintf(stderr, "a run failed\n");
      exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, static_cast<size_t>(ms.size() * 0.95))]};
}

std::string vmhwm(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return line.substr(6);
  return "?";
}

// ---- the problem pictures ----

void put_be32(std::string *out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out->push_back(static_cast<char>(v >> s));
}

void png_chunk(FILE *f, const char *type, const std::string &data) {
  std::string c;
  put_be32(&c, static_cast<uint32_t>(data.size()));
  c += std::string(type, 4) + data;
  uLong crc = crc32(0, reinterpret_cast<const Bytef *>(c.data() + 4), static_cast<uInt>(c.size() - 4));
  put_be32(&c, static_cast<uint32_t>(crc));
  fwrite(c.data(), 1, c.size(), f);
}

// RGBA, every row filter 0 and zero bytes, deflated row by row.
bool make_png(const std::string &path, int w, int h) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  fwrite("\x89PNG\r\n\x1a\n", 1, 8, f);
  std::string ihdr;
  put_be32(&ihdr, static_cast<uint32_t>(w));
  put_be32(&ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  png_chunk(f, "IHDR", ihdr);
  z_stream z = {};
  deflateInit(&z, 9);
  std::vector<unsigned char> row(static_cast<size_t>(w) * 4 + 1, 0), out(1 << 20);
  std::string idat;
  for (int y = 0; y < h; y++) {
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    int flush = y == h - 1 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      idat.append(reinterpret_cast<char *>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  png_chunk(f, "IDAT", idat);
  png_chunk(f, "IEND", "");
  return fclose(f) == 0;
}

// One colour (index 0 of a two-colour table): LZW codes for ever longer runs
// of index 0, each code the one the decoder is about to add (its last run
// and one more), a clear code whenever the table is full.
bool make_gif(const std::string &path, int w, int h) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  std::string head = "GIF89a";
  auto le16 = [&](int v) {
    head.push_back(static_cast<char>(v & 0xff));
    head.push_back(static_cast<char>(v >> 8));
  };
  le16(w);
  le16(h);
  head += std::string("\x80\x00\x00", 3) + std::string("\x20\x40\x60\xff\xff\xff", 6);
  head += ",";
  le16(0);
  le16(0);
  le16(w);
  le16(h);
  head += std::string("\x00\x02", 2);  // no local table; minimum code size 2
  fwrite(head.data(), 1, head.size(), f);
  std::string codes;
  uint32_t acc = 0;
  int bits = 0, size = 3, next = 6, prevcode = -1;  // clear 4, end 5
  int64_t prevlen = 0, left = static_cast<int64_t>(w) * h;
  auto emit = [&](int code) {
    acc |= static_cast<uint32_t>(code) << bits;
    bits += size;
    while (bits >= 8) {
      codes.push_back(static_cast<char>(acc & 0xff));
      acc >>= 8;
      bits -= 8;
    }
  };
  emit(4);
  while (left > 0) {
    if (next >= 4096) {
      emit(4);
      size = 3;
      next = 6;
      prevcode = -1;
      continue;
    }
    int code = 0;
    int64_t len = 1;
    if (prevcode >= 0 && prevlen + 1 <= left) {
      code = next;
      len = prevlen + 1;
    }
    emit(code);
    left -= len;
    // The decoder adds an entry for every code after the first.
    if (prevcode >= 0 && ++next == (1 << size) && size < 12) size++;
    prevcode = code;
    prevlen = len;
  }
  emit(5);
  if (bits > 0) codes.push_back(static_cast<char>(acc & 0xff));
  for (size_t at = 0; at < codes.size(); at += 255) {
    const size_t n = std::min<size_t>(255, codes.size() - at);
    fputc(static_cast<int>(n), f);
    fwrite(codes.data() + at, 1, n, f);
  }
  fputc(0, f);
  fputc(';', f);
  return fclose(f) == 0;
}

// Progressive, 4:2:0, one grey, written row by row (the encoder keeps the
// coefficients of the whole picture: about 300 MB for a while).
bool make_progressive_jpeg(const std::string &path, int w, int h) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  jpeg_stdio_dest(&c, f);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(w) * 3, 128);
  JSAMPROW rows[1] = {row.data()};
  while (c.next_scanline < c.image_height) jpeg_write_scanlines(&c, rows, 1);
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return fclose(f) == 0;
}

// Runs fn in a child process: its exit status and peak resident memory (KiB).
bool in_child(const std::function<bool()> &fn, int *status, long *maxrss_kib) {
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(fn() ? 0 : 1);
  struct rusage ru;
  if (wait4(pid, status, 0, &ru) != pid) return false;
  *maxrss_kib = ru.ru_maxrss;
  return true;
}

// Both thumbnails of one picture through the native maker, as the helper
// makes them.
bool native_thumbnails(const std::string &path) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  thumbnail_native_source_t *src = nullptr;
  thumbnail_ctx_t *large = nullptr, *small = nullptr;
  bool ok = thumbnail_native_create_source(&src, path.c_str(), mp) == 0 &&
            thumbnail_native_ctx_init(&large, src, 1024, 0, 90, mp) == 0 &&
            thumbnail_native_ctx_init(&small, src, 200, 1, 90, mp) == 0;
  if (src) thumbnail_native_free_source(src, mp);
  apr_pool_destroy(mp);
  return ok;
}

}  // namespace

int main(int argc, char **argv) {
  int runs = 5;
  for (int i = 1; i < argc; i++)
    if (!strncmp(argv[i], "--runs=", 7)) runs = std::max(1, atoi(argv[i] + 7));
  char tmpl[] = "/var/tmp/zelvo-bench-thumbs-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  std::string make = std::string(
                         "/usr/bin/python3 -c \"import sys; from PIL import Image\n"
                         "d = sys.argv[1]\n"
                         "Image.effect_noise((4000, 3000), 60).convert('RGB').save(d + '/p12.jpg', quality=90)\n"
                         "Image.effect_noise((6000, 4000), 60).convert('RGB').save(d + '/p24.jpg', quality=90)\n"
                         "Image.linear_gradient('L').resize((5000, 5000)).convert('RGB').save(d + '/big.png')\n"
                         "fr = [Image.effect_noise((400, 300), 40 + i % 50).convert('P') for i in range(100)]\n"
                         "fr[0].save(d + '/anim.gif', save_all=True, append_images=fr[1:], duration=40)\n\" ") +
                     dir;
  if (system(make.c_str()) != 0) {
    fprintf(stderr, "cannot make the pictures (python3-pil)\n");
    return 1;
  }
  setenv("ZELVO_CONF_DIR", (dir + "/conf").c_str(), 1);
  setenv("ZELVO_LOG_DIR", (dir + "/logs").c_str(), 1);
  setenv("OVERRIDE_isready", "1", 1);
  setenv("OVERRIDE_sharedfolder", dir.c_str(), 1);
  static init_t iv;
  apr_pool_t *root = nullptr;
  const char *args[] = {argv[0], nullptr};
  if (init(1, args, const_cast<const char *const *>(environ), 0, nullptr, &iv, &root) != 0) return 1;
  // The helper is the worker program beside the test programs' stand-in.
  static std::string bindir;
  bindir = std::string(iv.installdir) + "/../bin";
  iv.installdir = bindir.c_str();
  if (thumbnail_helper_start(&iv, const_cast<const char *const *>(environ), root) != 0) return 1;

  const char *kinds[][2] = {{"JPEG 12 MP", "p12.jpg"}, {"JPEG 24 MP", "p24.jpg"}, {"PNG 5000x5000", "big.png"},
                            {"GIF 100 frames", "anim.gif"}};
  printf("%-15s %12s %12s %12s %12s %7s %14s\n", "kind", "native p50", "native p95", "helper p50", "helper p95",
         "ratio", "full+scale p50");
  for (auto &k : kinds) {
    std::string path = dir + "/" + k[1];
    timing_t native = measure(runs, [&] { return native_thumbnails(path); });
    timing_t helper = measure(runs, [&] {
      apr_pool_t *mp = nullptr;
      apr_pool_create(&mp, nullptr);
      thumbnail_source_t *src = nullptr;
      bool ok = thumbnail_s_to_p_create_source(&src, k[1], iv.defaults, mp) == 0;
      apr_pool_destroy(mp);
      return ok;
    });
    timing_t full = measure(runs, [&] {
      GdkPixbuf *p = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
      if (!p) return false;
      int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
      for (int bound : {1024, 200}) {
        double f = static_cast<double>(bound) / std::max(w, h);
        GdkPixbuf *s = gdk_pixbuf_scale_simple(p, std::max(1, static_cast<int>(w * f)),
                                               std::max(1, static_cast<int>(h * f)), GDK_INTERP_BILINEAR);
        if (s) g_object_unref(s);
      }
      g_object_unref(p);
      return true;
    });
    printf("%-15s %10.1fms %10.1fms %10.1fms %10.1fms %7.2f %12.1fms\n", k[0], native.p50, native.p95, helper.p50,
           helper.p95, helper.p50 / native.p50, full.p50);
  }
  printf("helper peak resident memory:%s\n", vmhwm(HELPER_PROC_INFO.procinfo->pid).c_str());

  struct {
    const char *kind, *file;
    std::function<bool(const std::string &)> make;
  } problems[] = {
      {"PNG 10000x10000 RGBA", "limit.png", [](const std::string &p) { return make_png(p, 10000, 10000); }},
      {"JPEG 10000x10000 progressive", "limit.jpg",
       [](const std::string &p) { return make_progressive_jpeg(p, 10000, 10000); }},
      {"GIF 10000x9999", "limit.gif", [](const std::string &p) { return make_gif(p, 10000, 9999); }},
  };
  long base_kib = 0;
  int status = 0;
  in_child([] { return true; }, &status, &base_kib);
  printf("\npictures just under the pixel limit (a process of its own each; %ld KiB before decoding)\n", base_kib);
  printf("%-30s %10s %8s %16s\n", "kind", "file KiB", "answer", "peak RSS MiB");
  // The same makers at a small size must give pictures the decoder takes.
  for (auto *m : {make_png, make_progressive_jpeg, make_gif}) {
    static int k = 0;
    std::string path = dir + "/small" + std::to_string(k++) + (m == make_png ? ".png" : m == make_gif ? ".gif" : ".jpg");
    apr_pool_t *mp = nullptr;
    apr_pool_create(&mp, nullptr);
    thumbnail_native_source_t *src = nullptr;
    thumbnail_ctx_t *large = nullptr;
    bool ok = m(path, 300, 200) && thumbnail_native_create_source(&src, path.c_str(), mp) == 0 &&
              thumbnail_native_ctx_init(&large, src, 1024, 0, 90, mp) == 0 && large->width == 300 &&
              large->height == 200;
    if (src) thumbnail_native_free_source(src, mp);
    apr_pool_destroy(mp);
    if (!ok) {
      fprintf(stderr, "the picture maker of %s gives a picture that does not decode\n", path.c_str());
      return 1;
    }
  }
  for (auto &p : problems) {
    std::string path = dir + "/" + p.file;
    long made_kib = 0;
    if (!in_child([&] { return p.make(path); }, &status, &made_kib) || status != 0) {
      fprintf(stderr, "cannot make %s\n", p.file);
      return 1;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 1;
    long peak_kib = 0;
    if (!in_child([&] { return native_thumbnails(path); }, &status, &peak_kib))
      return 1;
    printf("%-30s %10lld %8s %16.1f\n", p.kind, static_cast<long long>(st.st_size) / 1024,
           WIFEXITED(status) ? (WEXITSTATUS(status) == 0 ? "made" : "refused") : "died", peak_kib / 1024.0);
  }
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) return 1;
  return 0;
}
