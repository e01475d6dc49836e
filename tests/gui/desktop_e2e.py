#!/usr/bin/python3
"""The desktop client as a person uses it, through the accessibility tree.

Run inside a display and a session bus (xvfb-run -a dbus-run-session -- ...). Starts a dev
service and the real program, signs in through the dialog, reads the quota and a sync in
progress from the status window, deletes a queued sub-task in the task manager, and turns the
autostart entry on and off in the settings window. Screenshots of each window go to --shots.
Every wait is for a condition in the tree, the file system or the process, with a generous bound.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

SKIP = 77
BOUND = 120.0


class Failure(Exception):
    pass


class Unregistered(Exception):
    pass


UNREGISTERED = "Couldn't register with accessibility bus"


def wait_for(what, probe, bound=BOUND):
    """Polls probe() until it returns something true; its value."""
    end = time.monotonic() + bound
    last_error = None
    while time.monotonic() < end:
        try:
            value = probe()
            if value:
                return value
        except GLib.Error as error:  # a widget went away while it was read
            last_error = error
        pump(0.05)
    raise Failure(f"timed out waiting for {what}" + (f" ({last_error})" if last_error else ""))


def pump(seconds):
    """Lets this process answer the accessibility services while it waits."""
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.pending():
            context.iteration(False)
        time.sleep(0.01)


def showing(acc):
    return acc.get_state_set().contains(Atspi.StateType.SHOWING)


def walk(acc):
    yield acc
    for i in range(acc.get_child_count()):
        child = acc.get_child_at_index(i)
        if child is not None:
            yield from walk(child)


def text_of(acc):
    if "Text" in acc.get_interfaces():
        return Atspi.Text.get_text(acc, 0, -1)
    return acc.get_name()


class Desktop:
    def __init__(self, pid):
        self.pid = pid

    def app(self):
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is not None and app.get_process_id() == self.pid:
                return app
        return None

    def window(self, title):
        app = self.app()
        if app is None:
            return None
        for i in range(app.get_child_count()):
            win = app.get_child_at_index(i)
            if win is not None and win.get_name() == title and showing(win):
                return win
        return None

    def wait_window(self, title):
        return wait_for(f'window "{title}"', lambda: self.window(title))

    def alert(self, text):
        """A message or question showing a label with exactly this text."""
        app = self.app()
        if app is None:
            return None
        for i in range(app.get_child_count()):
            win = app.get_child_at_index(i)
            if (win is not None and win.get_role_name() == "alert" and showing(win) and
                    find(win, "label", match=lambda a: text_of(a) == text)):
                return win
        return None

    def wait_alert(self, text):
        return wait_for(f'the message "{text}"', lambda: self.alert(text))

    def wait_gone(self, title):
        wait_for(f'window "{title}" to close', lambda: self.window(title) is None)


def find(root, role, name=None, match=None):
    if root is None:  # the application is not (or no longer, or not yet) on the bus
        return None
    for acc in walk(root):
        if acc.get_role_name() != role or not showing(acc):
            continue
        if name is not None and acc.get_name() != name:
            continue
        if match is not None and not match(acc):
            continue
        return acc
    return None


def need(root, role, name=None, match=None):
    return wait_for(f'{role} "{name}"', lambda: find(root, role, name, match))


def press(root, name, role="push button"):
    button = need(root, role, name)
    wait_for(f'"{name}" to be enabled',
             lambda: button.get_state_set().contains(Atspi.StateType.SENSITIVE))
    Atspi.Action.do_action(button, 0)


def type_into(root, name, text, role="text"):
    field = need(root, role, name)
    Atspi.EditableText.set_text_contents(field, text)


def label_text(root, name):
    if name is None:  # the first label that shows text
        return text_of(need(root, "label", match=lambda a: text_of(a) != ""))
    return text_of(need(root, "label", name))


def wait_label(root, name, predicate, what):
    return wait_for(what, lambda: (lambda t: t if predicate(t) else None)(label_text(root, name)))


class DevCloud:
    def __init__(self, program, folder, config):
        path = os.path.join(folder, "devcloud.json")
        with open(path, "w") as f:
            json.dump(config, f)
        self.proc = subprocess.Popen(
            [program, "--data", os.path.join(folder, "devcloud"), "--port", "0", "--config", path],
            stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        prefix = "vantrell-devcloud listening on "
        if not line.startswith(prefix):
            raise Failure("the dev service did not start: " + line)
        self.url = line[len(prefix):].strip()

    def call(self, method, what, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.url + "/__devcloud/" + what, data=data,
                                         method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=30) as answer:
            return json.loads(answer.read() or b"{}")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def windows():
    """The names of the screen's windows."""
    return subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True,
                          timeout=60).stdout


def screenshot(folder, name, window):
    """The window's part of the screen."""
    if not folder:
        return
    os.makedirs(folder, exist_ok=True)
    box = Atspi.Component.get_extents(window, Atspi.CoordType.SCREEN)
    subprocess.run(["import", "-window", "root", "-crop",
                    f"{box.width}x{box.height}+{box.x}+{box.y}", "+repage",
                    os.path.join(folder, name + ".png")], check=True, timeout=60)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vantrell", required=True)
    parser.add_argument("--devcloud", required=True)
    parser.add_argument("--shots", default=os.environ.get("VT_DESKTOP_SHOTS", ""),
                        help="folder for screenshots of the windows (docs/screenshots)")
    args = parser.parse_args()
    if not os.path.exists("/dev/fuse"):
        print("SKIPPED: no /dev/fuse, the drive cannot be mounted here")
        return SKIP
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("SKIPPED: run inside dbus-run-session")
        return SKIP
    if shutil.which("Xvfb") is None:
        print("SKIPPED: Xvfb is not installed")
        return SKIP
    display = start_display()
    try:
        # The accessibility services of a loaded machine sometimes leave a new program
        # unregistered (it says so on standard error): then the scenario runs once more, on a
        # fresh bus and screen state; any other failure counts at once.
        for attempt in (1, 2):
            try:
                return run(args)
            except Unregistered as note:
                print(f"attempt {attempt}: {note}; the program was not in the accessibility tree")
        raise Failure("the program never registered with the accessibility services")
    finally:
        display.terminate()
        display.wait(30)


def start_display():
    """A virtual screen of its own; its number is known once the server is ready for clients."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as announce:
        number = announce.readline().strip()
    if not number:
        raise Failure("Xvfb did not start")
    os.environ["DISPLAY"] = ":" + number
    return server


def run(args):

    # The accessibility registry is up before the program registers with it.
    wait_for("the accessibility registry", lambda: Atspi.get_desktop(0) is not None and
             Atspi.get_desktop(0).get_child_count() >= 0)
    home = tempfile.mkdtemp(prefix="vt-desktop-")
    drive = os.path.join(home, "drive")
    cloud = DevCloud(args.devcloud, home, {
        "accounts": [{"user": "demo", "password": "demo", "quota": 10, "used": 1073741824}]})
    suppressions = os.path.join(os.path.dirname(os.path.abspath(__file__)), "desktop-lsan.supp")
    env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=home, VANTRELL_SHM_KEY="private",
               NO_AT_BRIDGE="0",
               LSAN_OPTIONS=f"suppressions={suppressions}:" + os.environ.get("LSAN_OPTIONS", ""))
    for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME"):
        env.pop(name, None)
    errors = tempfile.NamedTemporaryFile(prefix="vt-desktop-err-", mode="w+")
    client = subprocess.Popen([args.vantrell, "--access-point", cloud.url, "--user", "demo",
                               "--mount", drive], env=env, stderr=errors)
    ui = Desktop(client.pid)
    autostart = os.path.join(home, ".config", "autostart", "vantrell.desktop")
    try:
        return drive_client(args, ui, cloud, client, drive, autostart)
    except Failure as failure:
        errors.seek(0)
        said = errors.read()
        if UNREGISTERED in said:
            raise Unregistered(str(failure)) from failure
        sys.stdout.write(said)
        dump(Atspi.get_desktop(0))
        raise
    finally:
        stop_client(client, drive, cloud, home)


def dump(acc, depth=0):
    """The tree as it stands, for the failure's report."""
    try:
        print("tree:", "  " * depth + acc.get_role_name(), repr(acc.get_name()),
              repr(text_of(acc)), "showing" if showing(acc) else "")
        for i in range(acc.get_child_count()):
            dump(acc.get_child_at_index(i), depth + 1)
    except GLib.Error as error:
        print("tree:", "  " * depth + "(unreadable)", error)


def stop_client(client, drive, cloud, home):
    if client.poll() is None:
        client.send_signal(signal.SIGTERM)
        try:
            client.wait(60)
        except subprocess.TimeoutExpired:
            client.kill()
            client.wait()
    if os.path.ismount(drive):
        subprocess.run(["fusermount3", "-u", "-z", drive])
    cloud.stop()
    shutil.rmtree(home, ignore_errors=True)


def drive_client(args, ui, cloud, client, drive, autostart):
    if True:
        # Sign-in dialog: an empty user name is refused without a call; then a real sign-in.
        dialog = ui.wait_window("Vantrell Cloud")
        need(dialog, "push button", "Sign In")
        type_into(dialog, "Access Point", cloud.url)
        type_into(dialog, "User Name", "")
        press(dialog, "Sign In")
        wait_label(dialog, "Status", lambda t: t == "UserName_Empty", "the empty user refusal")
        type_into(dialog, "User Name", "demo")
        type_into(dialog, "Password", "wrong", role="password text")
        press(dialog, "Sign In")
        wait_label(dialog, "Status", lambda t: t == "Login_Failed", "a refused password")
        type_into(dialog, "Password", "demo", role="password text")
        screenshot(args.shots, "sign-in", dialog)
        press(dialog, "Sign In")

        # Without a panel the status window opens once the drive is mounted.
        # Its title is the product's name, which the service's branding may change.
        status = wait_for("the status window", lambda: find(
            ui.app(), "frame", match=lambda w: find(w, "label", "Quota") is not None))
        quota = wait_label(status, "Quota", lambda t: "used of" in t, "the quota")
        if quota != " 1.000 GB used of 10 GB ":
            raise Failure(f"quota shows {quota!r}")
        wait_label(status, "Sync status", lambda t: t == "All data has been synced to cloud",
                   "the synced state")
        if not os.path.ismount(drive):
            raise Failure("the drive is not mounted")

        # A stalled upload is a sync in progress.
        cloud.call("POST", "fault", {"prefix": "/upload", "kind": "stall", "count": 1000})
        cloud.call("POST", "fault", {"prefix": "/filesvr", "kind": "stall", "count": 1000})
        with open(os.path.join(drive, "report.txt"), "wb") as f:
            f.write(b"x" * 300000)
        wait_label(status, "Sync status", lambda t: t == "Syncing 0 of 1 items",
                   "a sync in progress")
        wait_label(status, "Transfer", lambda t: t.endswith(" - report.txt"), "the transfer line")
        screenshot(args.shots, "status-syncing", status)
        floating = ui.wait_window("Sync Status")
        wait_label(floating, None, lambda t: t == "Syncing 0 of 1 items", "the floating window")
        screenshot(args.shots, "sync-status", floating)

        # Paused, the next change waits in the queue; the task manager lists and deletes it.
        press(status, "Pause")
        wait_for("the paused state",
                 lambda: find(status, "push button", "Start"))
        with open(os.path.join(drive, "notes.txt"), "wb") as f:
            f.write(b"notes")
        wait_label(status, "Sync status", lambda t: t == "2 items pending sync",
                   "two queued items")
        press(status, "Task Manager")
        tasks = ui.wait_window("Task Manager")
        table = need(tasks, "table")

        def row_of(name):
            t = Atspi.Table
            for r in range(t.get_n_rows(table)):
                cell = t.get_accessible_at(table, r, 3)
                if cell is not None and cell.get_name() == name:
                    return r + 1  # 0 is "no row"
            return 0

        def row_cells(r):
            return [Atspi.Table.get_accessible_at(table, r, c).get_name() for c in range(4)]

        pending = wait_for("the queued notes.txt", lambda: row_of("/notes.txt")) - 1
        if row_cells(pending)[1:3] != ["Pending", "PUT"]:
            raise Failure(f"the queued row shows {row_cells(pending)}")
        wait_for("the running report.txt", lambda: row_of("/report.txt"))
        need(tasks, "push button", "Resume")  # the pause item offers to resume while paused
        screenshot(args.shots, "task-manager", tasks)
        # Delete without a selection: refused, nothing deleted.
        Atspi.Table.remove_row_selection(table, pending)
        press(tasks, "Delete")
        refusal = ui.wait_alert("No Selected Task")
        if not find(refusal, "label", match=lambda a: text_of(a) ==
                    "Please select the task you want to delete"):
            raise Failure("the refusal does not say what to do")
        press(refusal, "Close")
        wait_for("the refusal to close", lambda: ui.alert("No Selected Task") is None)
        pending = row_of("/notes.txt") - 1
        if pending < 0:
            raise Failure("a delete without a selection took a row")
        Atspi.Table.add_row_selection(table, pending)
        press(tasks, "Delete")
        row_id = row_cells(pending)[0]
        question = ui.wait_alert("Confirm delete task with task id: " + row_id)
        press(question, "Confirm")
        wait_for("the row to go", lambda: row_of("/notes.txt") == 0)
        if row_of("/report.txt") == 0:
            raise Failure("the delete took the other row too")
        press(tasks, "Close")

        # Settings: the autostart entry follows the check box.
        press(status, "Preferences")
        settings = ui.wait_window("Settings")
        box = need(settings, "check box", "Start at login")
        if os.path.exists(autostart) != box.get_state_set().contains(Atspi.StateType.CHECKED):
            raise Failure("the box does not show the autostart entry")
        if os.path.exists(autostart):
            Atspi.Action.do_action(box, 0)
            wait_for("the entry to go", lambda: not os.path.exists(autostart))
        Atspi.Action.do_action(box, 0)
        wait_for("the autostart entry", lambda: os.path.exists(autostart))
        with open(autostart) as f:
            entry = f.read()
        if f'Exec="{os.path.realpath(args.vantrell)}" --stored' not in entry:
            raise Failure("the autostart entry runs something else:\n" + entry)
        screenshot(args.shots, "settings", settings)
        Atspi.Action.do_action(box, 0)
        wait_for("the entry to go", lambda: not os.path.exists(autostart))
        press(settings, "Close")

        # The folder managers and the offline folder dialog open and close.
        press(status, "Offline Folders")
        offline = ui.wait_window("Offline Folder Manager")
        press(offline, "Add")
        add = ui.wait_window("Add Offline Folder")
        screenshot(args.shots, "offline-folder", add)
        press(add, "Cancel")
        ui.wait_gone("Add Offline Folder")
        screenshot(args.shots, "offline-folders", offline)
        press(offline, "Close")
        press(status, "Attach")
        attached = ui.wait_window("Attached Folder Manager")
        press(attached, "Attach")
        attach = ui.wait_window("Attach Folder")
        type_into(attach, "Location", "/media/USB/x")
        type_into(attach, "Name", "x")
        press(attach, "Attach")
        refusal = ui.wait_alert("Error")
        if not find(refusal, "label", match=lambda a: text_of(a) ==
                    "It is not allowed to attach a folder under /media"):
            raise Failure("a folder on a removable medium was not refused")
        press(refusal, "Close")
        screenshot(args.shots, "attach-folder", attach)
        press(attach, "Cancel")
        ui.wait_gone("Attach Folder")
        screenshot(args.shots, "attached-folders", attached)
        press(attached, "Close")

        # Exit, in the way sign-out ends the session: the drive is unmounted and the queue
        # handed over first, then the same process starts again with the sign-in dialog; the
        # token is forgotten, the user kept. (The new start is seen on the screen: after an
        # exec the accessibility registry may not take the same process again in time.)
        login = os.path.join(os.path.dirname(drive), ".config", "vantrell", "login")
        with open(login) as f:
            if "VantrellCloudToken=" not in f.read():
                raise Failure("the sign-in kept no token although automatic sign-in was on")
        cloud.call("DELETE", "fault")
        if '"Vantrell Cloud"' in windows():
            raise Failure("the sign-in dialog is still there")
        press(status, "Sign Out")
        wait_for("the drive to be unmounted", lambda: not os.path.ismount(drive))
        wait_for("the sign-in dialog again",
                 lambda: '"Vantrell Cloud"' in windows() and client.poll() is None)
        with open(login) as f:
            kept = f.read()
        if "VantrellCloudToken=" in kept or "VantrellCloudUserName=demo" not in kept:
            raise Failure("the sign-out left the login file as:\n" + kept)
        # Closing the dialog (here by SIGTERM) ends the program without signing in.
        client.send_signal(signal.SIGTERM)
        code = client.wait(timeout=120)
        if code != 1:
            raise Failure(f"the cancelled sign-in ended with {code}")
        if os.path.ismount(drive):
            raise Failure("the drive is mounted after the sign-out")
        print("desktop end-to-end: passed")
        return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Failure as failure:
        print("FAILED:", failure)
        sys.exit(1)
