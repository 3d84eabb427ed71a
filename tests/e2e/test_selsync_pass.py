"""Selective sync over sync passes: a folder the exclude list names stays
away from the second device, and once the list lets it go the next pass
brings it."""
import os
import unittest

from harness import E2ECase


class SelsyncPass(E2ECase):
    def test_a_folder_taken_out_of_the_exclude_list_comes_back(self):
        a, b = self.pair()
        a.write("Docs/a.txt", b"left out, then back")
        a.write("Keep/b.txt", b"always")
        a.sync_pass()

        # The control panel's form of the path.
        self.assertEqual("result=0\n", b.run("gui-selsync", "save", "Docs/").stdout)
        b.sync_pass()
        self.assertEqual(b"always", b.read("Keep/b.txt"))
        self.assertFalse(os.path.exists(b.path("Docs")))

        self.assertEqual("result=0\n", b.run("gui-selsync", "save").stdout)
        self.assertIn("'Docs/' has been removed, id ", b.log())
        b.sync_pass()
        self.assertEqual(b"left out, then back", b.read("Docs/a.txt"))


if __name__ == "__main__":
    unittest.main()
