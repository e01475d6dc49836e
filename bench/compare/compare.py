#!/usr/bin/env python3
"""Side-by-side benchmark: our drive against the dev service, rclone mount over webdav, and the
local disk, running the same workloads in alternating order; medians of the rounds and the
ratio ours / rclone (time, below 1 is faster). The content is checked on both back ends at the
end. Started by bench/compare/run.sh."""

import argparse
import hashlib
import http.client
import json
import os
import random
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tarfile
import tempfile
import time

LIST_ENTRIES = 10_000
UNTAR_FILES = 5_000
UNTAR_FOLDERS = 50
META_FILES = 2_000
META_SIZE = 1024
WAIT_LIMIT_S = 1800  # a back end that needs longer than this has failed the workload
POLL_S = 0.2


def pattern_block(offset, length):
    # The dev service's generated content: byte i is (i * 7 + 3) mod 251.
    period = bytes((i * 7 + 3) % 251 for i in range(251))
    start = offset % 251
    rolled = period[start:] + period[:start]
    reps = length // 251 + 2
    return (rolled * reps)[:length]


def write_pattern_file(path, size):
    chunk = 1 << 20
    chunk -= chunk % 251  # whole periods, so each chunk starts at phase 0
    block = pattern_block(0, chunk)
    with open(path, "wb") as f:
        done = 0
        while done < size:
            n = min(chunk, size - done)
            f.write(block[:n])
            done += n


def sha256_of(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            h.update(b)
    return h.hexdigest()


def read_all(path):
    n = 0
    with open(path, "rb", buffering=0) as f:
        while True:
            b = f.read(1 << 20)
            if not b:
                break
            n += len(b)
    return n


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for(what, test, limit=WAIT_LIMIT_S):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if test():
            return True
        time.sleep(POLL_S)
    print(f"  gave up waiting for {what}", file=sys.stderr)
    return False


def peak_rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return float("nan")


class DevCloud:
    """The dev service: its test interface seeds content, its data folder is the back end."""

    def __init__(self, binary, root):
        self.data = os.path.join(root, "data")
        os.makedirs(self.data)
        self.log = open(os.path.join(root, "devcloud.out"), "w+")
        self.proc = subprocess.Popen([binary, "--data", self.data], stdout=self.log,
                                     stderr=subprocess.STDOUT)
        self.url = None

        def ready():
            self.log.seek(0)
            for line in self.log.read().splitlines():
                if "listening on" in line:
                    self.url = line.split("listening on", 1)[1].strip()
                    return True
            return False

        if not wait_for("the dev service", ready, 30):
            raise SystemExit("the dev service did not start")
        hostport = self.url.split("://", 1)[1].rstrip("/")
        self.host, self.port = hostport.split(":")
        self.conn = http.client.HTTPConnection(self.host, int(self.port), timeout=600)

    def fs(self, op, path, **extra):
        body = dict(user="demo", op=op, path=path, **extra)
        self.conn.request("POST", "/__devcloud/fs", json.dumps(body),
                          {"Content-Type": "application/json"})
        answer = json.loads(self.conn.getresponse().read() or b"{}")
        if not answer.get("ok", False):
            raise SystemExit(f"dev service refused {op} {path}: {answer}")

    def db(self):
        return sqlite3.connect(f"file:{self.data}/meta.db?mode=ro", uri=True, timeout=30)

    def files_below(self, folder):
        """{relative path: (size, content file)} of the files below a folder."""
        with self.db() as db:
            rows = db.execute(
                "SELECT path, size, content FROM items WHERE owner='demo' AND is_folder=0 "
                "AND substr(path, 1, ?) = ? COLLATE NOCASE",
                (len(folder) + 1, folder + "/")).fetchall()
        return {p[len(folder) + 1:]: (s, os.path.join(self.data, "content", c or ""))
                for p, s, c in rows}

    def file(self, path):
        with self.db() as db:
            row = db.execute("SELECT size, content FROM items WHERE owner='demo' AND path=? "
                             "AND is_folder=0", (path,)).fetchone()
        return None if row is None else (row[0], os.path.join(self.data, "content", row[1]))

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=60)


class Side:
    """One place the workloads run: a mount point and, for the two drives, its back end."""

    def __init__(self, name, mount):
        self.name = name
        self.mount = mount
        self.pid = None

    def path(self, rel):
        return os.path.join(self.mount, rel)

    # Back-end views, by path relative to the root: size of one file, and the files below a
    # folder with their sizes and where their bytes lie.
    def backend_file(self, rel):
        raise NotImplementedError

    def backend_files(self, rel):
        raise NotImplementedError


class OurDrive(Side):
    def __init__(self, binary, devcloud, root):
        super().__init__("ours", os.path.join(root, "drive"))
        self.devcloud = devcloud
        home = os.path.join(root, "home")
        os.makedirs(home)
        env = dict(os.environ, HOME=home, VANTRELL_SHM_KEY="private")
        self.log = open(os.path.join(root, "client.out"), "w+")
        self.proc = subprocess.Popen(
            [binary, "--access-point", devcloud.url, "--user", "demo", "--password", "demo",
             "--mount", self.mount], stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.pid = self.proc.pid

        def mounted():
            self.log.seek(0)
            return "drive mounted at" in self.log.read()

        if not wait_for("our drive", mounted, 60):
            raise SystemExit("the client did not mount its drive")

    def backend_file(self, rel):
        found = self.devcloud.file("/" + rel)
        return found

    def backend_files(self, rel):
        return self.devcloud.files_below("/" + rel)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
        subprocess.run(["fusermount3", "-u", "-z", self.mount], stderr=subprocess.DEVNULL)


class RcloneDrive(Side):
    def __init__(self, root):
        super().__init__("rclone", os.path.join(root, "rmount"))
        self.remote = os.path.join(root, "remote")
        os.makedirs(self.remote, exist_ok=True)
        os.makedirs(self.mount)
        conf = os.path.join(root, "rclone.conf")
        open(conf, "w").close()
        env = dict(os.environ, RCLONE_CONFIG=conf)
        port = free_port()
        self.serve_log = open(os.path.join(root, "rclone-serve.out"), "w")
        self.serve = subprocess.Popen(
            ["rclone", "serve", "webdav", self.remote, "--addr", f"127.0.0.1:{port}"],
            stdout=self.serve_log, stderr=subprocess.STDOUT, env=env)

        def serving():
            try:
                socket.create_connection(("127.0.0.1", port), 0.5).close()
                return True
            except OSError:
                return False

        if not wait_for("rclone serve", serving, 30):
            raise SystemExit("rclone serve webdav did not start")
        self.log = open(os.path.join(root, "rclone-mount.out"), "w")
        self.proc = subprocess.Popen(
            ["rclone", "mount", ":webdav:", self.mount, "--webdav-url",
             f"http://127.0.0.1:{port}/", "--vfs-cache-mode", "full", "--vfs-write-back", "5s",
             "--cache-dir", os.path.join(root, "rcache")],
            stdout=self.log, stderr=subprocess.STDOUT, env=env)
        self.pid = self.proc.pid
        if not wait_for("rclone mount", lambda: os.path.ismount(self.mount), 60):
            raise SystemExit("rclone mount did not mount")

    def backend_file(self, rel):
        p = os.path.join(self.remote, rel)
        return (os.path.getsize(p), p) if os.path.isfile(p) else None

    def backend_files(self, rel):
        top = os.path.join(self.remote, rel)
        out = {}
        for folder, _, names in os.walk(top):
            for n in names:
                p = os.path.join(folder, n)
                out[os.path.relpath(p, top)] = (os.path.getsize(p), p)
        return out

    def stop(self):
        subprocess.run(["fusermount3", "-u", "-z", self.mount], stderr=subprocess.DEVNULL)
        for p in (self.proc, self.serve):
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()


class LocalDisk(Side):
    def __init__(self, root):
        super().__init__("local", os.path.join(root, "local"))
        os.makedirs(self.mount)


class Bench:
    def __init__(self, args, root):
        self.args = args
        self.root = root
        self.size = args.size_mib << 20
        self.results = {}  # (workload, side) -> [values]
        self.kinds = {}    # workload -> "s" (seconds) or "ops" (operations per second)
        self.order = []
        self.failures = []
        self.src = os.path.join(root, "src")
        os.makedirs(self.src)
        self.bigfile = os.path.join(self.src, "big.bin")
        write_pattern_file(self.bigfile, self.size)
        self.tarball = os.path.join(self.src, "small.tar")
        self.make_tarball()

    def make_tarball(self):
        rng = random.Random(25)
        tree = os.path.join(self.src, "tree")
        self.tree_sizes = {}
        for i in range(UNTAR_FILES):
            rel = f"d{i % UNTAR_FOLDERS:02d}/f{i:05d}.txt"
            p = os.path.join(tree, rel)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            data = rng.randbytes(rng.randint(100, 4000))
            with open(p, "wb") as f:
                f.write(data)
            self.tree_sizes[rel] = len(data)
        with tarfile.open(self.tarball, "w") as t:
            t.add(tree, arcname="tree")

    def record(self, workload, side, value, kind="s"):
        if workload not in self.kinds:
            self.kinds[workload] = kind
            self.order.append(workload)
        self.results.setdefault((workload, side.name), []).append(value)
        unit = "s" if kind == "s" else "ops/s"
        print(f"  {side.name:6s} {workload}: {value:.3f} {unit}", flush=True)

    # ---- Seeding: the same content on both back ends before the drives see it ------------

    def seed(self, devcloud, remote):
        print("seeding both back ends", flush=True)
        for r in range(self.args.rounds):
            if "reads" in self.args.only:
                devcloud.fs("put", f"/big{r}.bin", size=self.size)
                shutil.copyfile(self.bigfile, os.path.join(remote, f"big{r}.bin"))
                shutil.copyfile(self.bigfile, os.path.join(self.sides_local.mount, f"big{r}.bin"))
            if "listing" not in self.args.only:
                continue
            devcloud.fs("mkdir", f"/ls{r}")
            os.makedirs(os.path.join(remote, f"ls{r}"))
            local = os.path.join(self.sides_local.mount, f"ls{r}")
            os.makedirs(local)
            for i in range(LIST_ENTRIES):
                name = f"entry{i:05d}.txt"
                text = f"{r}:{i}\n"
                devcloud.fs("put", f"/ls{r}/{name}", content=text)
                for folder in (os.path.join(remote, f"ls{r}"), local):
                    with open(os.path.join(folder, name), "w") as f:
                        f.write(text)

    # ---- Workloads ---------------------------------------------------------------------------

    def listing(self, side, r):
        folder = side.path(f"ls{r}")

        def count():
            out = subprocess.run(["ls", "-l", folder], capture_output=True, text=True)
            return sum(1 for line in out.stdout.splitlines() if not line.startswith("total"))

        t0 = time.monotonic()
        complete = wait_for(f"{side.name} listing", lambda: count() == LIST_ENTRIES, 600)
        cold = time.monotonic() - t0
        t0 = time.monotonic()
        warm_count = count()
        warm = time.monotonic() - t0
        if not complete or warm_count != LIST_ENTRIES:
            self.failures.append(f"{side.name}: ls{r} listed {warm_count} entries")
        self.record("ls -l of 10,000 entries, cold, until complete", side, cold)
        self.record("ls -l of 10,000 entries, warm", side, warm)

    def reads(self, side, r):
        path = side.path(f"big{r}.bin")
        if side.name == "local":
            # The local disk's cold read starts outside the page cache too.
            fd = os.open(path, os.O_RDONLY)
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            os.close(fd)
        for label in ("cold", "warm"):
            t0 = time.monotonic()
            n = read_all(path)
            took = time.monotonic() - t0
            if n != self.size:
                self.failures.append(f"{side.name}: {label} read of big{r}.bin gave {n} bytes")
            self.record(f"{label} read {self.args.size_mib} MiB", side, took)

    def copy_in(self, side, r):
        rel = f"copy{r}.bin"
        t0 = time.monotonic()
        shutil.copyfile(self.bigfile, side.path(rel))
        if side.name != "local":
            def landed():
                found = side.backend_file(rel)
                return found is not None and found[0] == self.size and \
                    os.path.exists(found[1]) and os.path.getsize(found[1]) == self.size
            if not wait_for(f"{side.name} copy-in", landed):
                self.failures.append(f"{side.name}: {rel} never reached the back end")
        self.record(f"copy-in {self.args.size_mib} MiB, until on the back end", side,
                    time.monotonic() - t0)

    def untar(self, side, r):
        rel = f"untar{r}"
        os.mkdir(side.path(rel))
        t0 = time.monotonic()
        subprocess.run(["tar", "-xf", self.tarball, "-C", side.path(rel)], check=True)
        returned = time.monotonic() - t0
        self.record("untar 5,000 small files: tar returns", side, returned)
        if side.name == "local":
            return
        want = {f"tree/{k}": v for k, v in self.tree_sizes.items()}

        def landed():
            have = side.backend_files(rel)
            return all(have.get(k, (None,))[0] == v for k, v in want.items())

        if not wait_for(f"{side.name} untar", landed):
            self.failures.append(f"{side.name}: {rel} never fully reached the back end")
        self.record("untar 5,000 small files: all on the back end", side,
                    time.monotonic() - t0)

    def metadata_and_renames(self, side, r):
        rel = f"meta{r}"
        folder = side.path(rel)
        os.mkdir(folder)
        payload = b"m" * META_SIZE
        t0 = time.monotonic()
        for i in range(META_FILES):
            p = os.path.join(folder, f"f{i:04d}")
            with open(p, "wb") as f:
                f.write(payload)
            if os.stat(p).st_size != META_SIZE:
                self.failures.append(f"{side.name}: {p} has the wrong size after close")
        self.record("2,000 x create, write 1 KiB, close, stat", side,
                    META_FILES / (time.monotonic() - t0), "ops")
        # The renames start from files the back end holds (not timed).
        if side.name != "local":
            want = {f"f{i:04d}" for i in range(META_FILES)}
            if not wait_for(f"{side.name} files before renames",
                            lambda: want <= set(side.backend_files(rel))):
                self.failures.append(f"{side.name}: {rel} never reached the back end")
        t0 = time.monotonic()
        for i in range(META_FILES):
            os.rename(os.path.join(folder, f"f{i:04d}"), os.path.join(folder, f"g{i:04d}"))
        self.record("2,000 renames", side, META_FILES / (time.monotonic() - t0), "ops")

    def git_clone(self, side, r):
        target = side.path(f"git{r}")
        t0 = time.monotonic()
        done = subprocess.run(["git", "clone", "-q", self.args.repo, target],
                              capture_output=True, text=True)
        took = time.monotonic() - t0
        if done.returncode != 0:
            self.failures.append(f"{side.name}: git clone failed: {done.stderr.strip()[:200]}")
            took = float("nan")
        else:
            fsck = subprocess.run(["git", "-C", target, "fsck", "--full"], capture_output=True,
                                  text=True)
            if fsck.returncode != 0:
                self.failures.append(f"{side.name}: git fsck failed in git{r}")
        self.record("git clone of a local repository", side, took)

    # ---- The end: what each back end holds ------------------------------------------------

    def check_backends(self, sides):
        print("checking the content on both back ends", flush=True)
        big_sum = sha256_of(self.bigfile)
        tree = os.path.join(self.src, "tree")
        tree_sums = {rel: sha256_of(os.path.join(tree, rel)) for rel in self.tree_sizes}
        for side in sides:
            for r in range(self.args.rounds):
                found = side.backend_file(f"copy{r}.bin")
                if "copy" in self.args.only and (found is None or sha256_of(found[1]) != big_sum):
                    self.failures.append(f"{side.name}: copy{r}.bin differs on the back end")
                files = side.backend_files(f"untar{r}")
                for rel, digest in tree_sums.items():
                    if "untar" not in self.args.only:
                        break
                    got = files.get(f"tree/{rel}")
                    if got is None or sha256_of(got[1]) != digest:
                        self.failures.append(f"{side.name}: untar{r}/tree/{rel} differs")
                        break
                if "meta" not in self.args.only:
                    continue

                def renamed():
                    names = set(side.backend_files(f"meta{r}"))
                    return names == {f"g{i:04d}" for i in range(META_FILES)}

                if not wait_for(f"{side.name} renames on the back end", renamed):
                    self.failures.append(f"{side.name}: meta{r} does not hold the new names")
                else:
                    for rel, (size, where) in side.backend_files(f"meta{r}").items():
                        if size != META_SIZE or open(where, "rb").read() != b"m" * META_SIZE:
                            self.failures.append(f"{side.name}: meta{r}/{rel} differs")
                            break

    def report(self, memory):
        def fmt(kind, v):
            if v != v:  # NaN
                return "fails"
            return f"{v:,.0f} ops/s" if kind == "ops" else f"{v:.2f} s"

        print()
        print("| workload | ours | rclone | local disk | ours ÷ rclone |")
        print("|---|---|---|---|---|")
        for w in self.order:
            kind = self.kinds[w]
            med = {}
            for name in ("ours", "rclone", "local"):
                vals = [v for v in self.results.get((w, name), []) if v == v]
                med[name] = statistics.median(vals) if vals else None
            cells = [fmt(kind, med[n]) if med[n] is not None else "–"
                     for n in ("ours", "rclone", "local")]
            ratio = "–"
            if med["ours"] and med["rclone"]:
                # In time: for rates the ratio of the rates turned over.
                r = med["ours"] / med["rclone"] if kind == "s" else med["rclone"] / med["ours"]
                ratio = f"{r:.2f}"
            print(f"| {w} | {cells[0]} | {cells[1]} | {cells[2]} | {ratio} |")
        print()
        print(f"Peak memory: our client {memory['ours']:.0f} MB, "
              f"rclone mount {memory['rclone']:.0f} MB")
        print(f"Rounds: {self.args.rounds}, medians; large file {self.args.size_mib} MiB")


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("vantrell")
    ap.add_argument("devcloud")
    ap.add_argument("--size-mib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--repo", default=None, help="local repository to clone (default: this one)")
    ap.add_argument("--workdir", default=os.environ.get("TMPDIR", "/var/tmp"))
    ap.add_argument("--only", default="listing,reads,copy,untar,meta,git",
                    help="workloads to run, comma-separated (default: all); "
                         "meta holds the metadata operations and the renames")
    args = ap.parse_args()
    args.only = set(args.only.split(","))
    if args.repo is None:
        here = os.path.dirname(os.path.abspath(__file__))
        args.repo = subprocess.run(["git", "-C", here, "rev-parse", "--show-toplevel"],
                                   capture_output=True, text=True, check=True).stdout.strip()
    root = tempfile.mkdtemp(prefix="vt-compare-", dir=args.workdir)
    devcloud = ours = rclone = None
    try:
        bench = Bench(args, root)
        local = LocalDisk(root)
        bench.sides_local = local
        devcloud = DevCloud(args.devcloud, root)
        rclone_side_root = os.path.join(root, "rc")
        os.makedirs(rclone_side_root)
        # Both back ends get the same content before either drive starts.
        remote = os.path.join(rclone_side_root, "remote")
        os.makedirs(remote)

        bench.seed(devcloud, remote)
        ours = OurDrive(args.vantrell, devcloud, root)
        rclone = RcloneDrive(rclone_side_root)
        drives = [ours, rclone]
        every = {"listing": bench.listing, "reads": bench.reads, "copy": bench.copy_in,
                 "untar": bench.untar, "meta": bench.metadata_and_renames,
                 "git": bench.git_clone}
        workloads = [work for name, work in every.items() if name in args.only]
        for r in range(args.rounds):
            print(f"round {r + 1}", flush=True)
            order = drives if r % 2 == 0 else list(reversed(drives))
            for work in workloads:
                for side in order + [local]:
                    work(side, r)
        bench.check_backends(drives)
        memory = {"ours": peak_rss_mb(ours.pid), "rclone": peak_rss_mb(rclone.pid)}
        bench.report(memory)
        if bench.failures:
            print("\nFailures:")
            for f in bench.failures:
                print(f"- {f}")
            return 1
        print("\nContent checked on both back ends: identical to the sources.")
        return 0
    finally:
        for s in (ours, rclone):
            if s is not None:
                s.stop()
        if devcloud is not None:
            devcloud.stop()
        if not os.environ.get("KEEP_COMPARE_DIR"):
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
