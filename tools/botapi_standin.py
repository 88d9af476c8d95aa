#!/usr/bin/python3
"""A stand-in for the Telegram Bot API over HTTPS, for the tests and the demo.

Usage: botapi_standin.py CERT KEY HOST [--port N] [--record FILE] [--ready FILE]
                         [--connections FILE] [--control FILE] [--print]

Answers every POST with 200 and {"ok":true,"result":{}} on HOST:443, one
connection at a time.
  --port N            listens on port N instead of 443; 0 lets the kernel choose
  --record FILE       appends one line per request: path, content type, the body
                      in hex and the head (request line and headers, each ended
                      by CRLF) in hex, separated by tabs
  --ready FILE        is written once the server listens, holding its port
  --connections FILE  gets one line for every TCP connection accepted
  --control FILE      scripts the answers instead: read for each request, it
                      holds "answer STATUS" (that status, a small JSON body,
                      then the connection closes), "never" (the request is read
                      and the connection held, silent) or "head STATUS" (a head
                      promising a body that never comes, then held). A held
                      connection ends when the client closes it or after a
                      minute.
  --print             prints the time, the method, chat_id and text of each
                      request; never the path, which carries the bot token
"""
import argparse
import http.server
import json
import os
import signal
import ssl
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("cert")
parser.add_argument("key")
parser.add_argument("host")
parser.add_argument("--port", type=int, default=443)
parser.add_argument("--record")
parser.add_argument("--ready")
parser.add_argument("--connections")
parser.add_argument("--control")
parser.add_argument("--print", action="store_true", dest="show")
args = parser.parse_args()
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

CONNECTION_LIMIT = 60  # seconds a connection may take, held ones included
REASONS = {200: "OK", 400: "Bad Request", 401: "Unauthorized", 429: "Too Many Requests",
           500: "Internal Server Error"}


def append(path, line):
    with open(path, "a") as f:
        f.write(line + "\n")


def scripted():
    """The scripted answer: (mode, status), or None without --control."""
    if not args.control:
        return None
    with open(args.control) as f:
        words = f.read().split()
    return words[0], int(words[1]) if len(words) > 1 else 200


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = CONNECTION_LIMIT

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if args.record:
            head = self.requestline + "\r\n" + "".join(
                "%s: %s\r\n" % (k, v) for k, v in self.headers.items())
            append(args.record, "%s\t%s\t%s\t%s" % (self.path, self.headers.get("Content-Type", ""),
                                                    body.hex(), head.encode("latin-1").hex()))
        if args.show:
            method = self.path.rsplit("/", 1)[-1]
            try:
                msg = json.loads(body)
                shown = "chat_id=%s text=%s" % (msg.get("chat_id"), json.dumps(msg.get("text")))
            except ValueError:
                shown = "(%d bytes, not JSON)" % len(body)
            print("%s %s %s" % (time.strftime("%H:%M:%S"), method, shown), flush=True)
        script = scripted()
        if script is None:
            reply = b'{"ok":true,"result":{}}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.end_headers()
            self.wfile.write(reply)
            return
        mode, status = script
        status_line = "HTTP/1.1 %d %s\r\n" % (status, REASONS.get(status, "Scripted"))
        self.close_connection = True
        if mode == "answer":
            reply = '{"ok":false,"description":"scripted"}'
            self.wfile.write((status_line + "Content-Type: application/json\r\nContent-Length: %d\r\n"
                              "Connection: close\r\n\r\n%s" % (len(reply), reply)).encode())
            return
        if mode == "head":
            self.wfile.write((status_line + "Content-Length: 1000\r\n\r\n").encode())
        self.wfile.flush()
        self.hold()

    def hold(self):
        """Reads until the client closes the connection or the time is up."""
        deadline = time.monotonic() + CONNECTION_LIMIT
        while time.monotonic() < deadline:
            self.connection.settimeout(max(deadline - time.monotonic(), 0.001))
            try:
                if not self.connection.recv(1024):
                    return
            except (OSError, ssl.SSLError):
                return

    def log_message(self, *_):
        pass


class Server(http.server.HTTPServer):
    def get_request(self):
        sock, addr = self.socket.accept()
        if args.connections:
            append(args.connections, "%s:%d" % addr[:2])
        sock.settimeout(CONNECTION_LIMIT)
        try:
            return context.wrap_socket(sock, server_side=True), addr
        except OSError:
            sock.close()
            raise


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server = Server((args.host, args.port), Handler)
if args.ready:
    with open(args.ready + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(args.ready + ".tmp", args.ready)
if args.show:
    print("listening on https://api.telegram.org (%s:%d)" % (args.host, args.port), flush=True)
server.serve_forever()
