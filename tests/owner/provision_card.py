#!/usr/bin/python3
"""Stand-in for the image's first-boot provisioning of an owner card.

Usage: provision_card.py BOOT_DIR OWNER_DIR [GENERATION_FILE]

Consumes BOOT_DIR/lumivar-owner.json into the owner state directory:
"owner.json" {"schema": 1, "attempts": 0, "retryAfter": zero time,
"setupHash": ...}, "hostname", "certificate.pem" and "private-key.pem",
all mode 0600 and written atomically (temporary file, fsync, rename, folder
fsync). A recovery card replaces the owner record (sessions and
credentials are dropped) and, when GENERATION_FILE is given, writes a new
owner generation there. The card file is removed and
BOOT_DIR/lumivar-owner-receipt.json is written with the host name.
Exit status 0 when a card was consumed, 3 when there was none, 1 on a
damaged card.
"""
import json
import os
import re
import secrets
import sys

HOST = re.compile(r"^[a-z][a-z0-9-]{0,61}[a-z0-9]$")
HEX64 = re.compile(r"^[a-f0-9]{64}$")


def write_private(path, data):
    folder = os.path.dirname(path) or "."
    tmp = os.path.join(folder, ".provision-" + secrets.token_hex(8))
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, data.encode())
        os.fsync(fd)
    finally:
        os.close(fd)
    os.rename(tmp, path)
    dfd = os.open(folder, os.O_RDONLY)
    try:
        os.fsync(dfd)
    finally:
        os.close(dfd)


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        return 2
    boot, owner_dir = argv[1], argv[2]
    card_path = os.path.join(boot, "lumivar-owner.json")
    if not os.path.isfile(card_path):
        return 3
    with open(card_path, encoding="utf-8") as f:
        card = json.load(f)
    if (card.get("schema") != 1 or not HOST.match(card.get("hostname", ""))
            or not HEX64.match(card.get("setupHash", ""))
            or "BEGIN CERTIFICATE" not in card.get("certificate", "")
            or "BEGIN PRIVATE KEY" not in card.get("privateKey", "")
            or not isinstance(card.get("recovery"), bool)):
        print("damaged owner card", file=sys.stderr)
        return 1
    os.makedirs(owner_dir, mode=0o700, exist_ok=True)
    record = {"schema": 1, "setupHash": card["setupHash"], "attempts": 0,
              "retryAfter": "0001-01-01T00:00:00Z"}
    write_private(os.path.join(owner_dir, "hostname"), card["hostname"] + "\n")
    write_private(os.path.join(owner_dir, "certificate.pem"), card["certificate"])
    write_private(os.path.join(owner_dir, "private-key.pem"), card["privateKey"])
    write_private(os.path.join(owner_dir, "owner.json"), json.dumps(record, separators=(",", ":")))
    if card["recovery"] and len(argv) == 4:
        write_private(argv[3], secrets.token_hex(32) + "\n")
    os.remove(card_path)
    write_private(os.path.join(boot, "lumivar-owner-receipt.json"),
                  json.dumps({"hostname": card["hostname"], "provisioned": True}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
