"""The Linux kernel path (vhci-hcd) measured in one VM boot, beside plain sockets of the same VM.

Small control transfers and an O_DIRECT read of a simulated USB disk through the kernel's
vhci-hcd, each beside two references in the same VM: the
same box process driven from user space over a plain loopback socket (the same transfers, one at a
time, as the kernel sends them) and a plain loopback socket between two processes (the same sizes,
the same image bytes); with and without TCP_NODELAY on the socket the service hands to the kernel;
and the attach latency, API call to enumerated device, beside the kernel hub's own debounce.

    python3 bench/kernel_path.py [--control N] [--rounds N] [--cycles N] [--cpus N]

bench/run kernelpath runs it. The host side boots the VM (tests/vm/vm.py; BRAMBLE_VM_DIR names a
kernel cache to reuse) and runs this file again inside it with --inside, as root, in a network
namespace of its own with only loopback. Prints one JSON object. The figures are emulated-CPU
figures (qemu TCG, no KVM): compare them only with the references of the same run.
"""

import argparse
import hashlib
import json
import mmap
import os
import resource
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(REPO, "tests", "vm"))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

RESULT_MARK = "kernelpath-result: "
NAMESPACE = "bramble-kernelpath"
VM_TIMEOUT = 300
BOX = "127.0.0.2"
REFERENCE = "127.0.0.4"
BOX_PORT = 17979           # where the service dials a box
DISK_BUSID, GADGET_BUSID = "1-1", "1-3"
DISK_MIB = 64
MIB = 1 << 20
HEADER = 48                 # a transfer command's and a reply's header
DESCRIPTOR = 18             # a device descriptor
WARMUP = 50
POLL = 0.002                # the attach watch's step
ENUMERATION_WAIT = 30


# The host side -------------------------------------------------------------------------------------

def run_in_vm(args):
    import vm
    try:
        vm.prepare_kernel()
    except vm.Unavailable as error:
        raise SystemExit("kernelpath: %s" % error)
    inside = ("ip netns add {ns} && ip netns exec {ns} sh -c 'ip link set lo up && exec python3 {me} --inside "
              "--control {control} --rounds {rounds} --cycles {cycles}'").format(
                  ns=NAMESPACE, me=os.path.abspath(__file__), control=args.control, rounds=args.rounds,
                  cycles=args.cycles)
    run = vm.boot(inside, timeout=VM_TIMEOUT, cwd=REPO, cpus=args.cpus)
    lines = [line for line in run.output.splitlines() if line.startswith(RESULT_MARK)]
    if run.status != 0 or not lines:
        sys.stderr.write(run.output[-6000:])
        raise SystemExit("kernelpath: the run in the VM failed: " + run.report(20))
    result = json.loads(lines[-1][len(RESULT_MARK):])
    result["vm"] = {"bootSeconds": round(run.boot_seconds or -1, 1), "totalSeconds": round(run.total_seconds, 1),
                    "kernel": vm.kernel_version(), "accelerator": "tcg", "cpus": args.cpus,
                    "kernelProblems": run.kernel_problems()}
    if result["vm"]["kernelProblems"]:
        raise SystemExit("kernelpath: the kernel complained: %s" % result["vm"]["kernelProblems"])
    print(json.dumps(result, indent=2))


# Inside the VM: the measures ----------------------------------------------------------------------

def quantiles(samples_ns):
    ordered = sorted(samples_ns)
    return {"medianUs": round(statistics.median(ordered) / 1000, 1),
            "p99Us": round(ordered[min(len(ordered) - 1, int(0.99 * len(ordered)))] / 1000, 1),
            "count": len(ordered)}


def cpu_seconds(pid):
    """utime + stime of a process, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def control_round_trips(node, count):
    """Round trips of GET_DESCRIPTOR(device, 18 bytes) through usbfs, in ns, after a warm-up."""
    from kernel_driver_cases import USBDEVFS_CONTROL, UsbControl
    import ctypes
    import fcntl
    buffer = ctypes.create_string_buffer(DESCRIPTOR)
    transfer = UsbControl(0x80, 6, 0x0100, 0, DESCRIPTOR, 5000, ctypes.cast(buffer, ctypes.c_void_p))
    fd = os.open(node, os.O_RDWR | os.O_CLOEXEC)
    try:
        samples = []
        for i in range(WARMUP + count):
            started = time.perf_counter_ns()
            got = fcntl.ioctl(fd, USBDEVFS_CONTROL, transfer)
            if i >= WARMUP:
                samples.append(time.perf_counter_ns() - started)
            if got != DESCRIPTOR:
                raise SystemExit("kernelpath: GET_DESCRIPTOR gave %d bytes" % got)
        return samples, buffer.raw
    finally:
        os.close(fd)


def read_disk(node):
    """Seconds to read the whole disk with O_DIRECT in 1 MiB reads, this process's system CPU
    seconds for it, and the sha256 of the first and the last MiB (read again afterwards)."""
    buffer = mmap.mmap(-1, MIB)     # page-aligned, as O_DIRECT wants
    fd = os.open(node, os.O_RDONLY | os.O_DIRECT | os.O_CLOEXEC)
    try:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_stime
        started = time.perf_counter()
        for offset in range(0, DISK_MIB * MIB, MIB):
            if os.preadv(fd, [buffer], offset) != MIB:
                raise SystemExit("kernelpath: short read of the disk at %d" % offset)
        seconds = time.perf_counter() - started
        system = resource.getrusage(resource.RUSAGE_SELF).ru_stime - before
        ends = []
        for offset in (0, (DISK_MIB - 1) * MIB):
            os.preadv(fd, [buffer], offset)
            ends.append(hashlib.sha256(buffer[:]).hexdigest())
        return seconds, system, ends
    finally:
        os.close(fd)
        buffer.close()


def image_ends(image):
    with open(image, "rb") as f:
        first = f.read(MIB)
        f.seek((DISK_MIB - 1) * MIB)
        return [hashlib.sha256(first).hexdigest(), hashlib.sha256(f.read(MIB)).hexdigest()]


# The plain socket references, between this process and a server process of the same VM ------------

def serve(kind, listen, image, chunk):
    """The server side of a reference (a child process): "echo" answers each 48-byte request with
    48 + 18 bytes; "stream" sends the image in chunks of chunk bytes, each after a 48-byte header,
    without being asked."""
    server = socket.create_server((listen, 0))
    print(server.getsockname()[1], flush=True)
    conn, _ = server.accept()
    reply = bytes(HEADER + DESCRIPTOR)
    if kind == "echo":
        while receive_exactly(conn, HEADER):
            conn.sendall(reply)
        return
    fd = os.open(image, os.O_RDONLY | os.O_CLOEXEC)
    size = os.fstat(fd).st_size
    for offset in range(0, size, chunk):
        conn.sendall(bytes(HEADER) + os.pread(fd, min(chunk, size - offset), offset))
    conn.close()


def receive_exactly(conn, size):
    view = memoryview(bytearray(size))
    got = 0
    while got < size:
        n = conn.recv_into(view[got:])
        if n == 0:
            return None
        got += n
    return view


class ReferenceServer:
    def __init__(self, kind, image="", chunk=0):
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--serve", kind, REFERENCE,
                                         image or "-", str(chunk)], stdout=subprocess.PIPE, text=True)
        self.port = int(self.process.stdout.readline())

    def connect(self, nodelay):
        conn = socket.create_connection((REFERENCE, self.port))
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1 if nodelay else 0)
        return conn

    def close(self):
        self.process.wait(timeout=60)
        self.process.stdout.close()


def reference_round_trips(count, nodelay):
    server = ReferenceServer("echo")
    conn = server.connect(nodelay)
    request = bytes(HEADER)
    samples = []
    for i in range(WARMUP + count):
        started = time.perf_counter_ns()
        conn.sendall(request)
        receive_exactly(conn, HEADER + DESCRIPTOR)
        if i >= WARMUP:
            samples.append(time.perf_counter_ns() - started)
    conn.close()
    server.close()
    return samples


def reference_stream(image, chunk, nodelay):
    """MiB/s of the image sent unasked over loopback in chunks of the disk's transfer size, each
    after a 48-byte header, and the server's CPU seconds."""
    server = ReferenceServer("stream", image, chunk)
    conn = server.connect(nodelay)
    size = os.path.getsize(image)
    buffer = memoryview(bytearray(MIB))
    cpu_before = cpu_seconds(server.process.pid)
    started = time.perf_counter()
    receive_into(conn, buffer, size + HEADER * -(-size // chunk))
    seconds = time.perf_counter() - started
    cpu = cpu_seconds(server.process.pid) - cpu_before
    conn.close()
    server.close()
    return {"mibPerS": round(size / MIB / seconds, 2), "seconds": round(seconds, 3), "serverCpuS": round(cpu, 2)}


def receive_into(conn, buffer, total=None):
    """Receives total bytes (len(buffer) when None), overwriting buffer as it goes."""
    left = len(buffer) if total is None else total
    while left:
        got = conn.recv_into(buffer[:min(len(buffer), left)])
        if got == 0:
            raise SystemExit("kernelpath: a reference server ended early")
        left -= got


class UserSpaceClient:
    """The same box process driven over a plain loopback socket by this process instead of the
    kernel: the import, then the transfers the kernel would send, one at a time, as the kernel's
    disk driver does (packed here with the standard library, as tests/e2e/usbip_wire.py does)."""

    SUBMIT = struct.Struct(">IIIIIIIIII8s")   # command 1, seqnum, devid, direction, endpoint, flags,
                                              # length, start frame, packets, interval, setup
    REPLY_STATUS = struct.Struct(">i")        # at offset 20 of a reply

    def __init__(self, busid, nodelay):
        import usbip_wire
        self.conn = socket.create_connection((BOX, BOX_PORT))
        self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1 if nodelay else 0)
        self.conn.sendall(usbip_wire.import_request(busid))
        reply = receive_exactly(self.conn, len(usbip_wire.import_reply(busid)))
        if reply is None or struct.unpack_from(">I", reply, 4)[0] != 0:
            raise SystemExit("kernelpath: the box refused the import of %s" % busid)
        self.seqnum = 0
        self.buffer = memoryview(bytearray(HEADER + MIB))

    def transfer(self, endpoint, direction_in, length, setup=bytes(8), out=b""):
        """One submit and its reply; the reply's data as a view into the buffer."""
        self.seqnum += 1
        self.conn.sendall(self.SUBMIT.pack(1, self.seqnum, 0, int(direction_in), endpoint, 0, length, 0, 0, 0, setup)
                          + out)
        receive_into(self.conn, self.buffer[:HEADER])
        status = self.REPLY_STATUS.unpack_from(self.buffer, 20)[0]
        got = struct.unpack_from(">I", self.buffer, 24)[0] if direction_in else 0
        if status != 0 or got > length:
            raise SystemExit("kernelpath: a transfer on endpoint %d ended with status %d" % (endpoint, status))
        receive_into(self.conn, self.buffer[HEADER:HEADER + got])
        return self.buffer[HEADER:HEADER + got]

    def close(self):
        self.conn.close()


def user_space_round_trips(count, nodelay):
    """GET_DESCRIPTOR(device, 18 bytes) to the vendor device of the same box, from this process."""
    client = UserSpaceClient(GADGET_BUSID, nodelay)
    setup = struct.pack("<BBHHH", 0x80, 6, 0x0100, 0, DESCRIPTOR)
    samples = []
    try:
        for i in range(WARMUP + count):
            started = time.perf_counter_ns()
            data = client.transfer(0, True, DESCRIPTOR, setup)
            if i >= WARMUP:
                samples.append(time.perf_counter_ns() - started)
        if struct.unpack_from("<HH", data, 8) != (0x1d50, 0x6003):
            raise SystemExit("kernelpath: the box's descriptor is not the vendor device's")
    finally:
        client.close()
    return samples


def user_space_disk_read(box, chunk, nodelay):
    """The whole disk read from the same box process in READ(10)s of chunk bytes, each as the
    kernel's disk driver sends it (command block out, data in, status in)."""
    client = UserSpaceClient(DISK_BUSID, nodelay)
    box_before = cpu_seconds(box.pid)
    started = time.perf_counter()
    try:
        for offset in range(0, DISK_MIB * MIB, chunk):
            length = min(chunk, DISK_MIB * MIB - offset)
            cb = struct.pack(">BBIBHB", 0x28, 0, offset // 512, 0, length // 512, 0).ljust(16, b"\0")
            cbw = struct.pack("<IIIBBB16s", 0x43425355, offset // chunk + 1, length, 0x80, 0, 10, cb)
            client.transfer(1, False, len(cbw), out=cbw)
            if len(client.transfer(1, True, length)) != length:
                raise SystemExit("kernelpath: a short read from the box at %d" % offset)
            if client.transfer(1, True, 13)[12] != 0:
                raise SystemExit("kernelpath: the box's READ(10) at %d failed" % offset)
    finally:
        client.close()
    seconds = time.perf_counter() - started
    return {"mibPerS": round(DISK_MIB / seconds, 2), "seconds": round(seconds, 3),
            "boxCpuS": round(cpu_seconds(box.pid) - box_before, 2)}


# The kernel path: the box simulator, the service and the kernel's devices ------------------------

def start_box(work, image):
    """The box simulator on BOX with the disk and a vendor device, without an event log (the log
    would cost more than the transfers)."""
    import boxsim_process
    from kernel_driver_cases import device_entry
    disk = device_entry(DISK_BUSID, 2, 3, 0x0781, 0x5567, "Simulated Disk", "DISK0001", disk={"image": image})
    disk["interfaces"] = [{"bInterfaceClass": 8, "bInterfaceSubclass": 6, "bInterfaceProtocol": "0x50", "padding": 0}]
    gadget = device_entry(GADGET_BUSID, 4, 3, 0x1d50, 0x6003, "High Speed Gadget", "HIGH0003")
    devices = os.path.join(work, "devices.json")
    with open(devices, "w") as f:
        json.dump({"devices": [disk, gadget]}, f)
    box = subprocess.Popen([sys.executable, boxsim_process.SIMULATOR, "--devices", devices, "--listen", BOX],
                           stdout=subprocess.PIPE, text=True)
    if not box.stdout.readline().startswith("listening on "):
        raise SystemExit("kernelpath: the box simulator did not start")
    return box


def start_service(work, nodelay):
    import harness
    import tempfile
    runtime = tempfile.mkdtemp(prefix="runtime-", dir=work)
    env = {"BRAMBLE_VHCI_SOCKET": None, "BRAMBLE_RUNTIME_DIR": runtime,
           "BRAMBLE_KERNEL_NODELAY": None if nodelay else "0"}
    return harness.Service(tempfile.mkdtemp(prefix="service-", dir=work), env=env).start().wait_ready()


def api(service, path):
    status, _, body = service.request("GET", path, timeout=60)
    answer = json.loads(body.decode("utf-8"))
    if status != 200 or answer.get("code") != 200:
        raise SystemExit("kernelpath: %s answered %s %r; the service said: %s"
                         % (path, status, answer, service.stderr()[-3000:]))
    return answer


def attach(service, busid):
    """Attaches busid of the box; its API port number and the kernel's local bus id."""
    from kernel_driver_cases import port_table
    api(service, "/api/attach?ip=%s&busid=%s" % (BOX, busid))
    [port] = [int(p["port"]) for p in api(service, "/api/port")["data"] if p["busid"] == busid]
    return port, port_table()[port][2]


def detach(service, busid, port):
    api(service, "/api/detach?ip=%s&busid=%s&port=%d" % (BOX, busid, port))


def device_node(local_busid):
    from kernel_driver_cases import usb_attribute
    return "/dev/bus/usb/%03d/%03d" % (int(usb_attribute(local_busid, "busnum")),
                                       int(usb_attribute(local_busid, "devnum")))


def disk_ready(local_busid):
    """The disk's node once the kernel has sized it and its request queue is in sysfs, else None."""
    from kernel_driver_cases import block_device
    node = block_device(local_busid)
    if node is None:
        return None
    try:
        with open("/sys/block/%s/size" % os.path.basename(node)) as f:
            sized = int(f.read()) * 512 == DISK_MIB * MIB
        return node if sized and os.path.exists("/sys/block/%s/queue/max_sectors_kb" % os.path.basename(node)) else None
    except (OSError, ValueError):
        return None


def kernel_path_run(work, image, box, nodelay, count):
    """The control round trips (ns) and the disk read through the kernel, with one service start."""
    import harness
    service = start_service(work, nodelay)
    try:
        gadget_port, gadget_busid = attach(service, GADGET_BUSID)
        samples, descriptor = control_round_trips(device_node(gadget_busid), count)
        if struct.unpack_from("<HH", descriptor, 8) != (0x1d50, 0x6003):
            raise SystemExit("kernelpath: the descriptor read back is not the box's: %s" % descriptor.hex())
        detach(service, GADGET_BUSID, gadget_port)
        disk_port, disk_busid = attach(service, DISK_BUSID)
        node = harness.wait_for("the disk's block device", lambda: disk_ready(disk_busid), ENUMERATION_WAIT)
        with open("/sys/block/%s/queue/max_sectors_kb" % os.path.basename(node)) as f:
            transfer_kib = int(f.read())
        box_before = cpu_seconds(box.pid)
        seconds, system, ends = read_disk(node)
        box_cpu = cpu_seconds(box.pid) - box_before
        if ends != image_ends(image):
            raise SystemExit("kernelpath: the disk read back other bytes than the image holds")
        detach(service, DISK_BUSID, disk_port)
    finally:
        service.stop()
    return samples, {"mibPerS": round(DISK_MIB / seconds, 2), "seconds": round(seconds, 3),
                     "boxCpuS": round(box_cpu, 2), "readerSystemCpuS": round(system, 2), "transferKiB": transfer_kib}


# Attach latency --------------------------------------------------------------------------------------

def kernel_mark(text):
    """Writes text into the kernel log, so that a user-side moment has a kernel time stamp."""
    with open("/dev/kmsg", "w") as f:
        f.write("kernelpath: %s\n" % text)


def kernel_records():
    """The kernel log as (sequence number, seconds since boot, text)."""
    records = []
    fd = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        while True:
            try:
                raw = os.read(fd, 8192).decode("utf-8", "replace")
            except BlockingIOError:
                return records
            except BrokenPipeError:     # overwritten while read: go on with the next
                continue
            head, _, text = raw.partition(";")
            fields = head.split(",")
            records.append((int(fields[1]), int(fields[2]) / 1e6, text.split("\n", 1)[0]))
    finally:
        os.close(fd)


# Kernel log lines of one attach, in order: the controller's note of the attach write, the hub's
# port debounce (a debug line, when dynamic debug is on), the hub's "new ... USB device number" once
# the port is reset, the controller's note of the address, the device announced once its
# descriptors are read. Each is looked for after the one before it.
KERNEL_STEPS = (("attachWrite", "sockfd("), ("debounced", "debounce total"), ("newDevice", "USB device number"),
                ("addressed", "SetAddress Request"), ("deviceFound", "New USB device found"))
# The debounce line is there only when dynamic debug could be turned on.
OPTIONAL_STEPS = ("debounced",)


def kernel_times(mark, watched):
    """Seconds from the mark to each of KERNEL_STEPS, each the first line after the step before,
    and to the first line after the mark that holds each watched step's words, by the kernel's time
    stamps: {name: seconds}; watched: (name, words) pairs."""
    records = kernel_records()
    [(sequence, start, _)] = [r for r in records if r[2] == "kernelpath: " + mark]
    later = [r for r in records if r[0] > sequence]
    times = {}
    after = sequence
    for name, words in KERNEL_STEPS:
        found = [(number, stamp) for number, stamp, text in later if number > after and words in text]
        if found:
            after, times[name] = found[0][0], found[0][1] - start
        elif name not in OPTIONAL_STEPS:
            raise SystemExit("kernelpath: no kernel line with %r after %r" % (words, mark))
    for name, words in watched:
        found = [stamp for _, stamp, text in later if text == words]
        if not found:
            raise SystemExit("kernelpath: no kernel line %r after %r" % (words, mark))
        times[name] = found[0] - start
    return times


def watch_enumeration(number, started):
    """Polls until the device's node exists, marking in the kernel log when the port is first in
    use (state 6), when the device is in sysfs and when its node is there."""
    from kernel_driver_cases import port_table
    seen = set()
    while "node" not in seen and time.monotonic() - started < ENUMERATION_WAIT:
        if "inUse" not in seen:
            in_use = [busid for _, state, busid in port_table().values() if state == 6]
            if in_use:
                local_busid = in_use[0]
                seen.add("inUse")
                kernel_mark("in use %d" % number)
        if "inUse" in seen and "inSysfs" not in seen and os.path.isdir("/sys/bus/usb/devices/" + local_busid):
            seen.add("inSysfs")
            kernel_mark("in sysfs %d" % number)
        if "inSysfs" in seen and os.path.exists(device_node(local_busid)):
            seen.add("node")
            kernel_mark("node %d" % number)
        time.sleep(POLL)
    if "node" not in seen:
        raise SystemExit("kernelpath: attach %d: no device node within %d s (%s)" % (number, ENUMERATION_WAIT, seen))


def attach_cycle(service, number):
    """One attach of the vendor device, watched: seconds from the API call to the kernel's steps
    (KERNEL_STEPS), to the port in use, to the device in sysfs and its node, and to the API's
    answer, all by kernel time stamps (the watcher marks what it sees in the kernel log)."""
    answered = {}

    def call():
        api(service, "/api/attach?ip=%s&busid=%s" % (BOX, GADGET_BUSID))
        kernel_mark("answered %d" % number)
        answered["at"] = time.monotonic()

    caller = threading.Thread(target=call, name="attach-call")
    kernel_mark("attach call %d" % number)
    started = time.monotonic()
    caller.start()
    try:
        watch_enumeration(number, started)
    finally:
        caller.join(timeout=60)
    if "at" not in answered:
        raise SystemExit("kernelpath: attach %d got no answer" % number)
    watched = [(name, "kernelpath: %s %d" % (words, number))
               for name, words in (("inUse", "in use"), ("inSysfs", "in sysfs"), ("node", "node"),
                                   ("apiAnswer", "answered"))]
    # Before the detach, whose own debounce line must not pass for the attach's.
    times = kernel_times("attach call %d" % number, watched)
    [port] = [int(p["port"]) for p in api(service, "/api/port")["data"] if p["busid"] == GADGET_BUSID]
    detach(service, GADGET_BUSID, port)
    times["apiAnswerUserClock"] = answered["at"] - started
    return times


def show_debounce():
    """Turns on the hub driver's debug line at the end of its port debounce ("debounce total
    ..ms stable ..ms"), when this kernel has dynamic debug; whether it did."""
    control = "/sys/kernel/debug/dynamic_debug/control"
    if not os.path.exists(control):
        subprocess.run(["mount", "-t", "debugfs", "debugfs", "/sys/kernel/debug"], capture_output=True)
    try:
        with open(control, "w") as f:
            f.write("func hub_port_debounce +p\n")
        return True
    except OSError:
        return False


# Spans of an attach between two of its moments (attach_cycle's keys; "call" is the API call).
ATTACH_SPANS = (("importAndAttachWrite", "call", "attachWrite"), ("hubDebounce", "attachWrite", "debounced"),
                ("portReset", "debounced", "newDevice"), ("hubDebounceAndReset", "attachWrite", "newDevice"),
                ("toAddress", "newDevice", "addressed"), ("descriptorsRead", "addressed", "deviceFound"),
                ("toApiAnswer", "call", "apiAnswer"), ("toDeviceNode", "call", "node"))


def attach_latency(work, cycles):
    show_debounce()
    service = start_service(work, True)
    try:
        runs = [dict(attach_cycle(service, number), call=0.0) for number in range(cycles)]
    finally:
        service.stop()
    spans = {}
    for name, begin, end in ATTACH_SPANS:
        values = [run[end] - run[begin] for run in runs if begin in run and end in run]
        if values:
            spans[name] = round(statistics.median(values) * 1000, 1)
    records = kernel_records()
    debounce_lines = [text for _, _, text in records if "debounce total" in text]
    [(first, zero, _)] = [r for r in records if r[2] == "kernelpath: attach call 0"]
    ends = [r[0] for r in records if r[2] == "kernelpath: attach call 2"] + [records[-1][0] + 1]
    # The first two attaches as the kernel logged them, for bench/README.md's account of the steps.
    log = ["%8.1f ms %s" % ((stamp - zero) * 1000, text) for sequence, stamp, text in records
           if first <= sequence < ends[0]]
    return {"cycles": cycles, "debouncedCycles": sum("debounced" in run for run in runs), "medianMs": spans,
            "lastDebounceLine": (debounce_lines or [None])[-1], "kernelLog": log[:80],
            "runsMs": [{key: round(value * 1000, 1) for key, value in run.items()} for run in runs]}


# Inside the VM: the whole run ------------------------------------------------------------------------

def make_image(work):
    """A DISK_MIB image of random-looking bytes (one random MiB, each copy stamped with its
    number, so no two MiB are alike), on the VM's tmpfs."""
    image = os.path.join(work, "disk.img")
    block = bytearray(os.urandom(MIB))
    with open(image, "wb") as f:
        for number in range(DISK_MIB):
            block[:8] = struct.pack("<Q", number)
            f.write(block)
    return image


PATHS = ("kernel", "sameBox", "plain")


def measure_round(work, image, box, nodelay, count):
    """Each path's control round trips (ns) and disk read, with the given TCP_NODELAY setting."""
    kernel_samples, kernel_disk = kernel_path_run(work, image, box, nodelay, count)
    chunk = kernel_disk["transferKiB"] * 1024
    return {"control": {"kernel": kernel_samples, "sameBox": user_space_round_trips(count, nodelay),
                        "plain": reference_round_trips(count, nodelay)},
            "disk": {"kernel": kernel_disk, "sameBox": user_space_disk_read(box, chunk, nodelay),
                     "plain": reference_stream(image, chunk, nodelay)}}


def summarize(rounds):
    """Quantiles of every round's control samples taken together; the median of the rounds' read
    rates; the kernel path against each reference."""
    control = {path: quantiles([ns for r in rounds for ns in r["control"][path]]) for path in PATHS}
    disk = {path: {"mibPerS": round(statistics.median(r["disk"][path]["mibPerS"] for r in rounds), 2),
                   "rounds": [r["disk"][path] for r in rounds]} for path in PATHS}
    ratios = {}
    for reference in PATHS[1:]:
        ratios["controlAddedUs_" + reference] = round(control["kernel"]["medianUs"] - control[reference]["medianUs"], 1)
        ratios["controlKernelOver_" + reference] = round(
            control["kernel"]["medianUs"] / control[reference]["medianUs"], 2)
        ratios["diskKernelOver_" + reference] = round(disk["kernel"]["mibPerS"] / disk[reference]["mibPerS"], 3)
    return {"control": control, "disk": disk, "ratios": ratios}


def inside(args):
    import tempfile
    began = time.monotonic()

    def progress(what):
        sys.stderr.write("kernelpath: %s at %.1f s\n" % (what, time.monotonic() - began))

    if not os.path.isdir("/sys/devices/platform/vhci_hcd.0"):
        raise SystemExit("kernelpath: --inside runs in the VM, where vhci-hcd is loaded")
    work = tempfile.mkdtemp(prefix="kernelpath-")
    image = make_image(work)
    box = start_box(work, image)
    result = {"controlTransfers": args.control, "rounds": args.rounds, "diskMiB": DISK_MIB, "variants": {}}
    try:
        rounds = {"nodelay": [], "nagle": []}
        # The two settings alternate, so that a drift of the machine's load touches both alike.
        for number in range(args.rounds):
            for name in rounds:
                rounds[name].append(measure_round(work, image, box, name == "nodelay", args.control))
                progress("round %d, %s" % (number + 1, name))
        result["variants"] = {name: summarize(done) for name, done in rounds.items()}
        result["attach"] = attach_latency(work, args.cycles)
        progress("attach")
    finally:
        box.terminate()
        box.wait(timeout=10)
    print(RESULT_MARK + json.dumps(result), flush=True)


def arguments():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--control", type=int, default=1000, help="control transfers timed, each way")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the transfer measures, each setting")
    parser.add_argument("--cycles", type=int, default=7, help="attach and detach cycles timed")
    parser.add_argument("--cpus", type=int, default=1, help="the VM's processors (see bench/README.md)")
    parser.add_argument("--inside", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--serve", nargs=4, metavar=("KIND", "ADDRESS", "IMAGE", "CHUNK"), help=argparse.SUPPRESS)
    return parser.parse_args()


def main():
    args = arguments()
    if args.serve:
        kind, address, image, chunk = args.serve
        serve(kind, address, image, int(chunk))
    elif args.inside:
        inside(args)
    else:
        run_in_vm(args)


if __name__ == "__main__":
    main()
