#!/usr/bin/env python3
"""Writes recordings into a folder of the checkout, as root, safely.

The checkout belongs to a developer's account, and recording names come from the guest's
console or the command line: a name must be plain (letters, digits, '.', '_', '-', not
starting with '.'), the folder itself must not be a link, and a recording is written to a
new file (O_EXCL|O_NOFOLLOW) that then takes the name's place, replacing what was there
(a link included) rather than writing through it.

As a command: recording_files.py FOLDER NAME < DATA
          or: recording_files.py --check NAME   (exit status 0 for a plain name)
"""
import os
import re
import sys

PLAIN_NAME = re.compile(r"[A-Za-z0-9][A-Za-z0-9._-]*\Z")


def is_plain_name(name):
    return bool(PLAIN_NAME.match(name))


class RecordingFolder:
    """A folder opened once; every recording lands in that very folder."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC)

    def close(self):
        os.close(self.fd)

    def create(self, name):
        """A new file for recording NAME; closing it puts it in place."""
        if not is_plain_name(name):
            raise ValueError(f"not a plain recording name: {name!r}")
        return _Recording(self.fd, name)


class _Recording:
    def __init__(self, folder_fd, name):
        self.folder_fd = folder_fd
        self.name = name
        self.partial = f".{name}.{os.getpid()}.partial"
        fd = os.open(self.partial, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644,
                     dir_fd=folder_fd)
        self.file = os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape")

    def write(self, text):
        self.file.write(text)

    def close(self):
        self.file.close()
        os.replace(self.partial, self.name, src_dir_fd=self.folder_fd, dst_dir_fd=self.folder_fd)

    def abandon(self):
        """Drops an unfinished recording; what the name held stays."""
        self.file.close()
        os.unlink(self.partial, dir_fd=self.folder_fd)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
        else:
            self.abandon()


def main():
    if len(sys.argv) != 3:
        print("usage: recording_files.py FOLDER NAME < DATA | --check NAME", file=sys.stderr)
        return 2
    folder_path, name = sys.argv[1:]
    if not is_plain_name(name):
        print(f"recording_files: not a plain recording name (letters, digits, '.', '_', '-'): {name!r}",
              file=sys.stderr)
        return 2
    if folder_path == "--check":
        return 0
    try:
        folder = RecordingFolder(folder_path)
        with folder.create(name) as recording:
            recording.write(sys.stdin.buffer.read().decode("utf-8", "surrogateescape"))
        folder.close()
    except (OSError, ValueError) as error:
        print(f"recording_files: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
