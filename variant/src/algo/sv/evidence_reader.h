// A strict reader of the two structural-variant evidence files (the
// soft-clip form and the read-pair form of sv_evidence.h), as the calling
// stages, the solver run and the merge of sharded runs read them back.  The
// evidence pass writes each file sorted, with its contigs declared in the
// header and every record whole; anything else is a damaged or foreign file
// and is refused with an InputError naming the file and the line: a line cut
// short (no line end, a stream that ends early), a line longer than any
// record, a binary byte, a record with other columns or keys, a number that
// is not one or lies out of range, a position outside its contig, a contig
// the header does not declare (or the run does not have), records out of
// order, and a record repeated at its position.  Every INFO key is one the
// pass writes, given once; a soft-clip record has at least one supporting
// read (rct); a read-pair record's read (aprrname, aprpos) lies on a
// declared contig of the run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/sv/read_pair_evidence.h"
#include "algo/sv/sv_evidence.h"
#include "readdata/interval/interval.h"

class IOHandle;
struct EvidenceLines;

class EvidenceReader {
public:
    // mate: the read-pair form.  runContigs, when given, are the run's
    // contigs: a record on any other contig is refused too.
    EvidenceReader(const std::string& path, bool mate, const std::vector<Contig>* runContigs = nullptr);
    ~EvidenceReader();
    EvidenceReader(const EvidenceReader&) = delete;
    EvidenceReader& operator=(const EvidenceReader&) = delete;

    // The next record (false at the end of a whole file).
    bool next();
    const std::string& contig() const { return contig_; }
    const SoftClipEvidence& clip() const { return clip_; }
    const MateRecord& mate() const { return mate_; }
    // The declared contigs in header order.
    const std::vector<std::string>& declared() const { return order_; }
    // A declared contig's length: -1 when the contig is not declared,
    // INT64_MAX when its line gives no length.
    int64_t declaredLength(const std::string& name) const;

private:
    [[noreturn]] void refuse(const char* why) const;
    void readHeader();
    void checkRecord(char* line, size_t size);
    void checkInfoKeys(const std::string& info) const;
    bool runHas(const std::string& contig) const;

    std::string path_;
    bool mate_form_;
    std::unique_ptr<IOHandle> in_;
    std::unique_ptr<EvidenceLines> lines_holder_;
    std::map<std::string, std::pair<size_t, int64_t>> contigs_; // name -> (order, length)
    std::vector<std::string> order_;
    const std::vector<Contig>* run_;
    std::string checkedContig_; // the last contig found among the run's
    bool pending_ = false;      // the first record line was read with the header
    std::string contig_;
    size_t contigOrder_ = 0;
    int64_t pos_ = 0;
    bool any_ = false;
    std::set<std::string> atPos_; // the records at the current position
    SoftClipEvidence clip_;
    MateRecord mate_;
};

// Reads a whole evidence file with EvidenceReader (the merge of sharded
// runs checks each part before it merges them).
void checkEvidenceFile(const std::string& path, bool mate);
