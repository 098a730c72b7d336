#!/usr/bin/python3
# A small language server for the tests: Content-Length framed JSON-RPC over stdin/stdout. It
# refuses an initialisation that leaves build scripts or procedural macros on, answers each
# document-symbol request after a few notifications, and reports `fn`, `struct` and `enum`
# declarations of the opened text as hierarchical symbols, struct fields as children.
import json
import re
import sys

DECL = re.compile(r"^\s*(?:pub(?:\(crate\))?\s+)?(fn|struct|enum)\s+([A-Za-z_0-9]+)")
FIELD = re.compile(r"^\s*(?:pub\s+)?([A-Za-z_0-9]+)\s*:")


def read_message():
    length = None
    while True:
        line = sys.stdin.buffer.readline()
        if not line:
            return None
        line = line.rstrip(b"\r\n")
        if not line:
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":", 1)[1].strip())
    return json.loads(sys.stdin.buffer.read(length))


def send(message):
    body = json.dumps(message).encode()
    sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    sys.stdout.buffer.flush()


def symbols_of(text):
    found, current = [], None
    for number, line in enumerate(text.split("\n")):
        decl = DECL.match(line)
        if decl:
            sym = {"name": decl.group(2), "kind": 12 if decl.group(1) == "fn" else 23,
                   "range": {"start": {"line": number, "character": 0}, "end": {"line": number, "character": 1}},
                   "selectionRange": {"start": {"line": number, "character": 0},
                                      "end": {"line": number, "character": 1}},
                   "children": []}
            found.append(sym)
            current = sym if decl.group(1) == "struct" and not line.rstrip().endswith(";") else None
            continue
        if current is not None:
            if line.strip().startswith("}"):
                current = None
                continue
            field = FIELD.match(line)
            if field:
                current["children"].append({"name": field.group(1), "kind": 8,
                                            "range": {"start": {"line": number, "character": 0},
                                                      "end": {"line": number, "character": 1}}})
    return found


texts = {}
refused = False
while True:
    message = read_message()
    if message is None:
        break
    method = message.get("method")
    if method == "initialize":
        options = message.get("params", {}).get("initializationOptions", {})
        if options.get("cargo", {}).get("buildScripts", {}).get("enable") is not False or \
                options.get("procMacro", {}).get("enable") is not False:
            refused = True
            send({"jsonrpc": "2.0", "id": message["id"],
                  "error": {"code": -32602, "message": "build scripts and proc macros must be off"}})
            continue
        send({"jsonrpc": "2.0", "id": message["id"], "result": {"capabilities": {"documentSymbolProvider": True}}})
    elif method == "textDocument/didOpen":
        doc = message["params"]["textDocument"]
        texts[doc["uri"]] = doc["text"]
    elif method == "textDocument/documentSymbol":
        for n in range(3):
            send({"jsonrpc": "2.0", "method": "$/progress", "params": {"token": "index", "value": {"n": n}}})
        uri = message["params"]["textDocument"]["uri"]
        if refused or uri not in texts:
            send({"jsonrpc": "2.0", "id": message["id"], "error": {"code": -32602, "message": "not open"}})
        else:
            send({"jsonrpc": "2.0", "id": message["id"], "result": symbols_of(texts[uri])})
    elif method == "shutdown":
        send({"jsonrpc": "2.0", "id": message["id"], "result": None})
    elif method == "exit":
        break
