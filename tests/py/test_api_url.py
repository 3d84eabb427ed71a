"""zelvo-probe api-url: the command URL of every row of the command table,
the isup form of the network tests, the proxy parameter and the package URL
rule, as one golden table over the default options."""
import os
import shutil
import sys
import tempfile
import unittest

from proberun import TMP, probe_env, run_probe

Q = "&userid=0&deviceid=0&engine=1.3.14&devicetypeid=2"
TASK = "https://{127.0.0.1:1,127.0.0.1:2}/api.php?command="
UP = "https://up.test/upload.fcgi?command="
VUP = "https://vault.test/upload.fcgi?command="
AUP = "https://auto.test/upload.fcgi?command="
DOWN = "https://down.test/proxyapi.fcgi?command="
PKG = "https://pkg.test//download/zelvo-packages/linux/%s/cur/latest.tar.gz"
EMERGENCY = "https://127.0.0.1:9/api.php?command="
BASES = [f"--taskbaseurl={TASK}", f"--uploadbaseurl={UP}", f"--vaultuploadbaseurl={VUP}",
         f"--autouploadbaseurl={AUP}", f"--downloadbaseurl={DOWN}", f"--pkgfetchurl={PKG}"]
PROXY = ["--proxytype=http", "--proxyhost=p"]
PROXY_HEX = "&proxy=687474703a2f2f70"


def t(conn, data):
    return f"&conntimeout={conn}&datatimeout={data}"


class ApiUrlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.base = tempfile.mkdtemp(dir=TMP)
        cls.env = probe_env(cls.base, ZELVO_EMERGENCY_URL=EMERGENCY)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.base, ignore_errors=True)

    def url(self, name, *opts):
        # the first of two values of one option holds
        r = run_probe("api-url", name, *opts, *BASES, env=self.env)
        return r.returncode, r.stdout.strip(), r.stderr

    def test_golden_table(self):
        cases = [
            ("uploadmultichunk", [], UP + "uploadmultichunk&canbackoff=1" + Q + t(15, 60)),
            ("webupload", [], UP + "webupload&canbackoff=1" + Q + t(15, 60)),
            ("uploadwithput", [], AUP + "uploadwithput&canbackoff=0" + Q + t(15, 20)),
            ("vaultuploadmultichunk", [], VUP + "vaultuploadmultichunk&isvault=1&canbackoff=1" + Q + t(15, 60)),
            ("emergency-refresh", [], EMERGENCY + "refresh" + Q + t(15, 20)),
            ("emergency-getintkey", [], EMERGENCY + "getintkey" + Q + t(15, 20)),
            ("debugdump", [], UP + "debugdump" + Q + t(15, 60)),
            ("health", [], TASK + "health" + Q + t(3, 3)),
            ("download", [], DOWN + "download&canbackoff=1" + Q + t(15, 60)),
            ("DownLoad", [], DOWN + "DownLoad&canbackoff=1" + Q + t(15, 60)),
            ("downloadmulti", [], DOWN + "downloadmulti&canbackoff=1" + Q + t(15, 60)),
            ("sleep", [], TASK + "sleep&ispollcmd=1" + Q + t(15, 20)),
            ("dirty", [], TASK + "dirty" + Q + t(15, 20)),
            ("dump", [], TASK + "dump&canbackoff=1" + Q + t(15, 20)),
            ("linknew", [], TASK + "linknew" + Q + t(15, 60)),
            ("getuserkeys", [], TASK + "getuserkeys" + Q + t(15, 20)),
            ("No Such Command", [], TASK + "No Such Command" + Q + t(15, 20)),
            # the isup form carries no proxy, even with one set
            ("testtask", PROXY, "https://{127.0.0.1:1,127.0.0.1:2}/isup?command=testtask" + Q + t(2, 2)),
            ("testupload", PROXY, "https://up.test/isup?command=testupload" + Q + t(2, 2)),
            ("testdownload", PROXY, "https://down.test/isup?command=testdownload" + Q + t(2, 2)),
            # a base without "/" after the host keeps its URL and gets the proxy
            ("testtask", PROXY + ["--taskbaseurl=https://h?command="],
             "https://h?command=testtask" + Q + t(2, 2) + PROXY_HEX),
            ("health", PROXY + ["--proxyuser=u"], TASK + "health" + Q + t(3, 3) + PROXY_HEX),
            ("health", ["--proxytype=AUTO", "--proxyhost=p"], TASK + "health" + Q + t(3, 3)),
            ("health", ["--proxytype=", "--proxyhost=p"], TASK + "health" + Q + t(3, 3)),
            ("sleep", ["--userid=9007199254740993", "--deviceid=7", "--devicetypeid=5", "--conntimeout=4",
                       "--datatimeout=9"],
             TASK + "sleep&ispollcmd=1&userid=9007199254740992&deviceid=7&engine=1.3.14&devicetypeid=5" + t(4, 9)),
            ("pkgfetch", ["--latestversion=1.4.0"],
             "https://pkg.test//download/zelvo-packages/linux/1.4.0/cur/latest.tar.gz?command=pkgfetch" + Q + t(15, 20)),
            ("pkgfetch", ["--latestversion="],
             "https://pkg.test//download/zelvo-packages/linux//cur/latest.tar.gz?command=pkgfetch" + Q + t(15, 20)),
            ("pkgfetchdigest", ["--latestversion=1.4.0"],
             "https://pkg.test//download/zelvo-packages/linux/1.4.0/cur/latest.tar.gz.sha1?command=pkgfetchdigest"
             + Q + t(15, 20)),
        ]
        for name, opts, want in cases:
            with self.subTest(name=name, opts=opts):
                rc, out, err = self.url(name, *opts)
                self.assertEqual(0, rc, err)
                self.assertEqual(want, out)

    def test_credentials_are_url_encoded_in_the_proxy(self):
        rc, out, err = self.url("health", "--proxytype=socks5", "--proxyhost=h", "--proxyport=1080",
                                "--proxyuser=a@b:c", "--proxypass=p:w")
        self.assertEqual(0, rc, err)
        proxy = bytes.fromhex(out.split("&proxy=")[1]).decode()
        self.assertEqual("socks5://a%40b%3Ac:p%3Aw@h:1080", proxy)

    def test_unsafe_package_urls_are_refused(self):
        cases = [
            (["--latestversion=../x"], "is not a version name"),
            (["--latestversion=1.4/0"], "is not a version name"),
            (["--latestversion=1.4.0", "--pkgfetchurl=https://pkg.test/latest.tar.gz"], "exactly one %s"),
            (["--latestversion=1.4.0", "--pkgfetchurl=https://pkg.test/%s/%n"], "exactly one %s"),
            (["--latestversion=1.4.0", "--pkgfetchurl=https://pkg.test/%s/%s"], "exactly one %s"),
            (["--latestversion=1.4.0", "--pkgfetchurl=https://pkg.test/%d%s"], "exactly one %s"),
        ]
        for opts, message in cases:
            for name in ("pkgfetch", "pkgfetchdigest"):
                with self.subTest(name=name, opts=opts):
                    rc, out, err = self.url(name, *opts)
                    self.assertEqual(1, rc, out)
                    self.assertEqual("", out)
                    self.assertIn(message, err)
        # the version rule does not touch other commands
        rc, _, err = self.url("health", "--latestversion=../x")
        self.assertEqual(0, rc, err)


if __name__ == "__main__":
    unittest.main(verbosity=2, argv=sys.argv[:1])
