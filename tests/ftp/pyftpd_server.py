#!/usr/bin/python3
"""A real FTP server for Vornel's end-to-end tests: Debian's pyftpdlib with TLS.

usage: pyftpd_server.py ROOT CERTFILE explicit|implicit USER PASSWORD [ADDRESS]

Listens on ADDRESS (default 127.0.0.1; ::1 for IPv6) with a port chosen by the kernel and prints "PORT <n>" once it accepts
connections. "explicit" upgrades with AUTH TLS; "implicit" starts TLS on the first byte. Data
connections may stay in clear (PROT C). Serves until its standard input closes, so it never
outlives the test that started it.
"""

import os
import sys
import threading

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import TLS_FTPHandler
from pyftpdlib.servers import FTPServer


class ImplicitTlsHandler(TLS_FTPHandler):
    """TLS from the first byte: the welcome waits for the handshake."""

    def handle(self):
        self.secure_connection(self.ssl_context)

    def handle_ssl_established(self):
        TLS_FTPHandler.handle(self)

    def ftp_AUTH(self, line):
        self.respond("503 Already using TLS.")


def main():
    root, certfile, mode, user, password = sys.argv[1:6]
    address = sys.argv[6] if len(sys.argv) > 6 else "127.0.0.1"
    handler = ImplicitTlsHandler if mode == "implicit" else TLS_FTPHandler
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root, perm="elr")
    handler.authorizer = authorizer
    handler.certfile = certfile
    handler.tls_control_required = True
    handler.tls_data_required = False
    server = FTPServer((address, 0), handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)

    def stop_when_stdin_closes():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
