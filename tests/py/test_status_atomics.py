"""No atomic builtin of the compiler or of APR is used directly on an 8-byte
field of the shared status block. The block is packed to 4 bytes, so such a
field may straddle a cache line: a locked operation there takes a bus lock,
and even a plain 8-byte access is not single-copy atomic. Those fields go
through the block's helpers (tasks_stamp_load/store, TASKS_LOAD/STORE), which
split unaligned values into aligned halves; 4-byte fields (the alarms) may
use APR's 32-bit atomics."""
import os
import re
import unittest

SRC = os.environ.get("ZELVO_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
HEADER = os.path.join(SRC, "engine", "status", "status.h")
# The shipped code; the helpers themselves live in HEADER and work on halves.
ROOTS = ("engine", "worker", "platform")
SIZES = {"int64_t": 8, "uint64_t": 8, "double": 8, "int32_t": 4, "uint32_t": 4, "char": 1}
CALL = re.compile(r"\b(__atomic_\w+|__sync_\w+|apr_atomic_\w+)\s*\(")


def block_fields(text):
    """{field name: set of sizes} of the records inside the packed section
    (arrays count by their element)."""
    packed = text[text.index("#pragma pack(push, 4)"):text.index("#pragma pack(pop)")]
    fields = {}
    for body in re.findall(r"struct \w+ \{(.*?)\};", packed, re.S):
        for typ, name in re.findall(r"^\s*(\w+)\s+(\w+)(?:\[[^\]]*\])?;", body, re.M):
            if typ in SIZES:
                fields.setdefault(name, set()).add(SIZES[typ])
    return fields


def first_argument(text, start):
    """The first argument of the call whose '(' is at start."""
    depth, i = 0, start
    while i < len(text):
        c = text[i]
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
        elif c == "," and depth == 1:
            return text[start + 1:i]
        i += 1
    return text[start + 1:]


def violations(text, fields, where="snippet"):
    """Lines "where:line: call(arg)" of atomics on 8-byte block fields."""
    found = []
    for m in CALL.finditer(text):
        arg = first_argument(text, m.end() - 1).strip()
        members = re.findall(r"(?:->|\.)\s*(\w+)", arg)
        if members and max(fields.get(members[-1], {0})) > 4:
            line = text.count("\n", 0, m.start()) + 1
            found.append(f"{where}:{line}: {m.group(1)}({arg}, ...)")
    return found


class StatusAtomics(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(HEADER) as f:
            cls.fields = block_fields(f.read())

    def test_checker_tells_the_cases_apart(self):
        # The fields the rule is about are found in the header at all.
        self.assertEqual({8}, self.fields["stamp"])
        self.assertEqual({8}, self.fields["lasthistid"])
        self.assertEqual({4}, self.fields["upalarm"])
        cases = [
            ("__atomic_exchange_n(&e->stamp, 0, __ATOMIC_ACQ_REL);", True),
            ("__atomic_store_n(&entries[i].stamp, now, __ATOMIC_RELEASE);", True),
            ("x = __atomic_load_n(&iv->taskstatus->lasthistid, __ATOMIC_RELAXED);", True),
            ("__atomic_fetch_add(&st->uploads[p->slot].bytesdone, n, __ATOMIC_RELAXED);", True),
            ("__sync_fetch_and_add(&SHM_STATUS->vaulttotals.filerem, 1);", True),
            ("__atomic_store(&(st->uptotals.bps), &v, __ATOMIC_RELAXED);", True),
            ("apr_atomic_inc32(&st->upalarm);", False),
            ("__atomic_store_n(&half[0], lo, __ATOMIC_RELEASE);", False),
            ("__atomic_add_fetch(&tasks->process_dirty_wakeups, 1, __ATOMIC_SEQ_CST);", False),
            ("tasks_stamp_store(&e->stamp, 0);", False),
        ]
        for code, bad in cases:
            with self.subTest(code=code):
                self.assertEqual(bad, bool(violations(code, self.fields)))

    def test_no_direct_atomics_on_wide_fields(self):
        found = []
        for root in ROOTS:
            for dirpath, _, names in os.walk(os.path.join(SRC, root)):
                for name in names:
                    path = os.path.join(dirpath, name)
                    if not name.endswith((".cpp", ".h")) or os.path.samefile(path, HEADER):
                        continue
                    with open(path, errors="replace") as f:
                        found += violations(f.read(), self.fields, os.path.relpath(path, SRC))
        self.assertEqual([], found, "use tasks_stamp_load/tasks_stamp_store or TASKS_LOAD/TASKS_STORE:\n"
                         + "\n".join(found))


if __name__ == "__main__":
    unittest.main()
