#!/usr/bin/env python3
"""A short session with a QFM01 fingerprint module through libQFM_Interface.

It is meant to be watched: every step says what the program asks of the module and
what a person at the sensor does. Run it against the emulated module, for example:

    build/bin/qfm-emulator --control /tmp/qfm.sock -- \\
        python3 scripts/library-session.py --library build/lib/libQFM_Interface.so \\
            --emuctl build/bin/qfm-emuctl --control /tmp/qfm.sock --image fingerprint.png

The "person" is played by this script: where someone would put a finger on the sensor
or lift it, the script tells the emulated module so through qfm-emuctl.
"""

import argparse
import ctypes
import struct
import subprocess
import sys
import time
import zlib

# Status words the module answers with. 1 is success for every command.
OK = 1
PRESS_AGAIN = 4  # enrolment: press taken, the module wants the same finger again

IMAGE_WIDTH = 256  # the sensor's images are 256 pixels wide, one grey byte per pixel
NAME_SIZE = 16  # every slot of the module's template library has a 16-byte name

ME = 1234  # the identity of the person's finger on the emulated sensor
STRANGER = 4321  # somebody else's finger


def bind(path):
    """Loads the library and declares the C signatures of the functions used here."""
    lib = ctypes.CDLL(path)
    c_int, c_uint, c_ushort = ctypes.c_int, ctypes.c_uint, ctypes.c_ushort
    int_p, uint_p, ushort_p = ctypes.POINTER(c_int), ctypes.POINTER(c_uint), ctypes.POINTER(c_ushort)
    bytes_p = ctypes.POINTER(ctypes.c_ubyte)
    signatures = {
        "CmdOpenUsb": [int_p, int_p],
        "CmdCloseUsb": [int_p, c_int],
        "CmdInitDevice": [c_int, c_ushort, c_uint],
        "CmdGetSysinfo": [c_int, c_ushort, bytes_p],
        "CmdGetImage": [c_int, c_ushort, uint_p, bytes_p],
        "CmdUpimage": [c_int, c_ushort, bytes_p, c_uint],
        "CmdGetEmptyID": [c_int, c_ushort, ushort_p],
        "CmdEnroll": [c_int, c_ushort, c_ushort, bytes_p],
        "CmdSearch": [c_int, c_ushort, ushort_p, ushort_p, bytes_p],
        "CmdGetNameList": [c_int, c_ushort, bytes_p, c_uint],
        "CmdDelFp": [c_int, c_ushort, c_ushort, c_ushort],
    }
    for name, argtypes in signatures.items():
        function = getattr(lib, name)
        function.argtypes = argtypes
        function.restype = c_int
    return lib


def buffer(size):
    return (ctypes.c_ubyte * size)()


def text(name_bytes):
    """A 16-byte slot name as the test tool shows it: up to its first zero byte."""
    return bytes(name_bytes).split(b"\0", 1)[0].decode("utf-8", "replace")


class Session:
    def __init__(self, lib, emuctl, control, pace):
        self.lib = lib
        self.emuctl = emuctl
        self.control = control
        self.pace = pace
        self.handles = (ctypes.c_int * 10)()
        self.fd = 0

    def step(self, what):
        print(f"\n== {what}")

    def person(self, action, *args):
        """What the person at the sensor does, acted out on the emulated module."""
        words = {"press": "puts a finger on the sensor", "lift": "lifts the finger"}
        finger = {ME: "their finger", STRANGER: "a stranger's finger"}.get(args[0] if args else None, "")
        print(f"   [person] {words[action]}" + (f" ({finger})" if finger else ""))
        subprocess.run([self.emuctl, self.control, action, *map(str, args)], check=True, stdout=subprocess.DEVNULL)
        time.sleep(self.pace)  # a moment to follow along

    def expect(self, what, result, wanted=OK):
        if result != wanted:
            raise SystemExit(f"{what} answered {result}, expected {wanted}")

    def open(self):
        self.step("Open the module and initialise it")
        count = ctypes.c_int(0)
        self.expect("CmdOpenUsb", self.lib.CmdOpenUsb(self.handles, ctypes.byref(count)))
        self.fd = self.handles[0]
        print(f"   found {count.value} module(s); using descriptor {self.fd}")
        # Every open resets the module, which then wants its password (0) before anything else.
        self.expect("CmdInitDevice", self.lib.CmdInitDevice(self.fd, 0, 0))
        print("   initialised with password 0")

    def system_record(self):
        self.step("Read the module's system record")
        record = buffer(32)
        self.expect("CmdGetSysinfo", self.lib.CmdGetSysinfo(self.fd, 0, record))
        slots, = struct.unpack_from("<H", bytes(record), 0)
        baud, = struct.unpack_from("<I", bytes(record), 8)
        print(f"   template library of {slots} slots, serial rate {baud} baud, level {record[12]}")
        return slots

    def capture(self, attempts=50):
        """Polls the sensor as the programs do, until an image of a finger is taken."""
        length, score = ctypes.c_uint(0), ctypes.c_ubyte(50)  # the score asked for goes in, the image's comes out
        for _ in range(attempts):
            score.value = 50
            status = self.lib.CmdGetImage(self.fd, 0, ctypes.byref(length), ctypes.byref(score))
            if status == OK:
                print(f"   captured an image of {length.value} bytes, score {score.value}")
                return length.value
            if status < 0:
                raise SystemExit(f"CmdGetImage failed with {status}")
            time.sleep(0.05)
        raise SystemExit("no finger on the sensor")

    def save_image(self, path):
        self.step("Capture an image and save it")
        self.person("press", ME, 85)
        length = self.capture()
        image = buffer(length)
        self.expect("CmdUpimage", self.lib.CmdUpimage(self.fd, 0, image, length))
        self.person("lift")
        write_png(path, bytes(image), IMAGE_WIDTH, length // IMAGE_WIDTH)
        print(f"   saved as {path}")

    def enrol(self, name):
        self.step(f"Enrol the finger into the module's library as '{name}'")
        slot = ctypes.c_ushort(1)  # a proposal; the module names the free slot it wants used
        self.expect("CmdGetEmptyID", self.lib.CmdGetEmptyID(self.fd, 0, ctypes.byref(slot)))
        print(f"   the module offers slot {slot.value}")
        name_field = buffer(NAME_SIZE)
        name_field[: len(name)] = name.encode()
        for press in range(1, 11):
            self.person("press", ME)
            self.capture()
            status = self.lib.CmdEnroll(self.fd, 0, slot.value, name_field)
            if status == OK:
                print(f"   press {press}: template complete, stored in slot {slot.value}")
                self.person("lift")
                return slot.value
            self.expect("CmdEnroll", status, PRESS_AGAIN)
            print(f"   press {press}: taken, the module wants the same finger again")
            self.person("lift")
        raise SystemExit("the enrolment did not complete")

    def search(self, finger):
        self.person("press", finger)
        self.capture()
        slot, score, name = ctypes.c_ushort(0), ctypes.c_ushort(0), buffer(NAME_SIZE)
        status = self.lib.CmdSearch(self.fd, 0, ctypes.byref(slot), ctypes.byref(score), name)
        self.person("lift")
        if status == OK:
            print(f"   match: slot {slot.value}, name '{text(name)}', score {score.value}")
        elif status > 0:
            print(f"   no match (status {status}, best score {score.value})")
        else:
            raise SystemExit(f"CmdSearch failed with {status}")
        return status

    def list_names(self, slots):
        # The name list is 16 bytes per slot plus a count and a checksum.
        names = buffer(NAME_SIZE * slots + 4)
        self.expect("CmdGetNameList", self.lib.CmdGetNameList(self.fd, 0, names, len(names)))
        listed = []
        for slot in range(slots):
            name = bytes(names[slot * NAME_SIZE:(slot + 1) * NAME_SIZE])
            if name[0] != 0:  # a slot whose name starts with a zero byte is empty
                listed.append(f"{slot:04d}|{text(name)}")
        print("   " + (", ".join(listed) if listed else "(no names)"))
        return listed

    def delete(self, slot):
        self.step(f"Delete slot {slot}")
        self.expect("CmdDelFp", self.lib.CmdDelFp(self.fd, 0, slot, slot))
        print(f"   slot {slot} deleted")

    def close(self):
        self.step("Close the module")
        self.expect("CmdCloseUsb", self.lib.CmdCloseUsb(self.handles, 0))
        print("   closed")


def write_png(path, pixels, width, height):
    """An 8-bit greyscale PNG: signature, header, the zlib-compressed rows, end."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)  # depth 8, greyscale, no interlace
    rows = b"".join(b"\0" + pixels[y * width:(y + 1) * width] for y in range(height))  # filter 0 per row
    with open(path, "wb") as png:
        png.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9))
                  + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--library", required=True, help="path of libQFM_Interface.so")
    parser.add_argument("--emuctl", required=True, help="path of qfm-emuctl")
    parser.add_argument("--control", required=True, help="the emulator's control socket")
    parser.add_argument("--image", required=True, help="where to save the captured image (PNG)")
    parser.add_argument("--pace", type=float, default=0.0, help="seconds to pause after each thing the person does")
    args = parser.parse_args()

    session = Session(bind(args.library), args.emuctl, args.control, args.pace)
    session.open()
    slots = session.system_record()
    session.save_image(args.image)
    slot = session.enrol("right index")

    session.step("Search the library with a fresh press")
    session.expect("search for the enrolled finger", session.search(ME))
    if session.search(STRANGER) == OK:
        raise SystemExit("a stranger's finger matched")

    session.step("List the names in the library")
    if f"{slot:04d}|right index" not in session.list_names(slots):
        raise SystemExit("the enrolled name is not listed")
    session.delete(slot)
    if session.list_names(slots):
        raise SystemExit("the library is not empty after the deletion")
    session.close()

    print(f"\nThe captured fingerprint image: {args.image}")


if __name__ == "__main__":
    sys.exit(main())
