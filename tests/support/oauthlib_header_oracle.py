#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Independent Authorization header signer for the kelvorin tests (test
code only), on Debian's python3-oauthlib.

Reads one request a line from standard input, every field hex-encoded UTF-8
and the fields separated by tabs:

    http method, URI, content type, body, consumer key, consumer secret,
    token, token secret, signature method, realm, nonce, timestamp,
    oauth_callback, oauth_verifier, RSA private key

An empty field means none. Writes one line a request: the Authorization
header value oauthlib makes for it, hex-encoded, or "error:" and the reason.

The SHA-1 methods and PLAINTEXT go through oauthlib's Client, exactly as an
application would sign with it. For a non-form body under a SHA-2 method
the body hash is that method's digest, while oauthlib's Client always takes
SHA-1; those requests are signed with oauthlib's signature functions from
the parameters the Client would send, with the SHA-2 body hash in place.
"""
import base64
import hashlib
import sys

from oauthlib.oauth1 import Client
from oauthlib.oauth1.rfc5849 import parameters, signature

FORM = "application/x-www-form-urlencoded"
SHA2 = {"HMAC-SHA256": hashlib.sha256, "RSA-SHA256": hashlib.sha256,
        "HMAC-SHA512": hashlib.sha512, "RSA-SHA512": hashlib.sha512}


def text(field):
    return bytes.fromhex(field).decode("utf-8")


def make_client(f, sig_method):
    return Client(f["key"], client_secret=f["secret"] or None,
                  resource_owner_key=f["token"] or None,
                  resource_owner_secret=f["token_secret"] or None,
                  callback_uri=f["callback"] or None,
                  verifier=f["verifier"] or None,
                  signature_method=sig_method,
                  signature_type="AUTH_HEADER",
                  rsa_key=f["rsa_key"] or None,
                  realm=f["realm"] or None,
                  nonce=f["nonce"], timestamp=f["timestamp"])


def sign_sha2_body(f, headers):
    """Signs with the SHA-2 body hash of the method, from the parameters
    oauthlib's Client sends."""
    method = f["sig_method"]
    client = make_client(f, method)
    request = utils_request(f, headers)
    params = [(k, v) for k, v in client.get_oauth_params(request)
              if k != "oauth_body_hash"]
    digest = SHA2[method](f["body"].encode("utf-8")).digest()
    params.append(("oauth_body_hash", base64.b64encode(digest).decode("ascii")))
    request.oauth_params = params
    collected = signature.collect_parameters(
        uri_query=request.uri_query, headers={}, body=None,
        exclude_oauth_signature=True)
    collected += params
    base = signature.signature_base_string(
        f["http_method"].upper(), signature.base_string_uri(f["uri"]),
        signature.normalize_parameters(collected))
    signer = {"HMAC-SHA256": signature.sign_hmac_sha256_with_client,
              "HMAC-SHA512": signature.sign_hmac_sha512_with_client,
              "RSA-SHA256": signature.sign_rsa_sha256_with_client,
              "RSA-SHA512": signature.sign_rsa_sha512_with_client}[method]
    params.append(("oauth_signature", signer(base, client)))
    return parameters.prepare_headers(params, {}, realm=f["realm"] or None)["Authorization"]


def utils_request(f, headers):
    from oauthlib.common import Request
    return Request(f["uri"], f["http_method"], f["body"] or None, headers)


def handle(fields):
    names = ["http_method", "uri", "content_type", "body", "key", "secret",
             "token", "token_secret", "sig_method", "realm", "nonce",
             "timestamp", "callback", "verifier", "rsa_key"]
    f = dict(zip(names, (text(x) for x in fields)))
    headers = {"Content-Type": f["content_type"]} if f["content_type"] else {}
    if f["sig_method"] in SHA2 and f["body"] and f["content_type"] != FORM:
        return sign_sha2_body(f, headers)
    client = make_client(f, f["sig_method"])
    _, signed_headers, _ = client.sign(f["uri"], http_method=f["http_method"],
                                       body=f["body"] or None, headers=headers)
    return signed_headers["Authorization"]


def main():
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        try:
            print(handle(line.split("\t")).encode("utf-8").hex())
        except Exception as e:  # the test shows the reason
            print("error:" + repr(e))


if __name__ == "__main__":
    main()
