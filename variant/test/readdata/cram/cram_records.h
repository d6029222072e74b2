// Decoding a CRAM file into record texts, by our decoder and by samtools
// (through a BAM it writes, read back by our BAM reader), so that the two
// can be compared field by field and tag by tag.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct bam1_t;
struct cram_file;

// Every field of a record on one line: name, flag, reference id, position,
// bin, mapping quality, CIGAR (a CG tag expanded), mate reference id, mate
// position, template length, bases, qualities (hex, or * when absent) and
// the tags in order as TAG:TYPE:VALUE.
std::string cramRecordText(const bam1_t* b);

struct DecodedFile {
    bool ok = false; // read to a clean end
    std::string error;
    std::vector<std::string> records;
};

// ref may be empty (no reference).  setup runs on the opened file.
DecodedFile decodeCram(const std::string& cram, const std::string& ref,
                       const std::function<void(cram_file*)>& setup = {});
// samtools' view of the file (ok false when samtools refuses it).
DecodedFile samtoolsDecode(const std::string& cram, const std::string& ref, const std::string& tmpDir);
// The records of a BAM file (samtools' view of a CRAM written as BAM).
DecodedFile bamFileRecords(const std::string& bam);
