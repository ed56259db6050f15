#!/usr/bin/env python3
"""Writes a realistic forum thread-listing page of a given size.

usage: make_page.py OUT SIZE [--seed N] [--long-lines N] [--count N] [--keep-links N]

SIZE takes K, M or G suffixes. Rows look like a vBulletin thread list, with
CR LF line ends, sticky threads, multi-page links, view links, bold and
non-ASCII titles. With --long-lines N the line feeds inside the thread list
are replaced so that lines are about N bytes long. With --count N it writes
N pages of that size, OUT-00000.htm and on. With --keep-links N every
thread link but one in N is broken, its "showthread.php?t=" made
"showthread.php?x=": the page's bytes and lines stay as they were, and only
the titles are fewer (the same seed and options without it give the dense
twin).
"""
import argparse
import random

WORDS = ("layout track decoder ballast signal loco wagon coach station viaduct scenery "
         "weathering kit brass resin turnout siding yard branch terminus DCC sound "
         "Märklin Fleischmann Rhätische Ταξίδι τρένο выставка моделей 日本の電車 café").split()


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    return int(text[:-1]) * units[text[-1]] if text[-1] in units else int(text)


def title(rng):
    t = " ".join(rng.choice(WORDS) for _ in range(rng.randint(2, 9))).capitalize()
    kind = rng.random()
    if kind < 0.03:
        return "<b>" + t + "</b>"
    if kind < 0.04:
        return ""
    if kind < 0.08:
        return t + " &amp; more"
    return t


def row(rng, tid):
    user = rng.choice(("signalman", "ballastboy", "GWRfan", "n_gauge_nick", "Heike", "kostas", "Yuki"))
    kind = rng.random()
    link = f'<a href="showthread.php?t={tid}" id="thread_title_{tid}">{title(rng)}</a>'
    if kind < 0.05:
        link = "Sticky: " + link
    elif kind < 0.15:
        link += (f' <span class="smallfont">(<a href="showthread.php?t={tid}">1</a> '
                 f'<a href="showthread.php?t={tid}&amp;page=2">2</a>)</span>')
    elif kind < 0.20:
        link += f' <span class="smallfont"><a href="showthread.php?t={tid}&amp;goto=newpost">View</a></span>'
    return (
        "<tr>\n"
        f'\t<td class="alt1" id="td_threadstatusicon_{tid}"><img src="images/statusicon/thread.gif" alt="" /></td>\n'
        f'\t<td class="alt1" id="td_threadtitle_{tid}" title="">\n'
        f"\t\t<div>{link}</div>\n"
        f'\t\t<div class="smallfont"><span style="cursor:pointer" onclick="window.open(\'member.php?u={tid % 9973}\', \'_self\')">{user}</span></div>\n'
        "\t</td>\n"
        f'\t<td class="alt2"><div class="smallfont">{rng.randint(1, 28):02d}-11-2026 <span class="time">{rng.randint(0, 23)}:{rng.randint(0, 59):02d}</span><br />'
        f'by <a href="member.php?find=lastposter&amp;t={tid}" rel="nofollow">{user}</a> <a href="showthread.php?p={tid * 7}#post{tid * 7}"><img src="images/buttons/lastpost.gif" alt="Go to last post" /></a></div></td>\n'
        f'\t<td class="alt1" align="center"><a href="#" onclick="who({tid}); return false;">{rng.randint(0, 300)}</a></td>\n'
        "</tr>\n"
    )


class LinkBreaker:
    """Breaks every thread link but one in `keep`, counting across chunks."""

    def __init__(self, keep):
        self.keep = keep
        self.seen = 0

    def __call__(self, data):
        if self.keep <= 1:
            return data
        parts = data.split(b"showthread.php?t=")
        out = [parts[0]]
        for part in parts[1:]:
            self.seen += 1
            out.append(b"showthread.php?t=" if self.seen % self.keep == 0 else b"showthread.php?x=")
            out.append(part)
        return b"".join(out)


def write_page(path, target, rng, long_lines, tid, keep_links=1):
    """Writes one page of about target bytes; returns the last thread id."""
    head = ('<html>\n<head><meta http-equiv="Content-Type" content="text/html; charset=UTF-8" />'
            "<title>Layouts - Model Railway Forum</title></head>\n<body>\n"
            '<table class="tborder" id="threadslist">\n<tbody id="threadbits_forum_7">\n')
    tail = "</tbody>\n</table>\n</body>\n</html>\n"
    written = 0
    line = 0
    breaker = LinkBreaker(keep_links)
    with open(path, "wb") as f:
        out = [head]
        size = len(head)
        while written + size < target - len(tail):
            tid += rng.randint(1, 9)
            r = row(rng, tid)
            if long_lines:
                r = r.replace("\n", " ")
                line += len(r)
                if line >= long_lines:
                    r += "\n"
                    line = 0
            out.append(r)
            size += len(r.encode()) + r.count("\n")
            if size > 1 << 22:
                data = "".join(out).replace("\n", "\r\n").encode()
                f.write(breaker(data))
                written += len(data)
                out, size = [], 0
        data = "".join(out + [tail]).replace("\n", "\r\n").encode()
        f.write(breaker(data))
    return tid


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("size")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--long-lines", type=int, default=0)
    ap.add_argument("--keep-links", type=int, default=1,
                    help="break every thread link but one in this many")
    ap.add_argument("--count", type=int, default=0,
                    help="write this many pages, OUT-00000.htm and on, instead of OUT")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    target = parse_size(args.size)
    if args.count == 0:
        write_page(args.out, target, rng, args.long_lines, 40000, args.keep_links)
        return
    tid = 40000
    for i in range(args.count):
        tid = write_page(f"{args.out}-{i:05d}.htm", target, rng, args.long_lines, tid)


if __name__ == "__main__":
    main()
