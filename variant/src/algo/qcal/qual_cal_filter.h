// The read filter "QualCalFilter": applies base quality recalibration to
// the reads every algo sees.
//
// Table mode (table=PATH): the filter owns one ReadQualCal and rewrites the
// base qualities, and unless indel=false the BI/BD qualities, of the reads
// whose read group its table covers; keep_oq=true saves the qualities it
// found in an OQ tag.  OQ mode (use_oq=true): the qualities saved in OQ are
// put back, and the OQ, BI and BD tags removed unless told otherwise.
//
// All instances share one list of tables, so that every read group of the
// input is corrected by at most one table.  The driver's -q/--qual_cal
// option creates "QualCalFilter,table=" followed by its argument.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/qcal/read_qual_cal.h"
#include "readdata/read_filter.h"

// The tables of all instances and where each header read group goes.
struct QualCalTableList {
    std::vector<std::unique_ptr<ReadQualCal>> tables; // null for an OQ-mode instance
    std::vector<int32_t> flags;
    std::vector<QualCalReadGroupEntry> readGroups; // by header read-group index
    bool initialized = false;

    static QualCalTableList& get();
};

class QualCalFilter : public ReadFilter {
public:
    enum : int32_t {
        NO_INDEL = 1,
        KEEP_OQ = 2,
        USE_OQ = 4,
        REMOVE_BI_BD = 8,
        REMOVE_OQ = 16,
    };

    explicit QualCalFilter(const char* label) : ReadFilter(label) {}

    Read* filter(Read* read) override;
    bool configure(const char* params) override;
    bool init(const ReadHeader& header, FAHandle* reference, thread_coop* pool) override;
    bool needsIndelQuals(const ReadGroup* rg) override;
    ReadFilter* clone(FAHandle* reference) override;

    static void usage(const char* name);

    ReadQualCal* table = nullptr; // owned by the list
    int32_t flags = 0;

private:
    Read* restoreFromOQ(Read* read);
};
