#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The local provider's verification (oauthlib's ResourceEndpoint with the
provider's Validator, tests/support/oauth_provider.py) as an nginx
auth_request endpoint: the baseline of scripts/bench-gateway, what a Python
shop would put behind auth_request. Test and benchmark code only.

    /usr/bin/python3 oauthlib_auth_request.py PORT_FILE

Reads X-Original-Method, X-Original-URI and Host as kelvorin gateway does;
answers 204 with X-OAuth-Consumer-Key, or 401. Keep-alive (HTTP/1.1), one
thread per connection. Stops on SIGTERM.
"""

import os
import signal
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from oauth_provider import Validator  # noqa: E402
from oauthlib.oauth1 import ResourceEndpoint  # noqa: E402


def main():
    validator = Validator(None)
    endpoint = ResourceEndpoint(validator)

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            method = self.headers.get("X-Original-Method") or self.command
            uri = "http://%s%s" % (self.headers.get("Host"),
                                   self.headers.get("X-Original-URI") or self.path)
            headers = {}
            if self.headers.get("Authorization"):
                headers["Authorization"] = self.headers["Authorization"]
            try:
                valid, request = endpoint.validate_protected_resource_request(
                    uri, http_method=method, body="", headers=headers)
            except ValueError:
                valid, request = False, None
            if valid and not validator.commit_nonce(request):
                valid = False
            self.send_response(204 if valid else 401)
            if valid:
                self.send_header("X-OAuth-Consumer-Key", request.client_key)
            self.send_header("Content-Length", "0")
            self.end_headers()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    signal.signal(signal.SIGTERM,
                  lambda *_: threading.Thread(target=server.shutdown, daemon=True).start())
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.replace(tmp, sys.argv[1])
    server.serve_forever(poll_interval=0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
