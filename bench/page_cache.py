#!/usr/bin/env python3
"""Puts pages into the page cache all the same way, before anything times
them.

usage: bench/page_cache.py PAGE...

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
    paths = sys.argv[1:]
    if not hasattr(os, "posix_fadvise"):
        say("*", "this system cannot drop a file from the page cache; pages are only read back")
    else:
        for path in paths:
            drop(path)
    buf = memoryview(bytearray(BLOCK))
    for path in paths:
        read_back(path, buf)


if __name__ == "__main__":
    main()
