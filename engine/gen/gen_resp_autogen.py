#!/usr/bin/env python3
"""Generates the reader of one service reply, <name>_resp.h and <name>_resp.cpp,
from its description resp_<name>.txt.

usage: gen_resp_autogen.py DESCRIPTION OUTDIR

A description holds records; the first one is the reply itself and must be
named <name>_resp_t. Lines:

  record TYPE                       starts a record
  FIELD KIND [FLAG...]              one field, in reading order

KIND is int, int64, string, array:TYPE or record:TYPE (a record of the same
description). FLAG is "optional" (the member may be missing), "digits" (a
number may arrive as a text of decimal digits) or a condition that the field
is read only under, on a field read before it:

  if:FIELD          FIELD (int) is not 0
  if:FIELD=WORD     FIELD (string) equals WORD, without regard to case
  if:FIELD=WORD|WORD...
                    FIELD equals one of the words
  if:FIELD=WORD|-   the same, or FIELD is missing ("-" last)

"#" starts a comment line. Every member is looked up without regard to case
(the first match in document order); strings point into the JSON tree.
"""

import argparse
import os
import re
import sys

SCALARS = {"int": ("int", "init_int"), "int64": ("apr_int64_t", "init_apr_int64_t"),
           "string": ("const char *", "init_string")}
NAME_RE = re.compile(r"[A-Za-z_]\w*$")
COND_RE = re.compile(r"if:([A-Za-z_]\w*)(?:=([A-Za-z0-9_.-]+(?:\|[A-Za-z0-9_.]+)*)(\|-)?)?$")


class GenError(Exception):
    pass


def fail(path, lineno, msg):
    raise GenError(f"{path}:{lineno}: {msg}")


class Field:
    def __init__(self, name, kind, ref, optional, digits, cond, lineno):
        self.name, self.kind, self.ref = name, kind, ref
        self.optional, self.digits, self.cond, self.lineno = optional, digits, cond, lineno


def read_description(path):
    """[(record type, [Field], lineno)] in the order of the file."""
    records = []
    with open(path, encoding="utf-8") as f:
        for n, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            words = line.split()
            if words[0] == "record":
                if len(words) != 2 or not NAME_RE.match(words[1]) or not words[1].endswith("_t"):
                    fail(path, n, "expected 'record TYPE_t'")
                if any(r[0] == words[1] for r in records):
                    fail(path, n, f"repeated record {words[1]}")
                records.append((words[1], [], n))
                continue
            if not records:
                fail(path, n, "a field before the first record")
            if len(words) < 2:
                fail(path, n, "expected 'FIELD KIND [FLAG...]'")
            name, kindword = words[0], words[1]
            if not NAME_RE.match(name) or name.startswith("_num_"):
                fail(path, n, f"bad field name {name}")
            fields = records[-1][1]
            if any(f.name == name for f in fields):
                fail(path, n, f"repeated field {name}")
            kind, _, ref = kindword.partition(":")
            if kind in SCALARS and not ref:
                pass
            elif kind in ("array", "record") and NAME_RE.match(ref):
                pass
            else:
                fail(path, n, f"unknown type {kindword}")
            optional = digits = False
            cond = None
            for flag in words[2:]:
                m = COND_RE.match(flag)
                if flag == "optional":
                    optional = True
                elif flag == "digits":
                    if kind not in ("int", "int64"):
                        fail(path, n, "only a number takes digits")
                    digits = True
                elif m:
                    if cond:
                        fail(path, n, "a second condition")
                    on = next((f for f in fields if f.name == m.group(1)), None)
                    if not on:
                        fail(path, n, f"condition on {m.group(1)}, which is not a field read before")
                    want = "string" if m.group(2) else "int"
                    if on.kind != want:
                        fail(path, n, f"condition on {m.group(1)} needs an {want} field")
                    alts = m.group(2).split("|") if m.group(2) else None
                    cond = (m.group(1), alts, bool(m.group(3)))
                else:
                    fail(path, n, f"unknown flag {flag}")
            if kind == "record" and optional:
                fail(path, n, "an embedded record cannot be optional")
            fields.append(Field(name, kind, ref, optional, digits, cond, n))
    if not records:
        fail(path, 1, "no record")
    known = {r[0] for r in records}
    for rtype, fields, _ in records:
        for f in fields:
            if f.ref and f.ref not in known:
                fail(path, f.lineno, f"unknown record {f.ref}")
    return records


def order_records(records, path):
    """Records in an order where every embedded record comes first."""
    byname = {r[0]: r for r in records}
    out, state = [], {}

    def visit(name, lineno):
        if state.get(name) == "done":
            return
        if state.get(name) == "busy":
            fail(path, lineno, f"record {name} contains itself")
        state[name] = "busy"
        for f in byname[name][1]:
            if f.ref:
                visit(f.ref, f.lineno)
        state[name] = "done"
        out.append(byname[name])

    for r in records:
        visit(r[0], r[2])
    return out


def cond_expr(cond):
    name, words, or_missing = cond
    if words is None:
        return f"record->{name} != 0"
    test = " || ".join(f'strcasecmp(record->{name}, "{w}") == 0' for w in words)
    if len(words) > 1:
        test = f"({test})"
    if or_missing:
        return f"(!record->{name} || {test})"
    return f"(record->{name} && {test})"


def field_code(f):
    member = f'cJSON_GetObjectItem(node, "{f.name}")'
    opt = 1 if f.optional else 0
    if f.kind in SCALARS:
        fn = SCALARS[f.kind][1]
        return [f"CHECK_RC({fn}(&record->{f.name}, {member}, {opt}, {1 if f.digits else 0}, pool));"]
    if f.kind == "record":
        return [f"CHECK_RC(init_{f.ref}(&record->{f.name}, {member}, 0, 0, pool));"]
    return [
        "{",
        f"  const cJSON *array = {member};",
        f"  CHECK_RC(init_arraysize(&record->_num_{f.name}, array, {opt}));",
        f"  if (record->_num_{f.name} > 0) {{",
        f"    CHECK_PTR(record->{f.name} = static_cast<{f.ref} *>(",
        f"                  apr_pcalloc(pool, sizeof({f.ref}) * static_cast<size_t>(record->_num_{f.name}))));",
        "    // by the sibling links: indexing each child would walk the list again",
        "    const cJSON *child = array->child;",
        f"    for (int32_t i = 0; i < record->_num_{f.name}; i++, child = child->next)",
        f"      CHECK_RC(init_{f.ref}(&record->{f.name}[i], child, 0, 0, pool));",
        "  }",
        "}",
    ]


def generate(path, outdir):
    base = os.path.basename(path)
    m = re.match(r"resp_(\w+)\.txt$", base)
    if not m:
        raise GenError(f"{path}:1: a description is named resp_NAME.txt")
    name = m.group(1)
    records = read_description(path)
    if records[0][0] != f"{name}_resp_t":
        fail(path, records[0][2], f"the first record must be {name}_resp_t")
    ordered = order_records(records, path)
    guard = f"generated from engine/gen/{base} by gen_resp_autogen.py; do not edit"

    h = [f"// {guard}", "#pragma once", "", "#include <apr_pools.h>", "#include <cjson/cJSON.h>",
         "#include <cstdint>", "", '#include "base/jsonutil.h"', ""]
    for rtype, fields, _ in ordered:
        h.append(f"struct {rtype} {{")
        for f in fields:
            if f.kind in SCALARS:
                ctype = SCALARS[f.kind][0]
                sep = "" if ctype.endswith("*") else " "
                h.append(f"  {ctype}{sep}{f.name};")
            elif f.kind == "record":
                h.append(f"  {f.ref} {f.name};")
            else:
                h.append(f"  int32_t _num_{f.name};")
                h.append(f"  {f.ref} *{f.name};")
        h.append("};")
        h.append("")
    for rtype, _, _ in ordered:
        h.append(f"int init_{rtype}({rtype} *record, const cJSON *node, int optional, int reserved, apr_pool_t *pool);")
    h.append("")
    h.append("// Allocates the zeroed reply record from the pool and reads it from root.")
    h.append("// The record's strings point into the tree: keep the tree until done.")
    h.append(f"int create_{name}_resp({name}_resp_t **out, const cJSON *root, apr_pool_t *pool);")

    c = [f"// {guard}", f'#include "{name}_resp.h"', "", "#include <apr_strings.h>", "", "#include <cstring>",
         "#include <strings.h>", "", '#include "base/log.h"', ""]
    for rtype, fields, _ in ordered:
        c.append(f"int init_{rtype}({rtype} *record, const cJSON *node, int optional, int, apr_pool_t *pool) {{")
        c.append("  int rv = 1;")
        c.append("  if (!node) {")
        c.append("    if (optional) return 0;")
        c.append(f'    LOG("node %s is empty and it\'s not optional", "{rtype}");')
        c.append("    return 1;")
        c.append("  }")
        c.append("  CHECK_RC(verify(node, cJSON_Object, 0, 0));")
        for f in fields:
            code = field_code(f)
            if f.cond:
                c.append(f"  if ({cond_expr(f.cond)}) {{")
                c.extend("    " + x for x in code)
                c.append("  }")
            else:
                c.extend("  " + x for x in code)
        c.append("  rv = 0;")
        c.append("exit:")
        c.append("  return rv;")
        c.append("}")
        c.append("")
    c.append(f"int create_{name}_resp({name}_resp_t **out, const cJSON *root, apr_pool_t *pool) {{")
    c.append("  int rv = 1;")
    c.append(f"  CHECK_PTR(*out = static_cast<{name}_resp_t *>(apr_pcalloc(pool, sizeof({name}_resp_t))));")
    c.append(f"  CHECK_RC(init_{name}_resp_t(*out, root, 0, 0, pool));")
    c.append("  rv = 0;")
    c.append("exit:")
    c.append("  return rv;")
    c.append("}")

    for fname, lines in ((f"{name}_resp.h", h), (f"{name}_resp.cpp", c)):
        text = "\n".join(lines) + "\n"
        target = os.path.join(outdir, fname)
        with open(target + ".tmp", "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(target + ".tmp", target)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("description")
    ap.add_argument("outdir")
    a = ap.parse_args()
    try:
        os.makedirs(a.outdir, exist_ok=True)
        generate(a.description, a.outdir)
    except GenError as e:
        print(f"gen_resp_autogen: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
