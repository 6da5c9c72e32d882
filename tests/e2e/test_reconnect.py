"""Keeping wanted devices attached (-reconnect), on Linux with the service, the driver emulator,
the attacher and the box simulator, inside the test's network namespace."""

import json
import os
import re
import shutil
import subprocess
import unittest

from boxsim_process import BoxSim
from harness import BUILD_DIR, ServiceTestCase
from vhci_process import VhciEmu

ATTACHER = os.path.join(BUILD_DIR, "attacher")
SUCCESS = {"code": 200, "data": {"result": 0}, "msg": "success"}
BOX_PORT = 17979


def keepalive_timer_seconds(box):
    """Seconds left on the keep-alive timer of the established connection to the box's USB/IP port,
    as the system shows it (None when that connection has no keep-alive timer)."""
    shown = subprocess.run(["ss", "-tnoH", "state", "established", "dst", "%s:%d" % (box, BOX_PORT)],
                           capture_output=True, text=True, check=True).stdout
    timer = re.search(r"timer:\(keepalive,(?:(\d+)min)?(?:(\d+)(?:\.\d+)?sec)?(?:(\d+)ms)?", shown)
    if not timer:
        return None
    minutes, seconds, millis = (int(part or 0) for part in timer.groups())
    return minutes * 60 + seconds + millis / 1000


class ReconnectKeepAliveTest(ServiceTestCase):
    box = "127.0.0.3"

    def test_box_connections_keep_alive_as_if_the_setting_were_30_only_with_reconnect(self):
        # options, KEEPALIVE_TIMEOUT (None: unset), the bounds of the timer's first wait in seconds
        cases = [
            (["-reconnect"], None, 1, 15),           # as if 30: half of it before the first probe
            ([], None, 3600, 7200),                  # the system's two hours
            (["-reconnect"], "100", 16, 50),         # a setting that is there wins
            (["-reconnect=false"], None, 3600, 7200),
        ]
        for args, setting, low, high in cases:
            with self.subTest(args=args, setting=setting):
                work = self.new_workdir()
                shutil.copy(ATTACHER, os.path.join(work, "attacher"))
                with VhciEmu(work) as emulator, BoxSim(work, self.box, None, []):
                    service = self.start_service(args=args, workdir=work,
                                                 env={"BRAMBLE_VHCI_SOCKET": emulator.socket,
                                                      "KEEPALIVE_TIMEOUT": setting})
                    status, _, body = service.request("GET", "/api/attach?ip=%s&busid=1-1" % self.box, timeout=60)
                    self.assertEqual((status, json.loads(body)), (200, SUCCESS))
                    seconds = keepalive_timer_seconds(self.box)
                    self.assertIsNotNone(seconds)
                    self.assertTrue(low <= seconds <= high, "keep-alive timer at %s s" % seconds)
                    service.stop()


if __name__ == "__main__":
    unittest.main()
