// The read every algo sees: Read, and BAMRead, the Read that owns a private
// copy of the raw BAM record it was built from.
//
// Bases are decoded lazily, in place, into space reserved after the record's
// data (or, for a read built without that room, into a block of its own), and the BI/BD lookups are cached as offsets, so building a BAMRead is
// one allocation and one copy.  A read belongs to one worker: the lazy caches
// are written without locks.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/bam/bam_record.h"
#include "readdata/interval/interval.h"

// The merged read header's record of one read group; through it a read
// reaches the header and so the merged contig table.
struct ReadGroup;
typedef ReadGroup ReadGroupInfo;

struct ReadClip;

// Segment types of the cigar cursor, combined in a mask.
enum : int32_t {
    SegMatch = 1,
    SegInsertion = 2,
    SegDeletion = 4,
    SegSoftClip = 16,
    SegOther = int32_t(0x80000000u),
};

class Read {
public:
    // Cursor over a read's cigar segments inside a reference window.
    struct SegmentIter {
        int32_t sloc; // reference start of the segment (clipped to the window)
        int32_t eloc; // reference end of the segment (clipped)
        int32_t beg;  // the window, clipped to the read's span
        int32_t end;
        int32_t soff;     // query start of the segment (clipped)
        int32_t eoff;     // query end of the segment (clipped)
        int32_t op;       // operation letter
        int32_t index;    // next cigar operation
        int32_t mask;     // wanted segment types
        int32_t type;     // type of the segment
        int32_t prevType; // type of the operation before it
        int32_t nextType; // type of the operation after it
    };

    int32_t inputIndex = 0;
    const char* name = nullptr;
    mutable const char* seq = nullptr; // decoded bases, null until bases()
    const char* qual = nullptr;        // raw Phred values, len of them
    int32_t len = 0;
    uint8_t mapq = 0;
    uint8_t cls = 0;
    uint16_t flag = 0;
    int32_t tid = -1;
    int32_t pos = -1;
    uint32_t end = 0; // exclusive reference end
    int32_t mtid = -1;
    int32_t mpos = -1;
    int32_t isize = 0;
    const uint32_t* cigar = nullptr;
    int32_t n_cigar = 0;
    const ReadGroupInfo* readGroup = nullptr;

    Read() = default;
    Read(const Read&) = default;
    Read& operator=(const Read&) = default;
    virtual ~Read();

    virtual const char* bases() const;
    virtual const char* quals() const;
    // Base qualities at or above this add to the read's score.
    static constexpr uint8_t kScoreQuality = 15;
    // The sum of those qualities (0 without qualities): what duplicate
    // marking ranks reads by.
    virtual int32_t qualityScore() const;
    // BI / BD qualities (Phred + 33 text, len of them), or null.
    virtual const char* insQuals() const;
    virtual const char* delQuals() const;
    // Makes BI and BD exist (filled with 'N', quality 45, where absent).
    virtual void addIndelQuals();
    // Writes the read into a record the caller owns (and may reuse).
    virtual void toBam(bam1_t* out) const;
    // Fills the fields from a record; name, cigar and qualities point into it.
    virtual void setFromBam(const bam1_t* rec);

    // The query range [soff, eoff) aligned to the reference window [beg, end).
    bool getAlignment(Locus beg, Locus end, int& soff, int& eoff) const;
    void initSegmentIter(SegmentIter& it, Locus beg, Locus end, int mask) const;
    bool nextSegment(SegmentIter& it) const;

    void getSoftClips(int& front, int& back) const;
    void getHardClips(int& front, int& back) const;
    int getUnclippedStart() const;
    void countClippedQuals(int& front, int& back, uint8_t minQual) const;
    std::string getCigarString() const;
    const char* getContigName() const;
    const char* getMateContigName() const;
    // Forward before reverse, then name, flag, mapq, mtid, mpos, isize.
    int compare(const Read& other) const;
    // The clip around one candidate site used by the pileup caller.
    bool getAdapterClip(Locus a, Locus b, Locus site, int pad, uint8_t minQual, ReadClip& out) const;

    // Key of the read-selection masks: class byte << 16 | flag.
    uint32_t selectKey() const { return (uint32_t(cls) << 16) | flag; }
    bool isReverse() const { return (flag & BAM_FREVERSE) != 0; }
    int cigarOp(int i) const { return int(cigar[i] & 0xf); }
    uint32_t cigarLen(int i) const { return cigar[i] >> 4; }
    // Contig name and length through the read group's header; null / 0 when
    // the read cannot reach a contig table or the index is out of range.
    static const Contig* contigOf(const ReadGroupInfo* rg, int32_t tid);
};

// "%u%c" per operation.
std::string cigarToString(int n, const uint32_t* cigar);

// How well two reads of one name fit as the two reads of one pair, for
// inputs that reuse read names for several pairs: for primary paired reads
// 0 when both are first or both last of their pair, else the number of the
// two whose mate fields point at the other (2: they are mates; 1: one's
// mate fields are stale, or the other is of another pair that starts where
// the mate does); 2 for unpaired, secondary and supplementary reads, which
// their name alone pairs.
int mateFit(const Read& a, const Read& b);
int mateFit(uint16_t flagA, int32_t tidA, int32_t posA, int32_t mtidA, int32_t mposA, uint16_t flagB, int32_t tidB,
            int32_t posB, int32_t mtidB, int32_t mposB);

// Packs text bases into 4-bit codes as BAM stores them; lower-case letters
// pack as their upper-case form and anything outside "=ACMGRSVTWYHKDBN" as N.
void packBases(const char* text, int n, uint8_t* out);

class ReadArena;

// A read kept only as a neighbour of the reads its users decide: its name,
// cigar, flags, positions, mate fields, read group and quality score,
// without its bases, qualities and tags (bases(), quals(), insQuals() and
// delQuals() give null; toBam() writes neither bases nor qualities nor
// tags).  A read cache builds its reads in this form where every user of the
// run takes such reads only for their keys: on a pile of 100-base reads it
// costs well under half of a BAMRead.
class KeyRead : public Read {
public:
    // A copy of `from` in one block of the arena (on the heap when it is too
    // large for one); deleted as any other read.  The arena must be used by
    // the calling thread.
    static KeyRead* make(ReadArena& arena, const Read& from);
    KeyRead(const KeyRead&) = delete;
    KeyRead& operator=(const KeyRead&) = delete;
    ~KeyRead() override = default;

    int32_t qualityScore() const override { return score; }

    static void operator delete(void* p) noexcept;

private:
    int32_t score = 0;

    KeyRead() = default;
    static void* operator new(size_t n, void* at) noexcept;
    static void operator delete(void* p, void* at) noexcept;
};

class BAMRead : public Read {
public:
    bam1_t rec;
    mutable int32_t biOffset = 0; // 0 unknown, -1 absent, > 0 offset in rec.data
    mutable int32_t bdOffset = 0;
    // Where the record was stored in its input (virtual offsets of its first
    // byte and of the byte after it; -1 unknown), for writers that copy
    // records unchanged.
    int64_t sourceBegin = -1;
    int64_t sourceEnd = -1;

    // Builds the read from a raw record, which stays untouched.  Throws
    // RuntimeError when BI/BD (with needIndelQuals) do not match the bases.
    BAMRead(const bam1_t* raw, const ReadGroupInfo* rg, bool needIndelQuals = false);
    // As the constructor, with the read and its data in one block of the
    // arena (on the heap when the read is too large for it).  The read is
    // deleted as any other; the arena must be used by the calling thread.
    // Without basesRoom the block holds no room for the decoded bases (for
    // windows whose users never ask for them): bases() then decodes into a
    // heap block of the read's own.
    static BAMRead* make(ReadArena& arena, const bam1_t* raw, const ReadGroupInfo* rg, bool needIndelQuals = false,
                         bool basesRoom = true);
    BAMRead(const BAMRead&) = delete;
    BAMRead& operator=(const BAMRead&) = delete;
    ~BAMRead() override;

    // A BAMRead lives on the heap or in an arena block; each allocation
    // records which, ahead of the object.
    static void* operator new(size_t n);
    static void operator delete(void* p) noexcept;

    const char* bases() const override;
    const char* insQuals() const override;
    const char* delQuals() const override;
    void addIndelQuals() override;
    void toBam(bam1_t* out) const override;
    void setFromBam(const bam1_t* rec) override;
    // True when toBam() writes the record exactly as it was stored: nothing
    // changed its data, contig indexes or flag, and it has no PG tag.
    bool writesAsStored() const;

private:
    // rec.data is a heap block of its own (else it follows the read in its
    // arena block).
    bool heapData = true;
    // rec.data was extended after the read was built.
    bool dataEdited = false;
    // rec.data has room for the decoded bases after its data; else seq,
    // once decoded, is a heap block of its own (heapBases).
    bool basesRoom = true;
    mutable bool heapBases = false;

    BAMRead(const bam1_t* raw, const ReadGroupInfo* rg, bool needIndelQuals, uint8_t* storage, size_t room,
            bool withBasesRoom);
    // Frees the heap copy of the decoded bases, if any.
    void dropHeapBases();
    // Construction at `at` inside the arena block `block`, released again
    // when the constructor throws.
    static void* operator new(size_t n, void* at, void* block) noexcept;
    static void operator delete(void* p, void* at, void* block) noexcept;
    // Offset of the tag's text after its type byte, or -1; throws when its
    // length is not len.
    int32_t findIndelQuals(const char* tag) const;
    // Appends a tag of len 'N' characters; room must exist.
    void appendNQuals(const char* tag, int32_t& offset);
    // Re-derives the fields from rec after its data changed.
    void refresh();
};
