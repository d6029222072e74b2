// The merged read header and the contig order reconciliation.
#include "readdata/read_header.h"
#include "base/input_error.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>

#include "base/error.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/contig_check.h"

// ---- ReadGroup -------------------------------------------------------------------

ReadGroup& ReadGroup::operator=(const ReadGroup& o)
{
    // Copying the map alone would leave id, platform and the other pointers aimed at o's strings;
    // bindAttributes re-points them into this object's own copy.
    if (this == &o) return *this;
    attributes = o.attributes;
    sample = o.sample;
    index = o.index;
    sampleIdx = o.sampleIdx;
    header = o.header;
    bindAttributes();
    return *this;
}

void ReadGroup::bindAttributes()
{
    // Returned pointers point into attributes' values, so they stay valid only while the map
    // entries are kept; a missing key gives null.
    auto get = [this](const char* key) -> const char* {
        auto it = attributes.find(key);
        return it == attributes.end() ? nullptr : it->second.c_str();
    };
    id = get("ID");
    platform = get("PL");
    center = get("CN");
    library = get("LB");
    platformUnit = get("PU");
}

// ---- helpers -----------------------------------------------------------------------

std::string ReadHeader::formatHeaderLine(const char* tag, const HeaderAttributes& attributes)
{
    // ID always comes first, then the other keys in the container's iteration order, each written
    // as TAB KEY ':' VALUE.
    std::string s = "@";
    s += tag;
    auto id = attributes.find("ID");
    if (id != attributes.end()) {
        s += "\tID:";
        s += id->second;
    }
    for (const auto& kv : attributes) {
        if (kv.first == "ID") continue;
        s += '\t';
        s += kv.first;
        s += ':';
        s += kv.second;
    }
    return s;
}

const char* ReadHeader::inputPath(int input) const
{
    // An index out of range or a null handle gives "" rather than failing.
    return input >= 0 && size_t(input) < inputs.size() && inputs[input] ? inputs[input]->path.c_str() : "";
}

namespace {

bool sameFields(const HeaderAttributes& a, const HeaderAttributes& b)
{
    // The size check comes first because three-argument std::equal would walk past the end of a
    // shorter b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Splits the text after the tag into fields; a later key replaces an earlier one.
HeaderAttributes parseFields(const char* rest)
{
    // Each value is split at the first colon, so "UR:file:/x" keeps "file:/x"; an empty rest gives
    // one empty key with an empty value.
    HeaderAttributes fields;
    const char* p = rest;
    while (true) {
        const char* tab = std::strchr(p, '\t');
        size_t n = tab ? size_t(tab - p) : std::strlen(p);
        std::string field(p, n);
        size_t colon = field.find(':');
        if (colon == std::string::npos)
            fields[field] = "";
        else
            fields[field.substr(0, colon)] = field.substr(colon + 1);
        if (!tab) break;
        p = tab + 1;
    }
    return fields;
}

} // namespace

// ---- merge -------------------------------------------------------------------------

ReadHeader::ReadHeader(const std::vector<BAMHandle*>& readers, const std::vector<ReadHeaderModifier*>* modifiers,
                       int strict)
    : inputs(readers)
{
    // Merge errors propagate out of the constructor as exceptions, and a header that cannot be
    // read ends the process.
    merge(modifiers, strict);
}

void ReadHeader::merge(const std::vector<ReadHeaderModifier*>* modifiers, int strict)
{
    // Problems are printed as they are found and recorded in failed, so every one is reported
    // before the single throw at the end.
    bool failed = false;
    auto report = [&failed](const char* text) {
        printErrorLine(text);
        failed = true;
    };
    const size_t n = inputs.size();

    // Contigs: union in order of first appearance.
    for (size_t i = 0; i < n; ++i) {
        // Headers are read on demand. A read error throws InputError, and a read that succeeds but
        // still yields no header ends the process.
        BAMHandle* h = inputs[i];
        if (!h->header) {
            if (h->readHeader() < 0)
                throw InputError(format_error("Failed to read %s: %s", h->path.c_str(), h->errorText()));
            if (!h->header) {
                print_error("Cannot read header from BAM file %s", h->path.c_str());
                std::fflush(stderr);
                std::exit(1);
            }
        }
        const bam1_header_t* bh = h->header;
        for (int t = 0; t < bh->n_targets; ++t) {
            const char* name = bh->target_name[t];
            uint32_t len = bh->target_len[t];
            // A new name gets the next merged index, the current size; the third new contig gets
            // 2.
            auto ins = contigIndex.emplace(name, static_cast<int32_t>(contigIndex.size()));
            if (ins.second) {
                contigs.push_back(Contig{ins.first->first.c_str(), 0, len});
            } else {
                Contig& c = contigs[ins.first->second];
                if (c.length != len) {
                    report(format_error("Incompatible contig length (%s) among input BAM files", name));
                    // The mismatch is reported, and the longer length is kept so the merged contig
                    // covers both inputs.
                    c.length = std::max(c.length, len);
                }
            }
        }
    }
    // contigToInput[i][merged index] is input i's target id, or -1 when that input lacks the
    // contig; inputContigNames[i][tid] points at the merged name.
    contigToInput.assign(n, {});
    inputContigNames.assign(n, {});
    readGroupRenames.assign(n, {});
    for (size_t i = 0; i < n; ++i) {
        const bam1_header_t* bh = inputs[i]->header;
        contigToInput[i].assign(contigs.size(), -1);
        inputContigNames[i].resize(static_cast<size_t>(std::max(bh->n_targets, 0)));
        for (int t = 0; t < bh->n_targets; ++t) {
            auto it = contigIndex.find(bh->target_name[t]);
            // The lookup always succeeds, because the first loop added every input's target names.
            contigToInput[i][it->second] = t;
            inputContigNames[i][t] = it->first.c_str();
        }
    }

    // Read group bookkeeping across inputs.
    struct Conflict {
        std::vector<std::string> paths;
        int count = 0;
    };
    // Per ID: the paths of every input carrying it, and how many times it clashed with its first
    // definition.
    std::map<std::string, Conflict> conflicts;
    // The ID's first input path and fields, used to decide whether a later occurrence is a
    // conflict.
    std::map<std::string, std::pair<std::string, HeaderAttributes>> firstSeen;
    // Maps differing attribute sets to their renamed ID, so identical sets from several inputs
    // share one "-dup-k" name.
    std::map<HeaderAttributes, std::string> renamedFields;
    std::map<std::string, int> renameCounts;

    for (size_t i = 0; i < n; ++i) {
        const char* path = inputs[i]->path.c_str();
        const bam1_header_t* bh = inputs[i]->header;
        // strnlen bounds the copy by l_text in case the text has no terminator within that length.
        std::string text = bh->text ? std::string(bh->text, strnlen(bh->text, bh->l_text)) : "";
        if (modifiers) {
            // Modifiers see an @RG record with an empty ID. One with an empty old ID fills it in,
            // and the line is appended to this input's text and parsed like the others.
            HeaderAttributes scratch{{"ID", ""}};
            int changed = 0;
            for (ReadHeaderModifier* m : *modifiers) changed |= m->modify("RG", scratch, static_cast<int>(i));
            if (changed) text += formatHeaderLine("RG", scratch) + "\n";
        }
        bool hdMissing = true, rgMissing = true;
        std::map<std::string, int32_t> scratchGroups; // lenient mode
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            std::string line = text.substr(pos, nl - pos);
            pos = nl + 1;
            // Lines that do not start with '@', or that have no TAB after the tag, are skipped.
            if (line.empty() || line[0] != '@') continue;
            size_t tab = line.find('\t');
            if (tab == std::string::npos) continue;
            std::string tag = line.substr(1, tab - 1);
            HeaderAttributes fields = parseFields(line.c_str() + tab + 1);
            bool modified = false;
            if (modifiers && !modifiers->empty()) {
                int changed = 0;
                for (ReadHeaderModifier* m : *modifiers) changed |= m->modify(tag.c_str(), fields, static_cast<int>(i));
                if (changed) {
                    // A modifier that emptied every field removes the line from the merged header.
                    if (fields.empty()) continue;
                    line = formatHeaderLine(tag.c_str(), fields);
                    modified = true;
                }
            }
            if (tag == "CO") {
                commentLines.push_back(line);
            } else if (tag == "PG") {
                programLines.push_back(line);
                programSources.emplace_back(line, static_cast<int32_t>(i));
            } else if (tag == "HD") {
                hdMissing = false;
                auto so = fields.find("SO");
                // An @HD line without SO:coordinate is reported for that input.
                if (so == fields.end() || so->second != "coordinate")
                    report(format_error("BAM file %s is not sorted by coordinate", path));
            } else if (tag == "SQ") {
                auto sn = fields.find("SN");
                if (sn == fields.end()) {
                    report(format_error("BAM file %s does not have SN at one @SQ line", path));
                    continue;
                }
                const std::string& name = sn->second;
                auto m5 = fields.find("M5");
                // The first M5 seen for a name is stored; a later different value is reported and
                // does not replace it.
                if (m5 != fields.end()) {
                    auto stored = sequenceChecksums.find(name);
                    if (stored != sequenceChecksums.end() && stored->second != m5->second)
                        report(format_error("BAM file %s @SQ SN:%s M5:%s does not match M5:%s "
                                            "from previous input files",
                                            path, name.c_str(), m5->second.c_str(), stored->second.c_str()));
                    else
                        sequenceChecksums[name] = m5->second;
                }
                // The first input's @SQ line is kept as the line. Later inputs' fields are merged
                // in with insert, which never overwrites an existing value.
                auto& entry = sequences[name];
                if (entry.first.empty()) {
                    entry.first = line;
                } else {
                    // A missing AH counts as "", so one input having AH and another lacking it is
                    // also reported.
                    auto ah1 = entry.second.find("AH");
                    auto ah2 = fields.find("AH");
                    std::string a1 = ah1 == entry.second.end() ? "" : ah1->second;
                    std::string a2 = ah2 == fields.end() ? "" : ah2->second;
                    if (a1 != a2)
                        report(format_error("Inconsistent AH tag in @SQ lines for SN:%s in the input headers",
                                            name.c_str()));
                }
                for (const auto& kv : fields) entry.second.insert(kv);
            } else if (tag == "RG") {
                rgMissing = false;
                // The PG attribute is taken out of @RG lines and the line is rebuilt without it.
                auto pg = fields.find("PG");
                if (pg != fields.end()) {
                    fields.erase(pg);
                    line = formatHeaderLine("RG", fields);
                    modified = true;
                }
                auto idIt = fields.find("ID");
                if (idIt == fields.end()) {
                    report(format_error("Readgroup from %s does not have ID", path));
                    continue;
                }
                const std::string id = idIt->second;
                // Every occurrence's path is kept so a conflict message can list all inputs
                // carrying that ID.
                conflicts[id].paths.push_back(path);
                int32_t next = static_cast<int32_t>(readGroups.size());
                bool isNew;
                int32_t at;
                // Strict mode dedupes IDs across all inputs through readGroupIndex. Lenient mode
                // dedupes only within this input, so the same ID in two inputs yields two
                // ReadGroup entries.
                if (strict) {
                    auto ins = readGroupIndex.emplace(id, next);
                    isNew = ins.second;
                    at = ins.first->second;
                } else {
                    auto ins = scratchGroups.emplace(id, next);
                    isNew = ins.second;
                    at = ins.first->second;
                }
                if (isNew) {
                    ReadGroup rg;
                    rg.attributes = fields;
                    rg.index = next;
                    rg.sampleIdx = -1;
                    rg.header = this;
                    auto sm = fields.find("SM");
                    if (sm == fields.end()) {
                        report(format_error("Readgroup %s from BAM file %s has no SM tag", id.c_str(), path));
                    } else {
                        // Samples are numbered in the order they are first seen across all read
                        // groups.
                        auto ins = sampleIndex.emplace(sm->second, static_cast<int32_t>(sampleIndex.size()));
                        if (ins.second) samples.push_back(ins.first->first.c_str());
                        rg.sample = ins.first->first.c_str();
                        rg.sampleIdx = ins.first->second;
                    }
                    rg.bindAttributes();
                    readGroups.push_back(rg);
                    auto first = firstSeen.find(id);
                    if (first == firstSeen.end()) {
                        firstSeen.emplace(id, std::make_pair(std::string(path), fields));
                        // Only the first definition of an ID adds a line; a later identical
                        // definition adds nothing.
                        readGroupLines.push_back(line);
                    } else if (!sameFields(first->second.second, fields)) {
                        // Reached only when the ID is new in this input, which in strict mode
                        // means new overall. Example: ID "A" with different LB in inputs 0 and 1
                        // gives "A-dup-1" for input 1, and a third input matching input 1 reuses
                        // it.
                        std::string newId;
                        auto prev = renamedFields.find(fields);
                        if (prev != renamedFields.end()) {
                            newId = prev->second;
                        } else {
                            int k = ++renameCounts[id];
                            char buf[32];
                            std::snprintf(buf, sizeof buf, "-dup-%d", k);
                            newId = id + buf;
                            renamedFields.emplace(fields, newId);
                            HeaderAttributes renamed = fields;
                            renamed["ID"] = newId;
                            readGroupLines.push_back(formatHeaderLine("RG", renamed));
                        }
                        // The rename is stored per input and per old ID.
                        readGroupRenames[i][id] = newId;
                    }
                } else {
                    const ReadGroup& stored = readGroups[at];
                    // A repeated ID is accepted silently only when a modifier rewrote the line to
                    // equal the stored attributes.
                    if (!modified || !sameFields(fields, stored.attributes)) {
                        // In strict mode a repeat that matches the first definition is accepted,
                        // and a differing one is counted and reported after the loop.
                        if (strict) {
                            auto first = firstSeen.find(id);
                            if (first != firstSeen.end() && !sameFields(first->second.second, fields)) {
                                conflicts[id].count++;
                                failed = true;
                            }
                        } else {
                            // In lenient mode this branch is reached only for a repeat within the
                            // same input, which is reported.
                            report(
                                format_error("Readgroup %s occurred more than once in BAM file %s", id.c_str(), path));
                        }
                    }
                }
            } else {
                otherLines.push_back(line);
            }
        }
        if (hdMissing) report(format_error("The header line (@HD) is missing in BAM file %s", path));
        // @HD is required for every input, but @RG is required only in strict mode.
        if (strict && rgMissing) report(format_error("There is no readgroup (@RG) in BAM file %s", path));
    }

    removeDuplicateStrings(programLines);
    removeDuplicateStrings(commentLines);
    removeDuplicateStrings(otherLines);
    // The message lists every input carrying the ID, including those whose definition matched.
    for (const auto& kv : conflicts) {
        if (kv.second.count == 0) continue;
        std::string msg = "Readgroup " + kv.first + " with different attributes is present in multiple bam files: ";
        for (size_t k = 0; k < kv.second.paths.size(); ++k) {
            if (k) msg += ", ";
            msg += kv.second.paths[k];
        }
        msg += ".";
        std::fprintf(stderr, "%s\n", msg.c_str());
    }
    if (failed) throw RuntimeError(format_error("Invalid input BAM files"));
}

// ---- contig order --------------------------------------------------------------------

void ReadHeader::renumberContigs()
{
    // After reordering, merged indices follow the new contig order and each input's mapping is
    // rebuilt from its saved names.
    for (size_t k = 0; k < contigs.size(); ++k) contigIndex[contigs[k].name] = static_cast<int32_t>(k);
    for (size_t i = 0; i < inputs.size(); ++i) {
        contigToInput[i].assign(contigIndex.size(), -1);
        for (size_t t = 0; t < inputContigNames[i].size(); ++t) {
            auto it = contigIndex.find(inputContigNames[i][t]);
            // A name not found in the index leaves -1 in the mapping.
            if (it != contigIndex.end()) contigToInput[i][it->second] = static_cast<int32_t>(t);
        }
    }
}

int ReadHeader::orderContigs()
{
    const size_t nv = contigs.size();
    std::vector<std::vector<int32_t>> adj(nv);
    for (BAMHandle* h : inputs) {
        // A one-input header gives that file's contig order; each adjacent pair adds an edge
        // meaning "a comes before b".
        ReadHeader single(std::vector<BAMHandle*>{h}, nullptr, 0);
        for (size_t k = 1; k < single.contigs.size(); ++k) {
            int32_t a = contigIndex.at(single.contigs[k - 1].name);
            int32_t b = contigIndex.at(single.contigs[k].name);
            adj[a].push_back(b);
        }
    }
    // Depth-first topological sort: roots in ascending order, out-edges in
    // insertion order, a vertex emitted once its successors are finished; a
    // vertex met again while on the search path is a cycle.
    enum : uint8_t { WHITE, GRAY, BLACK };
    std::vector<uint8_t> color(nv, WHITE);
    std::vector<int32_t> emitted;
    emitted.reserve(nv);
    std::vector<std::pair<int32_t, size_t>> stack;
    for (size_t root = 0; root < nv; ++root) {
        if (color[root] != WHITE) continue;
        color[root] = GRAY;
        stack.emplace_back(static_cast<int32_t>(root), 0);
        while (!stack.empty()) {
            auto& top = stack.back();
            int32_t v = top.first;
            if (top.second < adj[v].size()) {
                int32_t w = adj[v][top.second++];
                // Meeting a vertex still on the path means two inputs order some contigs in
                // opposite ways; the function returns -1 before changing anything.
                if (color[w] == GRAY) return -1;
                if (color[w] == WHITE) {
                    color[w] = GRAY;
                    stack.emplace_back(w, 0);
                }
            } else {
                color[v] = BLACK;
                emitted.push_back(v);
                stack.pop_back();
            }
        }
    }
    std::vector<Contig> order;
    order.reserve(nv);
    // Reversed post-order is a topological order. Inputs chr1,chr2 and chr1,chr3 give edges 0→1
    // and 0→2, emitted order 1,2,0, and final order chr1, chr3, chr2.
    for (auto it = emitted.rbegin(); it != emitted.rend(); ++it) order.push_back(contigs[*it]);
    if (reorderContigs(contigs, order) < 0) return -1;
    // Indices and per-input mappings are rebuilt only after the reorder succeeded.
    renumberContigs();
    return 0;
}

std::string sampleNamesOf(const std::vector<ReadGroup>& groups)
{
    std::vector<std::string> names;
    for (const ReadGroup& rg : groups) {
        // A read group without a sample counts as the name "".
        const std::string sm = rg.sample != nullptr ? rg.sample : "";
        bool seen = false;
        // The linear search keeps names in first-seen order and drops repeats.
        for (const std::string& n : names) seen = seen || n == sm;
        if (!seen) names.push_back(sm);
    }
    // With no read groups the text is "none"; otherwise it reads like "s1", "s2".
    if (names.empty()) return "none";
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "\"" : ", \"") + n + "\"";
    return text;
}
