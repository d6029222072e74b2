# Counts the reads of every contig, as "samtools idxstats" does for the
# placed reads: contig name, length, mapped reads, unmapped reads placed on
# the contig.  Each read is counted in the step where it starts.
#
#   driver -t 4 -r ref.fa -i reads.bam --algo Python count_reads.py Algo counts.txt
#
# Without the file argument the table goes to standard output.
import sys


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.mapped = 0
        self.unmapped = 0

    def step(self, begin, end):
        # mask 0: every read, duplicates and secondary alignments included
        for read in self.ctx.fetch_reads(begin, end, 0):
            if begin <= read.start < end:
                if read.flags & 4:
                    self.unmapped += 1
                else:
                    self.mapped += 1

    def stop(self):
        name, start, length = self.ctx.contig
        return (name, length, self.mapped, self.unmapped)


class Algo:
    def __init__(self, ctx, output=None):
        self.ctx = ctx
        self.output = output
        self.counts = {}
        self.lengths = {}
        self.order = []

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, value):
        name, length, mapped, unmapped = value
        self.lengths[name] = length
        if name not in self.counts:
            self.counts[name] = [0, 0]
            self.order.append(name)
        self.counts[name][0] += mapped
        self.counts[name][1] += unmapped

    def close(self):
        out = open(self.output, "w") if self.output else sys.stdout
        for name in self.order:
            mapped, unmapped = self.counts[name]
            out.write("%s\t%d\t%d\t%d\n" % (name, self.lengths[name], mapped, unmapped))
        if out is not sys.stdout:
            out.close()
