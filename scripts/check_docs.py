#!/usr/bin/env python3
"""Keeps README.md and docs/*.md true to the tree they describe:

- every Markdown link and image (`[text](target)`, `![alt](target)`, and `href`/`src` of inline
  HTML) resolves to a file inside the repository, and a `#fragment` to a heading of the file it
  names; a link with a scheme (https:, mailto:, ...) points outside the repository and is refused;
- every route an inline code span names (outside the environment table's printed rows) (`POST /api/operator`, `/api/chat/ws`,
  `DELETE /api/mesh/peers/<device id>`, a family as `/api/memory/...`) is one of the route table's:
  the table of src/api/route_families_test.cpp, which its own test holds to every route the node
  registers, with the method when one is named; a placeholder (`<id>`, `{id}`) stands for a
  segment, and a literal segment may also meet a parameter of a route pattern in the sources;
- every page a span names (`dashboard.html`, `/notes.html`, `/dashboard.html#memory`) is a file of
  server/ui (and its fragment a section, an id or a link target of that page);
- every path of the repository a span names (`scripts/setup`, `src/core/env_table.cpp`,
  `server/ui/i18n/<language>.json`) exists (a placeholder or `*` matches any name);

and, over every file of the repository, that no relative path climbs out of it (a clone holds
nothing beside itself).

    scripts/check_docs.py <source root>     check, print each fault, exit 1 on any
    scripts/check_docs.py --self-test       plant a broken link, route, page, path and an outside
                                            path in this tree's README and check that each is
                                            reported, and that what the tree holds is not
"""
import fnmatch
import os
import re
import subprocess
import sys

METHODS = ("GET", "POST", "PUT", "PATCH", "DELETE", "HEAD")
ROUTE_TABLE = "src/api/route_families_test.cpp"
UI = "server/ui"

LINK = re.compile(r"!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HTML_LINK = re.compile(r"""<(?:a|img|source)\b[^>]*?\b(?:href|src)\s*=\s*["']([^"']+)["']""", re.I)
SPAN = re.compile(r"(?<!`)`([^`\n]+)`(?!`)")
FENCE = re.compile(r"^\s*(```|~~~)")
TABLE_ROW = re.compile(r'\{"([A-Z]+)",\s*"(/[^"]*)"')
SOURCE_PATTERN = re.compile(r'"(/[A-Za-z0-9_.{}*~-][A-Za-z0-9_./{}*~-]*)"')
PLACEHOLDER = re.compile(r"<[^<>]*>|\{[^{}]*\}")
# A relative path that climbs: one or more "../" then a name, not inside a longer path.
CLIMB = re.compile(r"(?<![\w./~-])((?:\.\./)+)([\w.-]+(?:/[\w.-]+)*)")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
PREFIX_MARKS = ("...", "…", "*")
# The environment table's rows (docs/environment.md, the README's first rows) are printed from
# src/core/env_table.cpp and held to it by the env_docs test; the paths they name are the running
# node's (its data folder, the system's), so only their links are checked here.
PRINTED_BEGIN = "rinted from src/core/env_table.cpp"
PRINTED_END = "environment: end of first rows"


class Tree:
    """What the checks read of one source tree: its files, the route table, the route patterns."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        self.files = tracked_files(self.root)
        self.file_set = set(self.files)
        self.folders = {os.path.dirname(f) for f in self.files}
        for f in list(self.folders):
            while f:
                f = os.path.dirname(f)
                self.folders.add(f)
        self.top = {f.split("/")[0] for f in self.files}
        table = read(os.path.join(self.root, ROUTE_TABLE)) or ""
        self.routes = [(m, p) for m, p in TABLE_ROW.findall(table)]
        self.route_heads = {p.split("/")[1] for _, p in self.routes if p.count("/") >= 1 and p != "/"}
        self.patterns = set()
        for f in self.files:
            if f.startswith("src/") and f.endswith(".cpp") and not f.endswith("_test.cpp") and "/testing/" not in f:
                for p in SOURCE_PATTERN.findall(read(os.path.join(self.root, f)) or ""):
                    if "{" in p:
                        self.patterns.add(p)

    def exists(self, rel):
        rel = rel.rstrip("/")
        return rel in self.file_set or rel in self.folders

    def glob(self, rel):
        pattern = rel.rstrip("/")
        return any(fnmatch.fnmatchcase(f, pattern) for f in self.file_set | self.folders)


def tracked_files(root):
    try:
        # Tracked files and new ones not yet added (git's ignore rules leave out build output).
        out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             capture_output=True, check=True).stdout
        files = [f for f in out.decode("utf-8", "replace").split("\0") if f]
        if files:
            return sorted(f for f in files if os.path.exists(os.path.join(root, f)))
    except (OSError, subprocess.CalledProcessError):
        pass
    found = []
    for folder, dirs, names in os.walk(root):
        dirs[:] = [d for d in dirs if d not in (".git", "build", "node_modules")]
        for n in names:
            found.append(os.path.relpath(os.path.join(folder, n), root).replace(os.sep, "/"))
    return sorted(found)


def read(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except (OSError, UnicodeDecodeError):
        return None


def slug(heading):
    """The anchor a Markdown renderer gives a heading (lower case, punctuation dropped, blanks to -)."""
    text = re.sub(r"`|\*|_(?=\w)|(?<=\w)_", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    found = set()
    for line in prose_lines(text):
        m = re.match(r"^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$", line)
        if m:
            found.add(slug(m.group(1)))
    found |= set(re.findall(r"""<a\s+(?:name|id)=["']([^"']+)["']""", text))
    return found


def prose_lines(text):
    """The lines outside fenced code blocks."""
    fenced = False
    for line in text.splitlines():
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield line


# --- routes -----------------------------------------------------------------------------------


def segments_match(named, concrete):
    """Whether a named path (placeholders for segments, maybe a catch-all at its end) meets a
    concrete path of the table."""
    a, b = named.strip("/").split("/"), concrete.strip("/").split("/")
    for i, seg in enumerate(a):
        if is_placeholder(seg) and i == len(a) - 1 and len(b) >= len(a):
            return all(x == y or is_placeholder(x) for x, y in zip(a[:i], b[:i])) and all(b[i:])
        if i >= len(b):
            return False
        if not (seg == b[i] or (is_placeholder(seg) and b[i])):
            return False
    return len(a) == len(b)


def is_placeholder(seg):
    return bool(PLACEHOLDER.fullmatch(seg)) or seg.startswith("{*")


def route_known(tree, method, path):
    prefix = path.endswith(PREFIX_MARKS)
    if prefix:
        for mark in PREFIX_MARKS:
            path = path.removesuffix(mark)
        head = path.rstrip("/") + "/"
        return any((not method or m == method) and (p + "/").startswith(head) for m, p in tree.routes)
    rows = [p for m, p in tree.routes if not method or m == method]
    if any(segments_match(path, p) for p in rows):
        return True
    # A literal where a route has a parameter: the pattern of the sources meets the named path,
    # and a row of the table (of the method) is that pattern's.
    for pattern in tree.patterns:
        if segments_match(pattern, path) and any(segments_match(pattern, p) for p in rows):
            return True
    return False


def page_fault(tree, name, fragment):
    rel = f"{UI}/{name}"
    if rel not in tree.file_set:
        return f"names the page {name}, which {UI} does not hold"
    if fragment:
        page = read(os.path.join(tree.root, rel)) or ""
        marks = (f'id="{fragment}"', f'data-section="{fragment}"', f'href="#{fragment}"')
        if not any(m in page for m in marks):
            return f"names {name}#{fragment}, a place the page does not have"
    return None


# --- one document -----------------------------------------------------------------------------


def link_fault(tree, doc, target):
    if SCHEME.match(target):
        return f"links {target}, outside the repository"
    path, _, fragment = target.partition("#")
    if not path:
        if fragment and fragment not in anchors(read(os.path.join(tree.root, doc)) or ""):
            return f"links #{fragment}, which is no heading of {doc}"
        return None
    resolved = os.path.normpath(os.path.join(os.path.dirname(doc), path)).replace(os.sep, "/")
    if resolved == ".." or resolved.startswith("../") or os.path.isabs(path):
        return f"links {target}, outside the repository"
    if not tree.exists(resolved):
        return f"links {target}, which the repository does not hold"
    if fragment and resolved.endswith(".md"):
        if fragment not in anchors(read(os.path.join(tree.root, resolved)) or ""):
            return f"links {target}, whose #{fragment} is no heading of {resolved}"
    return None


def span_fault(tree, span):
    text = span.strip()
    method = None
    m = re.match(r"^(%s)\s+(/.*)$" % "|".join(METHODS), text)
    if m:
        method, text = m.group(1), m.group(2)
    if text.startswith("/"):
        path = re.split(r"[?\s](?![^<]*>)", text, maxsplit=1)[0]
        path, _, fragment = path.partition("#")
        head = path.split("/")[1] if "/" in path else ""
        if re.fullmatch(r"/[\w.-]+\.(html|js|css|json|png)", path) and not any(p == path for _, p in tree.routes):
            return page_fault(tree, path[1:], fragment)
        if method or head in tree.route_heads:
            if not route_known(tree, method, path):
                return f"names the route {(method + ' ') if method else ''}{path}, which the route table does not hold"
        return None
    if " " in PLACEHOLDER.sub("x", text):
        return None
    m = re.fullmatch(r"([\w.-]+\.html)(?:#([\w-]+))?", text)
    if m:
        return page_fault(tree, m.group(1), m.group(2))
    first = text.split("/")[0]
    if first in tree.top and ("/" in text or text in tree.file_set):
        rel = PLACEHOLDER.sub("*", text)
        found = tree.glob(rel) if "*" in rel else tree.exists(rel)
        if not found:
            return f"names {text}, which the repository does not hold"
    return None


def check_document(tree, doc, text):
    faults = []
    fenced = printed = False
    for number, line in enumerate(text.splitlines(), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if fenced:
            continue
        printed = (printed or PRINTED_BEGIN in line) and PRINTED_END not in line
        for target in LINK.findall(line) + HTML_LINK.findall(line):
            if (fault := link_fault(tree, doc, target)):
                faults.append(f"{doc}:{number}: {fault}")
        if printed:
            continue
        for span in SPAN.findall(line):
            if (fault := span_fault(tree, span)):
                faults.append(f"{doc}:{number}: {fault}")
    return faults


def climb_faults(rel, text):
    """Relative paths in a file of the repository that lead out of it."""
    faults = []
    depth = rel.count("/")
    for number, line in enumerate(text.splitlines(), 1):
        for ups, rest in CLIMB.findall(line):
            if ups.count("../") > depth:
                faults.append(f"{rel}:{number}: names {ups}{rest}, outside the repository")
    return faults


def documents(tree):
    return ["README.md"] + sorted(f for f in tree.files if re.fullmatch(r"docs/[^/]+\.md", f))


def scan(root):
    tree = Tree(root)
    faults = []
    if not tree.routes:
        faults.append(f"{ROUTE_TABLE}: no route rows found")
    for doc in documents(tree):
        faults += check_document(tree, doc, read(os.path.join(tree.root, doc)) or "")
    for rel in tree.files:
        text = read(os.path.join(tree.root, rel))
        if text is not None and rel != "scripts/check_docs.py":
            faults += climb_faults(rel, text)
    return tree, faults


# Lines planted into this tree's README for the self-test, each with the words its fault must hold.
PLANTS = [
    ("See [the layout](docs/no-such-file.md).", "docs/no-such-file.md"),
    ("See [the guide](https://example.org/guide).", "https://example.org/guide"),
    ("Read [the conventions](../shared/ARCHITECTURE.md).", "../shared/ARCHITECTURE.md"),
    ("Jump to [nowhere](#no-such-heading).", "#no-such-heading"),
    ("![a picture](docs/images/missing.png)", "docs/images/missing.png"),
    ("Ask `POST /api/no-such-route`.", "/api/no-such-route"),
    ("Ask `DELETE /api/health`.", "DELETE /api/health"),
    ("Pair with `POST /api/mesh/pair/<code>/nothing`.", "/api/mesh/pair/<code>/nothing"),
    ("The family `/api/no-such-family/...`.", "/api/no-such-family"),
    ("Open `no-such-page.html`.", "no-such-page.html"),
    ("Open `/dashboard.html#no-such-section`.", "dashboard.html#no-such-section"),
    ("Run `scripts/no_such_script.py`.", "scripts/no_such_script.py"),
    ("Read `server/ui/i18n/<language>.yaml`.", "server/ui/i18n/<language>.yaml"),
]


def self_test():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    tree = Tree(here)
    wrong = []
    readme = read(os.path.join(here, "README.md")) or ""
    # What the README as it is gets reported is the plain check's business; a plant must add one fault.
    before = set(check_document(tree, "README.md", readme))

    def planted(line):
        return [f for f in check_document(tree, "README.md", readme + "\n" + line + "\n") if f not in before]

    for line, words in PLANTS:
        found = planted(line)
        if len(found) != 1 or words not in found[0]:
            wrong.append(f"planted {line!r}: reported {found}")
    # Named as they stand in the table, its patterns and the UI: each passes.
    for line in ("`POST /api/operator`", "`DELETE /api/mesh/peers/<device id>`", "`/api/memory/...`",
                 "`GET /api/conversations/{id}/messages`", "`/auth/auto?key=<key>`", "`dashboard.html#memory`",
                 "`server/ui/i18n/<language>.json`", "[the table](docs/environment.md#settings)"):
        if (found := planted(line)):
            wrong.append(f"{line} is the tree's, yet reported {found}")
    planted = climb_faults("scripts/tool.sh", "# see ../../shared/ARCHITECTURE.md and ../setup\n")
    if len(planted) != 1 or "../../shared/ARCHITECTURE.md" not in planted[0]:
        wrong.append(f"a climb out of the repository: reported {planted}")
    for w in wrong:
        print(w)
    print(f"docs self-test: {len(PLANTS)} planted lines, {len(wrong)} wrong")
    return 1 if wrong else 0


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    if sys.argv[1] == "--self-test":
        return self_test()
    tree, faults = scan(sys.argv[1])
    for f in faults:
        print(f)
    print(f"docs: {len(documents(tree))} documents, {len(tree.routes)} routes, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
