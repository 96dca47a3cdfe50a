#!/usr/bin/python3
"""An SSH gateway for the connector's tests: accepts any user that logs in
with the one authorised key, and honours remote port forwards on loopback.

Usage: ssh_gateway.py PORT_FILE HOST_KEY AUTHORIZED_KEY LOG

Writes its port to PORT_FILE and one line per event to LOG:
"login <user>", "forward <port>", "closed".
"""
import asyncio
import os
import sys

import asyncssh

port_file, host_key, authorized, log_path = sys.argv[1:5]


def note(text):
    with open(log_path, "a") as f:
        f.write(text + "\n")


class Gateway(asyncssh.SSHServer):
    def connection_made(self, conn):
        self.conn = conn

    def connection_lost(self, exc):
        note("closed")

    def begin_auth(self, username):
        self.user = username
        return True

    def public_key_auth_supported(self):
        return True

    def validate_public_key(self, username, key):
        return self._known(key)

    def _known(self, key):
        with open(authorized) as f:
            wanted = f.read().split()[1]
        return key.export_public_key().decode().split()[1] == wanted

    def auth_completed(self):
        note("login " + self.user)

    def server_requested(self, listen_host, listen_port):
        if listen_host != "127.0.0.1":
            return False
        note("forward %d" % listen_port)
        return True


async def main():
    server = await asyncssh.create_server(Gateway, "127.0.0.1", 0, server_host_keys=[host_key])
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)
    await asyncio.Future()


asyncio.run(main())
