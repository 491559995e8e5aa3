#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The baseline users pick for many signed requests in Python: requests with
requests-oauthlib's OAuth1, one Session per worker of a
ThreadPoolExecutor. Sends COUNT signed GETs to URL with WORKERS in flight
(rounds times) and prints "rate=REQUESTS_PER_SECOND", the median; fails when
a request does not answer 200.

    requests_oauthlib_batch.py URL CAFILE [--count N] [--workers W] [--rounds R]
"""

import argparse
import statistics
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import requests
from requests_oauthlib import OAuth1


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("url")
    ap.add_argument("cafile")
    ap.add_argument("--count", type=int, default=5000)
    ap.add_argument("--workers", type=int, default=16)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()

    auth = OAuth1("bench-consumer", "bench-consumer-secret",
                  "bench-token", "bench-token-secret")
    local = threading.local()

    def fetch(_):
        session = getattr(local, "session", None)
        if session is None:
            session = local.session = requests.Session()
            session.auth = auth
        # verify per request: a CA bundle named in the environment
        # (REQUESTS_CA_BUNDLE) would win over the session's.
        reply = session.get(args.url, timeout=30, verify=args.cafile)
        return reply.status_code

    rates = []
    for _ in range(args.rounds):
        with ThreadPoolExecutor(args.workers) as pool:
            start = time.monotonic()
            statuses = list(pool.map(fetch, range(args.count)))
            seconds = time.monotonic() - start
        if any(s != 200 for s in statuses):
            print("requests-oauthlib: a request failed", file=sys.stderr)
            return 1
        rates.append(args.count / seconds)
    print("rate=%.0f" % statistics.median(rates))
    return 0


if __name__ == "__main__":
    sys.exit(main())
