// Candidate haplotypes of an active region, their differences from the
// reference haplotype (events), and the owning set of distinct haplotypes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "algo/assembler/cigar.h"
#include "algo/assembler/genome_loc.h"

class Haplotype;

struct Event {
    enum Type : int32_t { MISMATCH = 0, INSERTION = 1, DELETION = 2, SOFTCLIP = 3 };
    int32_t type = MISMATCH;
    GenomeLoc loc;                  // contig coordinates, the reference haplotype's contig
    const Haplotype* hap = nullptr; // borrowed
    int32_t hapPos = 0;             // first haplotype base of the event (the anchor for indels)
    int32_t hapLen = 0;             // haplotype bases spanned from hapPos
};

class Haplotype {
public:
    Haplotype() = default;
    // Borrows bases (ownsBases false).
    Haplotype(const char* bases, size_t len, const GenomeLoc& loc, bool isRef, double score = 0,
              const Cigar& cigar = Cigar())
        : bases(const_cast<char*>(bases)), len(len), loc(loc), isRef(isRef), score(score), cigar(cigar)
    {}
    Haplotype(const Haplotype&) = delete;
    Haplotype& operator=(const Haplotype&) = delete;
    virtual ~Haplotype();

    size_t length() const { return len; }
    // "bases=...,len=...,GenomeLoc=...,isRef=t|f,score=N*.001,cigar=..." (cut
    // at 1023 characters); the score is printed only withScore (else 0).
    std::string toString(bool withScore) const;
    // Appends this haplotype's events against ref in CIGAR order; mismatches
    // at most mergeDistance apart inside one CIGAR element form one event
    // when mergeDistance is above 0.
    void getEvents(const Haplotype& ref, std::vector<Event>& events, int mergeDistance) const;
    // toString followed by ",events=EventMap{loc/bases,...}" (no newline).
    void printEvents(FILE* out, const Haplotype& ref, bool withScore) const;

    char* bases = nullptr;
    size_t len = 0;
    GenomeLoc loc;
    bool isRef = false;
    bool ownsBases = false; // bases allocated with malloc for this object
    double score = 0;
    Cigar cigar;
};

// The distinct haplotypes of one region, owned, in insertion order; equal
// bases make equal members.
class AssemblyResultSet {
public:
    AssemblyResultSet() = default;
    AssemblyResultSet(const AssemblyResultSet&) = delete;
    AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;
    ~AssemblyResultSet();

    // Stores an owning copy of h unless a haplotype of equal bases is held;
    // true when stored.  The caller keeps h.
    bool add(const Haplotype* h);
    size_t getHaplotypeCount() const { return haplotypes.size(); }

    struct Order {
        bool operator()(const Haplotype* a, const Haplotype* b) const;
    };
    std::set<Haplotype*, Order> members;
    std::vector<Haplotype*> haplotypes;
    Haplotype* ref = nullptr;
};
