"""A small LAN made of network namespaces, for end-to-end tests that need boxes on networks of
their own (discovery by broadcast on two networks, a box that is not on loopback):

    switch      one Linux bridge per network (br1, br2, ...)
    service     a veth on each network: eth1 with 10.77.1.1/24, eth2 with 10.77.2.1/24, ...
    box1, ...   a veth on its network: eth0 with 10.77.N.10/24, 10.77.N.11/24, ...

Every namespace has lo up. Names carry the process id and a counter, so that parallel runs and
several LANs in one test never collide; whatever happens, leaving the with block deletes every
namespace it made, after stopping the processes started in them.

    with lan.Lan(networks=2, boxes=[1, 2]) as net:
        box = net.boxes[0]                             # on network 1, 10.77.1.10
        sim = net.popen(box.ns, ["python3", "boxsim.py", "--listen", box.address, "--udp", ...])
        with lan.inside(net.service.ns):               # sockets made here live in that namespace
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((net.networks[0].service_address, 0))

Needs root. Making namespaces from inside another one (scripts/netns-run, `ip netns exec`) works
as it is: `ip netns add` mounts the new namespace's file under /run/netns, which `ip netns exec`
shares with the outside, so names are global — another reason for the unique names.
"""

import contextlib
import ctypes
import dataclasses
import itertools
import os
import signal
import subprocess

CLONE_NEWNET = 0x40000000
NETNS_DIR = "/run/netns"
STOP_TIMEOUT = 5.0
_counter = itertools.count(1)


@dataclasses.dataclass
class Network:
    number: int                 # 1, 2, ...
    prefix: str                 # "10.77.1.0/24"
    bridge: str                 # the bridge's name in the switch namespace
    service_address: str        # the service side's address on it
    broadcast: str              # "10.77.1.255"


@dataclasses.dataclass
class Service:
    ns: str
    interfaces: list            # "eth1", "eth2", ... one per network, in order
    addresses: list             # its address on each network, in order


@dataclasses.dataclass
class Box:
    ns: str
    network: Network
    address: str
    interface: str = "eth0"


def ip(*args, check=True):
    """Runs the ip tool; a failure raises with its message."""
    result = subprocess.run(["ip", *args], stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), result.stderr.strip()))
    return result


def namespaces():
    """The names of every namespace under /run/netns now."""
    try:
        return sorted(os.listdir(NETNS_DIR))
    except FileNotFoundError:
        return []


def exec_prefix(ns):
    """The command prefix that runs a program in namespace ns."""
    return ["ip", "netns", "exec", ns]


def _setns(fd):
    if hasattr(os, "setns"):        # Python 3.12 and later
        os.setns(fd, CLONE_NEWNET)
        return
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        error = ctypes.get_errno()
        raise OSError(error, os.strerror(error))


@contextlib.contextmanager
def inside(ns):
    """Moves the calling thread into namespace ns for the block: sockets made meanwhile belong to
    it and keep working there after the block, from any thread."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        target = os.open(os.path.join(NETNS_DIR, ns), os.O_RDONLY)
        try:
            _setns(target)
        finally:
            os.close(target)
        try:
            yield
        finally:
            _setns(own)
    finally:
        os.close(own)


class Lan:
    def __init__(self, networks=1, boxes=(), base="10.77"):
        """networks: how many; boxes: the network number (from 1) of each box, in order."""
        self.base = base
        self.tag = "bramble-lan-%d-%d" % (os.getpid(), next(_counter))
        self.switch = self.tag + "-switch"
        self.networks = [Network(n, "%s.%d.0/24" % (base, n), "br%d" % n, "%s.%d.1" % (base, n),
                                 "%s.%d.255" % (base, n)) for n in range(1, networks + 1)]
        self.service = Service(self.tag + "-service", [], [])
        self.boxes = []
        self._wanted_boxes = list(boxes)
        self._made = []             # namespaces in the order they were made, until deleted
        self.created = []           # every namespace this LAN made, deleted or not
        self._processes = []

    # --- making and removing ---------------------------------------------------------------------

    def __enter__(self):
        try:
            self._add_namespace(self.switch)
            for network in self.networks:
                ip("-n", self.switch, "link", "add", network.bridge, "type", "bridge")
                ip("-n", self.switch, "link", "set", network.bridge, "up")
            self._add_namespace(self.service.ns)
            for network in self.networks:
                name = "eth%d" % network.number
                self._plug(self.service.ns, name, "s%d" % network.number, network,
                           network.service_address)
                self.service.interfaces.append(name)
                self.service.addresses.append(network.service_address)
            for number in self._wanted_boxes:
                self.add_box(number)
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def add_box(self, network_number):
        """A box namespace on that network (numbered from 1); its address is the network's .10,
        .11, ... in the order boxes were added."""
        if not 1 <= network_number <= len(self.networks):
            raise ValueError("no network %r: the LAN has %d" % (network_number, len(self.networks)))
        network = self.networks[network_number - 1]
        index = len(self.boxes) + 1
        host = 10 + sum(1 for box in self.boxes if box.network is network)
        box = Box("%s-box%d" % (self.tag, index), network, "%s.%d.%d" % (self.base, network.number, host))
        self._add_namespace(box.ns)
        self._plug(box.ns, box.interface, "b%d" % index, network, box.address)
        self.boxes.append(box)
        return box

    def _add_namespace(self, ns):
        ip("netns", "add", ns)
        self._made.append(ns)
        self.created.append(ns)
        ip("-n", ns, "link", "set", "lo", "up")

    def _plug(self, ns, name, switch_side, network, address):
        """A veth from namespace ns (named name there, with address/24) to the network's bridge."""
        ip("-n", self.switch, "link", "add", switch_side, "type", "veth", "peer", "name", name,
           "netns", ns)
        ip("-n", self.switch, "link", "set", switch_side, "master", network.bridge, "up")
        ip("-n", ns, "addr", "add", "%s/24" % address, "dev", name)
        ip("-n", ns, "link", "set", name, "up")

    def close(self):
        """Stops what was started in the namespaces and deletes every one of them; raises when a
        namespace could not be deleted (after trying all)."""
        for process in self._processes:
            _stop(process)
        self._processes = []
        failures = []
        for ns in reversed(self._made):
            # Anything still running in the namespace was started there by this test.
            pids = ip("netns", "pids", ns, check=False).stdout.split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            result = ip("netns", "del", ns, check=False)
            if result.returncode != 0 and ns in namespaces():
                failures.append("%s: %s" % (ns, result.stderr.strip()))
        self._made = []
        if failures:
            raise RuntimeError("namespaces left behind: " + "; ".join(failures))

    @property
    def made(self):
        """The namespaces that exist now because of this LAN."""
        return list(self._made)

    # --- running things inside -------------------------------------------------------------------

    def popen(self, ns, args, **kwargs):
        """subprocess.Popen of args in namespace ns; stopped (TERM, then KILL) when the LAN
        closes unless it has ended before."""
        process = subprocess.Popen(exec_prefix(ns) + list(args), **kwargs)
        self._processes.append(process)
        return process

    def run(self, ns, args, **kwargs):
        """subprocess.run of args in namespace ns (output captured as text unless told)."""
        kwargs.setdefault("capture_output", True)
        kwargs.setdefault("text", True)
        kwargs.setdefault("timeout", 30)
        return subprocess.run(exec_prefix(ns) + list(args), **kwargs)


def _stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream is not None:
            stream.close()

