"""The move of the sync folder onto a volume too small for it, the copy
error accepted ("Ignore"), then the real worker on the new folder: what did
not arrive or arrived cut short comes down again from the service, and
nothing at the service is deleted or replaced, as a second device sees.

The small volume is a tmpfs (few inodes, few bytes) that only a private
mount namespace sees: a holder process keeps the namespace, and the move
(zelvo-probe gui-move, the facade call the control panel makes) and the
worker run inside it through nsenter. Needs root."""
import hashlib
import os
import shutil
import signal
import subprocess
import unittest
from unittest import mock

import harness
from harness import PROBE, E2ECase, sha1_file

FILES = {
    "a.txt": b"alpha " * 200,
    "b.txt": b"bravo " * 300,
    "c.txt": b"charlie " * 100,
    "big.bin": os.urandom(300 * 1024),
    "sub/d.txt": b"delta " * 150,
    "sub/e.bin": os.urandom(40 * 1024),
}


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("nsenter"),
                     "a private tmpfs needs root, unshare and nsenter")
class MoveRestore(E2ECase):
    def namespace(self, mnt, options):
        """A process holding a private mount namespace with a tmpfs on mnt;
        its id. Ended by its id when the test ends."""
        holder = subprocess.Popen(
            ["unshare", "--propagation", "private", "-m", "sh", "-c",
             'mount -t tmpfs -o "$1" zelvotest "$0" && echo mounted && exec sleep 900', mnt, options],
            stdout=subprocess.PIPE, text=True)

        def end():
            holder.send_signal(signal.SIGKILL)
            holder.wait()
            holder.stdout.close()
        self.addCleanup(end)
        self.assertEqual("mounted", holder.stdout.readline().strip())
        return holder.pid

    def inside(self, pid, client, *argv, env=None):
        """argv run in the namespace with the client's environment."""
        r = subprocess.run(["nsenter", "-t", str(pid), "-m", "--"] + list(argv), env=env or client.env,
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(0, r.returncode, r.stdout + r.stderr + client.log()[-3000:])
        return r.stdout

    def files(self, root):
        """{relative path: sha1} of the test's files below root (those there)."""
        return {rel: sha1_file(os.path.join(root, rel)) for rel in FILES
                if os.path.isfile(os.path.join(root, rel))}

    def test_ignored_copy_error_deletes_nothing_at_the_service(self):
        a, b = self.pair()
        a.run("opt-set", "defaultfoldername", "Zelvo")
        for rel, data in FILES.items():
            a.write(rel, data)
        a.sync_pass()
        want = {rel: hashlib.sha1(data).hexdigest() for rel, data in FILES.items()}
        before = {i["sync_id"]: i for i in self.service_items()}
        self.assertEqual({rel: len(data) for rel, data in FILES.items()},
                         {k: v for k, v in self.service_tree().items() if k in FILES})

        # Room for a few entries and bytes only: the copy fails part way.
        mnt = os.path.join(self.home, "mnt")
        os.makedirs(mnt)
        pid = self.namespace(mnt, "size=64k,nr_inodes=8")
        seen = "/proc/%d/root%s" % (pid, os.path.join(mnt, "Zelvo"))
        # A stand-in `gio`, so that no session metadata is touched.
        bindir = os.path.join(self.home, "bin")
        os.makedirs(bindir)
        with open(os.path.join(bindir, "gio"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(bindir, "gio"), 0o755)
        env = dict(a.env, PATH=bindir + os.pathsep + a.env.get("PATH", os.environ["PATH"]))
        out = self.inside(pid, a, PROBE, "gui-move", mnt, "--accept-errors", env=env).strip()
        self.assertTrue(out.startswith("result=0 error=Command: cp -a -v -- "), out)
        self.assertRegex(out, r"\\nError: \d+$")
        self.assertEqual(os.path.join(mnt, "Zelvo"), a.run("opt-get", "sharedfolder").stdout.strip())
        self.assertEqual(want, self.files(a.sync + " (old)"))
        # Part way: some files did not arrive; those there are complete.
        arrived = self.files(seen)
        self.assertLess(len(arrived), len(FILES), arrived)
        self.assertEqual({rel: want[rel] for rel in arrived}, arrived)

        # The user makes room (the worker wants 100 MB free for a download);
        # the worker runs on the new folder.
        self.inside(pid, a, "mount", "-o", "remount,size=512m,nr_inodes=10000", mnt, env=dict(os.environ))
        wrapper = os.path.join(bindir, "worker-inside")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\nexec nsenter -t %d -m -- "%s" "$@"\n' % (pid, harness.WORKER))
        os.chmod(wrapper, 0o755)
        with mock.patch.object(harness, "WORKER", wrapper):
            w = self.worker(a)
        self.wait_converged([w], 300, check=lambda: self.files(seen) == want)

        # Nothing at the service was deleted or replaced: the same items,
        # active, with the same version and content.
        after = {i["sync_id"]: i for i in self.service_items()}
        for sid, item in before.items():
            self.assertIn(sid, after)
            self.assertEqual((item["active"], item["hist_id"], item["blob_id"]),
                             (after[sid]["active"], after[sid]["hist_id"], after[sid]["blob_id"]), item["name"])
        self.assertEqual({rel: len(data) for rel, data in FILES.items()},
                         {k: v for k, v in self.service_tree().items() if k in FILES})
        self.assertNotIn("-CONFLICT-", "".join(self.service_tree()))
        # A second device gets every file with its original content.
        b.sync_pass()
        self.assertEqual(want, self.files(b.sync))


if __name__ == "__main__":
    unittest.main()
