#!/usr/bin/python3
"""Serves the files of a folder over HTTPS on 127.0.0.1, for the tests of the
APT repository (an operator's repository is served over https).

Usage: https_files.py FOLDER PORT CERT KEY

GET and HEAD only, as Python's http.server answers them; one line per request
on standard error. Runs until it is sent SIGTERM.
"""
import functools
import http.server
import signal
import ssl
import sys


def main() -> None:
    folder, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
