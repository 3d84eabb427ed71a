"""The native thumbnail maker through `zelvo-probe thumb-native`, on pictures
made here with PIL; every result is read back with PIL, an independent
decoder."""
import io
import os
import struct
import unittest
import zlib

from PIL import Image, ImageOps

from proberun import ProbeCase, run_probe_rss

RED, GREEN, BLUE = (255, 0, 0), (0, 200, 0), (0, 0, 255)


def near(a, b, tol=40):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


def png_header_only(width, height):
    """A PNG whose header declares width x height and whose data is a stub."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\0" * 1000))


class NativeMaker(ProbeCase):
    def path(self, name):
        p = os.path.join(self.base, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p

    def thumb(self, name, bound, quality=90):
        """(result fields, output path)."""
        out = os.path.join(self.base, "out-%d.jpg" % bound)
        if os.path.exists(out):
            os.remove(out)
        r = self.probe("thumb-native", self.path(name), bound, quality, out)
        fields = dict(f.split("=", 1) for f in r.stdout.split())
        return fields, out

    def log(self):
        p = os.path.join(self.base, "logs", "zelvo-probe.log")
        if not os.path.exists(p):
            return ""
        with open(p, errors="replace") as f:
            return f.read()

    def photo(self, name, size, orientation=None):
        """Left half red, right half blue, as stored."""
        img = Image.new("RGB", size, BLUE)
        img.paste(RED, (0, 0, size[0] // 2, size[1]))
        kw = {}
        if orientation:
            exif = Image.Exif()
            exif[0x0112] = orientation
            kw["exif"] = exif.tobytes()
        img.save(self.path(name), "JPEG", quality=92, **kw)
        return img

    def test_pictures(self):
        """Size, orientation, transparency and animation, one fixture each."""
        src = self.photo("rot.jpg", (4000, 3000), orientation=6)
        upright = ImageOps.exif_transpose(Image.open(self.path("rot.jpg")))
        Image.new("RGBA", (400, 100), (0, 0, 0, 0)).save(self.path("clear.png"))
        frames = [Image.new("P", (64, 64), 0), Image.new("P", (64, 64), 1)]
        for f in frames:
            f.putpalette([255, 0, 0, 0, 200, 0] + [0] * 762)
        frames[0].save(self.path("anim.gif"), save_all=True, append_images=frames[1:], duration=100)
        del src

        cases = [
            # name, bound, size, (relative point, colour) checks
            ("rot.jpg", 1024, (768, 1024), "upright"),
            ("rot.jpg", 200, (150, 200), "upright"),
            ("clear.png", 1024, (400, 100), "white"),
            ("clear.png", 200, (200, 50), "white"),
            ("anim.gif", 1024, (64, 64), "red"),
            ("anim.gif", 200, (64, 64), "red"),
        ]
        for name, bound, size, look in cases:
            with self.subTest(name=name, bound=bound):
                res, out = self.thumb(name, bound)
                self.assertEqual("0", res["result"], self.log()[-2000:])
                self.assertEqual((str(size[0]), str(size[1])), (res["width"], res["height"]))
                img = Image.open(out)
                self.assertEqual("JPEG", img.format)
                self.assertEqual(size, img.size)
                self.assertEqual(os.path.getsize(out), int(res["bytes"]))
                self.assertEqual(1, img.getexif().get(0x0112, 1))
                rgb = img.convert("RGB")
                w, h = size
                points = [(w // 2, h // 4), (w // 2, 3 * h // 4), (w // 4, h // 2), (3 * w // 4, h // 2)]
                for x, y in points:
                    got = rgb.getpixel((x, y))
                    if look == "upright":
                        want = upright.getpixel((x * upright.width // w, y * upright.height // h))
                    else:
                        want = {"white": (255, 255, 255), "red": RED}[look]
                    self.assertTrue(near(got, want), (x, y, got, want))

    def test_names_and_contents(self):
        jpeg = self.photo("src.jpg", (120, 80))
        with open(self.path("src.jpg"), "rb") as f:
            jpeg_bytes = f.read()
        del jpeg
        Image.new("RGB", (30, 20), GREEN).save(self.path("png.bin"), "PNG")
        with open(self.path("png.bin"), "rb") as f:
            png_bytes = f.read()
        Image.new("RGB", (30, 20), GREEN).save(self.path("gif.bin"), "GIF")
        with open(self.path("gif.bin"), "rb") as f:
            gif_bytes = f.read()
        svg = b'<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>'
        cases = [
            # name, content (None: no file), expected result, log line
            ("x.JPG", jpeg_bytes, "0", None),
            ("d/x.Png", png_bytes, "0", None),
            ("y.gif", gif_bytes, "0", None),
            ("pic.tiff", jpeg_bytes, "1", "skipping thumnnail creation for `{}`"),
            ("doc.pdf", jpeg_bytes, "1", "skipping thumnnail creation for `{}`"),
            ("missing.jpg", None, "1", "file `{}` does not exist"),
            ("jpeg-inside.png", jpeg_bytes, "0", None),
            ("text.jpg", b"just some words\n" * 10, "1", "unknown image format for `{}`"),
            ("vector.jpg", svg, "1", "unknown image format for `{}`"),
            ("short.gif", b"GIF8", "1", "unknown image format for `{}`"),
        ]
        for name, content, result, line in cases:
            with self.subTest(name=name):
                if content is not None:
                    with open(self.path(name), "wb") as f:
                        f.write(content)
                res, out = self.thumb(name, 200)
                self.assertEqual(result, res["result"], self.log()[-2000:])
                if line:
                    self.assertIn(line.format(self.path(name)), self.log())
                if result == "0":
                    self.assertEqual("JPEG", Image.open(out).format)

    def test_header_too_large_is_refused_before_any_pixel(self):
        with open(self.path("huge.png"), "wb") as f:
            f.write(png_header_only(20000, 20000))
        out = os.path.join(self.base, "huge.jpg")
        rc, err, rss_kib = run_probe_rss("thumb-native", self.path("huge.png"), "1024", "90", out, env=self.env)
        self.assertEqual(1, rc, err)
        self.assertIn("image `%s` is too large (20000x20000)" % self.path("huge.png"), self.log())
        self.assertLess(rss_kib, 200 * 1024)

    def test_decoding_budget_is_checked_before_any_pixel(self):
        """Pictures under the pixel limit whose decoding would take more than
        128 MB are refused from their header; the rest go to the decoder. The
        headers declare the size, the data is a stub: the probe's memory
        shows that nothing of the declared size was held."""
        def jpeg(progressive, size):
            buf = io.BytesIO()
            Image.new("RGB", (64, 64), BLUE).save(buf, "JPEG", progressive=progressive, subsampling=2)
            data = bytearray(buf.getvalue())
            sof = data.index(b"\xff\xc2" if progressive else b"\xff\xc0")
            data[sof + 5:sof + 9] = struct.pack(">HH", size[1], size[0])
            return bytes(data)

        def gif(size):
            return b"GIF89a" + struct.pack("<HHBBB", size[0], size[1], 0, 0, 0) + b",\0\0\0\0" + b"\0" * 20

        cases = [
            # name, bytes, refused for the budget
            ("big.png", png_header_only(10000, 9999), True),
            ("fits.png", png_header_only(5000, 5000), False),
            ("big.gif", gif((10000, 9999)), True),
            ("prog.jpg", jpeg(True, (10000, 10000)), True),
            ("prog-fits.jpg", jpeg(True, (5000, 4000)), False),
            ("base.jpg", jpeg(False, (10000, 10000)), False),
        ]
        for name, data, refused in cases:
            with self.subTest(name=name):
                with open(self.path(name), "wb") as f:
                    f.write(data)
                out = os.path.join(self.base, name + ".out.jpg")
                rc, err, rss_kib = run_probe_rss("thumb-native", self.path(name), "1024", "90", out, env=self.env)
                line = "image `%s` (" % self.path(name)
                if refused:
                    self.assertEqual(1, rc, err)
                    self.assertIn(line, self.log())
                    self.assertIn("to decode, more than 128 MB", self.log())
                else:
                    self.assertNotIn(line, self.log())
                self.assertLess(rss_kib, 200 * 1024)

    def test_quality_and_bound_limits(self):
        Image.effect_noise((600, 400), 60).convert("RGB").save(self.path("noise.png"))
        sizes = {}
        for q in (10, 90):
            res, _ = self.thumb("noise.png", 1024, quality=q)
            self.assertEqual("0", res["result"])
            sizes[q] = int(res["bytes"])
        self.assertLess(sizes[10], sizes[90])
        # Qualities outside 0-100 are brought to the nearest end.
        for q, same in ((150, 100), (-5, 0)):
            res, _ = self.thumb("noise.png", 1024, quality=q)
            ref, _ = self.thumb("noise.png", 1024, quality=same)
            self.assertEqual(("0", ref["bytes"]), (res["result"], res["bytes"]), q)
        res, _ = self.thumb("noise.png", 0)
        self.assertEqual("1", res["result"])
        self.assertIn("bad thumbnail bound 0", self.log())


if __name__ == "__main__":
    unittest.main()
