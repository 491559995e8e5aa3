# SPDX-License-Identifier: MIT
"""python3-oauthlib as a peer of the kelvorin interop tests (test code only).

Run with Debian's /usr/bin/python3. Reads one request a line from standard
input, every field hex-encoded UTF-8, the fields separated by tabs, and
answers one line each.

    oauthlib_peer.py check   method, URL, Authorization, Content-Type, body
        -> "ok", or "bad " and the reason: oauthlib's ResourceEndpoint with
           its default validator settings (keys, tokens and nonces of 20 to
           30 letters and digits, the 600-second window, every method),
           plain HTTP allowed
    oauthlib_peer.py sign    method, URL, form body, placement (header,
                             query or body), signature method
        -> URL, Authorization, body, hex-encoded, tab-separated: what
           oauthlib's Client sends

Credentials: the ones of tests/test_interop.cpp.
"""
import sys

from oauthlib.oauth1 import Client, RequestValidator, ResourceEndpoint
from oauthlib.oauth1 import SIGNATURE_TYPE_AUTH_HEADER, SIGNATURE_TYPE_BODY
from oauthlib.oauth1 import SIGNATURE_TYPE_QUERY

CONSUMER_KEY = "interopConsumerKey0001"
CONSUMER_SECRET = "consumer secret&%+/="
TOKEN = "interopAccessToken0001"
TOKEN_SECRET = "token~secret:%20"


class Validator(RequestValidator):
    # Plain HTTP on loopback and in the tables; every other setting is
    # oauthlib's default.
    enforce_ssl = False
    dummy_client = "interopDummyConsumer01"
    dummy_access_token = "interopDummyAccessToken01"

    def validate_client_key(self, client_key, request):
        return client_key == CONSUMER_KEY

    def validate_access_token(self, client_key, token, request):
        return client_key == CONSUMER_KEY and token == TOKEN

    def get_client_secret(self, client_key, request):
        return CONSUMER_SECRET

    def get_access_token_secret(self, client_key, token, request):
        return TOKEN_SECRET

    def validate_timestamp_and_nonce(self, client_key, timestamp, nonce, request,
                                     request_token=None, access_token=None):
        return True

    def validate_realms(self, client_key, token, request, uri=None, realms=None):
        return True


def text(field):
    return bytes.fromhex(field).decode("utf-8")


def out(value):
    return (value or "").encode("utf-8").hex()


def check(endpoint, fields):
    method, url, authorization, content_type, body = (text(f) for f in fields)
    headers = {}
    if authorization:
        headers["Authorization"] = authorization
    if content_type:
        headers["Content-Type"] = content_type
    try:
        valid, request = endpoint.validate_protected_resource_request(
            url, http_method=method, body=body or None, headers=headers)
    except Exception as e:  # oauthlib raises for what it cannot parse
        return "bad " + type(e).__name__ + ": " + str(e)
    if valid:
        return "ok"
    return "bad " + repr(request.validator_log)


def sign(fields):
    method, url, body, placement, sig_method = (text(f) for f in fields)
    kind = {"header": SIGNATURE_TYPE_AUTH_HEADER, "query": SIGNATURE_TYPE_QUERY,
            "body": SIGNATURE_TYPE_BODY}[placement]
    client = Client(CONSUMER_KEY, client_secret=CONSUMER_SECRET,
                    resource_owner_key=TOKEN, resource_owner_secret=TOKEN_SECRET,
                    signature_type=kind, signature_method=sig_method)
    headers = {}
    if body or placement == "body":
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    uri, headers, signed_body = client.sign(url, http_method=method, body=body or None,
                                            headers=headers)
    return "\t".join((out(uri), out(headers.get("Authorization")), out(signed_body)))


def main():
    mode = sys.argv[1]
    endpoint = ResourceEndpoint(Validator())
    for line in sys.stdin:
        fields = line.rstrip("\n").split("\t")
        print(check(endpoint, fields) if mode == "check" else sign(fields), flush=True)


if __name__ == "__main__":
    main()
