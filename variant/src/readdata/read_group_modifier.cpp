/*
 * Parses the replace_rg option into an old ID and a tag map. modify then replaces the matching @RG
 * header line of one input, and when the ID changes, a raw record transform rewrites the records'
 * RG tags. The header merge calls modify on every header line and once on a scratch @RG record
 * whose ID is empty, which is how an empty old ID adds a new line. makeTransform supplies the
 * per-record part, carrying the old and new IDs and the input index.
 */
#include "readdata/read_group_modifier.h"

#include <algorithm>
#include <cstring>

#include "base/error.h"
#include "readdata/bam/bam_record.h"

// "a\tb" becomes "a<TAB>b", while an unknown escape such as "\x" is copied unchanged, backslash
// included.
std::string ReadGroupModifier::unescape(const char* s)
{
    std::string out;
    for (; *s != '\0'; ++s) {
        // Checking s[1] stops a trailing backslash from reading past the terminator; such a
        // backslash is copied as is.
        if (*s == '\\' && s[1] != '\0') {
            switch (s[1]) {
            case 't':
                out += '\t';
                ++s;
                continue;
            case 'n':
                out += '\n';
                ++s;
                continue;
            case 'r':
                out += '\r';
                ++s;
                continue;
            case '\\':
                out += '\\';
                ++s;
                continue;
            default:
                break;
            }
        }
        out += *s;
    }
    return out;
}

ReadGroupModifier::ReadGroupModifier(const char* option, int input) : inputIndex(input)
{
    if (option == nullptr) throw InvalidArgument(named_error("replace_rg", "Empty option"));
    text = unescape(option);
    // The first '=' splits the option, so the old ID cannot contain '=' but the tag values can.
    const size_t eq = text.find('=');
    if (eq == std::string::npos) throw InvalidArgument(named_error("replace_rg", "Invalid option \"%s\"", option));
    // A line break would end the @RG line and start a header line of its own.
    if (text.find_first_of("\r\n") != std::string::npos)
        throw InvalidArgument(named_error("replace_rg", "Invalid option \"%s\", line breaks are not allowed", option));
    oldId = text.substr(0, eq);
    size_t pos = eq + 1;
    // Fields are split at TABs. Empty fields from doubled TABs are skipped, a field without ':'
    // gets an empty value, and a repeated tag keeps its last value.
    while (pos < text.size()) {
        size_t tab = text.find('\t', pos);
        if (tab == std::string::npos) tab = text.size();
        const std::string field = text.substr(pos, tab - pos);
        pos = tab + 1;
        if (field.empty()) continue;
        const size_t colon = field.find(':');
        if (colon == std::string::npos)
            tags[field] = "";
        else
            tags[field.substr(0, colon)] = field.substr(colon + 1);
    }
    auto id = tags.find("ID");
    if (id == tags.end())
        throw InvalidArgument(
            named_error("replace_rg", "Invalid option \"%s\", no ID for readgroup %s", option, oldId.c_str()));
    newId = id->second;
    // When the IDs are equal, only the header line changes and makeTransform returns null.
    idChanged = oldId != newId;
}

int ReadGroupModifier::modify(const char* recordType, HeaderAttributes& recordTags, int input)
{
    // Only @RG lines of the configured input are touched.
    if (recordType == nullptr || std::strcmp(recordType, "RG") != 0 || input != inputIndex) return 0;
    auto id = recordTags.find("ID");
    // With an empty oldId this matches the merge's scratch record, whose ID is "", so the option's
    // line is added to the header.
    if (id == recordTags.end() || id->second != oldId) return 0;
    // A line already equal to the option returns 0, so the merge treats it as unchanged.
    if (recordTags.size() == tags.size() && std::equal(recordTags.begin(), recordTags.end(), tags.begin())) return 0;
    // The whole attribute set is replaced, not merged, so tags missing from the option disappear
    // from the line.
    recordTags.clear();
    recordTags.insert(tags.begin(), tags.end());
    return 1;
}

RawReadFilter* ReadGroupModifier::makeTransform()
{
    if (!idChanged) return nullptr;
    return new ReadGroupReadTransform(oldId, newId, inputIndex);
}

ReadGroupReadTransform::ReadGroupReadTransform(const std::string& o, const std::string& n, int input)
    : RawReadFilter("ReadGroupReadTransform"), oldId(o), newId(n), inputIndex(input)
{}

bam1_t* ReadGroupReadTransform::filter(bam1_t* record, int input)
{
    // Records from other inputs pass through untouched.
    if (input != inputIndex) return record;
    uint8_t* rg = bam1_aux_get(record, "RG");
    if (rg != nullptr) {
        // An RG tag that is not a string, or that holds a different ID, is left as it is.
        if (*rg != 'Z' || oldId != reinterpret_cast<const char*>(rg + 1)) return record;
        // The old tag is deleted and the new one is appended, so RG moves to the end of the
        // record's tags.
        bam1_aux_del(record, rg);
    } else if (!oldId.empty()) {
        return record;
    }
    // The length includes the terminating NUL that Z-type tags store.
    bam1_aux_append(record, "RG", 'Z', int(newId.size() + 1), reinterpret_cast<const uint8_t*>(newId.c_str()));
    return record;
}
