# SPDX-License-Identifier: MIT
"""Signs one request with oauthlib's Client, for the gateway tests (test code only).

Run with Debian's /usr/bin/python3 (python3-oauthlib):

    peer_sign.py PLACEMENT METHOD URL CONSUMER_KEY CONSUMER_SECRET TOKEN TOKEN_SECRET
                 [SIGNATURE_METHOD [TIMESTAMP]]

PLACEMENT is header or query; a fresh nonce and (unless given) the current
time are used.
For RSA-SHA1 CONSUMER_SECRET is @FILE, the PEM private key. Prints the URL
to request and, on the next line, the Authorization header's value (an
empty line for the query).
"""
import sys

from oauthlib.oauth1 import SIGNATURE_TYPE_AUTH_HEADER, SIGNATURE_TYPE_QUERY, Client


def main():
    placement, method, url, key, secret, token, token_secret = sys.argv[1:8]
    signature_method = sys.argv[8] if len(sys.argv) > 8 else "HMAC-SHA1"
    timestamp = sys.argv[9] if len(sys.argv) > 9 else None
    rsa_key = None
    if secret.startswith("@"):
        with open(secret[1:], encoding="ascii") as f:
            rsa_key = f.read()
        secret = None
    client = Client(key, client_secret=secret, resource_owner_key=token or None,
                    resource_owner_secret=token_secret or None,
                    signature_method=signature_method, rsa_key=rsa_key, timestamp=timestamp,
                    signature_type=SIGNATURE_TYPE_QUERY if placement == "query"
                    else SIGNATURE_TYPE_AUTH_HEADER)
    uri, headers, _ = client.sign(url, http_method=method)
    print(uri)
    print(headers.get("Authorization", ""))


if __name__ == "__main__":
    main()
