#!/usr/bin/python3
"""A central service for the connector's tests, over HTTPS.

Usage: central_standin.py PORT_FILE CERT KEY SCRIPT LOG

Listens on 127.0.0.1 (a free port, written to PORT_FILE), answers
POST /api/device/<operation>, and appends one JSON line per request to LOG:
{"op", "auth", "body", "at"}. Its behaviour comes from the JSON file SCRIPT,
re-read on every request:
  "status": {operation: http status}  a refusal for that operation
  "epoch", "candidate", "pendingUpdate": copied into the heartbeat report
  "grant": {"id", "port", "expiresIn", "epoch"}  one grant, expiring
                                                expiresIn seconds from now
  "answerBytes": pad the heartbeat answer to exactly this many bytes
The device becomes linked once it has sent "confirm" with the candidate's
nonce, and stays linked.
"""
import json
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

port_file, cert, key, script_path, log_path = sys.argv[1:6]
linked = set()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = json.loads(self.rfile.read(length) or b"{}")
        op = self.path.rsplit("/", 1)[-1]
        with open(script_path) as f:
            script = json.load(f)
        with open(log_path, "a") as f:
            f.write(json.dumps({"op": op, "auth": self.headers.get("Authorization", ""),
                                "body": body, "at": time.monotonic()}) + "\n")
        status = script.get("status", {}).get(op, 200)
        if status != 200:
            return self.answer(status, b"refused\n", "text/plain")
        candidate = script.get("candidate")
        if op == "confirm" and candidate and body.get("nonce") == candidate["nonce"]:
            linked.add(body["id"])
        if op != "heartbeat":
            return self.answer(200, b"{}", "application/json")
        grants = []
        if "grant" in script:
            g = dict(script["grant"])
            g["expires"] = int(time.time()) + g.pop("expiresIn")
            grants.append(g)
        report = {"id": body["id"], "linked": body["id"] in linked, "epoch": script["epoch"],
                  "candidate": candidate, "pendingUpdate": script.get("pendingUpdate"), "grants": grants}
        data = json.dumps(report).encode()
        if "answerBytes" in script:
            data = data[:-1] + b',"pad":"' + b"x" * (script["answerBytes"] - len(data) - 9) + b'"}'
        self.answer(200, data, "application/json")

    def answer(self, status, data, kind):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
