/*
 * Builds the output's SAM header text and raw bam1_header_t from the merged input header plus
 * local overrides. mergePrograms() parses every input's @PG lines and checks IDs and PP links per
 * input. It then links each record to its parent and collects records into a map ordered by
 * ProgramLess, so equivalent programs of different inputs fall into one group. Each group gets a
 * unique ID and one output line whose PP names the parent's group ID. addProgram() runs the merge
 * lazily, then hangs the writing program from every chain end. headerText() assembles @HD, @SQ,
 * @RG, @PG, @CO and other lines; toBamHeader() wraps that text with the contig table.
 */
#include "readdata/output_read_header.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "base/error.h"
#include "base/parse.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read_header.h"

namespace {

// Used whenever hdLine is empty.
const char* const kDefaultHd = "@HD\tVN:1.5\tSO:coordinate";

// parent points at the record in the same input's deque named by PP. children counts the records
// naming this one as PP; a record with no children is a chain end.
struct ProgramRecord {
    HeaderAttributes attributes;
    ProgramRecord* parent = nullptr;
    int32_t children = 0;
};

// The entry keyed "@PG" is removed so that only the line's fields remain, as formatHeaderLine()
// later adds the tag itself.
HeaderAttributes parseProgramLine(const std::string& line)
{
    HeaderAttributes a;
    parseKeyValueMap(line, "\t", ":", a);
    a.erase("@PG");
    return a;
}

// Null when the key is absent; otherwise a pointer into the record's map, valid while the record
// lives.
const std::string* attr(const ProgramRecord* r, const char* key)
{
    auto it = r->attributes.find(key);
    return it == r->attributes.end() ? nullptr : &it->second;
}

// Orders records so that the same program (PN, CL, VN, DS and the parent
// program, recursively) compares equivalent.
bool programLess(const ProgramRecord* a, const ProgramRecord* b)
{
    for (const char* key : {"PN", "CL", "VN", "DS"}) {
        const std::string* va = attr(a, key);
        const std::string* vb = attr(b, key);
        if (!va && vb) return true;
        if (va && !vb) return false;
        if (va && vb) {
            int c = va->compare(*vb);
            if (c != 0) return c < 0;
        }
    }
    if (a->parent && b->parent) return programLess(a->parent, b->parent);
    return !a->parent && b->parent;
}

struct ProgramLess {
    bool operator()(const ProgramRecord* a, const ProgramRecord* b) const { return programLess(a, b); }
};

// Gives every @PG line a unique ID when no merge ran: the k-th further line
// with an ID gets ID-k (extended by further -k while that is taken).
std::vector<std::string> uniquePrograms(const std::vector<std::string>& lines)
{
    std::vector<std::string> order;
    std::map<std::string, std::vector<HeaderAttributes>> groups;
    std::set<std::string> ids;
    for (const std::string& line : lines) {
        HeaderAttributes a = parseProgramLine(line);
        auto id = a.find("ID");
        if (id == a.end()) continue;
        ids.insert(id->second);
        auto& g = groups[id->second];
        if (g.empty()) order.push_back(id->second);
        g.push_back(std::move(a));
    }
    std::vector<std::string> out;
    for (const std::string& id : order) {
        auto& g = groups[id];
        for (size_t k = 0; k < g.size(); ++k) {
            if (k > 0) {
                std::string suffix = "-" + std::to_string(k);
                std::string cand = id + suffix;
                while (ids.count(cand)) cand += suffix;
                g[k]["ID"] = cand;
            }
            out.push_back(ReadHeader::formatHeaderLine("PG", g[k]));
        }
    }
    return out;
}

} // namespace

// The outputs are cleared first, so a second call rebuilds rather than appends. Without a base
// header everything stays empty.
void OutputReadHeader::mergePrograms()
{
    programLines.clear();
    programIds.clear();
    chainEnds.clear();
    if (!base) return;
    // Records per input, inputs in ascending order.
    std::map<int32_t, std::deque<ProgramRecord>> perInput;
    for (const auto& [line, input] : base->programSources) {
        ProgramRecord r;
        r.attributes = parseProgramLine(line);
        perInput[input].push_back(std::move(r));
    }
    for (auto& [input, records] : perInput) {
        const char* path = base->inputPath(input);
        std::map<std::string, size_t> byId;
        for (size_t i = 0; i < records.size(); ++i) {
            const std::string* id = attr(&records[i], "ID");
            if (!id) throw RuntimeError(format_error("BAM file %s has \"@PG\" line that doesn't contain 'ID'", path));
            if (!byId.emplace(*id, i).second)
                throw RuntimeError(
                    format_error("BAM file %s has duplicated \"@PG\" lines for 'ID' %s", path, id->c_str()));
        }
        // The walk up the PP chain may take at most records.size() steps. Since IDs are unique
        // within an input, a longer chain must repeat an ID, which is a cycle.
        for (const auto& [id, pos] : byId) {
            const std::string* pp = attr(&records[pos], "PP");
            if (!pp) continue;
            if (!byId.count(*pp))
                throw RuntimeError(
                    format_error("BAM file %s has \"@PG\" line that has invalid 'PP' %s", path, pp->c_str()));
            const std::string* cur = pp;
            size_t steps = 0;
            while (cur) {
                if (steps++ >= records.size())
                    throw RuntimeError(
                        format_error("BAM file %s has \"@PG\" lines that contain 'PP' attributes that create a "
                                     "cycle",
                                     path));
                auto it = byId.find(*cur);
                if (it == byId.end()) break;
                cur = attr(&records[it->second], "PP");
            }
        }
        for (auto& r : records) {
            const std::string* pp = attr(&r, "PP");
            if (!pp) continue;
            // byId[*pp] cannot insert here: every PP was checked to name an ID of this input
            // above.
            ProgramRecord* parent = &records[byId[*pp]];
            r.parent = parent;
            parent->children += 1;
        }
    }
    typedef std::vector<std::pair<std::string, int32_t>> IdList;
    // The first record of an equivalence class becomes the map key. ids gathers the (ID, input)
    // pairs of all its members.
    std::map<ProgramRecord*, IdList, ProgramLess> groups;
    for (auto& [input, records] : perInput)
        for (auto& r : records) groups[&r].emplace_back(*attr(&r, "ID"), input);
    std::map<const ProgramRecord*, std::string> groupId; // group key -> unique ID
    std::set<std::string> used;
    // After sorting, the smallest ID (ties by input) is tried first. If that is taken, PN or that
    // ID is used as a stem with "_1", "_2" and so on. Example: two groups both starting from "bwa"
    // with PN "mem": the group visited first gets "bwa", the second "mem_1".
    for (auto& [key, ids] : groups) {
        std::sort(ids.begin(), ids.end());
        std::string cand = ids.front().first;
        const std::string* pn = attr(key, "PN");
        std::string stem = pn ? *pn : cand;
        for (int n = 1; used.count(cand); ++n) cand = stem + "_" + std::to_string(n);
        used.insert(cand);
        groupId[key] = cand;
    }
    for (auto& [key, ids] : groups) {
        HeaderAttributes a = key->attributes;
        const std::string& id = groupId[key];
        a["ID"] = id;
        programIds.insert(id);
        // Chain-end status is read from the group's key record only.
        if (key->children == 0) chainEnds.insert(id);
        // groupId already holds every key. groups.find(key->parent) yields the parent's group key,
        // so PP names the merged parent's ID.
        if (key->parent) a["PP"] = groupId[groups.find(key->parent)->first];
        programLines.push_back(ReadHeader::formatHeaderLine("PG", a));
    }
}

// When no input has a @PG line, the merge leaves chainEnds empty, and no record is added. counter
// is shared across chain ends: with ends {a, b} and id "var" free, they get "var" and "var_1".
void OutputReadHeader::addProgram(const std::string& id, const std::string& commandLine, const std::string& name)
{
    if (programLines.empty()) mergePrograms();
    HeaderAttributes rec;
    rec["PN"] = name.empty() ? id : name;
    rec["VN"] = kVersion;
    rec["CL"] = commandLine;
    int counter = 0;
    for (const std::string& end : chainEnds) {
        std::string newId = id;
        while (programIds.count(newId)) newId = id + "_" + std::to_string(++counter);
        programIds.insert(newId);
        rec["ID"] = newId;
        rec["PP"] = end;
        programLines.push_back(ReadHeader::formatHeaderLine("PG", rec));
    }
}

std::string OutputReadHeader::headerText() const
{
    // Empty overrides fall back to the base header; the same rule holds for each line group
    // through addLines.
    const std::vector<Contig>& ctgs = contigs.empty() && base ? base->contigs : contigs;
    std::string text;
    text += hdLine.empty() ? kDefaultHd : hdLine;
    text += '\n';
    for (const Contig& c : ctgs) {
        text += "@SQ\tSN:";
        text += c.name;
        text += "\tLN:";
        text += std::to_string(c.length);
        if (base) {
            // The mapped value's second part holds the @SQ attributes. SN and LN are skipped there
            // because they were written from the contig just above.
            auto it = base->sequences.find(c.name);
            if (it != base->sequences.end()) {
                for (const auto& [k, v] : it->second.second) {
                    if (k == "SN" || k == "LN") continue;
                    text += '\t';
                    text += k;
                    text += ':';
                    text += v;
                }
            }
        }
        text += '\n';
    }
    auto addLines = [&](const std::vector<std::string>& own, const std::vector<std::string>* fallback) {
        const std::vector<std::string>& lines = own.empty() && fallback ? *fallback : own;
        for (const std::string& l : lines) {
            text += l;
            text += '\n';
        }
    };
    addLines(readGroupLines, base ? &base->readGroupLines : nullptr);
    // An empty programIds with at least two lines means the lines did not come from
    // mergePrograms(), so their IDs may clash and are made unique first.
    if (programIds.empty() && programLines.size() >= 2)
        addLines(uniquePrograms(programLines), nullptr);
    else
        addLines(programLines, nullptr);
    addLines(commentLines, base ? &base->commentLines : nullptr);
    addLines(otherLines, base ? &base->otherLines : nullptr);
    return text;
}

bam1_header_t* OutputReadHeader::toBamHeader() const
{
    const std::vector<Contig>& ctgs = contigs.empty() && base ? base->contigs : contigs;
    // calloc zeroes the struct, so bam1_header_destroy on a half-built header sees null for the
    // parts not yet allocated.
    bam1_header_t* h = static_cast<bam1_header_t*>(calloc(1, sizeof(bam1_header_t)));
    if (!h) throw std::bad_alloc();
    h->n_targets = int32_t(ctgs.size());
    if (!ctgs.empty()) {
        h->target_name = static_cast<char**>(calloc(ctgs.size(), sizeof(char*)));
        h->target_len = static_cast<uint32_t*>(calloc(ctgs.size(), sizeof(uint32_t)));
        if (!h->target_name || !h->target_len) {
            bam1_header_destroy(h);
            free(h);
            throw std::bad_alloc();
        }
        for (size_t i = 0; i < ctgs.size(); ++i) {
            h->target_name[i] = strdup(ctgs[i].name);
            h->target_len[i] = ctgs[i].length;
        }
    }
    std::string text = headerText();
    // l_text excludes the terminating NUL, but the copy includes it so text is also a C string.
    h->l_text = uint32_t(text.size());
    h->text = static_cast<char*>(malloc(text.size() + 1));
    if (!h->text) {
        bam1_header_destroy(h);
        free(h);
        throw std::bad_alloc();
    }
    memcpy(h->text, text.c_str(), text.size() + 1);
    return h;
}
