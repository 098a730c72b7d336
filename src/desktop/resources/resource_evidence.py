# Reads what a desktop application says about its own commands in its installed files: the
# process behind the window (found by the words of its title and class), the folders it runs
# from, and in their menu, toolbar, command, parts-bin and translator files the command ids with
# their labels, creation controls, ready-made asset items, automation panels and file formats.
# Called as: python3 -c SCRIPT TITLE CLASS. Prints one compact JSON object; writes nothing.
# Only the environment variable WINEPREFIX of a matching process is read.
import html, json, os, re, sys

TITLE = sys.argv[1] if len(sys.argv) > 1 else ""
KLASS = sys.argv[2] if len(sys.argv) > 2 else ""
TEXT_EXTS = (".xml", ".json", ".ini", ".txt", ".cfg", ".qrc")
NAME_WORDS = ("automation", "command", "commands", "menu", "plugin", "python", "partsbin", "component",
              "layout", "hud", "ribbon", "script", "shortcut", "toolbar", "translator", "transcript")
PATH_RE = re.compile(r"partsbin|toolbars?|menus?|layouts?|commands?|component|translator|script|automation|palette|textcommands?", re.I)
TEXT_PRIORITY = (("partsbindata", 90), ("toolbars.xml", 80), ("menubar.xml", 70), ("nucommands", 65),
                 ("nscomponent", 65), ("layout", 55), ("translator", 50), ("command", 45), ("automation", 40),
                 ("script", 40), ("hud", 35))
STOP = {"app", "application", "default", "design", "dialog", "exe", "file", "main", "the", "untitled",
        "window", "windows"}


def read_text(path, limit=900000):
    try:
        with open(path, "rb") as f:
            data = f.read(limit)
    except OSError:
        return ""
    for enc in ("utf-8", "utf-16"):
        try:
            return data.decode(enc)
        except UnicodeDecodeError:
            pass
    return data.decode("latin-1")


def read_bytes(path, limit=20000):
    try:
        with open(path, "rb") as f:
            return f.read(limit)
    except OSError:
        return b""


def tokens_of(text):
    out = []
    for t in re.findall(r"[a-z0-9]{3,}", text.lower()):
        if t not in STOP and t not in out:
            out.append(t)
    return out[:8]


tokens = tokens_of(TITLE + " " + KLASS) or tokens_of(KLASS)


def clip(text, n):
    return re.sub(r"\s+", " ", text or "").strip()[:n]


def processes():
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        base = "/proc/" + entry
        comm = read_bytes(base + "/comm", 300).decode("utf-8", "replace").strip()
        args = [a.decode("utf-8", "replace") for a in read_bytes(base + "/cmdline", 80000).split(b"\0") if a]
        preview = " ".join(args)[:600]
        try:
            cwd = os.readlink(base + "/cwd")
        except OSError:
            cwd = ""
        seen = (comm + " " + preview + " " + cwd).lower()
        if "sivora" in seen or "webkitwebprocess" in seen:
            continue
        score = 0
        for t in tokens:
            score += (30 if t in comm.lower() else 0) + (20 if t in preview.lower() else 0) + (20 if t in cwd.lower() else 0)
        if re.search(r"(services|winedevice|plugplay|svchost|rpcss|explorer)\.exe$", comm.lower()):
            score -= 12
        if score <= 0:
            continue
        prefix = ""
        for item in read_bytes(base + "/environ", 120000).split(b"\0"):
            if item.startswith(b"WINEPREFIX="):
                prefix = item[len(b"WINEPREFIX="):].decode("utf-8", "replace")
        found.append({"pid": int(entry), "comm": comm, "args": args, "cmdline_preview": preview[:260],
                      "cwd": cwd, "wineprefix": prefix, "score": score})
    found.sort(key=lambda p: (-p["score"], p["pid"]))
    return found[:6]


def wine_program_dirs(prefix):
    out = []
    for name in ("Program Files", "Program Files (x86)"):
        top = os.path.join(prefix, "drive_c", name)
        for folder, dirs, _files in walk(top, 3, 80):
            for d in dirs:
                path = os.path.join(folder, d)
                if any(t in d.lower() or t in path.lower() for t in tokens):
                    out.append(path)
    return out


def walk(root, depth, per_folder):
    """Folders under root to `depth` levels, at most `per_folder` subfolders each, hidden ones left out."""
    stack = [(root, 0)]
    while stack:
        folder, level = stack.pop(0)
        try:
            entries = sorted(os.listdir(folder))
        except OSError:
            continue
        dirs, files = [], []
        for e in entries:
            if e.startswith("."):
                continue
            (dirs if os.path.isdir(os.path.join(folder, e)) else files).append(e)
        dirs = dirs[:per_folder]
        yield folder, dirs, files
        if level + 1 < depth:
            stack.extend((os.path.join(folder, d), level + 1) for d in dirs)


def windows_path(arg, prefix):
    m = re.match(r"^([A-Za-z]):\\(.*)$", arg)
    if not m:
        return None
    drive, rest = m.group(1).lower(), m.group(2).replace("\\", "/")
    if drive == "z":
        return "/" + rest
    return os.path.join(prefix or os.path.expanduser("~/.wine"), "drive_" + drive, rest)


def app_roots(procs):
    roots = []

    def add(path):
        if not path:
            return
        path = os.path.abspath(os.path.expanduser(path))
        if os.path.isfile(path):
            path = os.path.dirname(path)
        if not os.path.isdir(path):
            return
        for r in roots:
            if path == r or path.startswith(r.rstrip("/") + "/"):
                return
        roots.append(path)

    for p in procs:
        if p["wineprefix"]:
            for d in wine_program_dirs(p["wineprefix"]):
                add(d)
        for a in p["args"]:
            w = windows_path(a, p["wineprefix"])
            if w:
                add(w)
            elif a.startswith("/") and os.path.exists(a):
                add(a)
        cwd = p["cwd"]
        if cwd and any(t in cwd.lower() for t in tokens):
            add(cwd)
            if "/drive_c" in cwd:
                for d in wine_program_dirs(cwd.split("/drive_c")[0]):
                    add(d)
    return roots


def resource_texts(roots):
    picked = {}
    for root in roots[:4]:
        for folder, _dirs, files in walk(root, 7, 40):
            for f in files:
                low = f.lower()
                path = os.path.join(folder, f)
                if (low.endswith(TEXT_EXTS) or any(w in low for w in NAME_WORDS)) and len(picked) < 160:
                    if os.path.getsize(path) <= 900000:
                        picked[path] = True
        for folder, _dirs, files in walk(root, 8, 48):
            for f in files:
                path = os.path.join(folder, f)
                if f.lower().endswith(TEXT_EXTS) and PATH_RE.search(path) and os.path.getsize(path) <= 1400000:
                    picked[path] = True

    def priority(path):
        low = path.lower()
        return sum(w for word, w in TEXT_PRIORITY if word in low)

    ordered = sorted(picked, key=lambda p: (-priority(p), p))[:240]
    return [(p, read_text(p)) for p in ordered]


BIN_EXTS = (".dll", ".exe", ".pyd")
BIN_NAME_WORDS = ("add", "app", "asset", "automation", "body", "command", "component", "consumer", "design",
                  "fusion", "geometry", "import", "listener", "producer", "script", "translator", "ui")
BIN_PATH_RE = re.compile(r"nucommands|nscomponent|command|component|asset|automation|script|translator|fusion|ui", re.I)
BIN_PRIORITY = (("nucommands", 100), ("nscomponent", 95), ("command", 80), ("component", 75), ("asset", 65),
                ("script", 60), ("automation", 60), ("translator", 55), ("fusion", 35), ("ui", 25))
BIN_USE_RE = re.compile(r"textcommand|text command|runscript|python|automation|export|import|primitive|component|asset", re.I)
ROUTE_RE = re.compile(r"export|import|open|save|script|python|text|command|asset|create|add|box|cube|cylinder|sphere|cone|torus|primitive|component|load|document|transcript", re.I)
ROUTE_PRIORITY = (("runscript", 120), ("run script", 120), ("python", 100), ("textcommands", 95),
                  ("commandpalette", 90), ("asset.export", 85), ("export", 75), ("asset.create", 70),
                  ("document.create", 65), ("insertasset", 60), ("import", 60), ("open", 35), ("save", 30),
                  ("primitive", 30), ("create", 25))
IDENT_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


def size_of(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return -1


def compiled_files(roots):
    picked = {}
    for root in roots[:4]:
        for folder, _dirs, files in walk(root, 5, 32):
            for f in files:
                low = f.lower()
                path = os.path.join(folder, f)
                if len(picked) < 48 and low.endswith(BIN_EXTS) and any(w in low for w in BIN_NAME_WORDS) \
                        and 4096 <= size_of(path) <= 8000000:
                    picked[path] = True
        for folder, _dirs, files in walk(root, 5, 48):
            for f in files:
                path = os.path.join(folder, f)
                if f.lower().endswith(BIN_EXTS) and BIN_PATH_RE.search(path) and 4096 <= size_of(path) <= 12000000:
                    picked[path] = True

    def priority(path):
        low = os.path.basename(path).lower()
        return sum(w for word, w in BIN_PRIORITY if word in low)

    return sorted(picked, key=lambda p: (-priority(p), p))[:96]


def strings_of(path):
    data = read_bytes(path, 8000000)
    ascii_found, wide_found = [], []
    for m in re.finditer(rb"[\x20-\x7e]{4,}", data):
        ascii_found.append(m.group(0).decode("ascii"))
    for m in re.finditer(rb"(?:[\x20-\x7e]\x00){4,}", data):
        wide_found.append(m.group(0).decode("utf-16le"))
    unique = lambda items: list(dict.fromkeys(items))
    return unique(wide_found)[:7000] + unique(ascii_found)[:5000]


def words_of(command):
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", " ", command.replace("_", " ")).strip()


def command_like(text):
    if not IDENT_RE.match(text) or not 2 <= len(text) <= 81:
        return False
    low = text.lower()
    return low in ("create", "close", "list", "export", "open", "save", "activate", "path") or \
        low.endswith("command") or low.endswith("cmd") or ROUTE_RE.search(text) is not None


def text_command_routes(roots):
    routes, names = [], set()

    def add(subject, command, syntax, source, kind):
        subject = re.sub(r"[^A-Za-z0-9_]", "", subject)
        command = re.sub(r"[^A-Za-z0-9_]", "", command)
        if not subject or not command or len(subject) > 80 or len(command) > 100:
            return
        name = subject + "." + command
        if name in names or not ROUTE_RE.search(name + " " + syntax):
            return
        names.add(name)
        routes.append({"route": name, "subject": subject, "command": command, "label": words_of(command),
                       "syntax": clip(syntax, 180), "source": source[:220], "source_kind": kind})

    used = []
    for path in compiled_files(roots)[:32]:
        found = strings_of(path)
        if BIN_USE_RE.search(path + "\n" + "\n".join(found[:1200])):
            used.append((path, found))
    for path, found in used:
        if len(routes) >= 48:
            break
        subject = None
        texts = [clip(t, 140) for t in found]
        for i, t in enumerate(texts[:-1]):
            following = texts[i + 1]
            if IDENT_RE.match(t) and 2 <= len(t) <= 65 and re.match(r"(commands that|text commands)", following, re.I):
                subject = t
            elif subject and command_like(t) and (following.startswith("<") or following.lower().startswith("usage:")
                                                  or re.search(r"runs the|export|create|open", following, re.I)):
                add(subject, t, following, path, "documented_text_command")
        subjects = {"Commands", "Asset", "Component", "ComponentData", "ActiveComponentData", "Body"}
        for t in found:
            for m in re.finditer(r"TextCommandSubjectArea([A-Za-z0-9_]+)", t):
                subjects.add(m.group(1))
        ordered = sorted(subjects, key=len, reverse=True)
        for t in found:
            for m in re.finditer(r"TextCmd([A-Za-z0-9_]+)", t):
                rest = m.group(1)
                subject = next((x for x in ordered if rest.startswith(x) and len(rest) > len(x)), None)
                if subject:
                    add(subject, rest[len(subject):], "", path, "binary_text_command")

    def priority(r):
        hay = (r["route"] + " " + r["label"] + " " + r["syntax"]).lower()
        return sum(w for word, w in ROUTE_PRIORITY if word in hay)

    routes.sort(key=lambda r: (-priority(r), r["route"]))
    return routes[:48]


def attrs(tag):
    return {k: html.unescape(v) for k, v in re.findall(r'([A-Za-z_:][\w:.-]*)\s*=\s*"([^"]*)"', tag)}


def humanize(cid):
    t = cid.strip()
    while t.endswith("Command"):
        t = t[: -len("Command")]
    while t.endswith("Cmd"):
        t = t[: -len("Cmd")]
    t = re.sub(r"[_-]+", " ", t)
    t = re.sub(r"(?<=[a-z0-9])(?=[A-Z])", " ", t)
    return re.sub(r"\s+", " ", t).strip() or cid


def main():
    procs = processes()
    roots = app_roots(procs)
    texts = resource_texts(roots)
    labels = {}
    for _path, text in texts:
        if "CommandDefinition" in text:
            for tag in re.findall(r"<CommandDefinition\b[^>]*>", text):
                a = attrs(tag)
                if a.get("Id") and a.get("_LCLZText"):
                    labels[a["Id"]] = clip(a["_LCLZText"], 120)
        if "<label" in text and "commandName=" in text:
            for tag in re.findall(r"<label\b[^>]*>", text):
                a = attrs(tag)
                cid = a.get("commandName")
                text_label = a.get("devLabel") or a.get("translation")
                if cid and text_label and cid not in labels:
                    labels[cid] = clip(text_label, 120)

    def label_of(cid):
        return labels.get(cid) or humanize(cid)

    known, best = [], None
    item_re = re.compile(r"<(DropDownItem|Button|CommandItem|MenuItem)\b[^>]*>")
    for path, text in texts:
        if not any(w in path.lower() for w in ("toolbar", "menu", "ribbon", "command")):
            continue
        ids = []
        for tag in item_re.finditer(text):
            cid = attrs(tag.group(0)).get("Id")
            if cid and cid not in ids:
                ids.append(cid)
        for cid in ids:
            if cid not in known:
                known.append(cid)
        score = 5 * sum(1 for cid in ids if re.search(r"export|import|open|save|new|print|send|script|transcript|commandpalette|palette", cid, re.I))
        if ids and (best is None or score > best[0] or (score == best[0] and len(ids) < len(best[1]))):
            best = (score, ids)
    menu = [{"id": cid, "label": label_of(cid)} for cid in (best[1] if best else [])[:16]]
    roles = (("new", ("new single", "new document", "new"), ("newsingle", "newdocument"), ("renew",)),
             ("open", ("open document", "open"), ("opendocument",), ()),
             ("save", ("save document", "save"), ("savedocumentcommand",), ("saveas", "save as", "image")),
             ("save as", ("save as", "save copy", "save a copy"), ("savedocumentas", "saveas"), ("image",)),
             ("import", ("import", "insert asset", "insert component"), ("fusionimport", "importcommand", "insertasset"), ()),
             ("export", ("export",), ("exportcommand",), ("stlcaption", "image")),
             ("print", ("print",), ("print",), ()),
             ("send", ("send", "share"), ("send", "share"), ()),
             ("exit", ("exit", "quit"), ("exit", "quit"), ()))
    used, role_list = set(), []
    for _role, needles, preferred, excluded in roles:
        choices = []
        for order, cid in enumerate(known):
            if cid in used:
                continue
            hay = (cid + " " + label_of(cid)).lower()
            if not any(n in hay for n in needles) or any(x in hay for x in excluded):
                continue
            low = cid.lower()
            pref = next((i for i, p in enumerate(preferred) if p in low), len(preferred))
            choices.append((pref, len(cid), order, cid))
        if choices:
            cid = min(choices)[3]
            used.add(cid)
            role_list.append({"id": cid, "label": label_of(cid)})
    if len(role_list) >= 4 and any(re.search("export|import", r["id"] + " " + r["label"], re.I) for r in role_list):
        menu = role_list[:16]

    automation = [{"id": cid, "label": label_of(cid)} for cid in sorted(known)
                  if re.search(r"script|transcript|command\s*palette|text\s*commands|python|automation|addin|add-in", cid + " " + label_of(cid), re.I)][:16]

    creation, seen_ids = [], set()
    creation_tag = re.compile(r"<(Button|DropDownButton|DropDownItem|CommandItem|MenuItem)\b[^>]*>")
    for path, text in texts:
        # The first 32 found are ranked; a later file never pushes one of them out.
        if len(creation) >= 32:
            break
        if not re.search(r"toolbar|menu|command|ribbon|qml|layout|hud", path, re.I):
            continue
        for tag in creation_tag.finditer(text):
            a = attrs(tag.group(0))
            cid = a.get("Id")
            if not cid or cid in seen_ids:
                continue
            label = clip(a.get("Text") or label_of(cid), 120)
            hay = cid + " " + label
            if not re.search(r"primitive|create|insert|place|asset|component|box|cube|cylinder|sphere|cone|torus|coil|pyramid|wedge|roof|shape|extrude|press\s*pull|loft|sweep|revolve", hay, re.I):
                continue
            if re.search(r"about|autosave|close|dock|export|hide|next|previous|save|show|subscription|viewcube", hay, re.I) and \
                    not re.search(r"primitive|insert|place|asset|component|extrude|revolve|sweep|loft", hay, re.I):
                continue
            seen_ids.add(cid)
            creation.append({"id": cid, "label": label, "source": path[:220]})
            if len(creation) >= 32:
                break
    weights = (("primitive", 100), ("box", 80), ("cube", 80), ("cylinder", 70), ("sphere", 65), ("cone", 65),
               ("torus", 55), ("pyramid", 55), ("wedge", 50), ("roof", 50), ("toolbar", 35), ("insert", 30),
               ("place", 30), ("asset", 25), ("component", 25))
    creation.sort(key=lambda c: (-sum(w for word, w in weights if word in (c["id"] + " " + c["label"] + " " + c["source"]).lower()), c["id"]))

    assets, seen_assets = [], set()
    for path, text in texts:
        if "<PartsBin" not in text and "ItemCategory" not in text:
            continue
        category = ""
        for tag in re.finditer(r"<(ItemCategory|Item)\b[^>]*>", text):
            a = attrs(tag.group(0))
            if tag.group(1) == "ItemCategory":
                category = a.get("name", "")
                continue
            name, rel = a.get("name"), a.get("path")
            if not name or not rel or (name.lower(), rel.lower()) in seen_assets:
                continue
            seen_assets.add((name.lower(), rel.lower()))
            tail = rel.split("PartsBin/", 1)[-1]
            candidates = [os.path.join(os.path.dirname(path), rel)]
            for r in roots[:6]:
                candidates += [os.path.join(r, rel), os.path.join(r, "PartsBin", tail)]
            resolved = next((c for c in candidates if os.path.exists(c)), candidates[0])
            assets.append({"name": name[:80], "category": category[:80], "path": resolved[:240], "source": path[:220]})
            if len(assets) >= 32:
                break

    surfaces, seen_surfaces = [], set()
    for path, text in texts:
        if not re.search(r"layout|toolbar|menu|command", path, re.I):
            continue
        for tag in re.findall(r"<Area\b[^>]*>", text):
            a = attrs(tag)
            contents = a.get("Contents", "")
            if re.search(r"textcommands|commandpalette|scripts|automation|transcripting|toolbars|console", contents, re.I) and (contents, path) not in seen_surfaces:
                seen_surfaces.add((contents, path))
                surfaces.append({"contents": contents[:80], "visible": a.get("Visible", "")[:20],
                                 "placement": a.get("Placement", "")[:40], "source": path[:220]})

    formats, seen_ext = [], set()
    for path, text in texts:
        if "FileFilterExt" not in text and "translator" not in path.lower():
            continue
        for m in re.finditer(r'FileFilterExt\s*=\s*"([^"]*)"', text):
            around = text[max(0, m.start() - 600): m.end() + 600]
            export = re.search(r'SupportExport\s*=\s*"1"', around) is not None
            imp = re.search(r'SupportImport\s*=\s*"1"', around) is not None
            for ext in re.findall(r"\*\.([A-Za-z0-9]+)", m.group(1)):
                if ext.lower() not in seen_ext:
                    seen_ext.add(ext.lower())
                    formats.append({"ext": ext.lower(), "supports_import": imp, "supports_export": export, "resource": path[:220]})

    clues = []
    clue_re = re.compile(r"(script|transcript|python|automation|plugin|hotkey|shortcut|command\s*palette)", re.I)
    for path, text in texts:
        if clue_re.search(path) or clue_re.search(text):
            line = next((l for l in text.splitlines() if clue_re.search(l)), "")
            if line:
                clues.append({"resource": path[:220], "line": clip(line, 180)})
        if len(clues) >= 10:
            break

    print(json.dumps({
        "identity_tokens": tokens,
        "processes": [{k: p[k] for k in ("pid", "comm", "cmdline_preview", "cwd", "wineprefix", "score")} for p in procs],
        "app_roots": roots[:4],
        "interesting_resource_count": len(texts),
        "menu_command_sequence": menu[:16],
        "automation_command_sequence": automation[:16],
        "text_command_routes": text_command_routes(roots)[:24],
        "creation_controls": creation[:24],
        "native_asset_items": assets[:24],
        "automation_surfaces": surfaces[:12],
        "translator_formats": formats[:12],
        "automation_clues": clues[:10],
    }, separators=(",", ":")))


main()
