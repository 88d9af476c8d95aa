#!/usr/bin/python3
"""A stand-in for the Telegram Bot API over HTTPS, for the tests and the demo.

Usage: botapi_standin.py CERT KEY HOST [--record FILE] [--ready FILE] [--print]

Answers every POST with 200 and {"ok":true,"result":{}} on HOST:443.
  --record FILE  appends one line per request: path, content type and the body
                 in hex, separated by tabs
  --ready FILE   is created once the server listens
  --print        prints the time, the method, chat_id and text of each request;
                 never the path, which carries the bot token
"""
import argparse
import http.server
import json
import signal
import ssl
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("cert")
parser.add_argument("key")
parser.add_argument("host")
parser.add_argument("--record")
parser.add_argument("--ready")
parser.add_argument("--print", action="store_true", dest="show")
args = parser.parse_args()
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if args.record:
            with open(args.record, "a") as f:
                f.write("%s\t%s\t%s\n" % (self.path, self.headers.get("Content-Type", ""), body.hex()))
        if args.show:
            method = self.path.rsplit("/", 1)[-1]
            try:
                msg = json.loads(body)
                shown = "chat_id=%s text=%s" % (msg.get("chat_id"), json.dumps(msg.get("text")))
            except ValueError:
                shown = "(%d bytes, not JSON)" % len(body)
            print("%s %s %s" % (time.strftime("%H:%M:%S"), method, shown), flush=True)
        reply = b'{"ok":true,"result":{}}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *_):
        pass


server = http.server.HTTPServer((args.host, 443), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
if args.ready:
    open(args.ready, "w").close()
if args.show:
    print("listening on https://api.telegram.org (%s:443)" % args.host, flush=True)
server.serve_forever()
