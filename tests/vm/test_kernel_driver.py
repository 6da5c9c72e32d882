"""The Linux client on the kernel's own virtual host controller, proven with a real kernel: one VM
boot runs kernel_driver_cases.py inside (the service, the box simulator and bramble built on the
host; the kernel's vhci-hcd, usb-storage and vfat), then the host reads back from the simulated
disk's image what the VM wrote to it."""

import hashlib
import os
import secrets
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "boxsim"))

import diskimage  # noqa: E402
import harness  # noqa: E402
import vm  # noqa: E402
from kernel_driver_cases import WRITTEN_NAME, WRITTEN_TEXT  # noqa: E402

NAMESPACE = "bramble-kernel-driver"
# The cases' own waits are bounded well inside this; it only ends a VM that hangs.
CASES_TIMEOUT = 600


class KernelDriverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            vm.prepare_kernel()
        except vm.Unavailable as error:
            harness.missing(str(error))
        cls.scratch = vm.make_scratch()
        cls.image = os.path.join(cls.scratch, "disk.img")
        hello = secrets.token_bytes(300 * 1024)
        diskimage.make(cls.image, 16, {"HELLO.TXT": hello})
        inside = vm.guest_path(cls.scratch)
        # In the VM too, the service runs in a network namespace of its own, with only loopback.
        script = ("ip netns add {ns} && ip netns exec {ns} sh -c 'ip link set lo up && "
                  "exec python3 -m unittest -v kernel_driver_cases'").format(ns=NAMESPACE)
        cls.booted = vm.boot(script, timeout=CASES_TIMEOUT, cwd=HERE, scratch=cls.scratch,
                          env={"VM_SCRATCH": inside, "HELLO_SHA256": hashlib.sha256(hello).hexdigest()})
        sys.stderr.write(cls.booted.output)
        sys.stderr.write("vm_kernel_driver: boot %.1f s, total %.1f s\n" % (cls.booted.boot_seconds or -1,
                                                                           cls.booted.total_seconds))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_cases_inside_the_vm_pass(self):
        self.assertFalse(self.booted.timed_out, self.booted.report())
        self.assertEqual(self.booted.status, 0, self.booted.output[-6000:])
        self.assertRegex(self.booted.output, r"Ran [1-9]\d* tests")

    def test_kernel_log_is_clean(self):
        self.assertEqual(self.booted.kernel_problems(), [], self.booted.report())

    def test_file_written_in_the_vm_is_in_the_image(self):
        self.assertEqual(diskimage.read_file(self.image, WRITTEN_NAME), WRITTEN_TEXT)


if __name__ == "__main__":
    unittest.main()
