#!/usr/bin/env python3
"""Generates opt_autogen.h and opt_autogen.cpp, the global options record, the
built-in option defaults, the record's fill table, the list tables and the
secret options, from the one description of the options.

usage: gen_opt_autogen.py OPTIONS DEPLOY_H_IN OUTDIR

DEPLOY_H_IN is the template of deploy.h: every ${NAME} in a default must be
one of the values it defines.
"""

import argparse
import os
import re
import sys

KINDS = ("int32", "int64", "text", "list")
INT_RANGE = {"int32": (-2**31, 2**31 - 1), "int64": (-2**63, 2**63 - 1)}
FIELD_KIND = {"int32": "OPT_FIELD_I32", "int64": "OPT_FIELD_I64", "text": "OPT_FIELD_STR", "list": "OPT_FIELD_ARR"}
FLAGS = ("preserved", "editable", "secret", "once")
NAME_RE = re.compile(r"[A-Za-z_]\w*$")
TOKEN_RE = re.compile(r'"((?:[^"\\]|\\.)*)"(?=\s|$)|(\S+)')
REF_RE = re.compile(r"\$\{(\w+)\}")


class GenError(Exception):
    pass


def fail(path, lineno, msg):
    raise GenError(f"{path}:{lineno}: {msg}")


def read_deploy_names(path):
    with open(path, encoding="utf-8") as f:
        return set(re.findall(r"^#define (\w+)", f.read(), re.M))


def split_default(text, deploy, path, n):
    """The default as parts: ("lit", text) and ("ref", NAME)."""
    parts, pos = [], 0
    for m in REF_RE.finditer(text):
        if m.group(1) not in deploy:
            fail(path, n, f"${{{m.group(1)}}} is not a value of the deployment")
        if m.start() > pos:
            parts.append(("lit", text[pos:m.start()]))
        parts.append(("ref", m.group(1)))
        pos = m.end()
    if "${" in text[pos:]:
        fail(path, n, "unclosed ${ in the default")
    if pos < len(text) or not parts:
        parts.append(("lit", text[pos:]))
    return parts


def read_options(path, deploy):
    opts = []
    names = {}
    fills = {}
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for n, raw in enumerate(lines, 1):
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        toks = []
        for m in TOKEN_RE.finditer(line):
            quoted = m.group(1) is not None
            toks.append((quoted, m.group(1) if quoted else m.group(2)))
        if "".join(t for q, t in toks if not q).count('"'):
            fail(path, n, "a quote outside a quoted default")
        if len(toks) < 5 or any(q for q, _ in toks[:-1]):
            fail(path, n, "expected 'NAME KIND WIDTH FILL [FLAGS...] DEFAULT'")
        (_, name), (_, kind), (_, width), (_, fill) = toks[:4]
        flagwords = [t for _, t in toks[4:-1]]
        dquoted, dtext = toks[-1]
        if not NAME_RE.match(name):
            fail(path, n, f"bad option name {name}")
        if name.lower() in names:
            fail(path, n, f"repeated name {name} (line {names[name.lower()]}; names are compared regardless of case)")
        names[name.lower()] = n
        if kind not in KINDS:
            fail(path, n, f"bad kind {kind} (one of {', '.join(KINDS)})")
        o = {"name": name, "kind": kind, "line": n, "width": None, "fill": None, "column": None}
        for w in flagwords:
            if w.startswith("column="):
                col = w[len("column="):]
                if o["column"] is not None or not NAME_RE.match(col):
                    fail(path, n, f"bad or repeated {w}")
                o["column"] = col
            elif w in FLAGS:
                if o.get(w):
                    fail(path, n, f"repeated flag {w}")
                o[w] = True
            else:
                fail(path, n, f"unknown flag {w}")
        # fill position and width: a record field has both (numbers no width)
        if fill != "-":
            if not fill.isdigit() or int(fill) < 1:
                fail(path, n, f"bad fill position {fill}")
            o["fill"] = int(fill)
            if o["fill"] in fills:
                fail(path, n, f"fill position {fill} repeated (line {fills[o['fill']]})")
            fills[o["fill"]] = n
        if kind in INT_RANGE:
            if width != "-":
                fail(path, n, f"an {kind} has no width")
        elif width != "-":
            if not width.isdigit() or int(width) < 2:
                fail(path, n, f"bad width {width}")
            if o["fill"] is None:
                fail(path, n, "a width without a fill position: the option has no field")
            o["width"] = int(width)
        elif o["fill"] is not None:
            fail(path, n, f"a {kind} field needs its width")
        # the default
        if not dquoted and dtext != "-":
            fail(path, n, f"the default {dtext} is neither quoted nor '-'")
        if kind == "list":
            if dquoted:
                fail(path, n, "a list has no default")
            if o["column"] is None:
                fail(path, n, "a list needs its column=")
            for w in ("preserved", "editable"):
                if o.get(w):
                    fail(path, n, f"{w} is a flag of a default, and a list has none")
        else:
            if not dquoted:
                fail(path, n, "every option but a list needs a default")
            if o["column"] is not None:
                fail(path, n, "only a list has a column=")
            value = re.sub(r"\\(.)", r"\1", dtext)
            o["default"] = split_default(value, deploy, path, n)
            if kind in INT_RANGE:
                lo, hi = INT_RANGE[kind]
                if not re.fullmatch(r"-?\d+", value) or not lo <= int(value) <= hi:
                    fail(path, n, f"default \"{value}\" is not an {kind} number")
            elif o["width"] is not None:
                fixed = sum(len(t.encode("utf-8")) for k, t in o["default"] if k == "lit")
                if fixed + 1 > o["width"]:
                    fail(path, n, f"default \"{value}\" does not fit width {o['width']}")
        if o.get("once") and (kind != "text" or o["fill"] is None):
            fail(path, n, "only a text field can be filled once")
        opts.append(o)
    if not any(o["fill"] is not None for o in opts):
        raise GenError(f"{path}: no record fields")
    return opts


# ---- output -------------------------------------------------------------------

def c_str(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def c_default(parts):
    return " ".join(c_str(t) if k == "lit" else t for k, t in parts)


def field_decl(o):
    if o["kind"] == "int32":
        return f"int32_t {o['name']};"
    if o["kind"] == "int64":
        return f"int64_t {o['name']};"
    return f"char {o['name']}[{o['width']}];"


def gen_header(opts):
    o = ["// Generated by engine/gen/gen_opt_autogen.py from engine/gen/options.txt. Do not edit.",
         "#pragma once\n", "#include <cstdint>\n",
         "// One field per option, named as the option, in the description's order.",
         "struct global_options_t {"]
    o += [f"  {field_decl(x)}" for x in opts if x["fill"] is not None]
    o.append("};")
    return "\n".join(o) + "\n"


def gen_source(opts):
    o = ["// Generated by engine/gen/gen_opt_autogen.py from engine/gen/options.txt. Do not edit.",
         "#include <cstddef>\n", '#include "deploy.h"', '#include "config/opt.h"\n',
         "// name, default, preserved, editable",
         "const opt_default_t OPT_DEFAULTS[] = {"]
    for x in opts:
        if x["kind"] != "list":
            o.append(f"    {{{c_str(x['name'])}, {c_default(x['default'])}, "
                     f"{int(bool(x.get('preserved')))}, {int(bool(x.get('editable')))}}},")
    o.append("    {nullptr, nullptr, 0, 0},\n};\n")
    # A deployment value is known only when deploy.h is configured.
    for x in opts:
        if x["width"] is not None and x["kind"] == "text" and any(k == "ref" for k, _ in x["default"]):
            o.append(f"static_assert(sizeof({c_default(x['default'])}) <= {x['width']}, "
                     f"{c_str('the default of ' + x['name'] + ' does not fit its field')});")
    o.append("")
    o.append("#define OPT_F(name, kind, once) \\")
    o.append("  { #name, kind, offsetof(global_options_t, name), "
             "static_cast<int32_t>(sizeof(global_options_t::name)), once }\n")
    o.append("const opt_field_t OPT_FIELDS[] = {")
    for x in sorted((x for x in opts if x["fill"] is not None), key=lambda x: x["fill"]):
        o.append(f"    OPT_F({x['name']}, {FIELD_KIND[x['kind']]}, {int(bool(x.get('once')))}),")
    o.append("    {nullptr, OPT_FIELD_I32, 0, 0, 0},\n};\n")
    o.append("const opt_list_table_t OPT_LIST_TABLES[] = {")
    for x in opts:
        if x["kind"] == "list":
            o.append(f"    {{{c_str(x['name'])}, {c_str(x['column'])}}},")
    o.append("    {nullptr, nullptr},\n};\n")
    o.append("const char *const OPT_SECRETS[] = {")
    o += [f"    {c_str(x['name'])}," for x in opts if x.get("secret")]
    o.append("    nullptr,\n};")
    return "\n".join(o) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("options")
    ap.add_argument("deploy")
    ap.add_argument("outdir")
    a = ap.parse_args()
    try:
        opts = read_options(a.options, read_deploy_names(a.deploy))
    except (GenError, OSError) as e:
        print(f"gen_opt_autogen: {e}", file=sys.stderr)
        return 1
    os.makedirs(a.outdir, exist_ok=True)
    write_if_changed(os.path.join(a.outdir, "opt_autogen.h"), gen_header(opts))
    write_if_changed(os.path.join(a.outdir, "opt_autogen.cpp"), gen_source(opts))
    return 0


if __name__ == "__main__":
    sys.exit(main())
