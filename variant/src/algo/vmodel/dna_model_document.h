// The germline model document and the training hyper-parameter file.
//
// The document is one JSON object sealed in a model file: "model_ID",
// "algo_name", "algo_param" (the germline caller's identity and options),
// "SNP_features"/"INDEL_features" (the boosters' column names) and
// "SNP_model"/"INDEL_model" (the boosters as LightGBM model text).  It is
// written compact, members in byte order of their keys.
//
// The hyper-parameter file is a JSON object: members other than "SNP" and
// "INDEL" apply to both boosters, the members of those two sections to one
// booster alone (and win over a common value).  Values are kept as compact
// JSON texts (numbers in %.15g form, strings with their quotes).
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

typedef std::unordered_map<std::string, std::string> HyperParams;

// Reads a stencil document into doc (identity copied, feature lists set
// from the stencil when it has them, else from the lists given) and returns
// its model ID.  Errors name the algo; a member of the wrong JSON type is
// an InputError too.
std::string readModelStencil(const std::string& algo, const std::string& path, nlohmann::json& doc,
                             std::vector<std::string>& snpFeatures, std::vector<std::string>& indelFeatures);
// Writes a document built from a packing parameter object (the model texts
// read from the files it names) to path.
void packModel(const std::string& algo, const nlohmann::json& spec, const std::string& path);
// Writes doc to path as a sealed model file.
void saveModel(const std::string& algo, const nlohmann::json& doc, const std::string& path);
// The compact JSON text of a document.
std::string documentText(const nlohmann::json& doc);

void readHyperParams(const std::string& algo, const std::string& path, HyperParams& snp, HyperParams& indel);
// Prints one line per bad value, then throws InvalidArgument when any was bad.
void checkHyperParams(const std::string& algo, const HyperParams& params);
// The stored text of a JSON value.
std::string hyperParamText(const nlohmann::json& value);
