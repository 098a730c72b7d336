"""A mail sink for the end-to-end tests, on Debian python3's smtpd module: it listens on
127.0.0.1:<port>, appends each received mail to <file> as one JSON line
{"peer", "mailfrom", "rcpttos", "data"}, and prints "ready" once it listens.

    python3 smtp_sink.py <port> <file>
"""
import asyncore
import json
import smtpd
import sys


class RecordingSink(smtpd.SMTPServer):
    def __init__(self, port, path):
        super().__init__(("127.0.0.1", port), None, decode_data=True)
        self.path = path

    def process_message(self, peer, mailfrom, rcpttos, data, **kwargs):
        with open(self.path, "a", encoding="utf-8") as out:
            out.write(json.dumps({"peer": peer[0], "mailfrom": mailfrom, "rcpttos": rcpttos, "data": data}) + "\n")


if __name__ == "__main__":
    RecordingSink(int(sys.argv[1]), sys.argv[2])
    print("ready", flush=True)
    asyncore.loop()
