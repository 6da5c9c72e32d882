"""The Debian package's service proven on a real kernel: one VM boot runs package_cases.py inside,
which starts the package's bramble-service as its systemd unit says, under as much of the unit's
sandbox as a VM without systemd allows (unit_sandbox.py), and attaches a device through the
package's bramble. The package is the one `make deb` left in dist/ (BRAMBLE_DEB names another)."""

import glob
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests", "e2e"))

import harness  # noqa: E402
import vm  # noqa: E402

NAMESPACE = "bramble-package"
CASES_TIMEOUT = 300


def package_path():
    """The package to test, or None when there is none."""
    if os.environ.get("BRAMBLE_DEB"):
        return os.environ["BRAMBLE_DEB"] if os.path.isfile(os.environ["BRAMBLE_DEB"]) else None
    found = sorted(glob.glob(os.path.join(REPO, "dist", "bramble_*_amd64.deb")), key=os.path.getmtime)
    return found[-1] if found else None


def merge_usr(root):
    """Moves the package's /lib, /bin and /sbin files under usr/ where this system's /lib, /bin and
    /sbin are links into /usr, as dpkg's writes through those links put them: laid over the system's
    / as they are, the package's lib/ folder would hide the system's /lib link."""
    for top in ("bin", "sbin", "lib", "lib64"):
        packaged, system = os.path.join(root, top), os.path.join("/", top)
        if os.path.isdir(packaged) and not os.path.islink(packaged) and os.path.islink(system):
            target = os.path.join(root, os.path.relpath(os.path.realpath(system), "/"))
            shutil.copytree(packaged, target, symlinks=True, dirs_exist_ok=True)
            shutil.rmtree(packaged)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        deb = package_path()
        if deb is None:
            harness.missing("no dist/bramble_*_amd64.deb: run make deb first")
        try:
            vm.prepare_kernel()
        except vm.Unavailable as error:
            harness.missing(str(error))
        cls.scratch = vm.make_scratch()
        unpacked = subprocess.run(["dpkg-deb", "-x", deb, os.path.join(cls.scratch, "package")],
                                  capture_output=True, text=True)
        if unpacked.returncode != 0:
            raise AssertionError("dpkg-deb -x %s: %s" % (deb, unpacked.stderr))
        merge_usr(os.path.join(cls.scratch, "package"))
        sys.stderr.write("vm_package: %s\n" % os.path.basename(deb))
        # In the VM too, the service runs in a network namespace of its own, with only loopback.
        script = ("ip netns add {ns} && ip netns exec {ns} sh -c 'ip link set lo up && "
                  "exec python3 -m unittest -v package_cases'").format(ns=NAMESPACE)
        cls.booted = vm.boot(script, timeout=CASES_TIMEOUT, cwd=HERE, scratch=cls.scratch,
                             env={"PACKAGE_ROOT": os.path.join(vm.guest_path(cls.scratch), "package")})
        sys.stderr.write(cls.booted.output)
        sys.stderr.write("vm_package: boot %.1f s, total %.1f s\n" % (cls.booted.boot_seconds or -1,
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


if __name__ == "__main__":
    unittest.main()
