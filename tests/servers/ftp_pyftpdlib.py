"""pyftpdlib server for the Ostrane tests: one read-only user on 127.0.0.1 (or ::1).

    python3 ftp_pyftpdlib.py <root> <port> <user> <password> [--tls optional|required|implicit --cert FILE]
                             [--address 127.0.0.1|::1|fe80::1%lo] [--refuse COMMAND]...

Runs in the foreground until SIGTERM. With --tls, AUTH TLS is offered (optional) or demanded for
both the control and the data connection (required); implicit speaks TLS from the first byte and
demands it on the data connection too.
"""
import argparse
import logging
import signal
import socket
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, PassiveDTP, TLS_DTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


class EarlyHandshakeDTPHandler(TLS_DTPHandler):
    """libcurl starts TLS on a data connection as soon as it connects, before the transfer
    command; the stock handler takes that early traffic for a dropped connection and closes."""

    def readable(self):
        if self._ssl_accepting or self._ssl_want_read:
            return True
        if not self.receive and not self._initialized:
            return False
        return super().readable()


def zoned_passive_dtp(zone):
    """pyftpdlib binds a passive data socket on the control connection's address as getsockname
    gives it, without its zone, which a link-local address cannot be bound without."""

    index = socket.if_nametoindex(zone)

    class ZonedPassiveDTP(PassiveDTP):
        def bind_af_unspecified(self, address):
            host, port = address
            return super().bind_af_unspecified((host if "%" in host else host + "%" + zone, port))

        def bind(self, address):
            # A 2-tuple has no place for the zone: the 4-tuple's scope id holds it.
            if len(address) == 2 and ":" in address[0]:
                address = (address[0].split("%")[0], address[1], 0, index)
            return super().bind(address)

    return ZonedPassiveDTP


class ImplicitTLSHandler(TLS_FTPHandler):
    """TLS from the first byte: the welcome goes out once the handshake is done."""

    def handle(self):
        self.secure_connection(self.ssl_context)

    def handle_ssl_established(self):
        TLS_FTPHandler.handle(self)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("port", type=int)
    parser.add_argument("user")
    parser.add_argument("password")
    parser.add_argument("--tls", choices=["off", "optional", "required", "implicit"], default="off")
    parser.add_argument("--cert")
    parser.add_argument("--log")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--refuse", action="append", default=[], help="a command answered as unknown")
    args = parser.parse_args()

    logging.basicConfig(filename=args.log, level=logging.INFO, errors="backslashreplace")
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")

    if args.tls == "off":
        handler = FTPHandler
    else:
        if not args.cert:
            sys.exit("--tls needs --cert")
        handler = ImplicitTLSHandler if args.tls == "implicit" else TLS_FTPHandler
        handler.dtp_handler = EarlyHandshakeDTPHandler
        handler.certfile = args.cert
        handler.tls_control_required = args.tls != "optional"
        handler.tls_data_required = args.tls != "optional"
    if args.refuse:
        # As a server that lacks the commands: a subclass, so the library's own table stays whole.
        handler = type("RefusingHandler", (handler,), {
            "proto_cmds": {name: spec for name, spec in handler.proto_cmds.items() if name not in args.refuse}})
    handler.authorizer = authorizer
    if "%" in args.address:
        handler.passive_dtp = zoned_passive_dtp(args.address.split("%", 1)[1])
    handler.banner = "Ostrane test server ready."
    handler.permit_foreign_addresses = False
    handler.timeout = 120
    # Names are bytes, as on vsftpd: one that is not UTF-8 reaches the disk and the listing as it
    # is, instead of as U+FFFD that names nothing.
    handler.unicode_errors = "surrogateescape"

    server = FTPServer((args.address, args.port), handler)
    server.max_cons = 64

    def stop(*_):
        server.close_all()
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    server.serve_forever(timeout=0.5, blocking=True, handle_exit=True)


if __name__ == "__main__":
    main()
