/*
 * Writes a CRAM file holding one container and one slice, built from a list of test records, with
 * the compression header, slice header and blocks laid out byte by byte. Each record's data series
 * are appended to per-content-id buffers in ext, which become external blocks, and the compression
 * header maps each declared series and tag to those ids. The first character of the version string
 * picks between the 1.x and later layouts of flags, tags and headers. Failures are reported
 * through gtest expectations, and the function returns the path on success or an empty string.
 */
#include "readdata/cram/cram_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "readdata/cram/cram_decode.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/sam_header.h"

namespace {

// Content ids: a series' values go to the block of its series number, the
// lengths of its byte strings to 100 + that number; tag k's lengths to
// 200 + k and its bytes to 300 + k.
constexpr int kLenIds = 100, kTagLenIds = 200, kTagIds = 300;

// Each integer helper returns its encoded bytes as a string so that headers and blocks can be
// built by concatenation; the buffers hold 5 bytes for itf8 and 9 for ltf8.
std::string itf8(int32_t v)
{
    unsigned char b[5];
    int n = cram_itf8_store(b, v);
    return std::string((const char*)b, (size_t)n);
}
std::string ltf8(int64_t v)
{
    unsigned char b[9];
    int n = cram_ltf8_store(b, v);
    return std::string((const char*)b, (size_t)n);
}
// Little-endian 32-bit value, e.g. 0x01020304 gives the bytes 04 03 02 01.
std::string int32le(int32_t v)
{
    std::string s(4, 0);
    for (int i = 0; i < 4; i++) s[(size_t)i] = (char)((uint32_t)v >> (8 * i));
    return s;
}

// Encoding descriptor: codec id 1, then the parameter length, then the parameters, which here are
// just the content id.
std::string external(int id)
{
    std::string p = itf8(id);
    return itf8(1) + itf8((int32_t)p.size()) + p;
}
// Codec 4 wraps two external descriptors, one for the lengths block and one for the bytes block.
std::string byteArrayLen(int lenId, int valId)
{
    std::string p = external(lenId) + external(valId);
    return itf8(4) + itf8((int32_t)p.size()) + p;
}
// Codec 5 with a stop byte; 1.x stores the content id as a 32-bit little-endian int, later
// versions as itf8.
std::string byteArrayStop(int stop, int id, bool v1)
{
    std::string p = std::string(1, (char)stop) + (v1 ? int32le(id) : itf8(id));
    return itf8(5) + itf8((int32_t)p.size()) + p;
}

// A map as stored: byte size, entry count, entries.
std::string map(int count, const std::string& entries)
{
    std::string body = itf8(count) + entries;
    return itf8((int32_t)body.size()) + body;
}

// Stored 1.x BAM flags (the layout of the 1.x files).
int32_t v1Flags(int32_t bam)
{
    static const int32_t cramBit[9] = {1, 2, 4, 8, 16, 32, 64, 128, 256};
    static const int32_t bamBit[9] = {1024, 512, 256, 128, 64, 16, 4, 2, 1};
    // Each BAM bit bamBit[k] moves to cramBit[k], e.g. BAM 16 becomes 32 and BAM 4 becomes 64;
    // bits outside the table are dropped.
    int32_t f = 0;
    for (int k = 0; k < 9; k++)
        if (bam & bamBit[k]) f |= cramBit[k];
    return f;
}

// The size is refreshed after appending so that later size queries count the data.
cram_block_rec* block(int type, int id, const std::string& data)
{
    cram_block_rec* b = cram_block_create(type, id);
    cram_block_append(b, data.data(), data.size());
    cram_block_update_size(b);
    return b;
}

} // namespace

std::string writeCramFixture(const std::string& path, const std::string& version, const std::string& samHeader,
                             int32_t refId, int32_t start, int32_t span, const std::vector<CramFixtureRecord>& records)
{
    // version must not be empty, and only its first character is read, so "3.0" and "3.1" give the
    // same layout here.
    const bool v1 = version[0] == '1';
    const int major = version[0] - '0';
    // An ordered map, so the slice header's content id list and the order of the external blocks,
    // both built by iterating it, agree.
    std::map<int, std::string> ext; // content id -> bytes
    auto putInt = [&](int series, int32_t v) { ext[series] += itf8(v); };
    auto putByte = [&](int series, char c) { ext[series] += c; };
    // e.g. "AC" for IN puts itf8(2) under 100 + DS_IN and the two bytes under DS_IN.
    auto putBytes = [&](int series, const std::string& s) {
        ext[kLenIds + series] += itf8((int32_t)s.size());
        ext[series] += s;
    };

    // Tags: one coder per tag key; 2.x+ list the tag sets in the dictionary.
    std::vector<std::string> tagKeys;
    std::vector<std::string> tagLines;
    // Gives each distinct tag key an index k the first time it appears, so every record's values
    // for that key share blocks 200 + k and 300 + k.
    auto tagIndex = [&](const std::string& key) {
        for (size_t k = 0; k < tagKeys.size(); k++)
            if (tagKeys[k] == key) return (int)k;
        tagKeys.push_back(key);
        return (int)tagKeys.size() - 1;
    };

    // e.g. start 100 with records at 100 and 105 stores 0 and then 5.
    int32_t lastPos = start; // positions are stored as deltas
    for (const CramFixtureRecord& r : records) {
        putInt(DS_BF, v1 ? v1Flags(r.bamFlags) : r.bamFlags);
        putInt(DS_CF, r.cramFlags);
        // Per-record reference ids are written only for multi-reference slices (refId -2) in 2.x
        // and later layouts.
        if (!v1 && refId == -2) putInt(DS_RI, r.refId);
        putInt(DS_RL, r.len);
        putInt(DS_AP, r.pos - lastPos);
        lastPos = r.pos;
        putInt(DS_RG, -1);
        // Names end in a zero byte, which is the stop byte the RN descriptor declares.
        ext[DS_RN] += r.name + '\0';
        // Detached records carry their mate data inline; otherwise a downstream mate stores only
        // the distance to its next fragment.
        if (r.cramFlags & CRAM_FLAG_DETACHED) {
            putInt(DS_MF, r.mateFlags);
            putInt(DS_NS, r.mateRef);
            putInt(DS_NP, r.matePos);
            putInt(DS_TS, r.tlen);
        } else if (r.cramFlags & CRAM_FLAG_MATE_DOWNSTREAM) {
            putInt(DS_NF, r.nextFragment);
        }
        std::string line;
        if (v1) putByte(DS_TC, (char)r.tags.size());
        for (const auto& t : r.tags) {
            int k = tagIndex(t.first);
            line += t.first;
            // 1.x writes each tag key as three bytes packed into one int, e.g. bytes a, b, c give
            // a<<16 | b<<8 | c.
            if (v1)
                putInt(DS_TN,
                       (unsigned char)t.first[0] << 16 | (unsigned char)t.first[1] << 8 | (unsigned char)t.first[2]);
            ext[kTagLenIds + k] += itf8((int32_t)t.second.size());
            ext[kTagIds + k] += t.second;
        }
        // 2.x and later store the concatenated keys as a tag line, reuse an equal line if one
        // exists, and write its index; the list of lines becomes the TD entry.
        if (!v1) {
            int tl = -1;
            for (size_t k = 0; k < tagLines.size(); k++)
                if (tagLines[k] == line) tl = (int)k;
            if (tl < 0) {
                tagLines.push_back(line);
                tl = (int)tagLines.size() - 1;
            }
            putInt(DS_TL, tl);
        }
        // 1.x records, unmapped ones too, are all coded with read features.
        if (!(r.bamFlags & 4) || v1) {
            putInt(DS_FN, (int32_t)r.features.size());
            // Feature positions are deltas from the previous feature, starting at 0, so features
            // at 3 and 7 store 3 and then 4.
            int32_t last = 0;
            for (const CramFixtureFeature& f : r.features) {
                putByte(DS_FC, f.code);
                putInt(DS_FP, f.pos - last);
                last = f.pos;
                switch (f.code) {
                case 'B':
                    putByte(DS_BA, f.bytes[0]);
                    putByte(DS_QS, f.bytes[1]);
                    break;
                case 'X':
                    putByte(DS_BS, (char)f.n);
                    break;
                case 'I':
                    putBytes(DS_IN, f.bytes);
                    break;
                case 'i':
                    putByte(DS_BA, f.bytes[0]);
                    break;
                case 'D':
                    putInt(DS_DL, f.n);
                    break;
                case 'N':
                    putInt(DS_RS, f.n);
                    break;
                case 'P':
                    putInt(DS_PD, f.n);
                    break;
                case 'H':
                    putInt(DS_HC, f.n);
                    break;
                case 'S':
                    putBytes(v1 ? DS_IN : DS_SC, f.bytes);
                    break;
                case 'Q':
                    putByte(DS_QS, f.bytes[0]);
                    break;
                case 'b':
                    putBytes(DS_BB, f.bytes);
                    break;
                case 'q':
                    putBytes(DS_QQ, f.bytes);
                    break;
                default:
                    putByte(DS_BA, 0);
                    break; // an unknown code: stored as given
                }
            }
            putInt(DS_MQ, r.mapq);
        } else {
            // Unmapped records in 2.x and later skip features and put their bases straight into
            // BA.
            ext[DS_BA] += r.bases;
        }
        // Qualities go into QS only when the record's flag asks for them to be preserved.
        if (r.cramFlags & CRAM_FLAG_PRESERVE_QUAL) ext[DS_QS] += r.quals;
    }

    // Compression header.
    std::string pres = "RN" + std::string(1, 1) + "AP" + std::string(1, 1) + "RR" + std::string(1, 1) + "SM" +
                       std::string(5, (char)0x1B);
    // Counts the four entries already in pres; TD below makes it five.
    int npres = 4;
    if (!v1) {
        std::string td;
        // Each tag line ends in a zero byte, and the TL values index this list.
        for (const std::string& l : tagLines) td += l + '\0';
        pres += "TD" + itf8((int32_t)td.size()) + td;
        npres++;
    }
    std::string ds;
    int nds = 0;
    auto series = [&](const char* key, const std::string& enc) {
        ds += key + enc;
        nds++;
    };
    // Every listed series is declared as external from the block with its own id, whether or not
    // any record wrote to it.
    for (auto [key, id] : std::vector<std::pair<const char*, int>>{
             {"BF", DS_BF}, {"CF", DS_CF}, {"RL", DS_RL}, {"AP", DS_AP}, {"RG", DS_RG}, {"MF", DS_MF}, {"NS", DS_NS},
             {"NP", DS_NP}, {"TS", DS_TS}, {"NF", DS_NF}, {"FN", DS_FN}, {"FC", DS_FC}, {"FP", DS_FP}, {"DL", DS_DL},
             {"BA", DS_BA}, {"BS", DS_BS}, {"RS", DS_RS}, {"PD", DS_PD}, {"HC", DS_HC}, {"QS", DS_QS}, {"MQ", DS_MQ}})
        series(key, external(id));
    if (v1) {
        series("TC", external(DS_TC));
        series("TN", external(DS_TN));
    } else {
        series("TL", external(DS_TL));
        if (refId == -2) series("RI", external(DS_RI));
    }
    series("RN", byteArrayStop(0, DS_RN, v1));
    for (auto [key, id] :
         std::vector<std::pair<const char*, int>>{{"IN", DS_IN}, {"SC", DS_SC}, {"BB", DS_BB}, {"QQ", DS_QQ}})
        if (!(v1 && id == DS_SC)) series(key, byteArrayLen(kLenIds + id, id));
    std::string tags;
    for (size_t k = 0; k < tagKeys.size(); k++) {
        const std::string& key = tagKeys[k];
        // Each tag's three-byte key is packed as in TN and followed by its length and bytes
        // descriptor for blocks 200 + k and 300 + k.
        tags += itf8((unsigned char)key[0] << 16 | (unsigned char)key[1] << 8 | (unsigned char)key[2]) +
                byteArrayLen(kTagLenIds + (int)k, kTagIds + (int)k);
    }
    std::string ch;
    // In 1.x the compression header starts with the reference id, start, span, record count and a
    // zero.
    if (v1) ch += itf8(refId) + itf8(start) + itf8(span) + itf8((int32_t)records.size()) + itf8(0);
    ch += map(npres, pres) + map(nds, ds) + map((int)tagKeys.size(), tags);

    // Slice: header, an empty core block, the external blocks.
    std::string sh = itf8(refId) + itf8(start) + itf8(span) + itf8((int32_t)records.size());
    // A record counter follows: itf8 in 2.x, ltf8 from 3.x on, and absent in 1.x.
    if (major == 2) sh += itf8(0);
    if (major >= 3) sh += ltf8(0);
    // The block count includes the core block, but the content id count does not.
    sh += itf8((int32_t)ext.size() + 1) + itf8((int32_t)ext.size());
    for (const auto& e : ext) sh += itf8(e.first);
    sh += itf8(-1);
    if (!v1) sh += std::string(16, '\0');

    cram_file* fd = cram_file_open(path.c_str(), "wc");
    EXPECT_NE(fd, nullptr);
    // If the file cannot be opened, the function returns at once and nothing is written.
    if (!fd) return "";
    EXPECT_EQ(cram_file_set_option(fd, CRAM_OPT_VERSION, version.c_str()), 0);
    sam_header_model* h = sam_header_parse(samHeader.c_str(), samHeader.size());
    EXPECT_NE(h, nullptr);
    fd->header = h;
    EXPECT_EQ(cram_refs_from_header(fd, h), 0);
    // No reference handle here: the header goes out without M5 tags.
    fd->no_ref = 1;
    EXPECT_EQ(cram_sam_header_write(fd, h), 0);
    fd->no_ref = 0;

    std::vector<cram_block_rec*> blocks;
    blocks.push_back(block(COMPRESSION_HEADER, 0, ch));
    blocks.push_back(block(MAPPED_SLICE, 0, sh));
    blocks.push_back(block(CORE, 0, ""));
    for (const auto& e : ext) blocks.push_back(block(EXTERNAL, e.first, e.second));
    cram_container_rec* c = cram_container_create(0, 0);
    c->ref_seq_id = refId;
    c->ref_seq_start = start;
    c->ref_seq_span = span;
    c->multi_seq = refId == -2;
    c->num_records = (int32_t)records.size();
    c->num_blocks = (int32_t)blocks.size();
    // There is a single landmark: the slice header block begins right after the compression header
    // block, at an offset equal to that block's size.
    c->num_landmarks = 1;
    c->landmark = (int32_t*)malloc(sizeof(int32_t));
    c->landmark[0] = (int32_t)cram_block_size(fd, blocks[0]);
    int64_t length = 0;
    // The container length is the sum of all block sizes.
    for (cram_block_rec* b : blocks) length += cram_block_size(fd, b);
    c->length = (int32_t)length;
    bool ok = cram_container_write_header(fd, c) == 0;
    // After one write fails, short-circuiting skips the remaining writes, but every block is still
    // destroyed.
    for (cram_block_rec* b : blocks) {
        ok = ok && cram_write_block(fd, b) == 0;
        cram_block_destroy(b);
    }
    cram_container_destroy(c);
    EXPECT_TRUE(ok);
    EXPECT_EQ(cram_file_close(fd), 0);
    return ok ? path : "";
}
