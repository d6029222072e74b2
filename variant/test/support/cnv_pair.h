// The simulated tumor/normal pair with copy-number events
// (bench/simulate_cnv_pair.sh at half scale: chr1 150 kb and chr2 50 kb,
// tumor 60x, normal 30x, purity 0.8), made once per build tree for every
// test that reads it.  Tests read it in place and write elsewhere.
#pragma once

#include <string>

#include "support/test_util.h"

namespace testutil {

inline std::string cnvPairTools() { return missingTools({"art_illumina", "bwa", "samtools", "bcftools", "python3"}); }

// The pair's directory (ref.fa, tumor.bam, normal.bam, targets.bed,
// germline.vcf, events.tsv), or "" when it could not be made.
inline std::string cnvPair()
{
    return sharedData("tncnv_pair_v1", [](const std::string& into) {
        return run(std::string(RAVELITH_SOURCE_DIR) + "/bench/simulate_cnv_pair.sh " + into +
                   " 0.5 60 30 0.8 2 2>/dev/null") == 0;
    });
}

} // namespace testutil
