"""The Debian package and the installed files: what the .deb holds, that systemd accepts the
unit, that the manual page covers the command line, and that the example configuration is
one the agent loads."""

import gzip
import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from agent_session import AgentRun, demo_config

BUILD = pathlib.Path(os.environ["QUILLMERE_BUILD_DIR"])
SOURCE = pathlib.Path(os.environ["QUILLMERE_SOURCE_DIR"])
AGENT = pathlib.Path(os.environ["QUILLMERE_AGENT_BIN"])

UNIT = "usr/lib/systemd/system/quillmere-agent.service"
STATE_DIR_PATH = "/var/lib/quillmere-agent"
MANPAGE = "usr/share/man/man8/quillmere-agent.8.gz"
DOC = "usr/share/doc/quillmere-agent"
EXAMPLES = f"{DOC}/examples"

# Every regular file the package installs, with its mode; nothing else may be in it.
PACKAGE_FILES = {
    "usr/sbin/quillmere-agent": "-rwxr-xr-x",
    UNIT: "-rw-r--r--",
    MANPAGE: "-rw-r--r--",
    f"{EXAMPLES}/agent.json.example": "-rw-r--r--",
    f"{EXAMPLES}/quillmere-agent.default": "-rw-r--r--",
    f"{DOC}/copyright": "-rw-r--r--",
    f"{DOC}/changelog.Debian.gz": "-rw-r--r--",
}


def run(*args, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 120)
    return subprocess.run([str(a) for a in args], **kwargs)


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    out = tmp_path_factory.mktemp("cpack")
    res = run("cpack", "-G", "DEB", "--config", BUILD / "CPackConfig.cmake", "-B", out,
              timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    debs = list(out.glob("*.deb"))
    assert len(debs) == 1, res.stdout
    return debs[0]


@pytest.fixture(scope="module")
def extracted(deb, tmp_path_factory):
    root = tmp_path_factory.mktemp("root")
    res = run("dpkg-deb", "-x", deb, root)
    assert res.returncode == 0, res.stderr
    return root


def deb_field(deb, name):
    res = run("dpkg-deb", "-f", deb, name)
    assert res.returncode == 0, res.stderr
    return res.stdout.strip()


def test_package_holds_exactly_the_installed_files_owned_by_root(deb):
    res = run("dpkg-deb", "-c", deb)
    assert res.returncode == 0, res.stderr
    files = {}
    for line in res.stdout.splitlines():
        mode, owner, _size, _date, _time, path = line.split(None, 5)
        assert owner == "root/root", line
        if not mode.startswith("d"):
            files[path.removeprefix("./")] = mode
    assert files == PACKAGE_FILES


def test_control_fields(deb):
    assert deb_field(deb, "Package") == "quillmere-agent"
    depends = deb_field(deb, "Depends")
    # The shared-library dependencies come from the binary itself; libsystemd is loaded at
    # run time only and must not become a hard dependency.
    for lib in ("libc6", "libcurl4", "libssl3", "passwd"):
        assert re.search(rf"\b{lib}\b", depends), depends
    assert "libsystemd" not in depends
    assert "libsystemd0" in deb_field(deb, "Recommends")


def test_package_version_matches_the_binary(deb, extracted):
    res = run(extracted / "usr/sbin/quillmere-agent", "-version")
    assert res.returncode == 0, res.stderr
    m = re.fullmatch(r"quillmere-agent (\S+) \(commit .*, built .*\)\n", res.stdout)
    assert m, res.stdout
    # Debian revision 1: a package of that upstream version, not a native one.
    upstream = m.group(1).removeprefix("v").replace("-", "~")
    assert deb_field(deb, "Version") == f"{upstream}-1"


def test_copyright_is_machine_readable(extracted):
    text = (extracted / DOC / "copyright").read_text()
    paragraphs = [p for p in text.split("\n\n") if p.strip()]
    header = paragraphs[0]
    assert header.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"), text
    assert re.search(r"^Upstream-Name: quillmere-agent$", header, re.M), header
    files = [p for p in paragraphs[1:] if re.match(r"Files: \*$", p, re.M)]
    assert len(files) == 1, text
    for field in ("Copyright", "License"):
        assert re.search(rf"^{field}: \S", files[0], re.M), (field, files[0])


def test_changelog_names_the_package_version(deb, extracted):
    text = gzip.decompress((extracted / DOC / "changelog.Debian.gz").read_bytes()).decode()
    first = text.splitlines()[0]
    version = deb_field(deb, "Version")
    assert re.fullmatch(rf"quillmere-agent \({re.escape(version)}\) \w+; urgency=\w+", first), text
    # The trailer line of the entry: maintainer, two blanks, an RFC 5322 date.
    assert re.search(r"^ -- .+ <\S+@\S+>  \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$",
                     text, re.M), text


def lintian_tags(deb):
    res = run("lintian", "--display-info", deb, timeout=600)
    tags = re.findall(r"^([EWIPX]): quillmere-agent(?: \w+)?: (\S+)", res.stdout, re.M)
    return res, tags


def test_lintian_finds_no_error_and_the_readme_names_every_warning(deb):
    res, tags = lintian_tags(deb)
    errors = [tag for kind, tag in tags if kind == "E"]
    assert not errors and res.returncode == 0, res.stdout + res.stderr
    readme = (SOURCE / "README.md").read_text()
    unnamed = sorted({tag for kind, tag in tags if kind == "W" and f"`{tag}`" not in readme})
    assert not unnamed, (unnamed, res.stdout)


def test_packaged_binary_is_stripped(extracted):
    res = run("readelf", "-S", "--wide", extracted / "usr/sbin/quillmere-agent")
    assert res.returncode == 0, res.stderr
    assert ".text" in res.stdout
    assert ".symtab" not in res.stdout


# Debian's hardening of daemons (dpkg-buildflags with hardening=+all), as readelf sees it in
# the packaged binary.
@pytest.mark.parametrize("feature, option, pattern", [
    ("pie", "--file-header", r"Type:\s+DYN\b"),
    ("pie", "--dynamic", r"\(FLAGS_1\).*\bPIE\b"),
    ("relro", "--program-headers", r"\bGNU_RELRO\b"),
    ("bindnow", "--dynamic", r"\(FLAGS\).*\bBIND_NOW\b"),
    ("stackprotector", "--dyn-syms", r"\b__stack_chk_fail\b"),
    # Fortified calls are checked variants such as __snprintf_chk.
    ("fortify", "--dyn-syms", r"\b__(?!stack_chk)\w+_chk\b"),
])
def test_packaged_binary_is_hardened(extracted, feature, option, pattern):
    res = run("readelf", "--wide", option, extracted / "usr/sbin/quillmere-agent")
    assert res.returncode == 0, res.stderr
    assert re.search(pattern, res.stdout), (feature, res.stdout[-2000:])


def test_maintainer_scripts_are_valid_shell(deb, tmp_path):
    res = run("dpkg-deb", "-e", deb, tmp_path / "control")
    assert res.returncode == 0, res.stderr
    for name in ("postinst", "prerm", "postrm"):
        script = tmp_path / "control" / name
        assert os.access(script, os.X_OK), name
        assert run("sh", "-n", script).returncode == 0, name


@pytest.fixture
def control(deb, tmp_path):
    """The package's maintainer scripts, extracted."""
    res = run("dpkg-deb", "-e", deb, tmp_path / "control")
    assert res.returncode == 0, res.stderr
    return tmp_path / "control"


def maintainer_script(sb, control, name, *args, env=None):
    """Runs a maintainer script inside the sandbox with the environment dpkg gives it."""
    env = {"DPKG_MAINTSCRIPT_PACKAGE": "quillmere-agent", "DPKG_MAINTSCRIPT_NAME": name,
           **(env or {})}
    res = sb.run(["sh", "-e", control / name, *args], env=env)
    assert res.returncode == 0, (name, args, res.stdout + res.stderr)
    return res


# What the operator and the agent leave in a root, and whether it survives removing and
# purging the package.
OPERATOR_FILES = {
    "etc/default/quillmere-agent": "QUILLMERE_ENROLL_TOKEN=secret-token\n",
    "etc/quillmere/agent.json": '{"server_url": "https://mgmt.example/api/v1"}\n',
    "var/lib/quillmere-agent/agent.key": "private key\n",
}
WANTS_LINK = "etc/systemd/system/multi-user.target.wants/quillmere-agent.service"
MASK_LINK = "etc/systemd/system/quillmere-agent.service"
HELPER_STATE = "var/lib/systemd/deb-systemd-helper-enabled"


def remove_package_files(root, extracted):
    """What dpkg does between prerm and postrm: the package's own files go."""
    for path in extracted.rglob("*"):
        if not path.is_dir():
            (root / path.relative_to(extracted)).unlink()


def test_remove_keeps_configuration_and_state_and_purge_removes_them(sandbox, control,
                                                                     extracted, tmp_path):
    """The package's whole life in an installation root of its own (DPKG_ROOT, as dpkg sets
    it for an installation into another root), with the real deb-systemd-helper: removing
    keeps the configuration, the state, the environment file and the operator's enablement;
    purging removes all of them. The sandbox's own /etc/default holds a decoy that a script
    ignoring DPKG_ROOT would delete."""
    root = tmp_path / "root"
    shutil.copytree(extracted, root, symlinks=True)
    sandbox.write("/etc/default/quillmere-agent", "decoy\n", mode=0o600)
    env = {"DPKG_ROOT": str(root)}

    maintainer_script(sandbox, control, "postinst", "configure", "", env=env)
    for rel, text in OPERATOR_FILES.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    (root / WANTS_LINK).parent.mkdir(parents=True)
    (root / WANTS_LINK).symlink_to("/usr/lib/systemd/system/quillmere-agent.service")

    maintainer_script(sandbox, control, "prerm", "remove", env=env)
    remove_package_files(root, extracted)
    maintainer_script(sandbox, control, "postrm", "remove", env=env)
    for rel, text in OPERATOR_FILES.items():
        assert (root / rel).read_text() == text, rel
    assert (root / WANTS_LINK).is_symlink()
    assert os.readlink(root / MASK_LINK) == "/dev/null"  # the unit file is gone meanwhile

    # Installed again, the agent is enabled again as it was; removed and purged, nothing of
    # it is left.
    shutil.copytree(extracted, root, symlinks=True, dirs_exist_ok=True)
    maintainer_script(sandbox, control, "postinst", "configure", "0.0.1~dev-1", env=env)
    assert not (root / MASK_LINK).is_symlink()
    assert (root / WANTS_LINK).is_symlink()
    maintainer_script(sandbox, control, "prerm", "remove", env=env)
    remove_package_files(root, extracted)
    maintainer_script(sandbox, control, "postrm", "remove", env=env)
    maintainer_script(sandbox, control, "postrm", "purge", env=env)
    left = sorted(str(p.relative_to(root)) for p in root.rglob("*")
                  if not p.is_dir() or p.is_symlink())
    assert left == [], left
    for gone in ("etc/quillmere", "var/lib/quillmere-agent", HELPER_STATE):
        assert not (root / gone).exists(), gone
    assert sandbox.read("/etc/default/quillmere-agent") == "decoy\n"


# With a running service manager (no DPKG_ROOT): which systemctl and deb-systemd-invoke
# calls each script makes.
@pytest.mark.parametrize("name, args, calls", [
    # A fresh install starts nothing.
    ("postinst", ["configure", ""], ["systemctl --system daemon-reload"]),
    # An upgrade restarts the agent when it runs, and only then.
    ("postinst", ["configure", "0.0.1~dev-1"],
     ["systemctl --system daemon-reload",
      "deb-systemd-invoke try-restart quillmere-agent.service"]),
    ("prerm", ["upgrade", "0.0.2-1"], []),
    ("prerm", ["remove"], ["deb-systemd-invoke stop quillmere-agent.service"]),
    ("postrm", ["remove"], ["systemctl --system daemon-reload"]),
])
def test_maintainer_scripts_drive_the_service_manager(sandbox, control, name, args, calls):
    record = sandbox.root / "service-manager.calls"
    for tool in ("systemctl", "deb-systemd-invoke"):
        sandbox.put_on_path(tool, f'#!/bin/sh\necho "{tool} $*" >> {record}\n')
    # The unit's bookkeeping is the other test's; here it only has to answer "not installed".
    sandbox.put_on_path("deb-systemd-helper", "#!/bin/sh\n[ \"$1\" != debian-installed ]\n")
    sandbox.run(["mkdir", "-p", "/run/systemd/system"], check=True)
    maintainer_script(sandbox, control, name, *args)
    made = record.read_text().splitlines() if record.exists() else []
    assert made == calls


def test_systemd_accepts_the_unit(extracted, tmp_path):
    # verify wants the ExecStart binary and the Documentation= manual page to exist: point
    # both at the extracted package instead of the host.
    unit = (extracted / UNIT).read_text()
    assert "ExecStart=/usr/sbin/quillmere-agent\n" in unit
    copy = tmp_path / "quillmere-agent.service"
    copy.write_text(unit.replace("ExecStart=/usr/sbin/quillmere-agent",
                                 f"ExecStart={extracted}/usr/sbin/quillmere-agent"))
    env = dict(os.environ, MANPATH=str(extracted / "usr/share/man"))
    res = run("systemd-analyze", "verify", copy, env=env)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stderr == "" and res.stdout == ""


def unit_sections(text):
    """{section: {key: [values]}} of a unit file."""
    sections, current = {}, None
    for line in text.splitlines():
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), {})
        elif line and not line.startswith("#"):
            key, _, value = line.partition("=")
            current.setdefault(key, []).append(value)
    return sections


def unit_settings(text):
    settings = {}
    for section in unit_sections(text).values():
        for key, values in section.items():
            settings.setdefault(key, []).extend(values)
    return settings


def memory_bytes(value):
    m = re.fullmatch(r"(\d+)([KMG]?)", value)
    return int(m.group(1)) * 1024 ** " KMG".index(m.group(2) or " ") if m else None


# The measured peaks behind the ceilings (bench/footprint.py, its ceilings run): 32 MiB for
# the agent and its tools together, 3 tasks. A ceiling below four times that is too tight.
MEASURED_PEAK_MEMORY = 32 * 1024 ** 2
MEASURED_PEAK_TASKS = 3


@pytest.mark.parametrize("section, key, check", [
    ("Unit", "After", lambda v: "network-online.target" in v.split()),
    ("Unit", "Wants", lambda v: "network-online.target" in v.split()),
    # A first boot that met an unreachable server must enroll once it is back: restart
    # after every failure (exit status 1 included), never giving up.
    ("Unit", "StartLimitIntervalSec", lambda v: v == "0"),
    ("Service", "Restart", lambda v: v == "on-failure"),
    ("Service", "RestartSec", lambda v: v == "30s"),
    # Only a command-line error stays down.
    ("Service", "RestartPreventExitStatus", lambda v: v.split() == ["2"]),
    # The token comes from the environment file, never the command line.
    ("Service", "EnvironmentFile", lambda v: v == "-/etc/default/quillmere-agent"),
    ("Service", "ExecStart", lambda v: v == "/usr/sbin/quillmere-agent"),
    # Stopping must not kill a running useradd halfway.
    ("Service", "KillMode", lambda v: v == "mixed"),
    ("Service", "TimeoutStopSec", lambda v: re.fullmatch(r"([5-9]|\d\d+)min", v) is not None),
    # Interfaces are listed over netlink.
    ("Service", "RestrictAddressFamilies",
     lambda v: {"AF_NETLINK", "AF_INET", "AF_INET6", "AF_UNIX"} <= set(v.split())),
    ("Service", "ReadWritePaths", lambda v: {"/etc", "-/home"} <= set(v.split())),
    ("Service", "MemoryMax",
     lambda v: (memory_bytes(v) or 0) >= 4 * MEASURED_PEAK_MEMORY),
    ("Service", "TasksMax", lambda v: v.isdigit() and int(v) >= 4 * MEASURED_PEAK_TASKS),
])
def test_unit_settings(extracted, section, key, check):
    sections = unit_sections((extracted / UNIT).read_text())
    settings = sections[section]
    assert key in settings, key
    assert len(settings[key]) == 1 and check(settings[key][0]), (key, settings[key])
    # The token would be visible to every user if it were expanded onto the command line.
    assert "QUILLMERE_ENROLL_TOKEN" not in "".join(sections["Service"]["ExecStart"])


def test_unit_has_no_reload(extracted):
    # The configuration is read once at start: `systemctl reload` must say that it does not
    # apply rather than send a signal the agent does not act on.
    settings = unit_settings((extracted / UNIT).read_text())
    assert not {"ExecReload", "ReloadSignal"} & set(settings), settings


# systemd reads units from /usr/local/lib/systemd/system and /usr/lib/systemd/system, not
# from below any other prefix: there the installation must say so.
@pytest.mark.parametrize("prefix, outside", [
    ("/opt/quillmere", True),
    ("/usr/local", False),
    ("/usr", False),
])
def test_install_names_the_binary_below_the_chosen_prefix(tmp_path, prefix, outside):
    dest = tmp_path / "dest"
    res = run("cmake", "--install", BUILD, "--prefix", prefix,
              env=dict(os.environ, DESTDIR=str(dest)))
    assert res.returncode == 0, res.stdout + res.stderr
    root = dest / prefix.lstrip("/")
    unit_dir = f"{prefix}/lib/systemd/system"
    unit = (dest / unit_dir.lstrip("/") / "quillmere-agent.service").read_text()
    assert f"ExecStart={prefix}/sbin/quillmere-agent\n" in unit
    for path in ("sbin/quillmere-agent", "share/man/man8/quillmere-agent.8.gz",
                 "share/doc/quillmere-agent/examples/agent.json.example",
                 "share/doc/quillmere-agent/copyright",
                 "share/doc/quillmere-agent/changelog.Debian.gz"):
        assert (root / path).is_file(), path
    said = " ".join((res.stdout + res.stderr).split())  # CMake wraps its warnings
    assert ("systemd will not find it there" in said) == outside, said
    if outside:
        assert f"installed to {unit_dir}, which is not in systemd's unit search path" in said
        assert f"systemctl link {unit_dir}/quillmere-agent.service" in said


def usage_options():
    res = run(AGENT, "-h")
    assert res.returncode == 0, res.stderr
    options = set(re.findall(r"^\s*-{1,2}([a-z][a-z-]*)", res.stderr, re.M))
    assert {"config", "version"} <= options, res.stderr
    return options


def test_manual_page_renders_cleanly_and_documents_every_option(extracted):
    res = run("man", "--warnings", "-l", extracted / MANPAGE,
              env=dict(os.environ, MANWIDTH="100", LC_ALL="C.UTF-8"))
    assert res.returncode == 0 and res.stderr == "", res.stderr
    text = res.stdout.replace("\u2010", "-")
    for option in usage_options():
        assert re.search(rf"-{re.escape(option)}\b", text), option
    for section in ("OPTIONS", "FILES", "ENVIRONMENT", "EXIT STATUS", "SIGNALS"):
        assert re.search(rf"^{section}$", text, re.M), section
    for name in ("QUILLMERE_SERVER_URL", "QUILLMERE_ENROLL_TOKEN", "QUILLMERE_AGENT_API_TOKEN",
                 "QUILLMERE_SERVER_CA_PATH", "/etc/quillmere/agent.json",
                 "/var/lib/quillmere-agent", "SIGTERM"):
        assert name in text, name


LOG_SOURCE_KEYS = {"source_id", "kind", "name", "service_unit", "file_path", "parser",
                   "include_matches", "exclude_matches", "category", "event_type", "enabled"}


def first_boot_config(tmp_path):
    """The configuration file the agent itself writes on a first boot, with every key it
    knows a default for. The default state directory is created on a private tmpfs."""
    path = tmp_path / "first-boot.json"
    res = run("unshare", "--mount", "--propagation", "private", "--", "sh", "-c",
              'mount -t tmpfs tmpfs /var/lib && exec "$0" -c "$1" -server-url '
              'https://127.0.0.1:9/', AGENT, path,
              env={"PATH": os.environ["PATH"]}, timeout=30)
    assert path.exists(), res.stderr
    return json.loads(path.read_text())


def test_example_configuration_has_every_key_and_loads(tmp_path):
    example = json.loads((SOURCE / "packaging/agent.json.example").read_text())
    written = first_boot_config(tmp_path)
    assert set(written) | {"server_id", "agent_api_token", "server_ca_path",
                           "log_sources", "log_file_roots", "sync_splay_seconds",
                           "log_compression"} == set(example)
    # The first boot writes no adopt_existing_accounts (absent means true).
    assert set(written["account_policy"]) | {"adopt_existing_accounts"} == \
        set(example["account_policy"])
    assert set().union(*(s.keys() for s in example["log_sources"])) == LOG_SOURCE_KEYS

    # Loaded as it is, with only the state directory moved: the configuration passes and
    # the start stops at enrollment for want of a token.
    example["state_dir"] = str(tmp_path / "state")
    config = tmp_path / "agent.json"
    config.write_text(json.dumps(example))
    res = run(AGENT, "-c", config, env={"PATH": os.environ["PATH"]}, timeout=30)
    assert res.returncode == 1
    assert "bootstrap error: missing enrollment token" in res.stderr, res.stderr
    assert (tmp_path / "state" / "spool").is_dir()


def read_only_like_protect_system_strict(sb, writable):
    """Inside the sandbox: every mount the agent could write to becomes read-only, except
    the unit's ReadWritePaths and its state directory (and the sandbox's own directory,
    where the test's systemctl stand-in keeps its record)."""
    keep = [p.removeprefix("-") for p in writable] + [STATE_DIR_PATH, str(sb.root)]
    script = """set -e
awk '{print $5}' /proc/self/mountinfo | grep -Ev '^/(proc|sys|dev)(/|$)' | sort -u |
while read -r m; do mount -o remount,bind,ro "$m"; done
"""
    for path in keep:
        script += (f'if [ -e "{path}" ]; then mount --bind "{path}" "{path}"; '
                   f'mount -o remount,bind,rw "{path}"; fi\n')
    sb.run(["sh", "-c", script], check=True)
    for path in keep:
        sb.run(["sh", "-c", f'[ ! -e "{path}" ] || [ -w "{path}" ]'], check=True)
    for probe in ("/var/log/probe", "/var/lib/probe", "/usr/probe", "/run/probe"):
        assert sb.run(["touch", probe]).returncode != 0, probe


def test_unit_sandboxing_suffices_for_the_agents_work(sandbox, tmp_path):
    """The agent under the unit's capability bounding set, no_new_privs and a read-only
    file system apart from the unit's ReadWritePaths still enrolls, creates managed
    accounts with homes, keeps their .ssh (owned by them) in line in a later cycle, locks
    a revoked account, installs the sshd trust and ships logs: the unit is not too
    tight."""
    unit = unit_settings((SOURCE / "packaging/quillmere-agent.service").read_text())
    caps = [c.removeprefix("CAP_").lower() for c in unit["CapabilityBoundingSet"][0].split()]
    assert unit["NoNewPrivileges"] == ["yes"] and unit["ProtectSystem"] == ["strict"]
    assert unit["StateDirectory"] == ["quillmere-agent"]
    users = [{"user_id": i, "username": f"cap{i}", "email": "", "system_username": "",
              "keys": []} for i in (1, 2)]
    sandbox.server.set_accounts(users)
    sandbox.install_systemctl_reloader()
    sandbox.write("/var/log/auth.log", "Jan  1 00:00:00 h sshd[1]: Failed password for root "
                  "from 198.51.100.1 port 1 ssh2\n", mode=0o640)
    sandbox.write_config(demo_config(sandbox.server.url, account_policy={
        "create_home": True, "lock_on_revoke": True}))
    read_only_like_protect_system_strict(sandbox, unit["ReadWritePaths"][0].split())
    wrapper = ["setpriv", "--no-new-privs", "--inh-caps=-all",
               "--bounding-set=-all," + ",".join("+" + c for c in caps), "--"]
    run = AgentRun(sandbox, tmp_path / "agent.log", wrapper=wrapper)
    run.wait_cycles(1)
    sandbox.server.set_accounts(users[1:])
    run.wait_cycles(2)
    run.wait_quiet()
    status = run.stop()
    log = run.log()
    assert status == 0, log
    assert "error" not in log, log
    reports = sandbox.server.sync_reports()
    assert reports[0]["applied_count"] == 2 and "message" not in reports[0], reports
    assert reports[1]["revoked_count"] == 1 and "message" not in reports[1], reports
    assert "cap1_1:!" in sandbox.read("/etc/shadow")  # locked on revocation
    for name in ("cap1_1", "cap2_2"):
        ssh_dir = sandbox.path(f"/home/{name}/.ssh")
        assert ssh_dir.stat().st_mode & 0o777 == 0o700
        assert (ssh_dir / "authorized_keys").stat().st_size == 0
    assert sandbox.path("/home/cap2_2/.bashrc").exists()  # the skeleton was copied
    assert sandbox.path("/etc/ssh/sshd_config.d/quillmere.conf").exists()
    assert sandbox.server.log_batches(), log


# scripts/deps with stand-ins for dpkg-query (which says what is installed) and apt-get
# (which records what it is asked to install and refuses a pinned version when the archive
# no longer has it): only the packages tied to systemd are missing.
SYSTEMD_VERSION = "252.38-1~deb12u1"
TIED = "systemd-journal-remote libsystemd-dev"
APT = "install -y --no-install-recommends"


@pytest.mark.parametrize("systemd_installed, pin_available, installs, says", [
    (False, True, [f"{APT} {TIED}"],
     "systemd is not installed on this host; installing the candidate of " + TIED),
    (True, True, [f"{APT} systemd-journal-remote={SYSTEMD_VERSION} "
                  f"libsystemd-dev={SYSTEMD_VERSION}"],
     f"installing systemd-journal-remote={SYSTEMD_VERSION}"),
    (True, False, [f"{APT} systemd-journal-remote={SYSTEMD_VERSION} "
                   f"libsystemd-dev={SYSTEMD_VERSION}", f"{APT} {TIED}"],
     f"systemd {SYSTEMD_VERSION} is no longer in the archive; installing the candidate of "
     + TIED),
])
def test_deps_installs_the_packages_tied_to_systemd(tmp_path, systemd_installed,
                                                     pin_available, installs, says):
    fakes = tmp_path / "bin"
    fakes.mkdir()
    record = tmp_path / "apt-get.calls"
    missing = TIED + ("" if systemd_installed else " systemd")
    tools = {
        "id": "echo 0",
        "dpkg-query": f"""case " {missing} " in *" $3 "*) exit 1 ;; esac
case "$2" in
  *Status*) printf 'install ok installed' ;;
  *Version*) printf '{SYSTEMD_VERSION}' ;;
esac""",
        "apt-get": f"""echo "$*" >> {record}
case "$*" in *=*) [ {int(pin_available)} = 1 ] ;; esac""",
    }
    for name, body in tools.items():
        (fakes / name).write_text(f"#!/bin/sh\n{body}\n")
        (fakes / name).chmod(0o755)
    res = run("bash", SOURCE / "scripts/deps", env={"PATH": f"{fakes}:/usr/bin:/bin"})
    assert res.returncode == 0, res.stdout + res.stderr
    calls = [c for c in record.read_text().splitlines() if c.startswith("install")]
    assert calls == installs
    assert says in res.stdout, res.stdout
    assert "systemd  " not in res.stdout, res.stdout
