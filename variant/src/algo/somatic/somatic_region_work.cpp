#include "algo/somatic/somatic_region_work.h"

#include "readdata/read.h"

void setRegionReference(SomaticRegionWork& work, const Interval& region, const Interval& padded,
                        const std::vector<char>& refBases, int refStart, int refEnd)
{
    work.region = region;
    work.padded = padded;
    work.refBases = refBases;
    work.refStart = refStart;
    work.refEnd = refEnd;
    GenomeLoc loc;
    loc.start = (int32_t)padded.start;
    loc.stop = (int32_t)padded.end;
    loc.contigName = padded.contig;
    Cigar refCigar;
    refCigar.appendCigarOp((int)(padded.end - padded.start), CigarOperator::M);
    work.refHap = std::make_unique<Haplotype>(work.refBases.data(), padded.end - padded.start, loc, true, 0, refCigar);
}

void decodeReadsForPool(const std::list<Read*>& reads)
{
    for (const Read* r : reads) {
        (void)r->bases();
        (void)r->quals();
        (void)r->insQuals();
        (void)r->delQuals();
    }
}
