#!/usr/bin/env python3
"""A stand-in for the DNS provider's API: one zone, A records, every request
recorded. argv: port zone state-dir name=content... ; each record's content
is kept in state-dir/dns.<name>."""
import json, os, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlparse, parse_qs

port, zone, state = sys.argv[1], sys.argv[2], sys.argv[3]
records = {}
for i, arg in enumerate(sys.argv[4:]):
    name, content = arg.split("=", 1)
    records["rec%d" % (i + 1)] = {"id": "rec%d" % (i + 1), "type": "A", "name": name, "content": content}


def save(rec):
    path = "%s/dns.%s" % (state, rec["name"])
    with open(path + ".new", "w") as f:
        f.write(rec["content"] + "\n")
    os.replace(path + ".new", path)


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
            return self.reply(200, [r for r in records.values() if q.get("name") == [r["name"]]])
        self.reply(404, "no route")

    def do_PATCH(self):
        if self.headers.get("Authorization") != "Bearer test-token":
            return self.reply(403, "bad token")
        n = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(n) or b"{}")
        prefix = "/zones/zone1/dns_records/"
        rec = records.get(self.path[len(prefix):]) if self.path.startswith(prefix) else None
        if rec is None:
            return self.reply(404, "no route")
        rec["content"] = body.get("content", rec["content"])
        rec["type"] = body.get("type", rec["type"])
        save(rec)
        self.reply(200, rec)


for r in records.values():
    save(r)
ThreadingHTTPServer(("127.0.0.1", int(port)), H).serve_forever()
