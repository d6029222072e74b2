// SAM header model: parsing, lookup, editing and text rebuild.
#include "readdata/cram/sam_header.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Open-addressing table from a 16-bit type code to the first line of that
// type.  Power-of-two slot counts, triangular probing, doubling before an
// insertion once the used slots reach slots * 0.77 + 0.5, and an in-place
// move of the keys on growth: the slot order decides the order of the
// rebuilt header text, so these rules are kept exactly.
struct TypeIndex {
    // Key of each slot; only meaningful where used is set, and a zero key in an unused slot is
    // filler.
    std::vector<uint16_t> key;
    std::vector<sam_header_line*> val;
    // Occupancy flag per slot; an unused slot ends every probe, and no operation here ever clears
    // a flag, so keys are never removed.
    std::vector<char> used;
    // Number of inserted keys, compared against the load threshold before each insertion.
    size_t count = 0;

    size_t slots() const { return key.size(); }

    // Returns the slot holding k, or -1. The probe starts at k & mask and then steps by 1, 2, 3,
    // ..., giving triangular offsets, which with a power-of-two size reaches every slot within n
    // tries. Example with 8 slots and k 0x5351: the start is 1, then 2, 4, 7, 3.
    long find(uint16_t k) const
    {
        size_t n = slots();
        if (!n) return -1;
        size_t mask = n - 1, i = k & mask, step = 0;
        for (size_t tries = 0; tries < n; tries++) {
            if (!used[i]) return -1;
            if (key[i] == k) return (long)i;
            i = (i + ++step) & mask;
        }
        return -1;
    }

    // Doubles the table (an empty table gets 4 slots) and rehashes in place. Each old key is
    // probed into the new layout. When its target slot still holds an old key that has not moved
    // yet, the two are swapped and the displaced key is placed next, until a free slot ends the
    // chain.
    void grow()
    {
        size_t oldN = slots(), newN = oldN ? oldN * 2 : 4;
        // Old keys still waiting to be moved; the new upper half starts empty.
        std::vector<char> unmoved(used.begin(), used.end());
        unmoved.resize(newN, 0);
        key.resize(newN, 0);
        val.resize(newN, nullptr);
        // Slots already filled in the new layout, so the probe sees only keys placed so far, not
        // stale old ones.
        std::vector<char> placed(newN, 0);
        size_t mask = newN - 1;
        for (size_t j = 0; j < oldN; j++) {
            if (!unmoved[j]) continue;
            uint16_t k = key[j];
            sam_header_line* v = val[j];
            unmoved[j] = 0;
            for (;;) {
                size_t i = k & mask, step = 0;
                while (placed[i]) i = (i + ++step) & mask;
                placed[i] = 1;
                // Slots at or past oldN never held an old key, so they need no swap.
                if (i < oldN && unmoved[i]) {
                    std::swap(k, key[i]);
                    std::swap(v, val[i]);
                    unmoved[i] = 0;
                } else {
                    key[i] = k;
                    val[i] = v;
                    break;
                }
            }
        }
        // The placed flags become the occupancy of the grown table.
        used.assign(placed.begin(), placed.end());
    }

    // Slot of a new key.
    size_t insert(uint16_t k, sam_header_line* v)
    {
        // Growth happens before the insert. 4 slots give a threshold of 3 (3.58 truncated) and 8
        // slots give 6, so the 4th key grows the table to 8 and the 7th to 16. The caller must
        // first check with find that k is absent, as newLine does.
        if (slots() == 0 || count >= (size_t)(slots() * 0.77 + 0.5)) grow();
        size_t mask = slots() - 1, i = k & mask, step = 0;
        while (used[i]) i = (i + ++step) & mask;
        used[i] = 1;
        key[i] = k;
        val[i] = v;
        count++;
        return i;
    }
};

// Packs the first two characters, first one high; for example "SQ" gives 0x5351.
inline uint16_t typeCode(const char* t) { return (uint16_t)(((unsigned char)t[0] << 8) | (unsigned char)t[1]); }

} // namespace

// Owns every line, tag and string of a header. The deques keep element addresses stable across
// push_back, which the raw next, prev, tag and str pointers rely on.
struct sam_header_model {
    // Header text. add_text and add_line append to it; rebuild_text replaces it.
    std::string text;
    TypeIndex types;
    // Copies of every tag string and index name; they live until the model is deleted, even after
    // set_tags replaces a tag.
    std::deque<std::string> pool;
    std::deque<sam_header_line> lines;
    std::deque<sam_header_tag> tags;
    // A duplicate SN keeps both entries, but the map points to the later one; entries without SN
    // are not in the map.
    std::vector<sq_entry> sq;
    std::unordered_map<std::string, int> sqMap;
    std::vector<rg_entry> rg;
    std::unordered_map<std::string, int> rgMap;
    std::vector<pg_entry> pg;
    std::unordered_map<std::string, int> pgMap;
    // Indices into pg of programs that no program's PP names.
    std::vector<int32_t> pgEnd;
    // Starts at 1; release deletes the model when it drops to 0.
    int refCount = 1;

    // Copies n bytes and returns the copy NUL-terminated; the pointer stays valid for the model's
    // life.
    const char* keep(const char* s, size_t n)
    {
        pool.emplace_back(s, n);
        return pool.back().c_str();
    }

    // Creates a tag with a null next; the caller links it into a line.
    sam_header_tag* newTag(const char* s, size_t n)
    {
        tags.push_back(sam_header_tag{nullptr, keep(s, n), (int32_t)n});
        return &tags.back();
    }

    // A new line at the end of its type's ring.
    sam_header_line* newLine(const char* type)
    {
        // Value-initialized, so tag starts null.
        lines.push_back(sam_header_line{});
        sam_header_line* l = &lines.back();
        l->type[0] = type[0];
        l->type[1] = type[1];
        l->type[2] = 0;
        uint16_t code = typeCode(type);
        long slot = types.find(code);
        // The first line of its type becomes a ring of one with order 0 and the index entry for
        // the type.
        if (slot < 0) {
            l->next = l->prev = l;
            l->order = 0;
            types.insert(code, l);
        } else {
            // Later lines join before the first, which puts them at the tail. For example, a third
            // @SQ gets order 2.
            sam_header_line* first = types.val[(size_t)slot];
            sam_header_line* last = first->prev;
            l->order = last->order + 1;
            l->next = first;
            l->prev = last;
            last->next = l;
            first->prev = l;
        }
        return l;
    }

    // Matches only the two key characters and returns the first match.
    static sam_header_tag* tagOf(sam_header_line* l, const char* key)
    {
        for (sam_header_tag* t = l->tag; t; t = t->next)
            if (t->str[0] == key[0] && t->str[1] == key[1]) return t;
        return nullptr;
    }

    // Adds an entry for @SQ, @RG and @PG lines; other types are only in the type rings.
    void index(sam_header_line* l)
    {
        if (!strcmp(l->type, "SQ")) {
            sq_entry e{nullptr, 0, l, l->tag};
            // The value starts after the two key characters and the ':'.
            if (sam_header_tag* t = tagOf(l, "SN")) e.name = keep(t->str + 3, strlen(t->str + 3));
            // A non-numeric LN gives 0.
            if (sam_header_tag* t = tagOf(l, "LN")) e.len = strtoll(t->str + 3, nullptr, 10);
            sq.push_back(e);
            if (e.name) sqMap[e.name] = (int)sq.size() - 1;
        } else if (!strcmp(l->type, "RG")) {
            rg_entry e{nullptr, l, l->tag, 0};
            if (sam_header_tag* t = tagOf(l, "ID")) {
                e.name = keep(t->str + 3, strlen(t->str + 3));
                e.name_len = (int32_t)strlen(e.name);
            }
            rg.push_back(e);
            if (e.name) rgMap[e.name] = (int)rg.size() - 1;
        } else if (!strcmp(l->type, "PG")) {
            // id is the position in pg; prev_id stays -1 unless PP resolves below.
            pg_entry e{nullptr, l, l->tag, 0, (int32_t)pg.size(), -1};
            if (sam_header_tag* t = tagOf(l, "ID")) {
                e.name = keep(t->str + 3, strlen(t->str + 3));
                e.name_len = (int32_t)strlen(e.name);
            }
            // Only programs indexed before this line can resolve here; forward PP references stay
            // -1 until link_programs recomputes them.
            if (sam_header_tag* t = tagOf(l, "PP")) {
                auto it = pgMap.find(t->str + 3);
                if (it != pgMap.end()) {
                    e.prev_id = it->second;
                    // The predecessor is no longer a chain end; its first occurrence is removed.
                    for (size_t k = 0; k < pgEnd.size(); k++) {
                        if (pgEnd[k] == it->second) {
                            pgEnd.erase(pgEnd.begin() + (long)k);
                            break;
                        }
                    }
                }
            }
            pg.push_back(e);
            if (e.name) pgMap[e.name] = e.id;
            // Each new program starts as a chain end.
            pgEnd.push_back(e.id);
        }
    }
};

// Returns null when the allocation fails.
sam_header_model* sam_header_new() { return new (std::nothrow) sam_header_model(); }

sam_header_model* sam_header_parse(const char* text, size_t len)
{
    sam_header_model* h = sam_header_new();
    if (!h) return nullptr;
    // A null text with len 0 adds nothing and yields an empty model.
    if (len == 0 && text) len = strlen(text);
    // Any parse error discards the whole model.
    if (sam_header_add_text(h, text, len) < 0) {
        sam_header_release(h);
        return nullptr;
    }
    // Its result is ignored, so unresolved PP tags do not fail the parse.
    sam_header_link_programs(h);
    return h;
}

static int addText(sam_header_model* h, const char* text, size_t len)
{
    // Parsing works on the copy inside h->text, starting at this offset. Tags copy their strings
    // through keep, so later growth of h->text does not leave them dangling.
    size_t start = h->text.size();
    try {
        h->text.append(text, len);
    } catch (...) {
        return -1;
    }
    const char* s = h->text.data() + start;
    size_t i = 0;
    int lineNo = 0;
    // Each pass handles one line. An empty line fails the '@' check.
    while (i < len) {
        lineNo++;
        size_t lineStart = i;
        const char* err = nullptr;
        // A line ends at a newline or at the end of the added text.
        auto eol = [&](size_t k) { return k >= len || s[k] == '\n'; };
        if (s[i] != '@') {
            err = "Header line does not start with '@'";
        } else if (i + 2 >= len + 0 || !(s[i + 1] >= 'A' && s[i + 1] <= 'z') ||
                   !(i + 2 < len && s[i + 2] >= 'A' && s[i + 2] <= 'z')) {
            // Both type characters must lie in the ASCII range 'A' to 'z', and at least three
            // characters must remain.
            err = "Header line does not have a two character key";
        } else {
            char type[3] = {s[i + 1], s[i + 2], 0};
            i += 3;
            // "@XX" followed directly by the end of the line produces no record.
            if (eol(i)) {
                // '@' and the type alone create nothing.
            } else if (!strcmp(type, "CO")) {
                if (s[i] != '\t') {
                    err = "Missing tab";
                } else {
                    size_t b = ++i;
                    while (!eol(i)) i++;
                    sam_header_line* l = h->newLine(type);
                    l->tag = h->newTag(s + b, i - b);
                    h->index(l);
                }
            } else {
                // Check the whole line before it becomes a record.
                std::vector<std::pair<size_t, size_t>> fields;
                // Fields are collected as offset and length pairs first, so a malformed line
                // creates no record.
                while (!eol(i)) {
                    if (s[i] != '\t') {
                        err = "Missing tab";
                        break;
                    }
                    size_t b = ++i;
                    while (i < len && s[i] != '\t' && s[i] != '\n') i++;
                    // A field needs at least three characters with ':' third. "SN:" passes with an
                    // empty value; "SN" fails.
                    if (i - b <= 2 || s[b + 2] != ':') {
                        err = "Malformed key:value pair";
                        break;
                    }
                    fields.emplace_back(b, i - b);
                }
                if (!err) {
                    sam_header_line* l = h->newLine(type);
                    sam_header_tag** tail = &l->tag;
                    for (auto& f : fields) {
                        *tail = h->newTag(s + f.first, f.second);
                        tail = &(*tail)->next;
                    }
                    h->index(l);
                }
            }
        }
        // The error reports only the offending line. Lines parsed earlier stay in the model, and
        // the whole added text stays in h->text.
        if (err) {
            size_t e = lineStart;
            while (e < len && s[e] != '\n') e++;
            fprintf(stderr, "%s at line %d: \"%.*s\"\n", err, lineNo, (int)(e - lineStart), s + lineStart);
            return -1;
        }
        while (i < len && s[i] != '\n') i++;
        // At the end of the text this goes one past len, which ends the loop.
        i++; // past the newline
    }
    return 0;
}

static int linkPrograms(sam_header_model* h)
{
    // Every program starts as an end and is cleared when any PP names it.
    std::vector<char> isEnd(h->pg.size(), 1);
    int r = 0;
    for (auto& p : h->pg) {
        sam_header_tag* t = sam_header_model::tagOf(p.line, "PP");
        if (!t) continue;
        auto it = h->pgMap.find(t->str + 3);
        // An unknown PP marks failure, but the remaining programs are still linked, and this
        // program's prev_id is left as it was.
        if (it == h->pgMap.end()) {
            r = -1;
            continue;
        }
        p.prev_id = it->second;
        isEnd[(size_t)it->second] = 0;
    }
    // Replaces the list built incrementally by index with one in index order.
    h->pgEnd.clear();
    for (size_t i = 0; i < isEnd.size(); i++)
        if (isEnd[i]) h->pgEnd.push_back((int32_t)i);
    return r;
}

sam_header_line* sam_header_find_line(sam_header_model* h, const char* type, const char* key, const char* value)
{
    if (!h || !type) return nullptr;
    // Three pairs use the hash indexes; with duplicate names these return the last line with the
    // name, while the scan below returns the first.
    if (key && value) {
        const std::unordered_map<std::string, int>* map = nullptr;
        if (!strcmp(type, "SQ") && !strcmp(key, "SN"))
            map = &h->sqMap;
        else if (!strcmp(type, "RG") && !strcmp(key, "ID"))
            map = &h->rgMap;
        else if (!strcmp(type, "PG") && !strcmp(key, "ID"))
            map = &h->pgMap;
        if (map) {
            auto it = map->find(value);
            if (it == map->end()) return nullptr;
            if (map == &h->sqMap) return h->sq[(size_t)it->second].line;
            if (map == &h->rgMap) return h->rg[(size_t)it->second].line;
            return h->pg[(size_t)it->second].line;
        }
    }
    // Other pairs scan the type's ring once, in insertion order.
    long slot = h->types.find(typeCode(type));
    if (slot < 0) return nullptr;
    sam_header_line* first = h->types.val[(size_t)slot];
    // With no key, value is not examined.
    if (!key) return first;
    sam_header_line* l = first;
    do {
        for (sam_header_tag* t = l->tag; t; t = t->next)
            if (t->str[0] == key[0] && t->str[1] == key[1] && t->len >= 3 && !strcmp(t->str + 3, value)) return l;
        l = l->next;
    } while (l != first);
    return nullptr;
}

// Walks the tag list and keeps the previous tag at each step.
sam_header_tag* sam_header_find_tag(sam_header_model*, sam_header_line* line, const char* key, sam_header_tag** prev)
{
    sam_header_tag* p = nullptr;
    for (sam_header_tag* t = line->tag; t; p = t, t = t->next) {
        if (t->str[0] == key[0] && t->str[1] == key[1]) {
            if (prev) *prev = p;
            return t;
        }
    }
    // With no match, *prev is the last tag, or null for a line without tags, so the caller can
    // append.
    if (prev) *prev = p;
    return nullptr;
}

int sam_header_set_tags(sam_header_model* h, sam_header_line* line, ...)
{
    if (!h || !line) return -1;
    va_list ap;
    va_start(ap, line);
    try {
        for (;;) {
            const char* key = va_arg(ap, const char*);
            if (!key) break;
            const char* value = va_arg(ap, const char*);
            // Only the first two characters of the key are used.
            char k[3] = {key[0], key[0] ? key[1] : (char)0, 0};
            // A null value gives an empty value.
            std::string s = std::string(k) + ":" + (value ? value : "");
            sam_header_tag* prev = nullptr;
            sam_header_tag* t = sam_header_find_tag(h, line, k, &prev);
            // Only the record changes; h->text and the sq, rg and pg entries keep their old values
            // until rebuild_text or a new parse.
            if (t) {
                t->str = h->keep(s.data(), s.size());
                t->len = (int32_t)s.size();
            } else {
                sam_header_tag* nt = h->newTag(s.data(), s.size());
                if (prev)
                    prev->next = nt;
                else
                    line->tag = nt;
            }
        }
    } catch (...) {
        // Exceptions can come from string building and from newTag.
        va_end(ap);
        return -1;
    }
    va_end(ap);
    return 0;
}

int sam_header_add_line(sam_header_model* h, const char* type, ...)
{
    // The type needs at least two characters; extra ones are ignored.
    if (!h || !type || !type[0] || !type[1]) return -1;
    va_list ap;
    va_start(ap, type);
    try {
        // Unlike set_tags, this updates both the text and the records.
        h->text += '@';
        h->text.append(type, 2);
        sam_header_line* l = h->newLine(type);
        sam_header_tag** tail = &l->tag;
        for (;;) {
            const char* key = va_arg(ap, const char*);
            if (!key) break;
            const char* value = va_arg(ap, const char*);
            // The key is used whole, not cut to two characters.
            std::string s = std::string(key) + ":" + (value ? value : "");
            h->text += '\t';
            h->text += s;
            *tail = h->newTag(s.data(), s.size());
            tail = &(*tail)->next;
        }
        va_end(ap);
        h->text += '\n';
        h->index(l);
        // The line's position within its type's ring.
        return l->order;
    } catch (...) {
        return -1;
    }
}

rg_entry* sam_header_find_read_group(sam_header_model* h, const char* id)
{
    if (!h || !id) return nullptr;
    auto it = h->rgMap.find(id);
    return it == h->rgMap.end() ? nullptr : &h->rg[(size_t)it->second];
}

int sam_header_rebuild_text(sam_header_model* h)
{
    // Built in a separate string, so a failure leaves h->text unchanged.
    std::string out;
    try {
        auto emit = [&](sam_header_line* l) {
            out += '@';
            out += l->type;
            for (sam_header_tag* t = l->tag; t; t = t->next) {
                out += '\t';
                out.append(t->str, (size_t)t->len);
            }
            out += '\n';
        };
        // The first @HD line is written before every other type.
        long hd = h->types.find(typeCode("HD"));
        if (hd >= 0) emit(h->types.val[(size_t)hd]);
        // Types follow their slot order in the index, so growth of the index can change the order.
        // Lines within a type follow their ring order.
        for (size_t i = 0; i < h->types.slots(); i++) {
            if (!h->types.used[i] || (long)i == hd) continue;
            sam_header_line* first = h->types.val[i];
            sam_header_line* l = first;
            do {
                emit(l);
                l = l->next;
            } while (l != first);
        }
    } catch (...) {
        return -1;
    }
    h->text.swap(out);
    return 0;
}

const char* sam_header_text(const sam_header_model* h) { return h->text.c_str(); }
size_t sam_header_text_length(const sam_header_model* h) { return h->text.size(); }

// Decrements the count and deletes only when it reaches 0; a null model is ignored.
void sam_header_release(sam_header_model* h)
{
    if (!h) return;
    if (--h->refCount <= 0) delete h;
}

int sam_header_nref(const sam_header_model* h) { return (int)h->sq.size(); }
sq_entry* sam_header_ref(sam_header_model* h, int i)
{
    // Out-of-range indices give null.
    return i >= 0 && i < (int)h->sq.size() ? &h->sq[(size_t)i] : nullptr;
}
int sam_header_ref_index(const sam_header_model* h, const char* name)
{
    auto it = h->sqMap.find(name);
    return it == h->sqMap.end() ? -1 : it->second;
}
int sam_header_nrg(const sam_header_model* h) { return (int)h->rg.size(); }
rg_entry* sam_header_rg(sam_header_model* h, int i)
{
    return i >= 0 && i < (int)h->rg.size() ? &h->rg[(size_t)i] : nullptr;
}
int sam_header_npg(const sam_header_model* h) { return (int)h->pg.size(); }
pg_entry* sam_header_pg(sam_header_model* h, int i)
{
    return i >= 0 && i < (int)h->pg.size() ? &h->pg[(size_t)i] : nullptr;
}
int sam_header_npg_end(const sam_header_model* h) { return (int)h->pgEnd.size(); }
// Points into pgEnd's storage; a later add_text, add_line or link_programs may change or move it.
const int32_t* sam_header_pg_end(const sam_header_model* h) { return h->pgEnd.data(); }

int sam_header_add_text(sam_header_model* h, const char* text, size_t len)
{
    // Allocation failures inside the standard containers end as -1.
    try {
        // Exceptions raised outside addText's own catch, such as from the deques or maps, leave
        // the lines parsed so far in place.
        return addText(h, text, len);
    } catch (...) {
        return -1;
    }
}

int sam_header_link_programs(sam_header_model* h)
{
    // Allocation failures inside the standard containers end as -1.
    try {
        // Any entries linked before an exception keep their new prev_id.
        return linkPrograms(h);
    } catch (...) {
        return -1;
    }
}
