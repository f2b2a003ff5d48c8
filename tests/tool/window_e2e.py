#!/usr/bin/env python3
"""The tool as a person uses it: the real qfm01 under Xvfb against the emulated module.

Opens the module, previews a finger, enrols "001,张三" with presses and lifts, searches,
deletes and closes, then closes the window. After each step it saves a screenshot and
checks the status line, the entry list and the image view: text regions against the same
window drawn in the expected state (tool_window_reference), the image view by its pixels.
Where the keyboard focus lands after a task varies from machine to machine (it follows the
order in which the window saw its buttons disabled and itself activated), and a focused list
draws its current entry. So before it looks at the list or the buttons after a task, the test
clicks the list's first row, as a person picking the entry would, and compares with a
reference drawn in the state such a click leaves.

  window_e2e.py --bin BUILD/bin --reference tool_window_reference --shots DIR
"""
import argparse
import ctypes
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SLOGAN = "Corvalix——致力于打造最好的国产操作系统适配软件"
STEP_LIMIT = 60  # seconds a step may take before the test gives up on it
FINGER = "21"
# On some machines a Qt program's connection to Xvfb fails at start now and then
# ("could not connect to display") while plain Xlib clients connect every time; such a
# start is retried, as a person would start the program again.
X_CONNECT_FAILURE = "could not connect to display"
START_ATTEMPTS = 20


class Failure(Exception):
    pass


def run(*command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def until(what, probe):
    """Polls probe() until it returns a true value; fails the test after STEP_LIMIT."""
    deadline = time.monotonic() + STEP_LIMIT
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure(f"gave up waiting for {what}")
        time.sleep(0.05)


class Regions:
    """Where the window's parts lie on the screen, from the reference program's report."""

    def __init__(self, report):
        self.window = report["window"]
        cx, cy = report["central"]
        wx, wy, ww, wh = self.window
        self.status = (cx + 20, cy + 285, wx + ww - (cx + 20), wy + wh - (cy + 285))
        self.list = (cx + 380, cy, 190, 288)
        self.view = (cx + 1, cy + 1, 254, 286)  # inside the view's border
        self.buttons = (wx + 270, wy + 60, 100, 260)
        self.text_right = report["textRight"]

    def first_row(self):
        x, y = self.list[0], self.list[1]
        return x + 40, y + 9

    def button(self, row):
        wx, wy = self.window[0], self.window[1]
        return wx + 320, wy + 77 + 45 * row


class Screen:
    def __init__(self, work, shots):
        self.work = work
        self.shots = shots
        self.count = 0

    def grab(self, name=None):
        path = os.path.join(self.work, "screen.png")
        run("import", "-window", "root", path)
        return self.keep(path, name) if name else path

    def keep(self, shot, name):
        """Saves a screenshot as the next step's picture."""
        self.count += 1
        path = os.path.join(self.shots, f"{self.count:02d}-{name}.png")
        shutil.copyfile(shot, path)
        return path

    def crop(self, shot, region):
        x, y, w, h = region
        out = os.path.join(self.work, f"crop-{x}-{y}-{w}-{h}-{os.path.basename(shot)}")
        run("convert", shot, "-crop", f"{w}x{h}+{x}+{y}", "+repage", out)
        return out

    @staticmethod
    def differing_pixels(a, b, fuzz="10%"):
        done = subprocess.run(["compare", "-metric", "AE", "-fuzz", fuzz, a, b, "null:"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        return float(done.stderr.split()[0])

    def same(self, shot, reference, region):
        # Both windows are drawn focused; a few pixels may still differ at glyph edges.
        return self.differing_pixels(self.crop(shot, region), self.crop(reference, region)) <= 12

    def measure(self, shot, region, expression, colorspace):
        crop = self.crop(shot, region)
        done = run("convert", crop, "-colorspace", colorspace, "-format", expression, "info:")
        return float(done.stdout)


class Session:
    """Owns every process the test starts and ends them, whatever happens."""

    def __init__(self, args):
        self.args = args
        self.processes = []
        self.closers = []
        self.display_started = False
        self.work = tempfile.mkdtemp(prefix="qfm01-e2e-")
        # Every program the test runs, ImageMagick and xdotool included, talks to our display.
        self.env = os.environ
        self.env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.env.update(QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=self.work)

    def on_close(self, action):
        self.closers.append(action)

    def start(self, command, **kwargs):
        process = subprocess.Popen(command, env=self.env, start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def close(self):
        for action in self.closers:
            action()
        for process in reversed(self.processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    def start_display(self):
        # A display number of our own, away from the low numbers desktops and other test
        # runs take; the server fails to start when the number is taken, and we try another.
        numbers = random.Random().sample(range(200, 900), 20)
        for number in numbers:
            if os.path.exists(f"/tmp/.X11-unix/X{number}") or os.path.exists(f"/tmp/.X{number}-lock"):
                continue
            server = self.start(["Xvfb", f":{number}", "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.env["DISPLAY"] = f":{number}"
            if until("the X server", lambda: server.poll() is not None and "ended" or self.display_answers()) is True:
                self.display_started = True
                return
        raise Failure("no free display number for Xvfb")

    def display_answers(self):
        try:
            X11(self.env["DISPLAY"]).close()
            return True
        except Failure:
            return False


class X11:
    """The few Xlib calls xdotool lacks, through ctypes."""

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    def __init__(self, display):
        lib = ctypes.CDLL("libX11.so.6")
        signatures = {
            "XOpenDisplay": (ctypes.c_void_p, [ctypes.c_char_p]),
            "XInternAtom": (ctypes.c_ulong, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]),
            "XSendEvent": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                          ctypes.c_void_p]),
            "XDisplayKeycodes": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int),
                                                ctypes.POINTER(ctypes.c_int)]),
            "XGetKeyboardMapping": (ctypes.POINTER(ctypes.c_ulong), [ctypes.c_void_p, ctypes.c_ubyte, ctypes.c_int,
                                                                     ctypes.POINTER(ctypes.c_int)]),
            "XChangeKeyboardMapping": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                      ctypes.POINTER(ctypes.c_ulong), ctypes.c_int]),
            "XFree": (ctypes.c_int, [ctypes.c_void_p]),
            "XSync": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int]),
            "XCloseDisplay": (ctypes.c_int, [ctypes.c_void_p]),
        }
        for name, (result, arguments) in signatures.items():
            getattr(lib, name).restype = result
            getattr(lib, name).argtypes = arguments
        self.lib = lib
        self.connection = lib.XOpenDisplay(display.encode())
        if not self.connection:
            raise Failure("cannot open the display " + display)

    def close(self):
        self.lib.XCloseDisplay(self.connection)

    def map_characters(self, characters):
        """Gives each character a key of its own, so that xdotool types it without remapping
        a key on the fly, which a busy program may read after the mapping changed back."""
        lib, low, high, per_key = self.lib, ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        lib.XDisplayKeycodes(self.connection, ctypes.byref(low), ctypes.byref(high))
        count = high.value - low.value + 1
        symbols = lib.XGetKeyboardMapping(self.connection, low.value, count, ctypes.byref(per_key))
        unused = [low.value + key for key in reversed(range(count))
                  if not any(symbols[key * per_key.value + i] for i in range(per_key.value))]
        lib.XFree(symbols)
        if len(unused) < len(characters):
            raise Failure("no free keys to type with")
        for character, keycode in zip(characters, unused):
            keysym = (ctypes.c_ulong * 1)(0x1000000 + ord(character))
            lib.XChangeKeyboardMapping(self.connection, keycode, 1, keysym, 1)
        lib.XSync(self.connection, 0)

    def close_window(self, window):
        """Asks the window to close as a window manager would (WM_DELETE_WINDOW)."""
        event = self.ClientMessage()
        event.type = 33  # ClientMessage
        event.window = window
        event.message_type = self.lib.XInternAtom(self.connection, b"WM_PROTOCOLS", 0)
        event.format = 32
        event.data[0] = self.lib.XInternAtom(self.connection, b"WM_DELETE_WINDOW", 0)
        self.lib.XSendEvent(self.connection, window, 0, 0, ctypes.byref(event))
        self.lib.XSync(self.connection, 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--reference", required=True)
    parser.add_argument("--shots", required=True)
    args = parser.parse_args()
    args.bin, args.reference, args.shots = map(os.path.abspath, (args.bin, args.reference, args.shots))
    shutil.rmtree(args.shots, ignore_errors=True)
    os.makedirs(args.shots)

    session = Session(args)
    try:
        drive(session, args)
    except Exception:
        if session.display_started:
            subprocess.run(["import", "-window", "root", os.path.join(args.shots, "failure.png")])
        raise
    finally:
        session.close()
    print("window end-to-end run passed; screenshots in", args.shots)


def drive(session, args):
    session.start_display()
    env = session.env
    screen = Screen(session.work, args.shots)

    def reference(name, status, *entries, list_clicked=True):
        path = os.path.join(args.shots, f"reference-{name}.png")
        options = ["--list-clicked"] if list_clicked else []
        for _ in range(START_ATTEMPTS):
            done = subprocess.run([args.reference, *options, path, status, *entries], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if done.returncode == 0:
                return path, Regions(json.loads(done.stdout.strip().splitlines()[-1]))
            if X_CONNECT_FAILURE not in done.stderr:
                break
        raise Failure(f"the reference window for {name} failed: {done.stderr}")

    initial, regions = reference("initial", SLOGAN, list_clicked=False)
    opened, _ = reference("opened", "打开设备成功")
    previewed, _ = reference("previewed", "获取图像成功")
    enrolled, _ = reference("enrolled", "注册指纹成功", "1", "张三")
    searched, search_regions = reference("searched", "搜索成功   nID=1 nSorce=", "1", "张三")
    deleted, _ = reference("deleted", "删除指纹成功")
    closed, _ = reference("closed", "关闭设备成功")
    # The status text that search results share, up to the score that varies.
    search_prefix = (regions.status[0], regions.status[1], search_regions.text_right - regions.status[0] - 2,
                     regions.status[3])

    x11 = X11(env["DISPLAY"])
    session.on_close(x11.close)
    x11.map_characters("张三")

    control = os.path.join(session.work, "control")
    os.symlink(os.path.join(args.bin, "img"), os.path.join(session.work, "img"))  # the window icon's path
    log_path = os.path.join(args.shots, "qfm01.log")

    def emuctl(*words):
        return run(os.path.join(args.bin, "qfm-emuctl"), control, *words, env=env).stdout.strip()

    def module_state():
        return dict(pair.split("=", 1) for pair in emuctl("state").split()[1:])

    def xdotool(*words):
        return run("xdotool", *words, env=env).stdout.strip()

    def click(x, y):
        xdotool("mousemove", str(x), str(y), "click", "1", "mousemove", "0", "0")

    def focused_shot():
        # The window is drawn as it is drawn focused, like the reference windows.
        xdotool("windowfocus", "--sync", window)
        return screen.grab()

    def shows(reference_shot, region):
        return lambda: (lambda shot: screen.same(shot, reference_shot, region) and shot)(focused_shot())

    def check(condition, message):
        if not condition:
            raise Failure(message)

    def check_after_clicking_list(shot, reference_shot, region, message):
        """Clicks the list's first row, then expects the region to look as in the reference."""
        click(*regions.first_row())
        try:
            until(message, shows(reference_shot, region))
        except Failure:
            raise Failure(message)
        screen.keep(screen.grab(), os.path.basename(shot)[3:-4] + "-list-clicked")

    def is_fingerprint(shot):
        saturation = screen.measure(shot, regions.view, "%[fx:mean.g]", "HSL")
        spread = screen.measure(shot, regions.view, "%[fx:standard_deviation]", "Gray")
        return saturation < 0.02 and spread > 0.1

    def answer_dialog(step, text):
        dialog = until("the input dialog", lambda: xdotool("search", "--onlyvisible", "--name", "^提示$"))
        dialog = dialog.split()[0]
        xdotool("mousemove", "--window", dialog, "100", "50")
        xdotool("type", "--delay", "30", text)
        screen.grab(f"{step}-typed")
        xdotool("key", "Return")

    def visible_window():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "qfm01"], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
        return found[0] if found else None

    for _ in range(START_ATTEMPTS):
        with open(log_path, "w") as log:
            tool = session.start([os.path.join(args.bin, "qfm-emulator"), "--control", control, "--",
                                  os.path.join(args.bin, "qfm01")], cwd=session.work, stdout=log, stderr=log)
        window = until("the window", lambda: visible_window() or (tool.poll() is not None and "ended"))
        if window != "ended":
            break
        with open(log_path) as log:
            if X_CONNECT_FAILURE not in log.read():
                raise Failure(f"qfm01 ended at start with status {tool.returncode}; see {log_path}")
    else:
        raise Failure("qfm01 could not connect to the display")
    geometry = xdotool("getwindowgeometry", "--shell", window)
    check(f"X={regions.window[0]}" in geometry and f"Y={regions.window[1]}" in geometry,
          "the window is not where the reference window was: " + geometry)

    shot = screen.keep(until("the first frame", shows(initial, regions.status)), "start")
    for part in (regions.list, regions.buttons):
        check(screen.same(shot, initial, part), "the window does not start as it should")
    check(screen.differing_pixels(screen.crop(shot, regions.view), screen.crop(initial, regions.view), "0%") == 0,
          "the default picture is not shown at start")

    # Open: the fresh module has an empty library.
    click(*regions.button(0))
    shot = screen.keep(until("打开设备成功", shows(opened, regions.status)), "opened")
    check_after_clicking_list(shot, opened, regions.list, "the list is not empty after opening")
    check(module_state()["initialised"] == "1", "the module was not initialised")

    # Preview with a finger on the sensor.
    emuctl("press", FINGER)
    click(*regions.button(1))
    shot = screen.keep(until("获取图像成功", shows(previewed, regions.status)), "previewed")
    check(is_fingerprint(shot), "the image view does not show a fingerprint after the preview")

    # Enrol 001,张三: press, lift once the module took the press, press again once the
    # tool has seen the empty sensor.
    emuctl("lift")
    click(*regions.button(2))
    answer_dialog("enrol", "001,张三")
    while module_state()["enrolled"] == "0":
        taken = int(module_state()["taken"])
        emuctl("press", FINGER)
        until("the press to be taken",
              lambda: int(module_state()["taken"]) > taken or module_state()["enrolled"] == "1")
        emuctl("lift")
        if module_state()["enrolled"] == "0":
            served = int(module_state()["commands"])
            until("the tool to see the empty sensor", lambda: int(module_state()["commands"]) >= served + 4)
    shot = screen.keep(until("注册指纹成功", shows(enrolled, regions.status)), "enrolled")
    check_after_clicking_list(shot, enrolled, regions.list, "the list does not show 0001|张三 after enrolling")
    check(module_state()["enrolled"] == "1", "the module holds no enrolled entry")

    # Search the same finger.
    emuctl("press", FINGER)
    click(*regions.button(3))
    shot = screen.keep(until("搜索成功   nID=1", shows(searched, search_prefix)), "searched")
    check(is_fingerprint(shot), "the image view does not show the searched finger")
    check_after_clicking_list(shot, searched, regions.list, "the list changed during the search")

    # Delete entry 1.
    emuctl("lift")
    click(*regions.button(4))
    answer_dialog("delete", "001,001")
    shot = screen.keep(until("删除指纹成功", shows(deleted, regions.status)), "deleted")
    check_after_clicking_list(shot, deleted, regions.list, "the list still shows the deleted entry")
    check(module_state()["enrolled"] == "0", "the module still holds the entry")

    # Close the module: the default picture returns, only 打开设备 stays usable.
    click(*regions.button(5))
    shot = screen.keep(until("关闭设备成功", shows(closed, regions.status)), "closed")
    check_after_clicking_list(shot, closed, regions.buttons, "the device buttons are not disabled after closing")
    check(screen.differing_pixels(screen.crop(shot, regions.view), screen.crop(initial, regions.view), "0%") == 0,
          "the default picture is not back after closing")
    until("the module's descriptor to close", lambda: module_state()["open"] == "0")

    # Close the window: the program ends, and the launcher with it, successfully.
    x11.close_window(int(window))
    until("the program to end", lambda: tool.poll() is not None)
    check(tool.returncode == 0, f"qfm01 ended with status {tool.returncode}")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAILED:", failure, file=sys.stderr)
        sys.exit(1)
