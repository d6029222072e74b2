# GC content per contig from the reference alone (reads, when given, are
# never fetched): "contig<TAB>length<TAB>G+C<TAB>N<TAB>GC fraction of the
# non-N bases" for every contig traversed, in genome order.
#
#   driver -t 4 -r ref.fa --algo Python gc_content.py Algo gc.txt
import sys


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.gc = 0
        self.n = 0
        self.bases = 0

    def step(self, begin, end):
        seq = self.ctx.fetch_ref(begin, end)
        self.gc += seq.count("G") + seq.count("C")
        self.n += seq.count("N")
        self.bases += len(seq)

    def stop(self):
        return (self.ctx.fragment[0], self.bases, self.gc, self.n)


class Algo:
    def __init__(self, ctx, output=None):
        self.output = output
        self.order = []
        self.counts = {}

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, value):
        contig, bases, gc, n = value
        if contig not in self.counts:
            self.order.append(contig)
            self.counts[contig] = [0, 0, 0]
        c = self.counts[contig]
        c[0] += bases
        c[1] += gc
        c[2] += n

    def close(self):
        out = open(self.output, "w") if self.output else sys.stdout
        for contig in self.order:
            bases, gc, n = self.counts[contig]
            out.write("%s\t%d\t%d\t%d\t%.6f\n" % (contig, bases, gc, n, gc / max(1, bases - n)))
        if out is not sys.stdout:
            out.close()
