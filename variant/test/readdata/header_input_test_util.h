// A read input for header tests: a handle whose header is given as SAM
// text, with no records.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/bam/bam_impl.h"

namespace readtest {

// An input handle whose header is given as SAM text; @SQ lines give the
// targets (SN, LN).
class TextInput {
public:
    TextInput(const std::string& path, const std::string& text) : handle_(path.c_str())
    {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("@SQ\t", 0) != 0) continue;
            std::string sn, ln;
            std::istringstream f(line.substr(4));
            std::string field;
            while (std::getline(f, field, '\t')) {
                if (field.rfind("SN:", 0) == 0) sn = field.substr(3);
                if (field.rfind("LN:", 0) == 0) ln = field.substr(3);
            }
            if (sn.empty()) continue;
            names_.push_back(sn);
            lens_.push_back(static_cast<uint32_t>(std::strtoul(ln.c_str(), nullptr, 10)));
        }
        text_ = text;
        ptrs_.clear();
        for (auto& n : names_) ptrs_.push_back(n.data());
        h_.n_targets = static_cast<int32_t>(names_.size());
        h_.target_name = ptrs_.data();
        h_.target_len = lens_.data();
        h_.text = text_.data();
        h_.l_text = static_cast<uint32_t>(text_.size());
        handle_.setHeader(&h_);
    }
    ~TextInput() { handle_.setHeader(nullptr); }
    BAMHandle* handle() { return &handle_; }

private:
    BAMImpl handle_;
    std::vector<std::string> names_;
    std::vector<char*> ptrs_;
    std::vector<uint32_t> lens_;
    std::string text_;
    bam1_header_t h_{};
};

} // namespace readtest
