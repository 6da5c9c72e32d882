"""Proves the VM plumbing of tests/vm in one boot: Debian's kernel with its vhci-hcd ports, the
host's / read-only and the scratch share writable, no network card, network namespaces, the
storage modules, host-built programs running unchanged, and a clean kernel log."""

import json
import os
import secrets
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import harness  # noqa: E402  (refuses to run outside a network namespace)
import vm  # noqa: E402

# The status files' header as this kernel writes it; the service's reader of the ports relies on it.
STATUS_HEADER = "hub port sta spd dev      sockfd local_busid"
PORT_FREE = "004"
STORAGE_MODULES = {"vhci_hcd", "usbip_core", "usb_storage", "uas", "sd_mod", "vfat"}


def host_programs():
    """The host-built programs to run in the VM, each with arguments that make it answer at once."""
    return [[harness.service_binary(), "-h"],
            [harness.require_file(os.path.join(harness.BUILD_DIR, "bramble"), "bramble CLI binary"), "--help"]]


def run_on_host(args):
    done = subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    return {"status": done.returncode, "stdout": done.stdout, "stderr": done.stderr}


class VmSmokeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            vm.prepare_kernel()
        except vm.Unavailable as error:
            harness.missing(str(error))
        programs = host_programs()
        cls.host_results = [run_on_host(args) for args in programs]
        cls.scratch = vm.make_scratch()
        inside = vm.guest_path(cls.scratch)
        cls.token = secrets.token_hex(16)
        command = ["python3", os.path.join(HERE, "probe.py"), os.path.join(inside, "facts.json"),
                   os.path.join(inside, "token"), cls.token]
        for args in programs:
            command += ["--"] + args
        cls.booted = vm.boot(command, timeout=120, cwd=HERE, scratch=cls.scratch)
        sys.stderr.write("vm_smoke: boot %.1f s, total %.1f s\n" % (cls.booted.boot_seconds or -1, cls.booted.total_seconds))
        try:
            with open(os.path.join(cls.scratch, "facts.json")) as f:
                cls.facts = json.load(f)
        except (OSError, ValueError):
            cls.facts = None

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.assertEqual(self.booted.status, 0, self.booted.report())
        self.assertIsNotNone(self.facts, "the probe left no facts.json\n" + self.booted.report())

    def test_kernel_is_debians(self):
        self.assertEqual(self.facts["release"], vm.kernel_version())
        self.assertIn("Debian", self.facts["proc_version"])
        self.assertTrue(self.facts["release"].endswith("-amd64"), self.facts["release"])
        self.assertEqual(self.facts["uid"], 0)

    def test_vhci_control_files(self):
        vhci = self.facts["vhci"]
        self.assertLessEqual({"attach", "detach", "status", "nports"}, set(vhci["files"]))
        # One status file per controller: status, status.1, ...
        expected = ["status"] + ["status.%d" % n for n in range(1, len(vhci["controllers"]))]
        self.assertEqual(sorted(vhci["status"]), sorted(expected))

    def test_vhci_ports_are_free_and_split_evenly(self):
        vhci = self.facts["vhci"]
        nports = int(vhci["nports"])
        seen = []
        for name, lines in sorted(vhci["status"].items()):
            self.assertEqual(lines[0], STATUS_HEADER, name)
            rows = [line.split() for line in lines[1:]]
            hubs = [row[0] for row in rows]
            # Each controller has as many high-speed as SuperSpeed ports, high-speed first.
            self.assertEqual(hubs, sorted(hubs), name)
            self.assertEqual(hubs.count("hs"), hubs.count("ss"), name)
            self.assertEqual(hubs.count("hs") + hubs.count("ss"), len(rows), name)
            self.assertEqual({row[2] for row in rows}, {PORT_FREE}, name)
            seen += [int(row[1]) for row in rows]
        self.assertEqual(sorted(seen), list(range(nports)))

    def test_host_root_read_only_and_scratch_writable(self):
        self.assertEqual(self.facts["root_write_errno"], "EROFS")
        self.assertIn("ro", self.facts["root_mount"][-1].split()[3].split(","))
        with open(os.path.join(self.scratch, "token")) as f:
            self.assertEqual(f.read(), self.token)

    def test_no_network_card(self):
        self.assertEqual(self.facts["network_interfaces"], ["lo"])

    def test_network_namespace(self):
        for step in self.facts["netns"]:
            self.assertEqual(step["status"], 0, step)
        (link,) = json.loads(self.facts["netns"][2]["stdout"])
        self.assertIn("UP", link["flags"])

    def test_storage_and_vhci_modules_loaded(self):
        self.assertLessEqual(STORAGE_MODULES, set(self.facts["modules"]))

    def test_host_programs_run_unchanged(self):
        for host, guest in zip(self.host_results, self.facts["programs"]):
            with self.subTest(program=guest["args"][0]):
                self.assertEqual([guest[key] for key in ("status", "stdout", "stderr")],
                                 [host[key] for key in ("status", "stdout", "stderr")])

    def test_kernel_log_clean(self):
        self.assertIn("vhci_hcd", self.booted.dmesg)
        self.assertEqual(self.booted.kernel_problems(), [])


class KernelProblemsTest(unittest.TestCase):
    def test_kernel_problem_lines_are_found(self):
        cases = [("[    3.1] WARNING: CPU: 0 PID: 1 at drivers/usb/core/hcd.c:1 f+0x1/0x2", True),
                 ("[    3.1] BUG: kernel NULL pointer dereference, address: 0000000000000008", True),
                 ("[    3.1] Oops: 0000 [#1] PREEMPT SMP NOPTI", True),
                 ("[    3.1] general protection fault, probably for non-canonical address", True),
                 ("[    3.1] Kernel panic - not syncing: sysrq triggered crash", True),
                 ("[    3.1] usb 1-1: new high-speed USB device number 2 using vhci_hcd", False)]
        for line, problem in cases:
            with self.subTest(line=line):
                run = vm.Run("/nonexistent")
                run.dmesg = line
                self.assertEqual(run.kernel_problems(), [line] if problem else [])


if __name__ == "__main__":
    unittest.main()
