"""Shared pieces of the loopback fakes: a quiet threaded HTTP server and the orphan guard."""

import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-answer


class QuietHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    wbufsize = 65536  # one write per answer (headers and body together)
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass


def exit_with_parent():
    """Ends the fake when the test that started it is gone (a crashed test leaves no orphan)."""
    parent = os.getppid()

    def watch():
        while True:
            time.sleep(0.5)
            if os.getppid() != parent:
                os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
