"""An HTTPS image search for the tests, on Python's own http.server and ssl.

    https_image_sink.py <cert folder> <port file> <log file>
        serves HTTPS on 127.0.0.1 at a free port with the server.pem and server.key of <cert folder>
        (as smtp_tls_sink.py certs makes them, for 127.0.0.1). GET /v1/images/... answers one
        result whose url is https://127.0.0.1:<port>/photo.jpg; GET /photo.jpg answers a JPEG of
        20000 bytes; anything else is a 404. Each request is appended to <log file> as a JSON line
        {"path", "agent"}; the port is written to <port file> once the server listens.
"""
import http.server
import json
import os
import ssl
import sys

# A JPEG's start and end markers around filler: what the node saves is read by its type and size.
PHOTO = b"\xff\xd8\xff\xe0" + b"\x00" * (20000 - 6) + b"\xff\xd9"


def main():
    folder, port_file, log_file = sys.argv[1:4]

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            with open(log_file, "a", encoding="utf-8") as f:
                f.write(json.dumps({"path": self.path, "agent": self.headers.get("User-Agent", "")}) + "\n")
            if self.path.startswith("/v1/images/"):
                port = self.server.server_address[1]
                body = json.dumps({"results": [{"url": "https://127.0.0.1:%d/photo.jpg" % port,
                                                "creator": "Ana", "license": "by"}]}).encode()
                kind = "application/json"
            elif self.path == "/photo.jpg":
                body, kind = PHOTO, "image/jpeg"
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            self.send_response(200)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(port_file + ".part", "w", encoding="utf-8") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".part", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
