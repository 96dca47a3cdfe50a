#!/usr/bin/python3
"""An HTTPS stand-in for the camera console, for tests.

Usage: console_standin.py CERT KEY ADDRESS PORT ROUTES.json
ROUTES maps the address a request arrived at, then its path, to
{"status": int, "body": base64 text}. Every
request's path and X-API-Key go to standard output as "GET <path> <key>";
"ready" is printed once the socket listens.
"""
import base64
import http.server
import json
import ssl
import sys

cert, key, address, port, routes_file = sys.argv[1:6]
with open(routes_file) as f:
    routes = json.load(f)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        print("GET %s %s" % (self.path, self.headers.get("X-API-Key", "")), flush=True)
        local = self.connection.getsockname()[0]
        route = routes.get(local, {}).get(self.path, {"status": 404, "body": ""})
        body = base64.b64decode(route["body"])
        self.send_response(route["status"])
        if route["status"] in (301, 302):
            self.send_header("Location", "https://10.0.0.1/elsewhere")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer((address, int(port)), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print("ready", flush=True)
server.serve_forever()
