"""The kit of the system test: the booted gateway container, its wired link to the test's
own network namespace, the HTTP client and the flow registry.

Everything here waits on conditions with bounded timeouts (`wait_for`), never on fixed
sleeps. Python's standard library only.
"""

import json
import os
import re
import signal
import subprocess
import time
import traceback
from dataclasses import dataclass
from typing import Callable

# The container's PATH and locale for the commands the test runs inside it.
_CONTAINER_ENV = ["PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8"]

# nspawn's exit status when the container rebooted (systemd-nspawn(1)).
REBOOT_STATUS = 133


class CannotBoot(Exception):
    """The machine cannot boot a container: the stage is skipped, not failed."""


class CheckFailed(AssertionError):
    pass


def wait_for(what: str, condition: Callable, timeout: float, interval: float = 0.2):
    """Polls condition until it gives a true value, which is returned; fails after timeout
    seconds. An exception from condition counts as a false value, except CannotBoot, which
    ends the wait at once."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = condition()
            if value:
                return value
        except CannotBoot:
            raise
        except Exception as e:  # noqa: BLE001 (a condition that cannot be asked yet)
            last_error = e
        if time.monotonic() >= deadline:
            extra = f" (last error: {last_error})" if last_error else ""
            raise CheckFailed(f"timed out after {timeout:g}s waiting for {what}{extra}")
        time.sleep(interval)


def check(condition, what: str):
    if not condition:
        raise CheckFailed(what)


def check_equal(got, want, what: str):
    if got != want:
        raise CheckFailed(f"{what}: got {got!r}, want {want!r}")


# ---- the container ------------------------------------------------------------------------


class Gateway:
    """The gateway image booted with systemd-nspawn. Host programs run inside it through
    nsenter into all of the container's namespaces."""

    def __init__(self, root: str, logs: str, pid_file: str):
        self.root = root
        self.logs = logs
        self.pid_file = pid_file
        self.proc: subprocess.Popen | None = None
        self.pid = 0  # the container's init, as this namespace sees it
        self.boots = 0

    # -- boot and stop

    def boot(self, timeout: float = 120):
        """Boots the container and waits until systemd has finished starting up."""
        self.boots += 1
        console = open(os.path.join(self.logs, f"console-{self.boots}.log"), "wb")
        # --keep-unit and --register=no: no system bus of the host is needed (this machine
        # runs none). --private-network: only the interface moved in later.
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "-D", self.root, "--machine=gateway", "--register=no",
             "--keep-unit", "--private-network", "--console=read-only", "--boot"],
            stdin=subprocess.DEVNULL, stdout=console, stderr=subprocess.STDOUT)
        console.close()
        with open(self.pid_file, "w") as f:
            f.write(f"{self.proc.pid}\n")
        self.pid = wait_for("the container's init", self._init_pid, 30)
        state = wait_for("the end of the boot", self._boot_state, timeout)
        if state == "degraded":
            failed = self.run("systemctl", "--failed", "--no-legend", check=False).stdout
            print(f"system: note: the container booted degraded:\n{failed}", flush=True)
        return state

    def _init_pid(self) -> int:
        if self.proc.poll() is not None:
            raise CannotBoot(f"systemd-nspawn ended with status {self.proc.returncode} "
                             f"(see console-{self.boots}.log)")
        children = subprocess.run(["pgrep", "-P", str(self.proc.pid)], capture_output=True,
                                  text=True).stdout.split()
        for child in children:
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip() == "systemd":
                        return int(child)
            except OSError:
                pass
        return 0

    def _boot_state(self) -> str:
        if self.proc.poll() is not None:
            raise CannotBoot(f"the container ended during its boot, status {self.proc.returncode}")
        state = self.run("systemctl", "is-system-running", check=False, timeout=10).stdout.strip()
        return state if state in ("running", "degraded") else ""

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait_exit(self, timeout: float) -> int:
        """Waits until systemd-nspawn ends (the container powered off or rebooted)."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise CheckFailed(f"the container did not end within {timeout:g}s") from None

    def stop(self, timeout: float = 60):
        """Powers the container off (SIGTERM asks nspawn for that), killing it if it does
        not end in time."""
        if not self.running():
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            # Killing the container's init ends every process of its PID namespace.
            if self.pid:
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.proc.kill()
            self.proc.wait(timeout=30)

    # -- commands inside

    def run(self, *argv: str, check: bool = True, input: str | None = None,
            timeout: float = 120) -> subprocess.CompletedProcess:
        """Runs a program inside the container; fails on a non-zero exit when check."""
        cmd = ["nsenter", "-t", str(self.pid), "-a", "--", "env", "-i", *_CONTAINER_ENV, *argv]
        try:
            out = subprocess.run(cmd, input=input, capture_output=True, text=True,
                                 timeout=timeout)
        except subprocess.TimeoutExpired:
            raise CheckFailed(f"{' '.join(argv)}: still running after {timeout:g}s") from None
        if check and out.returncode != 0:
            raise CheckFailed(f"{' '.join(argv)}: exit status {out.returncode}\n"
                              f"{out.stdout}{out.stderr}")
        return out

    def sh(self, line: str, **kw) -> str:
        return self.run("sh", "-c", line, **kw).stdout

    def file(self, path: str) -> str:
        """A file of the container, read from the host's side of its root."""
        with open(self.host_path(path), encoding="utf-8", errors="replace") as f:
            return f.read()

    def exists(self, path: str) -> bool:
        return os.path.lexists(self.host_path(path))

    def host_path(self, path: str) -> str:
        return os.path.join(self.root, path.lstrip("/"))

    # -- units

    def unit(self, name: str) -> dict:
        props = "ActiveState,SubState,UnitFileState,InvocationID,MainPID,NRestarts"
        out = self.run("systemctl", "show", "-p", props, name).stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def active(self, name: str) -> bool:
        return self.unit(name).get("ActiveState") == "active"

    def invocation(self, name: str) -> str:
        return self.unit(name).get("InvocationID", "")

    def wait_restarted(self, name: str, before: str, timeout: float = 30) -> str:
        """Waits until the unit runs under another invocation than before; returns it."""
        def restarted():
            u = self.unit(name)
            return u["InvocationID"] if u.get("ActiveState") == "active" and \
                u.get("InvocationID") not in ("", before) else ""
        return wait_for(f"{name} restarted", restarted, timeout)

    def ipv4(self, dev: str = "eth0") -> list[str]:
        out = self.run("ip", "-4", "-o", "addr", "show", "dev", dev, check=False).stdout
        return re.findall(r"inet (\S+)", out)

    def journal(self, path: str):
        """The container's journal of every boot (it keeps it on disk), running or not."""
        with open(path, "w") as f:
            subprocess.run(["journalctl", "--directory", self.host_path("/var/log/journal"),
                            "--no-pager", "-o", "short-precise"], stdout=f,
                           stderr=subprocess.STDOUT, timeout=120)


# ---- the wired link -----------------------------------------------------------------------


class Wire:
    """The gateway's wired interface: a veth pair made in the test's own network namespace
    (this process's), one end moved into the container as eth0 after its boot, the other
    end kept here with HOST and a DHCP server (dnsmasq) handing out POOL."""

    NET = "10.213.7"
    HOST = f"{NET}.1"
    POOL = (f"{NET}.100", f"{NET}.149")
    END = "gw0"

    def __init__(self, logs: str):
        self.logs = logs
        self.dhcp: subprocess.Popen | None = None

    def plug(self, gw: Gateway):
        self.unplug()
        ip = lambda *a: subprocess.run(["ip", *a], check=True)  # noqa: E731
        ip("link", "set", "lo", "up")
        ip("link", "add", self.END, "type", "veth", "peer", "name", "eth0")
        ip("link", "set", "eth0", "netns", str(gw.pid))
        ip("addr", "add", f"{self.HOST}/24", "dev", self.END)
        ip("link", "set", self.END, "up")
        log = open(os.path.join(self.logs, "dnsmasq.log"), "ab")
        self.dhcp = subprocess.Popen(
            ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--port=0",
             f"--interface={self.END}", "--bind-interfaces", "--user=root", "--pid-file",
             f"--dhcp-range={self.POOL[0]},{self.POOL[1]},255.255.255.0,1h",
             f"--dhcp-option=option:router,{self.HOST}",
             f"--dhcp-leasefile={os.path.join(self.logs, 'dnsmasq.leases')}",
             "--log-dhcp", "--log-facility=-"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        log.close()

    def serve(self, directory: str, port: int) -> subprocess.Popen:
        """An HTTP server of the files in directory at HOST:port, for the caller to end."""
        server = subprocess.Popen(
            ["python3", "-m", "http.server", "--bind", self.HOST, "--directory", directory,
             str(port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def listening():
            check(server.poll() is None, f"the HTTP server ended with status {server.returncode}")
            return subprocess.run(["curl", "-s", "-o", "/dev/null", f"http://{self.HOST}:{port}/"],
                                  timeout=5).returncode == 0
        wait_for(f"the HTTP server at {self.HOST}:{port}", listening, 10)
        return server

    def unplug(self):
        if self.dhcp is not None and self.dhcp.poll() is None:
            self.dhcp.terminate()
            self.dhcp.wait(timeout=10)
        self.dhcp = None
        subprocess.run(["ip", "link", "del", self.END], capture_output=True)

    @classmethod
    def leased(cls, address: str) -> bool:
        """An address (with its prefix) from the DHCP pool."""
        m = re.fullmatch(re.escape(cls.NET) + r"\.(\d+)/24", address)
        return bool(m) and 100 <= int(m.group(1)) <= 149


# ---- HTTP -----------------------------------------------------------------------------------


@dataclass
class Answer:
    status: int | None  # None: the connection closed without an answer
    body: str
    content_type: str

    def json(self):
        return json.loads(self.body)

    @property
    def message(self):
        return self.json()["message"]


class Api:
    """HTTP to the service: from the test's network namespace to the gateway's address on
    the wire, or from inside the container to 127.0.0.1 (`inside=True`, for the requests
    that change the very address the other way would use)."""

    def __init__(self, gw: Gateway):
        self.gw = gw
        self.token = ""
        self.address = ""  # the gateway's address on the wire, without the prefix

    def find_address(self, timeout: float = 60) -> str:
        """Waits for the gateway's address on eth0 and keeps it."""
        addrs = wait_for("an IPv4 address on the gateway's eth0", self.gw.ipv4, timeout)
        self.address = addrs[0].split("/")[0]
        return self.address

    def request(self, method: str, path: str, body=None, *, inside: bool = False,
                auth: bool = True, timeout: float = 30, address: str = "",
                content_type: str = "", tls: bool = False,
                headers: dict | None = None) -> Answer:
        """body: a text is sent as it is (YAML unless content_type says otherwise), anything
        else as JSON. tls: over HTTPS on port 443, the certificate not verified (the
        gateway's own is self-signed; the flows compare it themselves). headers: more
        request headers."""
        host = "127.0.0.1" if inside else (address or self.address)
        cmd = ["curl", "-sS", "-X", method, "--max-time", str(timeout), "-o", "-",
               "-w", "\n%{http_code} %{content_type}"]
        if tls:
            cmd.append("--insecure")
        if auth and self.token:
            cmd += ["-H", f"Authorization: Bearer {self.token}"]
        for name, value in (headers or {}).items():
            cmd += ["-H", f"{name}: {value}"]
        data = None
        if body is not None:
            if isinstance(body, str):
                data, ctype = body, content_type or "application/yaml"
            else:
                data, ctype = json.dumps(body), content_type or "application/json"
            cmd += ["-H", f"Content-Type: {ctype}", "--data-binary", "@-"]
        cmd.append(f"{'https' if tls else 'http'}://{host}{path}")
        if inside:
            # Only the container's network namespace: the host's curl on its loopback.
            cmd = ["nsenter", "-t", str(self.gw.pid), "-n", "--", *cmd]
        out = subprocess.run(cmd, input=data or "", capture_output=True, text=True,
                             timeout=timeout + 10)
        text, _, tail = out.stdout.rpartition("\n")
        code, _, ctype = tail.partition(" ")
        if out.returncode in (52, 56):  # empty reply, or the connection reset
            return Answer(None, text, "")
        if out.returncode != 0:
            raise CheckFailed(f"{method} {path}: curl exit status {out.returncode}: "
                              f"{out.stderr.strip()}")
        return Answer(int(code), text, ctype)

    def get(self, path, **kw):
        return self.request("GET", path, **kw)

    def post(self, path, body=None, **kw):
        return self.request("POST", path, body, **kw)

    def put(self, path, body=None, **kw):
        return self.request("PUT", path, body, **kw)

    def delete(self, path, **kw):
        return self.request("DELETE", path, **kw)

    def ok(self, method: str, path: str, body=None, **kw) -> Answer:
        """A request that must answer 200."""
        a = self.request(method, path, body, **kw)
        if a.status != 200:
            raise CheckFailed(f"{method} {path}: status {a.status}, body {a.body[:2000]!r}")
        return a

    def log_in(self, password: str):
        a = self.ok("POST", "/api/v2/system/login", {"username": "admin", "password": password},
                    auth=False)
        self.token = a.message


# ---- flows ----------------------------------------------------------------------------------


@dataclass
class Flow:
    name: str
    run: Callable


FLOWS: list[Flow] = []


def flow(name: str):
    """Registers a flow; flows run in the order they are registered."""
    def register(fn):
        FLOWS.append(Flow(name, fn))
        return fn
    return register


def run_flows(ctx, only: str = "") -> tuple[int, int]:
    passed = failed = 0
    for f in FLOWS:
        if only and not re.search(only, f.name):
            continue
        start = time.monotonic()
        print(f"system: --- {f.name}", flush=True)
        try:
            f.run(ctx)
        except CannotBoot as e:
            failed += 1
            print(f"system: FAILED: {f.name}: the container did not come back: {e}", flush=True)
        except Exception as e:  # noqa: BLE001 (a failed flow is reported, the next one runs)
            failed += 1
            detail = str(e) if isinstance(e, CheckFailed) else traceback.format_exc()
            print(f"system: FAILED: {f.name}: {detail}", flush=True)
        else:
            passed += 1
            print(f"system: ok: {f.name} ({time.monotonic() - start:.1f}s)", flush=True)
    return passed, failed
