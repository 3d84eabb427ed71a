#!/usr/bin/env python3
"""Generates state_autogen.h and state_autogen.cpp, the statement layer of
state.db, from the statement catalogue and the fields of state_info_t.

usage: gen_state_autogen.py STATEMENTS STATE_INFO OUTDIR [--schema STATE_SQL]

With --schema, every statement is prepared against a database built from
that schema, and the declared result columns of every read are compared with
the columns SQLite reports, so a catalogue entry cannot drift from the tables.
"""

import argparse
import os
import re
import sqlite3
import sys

TEXT_COLUMNS = {"label", "digest", "cachekey", "datakey", "sharekey", "password"}
KINDS = {"read": "STATE_KIND_READ", "write": "STATE_KIND_WRITE", "plain": "STATE_KIND_PLAIN"}
PARAM_RE = re.compile(r":(\w+?)__(int64|text)\b")


class GenError(Exception):
    pass


def fail(path, lineno, msg):
    raise GenError(f"{path}:{lineno}: {msg}")


# ---- state_info.txt -----------------------------------------------------------

def read_state_info(path):
    fields, codes = [], []
    bits = set()
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            w = line.split()
            if w[0] == "field" and len(w) in (4, 5):
                name, ctype, bit = w[1], w[2], int(w[3])
                if ctype not in ("int64", "int32", "text"):
                    fail(path, n, f"bad type {ctype}")
                if bit in bits or not 0 <= bit < 64:
                    fail(path, n, f"bad or repeated flag bit {bit}")
                if len(w) == 5 and w[4] != "secret":
                    fail(path, n, f"unknown attribute {w[4]}")
                bits.add(bit)
                fields.append({"name": name, "type": ctype, "bit": bit, "secret": len(w) == 5})
            elif w[0] == "code" and len(w) == 3:
                codes.append((w[1], w[2]))
            else:
                fail(path, n, "expected 'field NAME TYPE BIT [secret]' or 'code NAME VALUE'")
    return fields, codes


# ---- statements.txt -----------------------------------------------------------

def expand_columns(words, lists, path, lineno):
    cols = []
    for w in words:
        if w.startswith("@"):
            if w[1:] not in lists:
                fail(path, lineno, f"unknown column list {w}")
            cols.extend(lists[w[1:]])
        else:
            cols.append(w)
    return cols


def read_statements(path, lists=None):
    """Reads one description file; lists carries the column lists defined by
    the files read before it."""
    lists = {} if lists is None else lists
    stmts = []
    cur = None      # the entry being read
    target = None   # "sql", "cols" or a column list name, for continuation lines
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for n, raw in enumerate(lines, 1):
        if not raw.strip():
            target = None if target != "sql" else target
            continue
        indented = raw[0] in " \t"
        line = raw.strip()
        if not indented:
            target = None
            cur = None
            if line.startswith("#"):
                continue
            m = re.match(r"columns (\w+):(.*)$", line)
            if m:
                lists[m.group(1)] = expand_columns(m.group(2).split(), lists, path, n)
                target = ("list", m.group(1))
                continue
            m = re.match(r"(\d+) (\w+) (read|write|plain)$", line)
            if not m:
                fail(path, n, "expected 'ID NAME KIND', 'columns NAME: ...' or a comment")
            cur = {"id": int(m.group(1)), "name": m.group(2), "kind": m.group(3), "sql": [], "cols": None,
                   "comment": [], "line": n}
            stmts.append(cur)
            target = "sql"
            continue
        # an indented line continues a column list or belongs to the entry
        if isinstance(target, tuple):
            lists[target[1]].extend(expand_columns(line.split(), lists, path, n))
            continue
        if cur is None:
            fail(path, n, "indented line outside an entry")
        if line.startswith("#"):
            cur["comment"].append(line[1:].strip())
        elif line.startswith("=>"):
            cur["cols"] = (cur["cols"] or []) + expand_columns(line[2:].split(), lists, path, n)
            target = "cols"
        elif target == "cols":
            cur["cols"].extend(expand_columns(line.split(), lists, path, n))
        else:
            cur["sql"].append(line)
    return stmts


def check_and_complete(stmts, fields, path):
    byname = {f["name"]: f for f in fields}
    names = set()
    last_id = 99
    for s in stmts:
        n = s["line"]
        if s["id"] <= last_id:
            fail(s.get("file", path), n, f"query id {s['id']} repeated or out of order (after {last_id})")
        last_id = s["id"]
        if s["id"] >= 500:
            fail(path, n, "query ids must stay below the 500 cache slots")
        if s["name"] in names:
            fail(path, n, f"repeated name {s['name']}")
        names.add(s["name"])
        s["sqltext"] = " ".join(" ".join(s["sql"]).split())
        if not s["sqltext"]:
            fail(path, n, "no SQL")
        params = []
        for m in PARAM_RE.finditer(s["sqltext"]):
            field, ptype = m.group(1), m.group(2)
            if field not in byname:
                fail(path, n, f"parameter :{field}__{ptype} names no state_info_t field")
            ftype = byname[field]["type"]
            if (ptype == "text") != (ftype == "text"):
                fail(path, n, f"parameter :{field}__{ptype} does not match the field's type {ftype}")
            if field not in [p["field"] for p in params]:
                params.append({"field": field, "type": ptype, "name": m.group(0), "secret": byname[field]["secret"]})
        s["params"] = params
        kind = s["kind"]
        if kind == "read" and not s["cols"]:
            fail(path, n, "a read needs its result columns (=>)")
        if kind != "read" and s["cols"]:
            fail(path, n, "only reads have result columns")
        if kind == "write" and not params:
            fail(path, n, "a write has parameters (else it is plain)")
        if kind == "plain" and params:
            fail(path, n, "a plain statement has no parameters")
        if kind == "read":
            cols = []
            for c in s["cols"]:
                cname, _, ctype = c.partition(":")
                if not ctype:
                    ctype = "text" if cname in TEXT_COLUMNS else "int"
                if ctype not in ("int", "text"):
                    fail(path, n, f"bad column type in {c}")
                cols.append((cname, ctype))
            # One record field per distinct name, in order of first appearance.
            rec = {}
            for cname, ctype in cols:
                if cname in rec and rec[cname] != ctype:
                    fail(path, n, f"column {cname} repeats with another type")
                rec.setdefault(cname, ctype)
            for cname, ctype in rec.items():
                if cname in byname and (ctype == "text") != (byname[cname]["type"] == "text"):
                    fail(path, n, f"column {cname} does not match the state_info_t field's type")
            s["columns"] = cols
            s["record"] = list(rec.items())
            s["copyname"] = s["name"][len("select_"):] if s["name"].startswith("select_") else s["name"]
        s["const"] = f"STATE_{s['name'].upper()}_QUERY"


def check_schema(stmts, schema_path):
    db = sqlite3.connect(":memory:")
    with open(schema_path, encoding="utf-8") as f:
        db.executescript(f.read())
    errors = []
    for s in stmts:
        args = {p["name"][1:]: (0 if p["type"] == "int64" else None) for p in s["params"]}
        # A parameter outside the field convention is bound by its caller
        # (a list handed in as text); NULL here.
        for name in re.findall(r"(?<![\w:]):([A-Za-z_]\w*)", s["sqltext"]):
            args.setdefault(name, None)
        try:
            if s["kind"] == "read":
                cur = db.execute(s["sqltext"], args)
                # A view names the later of two equal columns "name:1"; the
                # row record merges them by name like any repeated column.
                got = [re.sub(r":\d+$", "", d[0]) for d in cur.description]
                want = [c for c, _ in s["columns"]]
                if got != want:
                    errors.append(f"{s['id']} {s['name']}: declared columns {want}\n  but the schema gives {got}")
                cur.close()
            elif s["sqltext"].upper().startswith("CREATE TEMP "):
                # A connection's own table or trigger: made here as well, so
                # that the statements after it are checked against it.
                db.execute(s["sqltext"], args)
            elif s["sqltext"].split()[0].upper() not in ("BEGIN", "COMMIT", "ROLLBACK", "VACUUM"):
                db.execute("EXPLAIN " + s["sqltext"], args).fetchall()
        except sqlite3.Error as e:
            errors.append(f"{s['id']} {s['name']}: {e}")
    if errors:
        raise GenError("statements disagree with " + schema_path + ":\n" + "\n".join(errors))


# ---- output -------------------------------------------------------------------

def c_str(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def ctype_of_field(f):
    return {"int64": "int64_t", "int32": "int32_t", "text": "const char *"}[f["type"]]


def param_decl(p):
    return f"int64_t {p['field']}" if p["type"] == "int64" else f"const char *{p['field']}"


def gen_header(stmts, fields, codes):
    o = []
    o.append("// Generated by engine/gen/gen_state_autogen.py from engine/gen/statements.txt and")
    o.append("// engine/gen/state_info.txt. Do not edit.")
    o.append("#pragma once\n")
    o.append("#include <apr_pools.h>\n#include <apr_tables.h>\n#include <sqlite3.h>\n\n#include <cstddef>\n#include <cstdint>\n")
    o.append('#include "state/state_stmt.h"\n')
    o.append("// The state row record: a row of any table or view of state.db. Bit n of")
    o.append("// setflags is set exactly when the field with flag bit n has been filled.")
    o.append("struct state_info_t {\n  uint64_t setflags;")
    for f in fields:
        o.append(f"  {ctype_of_field(f)}{'' if f['type'] == 'text' else ' '}{f['name']};")
    o.append("};\n")
    o.append("enum state_info_bit_t {")
    for f in fields:
        o.append(f"  SI_BIT_{f['name']} = {f['bit']},")
    o.append("};\n")
    o.append("#define SI_MASK(field) (UINT64_C(1) << SI_BIT_##field)")
    o.append("#define SI_VALID(r, field) (((r)->setflags & SI_MASK(field)) != 0)")
    o.append("// The field's value; an unset field is reported (and its value used all the same).")
    o.append("#define SI_GET(r, field) \\")
    o.append("  ((SI_VALID(r, field) ? 0 : state_warn_re_unset_field(__FILE__, __LINE__, #field)), (r)->field)")
    o.append("#define SI_SET(r, field, value) ((r)->field = (value), (r)->setflags |= SI_MASK(field))\n")
    o.append("// The fields of state_info_t as data, in declaration order, for code that")
    o.append("// reads or prints a record field by field. A secret field (a key or a")
    o.append("// password) is never shown in clear: printers show only whether it is set.")
    o.append("enum state_info_kind_t { STATE_INFO_INT64, STATE_INFO_INT32, STATE_INFO_TEXT };")
    o.append("struct state_info_field_t {\n  const char *name;\n  int bit;\n  state_info_kind_t kind;"
             "\n  size_t offset;\n  int secret;\n};")
    o.append("extern const state_info_field_t STATE_INFO_FIELDS[];")
    o.append("extern const int STATE_INFO_FIELD_COUNT;")
    o.append("// The field of that name, or null.")
    o.append("const state_info_field_t *state_info_field(const char *name);\n")
    o.append("// Value codes of state_info_t fields.")
    for name, value in codes:
        o.append(f"#define {name} {value if not value.startswith('-') else '(' + value + ')'}")
    o.append("")
    o.append("struct state_autogen_entry_t {\n  int id;\n  const char *name;\n  const char *constname;\n  int kind;"
             "\n  const char *sql;\n  int nparams;\n  const char *const *params;\n};")
    o.append("extern const state_autogen_entry_t STATE_AUTOGEN_CATALOGUE[];")
    o.append("extern const int STATE_AUTOGEN_CATALOGUE_SIZE;")
    o.append("// The catalogue entry of a query id, or null.")
    o.append("const state_autogen_entry_t *state_autogen_entry(int qid);\n")
    o.append(f"#define STATE_AUTOGEN_FIRST_QUERY {stmts[0]['id']}")
    o.append(f"#define STATE_AUTOGEN_LAST_QUERY {stmts[-1]['id']}\n")
    for s in stmts:
        nm = s["name"]
        o.append(f"// ---- {s['id']} {nm} ({s['kind']})")
        for c in s["comment"]:
            o.append(f"// {c}")
        o.append(f"#define {s['const']} {s['id']}")
        pdecl = "".join(", " + param_decl(p) for p in s["params"])
        o.append(f"int state_{nm}_init(sqlite3_stmt **stmt, sqlite3 *db, sqlite3_stmt **stmtcache{pdecl});")
        if s["kind"] == "read":
            o.append(f"struct state_{nm}_resp_t {{")
            for cname, ctype in s["record"]:
                o.append(f"  {'int64_t ' if ctype == 'int' else 'const char *'}{cname};")
            o.append("};")
            r = f"state_{nm}_resp_t"
            o.append(f"int state_{nm}_step({r} *resp, int *found, sqlite3_stmt *stmt);")
            o.append(f"int state_{nm}(sqlite3 *db, sqlite3_stmt **stmtcache, {r} *resp{pdecl});")
            o.append(f"int state_{nm}_multi(sqlite3 *db, sqlite3_stmt **stmtcache, apr_array_header_t *arr, "
                     f"apr_pool_t *mp{pdecl});")
            o.append(f"int state_copy_{s['copyname']}(state_info_t *info, const {r} *resp, int deep, apr_pool_t *mp);")
        else:
            o.append(f"int state_{nm}(sqlite3 *db, sqlite3_stmt **stmtcache{pdecl});")
            if s["kind"] == "write":
                o.append(f"int state_{nm}_multi(sqlite3 *db, sqlite3_stmt **stmtcache, state_info_t *const *infos, "
                         f"int count);")
        o.append("")
    return "\n".join(o) + "\n"


def gen_source(stmts, fields):
    byname = {f["name"]: f for f in fields}
    o = []
    o.append("// Generated by engine/gen/gen_state_autogen.py. Do not edit.")
    o.append('#include "state_autogen.h"\n')
    o.append("#include <apr_strings.h>\n#include <apr_time.h>\n\n#include <cstring>\n")
    o.append('#include "base/log.h"\n')
    for s in stmts:
        o.append(f"static const char SQL_{s['id']}[] = {c_str(s['sqltext'])};")
        o.append(f"static const char NAME_{s['id']}[] = {c_str(s['const'])};")
        if s["params"]:
            o.append(f"static const char *const PARAMS_{s['id']}[] = {{"
                     + ", ".join(c_str(p["name"]) for p in s["params"]) + "};")
    o.append("")
    kinds = {"int64": "STATE_INFO_INT64", "int32": "STATE_INFO_INT32", "text": "STATE_INFO_TEXT"}
    o.append("const state_info_field_t STATE_INFO_FIELDS[] = {")
    for f in fields:
        o.append(f"    {{{c_str(f['name'])}, SI_BIT_{f['name']}, {kinds[f['type']]}, offsetof(state_info_t, {f['name']}), "
                 f"{1 if f['secret'] else 0}}},")
    o.append("};")
    o.append("const int STATE_INFO_FIELD_COUNT = sizeof STATE_INFO_FIELDS / sizeof STATE_INFO_FIELDS[0];\n")
    o.append("const state_info_field_t *state_info_field(const char *name) {")
    o.append("  for (const state_info_field_t &f : STATE_INFO_FIELDS)")
    o.append("    if (strcmp(f.name, name) == 0) return &f;")
    o.append("  return nullptr;\n}\n")
    o.append("const state_autogen_entry_t STATE_AUTOGEN_CATALOGUE[] = {")
    for s in stmts:
        prm = f"PARAMS_{s['id']}" if s["params"] else "nullptr"
        o.append(f"    {{{s['id']}, {c_str(s['name'])}, NAME_{s['id']}, {KINDS[s['kind']]}, SQL_{s['id']}, "
                 f"{len(s['params'])}, {prm}}},")
    o.append("};")
    o.append("const int STATE_AUTOGEN_CATALOGUE_SIZE = sizeof STATE_AUTOGEN_CATALOGUE / sizeof STATE_AUTOGEN_CATALOGUE[0];\n")
    # Ids ascend but may leave gaps between the areas' description files.
    o.append("const state_autogen_entry_t *state_autogen_entry(int qid) {")
    o.append("  int lo = 0, hi = STATE_AUTOGEN_CATALOGUE_SIZE - 1;")
    o.append("  while (lo <= hi) {")
    o.append("    int mid = lo + (hi - lo) / 2;")
    o.append("    if (STATE_AUTOGEN_CATALOGUE[mid].id == qid) return &STATE_AUTOGEN_CATALOGUE[mid];")
    o.append("    if (STATE_AUTOGEN_CATALOGUE[mid].id < qid) lo = mid + 1; else hi = mid - 1;")
    o.append("  }")
    o.append("  return nullptr;\n}\n")

    for s in stmts:
        nm, qid, q = s["name"], s["id"], s["const"]
        sql, name = f"SQL_{qid}", f"NAME_{qid}"
        params = s["params"]
        pdecl = "".join(", " + param_decl(p) for p in params)
        pargs = "".join(", " + p["field"] for p in params)
        o.append(f"// ---- {qid} {nm}\n")

        # _init
        o.append(f"int state_{nm}_init(sqlite3_stmt **stmt, sqlite3 *db, sqlite3_stmt **stmtcache{pdecl}) {{")
        o.append(f'  LOG_IF(VERBOSE_SQL, "in %s", "state_{nm}_init");')
        if params:
            o.append("  const state_stmt_param_t params[] = {")
            for p in params:
                if p["type"] == "int64":
                    o.append(f'      {{{c_str(p["name"])}, STATE_PARAM_INT64, {p["field"]}, nullptr}},')
                else:
                    t = "STATE_PARAM_SECRET" if p["secret"] else "STATE_PARAM_TEXT"
                    o.append(f'      {{{c_str(p["name"])}, {t}, 0, {p["field"]}}},')
            o.append("  };")
            o.append(f"  return state_stmt_init(stmt, db, stmtcache, {q}, {sql}, params, {len(params)});")
        else:
            o.append(f"  return state_stmt_init(stmt, db, stmtcache, {q}, {sql}, nullptr, 0);")
        o.append("}\n")

        if s["kind"] == "read":
            r = f"state_{nm}_resp_t"
            # _step
            o.append(f"int state_{nm}_step({r} *resp, int *found, sqlite3_stmt *stmt) {{")
            o.append(f'  LOG_IF(VERBOSE_SQL, "in %s", "state_{nm}_step");')
            o.append(f"  int rc = state_stmt_step(stmt, {sql});")
            o.append("  if (rc == SQLITE_ROW) {")
            for k, (cname, ctype) in enumerate(s["columns"]):
                if ctype == "int":
                    o.append(f"    resp->{cname} = sqlite3_column_int64(stmt, {k});")
                else:
                    o.append(f"    resp->{cname} = reinterpret_cast<const char *>(sqlite3_column_text(stmt, {k}));")
            o.append("    *found = 1;\n    return 0;\n  }")
            o.append("  if (rc == SQLITE_DONE) {\n    *found = 0;\n    return 0;\n  }\n  return 1;\n}\n")
            # single read
            o.append(f"int state_{nm}(sqlite3 *db, sqlite3_stmt **stmtcache, {r} *resp{pdecl}) {{")
            o.append("  int rv = -1;\n  int found = 0;\n  sqlite3_stmt *stmt = nullptr;")
            o.append("  apr_time_t start = apr_time_now();")
            o.append(f'  LOG_IF(VERBOSE_SQL, "in %s", "state_{nm}");')
            o.append(f"  state_stmt_count({q}, {sql}, {name});")
            o.append(f"  CHECK_RC(state_{nm}_init(&stmt, db, stmtcache{pargs}));")
            o.append(f"  CHECK_RC(state_{nm}_step(resp, &found, stmt));")
            o.append("  rv = found ? 0 : 1;\nexit:")
            o.append(f"  state_stmt_add_time({q}, start);\n  return rv;\n}}\n")
            # all rows
            o.append(f"int state_{nm}_multi(sqlite3 *db, sqlite3_stmt **stmtcache, apr_array_header_t *arr, "
                     f"apr_pool_t *mp{pdecl}) {{")
            o.append("  int rv = 1;\n  int found = 0;\n  sqlite3_stmt *stmt = nullptr;\n  state_info_t *i = nullptr;")
            o.append(f"  {r} r;\n  apr_time_t start = apr_time_now();")
            o.append(f'  LOG_IF(VERBOSE_SQL, "in %s", "state_{nm}_multi");')
            o.append(f"  CHECK_RC(state_{nm}_init(&stmt, db, stmtcache{pargs}));")
            o.append(f"  state_stmt_count({q}, {sql}, {name});")
            # A step error ends the read as a failure, never as a short success.
            o.append("  for (;;) {")
            o.append(f"    CHECK_RC(state_{nm}_step(&r, &found, stmt));")
            o.append("    if (!found) break;")
            o.append('    STATE_CHECK_TEXT(!(i = static_cast<state_info_t *>(apr_palloc(mp, sizeof(state_info_t)))),')
            o.append('                     "! (i = apr_palloc(mp, sizeof(state_info_t)))");')
            o.append(f"    CHECK_RC(state_copy_{s['copyname']}(i, &r, 1, mp));")
            o.append("    APR_ARRAY_PUSH(arr, state_info_t *) = i;\n  }\n  rv = 0;\nexit:")
            o.append(f"  state_stmt_add_time({q}, start);\n  return rv;\n}}\n")
            # copy
            cols = [(c, t) for c, t in s["record"] if c in byname]
            has_text = any(t == "text" for _, t in cols)
            o.append(f"int state_copy_{s['copyname']}(state_info_t *info, const {r} *resp, int deep, apr_pool_t *mp) {{")
            if not has_text:
                o.append("  (void)deep;\n  (void)mp;")
            o.append("  int rv = 1;")
            if has_text:
                o.append("  const char *p = nullptr;")
            o.append("  memset(info, 0, sizeof *info);")
            if not cols:
                o.append("  (void)resp;")
            for c, t in cols:
                if t == "int":
                    val = f"static_cast<int32_t>(resp->{c})" if byname[c]["type"] == "int32" else f"resp->{c}"
                    o.append(f"  info->{c} = {val};\n  info->setflags |= SI_MASK({c});")
            for c, t in cols:
                if t == "text":
                    o.append(f"  if (deep && resp->{c}) {{")
                    o.append(f"    STATE_CHECK_TEXT(!(p = apr_pstrdup(mp, resp->{c})), \"! (p = apr_pstrdup(mp, src->{c}))\");")
                    o.append(f"    info->{c} = p;\n  }} else {{\n    info->{c} = resp->{c};\n  }}")
                    o.append(f"  info->setflags |= SI_MASK({c});")
            o.append("  rv = 0;")
            if has_text:
                o.append("exit:")
            o.append("  return rv;\n}\n")
        else:
            # execute
            o.append(f"int state_{nm}(sqlite3 *db, sqlite3_stmt **stmtcache{pdecl}) {{")
            o.append("  int rv = 1;\n  sqlite3_stmt *stmt = nullptr;\n  apr_time_t start = apr_time_now();")
            o.append(f'  LOG_IF(VERBOSE_SQL, "in %s", "state_{nm}");')
            o.append(f"  state_stmt_count({q}, {sql}, {name});")
            o.append(f"  CHECK_RC(state_{nm}_init(&stmt, db, stmtcache{pargs}));")
            o.append(f"  rv = state_stmt_exec_step(stmt, {sql});\nexit:")
            o.append(f"  state_stmt_add_time({q}, start);\n  return rv;\n}}\n")
            if s["kind"] == "write":
                o.append(f"int state_{nm}_multi(sqlite3 *db, sqlite3_stmt **stmtcache, state_info_t *const *infos, "
                         f"int count) {{")
                o.append("  int failed = 0;\n  for (int k = 0; k < count; k++) {")
                o.append("    const state_info_t *info = infos[k];")
                o.append("    // Fields are read one by one so that unset ones are reported in parameter order.")
                for p in params:
                    t = "int64_t" if p["type"] == "int64" else "const char *"
                    o.append(f"    {t}{' ' if t == 'int64_t' else ''}{p['field']} = SI_GET(info, {p['field']});")
                o.append(f"    if (state_{nm}(db, stmtcache{pargs}) != 0) failed++;")
                o.append("  }\n  return failed;\n}\n")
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
    ap.add_argument("statements")
    ap.add_argument("state_info")
    ap.add_argument("outdir")
    ap.add_argument("--schema")
    ap.add_argument("--more", action="append", default=[],
                    help="a further description file; its statements join the main file's by id")
    a = ap.parse_args()
    try:
        fields, codes = read_state_info(a.state_info)
        lists = {}
        stmts = read_statements(a.statements, lists)
        for more in a.more:
            extra = read_statements(more, lists)
            for st in extra:
                st["file"] = more
            stmts.extend(extra)
        stmts.sort(key=lambda st: st["id"])
        if not stmts:
            raise GenError(f"{a.statements}: no statements")
        check_and_complete(stmts, fields, a.statements)
        if a.schema:
            check_schema(stmts, a.schema)
    except (GenError, OSError) as e:
        print(f"gen_state_autogen: {e}", file=sys.stderr)
        return 1
    os.makedirs(a.outdir, exist_ok=True)
    write_if_changed(os.path.join(a.outdir, "state_autogen.h"), gen_header(stmts, fields, codes))
    write_if_changed(os.path.join(a.outdir, "state_autogen.cpp"), gen_source(stmts, fields))
    return 0


if __name__ == "__main__":
    sys.exit(main())
