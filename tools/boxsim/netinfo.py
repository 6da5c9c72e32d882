"""The IPv4 addresses of this network namespace's interfaces, read over rtnetlink, so the UDP side
can tell a broadcast on its own network from one meant for another network that happens to reach
the same wildcard socket (several boxes in one namespace, a box namespace with two links)."""

import collections
import ipaddress
import os
import socket
import struct

RTM_NEWADDR = 20
RTM_GETADDR = 22
NLMSG_ERROR = 2
NLMSG_DONE = 3
NLM_F_REQUEST = 0x1
NLM_F_DUMP = 0x300
IFA_ADDRESS = 1
IFA_LOCAL = 2
IFA_BROADCAST = 4

_NLMSG = struct.Struct("=IHHII")
_IFADDRMSG = struct.Struct("=BBBBI")
_RTATTR = struct.Struct("=HH")

# address: the interface's own address; network: address/prefix; broadcast: None on /31 and /32.
Address = collections.namedtuple("Address", "ifindex address network broadcast")


def _align(length):
    return (length + 3) & ~3


def _attributes(data):
    at = 0
    while at + _RTATTR.size <= len(data):
        length, kind = _RTATTR.unpack_from(data, at)
        if length < _RTATTR.size:
            break
        yield kind, data[at + _RTATTR.size:at + length]
        at += _align(length)


def ipv4_addresses():
    """Every IPv4 address of every interface, as Address tuples."""
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE) as sock:
        sock.bind((0, 0))
        body = _IFADDRMSG.pack(socket.AF_INET, 0, 0, 0, 0)
        sock.send(_NLMSG.pack(_NLMSG.size + len(body), RTM_GETADDR, NLM_F_REQUEST | NLM_F_DUMP,
                              1, os.getpid()) + body)
        result = []
        while True:
            data = sock.recv(65536)
            at = 0
            while at + _NLMSG.size <= len(data):
                length, kind, _, _, _ = _NLMSG.unpack_from(data, at)
                if length < _NLMSG.size:
                    return result
                payload = data[at + _NLMSG.size:at + length]
                at += _align(length)
                if kind == NLMSG_DONE:
                    return result
                if kind == NLMSG_ERROR:
                    raise OSError("rtnetlink refused the address dump")
                if kind != RTM_NEWADDR or len(payload) < _IFADDRMSG.size:
                    continue
                family, prefix, _, _, ifindex = _IFADDRMSG.unpack_from(payload)
                if family != socket.AF_INET:
                    continue
                attrs = dict(_attributes(payload[_IFADDRMSG.size:]))
                # On point-to-point links IFA_ADDRESS is the peer; IFA_LOCAL is always our own.
                raw = attrs.get(IFA_LOCAL) or attrs.get(IFA_ADDRESS)
                if raw is None or len(raw) != 4:
                    continue
                address = ipaddress.IPv4Address(raw)
                network = ipaddress.IPv4Network((address, prefix), strict=False)
                broadcast = None
                if IFA_BROADCAST in attrs and len(attrs[IFA_BROADCAST]) == 4:
                    broadcast = ipaddress.IPv4Address(attrs[IFA_BROADCAST])
                elif prefix < 31:
                    broadcast = network.broadcast_address
                result.append(Address(ifindex, address, network, broadcast))


def networks_of(address, addresses=None):
    """The interface addresses whose network holds address: the box's own networks. Several
    127.0.0.x boxes all fall in loopback's 127.0.0.0/8."""
    address = ipaddress.IPv4Address(address)
    if addresses is None:
        addresses = ipv4_addresses()
    return [entry for entry in addresses if address in entry.network]
