"""The Windows release bundle (make dist) as a user gets it: the zip unpacked into a scratch folder
holds what it should with matching checksums and version resources, and the bundled service runs
from there under Wine and answers; the bundled bramble.exe lists its configuration.

The bundle is BRAMBLE_DIST when set, else the newest dist/bramble-*-win64.zip of the checkout."""

import glob
import hashlib
import os
import subprocess
import sys
import unittest
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "e2e"))
import harness  # noqa: E402

WINE_START_TIMEOUT = 120.0
EXECUTABLES = ["bramble-service.exe", "attacher.exe", "bramble.exe"]
LICENCES = ["Boost", "CLI11", "GCC runtime (libstdc++, libgcc)", "MinGW-w64 runtime", "fmt", "nlohmann-json", "spdlog"]


def bundle_path():
    given = os.environ.get("BRAMBLE_DIST")
    if given:
        return given
    found = sorted(glob.glob(os.path.join(harness.REPO, "dist", "bramble-*-win64.zip")), key=os.path.getmtime)
    return found[-1] if found else None


def version_strings(data):
    """The texts of the version resource's StringFileInfo, as UTF-16 key and value pairs."""
    found = {}
    for key in ("FileVersion", "ProductName", "OriginalFilename", "ProductVersion"):
        marker = (key + "\0").encode("utf-16-le")
        at = data.rfind(marker)   # the resource section comes last
        if at < 0:
            continue
        start = at + len(marker)
        while data[start:start + 2] == b"\0\0":   # padding up to the value
            start += 2
        end = data.find(b"\0\0", start)
        while end >= 0 and (end - start) % 2:
            end = data.find(b"\0\0", end + 1)
        found[key] = data[start:end].decode("utf-16-le")
    return found


class WineDistTest(harness.ServiceTestCase):
    @classmethod
    def setUpClass(cls):
        harness.require_tool("wine")
        cls.zip_path = bundle_path()
        if not cls.zip_path or not os.path.exists(cls.zip_path):
            raise AssertionError("no bundle: run make dist first (or set BRAMBLE_DIST)")
        cls.name = os.path.basename(cls.zip_path)[:-len(".zip")]
        cls.version = cls.name[len("bramble-"):-len("-win64")]

    def setUp(self):
        super().setUp()
        self.unpacked = self.new_workdir(name="dist")
        with zipfile.ZipFile(self.zip_path) as bundle:
            self.names = sorted(bundle.namelist())
            bundle.extractall(self.unpacked)
        self.folder = os.path.join(self.unpacked, self.name)

    def test_the_bundle_holds_the_programs_usb_ids_readme_licences_and_their_checksums(self):
        expected = sorted(["%s/%s" % (self.name, f) for f in
                          EXECUTABLES + ["usb.ids", "README.txt", "SHA256SUMS"]] +
                          ["%s/licences/%s.txt" % (self.name, title) for title in LICENCES])
        self.assertEqual([n for n in self.names if not n.endswith("/")], expected)
        with open("/usr/share/hwdata/usb.ids", "rb") as f:
            self.assertEqual(harness.read_bytes(os.path.join(self.folder, "usb.ids")), f.read())
        sums = {}
        for line in harness.read_bytes(os.path.join(self.folder, "SHA256SUMS")).decode().splitlines():
            digest, path = line.split("  ", 1)
            sums[path] = digest
        self.assertEqual(sorted(sums), sorted(n[len(self.name) + 1:] for n in expected if not n.endswith("SHA256SUMS")))
        for path, digest in sums.items():
            with open(os.path.join(self.folder, path), "rb") as f:
                self.assertEqual(hashlib.sha256(f.read()).hexdigest(), digest, path)
        self.assertIn(self.version, harness.read_bytes(os.path.join(self.folder, "README.txt")).decode())

    def test_each_program_is_stripped_and_carries_its_version(self):
        for exe in EXECUTABLES:
            with self.subTest(exe=exe):
                path = os.path.join(self.folder, exe)
                strings = version_strings(harness.read_bytes(path))
                self.assertEqual(strings, {"FileVersion": self.version, "ProductName": "bramble",
                                           "OriginalFilename": exe, "ProductVersion": self.version})
                symbols = subprocess.run(["x86_64-w64-mingw32-nm", path], capture_output=True, text=True)
                self.assertIn("no symbols", symbols.stderr)

    def test_the_bundled_service_runs_from_the_unpacked_folder_and_bramble_lists_its_configuration(self):
        env = self.wine_env()
        service = harness.Service(self.folder, binary=os.path.join(self.folder, "bramble-service.exe"),
                                  command_prefix=["wine"], env=env)
        self.addCleanup(service.stop)
        service.start()
        service.wait_ready(timeout=WINE_START_TIMEOUT)
        self.assertEqual(service.get_json()[2]["code"], 200)
        listed = subprocess.run(["wine", os.path.join(self.folder, "bramble.exe"), "--port", str(service.port),
                                 "config", "--json"],
                                env=dict(os.environ, **{k: v for k, v in env.items() if v is not None}),
                                capture_output=True, text=True, timeout=120, cwd=self.folder)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn('"connectTimeout"', listed.stdout)


if __name__ == "__main__":
    unittest.main()
