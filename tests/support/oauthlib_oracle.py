# SPDX-License-Identifier: MIT
"""Independent OAuth 1.0 signer for the kelvorin tests (test code only).

Run with Debian's /usr/bin/python3, which has python3-oauthlib. Reads one
request a line from standard input, every field hex-encoded UTF-8 and the
fields separated by tabs:

    method, sent URI, sent body, consumer secret, token secret,
    signature method, expected base URI, then expected parameters as
    name, value pairs

The "sent" fields are what kelvorin produced (signed URL, or base URL and
signed body); the expected fields are what the request should carry. Writes
one line a request, hex fields separated by tabs:

    base string of the sent request, signature oauthlib computes for it
    (for an RSA method with the consumer secret as the PEM private key),
    oauth_signature found in the sent request, base string of the expected
    parameters

With the argument --base-uri each line is one hex URI instead, answered by
the hex base string URI oauthlib makes of it.
"""
import sys
from urllib.parse import parse_qsl, urlparse

from oauthlib.oauth1.rfc5849 import signature


def text(field):
    return bytes.fromhex(field).decode("utf-8")


def out(value):
    return value.encode("utf-8").hex()


def handle(fields):
    method, uri, body, client_secret, token_secret, sig_method, base_uri = (
        text(f) for f in fields[:7])
    pairs = [text(f) for f in fields[7:]]
    expected = list(zip(pairs[0::2], pairs[1::2]))

    query = urlparse(uri).query
    sent = signature.collect_parameters(
        uri_query=query, body=body or None, exclude_oauth_signature=True)
    # collect_parameters() decodes oauth_* values a second time (they may
    # come from an Authorization header), which would undo the escaping of a
    # PLAINTEXT signature; a form or query value is decoded exactly once.
    found = [v for k, v in parse_qsl(query, keep_blank_values=True) +
             parse_qsl(body, keep_blank_values=True)
             if k == "oauth_signature"]

    sent_base = signature.signature_base_string(
        method, signature.base_string_uri(uri),
        signature.normalize_parameters(sent))
    expected_base = signature.signature_base_string(
        method, signature.base_string_uri(base_uri),
        signature.normalize_parameters(expected))

    signer = SIGNERS.get(sig_method)
    try:
        computed = signer(sent_base, Client(client_secret, token_secret)) if signer else ""
    except Exception as error:  # a key oauthlib cannot use: no signature
        computed = "oauthlib: %s" % type(error).__name__
    return [sent_base, computed, ";".join(found), expected_base]


class Client:
    """What oauthlib's signers read from a client: the secrets, and for the
    RSA methods the PEM private key, which kelvorin takes as the consumer
    secret."""

    def __init__(self, client_secret, token_secret):
        self.client_secret = client_secret
        self.resource_owner_secret = token_secret
        self.rsa_key = client_secret


SIGNERS = {
    "HMAC-SHA1": signature.sign_hmac_sha1_with_client,
    "HMAC-SHA256": signature.sign_hmac_sha256_with_client,
    "HMAC-SHA512": signature.sign_hmac_sha512_with_client,
    "PLAINTEXT": signature.sign_plaintext_with_client,
    "RSA-SHA1": signature.sign_rsa_sha1_with_client,
    "RSA-SHA256": signature.sign_rsa_sha256_with_client,
    "RSA-SHA512": signature.sign_rsa_sha512_with_client,
}


def base_uri(fields):
    """The base string URI oauthlib makes of each hex field."""
    return [signature.base_string_uri(text(f)) for f in fields]


def main():
    # "--base-uri": each line one hex URI, answered by its base string URI.
    uri_mode = sys.argv[1:] == ["--base-uri"]
    for line in sys.stdin:
        line = line.rstrip("\n")
        if not line:
            continue
        fields = line.split("\t")
        result = base_uri(fields) if uri_mode else handle(fields)
        print("\t".join(out(v) for v in result))


if __name__ == "__main__":
    main()
