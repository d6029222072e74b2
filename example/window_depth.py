# The depth at every position of the traversal, as "samtools depth -a" prints
# it: contig, 1-based position, number of reads with an aligned base there
# (unmapped, secondary, QC-failed and duplicate reads left out).  Meant for
# windows chosen with --interval.
#
#   driver -t 4 -r ref.fa -i reads.bam --interval chrA:1000-1200 \
#       --algo Python window_depth.py Algo depth.txt
#
# Without the file argument the lines go to standard output.
import sys


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.depths = []

    def step(self, begin, end):
        reads = self.ctx.fetch_reads(begin, end)  # default mask 0x704
        self.depths.extend(self.ctx.coverage(begin, end, reads))

    def stop(self):
        contig, start, end = self.ctx.fragment
        return (contig, start, self.depths)


class Algo:
    def __init__(self, ctx, output=None):
        self.out = open(output, "w") if output else sys.stdout

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, value):
        contig, start, depths = value
        for i, d in enumerate(depths):
            self.out.write("%s\t%d\t%d\n" % (contig, start + i + 1, d))

    def close(self):
        self.out.flush()
