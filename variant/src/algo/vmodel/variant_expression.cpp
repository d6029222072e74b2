/*
 * Compiles a list of arithmetic texts into one stack-machine program and evaluates it against a
 * raw VCF line or a parsed record. Parser turns each text into a Node tree.
 * StackEvaluator::translate flattens that tree into postfix code and gives every distinct Variable
 * a slot. compile then checks each variable against the header and files it under QUAL, INFO or
 * FORMAT. Evaluation fills a vector of slot values, NaN by default, from the line or record, then
 * runs each text's code from its entry over those values. The VariantExpression constructor runs
 * compile once; evaluate is const and only reads that state.
 */
#include "algo/vmodel/variant_expression.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <variant>

#include "base/error.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// NaN stands for every missing value, so a missing input carries through the arithmetic instead of
// acting as zero.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();
// Parentheses and unary operators nest at most this deep, and a chain of
// binary operators (each one a level of the tree, "a+b+c" two) at most
// kMaxHeight deep: deeper texts are refused as unparsable rather than
// risking the stack of the parser, the compiler or the tree's destruction.
constexpr int kMaxNesting = 200;
constexpr int kMaxHeight = 10000;

// ---------------------------------------------------------------------------
// Syntax tree

struct Variable {
    std::string name;
    std::optional<uint32_t> sample;
    std::optional<uint32_t> subscript;

    // Sample first (absent before present), then name, then subscript.
    bool operator<(const Variable& o) const
    {
        // This order makes Variable a key of slots_. Two identical mentions such as "DP" in two
        // texts share one slot, while "DP[0]" and "AD<0>" each get their own. It also fixes the
        // order in which compile checks fields: all variables without a sample come first, then
        // those with a sample, each sorted by name.
        if (sample != o.sample) return !sample.has_value() || (o.sample.has_value() && *sample < *o.sample);
        if (name != o.name) return name < o.name;
        if (subscript != o.subscript)
            return !subscript.has_value() || (o.subscript.has_value() && *subscript < *o.subscript);
        return false;
    }
};

// The order of the enumerators must match the ops[] table in translate, which is indexed by the
// Token value (Plus to Add, ..., Percent to Percent).
enum class Token { Plus, Minus, Times, Divide, Percent };

struct Node;
using NodePtr = std::unique_ptr<Node>;

// Only the members that match kind are used: number for Number, variable for Field, left for
// Negation, and op with left and right for Binary.
struct Node {
    // A literal, a variable, a negation (one child) or a binary operation
    // (two children).
    enum Kind { Number, Field, Negation, Binary } kind = Number;
    double number = 0;
    Variable variable;
    Token op = Token::Plus;
    NodePtr left, right;
    int height = 1; // levels from this node to its deepest leaf
};

// ---------------------------------------------------------------------------
// Parser: recursive descent over one text.  Every failure, including an
// incomplete construct after an operator or an opening bracket, fails the
// whole text.

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Compares against a lowercase word while folding ASCII capitals in p. It does no bounds check, so
// the caller must guarantee at least strlen(word) readable characters at p; number() checks left
// first.
bool startsNoCase(const char* p, const char* word)
{
    for (; *word != '\0'; ++p, ++word) {
        char c = *p;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != *word) return false;
    }
    return true;
}

class Parser {
public:
    // The parser keeps pointers into text, so text must outlive it; each Parser is used for one
    // parseAll call.
    explicit Parser(const std::string& text) : p_(text.c_str()), end_(text.c_str() + text.size()) {}

    // The tree of the whole text, or null when it is not one expression.
    NodePtr parseAll()
    {
        // Text left over after a complete expression rejects the whole text. For example, "DP 3"
        // parses DP, but p_ stops before "3", so the result is null.
        NodePtr n = expression();
        if (!n) return nullptr;
        skip();
        return p_ == end_ ? std::move(n) : nullptr;
    }

private:
    void skip()
    {
        while (p_ < end_ && isBlank(*p_)) ++p_;
    }
    // Blanks are skipped before every token test, which is what allows blanks between any two
    // tokens.
    bool accept(char c)
    {
        skip();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }

    // Leaves have height 1, so a+b gets 2 and (a+b)+c gets 3. A left-leaning chain of n operators
    // therefore reaches height n+1. The height is computed before the children are moved in,
    // because moved-from pointers are null.
    NodePtr binary(Token op, NodePtr l, NodePtr r)
    {
        auto n = std::make_unique<Node>();
        n->kind = Node::Binary;
        n->op = op;
        n->height = 1 + std::max(l->height, r->height);
        n->left = std::move(l);
        n->right = std::move(r);
        if (n->height > kMaxHeight) return fail();
        return n;
    }

    NodePtr expression()
    {
        // depth_ counts the nested expression calls: one for the whole text plus one per open
        // parenthesis. Going past kMaxNesting returns null, which primary turns into a failure.
        if (++depth_ > kMaxNesting) return nullptr;
        NodePtr left = term();
        // Looping while building the left operand makes + and - left-associative. For example,
        // "8-3-2" becomes (8-3)-2 = 3.
        while (left) {
            Token op;
            if (accept('+'))
                op = Token::Plus;
            else if (accept('-'))
                op = Token::Minus;
            else
                break;
            NodePtr right = term();
            // A sign with no operand after it, as in "DP+", leaves the whole expression null.
            if (!right) return nullptr;
            left = binary(op, std::move(left), std::move(right));
        }
        --depth_;
        return left;
    }

    NodePtr term()
    {
        NodePtr left = unary();
        // The same left-associative loop at the tighter level: "2+3*4" gives 3*4 first because
        // term runs inside expression, so the result is 14.
        while (left) {
            Token op;
            if (accept('*'))
                op = Token::Times;
            else if (accept('/'))
                op = Token::Divide;
            else if (accept('%'))
                op = Token::Percent;
            else
                break;
            NodePtr right = unary();
            if (!right) return nullptr;
            left = binary(op, std::move(left), std::move(right));
        }
        return left;
    }

    NodePtr unary()
    {
        skip();
        const char* save = p_;
        // The primary is tried first so that a sign written directly before digits belongs to the
        // literal. "-3" becomes the number -3, while "-DP" fails here and becomes a Negation
        // below. Similarly, "--3" is the negation of the literal -3, which is 3.
        if (NodePtr n = primary()) return n;
        // failed_ means primary consumed an incomplete construct such as "AD<x"; retrying as a
        // unary operator would misread it.
        if (failed_) return nullptr;
        p_ = save;
        // A unary operator takes a primary, not another unary operator.
        if (accept('+')) return expectPrimary();
        if (accept('-')) {
            NodePtr operand = expectPrimary();
            if (!operand) return nullptr;
            auto n = std::make_unique<Node>();
            n->kind = Node::Negation;
            n->height = 1 + operand->height;
            n->left = std::move(operand);
            if (n->height > kMaxHeight) return fail();
            return n;
        }
        return nullptr;
    }

    // After a unary sign a primary is required, so a missing one fails the whole text rather than
    // just returning null.
    NodePtr expectPrimary()
    {
        NodePtr n = primary();
        if (!n) failed_ = true;
        return n;
    }

    // A number, a variable or a parenthesised expression; null (with
    // failed_ set when a construct was left incomplete) otherwise.
    NodePtr primary()
    {
        skip();
        if (failed_) return nullptr;
        double value;
        // The number check comes before the name check, so a name beginning with "nan" or "inf" in
        // any case is read as a number. "INFO", for instance, reads as infinity followed by a
        // stray "O", which then fails the parse.
        if (number(value)) {
            auto n = std::make_unique<Node>();
            n->kind = Node::Number;
            n->number = value;
            return n;
        }
        // Names start with a letter or underscore and continue with letters, digits or
        // underscores.
        if (p_ < end_ && (isLetter(*p_) || *p_ == '_')) {
            auto n = std::make_unique<Node>();
            n->kind = Node::Field;
            const char* start = p_;
            while (p_ < end_ && (isLetter(*p_) || isDigit(*p_) || *p_ == '_')) ++p_;
            n->variable.name.assign(start, p_);
            // The sample index must come before the subscript. "AD<0>[1]" parses, but in
            // "AD[1]<0>" the "<0>" is left over and the text fails.
            if (accept('<')) {
                uint32_t v;
                if (!unsignedNumber(v) || !accept('>')) return fail();
                n->variable.sample = v;
            }
            if (accept('[')) {
                uint32_t v;
                if (!unsignedNumber(v) || !accept(']')) return fail();
                n->variable.subscript = v;
            }
            return n;
        }
        // Parentheses create no node: they count against kMaxNesting but add no height.
        if (accept('(')) {
            NodePtr inner = expression();
            if (!inner || !accept(')')) return fail();
            return inner;
        }
        return nullptr;
    }

    NodePtr fail()
    {
        failed_ = true;
        return nullptr;
    }

    // Reads decimal digits only, with no sign. Checking after each digit keeps v at or below the
    // uint32_t maximum before the next multiply, so the uint64_t cannot overflow. An index that is
    // too large, or has no digits, returns false and fails the text.
    bool unsignedNumber(uint32_t& out)
    {
        skip();
        uint64_t v = 0;
        const char* start = p_;
        while (p_ < end_ && isDigit(*p_)) {
            v = v * 10 + static_cast<uint64_t>(*p_ - '0');
            if (v > 0xffffffffull) return false;
            ++p_;
        }
        if (p_ == start) return false;
        out = static_cast<uint32_t>(v);
        return true;
    }

    // A real number at p_ (no blanks inside): an optional sign, then
    // digits with an optional fraction (either side of '.' may be empty,
    // not both) and exponent, or nan[(...)], inf or infinity in any case.
    bool number(double& out)
    {
        // The scan runs on q, and p_ moves only on success, so a lone sign leaves the position
        // unchanged for unary() to reread.
        const char* q = p_;
        bool negative = false;
        if (q < end_ && (*q == '+' || *q == '-')) {
            negative = *q == '-';
            ++q;
        }
        const size_t left = static_cast<size_t>(end_ - q);
        if (left >= 3 && startsNoCase(q, "nan")) {
            q += 3;
            // A "(" after nan is skipped together with everything up to the first ")". Without a
            // closing ")", only "nan" is taken and the "(" stays as a leftover that fails the
            // text. The sign is kept but the value is still NaN.
            if (q < end_ && *q == '(') {
                const char* close = q + 1;
                while (close < end_ && *close != ')') ++close;
                if (close < end_) q = close + 1;
            }
            out = negative ? -kMissing : kMissing;
            p_ = q;
            return true;
        }
        if (left >= 3 && startsNoCase(q, "inf")) {
            // "infinity" is matched only when eight characters remain. "infin" reads as "inf" and
            // leaves "in", which fails the text.
            q += (left >= 8 && startsNoCase(q, "infinity")) ? 8 : 3;
            out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
            p_ = q;
            return true;
        }
        const char* digits = q;
        while (q < end_ && isDigit(*q)) ++q;
        // Either side of the point may be empty but not both: "5." and ".5" are numbers, "." is
        // not.
        bool any = q > digits;
        if (q < end_ && *q == '.') {
            const char* frac = ++q;
            while (q < end_ && isDigit(*q)) ++q;
            any = any || q > frac;
        }
        if (!any) return false;
        // The exponent is taken only if digits follow it. "2e3" reads as 2000, while "2e" reads 2
        // and leaves "e" behind.
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            const char* e = q + 1;
            if (e < end_ && (*e == '+' || *e == '-')) ++e;
            const char* expDigits = e;
            while (e < end_ && isDigit(*e)) ++e;
            if (e > expDigits) q = e;
        }
        // strtod gets a copy of exactly the scanned characters, so it cannot read past q, for
        // example into a following "x".
        out = std::strtod(std::string(p_, q).c_str(), nullptr);
        p_ = q;
        return true;
    }

    const char* p_;
    const char* end_;
    int depth_ = 0;
    bool failed_ = false;
};

// ---------------------------------------------------------------------------
// Numbers of value texts

double readOne(const char* begin, const char* end)
{
    // strtod reads from the start only; a copy keeps it inside the piece.
    char buf[64];
    // Pieces shorter than 64 characters are copied to the stack; longer ones go into a string.
    const size_t n = static_cast<size_t>(end - begin);
    std::string big;
    const char* text;
    if (n < sizeof buf) {
        std::memcpy(buf, begin, n);
        buf[n] = '\0';
        text = buf;
    } else {
        big.assign(begin, end);
        text = big.c_str();
    }
    char* stop = nullptr;
    const double v = std::strtod(text, &stop);
    // strtod reads a leading number and ignores what follows: "12abc" gives 12, while "." or ""
    // gives NaN.
    return stop == text ? kMissing : v;
}

// The value of a variable from the numbers of its field.
double valueOf(const std::vector<double>& numbers, const std::optional<uint32_t>& subscript)
{
    // Example with numbers {5, 7}: [1] gives 7, [2] gives NaN, and no subscript gives the sum 12.
    // Summing {5, NaN} gives NaN, and an empty list gives NaN rather than 0.
    if (subscript) return *subscript < numbers.size() ? numbers[*subscript] : kMissing;
    if (numbers.empty()) return kMissing;
    double sum = 0.0;
    for (double v : numbers) sum += v;
    return sum;
}

// ---------------------------------------------------------------------------
// The evaluator

class StackEvaluator : public VariantExpression::Evaluator {
public:
    // compile must run before either evaluate; it fills program and every map below.
    void compile(const VCFHeader& header, const std::vector<std::string>& texts);
    void evaluate(const VCFCache::Event& line, std::vector<double>& out) const override;
    void evaluate(const VCFRecord& record, std::vector<double>& out) const override;

    VariantExpression::Program program;

private:
    bool translate(const Node& n);
    void run(const std::vector<double>& values, std::vector<double>& out) const;
    // Feeds the numbers of one field occurrence to its variables.
    void assign(const std::vector<const Variable*>& vars, const std::vector<double>& numbers,
                std::vector<double>& values) const
    {
        // Every pointer in vars refers to a key of slots_, so at() always finds the slot.
        for (const Variable* v : vars) values[static_cast<size_t>(slots_.at(*v))] = valueOf(numbers, v->subscript);
    }

    // Used only by the record overload to turn a sample index into the sample name; the header
    // must outlive this evaluator.
    const VCFHeader* header_ = nullptr;
    // Slots are numbered in the order variables are first met across all texts. The maps below
    // hold pointers to these keys, which stay valid because map nodes do not move.
    std::map<Variable, int32_t> slots_;
    // Checked variables by field name: INFO ones (no sample) and FORMAT ones.
    std::map<std::string, std::vector<const Variable*>> info_;
    std::map<std::string, std::vector<const Variable*>> format_;
    // Any variable named QUAL without a sample lands here whatever its subscript, and receives the
    // whole QUAL value.
    std::vector<int32_t> qualSlots_;
    // Starts at 1, so the stack always has room for at least one value.
    size_t stackDepth_ = 1;
};

// Emits postfix code, operands before operator. For example, "2*DP+1" becomes PushConstant 0,
// PushValue 0, Multiply, PushConstant 1, Add. Every literal gets its own constants entry, even
// when repeated.
bool StackEvaluator::translate(const Node& n)
{
    std::vector<int32_t>& code = program.code;
    switch (n.kind) {
    case Node::Number:
        code.push_back(VariantExpression::PushConstant);
        code.push_back(static_cast<int32_t>(program.constants.size()));
        program.constants.push_back(n.number);
        return true;
    case Node::Field: {
        auto it = slots_.find(n.variable);
        // A new variable's slot is the map size before insertion, giving 0, 1, 2... in order of
        // first appearance.
        if (it == slots_.end()) it = slots_.emplace(n.variable, static_cast<int32_t>(slots_.size())).first;
        code.push_back(VariantExpression::PushValue);
        code.push_back(it->second);
        return true;
    }
    case Node::Negation:
        if (!n.left || !translate(*n.left)) return false;
        code.push_back(VariantExpression::Negate);
        return true;
    case Node::Binary: {
        if (!n.left || !n.right || !translate(*n.left) || !translate(*n.right)) return false;
        static const int32_t ops[] = {VariantExpression::Add, VariantExpression::Subtract, VariantExpression::Multiply,
                                      VariantExpression::Divide, VariantExpression::Percent};
        code.push_back(ops[static_cast<int>(n.op)]);
        return true;
    }
    }
    return false;
}

namespace {
// An expression as a message shows it: a long one cut to its start and its
// length.
std::string shownExpression(const std::string& text)
{
    // Texts of up to 200 characters are shown whole. A 250-character text shows its first 100
    // characters followed by "... (250 characters)".
    if (text.size() <= 200) return text;
    return text.substr(0, 100) + "... (" + std::to_string(text.size()) + " characters)";
}
} // namespace

void StackEvaluator::compile(const VCFHeader& header, const std::vector<std::string>& texts)
{
    header_ = &header;
    for (const std::string& text : texts) {
        // Texts are parsed and translated one by one, and the first bad one throws. Fields are
        // checked only after every text has compiled.
        NodePtr tree = Parser(text).parseAll();
        if (!tree) throw RuntimeError(format_error("Failed to parse expression %s", shownExpression(text).c_str()));
        // The offset where this text's code starts; run begins there and stops at the Return
        // appended below.
        const int32_t entry = static_cast<int32_t>(program.code.size());
        if (!translate(*tree))
            throw RuntimeError(format_error("Failed to compile expression %s", shownExpression(text).c_str()));
        program.code.push_back(VariantExpression::Return);
        program.entries.push_back(entry);
    }
    program.slots = static_cast<int32_t>(slots_.size());

    // The deepest stack any text needs.
    size_t depth = 0;
    // Walks the code like the machine does: a push adds one and skips its operand word, a binary
    // operator removes one, Negate leaves the depth unchanged, and Return resets it. For "2*DP+1"
    // the depth goes 1, 2, 1, 2, 1, so the maximum is 2.
    for (size_t i = 0; i < program.code.size(); ++i) {
        const int32_t op = program.code[i];
        if (op == VariantExpression::PushConstant || op == VariantExpression::PushValue) {
            stackDepth_ = std::max(stackDepth_, ++depth);
            ++i;
        } else if (op >= VariantExpression::Add && op <= VariantExpression::Percent) {
            --depth;
        } else if (op == VariantExpression::Return) {
            depth = 0;
        }
    }

    VCFHeader& h = const_cast<VCFHeader&>(header); // the lookups do not change it
    // Iterating in slots_ order means the error reported is the first offending variable in
    // Variable order, not in text order.
    for (const auto& [var, slot] : slots_) {
        const char *number = nullptr, *type = nullptr, *description = nullptr;
        const std::string& name = var.name;
        // Checks run in this order: an unknown FORMAT field is reported before an out-of-range
        // sample index.
        if (var.sample) {
            if (!h.getFormat(name.c_str(), number, type, description))
                throw RuntimeError(format_error("Unknown genotype field %s", name.c_str()));
            if (*var.sample >= header.samples.size())
                throw RuntimeError(format_error("Invalid sample index %s", std::to_string(*var.sample).c_str()));
        } else if (name == "QUAL") {
            qualSlots_.push_back(slot);
            continue;
        } else if (!h.getInfo(name.c_str(), number, type, description)) {
            throw RuntimeError(format_error("Unknown info field %s", name.c_str()));
        }
        // A field whose header gives no Type counts as non-numeric.
        const std::string typeText = type != nullptr ? type : "";
        if (typeText != "Integer" && typeText != "Float")
            throw RuntimeError(format_error("Non-numeric field %s", name.c_str()));
        // Subscripts are checked only for a known Number. "1" refuses any subscript, and a numeric
        // Number N requires subscript < N: with Number=2, AD[1] is accepted and AD[2] refused.
        // Non-numeric Numbers such as "A" or "." are not bounded.
        if (var.subscript && number != nullptr) {
            const std::string n = number;
            if (n == "1") throw RuntimeError(format_error("Subscript for scalar field %s", name.c_str()));
            if (!n.empty() && isDigit(n[0]) && *var.subscript >= std::strtoul(n.c_str(), nullptr, 10))
                throw RuntimeError(format_error("Subscript out of bound for array field %s", name.c_str()));
        }
        (var.sample ? format_ : info_)[name].push_back(&var);
    }
}

// A single stack is reused for every text, and top restarts at zero for each one. After a text's
// Return, its single result sits at stack[0].
void StackEvaluator::run(const std::vector<double>& values, std::vector<double>& out) const
{
    out.clear();
    std::vector<double> stack(stackDepth_ + 1, 0.0);
    const std::vector<int32_t>& code = program.code;
    for (int32_t entry : program.entries) {
        size_t top = 0; // number of values on the stack
        for (size_t pc = static_cast<size_t>(entry);; ++pc) {
            const int32_t op = code[pc];
            if (op == VariantExpression::Return) break;
            switch (op) {
            case VariantExpression::Negate:
                stack[top - 1] = -stack[top - 1];
                break;
            case VariantExpression::PushConstant:
                // The word after the opcode is an index into constants; ++pc consumes it so the
                // loop resumes at the next opcode.
                stack[top++] = program.constants[static_cast<size_t>(code[++pc])];
                break;
            case VariantExpression::PushValue:
                stack[top++] = values[static_cast<size_t>(code[++pc])];
                break;
            default: {
                // Pops the right operand and combines it into the left one in place. A zero
                // divisor gives 0.5 even when the left value is NaN, so a missing DP divided by 0
                // gives 0.5, while fmod by zero gives NaN.
                const double r = stack[--top];
                double& l = stack[top - 1];
                if (op == VariantExpression::Add)
                    l += r;
                else if (op == VariantExpression::Subtract)
                    l -= r;
                else if (op == VariantExpression::Multiply)
                    l *= r;
                else if (op == VariantExpression::Divide)
                    l = r == 0.0 ? 0.5 : l / r;
                else
                    l = std::fmod(l, r);
            }
            }
        }
        out.push_back(stack[0]);
    }
}

// Every slot starts as NaN, so any field the line lacks stays missing.
void StackEvaluator::evaluate(const VCFCache::Event& line, std::vector<double>& out) const
{
    std::vector<double> values(slots_.size(), kMissing);
    std::vector<double> numbers;
    // Each column is read only when the line has enough columns for its accessor, and only when
    // some variable needs it. A QUAL of "." reads as NaN.
    if (!qualSlots_.empty() && line.ncols > 3) {
        const char* q = line.qual();
        const double v = readOne(q, q + std::strlen(q));
        for (int32_t s : qualSlots_) values[static_cast<size_t>(s)] = v;
    }
    if (!info_.empty() && line.ncols > 5) {
        const char* p = line.info();
        // Items are split on ';' and keyed by the text before their first '='. For
        // "DP=12;SOMATIC;AF=0.1,0.2", DP gets {12}, SOMATIC is skipped because it has no '=', and
        // AF gets {0.1,0.2}. If a key repeats, the later item overwrites the earlier one.
        while (*p != '\0') {
            const char* itemEnd = std::strchr(p, ';');
            if (itemEnd == nullptr) itemEnd = p + std::strlen(p);
            const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<size_t>(itemEnd - p)));
            // An empty value such as "DP=" is skipped, leaving the slot NaN.
            if (eq != nullptr && eq + 1 < itemEnd) {
                auto it = info_.find(std::string(p, eq));
                if (it != info_.end()) {
                    readNumberList(eq + 1, static_cast<size_t>(itemEnd - eq - 1), numbers);
                    assign(it->second, numbers, values);
                }
            }
            p = *itemEnd == '\0' ? itemEnd : itemEnd + 1;
        }
    }
    if (!format_.empty() && line.ncols > 7) {
        // The variables of each FORMAT key position, resolved once per line.
        std::vector<const std::vector<const Variable*>*> keys;
        const char* f = line.format();
        // Records which FORMAT key position belongs to which field's variables, so sample
        // subfields can be matched by position alone.
        for (;;) {
            const char* colon = std::strchr(f, ':');
            const char* keyEnd = colon != nullptr ? colon : f + std::strlen(f);
            auto it = format_.find(std::string(f, keyEnd));
            keys.push_back(it != format_.end() ? &it->second : nullptr);
            if (colon == nullptr) break;
            f = colon + 1;
        }
        const char* s = line.samples();
        std::vector<const Variable*> wanted;
        // Sample columns are numbered from 0. The loop runs at least once so that column 0 is read
        // even from an empty samples text.
        for (uint32_t column = 0; *s != '\0' || column == 0; ++column) {
            const char* colEnd = std::strchr(s, '\t');
            if (colEnd == nullptr) colEnd = s + std::strlen(s);
            const char* v = s;
            for (size_t k = 0; k < keys.size() && v <= colEnd; ++k) {
                const char* subEnd = static_cast<const char*>(std::memchr(v, ':', static_cast<size_t>(colEnd - v)));
                if (subEnd == nullptr) subEnd = colEnd;
                if (keys[k] != nullptr) {
                    wanted.clear();
                    // Only variables naming this column take the subfield: AD<1> reads from the
                    // second sample column only.
                    for (const Variable* var : *keys[k])
                        if (*var->sample == column) wanted.push_back(var);
                    if (!wanted.empty()) {
                        readNumberList(v, static_cast<size_t>(subEnd - v), numbers);
                        assign(wanted, numbers, values);
                    }
                }
                if (subEnd == colEnd) break; // fields missing at the end stay missing
                v = subEnd + 1;
            }
            if (*colEnd == '\0') break;
            s = colEnd + 1;
        }
    }
    run(values, out);
}

void StackEvaluator::evaluate(const VCFRecord& record, std::vector<double>& out) const
{
    std::vector<double> values(slots_.size(), kMissing);
    std::vector<double> numbers, piece;
    for (int32_t s : qualSlots_) values[static_cast<size_t>(s)] = record.qual;
    // A value string may itself hold a comma list: every piece counts.
    auto readAll = [&](const std::vector<std::string>& texts) {
        numbers.clear();
        for (const std::string& t : texts) {
            readNumberList(t.data(), t.size(), piece);
            numbers.insert(numbers.end(), piece.begin(), piece.end());
        }
    };
    for (const auto& [name, vars] : info_) {
        auto it = record.info.find(name);
        // A field that is absent or has no strings leaves its slot NaN, just like the raw-line
        // path.
        if (it == record.info.end() || it->second.empty()) continue;
        readAll(it->second);
        assign(vars, numbers, values);
    }
    for (const auto& [name, vars] : format_) {
        for (const Variable* var : vars) {
            // The sample index was checked against header.samples in compile, so this lookup stays
            // in range.
            auto sample = record.format.find(header_->samples[*var->sample]);
            if (sample == record.format.end()) continue;
            auto it = sample->second.find(name);
            if (it == sample->second.end() || it->second.empty()) continue;
            readAll(it->second);
            // Assigned one variable at a time because the variables of one field can read
            // different samples.
            values[static_cast<size_t>(slots_.at(*var))] = valueOf(numbers, var->subscript);
        }
    }
    run(values, out);
}

} // namespace

// The output is emptied first; an empty text gives an empty list, which valueOf reads as NaN.
// Empty pieces read as NaN, so "1,,3" gives {1, NaN, 3} and "1," gives {1, NaN}.
void readNumberList(const char* text, size_t length, std::vector<double>& out)
{
    out.clear();
    if (length == 0) return;
    const char* end = text + length;
    const char* p = text;
    for (;;) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
        const char* pieceEnd = comma != nullptr ? comma : end;
        out.push_back(readOne(p, pieceEnd));
        if (comma == nullptr) break;
        p = comma + 1;
    }
}

VariantExpression::VariantExpression(const VCFHeader& header, const std::vector<std::string>& expressions)
{
    // Compilation errors propagate from here, so evaluator_ is set only once every text has
    // compiled and checked.
    auto e = std::make_unique<StackEvaluator>();
    e->compile(header, expressions);
    evaluator_ = std::move(e);
}

VariantExpression::~VariantExpression() = default;

const VariantExpression::Program& VariantExpression::program() const
{
    // The constructor always stores a StackEvaluator, which makes this downcast match.
    return static_cast<const StackEvaluator&>(*evaluator_).program;
}

// The number of texts, which is also the length of each evaluate output.
size_t VariantExpression::size() const { return program().entries.size(); }
