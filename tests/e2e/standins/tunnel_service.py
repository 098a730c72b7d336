#!/usr/bin/python3
# A stand-in for the quick-tunnel service, for tests. A tunnel program connects to the control
# address, registers and is given the next host name of --hostname; the service then serves HTTPS
# for those names (the test CA's certificate) and carries each request to the registered tunnel
# whose name the request's Host gives, with the client's headers and the forwarding headers the
# service adds (cf-connecting-ip, x-forwarded-for, x-forwarded-proto). Prints "tunnel service
# ready" once both listen, and "tunnel registered <name>" per registration.
import argparse
import base64
import http.server
import itertools
import json
import socket
import socketserver
import ssl
import sys
import threading

tunnels = {}  # host name -> Tunnel
tunnels_lock = threading.Lock()
ids = itertools.count(1)


class Tunnel:
    def __init__(self, sock):
        self.sock = sock
        self.out = sock.makefile("w", encoding="utf-8")
        self.lock = threading.Lock()
        self.waiting = {}  # id -> [event, answer]

    def ask(self, frame, limit=30):
        slot = [threading.Event(), None]
        with self.lock:
            self.waiting[frame["id"]] = slot
            self.out.write(json.dumps(frame) + "\n")
            self.out.flush()
        if not slot[0].wait(limit):
            return None
        return slot[1]

    def read_answers(self, reader):
        for line in reader:
            answer = json.loads(line)
            with self.lock:
                slot = self.waiting.pop(answer["id"], None)
            if slot:
                slot[1] = answer
                slot[0].set()


def serve_control(listener, names):
    while True:
        sock, _ = listener.accept()
        reader = sock.makefile("r", encoding="utf-8")
        hello = json.loads(reader.readline())
        if "register" not in hello:
            sock.close()
            continue
        name = next(names)
        tunnel = Tunnel(sock)
        with tunnels_lock:
            tunnels[name] = tunnel
        tunnel.out.write(json.dumps({"hostname": name}) + "\n")
        tunnel.out.flush()
        print(f"tunnel registered {name}", flush=True)

        def read(tunnel=tunnel, reader=reader, name=name):
            try:
                tunnel.read_answers(reader)
            finally:
                with tunnels_lock:
                    if tunnels.get(name) is tunnel:
                        del tunnels[name]
                print(f"tunnel closed {name}", flush=True)

        threading.Thread(target=read, daemon=True).start()


class Front(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def relay(self):
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        with tunnels_lock:
            tunnel = tunnels.get(host)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if not tunnel:
            self.answer(404, [("Content-Type", "text/plain")], b"no tunnel for this host")
            return
        client = self.client_address[0]
        headers = [(k, v) for k, v in self.headers.items()]
        headers += [("cf-connecting-ip", client), ("x-forwarded-for", client), ("x-forwarded-proto", "https")]
        frame = {"id": next(ids), "method": self.command, "path": self.path, "headers": headers,
                 "body": base64.b64encode(body).decode()}
        answer = tunnel.ask(frame)
        if answer is None:
            self.answer(504, [("Content-Type", "text/plain")], b"the tunnel did not answer")
            return
        kept = [(k, v) for k, v in answer["headers"]
                if k.lower() not in ("content-length", "transfer-encoding", "connection")]
        self.answer(answer["status"], kept, base64.b64decode(answer["body"]))

    def answer(self, status, headers, body):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = relay

    def log_message(self, *args):
        pass


class ThreadingTLSServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def address(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--control", required=True, type=address)
    parser.add_argument("--https", required=True, type=address)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--hostname", required=True, action="append")
    args = parser.parse_args()

    control = socket.create_server(args.control)
    threading.Thread(target=serve_control, args=(control, itertools.cycle(args.hostname)), daemon=True).start()
    front = ThreadingTLSServer(args.https, Front)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    front.socket = context.wrap_socket(front.socket, server_side=True)
    print("tunnel service ready", flush=True)
    front.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
