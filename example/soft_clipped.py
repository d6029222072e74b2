# Soft-clipped reads per contig: "contig<TAB>reads with a soft clip<TAB>reads"
# for every contig traversed, in genome order, counting each read once (in
# the step where it starts) and leaving out unmapped, secondary, QC-failed
# and duplicate reads, as
#   samtools view -F 0x704 reads.bam | awk '$6 ~ /S/ {n[$3]++} ...'
#
#   driver -t 4 -r ref.fa -i reads.bam --algo Python soft_clipped.py Algo clipped.txt
import sys


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.clipped = 0
        self.reads = 0

    def step(self, begin, end):
        for read in self.ctx.fetch_reads(begin, end):
            if begin <= read.start < end:
                self.reads += 1
                if "S" in read.cigar:
                    self.clipped += 1

    def stop(self):
        return (self.ctx.fragment[0], self.clipped, self.reads)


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
        contig, clipped, reads = value
        if contig not in self.counts:
            self.order.append(contig)
            self.counts[contig] = [0, 0]
        self.counts[contig][0] += clipped
        self.counts[contig][1] += reads

    def close(self):
        out = open(self.output, "w") if self.output else sys.stdout
        for contig in self.order:
            out.write("%s\t%d\t%d\n" % (contig, self.counts[contig][0], self.counts[contig][1]))
        if out is not sys.stdout:
            out.close()
