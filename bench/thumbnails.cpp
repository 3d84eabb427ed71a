// Thumbnails of four kinds of picture (12- and 24-megapixel JPEG photographs
// of noise, an 8000x8000 PNG, a 100-frame GIF), made here with PIL:
//   (1) the native maker in this process, both thumbnails per picture (the
//       bound of what the helper can do);
//   (2) the same pictures through the helper process, as thumb-request asks;
//   (3) for reference, full-size decoding followed by scaling, to show what
//       decoding JPEG at the reduced size saves.
// Prints p50 and p95 per kind, the ratio of (2) to (1) (target at most 1.15:
// the pipe adds little) and the helper's peak resident memory (VmHWM).
//
//   bench_thumbnails [--runs=N]   (default 5; pictures in a private directory)
#include <apr_general.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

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
                         "Image.linear_gradient('L').resize((8000, 8000)).convert('RGB').save(d + '/big.png')\n"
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
  if (thumbnail_s_to_p_init_proc(&iv, const_cast<const char *const *>(environ), root) != 0) return 1;

  const char *kinds[][2] = {{"JPEG 12 MP", "p12.jpg"}, {"JPEG 24 MP", "p24.jpg"}, {"PNG 8000x8000", "big.png"},
                            {"GIF 100 frames", "anim.gif"}};
  printf("%-15s %12s %12s %12s %12s %7s %14s\n", "kind", "native p50", "native p95", "helper p50", "helper p95",
         "ratio", "full+scale p50");
  for (auto &k : kinds) {
    std::string path = dir + "/" + k[1];
    timing_t native = measure(runs, [&] {
      apr_pool_t *mp = nullptr;
      apr_pool_create(&mp, nullptr);
      thumbnail_native_source_t *src = nullptr;
      thumbnail_ctx_t *large = nullptr, *small = nullptr;
      bool ok = thumbnail_native_create_source(&src, path.c_str(), nullptr, mp) == 0 &&
                thumbnail_native_ctx_init(&large, src, 1024, 0, 90, mp) == 0 &&
                thumbnail_native_ctx_init(&small, src, 200, 1, 90, mp) == 0;
      if (src) thumbnail_native_free_source(src, mp);
      apr_pool_destroy(mp);
      return ok;
    });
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
  std::string rm = "rm -rf '" + dir + "'";
  if (system(rm.c_str()) != 0) return 1;
  return 0;
}
