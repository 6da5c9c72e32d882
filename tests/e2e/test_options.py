"""Command-line options: -c and -p in each accepted spelling, the usage text, and the answers to
unknown options and bad values."""

import os
import unittest

import harness


def usage_text(program):
    return ("Usage of %s:\n"
            "  -c string\n"
            "    \tthe config file path (default \"config.json\")\n"
            "  -group string\n"
            "    \tthe local group whose members may change devices and settings (default \"bramble\")\n"
            "  -p int\n"
            "    \tport (default 17980)\n"
            "  -reconnect\n"
            "    \tattach wanted devices again when they are lost\n") % program


class HelpTest(harness.ServiceTestCase):
    def test_help_prints_usage_on_stderr_and_exits_zero(self):
        for option in ("-h", "-help", "--help", "--h"):
            with self.subTest(option=option):
                service, status = self.run_to_exit(args=[option], add_port=False)
                self.assertEqual(status, 0)
                self.assertEqual(service.stderr(), usage_text(service.binary))
                self.assertEqual(service.stdout(), "")

    def test_help_ends_the_process_before_it_touches_any_file(self):
        service, status = self.run_to_exit(args=["-h"], add_port=False)
        self.assertEqual(status, 0)
        self.assertEqual(sorted(os.listdir(service.workdir)), ["stderr.txt", "stdout.txt"])

    def test_usage_names_the_program_as_it_was_started(self):
        # Started through a relative path, the usage text repeats that path.
        workdir = self.new_workdir()
        link = os.path.join(workdir, "bramble-copy")
        os.symlink(harness.service_binary(), link)
        service = harness.Service(workdir, args=["-h"], binary="./bramble-copy", add_port=False)
        self.addCleanup(service.stop)
        service.start()
        self.assertEqual(service.wait_exit(), 0)
        self.assertEqual(service.stderr(), usage_text("./bramble-copy"))


class BadOptionTest(harness.ServiceTestCase):
    CASES = [
        # (arguments, first line of stderr)
        (["-x"], "flag provided but not defined: -x"),
        (["--verbose"], "flag provided but not defined: -verbose"),
        (["-x=1"], "flag provided but not defined: -x"),
        (["-p", "1", "-q"], "flag provided but not defined: -q"),
        (["-p", "abc"], 'invalid value "abc" for flag -p: parse error'),
        (["-p=abc"], 'invalid value "abc" for flag -p: parse error'),
        (["--p", "1.5"], 'invalid value "1.5" for flag -p: parse error'),
        (["-p="], 'invalid value "" for flag -p: parse error'),
        (["-p", "0x"], 'invalid value "0x" for flag -p: parse error'),
        (["-p", "08"], 'invalid value "08" for flag -p: parse error'),
        (["-p", "1__0"], 'invalid value "1__0" for flag -p: parse error'),
        (["-p", "_10"], 'invalid value "_10" for flag -p: parse error'),
        (["-p", "10_"], 'invalid value "10_" for flag -p: parse error'),
        (["-p", " 10"], 'invalid value " 10" for flag -p: parse error'),
        (["-p", "99999999999999999999"], 'invalid value "99999999999999999999" for flag -p: value out of range'),
        # Go stops at the first overflow, before it looks at a later stray character or underscore.
        (["-p", "99999999999999999999x"], 'invalid value "99999999999999999999x" for flag -p: value out of range'),
        (["-p", "99999999999999999999_"], 'invalid value "99999999999999999999_" for flag -p: value out of range'),
        (["-p", "1_99999999999999999999_"],
         'invalid value "1_99999999999999999999_" for flag -p: value out of range'),
        (["-p", "9223372036854775808x"], 'invalid value "9223372036854775808x" for flag -p: parse error'),
        (["-p"], "flag needs an argument: -p"),
        (["-c"], "flag needs an argument: -c"),
        (["-p", "1", "-c"], "flag needs an argument: -c"),
        (["---p", "1"], "bad flag syntax: ---p"),
    ]

    def test_bad_options_print_the_error_and_usage_and_exit_2(self):
        for args, first_line in self.CASES:
            with self.subTest(args=args):
                service, status = self.run_to_exit(args=args, add_port=False)
                self.assertEqual(status, 2)
                self.assertEqual(service.stderr(), first_line + "\n" + usage_text(service.binary))
                self.assertEqual(service.stdout(), "")
                # Nothing was started: neither the configuration file nor the log exists.
                self.assertFalse(os.path.exists(service.path(harness.CONFIG_NAME)))
                self.assertFalse(os.path.exists(service.path(harness.LOG_NAME)))


class AcceptedFormsTest(harness.ServiceTestCase):
    """Each spelling of -c and -p takes effect: the service answers on the port it was given and
    creates the configuration file at the path it was given."""

    def forms(self, name, value):
        return [
            ["-%s" % name, value],
            ["-%s=%s" % (name, value)],
            ["--%s" % name, value],
            ["--%s=%s" % (name, value)],
        ]

    def test_port_option_forms(self):
        for args in self.forms("p", "{port}"):
            with self.subTest(form=args):
                port = harness.free_port()
                args = [a.replace("{port}", str(port)) for a in args]
                service = harness.Service(self.new_workdir(), args=args)
                self.assertIsNone(service.port)  # the test's own -p was recognised as one
                service.port = port
                self.addCleanup(service.stop)
                service.start().wait_ready()
                status, headers, _ = service.request("GET", "/api/config")
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("content-type"), harness.JSON_CONTENT_TYPE)
                service.stop()

    def test_port_number_spellings(self):
        # The value is read as a Go integer literal: base prefixes, underscores and a sign work.
        spellings = [
            lambda p: "%d" % p,
            lambda p: "+%d" % p,
            lambda p: "0x%x" % p,
            lambda p: "0X%X" % p,
            lambda p: "0o%o" % p,
            lambda p: "0%o" % p,
            lambda p: "0b%s" % bin(p)[2:],
            lambda p: "{:_}".format(p),
        ]
        for spell in spellings:
            port = harness.free_port()
            with self.subTest(value=spell(port)):
                service = harness.Service(self.new_workdir(), args=["-p", spell(port)])
                service.port = port
                self.addCleanup(service.stop)
                service.start().wait_ready()
                self.assertEqual(service.request("GET", "/api/config")[0], 200)
                service.stop()

    def test_options_end_at_the_first_other_argument(self):
        # What follows "--" or the first argument that is not an option is not parsed.
        for tail in (["--", "-x"], ["extra", "-x", "-p", "abc"], ["-", "-x"]):
            with self.subTest(tail=tail):
                port = harness.free_port()
                service = harness.Service(self.new_workdir(), args=["-p", str(port)] + tail)
                service.port = port
                self.addCleanup(service.stop)
                service.start().wait_ready()
                self.assertEqual(service.request("GET", "/api/config")[0], 200)
                self.assertEqual(harness.without_native_diagnostics(service.stderr()), "")
                service.stop()

    def test_config_option_forms(self):
        for args in self.forms("c", "settings.json"):
            with self.subTest(form=args):
                service = self.start_service(args=args)
                self.assertEqual(harness.read_bytes(service.path("settings.json")), harness.DEFAULT_CONFIG)
                self.assertFalse(os.path.exists(service.path(harness.CONFIG_NAME)))
                service.stop()

    def test_config_option_reads_the_given_file(self):
        workdir = self.new_workdir()
        with open(os.path.join(workdir, "other.json"), "wb") as f:
            f.write(b'{"autoStart":true,"connectTimeout":42}')
        service = self.start_service(args=["-c", "other.json"], workdir=workdir)
        _, _, answer = service.get_json()
        self.assertIs(answer["data"]["autoStart"], True)
        self.assertEqual(answer["data"]["connectTimeout"], 42)

    def test_config_option_takes_an_absolute_path(self):
        folder = self.new_workdir(name="elsewhere")
        target = os.path.join(folder, "abs.json")
        service = self.start_service(args=["-c", target])
        self.assertEqual(harness.read_bytes(target), harness.DEFAULT_CONFIG)
        self.assertFalse(os.path.exists(service.path(harness.CONFIG_NAME)))

    def test_last_occurrence_of_an_option_wins(self):
        port = harness.free_port()
        service = harness.Service(self.new_workdir(), args=["-p", "1", "-c", "a.json", "-c", "b.json",
                                                            "-p", str(port)])
        service.port = port
        self.addCleanup(service.stop)
        service.start().wait_ready()
        self.assertTrue(os.path.exists(service.path("b.json")))
        self.assertFalse(os.path.exists(service.path("a.json")))

    def test_without_options_the_default_file_is_config_json(self):
        service = self.start_service()
        self.assertEqual(harness.read_bytes(service.path(harness.CONFIG_NAME)), harness.DEFAULT_CONFIG)


if __name__ == "__main__":
    unittest.main()
