"""Brings domain D of several platforms to one desired state, in parallel.

Usage: python3 fleet.py RUNTIME_ROOT...   (one root per platform)
"""

import multiprocessing
import os
import sys

WANTED = {
    "boards": [
        {"ap_id": "SB9", "domain": "D", "occupant": "configured"},
        {"ap_id": "IO4", "domain": "D", "receptacle": "connected"},
    ]
}


def bring(root):
    # A process serves one runtime root: set it before tavo's first request.
    os.environ["TAVO_RUNTIME_DIR"] = root
    import tavo

    try:
        result = tavo.apply(WANTED, confirm=lambda question: True)
    except tavo.Error as e:
        return f"{root}: failed ({type(e).__name__}): {e}"
    if not result["changes"]:
        return f"{root}: no changes"
    return f"{root}: {result['summary']['done']} boards done"


if __name__ == "__main__":
    with multiprocessing.get_context("spawn").Pool(len(sys.argv) - 1) as pool:
        for line in pool.map(bring, sys.argv[1:]):
            print(line)
