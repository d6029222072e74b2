/*
 * Builds a Read view of a Haplotype for the haplotype BAM output.
 */
#include "algo/hapcall/hap_read.h"

#include "algo/assembler/haplotype.h"

// quals40 is filled in the initializer list, before qual is pointed at its data below.
HapRead::HapRead(const Haplotype& hap, const Read& templateRead) : quals40(hap.length(), char(40))
{
    inputIndex = templateRead.inputIndex;
    tid = templateRead.tid;
    mtid = templateRead.mtid;
    readGroup = templateRead.readGroup;
    name = "HAPLOTYPE";
    seq = hap.bases;
    qual = quals40.data();
    len = int32_t(hap.length());
    mapq = 60;
    cls = 0;
    flag = 64;
    pos = hap.loc.start;
    end = uint32_t(hap.loc.stop);
    mpos = hap.loc.start;
    isize = 0;
    cigar = hap.cigar.data();
    n_cigar = int32_t(hap.cigar.size());
}

HapRead::~HapRead() = default;
