#!/usr/bin/env python3
"""Screen-engine constant tables: generate them from the design document, or
check the generated copies in the sources against it.

The long tables of the display engine (the 201 screen settings, the 44 device
presets with their builder values, housing tuning and screen heights, the
twelve camera moves and the ten housing plates) live in two generated files:

  src/sq_params.h      the X-macro list SQ_PARAM_LIST (settings record, table
                       and the float head of the kernels' parameter block)
  src/sq_tables.inc    preset rows, builder values, tuning, kScreenCm, kCam
                       and the plate rows (without image offsets, which the
                       plate generator supplies)

  sq_tables.py emit  DOC.md [SRC_DIR]   writes both files
  sq_tables.py check DOC.md [SRC_DIR]   compares both files with the document

SRC_DIR defaults to ../src.  check exits with status 0 when both files are
exactly what emit would write, 1 otherwise.
"""
import os
import re
import sys

from doc_tables import section, tables


def code(s):
    return s.strip().strip("`").strip()


def quoted(s):
    s = s.strip()
    if not (s.startswith('"') and s.endswith('"')):
        raise SystemExit("expected a quoted text: " + s)
    return s[1:-1]


NUM = r"-?\d+(?:\.\d+)?(?:e-?\d+)?"


def c_num(s):
    """A document number (or exact quotient a/b) as a C double expression."""
    s = s.strip()
    m = re.fullmatch(r"(\d+)\s*/\s*(\d+)", s)
    if m:
        return "%s.0 / %s.0" % (m.group(1), m.group(2))
    if not re.fullmatch(NUM, s):
        raise SystemExit("not a number: " + s)
    return s


def c_text(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


class Doc:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            doc = f.read()
        s101 = section(doc, "Screen settings table")
        s102 = section(doc, "Device presets")
        s103 = section(doc, "Housing plates")
        s104 = section(doc, "Macro camera")

        # ---- 201 settings, with the group taken from each table's heading.
        self.params = []
        group = None
        rows = []
        for ln in s101.split("\n"):
            m = re.match(r"^Group (\d+)", ln)
            if m:
                group = int(m.group(1))
            s = ln.strip()
            if s.startswith("| ") and group is not None:
                cells = [c.strip() for c in s[1:-1].split("|")]
                if re.fullmatch(r"\d+", cells[0]):
                    rows.append((group, cells))
        for grp, c in rows:
            idx = int(c[0])
            if idx != len(self.params):
                raise SystemExit("settings row %d out of order" % idx)
            self.params.append((code(c[1]), quoted(c[2]), c[3], c[4], c[5], grp))
        if len(self.params) != 201:
            raise SystemExit("expected 201 settings, found %d" % len(self.params))
        self.names = [p[0] for p in self.params]

        # ---- preset rows.
        t = [t for t in tables(s102) if t[0][:3] == ["#", "id", "label"]][0]
        self.presets = []
        for r in t[1:]:
            self.presets.append((int(r[0]), code(r[1]), quoted(r[2]), quoted(r[3]),
                                 code(r[4]), r[5]))
        if [p[0] for p in self.presets] != list(range(44)):
            raise SystemExit("preset rows out of order")

        # ---- builder values: "- N `id`: ..." lines.
        self.values = {}
        self.place = {}
        for ln in s102.split("\n"):
            m = re.match(r"^- (\d+) `(\w+)`: (.*)$", ln)
            if not m:
                continue
            i, pid, body = int(m.group(1)), m.group(2), m.group(3)
            m2 = re.match(r"plate (\d+), fill ([\d.]+); then (.*)$", body)
            if m2:
                self.place[pid] = (int(m2.group(1)), m2.group(2))
                body = m2.group(3)
            body = body.rstrip(".")
            self.values[pid] = self.pairs(body, pid)
        for p in self.presets:
            if p[1] not in self.values:
                raise SystemExit("no builder values for " + p[1])

        # ---- housing tuning.
        t = [t for t in tables(s102) if t[0] == ["id", "fields"]][0]
        self.tuning = []
        for r in t[1:]:
            pid = code(r[0])
            ent = []
            for part in r[1].split(","):
                m = re.fullmatch(r"\s*`(\w+)`\s+(x\s+)?(%s)\s*" % NUM, part)
                if not m:
                    raise SystemExit("bad tuning entry for %s: %s" % (pid, part))
                self.check_name(m.group(1), pid)
                ent.append((m.group(1), m.group(3), 1 if m.group(2) else 0))
            self.tuning.append((pid, ent))

        # ---- placement of the housing presets (for the tests).
        m = re.search(r"Resulting placement of the housing presets[^:]*:(.*)", s102)
        self.placement = []
        for pm in re.finditer(r"`(\w+)` (%s), (%s), (%s), (%s)" % (NUM, NUM, NUM, NUM), m.group(1)):
            self.placement.append((pm.group(1),) + tuple(pm.group(k) for k in range(2, 6)))
        if len(self.placement) != 10:
            raise SystemExit("expected 10 placements")

        # ---- camera presets.
        t = [t for t in tables(s104) if t[0][:3] == ["#", "id", "label"]][0]
        self.cams = []
        for r in t[1:]:
            vals = [c_num(v) for v in r[3:]]
            if len(vals) != 18:
                raise SystemExit("camera row with %d values" % len(vals))
            self.cams.append((code(r[1]), quoted(r[2]), vals))

        # ---- plates.
        t = [t for t in tables(s103) if t[0][:4] == ["#", "id", "label", "kind"]][0]
        desc = {p[2]: p[3] for p in self.presets}
        self.plates = []
        for r in t[1:]:
            W, H = [int(v) for v in r[4].split("x")]
            w4, h4 = [int(v) for v in r[5].split("x")]
            ap = [c_num(v) for v in r[6].split(",")]
            ob = [c_num(v) for v in r[7].split(",")]
            label = quoted(r[2])
            self.plates.append((code(r[1]), label, desc[label], int(r[3]), W, H, w4, h4, ap, ob,
                                int(r[8])))

    def check_name(self, n, where):
        if n not in self.names:
            raise SystemExit("unknown setting %s in %s" % (n, where))

    def pairs(self, body, pid):
        out = []
        for part in body.split(","):
            m = re.fullmatch(r"\s*`(\w+)`\s+(%s|\d+/\d+)\s*" % NUM, part)
            if not m:
                raise SystemExit("bad builder entry for %s: %r" % (pid, part))
            self.check_name(m.group(1), pid)
            out.append((m.group(1), c_num(m.group(2))))
        return out


HEAD = "/* Generated by display_recording/tools/sq_tables.py from the design document; do not edit. */\n"


def params_h(d):
    o = [HEAD]
    o.append("""/* The 201 screen settings, in record order: one row per setting,
 *   X(name, default, lowest, highest, group, label)
 * group: 0 housing and placement, 1 pixel structure, 2 display response,
 * 3 temporal, 4 filmed off-screen, 5 scene, 6 Macro Camera.
 * The same list generates the host record SQParams, the table g_params and the
 * float head of the kernels' parameter block SQG, so a setting's position is
 * the same in all three.  Names and positions are stored in host projects:
 * never rename, remove or reorder a row. */
#ifndef SQ_PARAMS_H
#define SQ_PARAMS_H

#define SQ_NPARAMS 201

#define SQ_PARAM_LIST(X) \\""")
    for i, (n, lab, dft, lo, hi, grp) in enumerate(d.params):
        o.append("    X(%s, %s, %s, %s, %d, %s) /* %d */ \\" % (n, c_num(dft), c_num(lo), c_num(hi), grp,
                                                            c_text(lab), i))
    o.append("")
    o.append("#endif /* SQ_PARAMS_H */")
    return "\n".join(o) + "\n"


def tables_inc(d):
    o = [HEAD]
    o.append("// Included once by the preset, camera and plate sources; each defines the")
    o.append("// SQ_TABLES_* switch of the part it needs.  SQ_I(name) is the setting's index.")
    o.append("")
    o.append("#ifdef SQ_TABLES_PRESETS")
    o.append("// Builder values, in the order the builders write them.")
    for _, pid, _, _, _, _ in d.presets:
        vals = d.values[pid]
        o.append("static const SQSet kV_%s[] = {" % pid)
        for n, v in vals:
            o.append("    {SQ_I(%s), %s, 0}," % (n, v))
        o.append("};")
    o.append("")
    o.append("// Housing tuning after the builder, by id (mul 1: the value multiplies).")
    for pid, ent in d.tuning:
        o.append("static const SQSet kT_%s[] = {" % pid)
        for n, v, mul in ent:
            o.append("    {SQ_I(%s), %s, %d}," % (n, v, mul))
        o.append("};")
    o.append("static const SQTuning kTuning[] = {")
    for pid, _ in d.tuning:
        o.append('    {"%s", kT_%s, (int)(sizeof kT_%s / sizeof kT_%s[0])},' % (pid, pid, pid, pid))
    o.append("};")
    o.append("")
    o.append("// Builders: a housing builder writes the crt_tv values, places its plate,")
    o.append("// then writes its own values; a screen builder writes its values.")
    for _, pid, _, _, b, _ in d.presets:
        if pid in d.place:
            plate, fill = d.place[pid]
            o.append("static void %s(SQParams *p) { sq_set(p, kV_crt_tv, SQ_N(kV_crt_tv)); "
                     "plate_place(p, %d, %s); sq_set(p, kV_%s, SQ_N(kV_%s)); }" % (b, plate, fill, pid, pid))
        else:
            o.append("static void %s(SQParams *p) { sq_set(p, kV_%s, SQ_N(kV_%s)); }" % (b, pid, pid))
    o.append("")
    o.append("const SQPreset g_presets[44] = {")
    for _, pid, lab, desc, b, _ in d.presets:
        o.append("    {%s, %s,\n     %s,\n     %s}," % (c_text(pid), c_text(lab), c_text(desc), b))
    o.append("};")
    o.append("")
    o.append("// Physical screen height of each device, cm (mc_screen_cm).")
    o.append("static const SQScreenCm kScreenCm[44] = {")
    for _, pid, _, _, _, cm in d.presets:
        o.append('    {"%s", %s},' % (pid, c_num(cm)))
    o.append("};")
    o.append("#endif // SQ_TABLES_PRESETS")
    o.append("")
    o.append("#ifdef SQ_TABLES_PLACEMENT")
    o.append("// Placement every housing preset ends with: id, screen_aspect, screen_scale,")
    o.append("// screen_cx, screen_cy.")
    o.append("static const struct { const char *id; double a, s, cx, cy; } kPlacement[10] = {")
    for pid, a, s, cx, cy in d.placement:
        o.append('    {"%s", %s, %s, %s, %s},' % (pid, a, s, cx, cy))
    o.append("};")
    o.append("#endif // SQ_TABLES_PLACEMENT")
    o.append("")
    o.append("#ifdef SQ_TABLES_CAMERA")
    o.append("// Camera moves: mc_orbit, mc_tilt, mc_roll, mc_distance, mc_focal, mc_fstop,")
    o.append("// mc_target_x, mc_target_y, mc_drift, mc_read, mc_angle_drift, mc_pull,")
    o.append("// mc_handheld, mc_speed, mc_plane_tilt, mc_autozoom, mc_bokeh, mc_dirt.")
    o.append("static const SQCamPreset kCam[12] = {")
    for pid, lab, vals in d.cams:
        o.append('    {"%s", %s, {%s}},' % (pid, c_text(lab), ", ".join(vals)))
    o.append("};")
    o.append("#endif // SQ_TABLES_CAMERA")
    o.append("")
    o.append("#ifdef SQ_TABLES_PLATES")
    o.append("// Plate rows: id, label, description, kind, W, H, w4, h4, aperture box,")
    o.append("// object box, extend-bottom; image offsets and sizes come from the")
    o.append("// generated plate block (SQ_PLATE_IMAGES).")
    o.append("#define SQ_PLATE_ROWS(X) \\")
    for i, (pid, lab, desc, kind, W, H, w4, h4, ap, ob, ext) in enumerate(d.plates):
        o.append("    X(%d, %s, %s, %s, %d, %d, %d, %d, %d, %s, %s, %s, %s, %s, %s, %s, %s, %d) \\" % (
            i, c_text(pid), c_text(lab), c_text(desc), kind, W, H, w4, h4,
            ap[0], ap[1], ap[2], ap[3], ob[0], ob[1], ob[2], ob[3], ext))
    o.append("")
    o.append("#endif // SQ_TABLES_PLATES")
    return "\n".join(o) + "\n"


def main(argv):
    if len(argv) < 3 or argv[1] not in ("emit", "check"):
        print(__doc__)
        return 2
    d = Doc(argv[2])
    here = os.path.dirname(os.path.abspath(__file__))
    src = argv[3] if len(argv) > 3 else os.path.join(here, "..", "src")
    files = {"sq_params.h": params_h(d), "sq_tables.inc": tables_inc(d)}
    bad = 0
    for name, text in files.items():
        path = os.path.join(src, name)
        if argv[1] == "emit":
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            print("wrote", path)
            continue
        try:
            have = open(path, encoding="utf-8").read()
        except OSError:
            have = None
        if have != text:
            print("MISMATCH:", name, "differs from the document's tables")
            bad = 1
    if argv[1] == "check" and not bad:
        print("all screen-engine tables match")
    return bad


if __name__ == "__main__":
    sys.exit(main(sys.argv))
