# Reads per mapping quality: "mapq<TAB>reads" for every mapping quality seen,
# in increasing order, counting each read once (in the step where it starts)
# and leaving out unmapped, secondary, QC-failed and duplicate reads, as
#   samtools view -F 0x704 reads.bam | cut -f5 | sort -n | uniq -c
#
#   driver -t 4 -r ref.fa -i reads.bam --algo Python mapq_histogram.py Algo mapq.txt
import sys


class Engine:
    def __init__(self, ctx):
        self.ctx = ctx

    def start(self):
        self.counts = {}

    def step(self, begin, end):
        for read in self.ctx.fetch_reads(begin, end):
            if begin <= read.start < end:
                self.counts[read.map_qual] = self.counts.get(read.map_qual, 0) + 1

    def stop(self):
        return self.counts


class Algo:
    def __init__(self, ctx, output=None):
        self.output = output
        self.counts = {}

    def open(self):
        pass

    def engine(self, ctx):
        return Engine(ctx)

    def accumulate(self, counts):
        for mapq, n in counts.items():
            self.counts[mapq] = self.counts.get(mapq, 0) + n

    def close(self):
        out = open(self.output, "w") if self.output else sys.stdout
        for mapq in sorted(self.counts):
            out.write("%d\t%d\n" % (mapq, self.counts[mapq]))
        if out is not sys.stdout:
            out.close()
