"""What the loopback HTTP(S) test servers share: the request handler's plumbing (body reading,
answers, raw bytes, every method to one route), the threading server with TLS wrapped per
connection, and the start that binds 127.0.0.1, prints the port as the first line of standard
output and serves until killed.

Used by tests/sim/qovelo_standin.py and tests/REST/test_server.py.
"""
import json
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class LoopbackHandler(BaseHTTPRequestHandler):
    """Every method goes to route(); a subclass writes route() and may change how an answer's body
    goes out (write_body) and the default content type."""

    protocol_version = "HTTP/1.1"
    sys_version = ""
    default_content_type = "text/plain"

    def log_message(self, *args):
        pass

    def read_body(self):
        length = self.headers.get("Content-Length")
        if length is not None:
            n = int(length)
            chunks = []
            while n > 0:
                piece = self.rfile.read(min(n, 1 << 20))
                if not piece:
                    break
                chunks.append(piece)
                n -= len(piece)
            return b"".join(chunks)
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        return b""

    def send(self, status, body=b"", content_type=None, extra=()):
        """One whole answer: a JSON document (dict or list), text (UTF-8) or bytes, with its
        length, the extra headers and "Connection: close"; a HEAD answer carries no body."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body, sort_keys=True).encode()
        elif isinstance(body, str):
            body = body.encode("utf-8", "surrogateescape")
        self.send_response(status)
        self.send_header("Content-Type", content_type or self.default_content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.write_body(body)
        self.close_connection = True

    def write_body(self, body):
        if body:
            self.wfile.write(body)

    def raw(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        self.close_connection = True

    def route(self):
        raise NotImplementedError

    def __getattr__(self, name):
        if name.startswith("do_"):
            return self.route
        raise AttributeError(name)


class LoopbackServer(ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        if self.tls is not None:
            request.settimeout(10)
            request = self.tls.wrap_socket(request, server_side=True)
            request.settimeout(None)
        self.RequestHandlerClass(request, client_address, self)

    def handle_error(self, request, client_address):
        pass  # clients that give up (time-outs, refused certificates, dropped answers) are expected


def serve(handler, args=None, on_stop=None):
    """Binds 127.0.0.1 on a free port, with TLS when args hold "--cert CERT --key KEY", prints the
    port and serves until killed; on_stop runs when serving ends."""
    args = sys.argv[1:] if args is None else args
    server = LoopbackServer(("127.0.0.1", 0), handler)
    if "--cert" in args:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args[args.index("--cert") + 1], args[args.index("--key") + 1])
        server.tls = ctx
    print(server.server_address[1], flush=True)
    try:
        server.serve_forever()
    finally:
        if on_stop is not None:
            on_stop()
