"""The tray icon's images that resources/make_gui_images.py draws at build
time: 80 files of 22x22 RGBA read by independent decoders (ImageMagick,
Pillow), the same bytes at every run, rebuilt when the script changes, and
every image telling itself apart from its neighbours."""
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from PIL import Image

BUILD = os.environ["ZELVO_BUILD_DIR"]
SOURCE = os.environ["ZELVO_SOURCE_DIR"]
TMP = os.environ["ZELVO_TEST_TMP"]
RESOURCES = os.path.join(BUILD, "Resources")
SCRIPT = os.path.join(SOURCE, "resources", "make_gui_images.py")

STATES = ["done", "idle", "broken", "alert"]
FRAMES = ["anim-%d" % n for n in range(1, 17)]
VARIANTS = ["bw", "color", "white", "dark"]
NAMES = ["%s-%s.png" % (v, s) for s in STATES + FRAMES for v in VARIANTS]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def pixels(path):
    with Image.open(path) as im:
        return im.convert("RGBA").tobytes()


class TrayImages(unittest.TestCase):
    def test_eighty_rgba_images_of_22_pixels(self):
        tray = sorted(n for n in os.listdir(RESOURCES)
                      if any(n.startswith(v + "-") for v in VARIANTS) and n.endswith(".png"))
        self.assertEqual(sorted(NAMES), tray)
        out = subprocess.run(["identify", "-format", "%f %w %h %[channels]\n",
                              *[os.path.join(RESOURCES, n) for n in NAMES]],
                             capture_output=True, text=True, check=True, timeout=120).stdout
        for line in out.splitlines():
            name, w, h, channels = line.split()
            with self.subTest(name=name):
                self.assertEqual(("22", "22"), (w, h))
                self.assertIn(channels, ("srgba", "rgba"))
        for name in NAMES:
            with Image.open(os.path.join(RESOURCES, name)) as im:
                self.assertEqual(("RGBA", (22, 22)), (im.mode, im.size), name)
                alpha = im.getchannel("A")
                # A transparent background around something drawn.
                self.assertEqual(0, alpha.getpixel((0, 0)), name)
                self.assertEqual(255, alpha.getextrema()[1], name)

    def test_variants_of_a_state_differ(self):
        for state in STATES + FRAMES:
            with self.subTest(state=state):
                seen = {pixels(os.path.join(RESOURCES, "%s-%s.png" % (v, state))) for v in VARIANTS}
                self.assertEqual(4, len(seen))

    def test_states_and_frames_of_a_variant_differ(self):
        for variant in VARIANTS:
            with self.subTest(variant=variant):
                seen = {pixels(os.path.join(RESOURCES, "%s-%s" % (variant, n))) for n in
                        [s + ".png" for s in STATES + FRAMES]}
                self.assertEqual(len(STATES) + len(FRAMES), len(seen))

    def test_two_runs_give_the_same_bytes(self):
        os.makedirs(TMP, exist_ok=True)
        base = tempfile.mkdtemp(prefix="images-", dir=TMP)
        self.addCleanup(shutil.rmtree, base, True)
        for run in ("a", "b"):
            subprocess.run([sys.executable, SCRIPT, "--tray", os.path.join(base, run)], check=True, timeout=300)
        for name in NAMES:
            with self.subTest(name=name):
                a = digest(os.path.join(base, "a", name))
                self.assertEqual(a, digest(os.path.join(base, "b", name)))
                self.assertEqual(a, digest(os.path.join(RESOURCES, name)))

    def test_bad_arguments_are_refused(self):
        for args in ([], ["--tray"], ["--nope", "x"]):
            with self.subTest(args=args):
                r = subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=60)
                self.assertEqual(2, r.returncode)
                self.assertIn("usage", r.stderr)

    def test_a_changed_script_redraws_them(self):
        # The build redraws the images once the script is newer than they
        # are; the script's contents stay as they are.
        probe = os.path.join(RESOURCES, "color-anim-7.png")
        before = os.stat(probe).st_mtime_ns
        before_digest = digest(probe)
        later = time.time() + 2
        os.utime(SCRIPT, (later, later))
        r = subprocess.run(["cmake", "--build", BUILD, "--target", "zelvo_resources"], capture_output=True,
                           text=True, timeout=600)
        self.assertEqual(0, r.returncode, r.stdout[-2000:] + r.stderr[-2000:])
        self.assertGreater(os.stat(probe).st_mtime_ns, before)
        self.assertEqual(before_digest, digest(probe))


if __name__ == "__main__":
    unittest.main()
