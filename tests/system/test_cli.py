"""The command line as an operator uses it: -version, usage errors, the option aliases and
the log line form. Every run uses temporary configuration and state paths."""

import json
import os
import re
import subprocess
import time

import pytest

AGENT = os.environ.get("QUILLMERE_AGENT_BIN", "")
pytestmark = pytest.mark.skipif(not AGENT, reason="QUILLMERE_AGENT_BIN is not set")

# Loopback's discard port: nothing listens, so nothing leaves the host.
NOWHERE = "https://127.0.0.1:9"

USAGE_LINES = [
    '-config string', 'Path to agent config JSON (default "/etc/quillmere/agent.json")',
    '-c string', 'Path to agent config JSON (shorthand) (default "/etc/quillmere/agent.json")',
    '-server-url string', 'Quillmere server URL (first boot)',
    '-enroll-token string', 'Enrollment token (first boot)',
    '-t string', 'Enrollment token (first boot, shorthand)',
    '-force-enroll', 'Force re-enrollment even if already bootstrapped',
    '-f', 'Force re-enrollment even if already bootstrapped (shorthand)',
    '-check', 'Check configuration, identity and server connection, change nothing, and exit '
              '(0: all ok)',
    '-once', 'Run one cycle and exit (0: all three steps succeeded)',
    '-status', 'Print the status of the last cycle and exit (0: no error, 1: an error, 3: no '
               'status)',
    '-json', 'With -status: print the status file as it is',
    '-version', 'Print version and exit',
]
LOG_PREFIX = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} ")


def run(*args, env=None, cwd=None, timeout=30):
    base = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    base.update(env or {})
    return subprocess.run([AGENT, *args], env=base, cwd=cwd, capture_output=True, text=True,
                          timeout=timeout, stdin=subprocess.DEVNULL)


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def assert_usage(stderr):
    lines = [line.strip() for line in stderr.splitlines()]
    for option, text in zip(USAGE_LINES[::2], USAGE_LINES[1::2]):
        assert any(line.startswith(option + " ") and line.endswith(text) for line in lines), \
            (option, stderr)


def write_config(path, **cfg):
    path.write_text(json.dumps(cfg))
    return path


@pytest.mark.parametrize("content", [None, "{not json", '{"server_url": ""}'])
def test_version_ignores_a_missing_or_broken_config(tmp_path, content):
    cfg = tmp_path / "conf" / "agent.json"
    if content is not None:
        cfg.parent.mkdir()
        cfg.write_text(content)
    before = tree(tmp_path)
    r = run("-c", str(cfg), "-version", env={"QUILLMERE_SERVER_URL": NOWHERE}, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "quillmere-agent 0.0.1-dev (commit , built )\n"
    assert r.stderr == ""
    assert tree(tmp_path) == before


@pytest.mark.parametrize("args,error", [
    (["-bogus"], "option provided but not defined: -bogus"),
    (["--config"], "option needs an argument: -config"),
    (["-f=maybe"], 'invalid boolean value "maybe" for -f: parse error'),
    (["-version=yes"], 'invalid boolean value "yes" for -version: parse error'),
    (["-check", "--once"], "options -check, -once and -status exclude each other"),
    (["-json"], "option -json needs -status"),
    (["-status", "-bogus"], "option provided but not defined: -bogus"),
])
def test_command_line_errors_show_the_error_then_the_usage(tmp_path, args, error):
    r = run(*args, cwd=tmp_path)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.splitlines()[0] == error
    assert_usage(r.stderr)
    assert tree(tmp_path) == []


@pytest.mark.parametrize("arg", ["-h", "-help", "--help"])
def test_help_shows_the_usage_and_succeeds(tmp_path, arg):
    r = run(arg, cwd=tmp_path)
    assert r.returncode == 0
    assert r.stdout == ""
    assert_usage(r.stderr)


def test_parsing_stops_at_the_first_non_option(tmp_path):
    r = run("-version", "extra", "-bogus", cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith("quillmere-agent ")


@pytest.mark.parametrize("order", [("-config", "-c"), ("-c", "--config")])
def test_the_config_option_given_last_wins(tmp_path, order):
    first = write_config(tmp_path / "first.json", server_url=NOWHERE,
                         sync_interval_seconds=1)  # refused: 1 is below 5
    second = write_config(tmp_path / "second.json", server_url="")  # refused: no URL
    r = run(order[0], str(first), order[1], str(second), cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.endswith("config error: missing required config fields: [server_url]\n")
    r = run(order[0], str(second), order[1], str(first), cwd=tmp_path)
    assert r.returncode == 1
    assert r.stderr.endswith("config error: sync_interval_seconds must be >= 5\n")


def test_log_lines_carry_the_local_date_and_time(tmp_path):
    zone = "Etc/GMT-2"  # two hours east of UTC, whatever the host's zone is
    os.environ["TZ"] = zone
    time.tzset()
    try:
        before = time.strftime("%Y/%m/%d %H:%M:%S")
        r = run("-c", str(tmp_path / "agent.json"), env={"TZ": zone}, cwd=tmp_path)
        after = time.strftime("%Y/%m/%d %H:%M:%S")
    finally:
        del os.environ["TZ"]
        time.tzset()
    assert r.returncode == 1
    (line,) = r.stderr.splitlines()
    assert LOG_PREFIX.match(line), line
    assert before <= line[:19] <= after
    assert line[20:] == "config error: server url required for first boot"
