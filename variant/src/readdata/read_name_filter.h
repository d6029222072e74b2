// ReadNameFilter: keeps or drops reads by name against include and exclude
// lists, given inline or in files (text, one name per line, or LMDB ".db"
// files).  Options: groups separated by ';', each a list of
//   read_name=N1|N2...      names
//   read_name_file=F1|F2... list files
//   include=true/false, exclude=true/false   the group's side (include by default)
//   mark_dup[=true/false]   exclude lists mark reads as duplicates (flag 0x400)
//                           instead of dropping them (whole filter)
// A read named in an exclude list is dropped (or marked); otherwise, when
// there are include lists, only reads named in one of them pass.
//
// The set-up instance owns the sets; worker clones share them read-only.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/read_filter.h"

class StringSetBase;

class ReadNameFilter : public ReadFilter {
public:
    explicit ReadNameFilter(const char* label) : ReadFilter(label) {}
    ~ReadNameFilter() override;

    Read* filter(Read* read) override;
    // Throws RuntimeError when an LMDB list cannot be opened.
    bool configure(const char* params) override;
    ReadFilter* clone(FAHandle* reference) override;
    static void usage(const char* name);

    std::vector<StringSetBase*> includeSets;
    std::vector<StringSetBase*> excludeSets;
    uint32_t markFlag = 0;
    bool isClone = false;

private:
    ReadNameFilter(const ReadNameFilter&) = default;
};
