/*
 * Builds, saves and reads the germline model document, and reads and checks training
 * hyper-parameter files. packModel takes the identity members and feature lists from a parameter
 * object and loads the two model texts from the files it names. It then hands the document to
 * saveModel, which writes a creation header line and the compact JSON text through writeModelFile.
 * readModelStencil goes the other way: the body from readModelFile is parsed, checked for the
 * three identity members and a string model_ID, and copied with the feature lists into the
 * caller's document. readHyperParams merges common and per-booster members into two maps of JSON
 * texts, which checkHyperParams then checks by name.
 */
#include "algo/vmodel/dna_model_document.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <sstream>

#include "algo/frame/model_file.h"
#include "algo/vmodel/model_file_codec.h"
#include "base/error.h"
#include "base/file_copy.h"
#include "base/input_error.h"
#include "base/parse.h"

namespace {

// The header line written ahead of the document, holding the local date as year-month-day (%F).
// localtime_r fills a struct owned by this call rather than a shared static one; the formatted
// line fits well within the 256-byte buffer.
std::string createdHeader()
{
    char buf[256];
    const time_t now = std::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    std::strftime(buf, sizeof buf, "##Created on %F by Ravelith Inc\n", &tmv);
    return buf;
}

// Copies a JSON array of strings into a vector. A non-array, or any non-string element, stops the
// loop at that element and raises a single InputError naming key, so a partly read list is never
// returned; an empty array gives an empty list.
std::vector<std::string> nameList(const std::string& algo, const std::string& path, const nlohmann::json& v,
                                  const char* key)
{
    std::vector<std::string> out;
    bool ok = v.is_array();
    for (size_t i = 0; ok && i < v.size(); ++i) {
        ok = v[i].is_string();
        if (ok) out.push_back(v[i].get<std::string>());
    }
    if (!ok)
        throw InputError(
            named_error(algo, "The model file %s is invalid, %s is not a list of feature names", path.c_str(), key));
    return out;
}

} // namespace

std::string documentText(const nlohmann::json& doc)
{
    // dump(-1) is the compact form with no added whitespace. error_handler_t::replace substitutes
    // U+FFFD for invalid UTF-8 in strings instead of throwing, so a model text holding stray bytes
    // can still be saved.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void saveModel(const std::string& algo, const nlohmann::json& doc, const std::string& path)
{
    // writeModelFile reports failure only by its return value; the text from modelFileError is
    // appended to the RuntimeError as the reason.
    if (!writeModelFile(path, createdHeader(), documentText(doc)))
        throw RuntimeError(named_error(algo, "Failed to save the model to file. %s", modelFileError().c_str()));
}

void packModel(const std::string& algo, const nlohmann::json& spec, const std::string& path)
{
    if (!spec.is_object()) throw InputError(named_error(algo, "The parameter file is not a JSON object"));
    // The three identity members are always written, as null when the parameter object lacks them.
    // readModelStencil's presence check then passes, although a null model_ID still fails its
    // string check.
    nlohmann::json doc = nlohmann::json::object();
    for (const char* key : {"model_ID", "algo_name", "algo_param"})
        doc[key] = spec.contains(key) ? spec[key] : nlohmann::json();
    // Feature lists are copied as given, with no type check; readModelStencil checks them through
    // nameList when the file is read back.
    for (const char* key : {"SNP_features", "INDEL_features"})
        if (spec.contains(key)) doc[key] = spec[key];
    // Model texts are packed only when both names are given; with just one, neither file is read
    // and the document has no model text.
    if (spec.contains("SNP_model") && spec.contains("INDEL_model")) {
        for (const char* key : {"SNP_model", "INDEL_model"}) {
            if (!spec[key].is_string()) throw InputError(named_error(algo, "The parameter %s is not a file name", key));
            const std::string file = spec[key].get<std::string>();
            // A model text that cannot be read would make a model that
            // predicts nothing: refused.
            std::string text;
            if (!readWholeFile(file, text, kMaxModelFile))
                throw InputError(named_error(algo, "Cannot read the model text %s named by %s: %s", file.c_str(), key,
                                             std::strerror(errno)));
            // The file's contents replace its name in the member, so the packed document stands on
            // its own.
            doc[key] = std::move(text);
        }
    }
    saveModel(algo, doc, path);
}

std::string readModelStencil(const std::string& algo, const std::string& path, nlohmann::json& doc,
                             std::vector<std::string>& snpFeatures, std::vector<std::string>& indelFeatures)
{
    std::string head, body;
    if (!readModelFile(path, head, body))
        throw InputError(named_error(algo, "Failed to load model file %s: %s", path.c_str(), modelFileError().c_str()));
    nlohmann::json stencil;
    try {
        // A parse failure becomes an InputError carrying the parser's message, so a damaged file
        // is reported as bad input.
        stencil = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        throw InputError(named_error(algo, "The model file %s is corrupted: %s", path.c_str(), e.what()));
    }
    // A body that is not an object, or that lacks any of the three identity members, gets the same
    // error.
    for (const char* key : {"model_ID", "algo_name", "algo_param"})
        if (!stencil.is_object() || !stencil.contains(key))
            throw InputError(
                named_error(algo, "The model file %s is invalid, some required parameters are missing", path.c_str()));
    if (!stencil["model_ID"].is_string())
        throw InputError(named_error(algo, "The model file %s is invalid, model_ID is not a string", path.c_str()));
    const std::string id = stencil["model_ID"].get<std::string>();
    // Only the identity members are copied; any model texts in the stencil are left out of doc.
    for (const char* key : {"model_ID", "algo_name", "algo_param"}) doc[key] = stencil[key];
    // A list found in the stencil overwrites the caller's vector, and an absent one leaves the
    // caller's list. Either way doc receives the resulting lists, so doc and the caller's vectors
    // agree.
    if (stencil.contains("SNP_features")) snpFeatures = nameList(algo, path, stencil["SNP_features"], "SNP_features");
    if (stencil.contains("INDEL_features"))
        indelFeatures = nameList(algo, path, stencil["INDEL_features"], "INDEL_features");
    doc["SNP_features"] = snpFeatures;
    doc["INDEL_features"] = indelFeatures;
    return id;
}

std::string hyperParamText(const nlohmann::json& value)
{
    // Floats print with %.15g, so a value written 2.0 is stored as "2" and 0.05 as "0.05".
    // Integers, booleans, strings and nested values go through dump, so a string keeps its quotes:
    // gbdt is stored as "gbdt" with the quote marks.
    if (value.is_number_float()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.15g", value.get<double>());
        return buf;
    }
    return value.dump();
}

void readHyperParams(const std::string& algo, const std::string& path, HyperParams& snp, HyperParams& indel)
{
    // An empty path is an error, not "no parameters".
    if (path.empty()) throw InputError(named_error(algo, "No hyper parameter file is given (option --hyper_param)"));
    std::string text;
    if (!readWholeFile(path, text, kMaxParameterFile))
        throw InputError(
            named_error(algo, "Hyper parameter file %s is not readable: %s", path.c_str(), std::strerror(errno)));
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw InputError(named_error(algo, "Failed to parse hyper parameter file %s: %s", path.c_str(), e.what()));
    }
    // A null value or an empty array means the section is absent; any other value that is not an
    // object is refused.
    auto section = [&](const nlohmann::json& v, const char* what) {
        if (v.is_null() || (v.is_array() && v.empty())) return false;
        if (!v.is_object())
            throw InputError(
                named_error(algo, "The %s of hyper parameter file %s is not a JSON object", what, path.c_str()));
        return true;
    };
    // A top level of null or [] leaves both maps untouched. The maps are never cleared, so keys
    // already in them survive unless the file sets them.
    if (!section(doc, "top level")) return;
    // Common members go into both maps first. The SNP and INDEL sections are applied afterwards,
    // so their values overwrite a common value of the same name.
    for (const auto& [key, value] : doc.items()) {
        if (key == "SNP" || key == "INDEL") continue;
        snp[key] = indel[key] = hyperParamText(value);
    }
    if (doc.contains("SNP") && section(doc["SNP"], "SNP section"))
        for (const auto& [key, value] : doc["SNP"].items()) snp[key] = hyperParamText(value);
    if (doc.contains("INDEL") && section(doc["INDEL"], "INDEL section"))
        for (const auto& [key, value] : doc["INDEL"].items()) indel[key] = hyperParamText(value);
}

void checkHyperParams(const std::string& algo, const HyperParams& params)
{
    bool bad = false;
    // Only seven names are checked, and any other name passes. All bad values are printed before
    // the single throw, so the user sees them all at once.
    for (const auto& [name, text] : params) {
        bool ok = true;
        if (name == "num_trees" || name == "num_leaves" || name == "early_stopping_round") {
            int32_t v = 0;
            ok = parseIntInRange(text.c_str(), 1, INT32_MAX, v) == 0;
        } else if (name == "bagging_freq") {
            int32_t v = 0;
            ok = parseIntInRange(text.c_str(), 0, INT32_MAX, v) == 0;
        } else if (name == "learning_rate" || name == "feature_fraction" || name == "bagging_fraction") {
            double v = 0;
            // The range check admits 0 and v != 0 excludes it, so the fractions and the learning
            // rate must lie in (0, 1].
            ok = parseDoubleInRange(text.c_str(), 0.0, 1.0, v) == 0 && v != 0;
        }
        if (!ok) {
            print_named_error(algo, "Invalid %s value %s", name.c_str(), text.c_str());
            bad = true;
        }
    }
    if (bad) throw InvalidArgument(named_error(algo, "Please double check the hyperparameters defined in json file"));
}
