// Readers of recorded cases: tab-separated text records that carry a read
// (bases, qualities, a cigar given as a list of items), positions, flags and
// expected numeric results, one record per line, where a fixed-length field
// may continue over the following lines.  A companion routine compares
// computed results with the expected ones.  The processor time spent is
// added to recordedReaderSeconds().
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <string>
#include <vector>

// Pieces between delimiters; an empty trailing piece is dropped.
std::vector<std::string> splitFields(const std::string& text, char delimiter);

// Reads a fixed-length field starting at line[position]: when the line ends
// first, the next line is taken and the line break counts as one character
// ("\n").  position ends after the field (and its tab) in the line where the
// field ended.  False when the stream ended inside the field.
bool readSpanningField(std::string& out, std::istream& in, std::string& line, int length, int& position);

// n bytes from a comma-separated list of integers (missing values are 0).
std::unique_ptr<uint8_t[]> parseIntList(const std::string& text, int n);
void parseDoubleList(std::vector<double>& out, const std::string& text, int n);

// Cigar items: codes ('=', 'M', 'X' 1; 'I' 2; 'D' 4; 'S' 16) and lengths;
// 'H' is not stored but flags hard clipping at the start or the end.
struct RecordedCigar {
    std::vector<int> codes;
    std::vector<int> lengths;
    int count = 0;
    bool hardStart = false;
    bool hardEnd = false;
};

struct RecordedRead {
    std::string bases;
    std::string name;
    std::string field0;         // first fixed-length field, as is
    std::string quals1, quals2; // second and third, Phred+33
    bool flag0 = false, flag3 = false, flag4 = false;
    std::string text2;
    int leadingN = 0;      // leading 'N' bases
    int trimmedLength = 0; // length without leading and trailing 'N's
    std::string tail[3];   // three more fixed-length fields
};

bool readRecordedRead(std::istream& in, int count, int limit, RecordedRead& out);

struct RecordedAlignment {
    std::string name;
    std::string bases;
    int value6 = 0, value7 = 0;
    std::string baseQuals; // Phred+33
    bool indelQualsGiven = false;
    std::string insQuals, delQuals; // Phred+33 ('N' when not given)
    RecordedCigar cigar;
    int check1 = 0, check2 = 0; // compared with value6, value7
    int endValue = 0;
    std::string text4, text5;
    int length4 = 0, length5 = 0; // length5 (L) sizes the comparison block
    std::string text6;
    bool flag8 = false;
    std::string text9;
    bool flag10 = false, flag11 = false;
    RecordedCigar cigar2;
    bool computedFlag = false;
    bool skipFlag = false;
    bool blockRead = false;
    std::unique_ptr<uint8_t[]> block[4]; // L values each, null when not read
};

// `extra` is the caller's integer of the computed flag; `lists` receives the
// three integer lists; `values` the three double lists of the block.
bool readRecordedAlignment(std::istream& in, int count, int limit, int extra, RecordedAlignment& out,
                           std::vector<std::vector<int>>& lists, std::vector<double> values[3]);

struct ExpectedResultTotals {
    int64_t mismatches = 0;
    int64_t computed = 0;
    double sums[3] = {0, 0, 0};
};

// Counts a flag mismatch; for a set computed flag counts it and, with
// compare and n > 0, sums |computed[k][i] - expected[k * n + i]|.  The
// result buffers are released.
void compareExpectedResults(bool computedFlag, bool expectedFlag, bool compare, int n,
                            std::shared_ptr<double[]> computed[3], const std::vector<double>& expected,
                            ExpectedResultTotals& totals);

// Processor seconds spent in these readers so far.
double recordedReaderSeconds();
