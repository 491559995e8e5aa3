# SPDX-License-Identifier: MIT
"""Sends requests signed by python3-oauthlib's Client (test and demo code).

Run with Debian's /usr/bin/python3. The credentials come from the
environment as for the kelvorin command (KELVORIN_CONSUMER_KEY,
KELVORIN_CONSUMER_SECRET, KELVORIN_TOKEN, KELVORIN_TOKEN_SECRET).

    oauthlib_send.py [--tamper OLD=NEW] [--times N] [--json BODY] METHOD URL

Signs METHOD URL in the Authorization header (with a JSON body: with
oauth_body_hash), then sends it N times (default 1); with --tamper the
signed URL has OLD replaced by NEW before it is sent. Prints one line a
send: the HTTP status and the reply body.
"""
import argparse
import os
import urllib.error
import urllib.request

from oauthlib.oauth1 import Client


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tamper")
    parser.add_argument("--times", type=int, default=1)
    parser.add_argument("--json")
    parser.add_argument("method")
    parser.add_argument("url")
    args = parser.parse_args()

    client = Client(os.environ["KELVORIN_CONSUMER_KEY"],
                    client_secret=os.environ["KELVORIN_CONSUMER_SECRET"],
                    resource_owner_key=os.environ.get("KELVORIN_TOKEN"),
                    resource_owner_secret=os.environ.get("KELVORIN_TOKEN_SECRET"))
    headers = {"Content-Type": "application/json"} if args.json is not None else {}
    uri, headers, body = client.sign(args.url, http_method=args.method,
                                     body=args.json, headers=headers)
    if args.tamper:
        old, new = args.tamper.split("=", 1)
        uri = uri.replace(old, new)
    data = body.encode("utf-8") if isinstance(body, str) else body
    for _ in range(args.times):
        request = urllib.request.Request(uri, data=data, headers=headers,
                                         method=args.method)
        try:
            with urllib.request.urlopen(request, timeout=10) as reply:
                status, text = reply.status, reply.read()
        except urllib.error.HTTPError as error:
            status, text = error.code, error.read()
        print(status, text.decode("utf-8", "replace").strip())


if __name__ == "__main__":
    main()
