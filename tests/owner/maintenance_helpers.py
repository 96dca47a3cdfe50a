#!/usr/bin/python3
"""Stand-in for the image's privileged maintenance helpers.

Usage: maintenance_helpers.py OWNER_DIR RUNTIME_DIR UPDATE_DIR

Consumes every pending request file in OWNER_DIR once and answers the way
the helpers do: the status echoes the request's id.
- network-request.json  -> RUNTIME_DIR/network-status.json
  {"id", "state": "applied", "mode", "hostname"}
- wifi-scan-request.json -> RUNTIME_DIR/wifi-scan-status.json
  {"id", "networks": [{"ssid": "Stage", "signal": 71, "secure": true}]}
- ssh-request.json -> RUNTIME_DIR/ssh-status.json {"id", "enabled", "keys", "error": ""}
- update-request.json is renamed to update-working.json (the update is under
  way) and UPDATE_DIR/status.json is written {"id", "jobId", "state":
  "checking" or "installing", "release", "version": "", "sourceCommit": "",
  "message": "Working", "observedAt": createdAt}.
A request is removed once its status is written. Status files are written
atomically. Prints the names of the requests it handled.
"""
import json
import os
import secrets
import sys


def write_atomic(path, value):
    tmp = os.path.join(os.path.dirname(path), ".helper-" + secrets.token_hex(6))
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)


def take(owner, name):
    path = os.path.join(owner, name)
    try:
        with open(path, encoding="utf-8") as f:
            request = json.load(f)
    except FileNotFoundError:
        return None
    mode = os.stat(path).st_mode & 0o777
    if mode != 0o600:
        raise SystemExit("request %s has mode %o" % (name, mode))
    return request


def main(argv):
    owner, runtime, update = argv[1], argv[2], argv[3]
    handled = []
    r = take(owner, "network-request.json")
    if r is not None:
        write_atomic(os.path.join(runtime, "network-status.json"),
                     {"id": r["id"], "state": "applied", "mode": r["mode"], "hostname": r["hostname"]})
        os.remove(os.path.join(owner, "network-request.json"))
        handled.append("network")
    r = take(owner, "wifi-scan-request.json")
    if r is not None:
        write_atomic(os.path.join(runtime, "wifi-scan-status.json"),
                     {"id": r["id"], "networks": [{"ssid": "Stage", "signal": 71, "secure": True}]})
        os.remove(os.path.join(owner, "wifi-scan-request.json"))
        handled.append("wifi-scan")
    r = take(owner, "ssh-request.json")
    if r is not None:
        write_atomic(os.path.join(runtime, "ssh-status.json"),
                     {"id": r["id"], "enabled": r["enabled"], "keys": r["keys"] or [], "error": ""})
        os.remove(os.path.join(owner, "ssh-request.json"))
        handled.append("ssh")
    r = take(owner, "update-request.json")
    if r is not None:
        os.rename(os.path.join(owner, "update-request.json"), os.path.join(owner, "update-working.json"))
        write_atomic(os.path.join(update, "status.json"),
                     {"id": r["id"], "jobId": r["jobId"],
                      "state": "checking" if r["action"] == "check" else "installing",
                      "release": r["release"], "version": "", "sourceCommit": "",
                      "message": "Working", "observedAt": r["createdAt"]})
        handled.append("update")
    print(" ".join(handled))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
