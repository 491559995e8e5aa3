# SPDX-License-Identifier: MIT
"""Independent OAuth 1.0 client for the verifier tests (test code only).

Run with Debian's /usr/bin/python3, which has python3-oauthlib. Signs one
request a line with oauthlib's Client. Each input line holds tab-separated
fields, each hex-encoded UTF-8, or "-" for an absent value:

    signature method, placement (header, query or body), realm, HTTP
    method, URI, body, content type, client key, client secret (for the
    RSA methods: the PEM private key), token, token secret, nonce,
    timestamp, body hash digest ("-": oauthlib's own SHA-1, or a hashlib
    name such as sha256)

Writes one line a request, the same encoding: the signed URI, the
Authorization header's value and the body.
"""
import base64
import hashlib
import sys

from oauthlib.oauth1 import (SIGNATURE_TYPE_AUTH_HEADER, SIGNATURE_TYPE_BODY,
                             SIGNATURE_TYPE_QUERY, Client)

PLACEMENTS = {
    "header": SIGNATURE_TYPE_AUTH_HEADER,
    "query": SIGNATURE_TYPE_QUERY,
    "body": SIGNATURE_TYPE_BODY,
}


class BodyHashClient(Client):
    """oauthlib's Client, with the body hash made with another digest.

    oauthlib hashes every body with SHA-1; services that follow the body
    hash draft use the signature method's own digest."""

    body_digest = None

    def get_oauth_params(self, request):
        params = super().get_oauth_params(request)
        if self.body_digest is None:
            return params
        body = request.body or ""
        if isinstance(body, str):
            body = body.encode("utf-8")
        value = base64.b64encode(hashlib.new(self.body_digest, body).digest()).decode()
        return [(k, value if k == "oauth_body_hash" else v) for k, v in params]


def field(text):
    return None if text == "-" else bytes.fromhex(text).decode("utf-8")


def out(value):
    return "-" if value is None else value.encode("utf-8").hex()


def sign(fields):
    (method, placement, realm, http_method, uri, body, content_type, key,
     secret, token, token_secret, nonce, timestamp, body_digest) = (field(f) for f in fields)
    rsa = method.startswith("RSA-")
    client = BodyHashClient(key, client_secret=None if rsa else secret,
                    resource_owner_key=token,
                    resource_owner_secret=token_secret,
                    signature_method=method,
                    signature_type=PLACEMENTS[placement],
                    rsa_key=secret if rsa else None, realm=realm,
                    nonce=nonce, timestamp=timestamp)
    client.body_digest = body_digest
    headers = {"Content-Type": content_type} if content_type else {}
    signed_uri, signed_headers, signed_body = client.sign(
        uri, http_method=http_method, body=body, headers=headers)
    if isinstance(signed_body, bytes):
        signed_body = signed_body.decode("utf-8")
    return [signed_uri, signed_headers.get("Authorization"), signed_body]


def main():
    for line in sys.stdin:
        line = line.rstrip("\n")
        if line:
            print("\t".join(out(v) for v in sign(line.split("\t"))))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
