#!/usr/bin/python3
"""A real FTP server for Vornel's end-to-end tests: Debian's pyftpdlib with TLS.

usage: pyftpd_server.py ROOT CERTFILE explicit|implicit USER PASSWORD [OPTION...]

Listens on 127.0.0.1 (or --address) with a port chosen by the kernel and prints "PORT <n>"
once it accepts
connections. "explicit" upgrades with AUTH TLS; "implicit" starts TLS on the first byte. Data
connections may stay in clear (PROT C) unless --data-tls is given. Serves until its standard
input closes, so it never outlives the test that started it.

options:
  --data-tls          data connections must be protected (PROT P), as hardened servers ask
  --writable          the user may also upload, rename and delete
  --masquerade ADDR   passive replies name ADDR instead of the server's own address
  --address ADDR      listens on ADDR (default 127.0.0.1; ::1 for IPv6)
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
    options = sys.argv[6:]
    handler = ImplicitTlsHandler if mode == "implicit" else TLS_FTPHandler
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, root,
                        perm="elradfmw" if "--writable" in options else "elr")
    handler.authorizer = authorizer
    handler.certfile = certfile
    handler.tls_control_required = True
    handler.tls_data_required = "--data-tls" in options
    if "--masquerade" in options:
        handler.masquerade_address = options[options.index("--masquerade") + 1]
    address = "127.0.0.1"
    if "--address" in options:
        address = options[options.index("--address") + 1]
    server = FTPServer((address, 0), handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)

    def stop_when_stdin_closes():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=stop_when_stdin_closes, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
