#!/usr/bin/env python3
"""Boots the VM test's guest under qemu (software emulation) and plays the person at the
sensor for its checks.

The guest reports on its serial console ("qfm-vm: PASS ...", "qfm-vm: FAIL ...") and
ends with "qfm-vm: result PASS" or "qfm-vm: result FAIL"; qemu's exit status says
nothing about the guest, so that line decides. The guest asks for presses on its
qfm.operator port; this driver applies them through the gadget's qfm.control port and
answers "done". Exit status: 0 when the guest passed, 1 otherwise (time-out included).
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import threading
import time

from recording_files import RecordingFolder, is_plain_name

RESULT = re.compile(r"qfm-vm: result (PASS|FAIL)")
RECORDING = re.compile(r"qfm-vm: recording (begin (\S+)|end)$")
RECORDED_LINE = "qfm-vm: recording: "


class LinePort:
    """A qemu chardev socket carrying lines both ways."""

    def __init__(self, path, deadline):
        while True:
            try:
                self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.sock.connect(path)
                break
            except OSError:
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.buffer = b""

    def send(self, line):
        self.sock.sendall(line.encode() + b"\n")

    def receive(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise EOFError("port closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode(errors="replace")

    def close(self):
        self.sock.close()


class Sensor:
    """The emulated module's control commands, sent to the gadget in the guest."""

    def __init__(self, port):
        self.port = port

    def command(self, line):
        self.port.send(line)
        reply = self.port.receive()
        if not reply.startswith("ok"):
            raise RuntimeError(f"{line}: {reply}")
        return reply

    def commands_served(self):
        state = self.command("state")
        served = re.search(r"commands=(\d+)", state)
        if not served:
            raise RuntimeError(f"state without a command count: {state}")
        return int(served.group(1))

    def press_after_empty_captures(self, finger, timeout=60):
        # The service counts a press only after it has seen the sensor empty three
        # times: let it poll a few captures first, as a person would wait for the prompt.
        target = self.commands_served() + 4
        end = time.monotonic() + timeout
        while self.commands_served() < target:
            if time.monotonic() > end:
                raise RuntimeError("the service does not poll the sensor")
            time.sleep(0.1)
        self.command(f"press {finger}")


def operate(operator, sensor, log):
    """Serves the guest's requests until the port closes."""
    try:
        while True:
            request = operator.receive()
            words = request.split()
            try:
                if words[:1] == ["press"] and len(words) == 2:
                    sensor.press_after_empty_captures(words[1])
                else:
                    sensor.command(request)
                operator.send("done")
                log(f"host: {request}: done")
            except RuntimeError as error:
                operator.send(f"failed {error}")
                log(f"host: {request}: failed: {error}")
    except (EOFError, OSError):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("image", help="directory with vmlinuz, initrd.img and root.img")
    parser.add_argument("work", help="directory for the sockets and the console log")
    parser.add_argument("--timeout", type=int, default=900, help="seconds for the whole run")
    parser.add_argument("--recordings", help="directory for the recordings the guest sends (default: WORK)")
    args = parser.parse_args()

    started = time.monotonic()
    deadline = started + args.timeout
    control_path = os.path.join(args.work, "control.sock")
    operator_path = os.path.join(args.work, "operator.sock")
    console_path = os.path.join(args.work, "console.log")
    qemu = [
        "qemu-system-x86_64", "-accel", "tcg", "-m", "1024", "-smp", "2",
        "-display", "none", "-monitor", "none", "-serial", "stdio", "-no-reboot", "-nic", "none",
        "-kernel", os.path.join(args.image, "vmlinuz"),
        "-initrd", os.path.join(args.image, "initrd.img"),
        "-append", "root=/dev/vda rw console=ttyS0 loglevel=1 systemd.show_status=0 panic=-1",
        "-drive", f"file={os.path.join(args.image, 'root.img')},if=virtio,format=raw",
        "-snapshot",
        "-device", "virtio-serial-pci",
        "-chardev", f"socket,id=control,path={control_path},server=on,wait=off",
        "-device", "virtserialport,chardev=control,name=qfm.control",
        "-chardev", f"socket,id=operator,path={operator_path},server=on,wait=off",
        "-device", "virtserialport,chardev=operator,name=qfm.operator",
    ]
    console = open(console_path, "w")
    lock = threading.Lock()

    def log(line):
        with lock:
            print(f"[{time.monotonic() - started:6.1f} s] {line}", flush=True)

    # The guest names its recordings; they land in this folder only, under plain names.
    recordings = RecordingFolder(args.recordings or args.work)
    vm = subprocess.Popen(qemu, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    result = None
    operator = control = None
    recording = None  # the file a recording from the guest goes to, while one comes
    try:
        control = LinePort(control_path, deadline)
        operator = LinePort(operator_path, deadline)
        threading.Thread(target=operate, args=(operator, Sensor(control), log), daemon=True).start()
        timer = threading.Timer(max(0, deadline - time.monotonic()), vm.kill)
        timer.start()
        for raw in vm.stdout:
            line = raw.decode(errors="replace").rstrip("\r\n")
            console.write(line + "\n")
            if recording and RECORDED_LINE in line:
                recording.write(line[line.index(RECORDED_LINE) + len(RECORDED_LINE):] + "\n")
                continue
            marker = RECORDING.search(line)
            if marker and marker.group(2):
                if is_plain_name(marker.group(2)):
                    recording = recordings.create(marker.group(2))
                else:
                    log(f"host: refused the recording name {marker.group(2)!r}")
            elif marker and recording:
                recording.close()
                recording = None
            if "qfm-vm: " in line:
                log(line[line.index("qfm-vm: "):])
            found = RESULT.search(line)
            if found:
                result = found.group(1)
        timer.cancel()
    finally:
        if vm.poll() is None:
            vm.kill()
        vm.wait()
        console.close()
        if recording:
            recording.abandon()  # the guest never ended it
        recordings.close()
        for port in (operator, control):
            if port:
                port.close()
    elapsed = time.monotonic() - started
    if result is None:
        print(f"vm_test: no result line from the guest after {elapsed:.0f} s; the console's end:", file=sys.stderr)
        with open(console_path) as text:
            sys.stderr.writelines(text.readlines()[-40:])
        return 1
    print(f"vm_test: guest result {result} after {elapsed:.0f} s")
    return 0 if result == "PASS" else 1


if __name__ == "__main__":
    sys.exit(main())
