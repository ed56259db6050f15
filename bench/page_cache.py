#!/usr/bin/env python3
"""Puts pages into the page cache all the same way, before anything times
them.

usage: bench/page_cache.py PAGE...
       bench/page_cache.py --check WHAT

A page written line by line and one written in big blocks sit in the page
cache in folios of different sizes, and read() from them differs by several
ms on 128 MiB: a sparse twin cost more than its dense page until both were
dropped and read back alike. So every page is dropped from the cache first
(written back with fdatasync, then posix_fadvise DONTNEED), all of them
before any is read back, and then each is read back alike: one read from
its start to its end, in blocks of 1 MiB, so that readahead builds its
folios the same way for every page.

mincore() checks both steps. A page that stays in the cache after the drop
(a file system without a page cache of its own, such as tmpfs; a file that
another process maps) or that is not all in it after the read (too little
memory) is named on standard error, and the benchmark goes on with the page
as it is.

Another process can drop the whole cache (drop_caches) or memory can run
short while the pages are timed; the pages then come back as the timed
commands read them, in other folios. So the system's counts of both
(/proc/vmstat) are noted in page_cache.txt in the current folder when the
pages are settled, and --check says on standard error, naming WHAT was
timed, if either has grown since.
"""
import ctypes
import os
import sys

BLOCK = 1 << 20
PAGE = os.sysconf("SC_PAGE_SIZE")

libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_long]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
MAP_FAILED = ctypes.c_void_p(-1).value


def say(path, what):
    print(f"page_cache.py: {path}: {what}", file=sys.stderr)


# What empties the page cache behind a benchmark's back: drop_caches, and
# reclaim of file pages when memory runs short.
COUNTS = {"drop_pagecache": "the page cache was dropped (drop_caches, {}x)",
          "pgsteal_file": "{} pages of files were reclaimed (memory ran short)"}


def counts():
    found = {}
    try:
        with open("/proc/vmstat") as f:
            for line in f:
                name, value = line.split()
                if name in COUNTS:
                    found[name] = int(value)
    except OSError:
        pass
    return found


def check(what):
    try:
        with open("page_cache.txt") as f:
            then = {name: int(value) for name, value in (line.split() for line in f)}
    except OSError:
        return
    grown = [COUNTS[name].format(n - then[name]) for name, n in counts().items() if name in then and n > then[name]]
    if grown:
        say(what, "while it was timed, " + " and ".join(grown) + ": its figures may be off; run it again")


def cached(fd, size):
    """How many of the file's pages are in the page cache, or None where
    mincore() cannot tell."""
    if size == 0:
        return 0
    at = libc.mmap(None, size, 1, 1, fd, 0)  # PROT_READ, MAP_SHARED: touches no page
    if at in (None, MAP_FAILED):
        return None
    try:
        pages = (size + PAGE - 1) // PAGE
        vec = (ctypes.c_ubyte * pages)()
        if libc.mincore(at, size, vec) != 0:
            return None
        return sum(b & 1 for b in vec)
    finally:
        libc.munmap(at, size)


def drop(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        try:
            os.fdatasync(fd)  # DONTNEED leaves dirty pages where they are
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        except OSError as e:
            say(path, f"cannot drop it from the page cache ({e.strerror}); timed as it is")
            return
        size = os.fstat(fd).st_size
        left = cached(fd, size)
        if left is None:
            say(path, "cannot tell whether it left the page cache (mincore failed)")
        elif left:
            say(path, f"{min(left * PAGE, size) >> 10} KiB of {size >> 10} KiB stayed in the page cache; timed as it is")
    finally:
        os.close(fd)


def read_back(path, buf):
    fd = os.open(path, os.O_RDONLY)
    try:
        with os.fdopen(fd, "rb", buffering=0, closefd=False) as f:
            while f.readinto(buf):
                pass
        size = os.fstat(fd).st_size
        held = cached(fd, size)
        pages = (size + PAGE - 1) // PAGE
        if held is not None and held < pages:
            say(path, f"only {min(held * PAGE, size) >> 10} KiB of {size >> 10} KiB in the page cache after reading it back")
    finally:
        os.close(fd)


def main():
    if sys.argv[1:2] == ["--check"]:
        check(sys.argv[2])
        return
    paths = sys.argv[1:]
    if not hasattr(os, "posix_fadvise"):
        say("*", "this system cannot drop a file from the page cache; pages are only read back")
    else:
        for path in paths:
            drop(path)
    buf = memoryview(bytearray(BLOCK))
    for path in paths:
        read_back(path, buf)
    with open("page_cache.txt", "w") as f:
        f.writelines(f"{name} {n}\n" for name, n in counts().items())


if __name__ == "__main__":
    main()
