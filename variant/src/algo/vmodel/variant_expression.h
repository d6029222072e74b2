// VariantExpression: a list of small arithmetic expressions over the numeric
// fields of one VCF record, compiled once against a VCF header into code
// for a stack machine and evaluated per record.
//
// Language (blanks allowed between all tokens):
//   expression := term (("+" | "-") term)*
//   term       := unary (("*" | "/" | "%") unary)*
//   unary      := primary | ("+" | "-") primary
//   primary    := number | variable | "(" expression ")"
//   variable   := name ["<" sample ">"] ["[" subscript "]"]
// A variable without a sample index names an INFO field (or the QUAL
// column when it is exactly "QUAL"); with one, the FORMAT field of that
// sample column.  Without a subscript a field's values are summed; with one,
// the value at that position is taken.  Numbers follow the C rules of
// strtod, plus "nan" and "inf"/"infinity"; a sign written directly before
// the digits belongs to the number.
//
// Missing values: a field the record lacks, a subscript past its values, a
// value text that is not a number ("." included) and a QUAL of "." are all
// NaN, for raw lines and parsed records alike, and NaN propagates through
// every operator except division by zero, which yields 0.5.  "%" is the C
// fmod (NaN for a zero divisor).
//
// Errors are RuntimeError: "Failed to parse expression <text>", "Unknown
// genotype field <name>", "Invalid sample index <n>", "Unknown info field
// <name>", "Non-numeric field <name>", "Subscript for scalar field <name>",
// "Subscript out of bound for array field <name>".  All texts are parsed
// before any field is checked.  A compiled expression is immutable and may
// be evaluated by any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_cache.h"

class VCFHeader;
class VCFRecord;

class VariantExpression {
public:
    class Evaluator {
    public:
        virtual ~Evaluator() = default;
        virtual void evaluate(const VCFCache::Event& line, std::vector<double>& out) const = 0;
        virtual void evaluate(const VCFRecord& record, std::vector<double>& out) const = 0;
    };

    // The compiled form, for inspection: code of all texts back to back,
    // the literals in the order met, the first instruction of each text and
    // the number of variable slots.
    struct Program {
        std::vector<int32_t> code;
        std::vector<double> constants;
        std::vector<int32_t> entries;
        int32_t slots = 0;
    };

    enum Opcode : int32_t {
        Negate = 0,
        Add = 1,
        Subtract = 2,
        Multiply = 3,
        Divide = 4,
        Percent = 5,
        PushConstant = 6,
        PushValue = 7,
        Return = 8,
    };

    // The header must outlive the expression.
    VariantExpression(const VCFHeader& header, const std::vector<std::string>& expressions);
    ~VariantExpression();
    VariantExpression(const VariantExpression&) = delete;
    VariantExpression& operator=(const VariantExpression&) = delete;

    // out receives one value per text, in list order.
    void evaluate(const VCFCache::Event& line, std::vector<double>& out) const { evaluator_->evaluate(line, out); }
    void evaluate(const VCFRecord& record, std::vector<double>& out) const { evaluator_->evaluate(record, out); }

    size_t size() const;
    const Program& program() const;

private:
    std::unique_ptr<Evaluator> evaluator_;
};

// The numbers of one value text: the pieces between commas, each read with
// strtod; a piece that does not begin with a number is NaN.
void readNumberList(const char* text, size_t length, std::vector<double>& out);
