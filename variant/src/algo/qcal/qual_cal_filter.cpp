/*
 * Turns the QualCalFilter option string into flag bits and, in table mode, a loaded ReadQualCal,
 * then rewrites the qualities of reads as they pass through. Each instance whose options are
 * accepted appends its table (null in OQ mode) and its flags at the same index of the process-wide
 * QualCalTableList. The first init call maps each header read group to the one table that names it
 * and builds the correction tables on the pool. filter then finds the read group in that list and
 * corrects only reads whose table is its own. So every instance must be configured before the
 * first init, and filter runs only after init.
 */
#include "algo/qcal/qual_cal_filter.h"

#include <atomic>
#include <cctype>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/named_warning.h"
#include "base/parse.h"
#include "readdata/bam/bam_record.h"
#include "readdata/read.h"
#include "readdata/read_header.h"

namespace {

TemplateReadFilterBuilder<QualCalFilter> builder("QualCalFilter", "QualCalFilter");

// "true"/"false" in any letter case; -1 for anything else.
int boolValue(const std::string& v)
{
    std::string s = v;
    // Bytes go through unsigned char because std::tolower is undefined for negative char values;
    // "TRUE" and "False" both match.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (s == "true") return 1;
    if (s == "false") return 0;
    return -1;
}

void setBits(int32_t& flags, int32_t bits, bool on)
{
    if (on)
        flags |= bits;
    else
        flags &= ~bits;
}

// The whole text as a number; false for anything else.
bool toFloat(const std::string& v, float& out)
{
    double d = 0;
    // The ±FLT_MAX bounds are meant to keep the cast to float below within float range.
    if (parseDoubleInRange(v.c_str(), -double(FLT_MAX), double(FLT_MAX), d) != 0) return false;
    out = float(d);
    return true;
}

bool toInt(const std::string& v, int& out)
{
    int32_t i = 0;
    if (parseInt(v.c_str(), i) != 0) return false;
    out = i;
    return true;
}

// One flag shared by every instance and thread; exchange(true) returns the old value, so only the
// first malformed OQ tag in the process is reported.
std::atomic<bool> warnedBadOQ{false};

} // namespace

QualCalTableList& QualCalTableList::get()
{
    // A function-local static, created on first call (thread-safe since C++11) and shared by all
    // instances and clones, so a table registered by one instance is seen by every other.
    static QualCalTableList list;
    return list;
}

void QualCalFilter::usage(const char* name)
{
    std::fprintf(stderr, "%s option:\n", name);
    std::fprintf(stderr,
                 "\n  --read_filter %s,table=qctable_file,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,"
                 "rounding_down=true/false,keep_oq=true/false\n",
                 name);
    std::fprintf(stderr, "\n  --read_filter %s,use_oq=true", name);
    std::fprintf(stderr, "\n");
}

bool QualCalFilter::configure(const char* params)
{
    // With no parameters nothing is registered and flags stay 0; filter then reaches
    // restoreFromOQ, which returns each read unchanged because USE_OQ is clear.
    if (params == nullptr || params[0] == '\0') return true;
    const char* name = label.c_str();
    std::map<std::string, std::string> opts;
    // std::map orders keys alphabetically, so "remove_bi_bd" and "remove_oq" come before "use_oq";
    // they wait for the second loop so that use_oq=true, which sets both removal bits, cannot
    // overwrite an explicit remove_*=false.
    parseKeyValueMap(params, ",", "=", opts);
    bool error = false;
    std::string path;
    bool havePath = false;

    for (const auto& [key, value] : opts) {
        if (key == "table") {
            path = value;
            havePath = true;
        } else if (key == "prior" || key == "min_qual" || key == "levels" || key == "rounding_down" ||
                   key == "remove_bi_bd" || key == "remove_oq") {
            // Checked later: prior, min_qual, levels and rounding_down need the table object, and
            // remove_* need USE_OQ settled first.
            continue;
        } else if (key == "indel" || key == "keep_oq" || key == "use_oq") {
            const int b = boolValue(value);
            if (b < 0) {
                print_named_warning(name, "Unknown %s val %s", key.c_str(), value.c_str());
                error = true;
                continue;
            }
            // indel=false sets NO_INDEL, keep_oq=true sets KEEP_OQ, and use_oq=true sets USE_OQ
            // together with both removal bits; the opposite values clear the same bits.
            if (key == "indel")
                setBits(flags, NO_INDEL, b == 0);
            else if (key == "keep_oq")
                setBits(flags, KEEP_OQ, b == 1);
            else
                setBits(flags, USE_OQ | REMOVE_BI_BD | REMOVE_OQ, b == 1);
        } else {
            print_named_warning(name, "Unknown param %s", key.c_str());
            error = true;
        }
    }
    for (const auto& [key, value] : opts) {
        if (key != "remove_bi_bd" && key != "remove_oq") continue;
        // remove_* only has meaning with use_oq; without it the error is recorded but the value is
        // still checked, so every bad option gets its own warning.
        if ((flags & USE_OQ) == 0) {
            print_named_warning(name, "%s should be used with use_oq=true", key.c_str());
            error = true;
        }
        const int b = boolValue(value);
        if (b < 0) {
            print_named_warning(name, "Unknown %s val %s", key.c_str(), value.c_str());
            error = true;
            continue;
        }
        setBits(flags, key == "remove_bi_bd" ? REMOVE_BI_BD : REMOVE_OQ, b == 1);
    }

    QualCalTableList& list = QualCalTableList::get();
    // Without a table only OQ mode is allowed. Its null table and its flags are still appended so
    // that list.tables and list.flags keep the same indexes.
    if (!havePath) {
        if ((flags & USE_OQ) == 0) {
            print_named_warning(name, "missing param table");
            return false;
        }
        if (error) return false;
        list.tables.emplace_back();
        list.flags.push_back(flags);
        return true;
    }
    // A table path and use_oq exclude each other, because filter takes either the correction path
    // or the OQ path for an instance.
    if ((flags & USE_OQ) != 0) {
        print_named_warning(name, "table and use_oq cannot be used together");
        return false;
    }
    if (error) return false;

    // rawMode 0 means the rows will be folded into correction tables. Options run in key order
    // (levels, min_qual, prior, rounding_down); after an error, prior and min_qual are skipped
    // while levels and rounding_down are still checked and warned about.
    auto owned = std::make_unique<ReadQualCal>(path, 0);
    for (const auto& [key, value] : opts) {
        if (key == "prior") {
            if (error) continue;
            // A prior is a quality; -1 (unset) is the default, not a value.
            float v = 0;
            // The negated range test also refuses NaN, since every comparison with NaN is false.
            if (!toFloat(value, v) || !(v >= 0 && v <= kQualityCap)) {
                print_named_warning(name, "Invalid %s value %s", key.c_str(), value.c_str());
                error = true;
                continue;
            }
            owned->args().prior = double(v);
        } else if (key == "min_qual") {
            if (error) continue;
            // Compared with stored quality bytes.
            int v = 0;
            // Qualities are bytes, so 0..255 covers every threshold that can matter in
            // correctRead's q < min_qual test.
            if (!toInt(value, v) || v < 0 || v > 255) {
                print_named_warning(name, "Invalid %s value %s", key.c_str(), value.c_str());
                error = true;
                continue;
            }
            owned->args().min_qual = v;
        } else if (key == "levels") {
            std::vector<std::string> pieces;
            // For example "10/20/30" gives {10, 20, 30}. A piece that is not a number stops the
            // loop, while negative or too large levels are all reported before the error stops
            // them from being used.
            splitCString(value, "/", pieces);
            std::vector<int> levels;
            for (const std::string& p : pieces) {
                int64_t v = 0;
                if (parseLong(p.c_str(), v) != 0) {
                    print_named_warning(name, "Invalid %s value %s", key.c_str(), value.c_str());
                    error = true;
                    break;
                }
                if (v < 0) {
                    print_named_warning(name, "Negative level %s", p.c_str());
                    error = true;
                } else if (v > kQualityCap) {
                    print_named_warning(name, "Level %s exceeds the maximum quality %d", p.c_str(), kQualityCap);
                    error = true;
                }
                levels.push_back(int(v));
            }
            // Only stored here; the levels reshape the quantization map when the correction tables
            // are built.
            if (!error) owned->setStaticQuantization(levels);
        } else if (key == "rounding_down") {
            const int b = boolValue(value);
            if (b < 0) {
                print_named_warning(name, "Unknown %s val %s", key.c_str(), value.c_str());
                error = true;
            } else if (!error) {
                owned->roundingDown = b == 1;
            }
        }
    }
    if (error) return false;

    // A table that cannot be loaded throws its one message.
    owned->init(1);
    // init(1) has only loaded the rows; building waits for delayed_init in QualCalFilter::init.
    // The list, a static, owns the object, so this pointer and the copies made by clone stay
    // valid.
    table = owned.get();
    list.tables.push_back(std::move(owned));
    list.flags.push_back(flags);
    return true;
}

bool QualCalFilter::init(const ReadHeader& header, FAHandle* reference, thread_coop* pool)
{
    (void)reference;
    QualCalTableList& list = QualCalTableList::get();
    // Only the first call of any instance does the work, for every table registered so far; later
    // calls, clones included, return true at once, so a table configured after that call is never
    // mapped.
    if (list.initialized) return true;
    list.initialized = true;

    bool anyTable = false;
    // anyTable only controls the warnings, so a run with only OQ-mode instances prints none.
    for (const auto& t : list.tables) anyTable = anyTable || t != nullptr;
    // Sized to cover the highest header index as well as the count: groups at indexes 0 and 5 give
    // 6 entries, so indexing by rg.index stays in bounds.
    size_t n = header.readGroups.size();
    for (const ReadGroup& rg : header.readGroups)
        if (rg.index >= 0) n = std::max(n, size_t(rg.index) + 1);
    list.readGroups.assign(n, QualCalReadGroupEntry());

    int conflicts = 0;
    int covered = 0;
    for (const ReadGroup& rg : header.readGroups) {
        if (rg.index < 0) continue;
        QualCalReadGroupEntry& e = list.readGroups[size_t(rg.index)];
        e.tableIndex = -1;
        // A group without ID or platform, or any group when nothing is registered, keeps
        // readGroupIndex -1, which correctRead treats as not covered.
        if (rg.id == nullptr || rg.platform == nullptr || list.tables.empty()) {
            e.readGroupIndex = -1;
            if (anyTable && rg.id != nullptr)
                std::fprintf(stderr,
                             "Warning: read group %s has no platform (PL), quality correction will not be applied\n",
                             rg.id);
            continue;
        }
        for (size_t l = 0; l < list.tables.size(); ++l) {
            ReadQualCal* t = list.tables[l].get();
            // With a null platform mapReadGroup is a plain lookup and records nothing.
            if (t == nullptr || t->mapReadGroup(rg.id, nullptr) < 0) continue;
            // A second table naming the same group is counted; the last match is kept here, but
            // init then fails.
            if (e.tableIndex >= 0) {
                std::fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n", rg.id);
                ++conflicts;
            }
            e.tableIndex = int32_t(l);
        }
        if (e.tableIndex < 0) {
            e.readGroupIndex = -1;
            if (anyTable)
                std::fprintf(stderr,
                             "Warning: read group %s is in no QualCal table, quality correction will not be applied\n",
                             rg.id);
            continue;
        }
        // Called again with the platform, mapReadGroup also records the platform that correctRead
        // needs; an unknown platform gives -1.
        e.readGroupIndex = list.tables[size_t(e.tableIndex)]->mapReadGroup(rg.id, rg.platform);
        if (e.readGroupIndex < 0) {
            std::fprintf(stderr,
                         "Warning: read group %s has an unknown platform %s, quality correction will not be applied\n",
                         rg.id, rg.platform);
            e = QualCalReadGroupEntry();
        } else {
            ++covered;
        }
    }
    // Conflicts fail init only after every group has been checked, so each one is printed.
    if (conflicts > 0) {
        print_error("Conflicting QualCal tables");
        return false;
    }
    // Correction tables are built only now, once the header has been mapped, with the thread pool
    // available for parallel building.
    for (const auto& t : list.tables)
        if (t) t->delayed_init(pool);
    if (anyTable && covered == 0)
        std::fprintf(stderr, "Warning: none of the QualCal tables is applicable to the input BAM files\n");
    return true;
}

bool QualCalFilter::needsIndelQuals(const ReadGroup* rg)
{
    if (rg == nullptr || rg->index < 0) return false;
    const QualCalTableList& list = QualCalTableList::get();
    if (size_t(rg->index) >= list.readGroups.size()) return false;
    const int32_t t = list.readGroups[size_t(rg->index)].tableIndex;
    // list.flags shares indexes with list.tables, so the flags of the instance that owns the
    // group's table decide: BI/BD qualities are needed unless that instance has indel=false.
    return t >= 0 && size_t(t) < list.flags.size() && (list.flags[size_t(t)] & NO_INDEL) == 0;
}

ReadFilter* QualCalFilter::clone(FAHandle* reference)
{
    (void)reference;
    // The copy shares the table pointer and the flags; the table itself stays owned by the list.
    auto* f = new QualCalFilter(label.c_str());
    f->table = table;
    f->flags = flags;
    return f;
}

Read* QualCalFilter::filter(Read* read)
{
    const ReadGroup* rg = read->readGroup;
    if (rg == nullptr) return read;
    // No table means OQ mode or an unconfigured instance.
    if (table == nullptr) return restoreFromOQ(read);

    const QualCalTableList& list = QualCalTableList::get();
    if (rg->index < 0 || size_t(rg->index) >= list.readGroups.size()) return read;
    const QualCalReadGroupEntry& e = list.readGroups[size_t(rg->index)];
    // Only the instance that owns the group's table corrects the read, so with several instances
    // each group is corrected once.
    if (e.tableIndex < 0 || list.tables[size_t(e.tableIndex)].get() != table) return read;
    const int L = read->len;
    // A read stored without qualities (0xff) has nothing to correct.
    if (L <= 0 || static_cast<uint8_t>(read->quals()[0]) == 0xff) return read;

    std::string saved;
    // The original qualities as Phred+33 text (quality 30 becomes '?'), taken before correctRead
    // overwrites them.
    if ((flags & KEEP_OQ) != 0) {
        saved.resize(size_t(L));
        const char* q = read->quals();
        for (int j = 0; j < L; ++j) saved[size_t(j)] = char(q[j] + 33);
    }
    if ((flags & NO_INDEL) != 0) {
        // Corrected in place through the read's own buffers; base qualities only, as indel=false
        // asked.
        table->correctRead(*read, reinterpret_cast<uint8_t*>(const_cast<char*>(read->quals())), nullptr, nullptr, e);
    } else {
        // The insertion and deletion quality arrays are requested before their buffers are taken
        // below.
        read->addIndelQuals();
        table->correctRead(*read, reinterpret_cast<uint8_t*>(const_cast<char*>(read->quals())),
                           reinterpret_cast<uint8_t*>(const_cast<char*>(read->insQuals())),
                           reinterpret_cast<uint8_t*>(const_cast<char*>(read->delQuals())), e);
    }
    if ((flags & KEEP_OQ) == 0) return read;

    // The unique_ptr frees the bam1_t on every return path, exceptions included.
    const std::unique_ptr<bam1_t, void (*)(bam1_t*)> owned(bam1_init(), &bam1_destroy);
    bam1_t* b = owned.get();
    read->toBam(b);
    Read* out = read;
    // A read that already has an OQ tag keeps it, and the corrected read itself is returned.
    if (bam1_aux_get(b, "OQ") == nullptr) {
        // The length L+1 includes the terminating NUL of c_str(), which a Z tag carries.
        bam1_aux_append(b, "OQ", 'Z', L + 1, reinterpret_cast<const uint8_t*>(saved.c_str()));
        out = new BAMRead(b, rg, (flags & NO_INDEL) == 0);
        // These fields are copied from the input read to the rebuilt one.
        out->tid = read->tid;
        out->mtid = read->mtid;
        out->cls = read->cls;
    }
    return out;
}

Read* QualCalFilter::restoreFromOQ(Read* read)
{
    // Without USE_OQ the read passes through unchanged; an unconfigured instance ends up here.
    if ((flags & USE_OQ) == 0) return read;
    const std::unique_ptr<bam1_t, void (*)(bam1_t*)> owned(bam1_init(), &bam1_destroy);
    bam1_t* b = owned.get();
    read->toBam(b);
    uint8_t* oq = bam1_aux_get(b, "OQ");
    if (oq == nullptr) return read;
    const int L = b->core.l_qseq;
    // The tag must be of type Z with exactly one character per base; anything else leaves the read
    // unchanged.
    if (oq[0] != 'Z' || std::strlen(reinterpret_cast<const char*>(oq + 1)) != size_t(L)) {
        if (!warnedBadOQ.exchange(true))
            std::fprintf(stderr,
                         "Warning: read %s has an OQ tag that is not text of one quality per base, its qualities are "
                         "left unchanged (reported once)\n",
                         bam1_qname(b));
        return read;
    }
    uint8_t* q = bam1_qual(b);
    // Phred+33 text back to quality values: '?' gives 30.
    for (int j = 0; j < L; ++j) q[j] = uint8_t(oq[1 + j] - 33);
    bool indel = false;
    for (const char* tag : {"BI", "BD"}) {
        uint8_t* s = bam1_aux_get(b, tag);
        if (s == nullptr) continue;
        // With REMOVE_BI_BD the tags are dropped; otherwise their presence marks the new read as
        // carrying indel qualities.
        if ((flags & REMOVE_BI_BD) != 0)
            bam1_aux_del(b, s);
        else
            indel = true;
    }
    // OQ is looked up again because deleting BI or BD moves the aux bytes, which can leave the
    // earlier oq pointer stale.
    if ((flags & REMOVE_OQ) != 0) bam1_aux_del(b, bam1_aux_get(b, "OQ"));
    // The read is rebuilt from the edited record with the original read group, and its tid, mtid
    // and cls are copied over.
    Read* out = new BAMRead(b, read->readGroup, indel);
    out->tid = read->tid;
    out->mtid = read->mtid;
    out->cls = read->cls;
    return out;
}
