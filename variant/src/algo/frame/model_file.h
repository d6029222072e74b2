// Access to sealed model files for the algos that take a "--model" option.
//
// The codec of the sealed format registers its reader here (setModelFileReader)
// from a static object, so that the algo framework does not depend on it.
// Without a registered codec every model file is refused.
#pragma once

#include <string>

// Reads a model file: its leading '#' lines (each with its line feed) are
// appended to header and body is replaced by the model document.  False
// when the file cannot be opened, read or decoded; modelFileError() then
// says why, for the caller's one message.
typedef bool (*ModelFileReader)(const std::string& path, std::string& header, std::string& body);

bool readModelFile(const std::string& path, std::string& header, std::string& body);
// Installs the codec's reader (null: none); returns the previous one.
ModelFileReader setModelFileReader(ModelFileReader reader);

// Why the last model-file read or write of this thread failed (no "Error: "
// lead), and its setter for the codecs.
const std::string& modelFileError();
void setModelFileError(const std::string& why);
