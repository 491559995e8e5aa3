# SPDX-License-Identifier: MIT
"""Ends a test server whose test process has gone.

A test that is killed (its own deadline, ctest's timeout) cannot stop the
servers it started; left running, they would hold the test's standard error,
and with it the run's output pipe, open for ever. start() watches the parent
process from a daemon thread and ends this process once it is gone.
"""
import os
import threading
import time


def start(interval=0.5):
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(interval)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
