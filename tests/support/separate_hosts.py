"""Separate hosts on one machine: network namespaces on a bridge, each with an address of its own.

The bridge lives in this machine's own namespace and holds the first address
of a 10.213.x.0/24 network that nothing here uses yet, so that the tests'
process (and a server it starts on that address) is one more host on it.
Every namespace, link and address is removed by `close`, whatever happened.
"""

import ipaddress
import os
import secrets
import shutil
import subprocess

import pytest


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check, timeout=30)


def _unused_network():
    taken = [
        ipaddress.ip_interface(word).network
        for line in _ip("-4", "-o", "addr", "show").stdout.splitlines()
        for word in line.split()
        if "/" in word and word[0].isdigit()
    ]
    for third in secrets.SystemRandom().sample(range(1, 255), 254):
        network = ipaddress.ip_network(f"10.213.{third}.0/24")
        if not any(network.overlaps(other) for other in taken):
            return network
    pytest.skip("every 10.213.x.0/24 network is in use on this machine")


class Hosts:
    """A bridge and the namespaces on it; `add` makes one more host and gives its address."""

    def __init__(self):
        self.tag = "q" + secrets.token_hex(3)
        self.network = _unused_network()
        addresses = self.network.hosts()
        self.address = str(next(addresses))
        self._addresses = addresses
        self._bridge = f"{self.tag}br"
        self._namespaces = []
        _ip("link", "add", self._bridge, "type", "bridge")
        try:
            _ip("addr", "add", f"{self.address}/{self.network.prefixlen}", "dev", self._bridge)
            _ip("link", "set", self._bridge, "up")
        except BaseException:
            self.close()
            raise

    def add(self):
        """(namespace name, its address): a new host on the bridge."""
        index = len(self._namespaces)
        name = f"{self.tag}-{index}"
        host_end = f"{self.tag}v{index}"
        self._namespaces.append(name)
        _ip("netns", "add", name)
        address = str(next(self._addresses))
        _ip("link", "add", host_end, "type", "veth", "peer", "name", "eth0", "netns", name)
        _ip("link", "set", host_end, "master", self._bridge, "up")
        _ip("-n", name, "addr", "add", f"{address}/{self.network.prefixlen}", "dev", "eth0")
        _ip("-n", name, "link", "set", "eth0", "up")
        _ip("-n", name, "link", "set", "lo", "up")
        return name, address

    @staticmethod
    def wrapper(name):
        """The command prefix that runs a program on host `name`."""
        return ["ip", "netns", "exec", name]

    def close(self):
        # Deleting a namespace deletes its end of each veth pair, and with
        # it the pair; the bridge goes last.
        for name in self._namespaces:
            _ip("netns", "delete", name, check=False)
        _ip("link", "delete", self._bridge, check=False)


def make_hosts():
    """`Hosts`, or a skip that says why this machine cannot make them."""
    if shutil.which("ip") is None or os.geteuid() != 0:
        pytest.skip("separate hosts need network namespaces: iproute2's ip, as root")
    probe = f"q{secrets.token_hex(3)}-probe"
    made = _ip("netns", "add", probe, check=False)
    if made.returncode != 0:
        pytest.skip(f"cannot make a network namespace here: {made.stderr.strip()}")
    _ip("netns", "delete", probe, check=False)
    try:
        return Hosts()
    except subprocess.CalledProcessError as error:
        pytest.skip(f"cannot make a bridge here: {error.stderr.strip()}")
