#!/usr/bin/env python3
"""Gives simulated read pairs Illumina-style names with tile and x:y
coordinates, makes 2% of the mates unalignable (random bases) and injects
duplicates: copies of a fraction of the pairs under
new names, with their own base qualities; some copies lie next to their
original on the flow cell (optical duplicates), the others elsewhere.

usage: add_duplicates.py IN1.fq IN2.fq OUT1.fq OUT2.fq [SEED [DUP_FRACTION]]"""
import random
import sys

in1, in2, out1, out2 = sys.argv[1:5]
rng = random.Random(int(sys.argv[5]) if len(sys.argv) > 5 else 3)
frac = float(sys.argv[6]) if len(sys.argv) > 6 else 0.15
tiles = [1101, 1102, 1103, 2101, 2102]
serial = [0]


def records(path):
    with open(path) as f:
        while True:
            head = f.readline()
            if not head:
                return
            seq = f.readline().rstrip("\n")
            f.readline()
            qual = f.readline().rstrip("\n")
            yield seq, qual


def name(tile, x, y):
    serial[0] += 1
    return "SIM%d:1:FC:1:%d:%d:%d" % (serial[0], tile, x, y)


def requal(q):
    return "".join(chr(33 + min(41, max(2, ord(c) - 33 + rng.randint(-6, 6)))) for c in q)


with open(out1, "w") as o1, open(out2, "w") as o2:
    def write(n, r1, r2):
        o1.write("@%s/1\n%s\n+\n%s\n" % (n, r1[0], r1[1]))
        o2.write("@%s/2\n%s\n+\n%s\n" % (n, r2[0], r2[1]))

    for r1, r2 in zip(records(in1), records(in2)):
        # A few mates that cannot align: their pairs become fragments.
        if rng.random() < 0.02:
            r2 = ("".join(rng.choice("ACGT") for _ in r2[0]), r2[1])
        tile, x, y = rng.choice(tiles), rng.randint(1000, 30000), rng.randint(1000, 30000)
        write(name(tile, x, y), r1, r2)
        if rng.random() < frac:
            for _ in range(rng.choice([1, 1, 1, 2, 3])):
                if rng.random() < 0.4:
                    n = name(tile, x + rng.randint(-60, 60), y + rng.randint(-60, 60))
                else:
                    n = name(rng.choice(tiles), rng.randint(1000, 30000), rng.randint(1000, 30000))
                write(n, (r1[0], requal(r1[1])), (r2[0], requal(r2[1])))
