#!/usr/bin/env python3
"""Recording-look constant tables: generate them from the design document, or
check the transcribed copies in the sources against it.

The long tables of the recording look (settings fields and defaults, the
preset key list, the ten format presets, the aspect rows and labels, the stamp
colours and the stroke font) are typed into rt_core.cpp and rt_frame.cpp.
This tool reads the same tables from the Markdown design document and either
prints C++ for them (emit) or compares them with the sources (check).

  rt_tables.py emit  DOC.md
  rt_tables.py check DOC.md [SRC_DIR]     (SRC_DIR defaults to ../src)

check exits with status 0 when every table matches, 1 otherwise.
"""
import os
import re
import struct
import sys
from fractions import Fraction

from doc_tables import section, tables


def f32(v):
    """Round a Python float to the nearest single-precision value."""
    return struct.unpack("<f", struct.pack("<f", float(v)))[0]


def strip_code(s):
    return s.strip().strip("`").strip()


def number(s):
    """Value of a table cell: a number, a fraction a/b, or the first number
    in the cell (for cells such as '480 (preset)' or '1.375 (not 1.37)')."""
    s = s.strip()
    m = re.match(r"^(-?\d+(?:\.\d+)?)\s*/\s*(\d+)", s)
    if m:
        return float(Fraction(m.group(1)) / Fraction(m.group(2))), True
    m = re.match(r"^-?\d+(?:\.\d+)?", s)
    if not m:
        raise ValueError("no number in cell: " + s)
    return float(m.group(0)), False


# ---------------------------------------------------------------- document

class Doc:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            doc = f.read()
        s101 = section(doc, "Recording-look settings and format presets")
        s104 = section(doc, "Picture framing and gate weave")
        s112 = section(doc, "Date stamp, on-screen display and stroke font")

        t = [t for t in tables(s101) if t[0][:2] == ["#", "key"]][0]
        self.fields = []      # (index, key, label, default text)
        for row in t[1:]:
            self.fields.append((int(row[0]), strip_code(row[1]),
                                row[2], row[3]))

        m = re.search(r"`rt_preset_keys`: constant list of the 34 keys[^:]*:(.*?)\. `rt_npreset_keys`",
                      s101, re.S)
        self.preset_keys = [strip_code(k) for k in m.group(1).split(",")]

        t = [t for t in tables(s101) if t[0][0] == "key" and t[0][1] == "1"][0]
        cols = {strip_code(r[0]): [number(c)[0] for c in r[1:]] for r in t[1:]}
        self.preset_rows_keys = [strip_code(r[0]) for r in t[1:]]
        self.pv = [[cols[k][r] for k in self.preset_keys] for r in range(10)]

        m = re.search(r'Default stamp texts: `date` = "([^"]*)", `time` = "([^"]*)"', s101)
        self.date_text, self.time_text = m.group(1), m.group(2)

        t = [t for t in tables(s104) if t[0][:3] == ["#", "label", "ratio"]][0]
        self.asp = []   # (label, ratio, radius, soft, glow, overscan, ratio_is_fraction, ratio_text)
        for r in t[1:]:
            ratio, frac = number(r[2])
            self.asp.append((r[1].strip('"'), ratio, number(r[3])[0],
                             number(r[4])[0], number(r[5])[0], int(r[6]),
                             frac, r[2].split("(")[0].strip()))

        t = [t for t in tables(s112) if t[0][:3] == ["row", "use", "red"]][0]
        self.cols = [(r[1], float(r[2]), float(r[3]), float(r[4])) for r in t[1:]]

        t = [t for t in tables(s112) if t[0] == ["char", "strokes", "char", "strokes"]][0]
        glyphs = {}
        for r in t[1:]:
            for c, g in ((r[0], r[1]), (r[2], r[3])):
                if c:
                    glyphs[c] = g
        self.glyphs = []
        for code in range(33, 91):
            self.glyphs.append(glyphs.get(chr(code), ""))
        self.glyph_chars = glyphs


# ---------------------------------------------------------------- emitters

def c_float(v):
    r = repr(float(v))
    if r.endswith(".0"):
        r = r[:-2]
    return r


def c_floatf(v):
    return repr(float(v)) + "f"


def emit(d):
    out = []
    out.append("// kFields")
    for _, key, _, _ in d.fields:
        out.append('    {"%s", offsetof(RTParams, %s)},' % (key, key))
    out.append('    {"clipSec", offsetof(RTParams, clipSec)},')
    out.append('    {"clipDur", offsetof(RTParams, clipDur)},')
    out.append("// rt_preset_keys")
    for i in range(0, 34, 6):
        out.append("    " + " ".join('"%s",' % k for k in d.preset_keys[i:i + 6]))
    out.append("// kFixedDefaults")
    for _, key, _, dft in d.fields:
        if key in d.preset_keys:
            continue
        out.append('    {"%s", %s},' % (key, c_float(number(dft)[0])))
    out.append("// kPV")
    for r, row in enumerate(d.pv):
        out.append("    {" + ", ".join(c_floatf(v) for v in row) + "},")
    out.append("// kAsp / rt_aspect_names")
    for a in d.asp:
        ratio = a[7].replace(" ", "") if a[6] else c_float(a[1])
        if a[6]:
            p, q = ratio.split("/")
            ratio = "%s.0 / %s.0" % (p, q)
        out.append("    {%s, %s, %s, %s, %d}, // %s" % (ratio, c_float(a[2]), c_float(a[3]),
                                                       c_float(a[4]), a[5], a[0]))
    for a in d.asp:
        out.append('    "%s",' % a[0])
    out.append("// kStampCols")
    for c in d.cols:
        out.append("    {%s, %s, %s}, // %s" % (c_floatf(c[1]), c_floatf(c[2]), c_floatf(c[3]), c[0]))
    out.append("// kStrokeGlyphs")
    for i, g in enumerate(d.glyphs):
        ch = chr(33 + i)
        out.append('    "%s", // %s' % (g, ch if ch != "\\" else "backslash"))
    print("\n".join(out))


# ---------------------------------------------------------------- checker

def block(src, name):
    """Body between the braces of the first initialiser `name ... = {`
    (or of the definition `struct Name {`)."""
    if name.startswith("struct "):
        m = re.search(re.escape(name) + r"\s*\{", src)
    else:
        m = re.search(re.escape(name) + r"[^=;]*=\s*\{", src)
    if not m:
        raise SystemExit("table not found in sources: " + name)
    i = m.end()
    depth = 1
    j = i
    while depth:
        c = src[j]
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
        j += 1
    body = src[i:j - 1]
    return re.sub(r"//[^\n]*", "", body)


def c_value(expr):
    expr = expr.strip().rstrip("f")
    m = re.fullmatch(r"(-?[\d.]+)\s*/\s*([\d.]+)", expr)
    if m:
        return float(m.group(1)) / float(m.group(2))
    return float(expr)


def check(d, srcdir):
    bad = []

    def expect(cond, what):
        if not cond:
            bad.append(what)

    core = open(os.path.join(srcdir, "rt_core.cpp"), encoding="utf-8").read()
    frame = open(os.path.join(srcdir, "rt_frame.cpp"), encoding="utf-8").read()
    hdr = open(os.path.join(srcdir, "rt_core.h"), encoding="utf-8").read()

    # RTParams field order in the header.
    sb = block(hdr, "struct RTParams")
    decl = re.findall(r"double\s+([^;]+);", sb)
    names = [n.strip() for grp in decl for n in grp.split(",")]
    want = [k for _, k, _, _ in d.fields]
    expect(names[:67] == want, "RTParams settings order differs from the settings table")
    expect(names[67:] == ["frame", "time_s", "clipSec", "clipDur"],
           "RTParams time fields: %r" % names[67:])

    # kFields.
    rows = re.findall(r'\{\s*"(\w+)"\s*,\s*offsetof\(\s*RTParams\s*,\s*(\w+)\s*\)\s*\}', block(core, "kFields"))
    expect([r[0] for r in rows] == want + ["clipSec", "clipDur"], "kFields names/order")
    expect(all(a == b for a, b in rows), "kFields: a name points at another field")

    # Preset keys.
    keys = re.findall(r'"(\w+)"', block(core, "rt_preset_keys"))
    expect(keys == d.preset_keys, "rt_preset_keys order")
    expect(sorted(keys) == sorted(d.preset_rows_keys), "preset table rows vs key list")
    marked = [k for _, k, _, dft in d.fields if "(preset)" in dft]
    expect(sorted(marked) == sorted(keys), "settings marked (preset) vs rt_preset_keys")

    # Fixed defaults (every non-preset setting, with its value).
    fx = re.findall(r'\{\s*"(\w+)"\s*,\s*([-\d.e]+)\s*\}', block(core, "kFixedDefaults"))
    want_fx = [(k, number(dft)[0]) for _, k, _, dft in d.fields if k not in d.preset_keys]
    expect([k for k, _ in fx] == [k for k, _ in want_fx], "kFixedDefaults keys")
    for (k, v), (k2, v2) in zip(fx, want_fx):
        expect(float(v) == v2, "default of %s: %s, table %s" % (k, v, v2))
    # The format-1 preset column must agree with the Default column.
    for _, k, _, dft in d.fields:
        if k in d.preset_keys:
            expect(number(dft)[0] == d.pv[0][d.preset_keys.index(k)],
                   "default column vs format 1 for " + k)

    # kPV in single precision.
    pv = re.findall(r"\{([^{}]*)\}", block(core, "kPV"))
    expect(len(pv) == 10, "kPV has %d rows" % len(pv))
    for r, row in enumerate(pv):
        vals = [c_value(v) for v in row.split(",") if v.strip()]
        expect(len(vals) == 34, "kPV row %d has %d values" % (r, len(vals)))
        for c, v in enumerate(vals[:34]):
            expect(f32(v) == f32(d.pv[r][c]),
                   "kPV[%d][%s] = %r, table %r" % (r, d.preset_keys[c], v, d.pv[r][c]))

    # Default stamp texts.
    expect(('"%s"' % d.date_text) in core, "default date text")
    expect(('"%s"' % d.time_text) in core, "default time text")

    # kAsp and labels.
    asp = re.findall(r"\{([^{}]*)\}", block(frame, "kAsp"))
    expect(len(asp) == 22, "kAsp has %d rows" % len(asp))
    for i, row in enumerate(asp):
        v = [c_value(x) for x in row.split(",")]
        a = d.asp[i]
        expect(v[0] == a[1], "kAsp[%d] ratio %r, table %r" % (i, v[0], a[1]))
        expect(v[1:5] == [a[2], a[3], a[4], a[5]], "kAsp[%d] %r, table %r" % (i, v[1:], a[2:6]))
    labels = re.findall(r'"([^"]*)"', block(frame, "rt_aspect_names"))
    expect(labels == [a[0] for a in d.asp], "rt_aspect_names")

    # Stamp colours.
    cols = re.findall(r"\{([^{}]*)\}", block(frame, "kStampCols"))
    expect(len(cols) == 8, "kStampCols rows")
    for i, row in enumerate(cols):
        v = [c_value(x) for x in row.split(",")]
        expect(v == list(d.cols[i][1:]), "kStampCols[%d] %r, table %r" % (i, v, d.cols[i][1:]))

    # Stroke font.
    gl = re.findall(r'"([^"]*)"', block(frame, "kStrokeGlyphs"))
    expect(len(gl) == 58, "kStrokeGlyphs has %d glyphs" % len(gl))
    for i, g in enumerate(gl):
        expect(g == d.glyphs[i], "glyph %r: %r, table %r" % (chr(33 + i), g, d.glyphs[i]))
    for c, g in d.glyph_chars.items():
        expect(33 <= ord(c) <= 90, "table glyph outside the range: %r" % c)
        # x stays on 0..4; y may reach 7 (the comma's tail below the line).
        expect(all(re.fullmatch(r"[0-4][0-7][0-4][0-7]", s) for s in g.split()),
               "glyph %r has a malformed stroke" % c)

    for b in bad:
        print("MISMATCH:", b)
    if not bad:
        print("all recording-look tables match")
    return 0 if not bad else 1


def main(argv):
    if len(argv) < 3 or argv[1] not in ("emit", "check"):
        print(__doc__)
        return 2
    d = Doc(argv[2])
    if argv[1] == "emit":
        emit(d)
        return 0
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[3] if len(argv) > 3 else os.path.join(here, "..", "src")
    return check(d, src)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
