#!/usr/bin/env python3
"""A stand-in for the DNS provider's API: one zone, one A record, every
request recorded. argv: port zone record-name first-content state-dir."""
import json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse, parse_qs

port, zone, name, content, state = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
record = {"id": "rec1", "type": "A", "name": name, "content": content}


def save():
    with open(state + "/dns.content.new", "w") as f:
        f.write(record["content"] + "\n")
    import os
    os.replace(state + "/dns.content.new", state + "/dns.content")


class H(BaseHTTPRequestHandler):
    def reply(self, code, result):
        body = json.dumps({"success": code == 200, "errors": [] if code == 200 else [{"message": result}],
                           "result": result if code == 200 else None}).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        with open(state + "/dns.log", "a") as f:
            f.write("%s %s\n" % (self.command, self.path))

    def do_GET(self):
        if self.headers.get("Authorization") != "Bearer test-token":
            return self.reply(403, "bad token")
        u = urlparse(self.path)
        q = parse_qs(u.query)
        if u.path == "/zones":
            return self.reply(200, [{"id": "zone1", "name": zone}] if q.get("name") == [zone] else [])
        if u.path == "/zones/zone1/dns_records":
            return self.reply(200, [record] if q.get("name") == [name] else [])
        self.reply(404, "no route")

    def do_PATCH(self):
        if self.headers.get("Authorization") != "Bearer test-token":
            return self.reply(403, "bad token")
        n = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(n) or b"{}")
        if self.path != "/zones/zone1/dns_records/rec1":
            return self.reply(404, "no route")
        record["content"] = body.get("content", record["content"])
        record["type"] = body.get("type", record["type"])
        save()
        self.reply(200, record)


save()
ThreadingHTTPServer(("127.0.0.1", int(port)), H).serve_forever()
