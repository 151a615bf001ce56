"""Reading the design document's Markdown: top-level sections and tables.
Shared by the table generators and checkers of this folder."""
import re


def section(doc, title):
    """Text of the top-level document section whose heading ends with title."""
    lines = doc.split("\n")
    start = None
    for i, ln in enumerate(lines):
        if ln.startswith("# ") and ln.rstrip().endswith(title):
            start = i
            break
    if start is None:
        raise SystemExit("section not found: " + title)
    end = len(lines)
    for j in range(start + 1, len(lines)):
        if lines[j].startswith("# "):
            end = j
            break
    return "\n".join(lines[start:end])


def tables(text):
    """All Markdown tables of a text, each a list of rows of cell texts
    (header row first, the separator row dropped)."""
    out, cur = [], []
    for ln in text.split("\n"):
        s = ln.strip()
        if s.startswith("|") and s.endswith("|"):
            cells = [c.strip() for c in s[1:-1].split("|")]
            if all(re.fullmatch(r":?-+:?", c) for c in cells if c):
                continue
            cur.append(cells)
        else:
            if cur:
                out.append(cur)
            cur = []
    if cur:
        out.append(cur)
    return out
