"""A TLS mail server for the tests, on Debian's python3-aiosmtpd.

    smtp_tls_sink.py certs <folder>
        writes a test CA (ca.pem), a server certificate it signs for mail.test, localhost and
        127.0.0.1 (server.pem, server.key) and an unrelated CA (other.pem) into <folder>.
    smtp_tls_sink.py serve <mode> <folder> <outbox> <port file>
        serves SMTP on 127.0.0.1 at a free port with the certificate of <folder>: mode "implicit"
        (TLS from the first byte), "starttls" (STARTTLS offered and required before any mail) or
        "plain" (no TLS). One login is accepted (me@example.org / pw-s3cret). Each mail is
        appended to <outbox> as a JSON line {"from", "rcpt", "data"}; the port is written to
        <port file> once the server listens.
"""
import asyncio
import json
import os
import ssl
import subprocess
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def make_certs(folder):
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Mail Test CA")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=mail.test")
    with open(os.path.join(folder, "san.ext"), "w") as f:
        f.write("subjectAltName=DNS:mail.test,DNS:localhost,IP:127.0.0.1\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "san.ext")
    openssl("req", "-x509", *ec, "-keyout", "other.key", "-out", "other.pem", "-days", "2", "-subj", "/CN=Other CA")


class Outbox:
    def __init__(self, path):
        self.path = path

    async def handle_DATA(self, server, session, envelope):
        with open(self.path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"from": envelope.mail_from, "rcpt": envelope.rcpt_tos,
                                "data": envelope.content.decode("utf-8", "replace")}) + "\n")
        return "250 OK"


def login(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == b"me@example.org"
          and auth_data.password == b"pw-s3cret")
    # Not "handled": the server answers a refusal with its own 535 reply.
    return AuthResult(success=ok, handled=False)


async def serve(mode, folder, outbox, port_file):
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))

    def factory():
        # Under implicit TLS the whole connection is encrypted; the server's own check only
        # knows STARTTLS.
        options = {"authenticator": login, "auth_require_tls": mode == "starttls"}
        if mode == "starttls":
            options.update(tls_context=context, require_starttls=True)
        return SMTP(Outbox(outbox), hostname="mail.test", **options)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, "127.0.0.1", 0, ssl=context if mode == "implicit" else None)
    with open(port_file + ".part", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.rename(port_file + ".part", port_file)
    await server.serve_forever()


if __name__ == "__main__":
    if sys.argv[1] == "certs":
        make_certs(sys.argv[2])
    else:
        asyncio.run(serve(*sys.argv[2:6]))
