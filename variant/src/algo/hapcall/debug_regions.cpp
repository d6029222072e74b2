/*
 * Parses the dbgloc text into intervals and a level, and answers whether a span of a contig is
 * traced. The intervals' contig names live in names_, so level can only be asked once parse has
 * finished. dumpReadClips prints the clipped bases and qualities of reads for those traces.
 */
#include "algo/hapcall/debug_regions.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/parse.h"
#include "base/text_util.h"
#include "readdata/read.h"
#include "readdata/read_clip.h"

void DebugRegions::parse(const char* text, int levelBase)
{
    if (text == nullptr) return;
    locations.clear();
    names_.clear();
    // A text without "#" keeps level 1.
    bits = 1;
    std::string s = text;
    const size_t hash = s.find('#');
    if (hash != std::string::npos) {
        // Decimal, or hexadecimal with "0x" (whatever levelBase).
        (void)levelBase;
        int32_t level = 0;
        if (parseInt(s.c_str() + hash + 1, level) != 0)
            throw InvalidArgument(
                format_error("dbgloc=%s: the level %s is not a whole number", text, s.c_str() + hash + 1));
        bits = level;
        // Cuts off the level so that only the intervals are split.
        s.resize(hash);
    }
    // Reserved first: the intervals point into the names.
    const std::vector<std::string> items = splitString(s, ',');
    // The reserve keeps names_ from reallocating during the loop, so no earlier string moves while
    // a later interval still points into it.
    names_.reserve(items.size());
    for (const std::string& item : items) {
        // Empty items, as in "a,,b", are dropped. An item that Interval::parse refuses is popped
        // again, so names_ holds only parsed intervals.
        if (item.empty()) continue;
        names_.push_back(item);
        Interval iv{};
        if (Interval::parse(iv, names_.back().data()))
            locations.push_back(iv);
        else
            names_.pop_back();
    }
}

int DebugRegions::level(const char* contig, Locus start, Locus end) const
{
    for (const Interval& d : locations) {
        // A "*" region matches any contig, a null one too.
        if (strcmp(d.contig, "*") == 0) return bits;
        // Half-open overlap: the region [100,200) matches [199,300), because 100 < 300 and 199 <
        // 200, but it does not match [200,300).
        if (contig != nullptr && strcmp(d.contig, contig) == 0 && d.start < end && start < d.end) return bits;
    }
    return 0;
}

void dumpReadClips(const std::vector<ReadClip>& clips, FILE* out)
{
    std::vector<char> buf;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        const Read& r = *c.read;
        fprintf(out, "R%d\t%s\t%u\t", (int)i, r.name, c.sloc + 1);
        const char* b = r.bases();
        if (c.eoff > c.soff) fwrite(b + c.soff, 1, (size_t)(c.eoff - c.soff), out);
        if (r.quals() != nullptr) {
            // At least one byte, so buf.data() points at storage even for an empty clip.
            buf.resize((size_t)std::max(c.eoff - c.soff, 1));
            const char* q = c.getQuals(buf.data());
            fputc('\t', out);
            // The Phred values become printable text by adding 33.
            for (int32_t k = 0; k < c.eoff - c.soff; ++k) fputc((char)((uint8_t)q[k] + 33), out);
        }
        fputc('\n', out);
    }
}
