/*
 * Keeps, drops or duplicate-flags reads by name. configure turns each ';' group into sets on the
 * include or exclude side: one in-memory hash set for inline names and text files, and one
 * LMDB-backed set per ".db" file. filter checks the exclude sets first and the include sets
 * second. The configured instance owns the sets, and clone gives workers shallow copies that share
 * them.
 */
#include "readdata/read_name_filter.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "base/error.h"
#include "base/parse.h"
#include "readdata/bam/bam_record.h"
#include "readdata/lmdb_string_set.h"
#include "readdata/read.h"
#include "readdata/string_set.h"

namespace {

TemplateReadFilterBuilder<ReadNameFilter> readNameFilterBuilder("ReadNameFilter", "__INTERNAL__");

// The length check comes first so compare never starts before the string; "x.db" against ".db"
// compares the three characters from offset 1.
bool endsWith(const std::string& s, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The first in-memory set of a side, or null.
StringHashSet* hashSetOf(const std::vector<StringSetBase*>& side)
{
    for (StringSetBase* s : side)
        if (auto* h = dynamic_cast<StringHashSet*>(s)) return h;
    return nullptr;
}

// Creates the hash set only when first needed and pushes it onto side, which then owns it.
// Updating current by reference lets later lists of the same side reuse it.
StringHashSet* ensureHashSet(std::vector<StringSetBase*>& side, StringHashSet*& current)
{
    if (current == nullptr) {
        current = new StringHashSet();
        side.push_back(current);
    }
    return current;
}

} // namespace

ReadNameFilter::~ReadNameFilter()
{
    // Clones copy their origin's pointer vectors, so only the non-clone deletes the sets; deleting
    // in clones as well would free them twice.
    if (isClone) return;
    for (StringSetBase* s : includeSets) delete s;
    for (StringSetBase* s : excludeSets) delete s;
}

Read* ReadNameFilter::filter(Read* read)
{
    const char* name = read->name != nullptr ? read->name : "";
    // Exclusion wins: a name found in any exclude set decides before the include sets are
    // consulted.
    for (const StringSetBase* s : excludeSets) {
        if (!s->contains(name)) continue;
        if (markFlag == 0) return nullptr;
        // With mark_dup the read is not dropped but rebuilt from a BAM copy with the flag ORed in.
        // The copy is destroyed once the BAMRead is built, and also when its constructor throws.
        bam1_t* copy = bam1_init();
        read->toBam(copy);
        copy->core.flag = uint16_t(copy->core.flag | markFlag);
        Read* marked = nullptr;
        try {
            marked = new BAMRead(copy, read->readGroup, false);
        } catch (...) {
            bam1_destroy(copy);
            throw;
        }
        bam1_destroy(copy);
        return marked;
    }
    // With no include set, every read that was not excluded passes; otherwise the name must be in
    // at least one include set.
    if (includeSets.empty()) return read;
    for (const StringSetBase* s : includeSets)
        if (s->contains(name)) return read;
    return nullptr;
}

ReadFilter* ReadNameFilter::clone(FAHandle* reference)
{
    (void)reference;
    // The defaulted copy constructor copies the set pointers; isClone stops the copy's destructor
    // from deleting them.
    auto* c = new ReadNameFilter(*this);
    c->isClone = true;
    return c;
}

void ReadNameFilter::usage(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr,
                 "\n  --read_filter %s,read_name=NAME1|NAME2,read_name_file=FILE1|FILE2,include=true/false,"
                 "exclude=true/false,mark_dup\n\n",
                 name);
    std::fprintf(stderr, "  Groups of these options are separated by ';'.  Reads named in an include list pass,\n"
                         "  those named in an exclude list are dropped (with mark_dup: flagged as duplicates).\n"
                         "  A name file holds one name per line, or is an LMDB database when it ends in .db.\n");
}

bool ReadNameFilter::configure(const char* params)
{
    if (params == nullptr) return true;
    const char* name = label.c_str();
    bool ok = true;
    // New sets collect here and join the members only at the end, so a throw frees just this
    // call's sets; repeated calls append.
    std::vector<StringSetBase*> include;
    std::vector<StringSetBase*> exclude;
    try {
        std::vector<std::string> groups;
        splitCString(params, ";", groups);
        for (const std::string& group : groups) {
            std::map<std::string, std::string> options;
            parseKeyValueMap(group, ",", "=", options);
            // First pass: the group's side and the marking.
            bool toInclude = true;
            // options is an ordered map, so keys come alphabetically: with include=true and
            // exclude=true both given, "include" is handled last and the group is an include
            // group. An invalid value leaves the side as it was.
            for (const auto& [key, value] : options) {
                if (key == "include" || key == "exclude") {
                    const bool isTrue = strcasecmp(value.c_str(), "true") == 0;
                    if (!isTrue && strcasecmp(value.c_str(), "false") != 0) {
                        print_named_error(name, "Invalid %s value %s", key.c_str(), value.c_str());
                        ok = false;
                        continue;
                    }
                    toInclude = key == "include" ? isTrue : !isTrue;
                } else if (key == "mark_dup") {
                    bool on = true;
                    if (!value.empty() && parseBool(value.c_str(), on) != 0) {
                        print_named_error(name, "Invalid %s value %s", key.c_str(), value.c_str());
                        ok = false;
                        continue;
                    }
                    // markFlag covers the whole filter, so the last mark_dup in any group decides;
                    // a bare mark_dup with an empty value turns it on.
                    markFlag = on ? BAM_FDUP : 0;
                }
            }
            std::vector<StringSetBase*>& side = toInclude ? include : exclude;
            StringHashSet* hash = hashSetOf(side);
            // Second pass: the lists.
            for (const auto& [key, value] : options) {
                if (key == "include" || key == "exclude" || key == "mark_dup") continue;
                if (key != "read_name" && key != "read_name_file") {
                    print_named_error(name, "Unknown option %s", key.c_str());
                    ok = false;
                    continue;
                }
                std::vector<std::string> items;
                splitCString(value, "|", items);
                if (items.empty()) {
                    print_named_error(name, "Empty %s param", key.c_str());
                    ok = false;
                    continue;
                }
                if (key == "read_name") {
                    ensureHashSet(side, hash);
                    for (const std::string& n : items) hash->add(n.c_str());
                    continue;
                }
                // Each ".db" file becomes its own LMDB set; every other file is loaded into the
                // side's single hash set.
                for (const std::string& file : items) {
                    if (endsWith(file, ".db")) {
                        side.push_back(new StringMdbSet(file, "r", StringMdbSet::kDefaultMapSize));
                        continue;
                    }
                    ensureHashSet(side, hash);
                    std::string why;
                    if (!hash->addFile(file.c_str(), &why)) {
                        // A file that opened but is no list says which line.
                        const bool opened = why.rfind("line ", 0) == 0 || why.rfind("read error", 0) == 0;
                        if (opened)
                            print_named_error(name, "Failed to read file %s, %s", file.c_str(), why.c_str());
                        else
                            print_named_error(name, "Failed to open file %s, %s", file.c_str(), why.c_str());
                        ok = false;
                        // The first failing file ends this key's list; the group's other keys are
                        // still parsed and reported.
                        break;
                    }
                }
            }
        }
    } catch (...) {
        for (StringSetBase* s : include) delete s;
        for (StringSetBase* s : exclude) delete s;
        throw;
    }
    includeSets.insert(includeSets.end(), include.begin(), include.end());
    excludeSets.insert(excludeSets.end(), exclude.begin(), exclude.end());
    return ok;
}
