"""The flows of the system test, in the order they run: each drives the installed service over
HTTP and checks what the real system did (units, files, addresses, packages), not what a
stand-in recorded. A new flow is a function registered with @flow; it gets the run's
context (run.py: ctx.gw the container, ctx.api the HTTP client, ctx.wire the link, and the
package versions) and fails by raising (check, check_equal, wait_for)."""

import hashlib
import json
import os
import re
import shlex
import struct
import tempfile
import urllib.parse

from kit import REBOOT_STATUS, Wire, check, check_equal, flow, wait_for

UNIT = "tarvo-webapi.service"  # the front
EXECUTOR = "tarvo-webapi-executor.service"
SYSTEM = "tarvo-webapi-system.service"  # the executor's unit of whole-system changes
SOCKETS = ("tarvo-webapi.socket", "tarvo-webapi-https.socket", "tarvo-webapi-executor.socket",
           "tarvo-webapi-system.socket")
EXECUTOR_SOCKET = "/run/tarvo-webapi/executor.sock"
SYSTEM_SOCKET = "/run/tarvo-webapi/system.sock"
FRONT_USER = "tarvo-webapi"
AMQP, BUFFER, INFLUX = "tarvo-amqp.service", "tarvo-buffer.service", "tarvo-influx.service"
TIMESYNCD = "systemd-timesyncd.service"
WIRED = "Wired connection 1"  # NetworkManager's own profile of the new wired device
ETC = "/etc/tarvo-gateway"
STATE = "/var/lib/tarvo-gateway"

# The time-series database's install script, served from the test's namespace; the service
# runs it once its digest has matched.
INSTALL_PORT = 8000
INSTALL_MARK = "/var/lib/tarvo-influx/installed"
INSTALL_SCRIPT = f"""#!/bin/sh
# install_influx.sh of the system test: notes that it ran.
set -e
mkdir -p {INSTALL_MARK.rsplit("/", 1)[0]}
date >>{INSTALL_MARK}
"""


def note_answer(what: str, a):
    """Says whether a request that ends this service got its answer out first."""
    got = "no answer (the connection closed)" if a.status is None else f"{a.status} {a.body}"
    print(f"system: note: {what} answered: {got}", flush=True)


def md5_of(text: str) -> str:
    return hashlib.md5(text.encode()).hexdigest()


def last_start_line(ctx, log: str) -> str:
    lines = [l for l in ctx.gw.file(log).splitlines() if " started, settings " in l]
    return lines[-1] if lines else ""


def started_with(ctx, log: str, name: str, settings: str) -> bool:
    """The stand-in's last start in its log read the settings file as it is now."""
    digest = md5_of(ctx.gw.file(settings))
    return last_start_line(ctx, log).endswith(f" {name} started, settings {digest}")


# ---- installation and the unit ----------------------------------------------------------------


def proc_status(ctx, unit: str) -> str:
    return ctx.gw.run("cat", f"/proc/{ctx.gw.unit(unit)['MainPID']}/status").stdout


def account_ids(ctx, name: str) -> tuple[int, int]:
    fields = ctx.gw.run("getent", "passwd", name).stdout.split(":")
    return int(fields[2]), int(fields[3])


def running_executable(ctx, unit: str) -> str:
    return ctx.gw.run("readlink", f"/proc/{ctx.gw.unit(unit)['MainPID']}/exe").stdout.strip()


@flow("install: apt installs the sibling services' package and the service's package; the units run")
def install(ctx):
    gw = ctx.gw
    gw.run("apt-get", "update")
    gw.run("apt-get", "install", "-y", "tarvo-gateway")
    for u in (AMQP, BUFFER, INFLUX, "tarvo-opcua@1.service"):
        wait_for(f"{u} active", lambda u=u: gw.active(u), 30)

    # As the deployment notes say: apt install ./<package>.deb, under the real systemd.
    gw.sh(f"cd /root && DEBIAN_FRONTEND=noninteractive apt install -y ./{shlex.quote(ctx.deb)}")
    for u in (*SOCKETS, UNIT):
        wait_for(f"{u} active", lambda u=u: gw.active(u), 30)
    unit = gw.unit(UNIT)
    check_equal(unit["UnitFileState"], "enabled", "the front's enablement after the installation")
    # The front connects to the executor at its start (socket activation starts it).
    wait_for(f"{EXECUTOR} active", lambda: gw.active(EXECUTOR), 30)
    check_equal(gw.run("dpkg", "--audit").stdout, "", "dpkg --audit")
    check_equal(gw.run("stat", "-c", "%U:%G %a", f"{ETC}/webapi.env", STATE,
                       EXECUTOR_SOCKET, SYSTEM_SOCKET).stdout.split("\n")[:4],
                [f"root:{FRONT_USER} 640", f"root:{FRONT_USER} 1775", f"root:{FRONT_USER} 660",
                 "root:root 600"],
                "the settings file, the state directory and the executor's sockets")

    # No password set: the service runs without an account and says so.
    wait_for("the service's port", lambda: ctx.api.find_address() and
             ctx.api.get("/api/v2/system/ping").status == 200, 60)
    a = ctx.api.post("/api/v2/system/login", {"username": "admin", "password": ctx.password},
                     auth=False)
    check_equal(a.status, 401, "log-in before the account exists")


SETUP_CODE = f"{STATE}/setup.code"
SETUP_BANNERS = ("/run/motd.d/tarvo-webapi-setup", "/etc/issue.d/tarvo-webapi-setup.issue")


@flow("install: first start without an account: the setup code is shown at the device, refused when wrong, and sets the password once")
def first_setup(ctx):
    gw, api = ctx.gw, ctx.api
    wait_for("the setup code", lambda: gw.exists(SETUP_CODE), 30)
    check_equal(gw.run("stat", "-c", "%U:%G %a", SETUP_CODE).stdout.strip(), "root:root 600",
                "the setup code's owner and mode")
    code = gw.file(SETUP_CODE).strip()
    check(re.fullmatch(r"[0-9A-Z]{12}", code), f"the setup code's form: {code!r}")
    shown = f"{code[:4]}-{code[4:8]}-{code[8:]}"
    # Where someone with the device at hand or a log-in on it reads it: the message of the
    # day (pam_motd reads /run/motd.d), the console's banner, the service's log.
    for banner in SETUP_BANNERS:
        text = gw.run("cat", banner, check=False).stdout  # /run is the container's own
        check(f"setup code {shown}" in text, f"{banner}: {text!r}")
    journal = gw.run("journalctl", "-u", UNIT, "-u", EXECUTOR, "--no-pager", "-o", "cat").stdout
    check(f"setup code {shown}" in journal, "the setup code in the services' log")
    check_equal(api.ok("GET", "/api/v2/system/setup", auth=False).message, True,
                "the page's question whether a setup is needed")

    def setup(typed: str):
        return api.post("/api/v2/system/setup", {"code": typed, "password": ctx.password},
                        auth=False)
    wrong = code[:11] + ("B" if code[11] == "A" else "A")
    a = setup(wrong)
    check_equal((a.status, a.body), (401, '{"error":"invalid setup code"}'), "a wrong setup code")
    check(gw.exists(SETUP_CODE), "the setup code after a wrong one")
    a = setup(shown.lower())
    check_equal((a.status, a.body), (200, ""), "the setup with the code shown")
    api.log_in(ctx.password)
    left = [p for p in (SETUP_CODE, *SETUP_BANNERS)
            if gw.run("test", "-e", p, check=False).returncode == 0]
    check(not left, f"left after the setup: {left}")
    a = setup(shown)
    check_equal(a.status, 409, "a second setup")
    check_equal(api.ok("GET", "/api/v2/system/setup", auth=False).message, False,
                "whether a setup is needed after it")


@flow("install: the settings of the deployment notes, then a restart of the three units")
def deployment_settings(ctx):
    gw = ctx.gw
    unit = gw.unit(UNIT)

    # Step 2 of the deployment notes: the initial password (the account made by the setup
    # keeps the one it was given, the same here) and the settings wanted (here the install
    # host of the local mode, in the test's namespace), then a restart, which restarts the
    # executor and its unit of whole-system changes with the front.
    settings = (f"ADMIN_PASSWORD={ctx.password}\n"
                f"INFLUX_INSTALL_ORIGIN=http://{Wire.HOST}:{INSTALL_PORT}\n"
                f"INFLUX_INSTALL_SHA256={hashlib.sha256(INSTALL_SCRIPT.encode()).hexdigest()}\n")
    gw.run("sh", "-c", f"cat >>{ETC}/webapi.env", input=settings)
    executor = gw.invocation(EXECUTOR)
    gw.run("systemctl", "restart", UNIT)
    gw.wait_restarted(UNIT, unit["InvocationID"])
    gw.wait_restarted(EXECUTOR, executor)
    wait_for("ping after the restart", lambda: ctx.api.get("/api/v2/system/ping").status == 200, 30)
    ctx.api.log_in(ctx.password)
    check_equal(gw.run("stat", "-c", "%U:%G %a", f"{STATE}/userdb", f"{STATE}/session.key").stdout
                .split("\n")[:2], [f"{FRONT_USER}:{FRONT_USER} 700", f"{FRONT_USER}:{FRONT_USER} 600"],
                "the account store and the signing key, the front's own")


@flow("the page and ping answer on port 80 from the wire")
def page(ctx):
    a = ctx.api.ok("GET", "/api/v2/system/ping", auth=False)
    check_equal(a.body, "200", "ping's answer")
    a = ctx.api.ok("GET", "/", auth=False)
    check(a.content_type.startswith("text/html"), f"the page's content type: {a.content_type}")
    check_equal(a.body, ctx.gw.file("/var/www/tarvo-gateway/dist/index.html"),
                "the page as installed")
    check_equal(ctx.api.get("/api/v2/system/storage", auth=False).status, 401,
                "a protected route without a token")


TLS_CERT, TLS_KEY = f"{ETC}/webapi-tls.crt", f"{ETC}/webapi-tls.key"


def openssl(*args: str, input: str = "", timeout: float = 30):
    import subprocess
    return subprocess.run(["openssl", *args], input=input, capture_output=True, text=True,
                          timeout=timeout)


def served_certificate(ctx, *protocol: str):
    """The handshake from the test's namespace with the gateway's port 443: the
    certificate it presented in PEM ("" when the handshake failed) and openssl's output."""
    r = openssl("s_client", "-connect", f"{ctx.api.address}:443", "-servername", "gateway",
                *protocol, input="")
    m = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\n", r.stdout, re.S)
    return (m.group(0) if m and r.returncode == 0 else ""), r.stdout + r.stderr


def fingerprint(pem: str) -> str:
    out = openssl("x509", "-noout", "-fingerprint", "-sha256", input=pem).stdout
    return out.strip().split("=", 1)[1]


@flow("https: port 443 from its socket unit answers as port 80, with the certificate made on first start; TLS 1.1 refused; a replacement served without a restart")
def https(ctx):
    gw, api = ctx.gw, ctx.api
    held = gw.sh("ss -Htlnp 'sport = :443'")
    check(re.search(r"pid=1,", held), f"port 443 is not the service manager's socket: {held}")
    check_equal(gw.unit("tarvo-webapi-https.socket")["ActiveState"], "active", "the HTTPS socket")

    # The same answers over TLS as over plain HTTP, from the wire and inside the gateway.
    for inside in (False, True):
        plain, tls = (api.ok("GET", "/api/v2/system/ping", auth=False, inside=inside, tls=t)
                      for t in (False, True))
        check_equal((tls.body, tls.content_type), (plain.body, plain.content_type),
                    f"ping over TLS (inside: {inside})")
    a = api.ok("POST", "/api/v2/system/login", {"username": "admin", "password": ctx.password},
               auth=False, tls=True)
    token = a.message
    for t in (False, True):
        got = api.request("GET", "/api/v2/system/storage", auth=False, tls=t)
        check_equal(got.status, 401, f"a protected route without a token (tls: {t})")
    was, api.token = api.token, token
    try:
        check_equal(api.ok("GET", "/api/v2/system/storage", tls=True).body,
                    api.ok("GET", "/api/v2/system/storage").body,
                    "the storage figure over TLS with the token of a log-in over TLS")
    finally:
        api.token = was

    # The pair the front made at its first start, kept by root.
    check_equal(gw.run("stat", "-c", "%U:%G %a", TLS_KEY, TLS_CERT).stdout.split("\n")[:2],
                ["root:root 600", "root:root 644"], "the key's and the certificate's owner and mode")
    made = gw.file(TLS_CERT)
    text = openssl("x509", "-noout", "-text", input=made).stdout
    check("id-ecPublicKey" in text and "prime256v1" in text, "the key is no ECDSA P-256 key")
    host = gw.run("cat", "/proc/sys/kernel/hostname").stdout.strip()
    for name in (f"DNS:{host}", "DNS:localhost"):
        check(name in text, f"{name} is not among the certificate's names:\n{text}")
    served, out = served_certificate(ctx)
    check(served, f"no TLS handshake on port 443:\n{out}")
    check_equal(fingerprint(served), fingerprint(made), "the certificate served")
    journal = gw.run("journalctl", "-u", UNIT, "-u", EXECUTOR, "--no-pager", "-o", "cat").stdout
    check(fingerprint(made) in journal, "the certificate's fingerprint is not in the log")
    check_equal(api.ok("GET", "/api/v2/system/certificate", tls=True).message["fingerprint"],
                fingerprint(made), "the fingerprint the page shows")

    # TLS 1.1 offered with every suite the client has: no handshake; TLS 1.2 the same way.
    legacy = ("-cipher", "DEFAULT@SECLEVEL=0")
    served, out = served_certificate(ctx, "-tls1_1", *legacy)
    check(not served, f"a TLS 1.1 handshake succeeded:\n{out}")
    served, out = served_certificate(ctx, "-tls1_2", *legacy)
    check(served, f"no TLS 1.2 handshake:\n{out}")

    # A replacement from the page serves the next connection, the front not restarted.
    front = gw.invocation(UNIT)
    with tempfile.TemporaryDirectory() as d:
        key, crt = os.path.join(d, "key.pem"), os.path.join(d, "crt.pem")
        r = openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", crt, "-days", "30", "-subj",
                    "/CN=gateway.system-test", "-addext", "subjectAltName=DNS:gateway.system-test")
        check(r.returncode == 0, f"openssl req: {r.stderr}")
        with open(key) as f:
            new_key = f.read()
        with open(crt) as f:
            new_crt = f.read()
    a = api.ok("PUT", "/api/v2/system/certificate", {"certificate": new_crt, "key": new_key},
               tls=True)
    check_equal(a.message["fingerprint"], fingerprint(new_crt), "the answer to the replacement")
    served, out = served_certificate(ctx)
    check_equal(served and fingerprint(served), fingerprint(new_crt), "the certificate served now")
    check_equal(gw.file(TLS_CERT), new_crt, "the certificate kept")
    check_equal(gw.invocation(UNIT), front, "the front's invocation (not restarted)")


@flow("sandboxing: the front runs unprivileged in its sandbox, the executor as root in its own; nothing root reads the network")
def sandboxing(ctx):
    gw = ctx.gw
    uid, _ = account_ids(ctx, FRONT_USER)
    check(uid != 0, "the front's account is root")
    status = proc_status(ctx, UNIT)
    for field, want in (("Uid", rf"{uid}\s+{uid}\s+{uid}\s+{uid}"), ("CapEff", "0+"),
                        ("CapPrm", "0+"), ("CapBnd", "0+"), ("NoNewPrivs", "1"), ("Seccomp", "2")):
        m = re.search(rf"^{field}:\s+(.*)$", status, re.M)
        check(m and re.fullmatch(want, m.group(1)), f"the front's {field}: {m and m.group(1)}")
    status = proc_status(ctx, EXECUTOR)
    check(re.search(r"^Uid:\s+0\s", status, re.M), "the executor runs as root")
    check(re.search(r"^NoNewPrivs:\s+1$", status, re.M), "the executor's NoNewPrivs is not 1")
    check(re.search(r"^Seccomp:\s+2$", status, re.M), "the executor's Seccomp is not 2")
    # Nothing that reads the network runs as root: every process with a TCP or UDP socket
    # open, but the service manager holding ports 80 and 443 for activation, is the front's.
    for port in (80, 443):
        sockets = gw.sh(f"ss -Htuanp 'sport = :{port}'")
        pids = set(re.findall(r"pid=(\d+)", sockets)) - {"1"}
        check(pids, f"nothing listens on port {port}: {sockets}")
        for pid in pids:
            check(re.search(rf"^Uid:\s+{uid}\s", gw.run("cat", f"/proc/{pid}/status").stdout, re.M),
                  f"process {pid} with port {port} open is not the front's")
    for unit in (EXECUTOR, SYSTEM):
        main = gw.unit(unit)["MainPID"]
        if main and main != "0":
            inet = gw.sh(f"ss -Htuanp | grep -w 'pid={main}' || true")
            check(not inet, f"{unit} has network sockets: {inet}")

    pid = gw.unit(UNIT)["MainPID"]
    # LimitNOFILE=65536, as far as the container's own hard limit lets systemd go (a machine
    # whose bounding set lacks CAP_SYS_RESOURCE cannot raise it).
    def nofile(pid):
        m = re.search(r"^Max open files\s+(\d+)\s+(\d+)", gw.run("cat", f"/proc/{pid}/limits").stdout,
                      re.M)
        return int(m.group(1)), int(m.group(2))
    want = min(65536, nofile(1)[1])
    if want < 65536:
        print(f"system: note: the container's open-files limit is {want}, below the unit's 65536",
              flush=True)
    check_equal(nofile(pid), (want, want), "LimitNOFILE on the front")
    check_equal(gw.run("readlink", f"/proc/{pid}/cwd").stdout.strip(), STATE,
                "the front's working directory")
    # PrivateTmp: the front's /tmp is its own directory below the system's /tmp.
    private = gw.sh(f"ls -d /tmp/systemd-private-*-{UNIT}-*/tmp").split()
    check_equal(len(private), 1, "the front's private /tmp")
    check_equal(gw.run("stat", "-L", "-c", "%d:%i", f"/proc/{pid}/root/tmp").stdout,
                gw.run("stat", "-c", "%d:%i", private[0]).stdout, "the front's /tmp")


# ---- the boundary between the unprivileged front and the root executor ----------------------


SANDBOX = ["-p", f"User={FRONT_USER}", "-p", "NoNewPrivileges=yes", "-p", "ProtectSystem=strict",
           "-p", "ProtectHome=yes", "-p", "PrivateTmp=yes", "-p", "PrivateDevices=yes",
           "-p", "CapabilityBoundingSet=", "-p", "SystemCallFilter=@system-service",
           "-p", "SystemCallFilter=~@privileged", "-p", "SystemCallFilter=capset setuid",
           "-p", "SystemCallErrorNumber=EPERM"]


@flow("boundary: from the front's account in its sandbox, /etc cannot be written and sudo fails")
def front_account(ctx):
    gw = ctx.gw
    def as_front(line: str):
        return gw.run("systemd-run", "--quiet", "--wait", "--pipe", "--collect", *SANDBOX,
                      "sh", "-c", line, check=False)
    check_equal(as_front("id -un").stdout.strip(), FRONT_USER, "the account of the probe")
    for target in (f"{ETC}/amqpConfig.yaml", "/etc/probe", f"{ETC}/probe"):
        r = as_front(f"echo x >>{target}")
        check(r.returncode != 0, f"the front's account wrote {target}")
    r = as_front("sudo -n systemctl restart tarvo-amqp.service")
    check(r.returncode != 0, f"sudo worked for the front's account: {r.stdout}{r.stderr}")
    print(f"system: note: sudo from the front's sandbox: {(r.stdout + r.stderr).strip()}", flush=True)


@flow("boundary: live security figures of the three units")
def security(ctx):
    for unit, most in ((UNIT, 2.0), (EXECUTOR, 2.5), (SYSTEM, None)):
        out = ctx.gw.run("systemd-analyze", "security", "--no-pager", unit, check=False).stdout
        with open(f"{ctx.logs}/systemd-analyze-security-{unit}.txt", "w") as f:
            f.write(out)
        m = re.search(r"Overall exposure level for \S+: (\d+\.\d+) (\w+)", out)
        check(m, f"systemd-analyze security {unit} gave no overall exposure level")
        print(f"system: systemd-analyze security {unit}: {m.group(1)} {m.group(2)}", flush=True)
        check(most is None or float(m.group(1)) <= most, f"{unit} rated {m.group(1)}, above {most}")


# A client of the executor's socket on the host's side, reaching it through the container's
# root: it sends the given messages as the given account and tells what came back.
PROBE = r"""
import json, os, socket, struct, sys
path, uid, gid, messages = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), json.load(sys.stdin)
# The container's root is root's to follow: the directory is entered first, the account
# taken after, and the socket reached from there.
os.chdir(os.path.dirname(path))
os.setgroups([]); os.setgid(gid); os.setuid(uid)
out = []
try:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    s.connect(os.path.basename(path))
except OSError as e:
    print(json.dumps({"connect": e.strerror})); sys.exit(0)
for m in messages:
    try:
        s.send(bytes.fromhex(m))
        got = s.recv(70000)
        out.append(got.hex() if got else "closed")
    except OSError as e:
        out.append(e.strerror)
print(json.dumps({"answers": out}))
"""


def probe(ctx, uid: int, gid: int, messages: list[bytes], socket: str = EXECUTOR_SOCKET) -> dict:
    import subprocess
    path = f"/proc/{ctx.gw.pid}/root{socket}"
    r = subprocess.run(["python3", "-c", PROBE, path, str(uid), str(gid)],
                       input=json.dumps([m.hex() for m in messages]), capture_output=True,
                       text=True, timeout=30)
    check(r.returncode == 0, f"the probe failed: {r.stderr}")
    return json.loads(r.stdout)


def request(op: int, rid: int, fields: bytes = b"", version: int = 1, flags: int = 0) -> bytes:
    return struct.pack("<BBHI", version, flags, op, rid) + fields


@flow("boundary: the executor refuses and logs malformed and out-of-range messages, keeps serving, and no other account reaches it")
def executor_socket(ctx):
    gw = ctx.gw
    uid, gid = account_ids(ctx, FRONT_USER)
    since = gw.run("date", "+%Y-%m-%d %H:%M:%S").stdout.strip()
    executor_pid = gw.unit(EXECUTOR)["MainPID"]
    bad = {
        "another version": request(1, 1, version=9),
        "a cut header": request(1, 1)[:5],
        "an unknown operation": request(77, 1),
        "a service out of range": request(2, 1, b"\x03"),
        "the influx log": request(3, 1, b"\x02"),
        "an unsafe connector": request(14, 1, struct.pack("<I", 2) + b"-1"),
        "an option for a connection": request(19, 1, b"".join(
            struct.pack("<I", len(t)) + t for t in (b"--ask", b"auto", b"", b"", b""))),
        "a mode out of range": request(21, 1, b"\x05"),
        "bytes after the arguments": request(1, 1, b"x"),
        "a message too long": request(1, 1, b"x" * 70000),
    }
    for what, message in bad.items():
        got = probe(ctx, uid, gid, [message])
        check_equal(got.get("answers"), ["closed"], f"the executor's answer to {what}")
    # It still serves: a well-formed storage request from the same account is answered.
    got = probe(ctx, uid, gid, [request(1, 42)])["answers"][0]
    check(got not in ("closed",) and bytes.fromhex(got)[4:8] == (42).to_bytes(4, "little"),
          f"the answer to a storage request: {got}")
    check_equal(gw.unit(EXECUTOR)["MainPID"], executor_pid, "the executor's process (not restarted)")
    journal = gw.run("journalctl", "-u", EXECUTOR, "--since", since, "--no-pager", "-o", "cat").stdout
    refusals = [l for l in journal.split("\n") if "executor: refused a message from pid" in l]
    check(len(refusals) >= len(bad), f"refusals logged: {len(refusals)} of {len(bad)}:\n{journal}")

    # Other accounts: the socket's mode keeps them out.
    nobody = account_ids(ctx, "nobody")
    got = probe(ctx, *nobody, [request(1, 1)])
    check_equal(got.get("connect"), "Permission denied", "nobody connecting to the executor")
    # The unit of whole-system changes is root's alone: the front's account cannot reach it.
    got = probe(ctx, uid, gid, [request(22, 1)], SYSTEM_SOCKET)
    check_equal(got.get("connect"), "Permission denied", "the front's account connecting to " + SYSTEM_SOCKET)
    ctx.api.ok("GET", "/api/v2/system/storage")


@flow("sudo: the rules allow each command line the service runs through sudo, and refuse near misses")
def sudo_rules(ctx):
    # The image's main sudo policy has no rule for root and requires a terminal, so only the
    # package's rules can allow these (as on a gateway with a stricter policy than Debian's).
    tmp = "/tmp/tarvo-install.Ab12Cd/script.Xy34Zw"
    download = f"curl --fail --silent --show-error --location --output {tmp} --url"
    allowed = [
        "systemctl restart tarvo-amqp.service", "systemctl restart tarvo-buffer.service",
        "systemctl restart tarvo-influx.service", "systemctl restart tarvo-webapi.service",
        "systemctl restart tarvo-opcua@1", "systemctl restart tarvo-opcua@12",
        *[f"systemctl {verb} tarvo-{s}.service" for verb in ("enable", "start", "disable", "stop")
          for s in ("influx", "buffer", "amqp")],
        "apt update", "apt install -y tarvo-gateway", "apt install -y tarvo-gateway-webapp",
        f"{download} http://{Wire.HOST}:8000/install_influx.sh",
        f"{download} https://downloads.tarvo.example/install_influx.sh",
        "rm -r /var/log/syslog", "rm -r /var/log/syslog.2.gz", "rm -r /var/log/daemon.log.1",
        "rm -r /var/log/amqpLogs.log", "rm -r /var/log/bufferLogs.log",
        "rm -r /var/log/opcuaLogs_3.log", "rm -r /var/log/alarmLogs-2024.log",
        "rm -r /var/log/gateway/opcuaLogs_3.log",
    ]
    refused = [
        "systemctl restart ssh.service", "systemctl stop tarvo-webapi.service",
        "systemctl restart tarvo-opcua@-1", "systemctl restart tarvo-opcua@1 tarvo-opcua@2",
        "systemctl enable tarvo-opcua@1", "systemctl enable --now tarvo-amqp.service",
        "apt install -y tarvo-gateway-webapp other", "apt remove -y tarvo-gateway",
        "apt install tarvo-gateway",
        f"{download} file:///etc/install_influx.sh",
        f"{download} https://downloads.tarvo.example/other.sh",
        "curl --fail --silent --show-error --location --output /etc/shadow --url "
        "https://h/install_influx.sh",
        "rm -r /var/log/../etc/syslog", "rm -r /var/log/syslog /etc", "rm -r /var/log/auth.log",
        "rm -rf /var/log/syslog", "rm -r /var/log", "sh -c id", "bash -c id",
    ]
    wrong = []
    for line, want in [(l, True) for l in allowed] + [(l, False) for l in refused]:
        got = ctx.gw.run("sudo", "-n", "-l", *line.split(), check=False).returncode == 0
        if got != want:
            wrong.append(f"{'allowed' if got else 'refused'}: {line}")
    check(not wrong, "sudo -n -l as root:\n  " + "\n  ".join(wrong))


# ---- sibling services ---------------------------------------------------------------------


@flow("siblings: settings writes restart buffer and time-series units, not AMQP; restart routes; log tails")
def siblings(ctx):
    gw, api = ctx.gw, ctx.api
    before = {u: gw.invocation(u) for u in (AMQP, BUFFER, INFLUX)}

    # The page sends the settings as YAML under the file's keys: the file's text with one
    # value changed. The unit restarts and its new start reads the file as written.
    memory = api.ok("GET", "/api/v2/services/buffer/config").message["MemoryBuffer"] + 1
    for name, unit, key, value in (("buffer", BUFFER, "memorybuffer", str(memory)),
                                   ("influx", INFLUX, "influxdb_name", "gateway_system_test")):
        path = f"{ETC}/{name}Config.yaml"
        body = re.sub(rf"^{key}: .*$", f"{key}: {value}", gw.file(path), flags=re.M)
        api.ok("PUT", f"/api/v2/services/{name}/config", body)
        check(re.search(rf"^{key}: {value}$", gw.file(path), re.M), f"{path} holds the new {key}")
        gw.wait_restarted(unit, before[unit])
        wait_for(f"the {name} unit's start with the new settings",
                 lambda name=name, path=path: started_with(ctx, f"/var/log/{name}Logs.log", name, path),
                 10)

    cfg = api.ok("GET", "/api/v2/services/amqp/config").message
    cfg["queue"] = "system-test"
    check_equal(api.ok("PUT", "/api/v2/services/amqp/config", cfg).message, "ok",
                "the AMQP write's answer")
    check(re.search(r"^queue: system-test$", gw.file(f"{ETC}/amqpConfig.yaml"), re.M),
          "the AMQP settings file holds the new queue")
    check_equal(gw.invocation(AMQP), before[AMQP], "the AMQP unit's invocation after its write")

    for name, unit in (("amqp", AMQP), ("buffer", BUFFER)):
        was = gw.invocation(unit)
        api.ok("POST", f"/api/v2/services/{name}/restart")
        gw.wait_restarted(unit, was)
        log = f"/var/log/{name}Logs.log"
        wait_for(f"the {name} log's start line",
                 lambda log=log, name=name: started_with(ctx, log, name, f"{ETC}/{name}Config.yaml"),
                 10)
        tail = api.ok("GET", f"/api/v2/services/{name}/logs").message
        check_equal(tail.split("\n")[-1], ctx.gw.file(log).rstrip("\n").split("\n")[-1],
                    f"the {name} log tail's last line")


@flow("mode: local mode installs the time-series database and swaps the units; online mode swaps them back")
def mode(ctx):
    gw, api = ctx.gw, ctx.api
    check_equal(api.ok("GET", "/api/v2/system/start/check").message, True, "the mode check online")
    with tempfile.TemporaryDirectory() as files:
        with open(os.path.join(files, "install_influx.sh"), "w") as f:
            f.write(INSTALL_SCRIPT)
        server = ctx.wire.serve(files, INSTALL_PORT)
        try:
            api.ok("POST", "/api/v2/system/start/local", timeout=60)
        finally:
            server.terminate()
            server.wait(timeout=10)
    check(gw.exists(INSTALL_MARK), "the install script ran")
    states = lambda: {u: (lambda x: (x["ActiveState"], x["UnitFileState"]))(gw.unit(u))  # noqa: E731
                      for u in (AMQP, BUFFER, INFLUX)}
    check_equal(states(), {AMQP: ("inactive", "disabled"), BUFFER: ("inactive", "disabled"),
                           INFLUX: ("active", "enabled")}, "the units in local mode")
    # The service manager's is-active exits non-zero for a stopped buffer: the check fails.
    a = api.get("/api/v2/system/start/check")
    check(a.status == 500 and a.json()["error"].startswith("systemctl check: exit status 3\n"),
          f"the mode check in local mode: {a.status} {a.body}")

    api.ok("POST", "/api/v2/system/start/online", timeout=60)
    check_equal(states(), {AMQP: ("active", "enabled"), BUFFER: ("active", "enabled"),
                           INFLUX: ("inactive", "disabled")}, "the units in online mode")
    check_equal(api.ok("GET", "/api/v2/system/start/check").message, True, "the mode check online")
    # The sibling units are back as the rest of the run expects them.
    gw.run("systemctl", "enable", "--now", INFLUX)


# ---- OPC UA connectors --------------------------------------------------------------------


@flow("opcua: an added connector's unit is enabled and runs; restart one and all; removal cleans up")
def opcua(ctx):
    gw, api = ctx.gw, ctx.api
    new_id = api.ok("POST", "/api/v2/services/opcua", {"description": "system test line"}).json()["id"]
    unit = f"tarvo-opcua@{new_id}.service"
    conf, log = f"{ETC}/opcuaConfig_{new_id}.yaml", f"/var/log/opcuaLogs_{new_id}.log"
    u = wait_for(f"{unit} active", lambda: gw.active(unit) and gw.unit(unit), 10)
    check_equal(u["UnitFileState"], "enabled", f"{unit} enablement")
    check(re.search(rf'^service_id: "{new_id}"$', gw.file(conf), re.M),
          "the new connector's settings file names its identifier")
    wait_for("the connector's start in its log",
             lambda: started_with(ctx, log, f"opcua@{new_id}", conf), 10)
    check_equal(api.ok("GET", f"/api/v2/services/opcua/{new_id}/status").message, True,
                "the connector's status")
    check(f"opcua@{new_id} started" in api.ok("GET", f"/api/v2/services/opcua/{new_id}/logs").message,
          "the connector's log tail")

    was = gw.invocation(unit)
    api.ok("POST", f"/api/v2/services/opcua/{new_id}/restart")
    gw.wait_restarted(unit, was)

    cfg = api.ok("GET", f"/api/v2/services/opcua/{new_id}/config").message
    cfg["description"] = "system test line, changed"
    was = gw.invocation(unit)
    api.ok("PUT", f"/api/v2/services/opcua/{new_id}/config", cfg)
    gw.wait_restarted(unit, was)
    wait_for("the connector's start with its new settings",
             lambda: started_with(ctx, log, f"opcua@{new_id}", conf), 10)

    units = ["tarvo-opcua@1.service", unit]
    was = {x: gw.invocation(x) for x in units}
    api.ok("POST", "/api/v2/services/opcua/all/restart")
    for x in units:
        gw.wait_restarted(x, was[x])

    api.ok("DELETE", f"/api/v2/services/opcua/{new_id}")
    u = gw.unit(unit)
    check_equal((u["ActiveState"], u["UnitFileState"]), ("inactive", "disabled"),
                f"{unit} after its removal")
    check(not gw.exists(conf), "the removed connector's settings file is gone")
    check(not gw.exists(log), "the removed connector's log is gone")
    check_equal(api.ok("GET", f"/api/v2/services/opcua/{new_id}/status").message, False,
                "the removed connector's status")
    check(gw.active("tarvo-opcua@1.service"), "the other connector still runs")


def health(ctx) -> dict:
    """The health route's records by unit name, in the order it gave them."""
    rows = ctx.api.ok("GET", "/api/v2/services/health").message
    return {r["unit"]: r for r in rows}


def is_active(ctx, unit: str) -> str:
    """What the service manager itself says (`systemctl is-active` exits non-zero when the
    unit is not active: its output is the answer)."""
    return ctx.gw.run("systemctl", "is-active", unit, check=False).stdout.strip()


@flow("units at a glance: health as the real service manager has it; start and stop of a sibling and a connector; a connector without a unit listed as not found")
def units_at_a_glance(ctx):
    gw, api = ctx.gw, ctx.api
    connector = "tarvo-opcua@1.service"
    idle = "tarvo-opcua@9.service"  # a settings file, never started or enabled
    units = (AMQP, BUFFER, INFLUX, connector)
    for u in units:
        wait_for(f"{u} active", lambda u=u: gw.active(u), 30)
    gw.run("cp", f"{ETC}/opcuaConfig_1.yaml", f"{ETC}/opcuaConfig_9.yaml")
    template = "/lib/systemd/system/tarvo-opcua@.service"
    try:
        got = health(ctx)
        check_equal(list(got), [*units, idle], "the units listed, in order")
        for u in units:
            real = gw.run("systemctl", "show", "--timestamp=unix", "-p",
                          "StateChangeTimestamp,NRestarts", u).stdout
            real = dict(l.split("=", 1) for l in real.splitlines() if "=" in l)
            check_equal({k: got[u][k] for k in ("found", "activeState", "subState", "enabled",
                                                 "unitFileState", "since", "restarts")},
                        {"found": True, "activeState": "active", "subState": "running",
                         "enabled": True, "unitFileState": "enabled",
                         "since": int(real["StateChangeTimestamp"].lstrip("@")),
                         "restarts": int(real["NRestarts"])},
                        f"{u} as the health route has it")
        check_equal((got[connector]["service"], got[connector]["id"]), ("opcua", "1"),
                    "the connector's service and identifier")
        check_equal({k: got[idle][k] for k in ("found", "activeState", "enabled", "unitFileState")},
                    {"found": True, "activeState": "inactive", "enabled": False,
                     "unitFileState": "disabled"}, "a connector instance never started")

        # Stop and start through the API; the service manager says what happened.
        for path, unit in (("buffer", BUFFER), ("opcua/1", connector)):
            check_equal(api.ok("POST", f"/api/v2/services/{path}/stop").body, "",
                        f"the stop of {unit}'s answer")
            check_equal(is_active(ctx, unit), "inactive", f"{unit} after its stop")
            check_equal(gw.unit(unit)["UnitFileState"], "enabled", f"{unit}'s enablement after its stop")
        got = health(ctx)
        check_equal({u: (got[u]["activeState"], got[u]["subState"]) for u in units},
                    {AMQP: ("active", "running"), BUFFER: ("inactive", "dead"),
                     INFLUX: ("active", "running"), connector: ("inactive", "dead")},
                    "the states after the stops")

        # The connectors' unit taken away (as on a gateway missing the connector's package):
        # the instances with settings are listed as not found, the rest of the answer stands.
        gw.run("mv", template, template + ".away")
        gw.run("systemctl", "daemon-reload")
        got = health(ctx)
        check_equal(list(got), [*units, idle], "the units listed without the connectors' unit")
        for u in (connector, idle):
            check_equal({k: got[u][k] for k in ("found", "activeState", "enabled")},
                        {"found": False, "activeState": "inactive", "enabled": False},
                        f"{u} without its unit")
        check_equal((got[AMQP]["found"], got[AMQP]["activeState"]), (True, "active"),
                    "the uplink beside the missing units")
        gw.run("mv", template + ".away", template)
        gw.run("systemctl", "daemon-reload")

        for path, unit in (("buffer", BUFFER), ("opcua/1", connector)):
            api.ok("POST", f"/api/v2/services/{path}/start")
            check_equal(is_active(ctx, unit), "active", f"{unit} after its start")
        got = health(ctx)
        check_equal({u: got[u]["activeState"] for u in units}, {u: "active" for u in units},
                    "the states after the starts")
        # Starting a running unit again is no error; the unit keeps its process.
        was = gw.invocation(BUFFER)
        api.ok("POST", "/api/v2/services/buffer/start")
        check_equal(gw.invocation(BUFFER), was, "the buffer's invocation after a second start")
    finally:
        if gw.exists(template + ".away"):
            gw.run("mv", template + ".away", template)
            gw.run("systemctl", "daemon-reload")
        gw.run("rm", "-f", f"{ETC}/opcuaConfig_9.yaml")
        gw.run("systemctl", "start", BUFFER, connector)


# ---- network and time ---------------------------------------------------------------------


def nm_settings(ctx) -> str:
    return ctx.gw.run("nmcli", "-g", "ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns",
                      "con", "show", WIRED).stdout


def routes_of_kernel(ctx) -> set:
    def ip(h):
        return ".".join(str(b) for b in reversed(bytes.fromhex(h)))
    rows = ctx.gw.run("cat", "/proc/net/route").stdout.strip().split("\n")[1:]
    return {(ip(f[1]), ip(f[2]), ip(f[7]), f[0]) for f in (r.split() for r in rows)
            if f[0] != "lo"}


def routes_of_api(ctx, **kw) -> set:
    rows = ctx.api.ok("GET", "/api/v2/system/networks/routing", **kw).message or []
    return {(r["destination"], r["gateway"], r["genmask"], r["interface"]) for r in rows}


# Before the network flows: their last step re-activates the link, and a
# timesyncd stopped in the seconds after that once took 4 s, past the
# restart's 3 s limit.
@flow("time: the saved time server lands in timesyncd.conf and the running timesyncd uses it")
def time_server(ctx):
    gw = ctx.gw
    was = gw.invocation(TIMESYNCD)
    ctx.api.ok("POST", "/api/v2/system/networks/ntp", json.dumps(Wire.HOST),
               content_type="application/json")
    conf = gw.file("/etc/systemd/timesyncd.conf")
    check_equal([l for l in conf.split("\n") if l.startswith("NTP=")], [f"NTP={Wire.HOST}"],
                "the NTP lines of timesyncd.conf")
    check_equal(gw.run("stat", "-c", "%U:%G %a", "/etc/systemd/timesyncd.conf").stdout.strip(),
                "root:root 644", "timesyncd.conf's owner and mode")
    gw.wait_restarted(TIMESYNCD, was)
    wait_for("timesyncd to use the server",
             lambda: gw.run("timedatectl", "show-timesync", "-p", "SystemNTPServers",
                            "--value").stdout.strip() == Wire.HOST, 10)


@flow("network: the real connection listed; a manual IPv4 address applied and reachable, then DHCP restored")
def network(ctx):
    gw, api = ctx.gw, ctx.api
    leased = f"{api.address}/24"
    check(Wire.leased(leased), f"the gateway's address {leased} came from the DHCP server")
    nets = api.ok("GET", "/api/v2/system/networks").message
    check_equal([n["name"] for n in nets], [WIRED], "the wired connections")
    check_equal({k: nets[0][k] for k in ("active", "method", "address", "gateway")},
                {"active": "activated", "method": "auto", "address": leased, "gateway": Wire.HOST},
                "the wired connection as listed")
    default = ("0.0.0.0", Wire.HOST, "0.0.0.0", "eth0")
    wait_for("the routing table as the kernel has it, with the default route from DHCP",
             lambda: default in routes_of_kernel(ctx) and routes_of_api(ctx) == routes_of_kernel(ctx),
             10)
    original = nm_settings(ctx)

    # The change takes down the address that a request over the wire would use: sent from
    # inside the gateway, as the page on the gateway itself would.
    static = f"{Wire.NET}.50"
    path = "/api/v2/system/networks/" + urllib.parse.quote(WIRED)
    a = api.ok("PUT", path, {"name": WIRED, "method": "manual", "address": f"{static}/24",
                             "gateway": Wire.HOST, "dns": ""}, inside=True)
    check_equal(a.body, "Configuration updated successfully", "the change's answer")
    wait_for(f"{static}/24 alone on eth0", lambda: gw.ipv4() == [f"{static}/24"], 30)
    wait_for(f"ping answering at {static} from the test's namespace",
             lambda: api.get("/api/v2/system/ping", address=static, timeout=5).status == 200, 30)
    nets = api.ok("GET", "/api/v2/system/networks", address=static).message
    check_equal({k: nets[0][k] for k in ("method", "address", "gateway")},
                {"method": "manual", "address": f"{static}/24", "gateway": Wire.HOST},
                "the connection as listed after the change")
    wait_for("the routing table after the change, with the manual gateway",
             lambda: default in routes_of_kernel(ctx) and
             routes_of_api(ctx, address=static) == routes_of_kernel(ctx), 10)

    a = api.ok("PUT", path, {"name": WIRED, "method": "auto", "address": ""}, inside=True)
    addrs = wait_for("a DHCP address alone on eth0",
                     lambda: (lambda a: len(a) == 1 and Wire.leased(a[0]) and a)(gw.ipv4()), 30)
    check_equal(nm_settings(ctx), original, "the connection's IPv4 settings after the way back")
    api.find_address()
    check_equal(f"{api.address}/24", addrs[0], "the address in use")
    api.ok("GET", "/api/v2/system/ping")


def dhcp_back(ctx, what: str, timeout: float):
    """Waits for a DHCP address alone on eth0 and the connection's settings as at first."""
    wait_for(what, lambda: (lambda a: len(a) == 1 and Wire.leased(a[0]))(ctx.gw.ipv4()), timeout)


def checkpoints(ctx) -> list:
    out = ctx.gw.run("busctl", "--json=short", "get-property", "org.freedesktop.NetworkManager",
                     "/org/freedesktop/NetworkManager", "org.freedesktop.NetworkManager",
                     "Checkpoints").stdout
    return json.loads(out)["data"]


@flow("guarded network change: rolled back by NetworkManager unless confirmed, confirmed from "
      "the new address, undone, and rolled back with the service killed")
def guarded_network(ctx):
    gw, api = ctx.gw, ctx.api
    path = "/api/v2/system/networks/" + urllib.parse.quote(WIRED)
    original = nm_settings(ctx)
    old = api.address

    def change(last: int, rollback: int):
        """A guarded change to NET.<last>/24, sent from inside as the page on the gateway
        would; its answer's message (the change and its secret)."""
        a = api.ok("PUT", f"{path}?rollback={rollback}",
                   {"method": "manual", "address": f"{Wire.NET}.{last}/24",
                    "gateway": Wire.HOST, "dns": ""}, inside=True)
        m = a.message
        check_equal(m["change"]["state"], "pending", "the change's state")
        check_equal(m["change"]["after"], [f"{Wire.NET}.{last}"], "the addresses after it")
        wait_for(f"{Wire.NET}.{last}/24 alone on eth0",
                 lambda: gw.ipv4() == [f"{Wire.NET}.{last}/24"], 30)
        return m

    def pending(**kw):
        return api.ok("GET", "/api/v2/system/networks/pending", inside=True, **kw).message

    # Not confirmed: NetworkManager puts the old settings back by itself at the deadline.
    m = change(60, 10)
    check(len(checkpoints(ctx)) == 1, "NetworkManager holds the checkpoint")
    plain = api.put(path, {"method": "auto", "address": ""}, inside=True)
    check_equal(plain.status, 409, "a plain change while one is pending")
    dhcp_back(ctx, "the DHCP address back by itself after the deadline", 60)
    check_equal(nm_settings(ctx), original, "the connection's settings after the rollback")
    wait_for("the old address answering again",
             lambda: api.get("/api/v2/system/ping", address=old, timeout=5).status == 200, 30)
    check_equal(pending()["state"], "expired", "the change as read after its deadline")

    # Confirmed from the new address: another origin, with the secret alone.
    m = change(61, 10)
    new = f"{Wire.NET}.61"
    wait_for(f"ping answering at {new}",
             lambda: api.get("/api/v2/system/ping", address=new, timeout=5).status == 200, 30)
    a = api.post("/api/v2/system/networks/pending/confirm", json.dumps({"secret": m["secret"]}),
                 address=new, auth=False, content_type="text/plain",
                 headers={"Origin": f"http://{old}"})
    check_equal(a.status, 200, f"the confirmation from the new address ({a.body})")
    check_equal(a.message["state"], "confirmed", "the change as confirmed")
    check_equal(checkpoints(ctx), [], "NetworkManager's checkpoints after the confirmation")
    deadline = m["change"]["deadline"]
    wait_for("the change's deadline passed",
             lambda: int(gw.run("date", "+%s").stdout) > deadline + 2, 30)
    check_equal(gw.ipv4(), [f"{new}/24"], "the confirmed address after the deadline")
    api.ok("PUT", path, {"method": "auto", "address": ""}, inside=True)
    dhcp_back(ctx, "DHCP again", 30)

    # Undone at once.
    change(62, 600)
    check_equal(api.ok("POST", "/api/v2/system/networks/pending/undo", inside=True)
                .message["state"], "undone", "the change as undone")
    dhcp_back(ctx, "the DHCP address back at once after the undo", 30)
    check_equal(checkpoints(ctx), [], "NetworkManager's checkpoints after the undo")

    # The front and the executor killed while a change is pending: NetworkManager still
    # rolls back, and the restarted service reads the change as expired.
    change(63, 10)
    gw.run("systemctl", "kill", "--signal=KILL", UNIT, EXECUTOR)
    dhcp_back(ctx, "the DHCP address back with the service killed", 60)
    wait_for("the service answering again",
             lambda: api.get("/api/v2/system/networks/pending", inside=True).status == 200, 30)
    check_equal(pending()["state"], "expired", "the change as read by the restarted service")
    check_equal(nm_settings(ctx), original, "the connection's settings at the end")
    api.find_address()
    api.ok("GET", "/api/v2/system/ping")


@flow("diagnostics: ping from the service's sandbox reaches the test's namespace")
def diagnostics(ctx):
    out = ctx.api.ok("POST", "/api/v2/system/networks/cmd/ping", json.dumps(Wire.HOST),
                     content_type="application/json", timeout=20).message
    check("4 packets transmitted, 4 received" in out, f"ping's output: {out}")


@flow("storage: the use figure is that of the file system holding the working directory")
def storage(ctx):
    got = ctx.api.ok("GET", "/api/v2/system/storage").message
    df = ctx.gw.run("df", "-k", "/var/lib/tarvo-gateway").stdout.split("\n")[1].split()
    check_equal(got, df[4], "the storage figure")


# ---- software update, log clean-up, reboot --------------------------------------------------


@flow("update: versions from the real apt-cache; the update installs the newer package and the service comes back on it")
def update(ctx):
    gw, api = ctx.gw, ctx.api
    for path, want in (("gateway", ctx.gateway_version), ("webapp", ctx.version),
                       ("latest/gateway", ctx.gateway_version), ("latest/webapp", ctx.new_version)):
        check_equal(api.ok("GET", f"/api/v2/system/version/{path}").message, want,
                    f"version/{path}")

    was = gw.unit(UNIT)
    # The update's last step restarts this very service: the request ends without an answer
    # (an error answer here would tell the page that the update failed).
    a = api.post("/api/v2/system/update", timeout=600)
    check(a.status is None, f"the update's answer: {a.status} {a.body[:4000]}")
    note_answer("the update", a)
    gw.wait_restarted(UNIT, was["InvocationID"], 60)
    wait_for("ping after the update", lambda: api.get("/api/v2/system/ping").status == 200, 30)
    installed = gw.run("dpkg-query", "-W", "-f", "${Version} ${Status}",
                       "tarvo-gateway-webapp").stdout
    check_equal(installed, f"{ctx.new_version} install ok installed", "the installed package")
    check_equal(gw.run("dpkg", "--audit").stdout, "", "dpkg --audit after the update")
    check_equal(running_executable(ctx, UNIT), "/usr/lib/tarvo-webapi/tarvo-webapi",
                "the front's running executable (not a deleted one)")
    # The executor came back with the front, on the new program too.
    wait_for(f"{EXECUTOR} active after the update", lambda: gw.active(EXECUTOR), 30)
    check_equal(running_executable(ctx, EXECUTOR), "/usr/lib/tarvo-webapi/tarvo-webapi-executor",
                "the executor's running executable (not a deleted one)")
    api.ok("GET", "/api/v2/system/storage")
    # Sessions outlive restarts: the generated signing key is kept.
    check_equal(api.ok("GET", "/api/v2/system/version/webapp").message, ctx.new_version,
                "version/webapp after the update")


def expect_reboot(ctx, what: str):
    status = ctx.gw.wait_exit(120)
    check_equal(status, REBOOT_STATUS, f"systemd-nspawn's exit status after {what}")


def boot_again(ctx):
    ctx.boot()
    wait_for(f"{UNIT} active after the reboot", lambda: ctx.gw.active(UNIT), 60)
    wait_for("ping after the reboot", lambda: ctx.api.get("/api/v2/system/ping").status == 200, 30)
    ctx.api.ok("GET", "/api/v2/system/storage")  # the session outlives the reboot too


@flow("log clean-up: the matching logs below /var/log go, nothing else, then the gateway reboots")
def clean_logs(ctx):
    gw = ctx.gw
    made = ["/var/log/amqpLogs.log.1", "/var/log/syslog.2.gz", "/var/log/daemon.log",
            "/var/log/alarmLogs-2024.log", "/var/log/gateway/opcuaLogs_9.log",
            "/var/log/auth.log", "/var/log/gateway/notes.log", "/var/log/syslog.d/x.conf",
            "/var/tmp/syslog", "/root/amqpLogs.log"]
    gw.sh("mkdir -p /var/log/gateway /var/log/syslog.d && touch " + " ".join(made))
    # What the clean-up must remove: every file below /var/log named as a gateway or system
    # log, as the container holds it now.
    names = ("opcuaLogs", "amqpLogs", "alarmLogs", "bufferLogs", "syslog", "daemon.log")
    gone = [p for p in gw.sh("find /var/log ! -type d").split()
            if p.rsplit("/", 1)[1].startswith(names)]
    kept = [p for p in gw.sh("find /var/log /var/tmp/syslog /root/amqpLogs.log ! -type d").split()
            if p not in gone and not p.startswith("/var/log/journal/")]
    check("/var/log/gateway/opcuaLogs_9.log" in gone and "/var/log/auth.log" in kept,
          "the files made for the clean-up")

    a = ctx.api.post("/api/v2/system/clean/logs", timeout=60)
    # The answer follows the reboot command, which may end the service first.
    check(a.status is None or (a.status == 200 and a.json() == {"message": True}),
          f"the clean-up's answer: {a.status} {a.body}")
    note_answer("the clean-up", a)
    expect_reboot(ctx, "the log clean-up")
    left = [p for p in gone if gw.exists(p)]
    check(not left, f"logs left after the clean-up: {left}")
    lost = [p for p in kept if not gw.exists(p)]
    check(not lost, f"files removed that are no logs to clean: {lost}")
    boot_again(ctx)


@flow("reboot: the reboot route reboots the gateway, and the service answers after it")
def reboot(ctx):
    was = ctx.gw.invocation(UNIT)
    a = ctx.api.post("/api/v2/system/reboot", timeout=30)
    check(a.status is None or (a.status == 200 and a.json() == {"message": "Success"}),
          f"the reboot's answer: {a.status} {a.body}")
    note_answer("the reboot", a)
    expect_reboot(ctx, "the reboot")
    boot_again(ctx)
    check(ctx.gw.invocation(UNIT) != was, "the service runs under a new invocation")


@flow("apt from a shell: another version restarts the service; remove stops it and keeps its settings; purge leaves nothing")
def removal(ctx):
    gw, api = ctx.gw, ctx.api
    apt = "DEBIAN_FRONTEND=noninteractive apt-get -y"
    # The package installed over the running service from a shell (the older version again,
    # after the update): the postinst restarts it, and it runs the installed executable.
    was = gw.invocation(UNIT)
    gw.sh(f"cd /root && {apt} install --reinstall --allow-downgrades ./{shlex.quote(ctx.deb)}")
    gw.wait_restarted(UNIT, was)
    check_equal(gw.run("readlink", f"/proc/{gw.unit(UNIT)['MainPID']}/exe").stdout.strip(),
                "/usr/lib/tarvo-webapi/tarvo-webapi", "the running executable")
    wait_for("ping", lambda: api.get("/api/v2/system/ping").status == 200, 30)
    check_equal(api.ok("GET", "/api/v2/system/version/webapp").message, ctx.version,
                "version/webapp after the shell's installation")

    gw.sh(f"{apt} remove tarvo-gateway-webapp")
    u = gw.unit(UNIT)
    check_equal(u["ActiveState"], "inactive", "the unit after apt remove")
    for port in (80, 443):
        check(not gw.sh(f"ss -Htln 'sport = :{port}'"), f"port {port} still open after apt remove")
    for path in (f"{ETC}/webapi.env", "/var/lib/tarvo-gateway/userdb", "/etc/sudoers.d/tarvo-webapi"):
        check(gw.exists(path), f"{path} kept by apt remove")

    gw.sh(f"cd /root && {apt} install ./{shlex.quote(ctx.deb)}")
    wait_for(f"{UNIT} active after the reinstallation", lambda: gw.active(UNIT), 30)
    check_equal(gw.unit(UNIT)["UnitFileState"], "enabled", "the unit's enablement")
    wait_for("ping", lambda: api.get("/api/v2/system/ping").status == 200, 30)
    api.log_in(ctx.password)  # the account store was kept

    gw.sh(f"{apt} purge tarvo-gateway-webapp")
    check_equal(gw.unit(UNIT)["ActiveState"], "inactive", "the unit after apt purge")
    left = [p for p in (f"{ETC}/webapi.env", "/var/lib/tarvo-gateway/.env",
                        "/var/lib/tarvo-gateway/userdb", "/var/lib/tarvo-gateway/session.key",
                        TLS_CERT, TLS_KEY, SETUP_CODE,
                        "/etc/sudoers.d/tarvo-webapi", "/usr/lib/tarvo-webapi",
                        "/etc/sysctl.d/60-tarvo-webapi-ping.conf",
                        f"/etc/systemd/system/{UNIT}",
                        f"/etc/systemd/system/multi-user.target.wants/{UNIT}")
            if gw.exists(p)]
    check(not left, f"left after apt purge: {left}")
    check(gw.exists(f"{ETC}/amqpConfig.yaml"), "the sibling services' settings stay")
    for s in (AMQP, BUFFER):
        check(gw.active(s), f"{s} still runs")


@flow("upgrade: the two-unit package installed over the one-unit layout of earlier releases migrates its state")
def upgrade(ctx):
    if not ctx.one_unit_deb:
        print("system: note: no one-unit package given; the upgrade flow passes without running",
              flush=True)
        return
    gw, api = ctx.gw, ctx.api
    apt = "DEBIAN_FRONTEND=noninteractive apt-get -y"
    # The one-unit package as a gateway of an earlier release has it (the service as root),
    # with an account store and a signing key of root's.
    gw.sh(f"cd /root && {apt} install ./{shlex.quote(ctx.one_unit_deb)}")
    wait_for(f"{UNIT} active", lambda: gw.active(UNIT), 30)
    check(not gw.exists(f"/lib/systemd/system/{SOCKETS[0]}"), "the one-unit package has sockets")
    gw.run("sh", "-c", f"cat >>{ETC}/webapi.env", input=f"ADMIN_PASSWORD={ctx.password}\n")
    was = gw.invocation(UNIT)
    gw.run("systemctl", "restart", UNIT)
    gw.wait_restarted(UNIT, was)
    wait_for("ping", lambda: api.get("/api/v2/system/ping").status == 200, 30)
    api.log_in(ctx.password)
    check_equal(gw.run("stat", "-c", "%U:%G %a", f"{STATE}/userdb", f"{STATE}/session.key",
                       f"{ETC}/webapi.env").stdout.split("\n")[:3],
                ["root:root 700", "root:root 600", "root:root 600"],
                "the one-unit installation's state")

    gw.sh(f"cd /root && {apt} install ./{shlex.quote(ctx.deb)}")
    for u in (*SOCKETS, UNIT):
        wait_for(f"{u} active", lambda u=u: gw.active(u), 30)
    wait_for("ping from the socket-activated front",
             lambda: api.get("/api/v2/system/ping").status == 200, 30)
    wait_for(f"{EXECUTOR} active", lambda: gw.active(EXECUTOR), 30)
    check_equal(gw.run("dpkg", "--audit").stdout, "", "dpkg --audit")
    uid, _ = account_ids(ctx, FRONT_USER)
    check(re.search(rf"^Uid:\s+{uid}\s", proc_status(ctx, UNIT), re.M) and uid != 0,
          "the front runs as its own account after the upgrade")
    # The state became the front's; the session made before the upgrade still holds.
    check_equal(gw.run("stat", "-c", "%U:%G %a", f"{STATE}/userdb", f"{STATE}/session.key",
                       f"{ETC}/webapi.env", STATE).stdout.split("\n")[:4],
                [f"{FRONT_USER}:{FRONT_USER} 700", f"{FRONT_USER}:{FRONT_USER} 600",
                 f"root:{FRONT_USER} 640", f"root:{FRONT_USER} 1775"],
                "owners and modes after the upgrade")
    api.ok("GET", "/api/v2/system/storage")
    api.log_in(ctx.password)
    for name, unit in (("amqp", AMQP), ("buffer", BUFFER)):
        was = gw.invocation(unit)
        api.ok("POST", f"/api/v2/services/{name}/restart")
        gw.wait_restarted(unit, was)
