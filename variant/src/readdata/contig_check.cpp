// Input read and contig checks.
#include "readdata/contig_check.h"
#include "base/input_error.h"

#include <cstdio>
#include <map>
#include <set>

#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read_header.h"

// Looks up the read's RG tag value in readGroupIndex and returns that entry of readGroups. It
// throws InputError naming the read and its input when the tag is missing or names no header read
// group, and stores the group's slot in *pos when pos is given.
const ReadGroup* ReadHeader::findReadGroup(const bam1_t* b, int input, int* pos) const
{
    const uint8_t* s = bam1_aux_get(b, "RG");
    if (!s) throw InputError(format_error("Read %s from %s has no readgroup", bam1_qname(b), inputPath(input)));
    const char* value = bam1_aux_string(s);
    if (!value) value = "";
    auto it = readGroupIndex.find(std::string_view(value));
    if (it == readGroupIndex.end())
        throw InputError(format_error("Read %s from %s has a readgroup %s not present in the BAM header", bam1_qname(b),
                                      inputPath(input), value));
    if (pos) *pos = it->second;
    return &readGroups[it->second];
}

// Puts each contig of list at the slot its name has in order, in a map keyed by that slot, so
// walking the map gives reference order. For example, order [chr1, chr2, chr3] with list [chr3,
// chr1] gives [chr1, chr3]. Reference contigs that are absent from list stay absent.
int reorderContigs(std::vector<Contig>& list, const std::vector<Contig>& order)
{
    std::map<std::string, size_t> position;
    for (size_t k = 0; k < order.size(); ++k) position.emplace(order[k].name, k);
    std::map<size_t, Contig> placed;
    bool bad = false;
    for (const Contig& c : list) {
        auto it = position.find(c.name);
        if (it == position.end()) {
            print_error("Contig %s from the bam files is not present in the reference", c.name);
            bad = true;
        } else if (order[it->second].length != c.length) {
            print_error("Contig %s has different size in the bam files than in the reference", c.name);
            bad = true;
        } else {
            placed[it->second] = c;
        }
    }
    // list is cleared only after every contig has passed, so a failure leaves it as it was given.
    if (bad) return -1;
    list.clear();
    for (const auto& kv : placed) list.push_back(kv.second);
    return 0;
}

int checkReadContigs(ReadHeader& header, const std::vector<Contig>& reference, int /*flags*/)
{
    if (reorderContigs(header.contigs, reference) < 0) return -1;
    for (size_t k = 0; k < header.contigs.size(); ++k)
        header.contigIndex[header.contigs[k].name] = static_cast<int32_t>(k);
    bool outOfOrder = false;
    for (size_t i = 0; i < header.inputs.size(); ++i) {
        auto& map = header.contigToInput[i];
        // Entry m holds the position of merged contig m in input i's own contig list, or -1 when
        // the input lacks it; names not in the merged list are skipped.
        map.assign(header.contigIndex.size(), -1);
        int32_t prev = -1;
        const auto& names = header.inputContigNames[i];
        for (size_t j = 0; j < names.size(); ++j) {
            auto it = header.contigIndex.find(names[j]);
            if (it == header.contigIndex.end()) continue;
            int32_t m = it->second;
            // Reference slots must rise along the input's list: names [chr2, chr1], with chr1 at
            // slot 0, give m 0 after prev 1. The walk goes on, so the map is still filled and each
            // descent prints its own line.
            if (m < prev) {
                // An "Error: " line like the missing and resized contigs: the
                // run ends on it with status 1.
                print_error("Contigs in bam file %s are not in the same order as the reference "
                            "contigs. The input bam file need be sorted in the reference order.",
                            header.inputPath(static_cast<int>(i)));
                outOfOrder = true;
            }
            map[m] = static_cast<int32_t>(j);
            prev = m;
        }
    }
    return outOfOrder ? -1 : 0;
}

void removeDuplicateStrings(std::vector<std::string>& v)
{
    std::set<std::string> seen;
    std::vector<std::string> kept;
    kept.reserve(v.size());
    for (auto& s : v)
        if (seen.insert(s).second) kept.push_back(std::move(s));
    v.swap(kept);
}
