#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A small OAuth 1.0 provider on loopback, for kelvorin's end-to-end tests
and demo.

The checks are oauthlib's (Debian's python3-oauthlib), not ours: its
ResourceEndpoint verifies every request with a validator that knows one test
consumer and one access token. Every path answers 200 with a JSON account of
the verified request, or 401 with the reason it was refused.

Some paths answer otherwise once the request verified, so that a client's
redirects and retries meet the same checks (each hop or attempt is verified
and its nonce remembered on its own):
    /hop/<code>/<rest>      status <code> with Location /<rest>
    /busy/<code>/<key>      the first request for <key>: status <code> with
                            Retry-After: 1; every later one: the usual 200
    /bytes/<n>              n bytes of a-z (application/octet-stream)
    /slow/<seconds>/<rest>  the usual 200, that many seconds later (at most 10)
The 200 answer also names the nonce, the timestamp, and the length and
SHA-256 of the body received.

It also hands out tokens, three-legged, with oauthlib's endpoints:
    POST /oauth/request_token   (oauth_callback: a URL or "oob")
    GET  /oauth/authorize?oauth_token=T
        approves at once: a redirect to the callback with oauth_token and
        oauth_verifier, or for "oob" those two as a form-encoded body
    POST /oauth/access_token    (oauth_token and oauth_verifier)
An access token it issued works like the built-in one.

oauthlib's default validator settings hold (keys, tokens, verifiers and
nonces of 20 to 30 letters and digits, oauthlib's 600-second timestamp
window, every signature method), as a service built on oauthlib has them;
only plain HTTP on loopback is allowed here. The nonce replay check and the
signature checks stay on.

    /usr/bin/python3 oauth_provider.py --rsa-cert CERT.pem [--port-file FILE]

The chosen port is printed as one line on standard output (and written to
--port-file) once the socket listens. The provider stops on SIGTERM or
SIGINT, when its standard input reaches end of file (--exit-on-stdin-eof, so
that it dies with the process that started it), and after --lifetime seconds
in any case.
"""

import argparse
import json
import os
import shutil
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

import base64
import hashlib
import hmac

from oauthlib.oauth1 import (AccessTokenEndpoint, AuthorizationEndpoint,
                             RequestTokenEndpoint, RequestValidator,
                             ResourceEndpoint)
from oauthlib.oauth1.rfc5849 import errors
from oauthlib.oauth1.rfc5849 import signature as oauth_signature

# The one consumer and the one access token this provider knows (20 to 30
# letters and digits, as oauthlib's defaults want them). The secrets
# keep to unreserved characters: oauthlib percent-decodes oauth_* values from
# a query or a form body twice, so a PLAINTEXT signature made from secrets
# with reserved characters (correctly encoded once more on the wire) would be
# refused in those two placements. Reserved and UTF-8 characters are tested
# in the request parameters instead.
CONSUMER_KEY = "kelvorinDemoConsumer"
CONSUMER_SECRET = "consumer.secret-for_kelvorin~1"
TOKEN = "kelvorinDemoAccessToken"
TOKEN_SECRET = "token.secret-for_kelvorin~2"


class Validator(RequestValidator):
    def __init__(self, rsa_public_key):
        super().__init__()
        self._rsa_public_key = rsa_public_key
        self._seen = set()
        self._lock = threading.Lock()
        # Tokens handed out by the token endpoints: request token -> its
        # secret, callback and verifier; access token -> its secret.
        self._request_tokens = {}
        self._access_tokens = {}

    # ---- what RFC 5849 leaves to the server --------------------------------

    # Plain HTTP on loopback; everything else (safe_characters, the lengths
    # of keys, tokens, verifiers and nonces, the signature methods) is
    # oauthlib's default, as real services run it.
    enforce_ssl = False
    # oauthlib's 600 s as a plain attribute, so that --timestamp-lifetime
    # can narrow it.
    timestamp_lifetime = 600
    realms = []

    # Stand-ins so that unknown keys take as long as known ones.
    dummy_client = "kelvorinDummyConsumer"
    dummy_access_token = "kelvorinDummyAccessToken"
    dummy_request_token = "kelvorinDummyRequestToken"

    # ---- credentials ---------------------------------------------------------

    def validate_client_key(self, client_key, request):
        return client_key == CONSUMER_KEY

    def validate_access_token(self, client_key, token, request):
        if client_key != CONSUMER_KEY:
            return False
        with self._lock:
            return token == TOKEN or token in self._access_tokens

    def get_client_secret(self, client_key, request):
        return CONSUMER_SECRET if client_key == CONSUMER_KEY else "dummy"

    def get_access_token_secret(self, client_key, token, request):
        if client_key == CONSUMER_KEY and token == TOKEN:
            return TOKEN_SECRET
        with self._lock:
            if client_key == CONSUMER_KEY and token in self._access_tokens:
                return self._access_tokens[token]
        return "dummy"

    # ---- the token flow --------------------------------------------------------

    def check_realms(self, realms):
        return True

    def get_default_realms(self, client_key, request):
        return []

    def get_realms(self, token, request):
        return []

    def validate_requested_realms(self, client_key, realms, request):
        return True

    def validate_redirect_uri(self, client_key, redirect_uri, request):
        # Any callback: the test client names its own.
        return True

    def save_request_token(self, token, request):
        with self._lock:
            self._request_tokens[token["oauth_token"]] = {
                "secret": token["oauth_token_secret"],
                "client_key": request.client_key,
                "callback": request.redirect_uri,
                "verifier": None,
            }

    def verify_request_token(self, token, request):
        with self._lock:
            return token in self._request_tokens

    def get_redirect_uri(self, token, request):
        with self._lock:
            return self._request_tokens[token]["callback"]

    def save_verifier(self, token, verifier, request):
        with self._lock:
            self._request_tokens[token]["verifier"] = verifier["oauth_verifier"]

    def validate_request_token(self, client_key, token, request):
        with self._lock:
            entry = self._request_tokens.get(token)
        return entry is not None and entry["client_key"] == client_key

    def get_request_token_secret(self, client_key, token, request):
        with self._lock:
            entry = self._request_tokens.get(token)
        return entry["secret"] if entry else "dummy"

    def validate_verifier(self, client_key, token, verifier, request):
        with self._lock:
            entry = self._request_tokens.get(token)
        return (entry is not None and entry["verifier"] is not None
                and hmac.compare_digest(entry["verifier"], verifier))

    def save_access_token(self, token, request):
        with self._lock:
            self._access_tokens[token["oauth_token"]] = token["oauth_token_secret"]

    def invalidate_request_token(self, client_key, request_token, request):
        with self._lock:
            self._request_tokens.pop(request_token, None)

    def get_rsa_key(self, client_key, request):
        return self._rsa_public_key

    def validate_realms(self, client_key, token, request, uri=None,
                        realms=None):
        # Any realm is welcome; it only labels the protection space.
        return True

    def validate_timestamp_and_nonce(self, client_key, timestamp, nonce,
                                     request, request_token=None,
                                     access_token=None):
        # Only verified requests are remembered (see commit_nonce), so that
        # a forged request is refused for its signature, and cannot burn the
        # nonce of a genuine one.
        entry = (client_key, nonce, timestamp, access_token or request_token)
        with self._lock:
            if entry in self._seen:
                request.kelvorin_replayed = True
                return False
            if access_token is None:
                # The token endpoints answer in one go: their nonce is
                # remembered here.
                self._seen.add(entry)
        return True

    def commit_nonce(self, request):
        """Records the nonce of a verified request; False if another request
        with the same nonce got there first."""
        entry = (request.client_key, request.nonce, request.timestamp,
                 request.resource_owner_key)
        with self._lock:
            if entry in self._seen:
                return False
            self._seen.add(entry)
        return True


def rejection_reason(endpoint, validator, request, uri, method, body, headers):
    """Names the first check that refused the request.

    oauthlib answers only valid or not; the parsing and parameter checks are
    run again here (they have no side effects) to recover their message.
    """
    if request is None:
        try:
            endpoint._create_request(uri, method, body, headers)
        except errors.OAuth1Error as e:
            return e.description or e.error
        except ValueError as e:
            return str(e)
        return "malformed request"
    try:
        endpoint._check_mandatory_parameters(request)
    except errors.OAuth1Error as e:
        return e.description or e.error
    if not request.resource_owner_key:
        return "missing oauth_token"
    if not validator.check_access_token(request.resource_owner_key):
        return "invalid token format"
    if getattr(request, "kelvorin_replayed", False):
        return "nonce already used"
    log = request.validator_log
    if not log.get("client", True):
        return "unknown consumer key"
    if not log.get("resource_owner", True):
        return "unknown token"
    if not log.get("realm", True):
        return "realm not allowed"
    if not log.get("signature", True):
        return "invalid signature"
    return "rejected"


TOKEN_PATHS = ("/oauth/request_token", "/oauth/authorize", "/oauth/access_token")


def make_handler(endpoint, validator, verbose):
    busy_keys = set()
    busy_lock = threading.Lock()

    request_tokens = RequestTokenEndpoint(validator)
    authorization = AuthorizationEndpoint(validator)
    access_tokens = AccessTokenEndpoint(validator)

    class Handler(BaseHTTPRequestHandler):
        server_version = "kelvorin-test-provider/1.0"

        def log_message(self, fmt, *args):
            if verbose:
                sys.stderr.write("provider: " + (fmt % args) + "\n")

        def _answer(self, status, doc):
            doc = dict(doc, status=status)
            data = (json.dumps(doc, ensure_ascii=False, sort_keys=True)
                    + "\n").encode("utf-8")
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            if status == 401:
                self.send_header("WWW-Authenticate", 'OAuth realm="kelvorin-test"')
            self.end_headers()
            self.wfile.write(data)

        def _special(self, path):
            """The redirect, busy and bytes paths; False for any other."""
            parts = path.split("/")
            if len(parts) >= 4 and parts[1] == "hop" and parts[2].isdigit():
                data = b"redirect\n"
                self.send_response(int(parts[2]))
                self.send_header("Location", "/" + "/".join(parts[3:]))
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return True
            if len(parts) == 4 and parts[1] == "busy" and parts[2].isdigit():
                with busy_lock:
                    first = parts[3] not in busy_keys
                    busy_keys.add(parts[3])
                if not first:
                    return False
                data = b"busy\n"
                self.send_response(int(parts[2]))
                self.send_header("Retry-After", "1")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
                return True
            if len(parts) == 3 and parts[1] == "bytes" and parts[2].isdigit():
                count = int(parts[2])
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(count))
                self.end_headers()
                piece = bytes(97 + i % 26 for i in range(65536))
                sent = 0
                while sent < count:
                    n = min(len(piece), count - sent)
                    self.wfile.write(piece[:n])
                    sent += n
                return True
            return False

        def _token_flow(self, path, uri, body, headers):
            """The three legs, answered as oauthlib's endpoints answer."""
            try:
                if path == "/oauth/request_token":
                    out_headers, out_body, status = \
                        request_tokens.create_request_token_response(
                            uri, http_method=self.command, body=body,
                            headers=headers)
                elif path == "/oauth/access_token":
                    out_headers, out_body, status = \
                        access_tokens.create_access_token_response(
                            uri, http_method=self.command, body=body,
                            headers=headers)
                else:
                    # Approved at once, as if the user had said yes.
                    out_headers, out_body, status = \
                        authorization.create_authorization_response(
                            uri, http_method=self.command, body=body,
                            headers=headers)
            except errors.OAuth1Error as e:
                out_headers, out_body, status = (
                    {"Content-Type": "application/x-www-form-urlencoded"},
                    e.urlencoded, e.status_code)
            except ValueError as e:
                out_headers, out_body, status = (
                    {"Content-Type": "text/plain"}, str(e), 400)
            data = (out_body or "").encode("utf-8")
            self.send_response(status)
            for name, value in (out_headers or {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def _handle(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length) if length > 0 else b""
            form = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower() \
                == "application/x-www-form-urlencoded"
            try:
                body = raw.decode("utf-8")
            except UnicodeDecodeError:
                if form:
                    self._answer(401, {"verdict": "rejected",
                                       "reason": "body is not UTF-8"})
                    return
                # oauthlib reads only form bodies; any other is covered by
                # oauth_body_hash, checked on the bytes below.
                body = ""
            host = self.headers.get("Host") or "127.0.0.1:%d" % self.server.server_port
            # Behind a TLS proxy on loopback (the tests' nginx), the URL the
            # client signed is https.
            scheme = "https" if self.headers.get("X-Forwarded-Proto") == "https" else "http"
            uri = scheme + "://" + host + self.path
            headers = dict(self.headers.items())
            if urlsplit(self.path).path in TOKEN_PATHS:
                self._token_flow(urlsplit(self.path).path, uri, body, headers)
                return
            try:
                valid, request = endpoint.validate_protected_resource_request(
                    uri, http_method=self.command, body=body, headers=headers)
            except ValueError as e:
                valid, request = False, None
                reason = str(e)
            else:
                reason = None
            if valid and not validator.commit_nonce(request):
                valid, reason = False, "nonce already used"
            if not valid:
                if reason is None:
                    reason = rejection_reason(endpoint, validator, request,
                                              uri, self.command, body, headers)
                self._answer(401, {"verdict": "rejected", "reason": reason})
                return
            if self._test_path(urlsplit(self.path).path, request):
                return
            # oauthlib signs oauth_body_hash like any parameter but does not
            # check it: the body must have the digest of the method's hash
            # (SHA-1 for the SHA-1 methods), or SHA-1, which some clients
            # send for every method.
            body_hash = dict(request.params).get("oauth_body_hash")
            if body_hash is not None:
                digests = {hashlib.sha1(raw).digest()}
                method_hash = {"256": hashlib.sha256, "512": hashlib.sha512}.get(
                    (request.signature_method or "")[-3:])
                if method_hash is not None:
                    digests.add(method_hash(raw).digest())
                if body_hash not in {base64.b64encode(d).decode("ascii") for d in digests}:
                    self._answer(401, {"verdict": "rejected",
                                       "reason": "body hash mismatch"})
                    return
            if self._special(urlsplit(self.path).path):
                return
            # The base string the signature was checked over, as oauthlib
            # makes it, so that a client can compare its own.
            collected = oauth_signature.collect_parameters(
                uri_query=request.uri_query, body=request.body,
                headers=request.headers, exclude_oauth_signature=True)
            base_string = oauth_signature.signature_base_string(
                request.http_method, oauth_signature.base_string_uri(request.uri),
                oauth_signature.normalize_parameters(collected))
            if "oauth_signature" in headers.get("Authorization", ""):
                placement = "header"
            elif any(k == "oauth_signature"
                     for k, _ in request.decoded_body or []):
                placement = "body"
            else:
                placement = "query"
            params = {}
            for k, v in request.params:
                if not k.startswith("oauth_"):
                    params.setdefault(k, []).append(v)
            self._answer(200, {
                "verdict": "verified",
                "method": self.command,
                "path": urlsplit(self.path).path,
                "signature_method": request.signature_method,
                "placement": placement,
                "consumer_key": request.client_key,
                "token": request.resource_owner_key,
                "realm": request.realm,
                "body_hash": body_hash,
                "nonce": request.nonce,
                "timestamp": request.timestamp,
                "body_length": len(raw),
                "body_sha256": hashlib.sha256(raw).hexdigest(),
                "base_string": base_string,
                "params": {k: (v[0] if len(v) == 1 else v)
                           for k, v in sorted(params.items())},
            })

        def _test_path(self, path, request):
            """/slow/SECONDS/REST: waits that long (at most 10 s) once the
            request verified, then answers as any path (a client's slow
            batch)."""
            parts = path.split("/", 3)
            if len(parts) >= 3 and parts[1] == "slow":
                try:
                    time.sleep(min(float(parts[2]), 10.0))
                except ValueError:
                    pass
            return False

        do_GET = _handle
        do_POST = _handle
        do_PUT = _handle
        do_PATCH = _handle
        do_DELETE = _handle

    return Handler


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rsa-cert", required=True,
                    help="PEM certificate or public key of the test RSA key")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0, help="0: any free port")
    ap.add_argument("--port-file", help="also write the port to this file")
    ap.add_argument("--lifetime", type=float, default=600,
                    help="stop after this many seconds in any case")
    ap.add_argument("--exit-on-stdin-eof", action="store_true")
    ap.add_argument("--remove-on-exit", metavar="DIR",
                    help="private directory of the caller to remove on exit, "
                         "so that nothing is left when the caller was killed")
    ap.add_argument("--timestamp-lifetime", type=int, default=600,
                    help="seconds a timestamp may be away from the clock")
    ap.add_argument("--verbose", action="store_true")
    args = ap.parse_args()

    with open(args.rsa_cert, encoding="ascii") as f:
        rsa_public_key = f.read()
    if "CERTIFICATE" in rsa_public_key:
        # PyJWT, which oauthlib verifies with, wants the key itself.
        from cryptography import x509
        from cryptography.hazmat.primitives import serialization
        cert = x509.load_pem_x509_certificate(rsa_public_key.encode("ascii"))
        rsa_public_key = cert.public_key().public_bytes(
            serialization.Encoding.PEM,
            serialization.PublicFormat.SubjectPublicKeyInfo).decode("ascii")

    validator = Validator(rsa_public_key)
    validator.timestamp_lifetime = args.timestamp_lifetime
    endpoint = ResourceEndpoint(validator)
    # A listen backlog of socketserver's 5 drops the connections of a burst
    # (a batch of parallel requests behind a proxy): they come back only
    # after the kernel's SYN retries, seconds later.
    ThreadingHTTPServer.request_queue_size = 128
    server = ThreadingHTTPServer((args.host, args.port),
                                 make_handler(endpoint, validator, args.verbose))
    server.daemon_threads = True

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    timer = threading.Timer(args.lifetime, stop)
    timer.daemon = True
    timer.start()
    if args.exit_on_stdin_eof:
        def watch():
            while os.read(0, 4096):
                pass
            stop()
        threading.Thread(target=watch, daemon=True).start()

    port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write("%d\n" % port)
        os.replace(tmp, args.port_file)
    sys.stdout.write("%d\n" % port)
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        if args.remove_on_exit:
            shutil.rmtree(args.remove_on_exit, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
