// libFuzzer target for the feature expression language: the input, one text
// per line, is compiled against a fixed tumor-normal header; it must compile
// or be refused with a message (never overflow the stack, however deep), and
// a compiled list must evaluate on a raw line and on the record parsed from
// it to one value per text, the same both ways.
//
// Build: cmake -DRAVELITH_FUZZ=ON -DRAVELITH_TESTS=OFF -DCMAKE_C_COMPILER=clang
//        -DCMAKE_CXX_COMPILER=clang++ ...; run: fuzz_variant_expression_fuzz
//        corpus/variant_expression -max_total_time=600 -max_len=200000
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "algo/vmodel/variant_expression.h"
#include "algo/callbase/variant_getter.h"
#include "base/error.h"
#include "readdata/vcf/vcf_header.h"

namespace {

const VCFHeader& header()
{
    static const VCFHeader h = [] {
        VCFHeader v;
        v.addInfo("TLOD", "1", "Float", "\"t\"");
        v.addInfo("NLOD", "1", "Float", "\"n\"");
        v.addInfo("DP", "1", "Integer", "\"d\"");
        v.addInfo("AF", "A", "Float", "\"a\"");
        v.addInfo("AR", "2", "Integer", "\"r\"");
        v.addFormat("AD", "R", "Integer", "\"ad\"");
        v.addFormat("AF", "1", "Float", "\"af\"");
        v.addFormat("DP", "1", "Integer", "\"dp\"");
        v.addSample("TUMOR");
        v.addSample("NORMAL");
        return v;
    }();
    return h;
}

const char kLine[] = "chr1\t100\t.\tA\tC,G\t50\tPASS\tTLOD=7.5;NLOD=3;DP=30;AF=0.1,0.2;AR=1,2\tGT:AD:AF:DP"
                     "\t0/1:10,5,1:0.3:16\t0/0:20,.,0:0:20";

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> texts;
    const std::string all(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at <= all.size() && texts.size() < 64;) {
        size_t nl = all.find('\n', at);
        if (nl == std::string::npos) nl = all.size();
        texts.push_back(all.substr(at, nl - at));
        at = nl + 1;
    }
    try {
        VariantExpression e(header(), texts);
        std::vector<char> buf(kLine, kLine + sizeof kLine);
        VCFCache::Event ev;
        if (ev.parse(buf.data()) != 0) __builtin_trap();
        std::vector<double> fromLine, fromRecord;
        e.evaluate(ev, fromLine);
        VCFRecord rec;
        VariantGetter getter(ev, header(), rec);
        e.evaluate(rec, fromRecord);
        if (fromLine.size() != texts.size() || fromRecord.size() != texts.size()) __builtin_trap();
        for (size_t i = 0; i < texts.size(); ++i)
            if (!same(fromLine[i], fromRecord[i])) __builtin_trap();
    } catch (const RuntimeError&) {}
    return 0;
}
