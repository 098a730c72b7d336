#!/usr/bin/python3
# A language server that answers the initialisation after it has closed its input: every message
# sent to it from then on fails to be written.
import json
import os
import sys
import time

length = None
while True:
    line = sys.stdin.buffer.readline().rstrip(b"\r\n")
    if not line:
        break
    if line.lower().startswith(b"content-length:"):
        length = int(line.split(b":", 1)[1].strip())
message = json.loads(sys.stdin.buffer.read(length))
os.close(0)
body = json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": {"capabilities": {}}}).encode()
sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
sys.stdout.buffer.flush()
time.sleep(30)
