// Numeric parsers that return an error number instead of throwing, and
// splitters for separated and key-value lists.
//
// Result codes: 0 success, 22 (EINVAL) when the text is not a number of the
// type (nothing read, or text after the number), 34 (ERANGE) when the number
// does not fit or lies outside the bounds.  Integers are decimal, or
// hexadecimal with a "0x" prefix; a leading zero does not mean octal.
// Leading and trailing white space is allowed, nothing else around the number.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// "true" or "false" in any letter case; value unchanged otherwise (22).
int parseBool(const char* text, bool& value);

// 32-bit parsers leave the value unchanged after 22; out of range sets the
// limit or bound exceeded.
int parseInt(const char* text, int32_t& value);
int parseIntInRange(const char* text, const int32_t& lower, const int32_t& upper, int32_t& value);
int parseUInt(const char* text, uint32_t& value);
int parseUIntInRange(const char* text, const uint32_t& lower, const uint32_t& upper, uint32_t& value);

// 64-bit and floating-point parsers set the value to 0 after 22.
int parseLong(const char* text, int64_t& value);
int parseLongInRange(const char* text, const int64_t& lower, const int64_t& upper, int64_t& value);
int parseULong(const char* text, uint64_t& value);
int parseULongInRange(const char* text, const uint64_t& lower, const uint64_t& upper, uint64_t& value);

// Decimal or hexadecimal floating point, "inf" and "nan".  Infinity and
// values beyond the limits give 34 with the limit; an underflow to zero gives
// 34 with 0.  parseDouble accepts "nan"; parseDoubleInRange refuses it (22).
int parseDouble(const char* text, double& value);
int parseDoubleInRange(const char* text, const double& lower, const double& upper, double& value);

// Splitting at a non-empty separator string: the pieces between separators,
// empty ones included, and the piece after the last separator when not empty.
// splitInPlace writes a zero at each separator and appends pointers into buf.
void splitInPlace(char* buf, const char* separator, std::vector<char*>& pieces);
void splitCString(std::string_view text, std::string_view separator, std::vector<std::string>& pieces);
// Cuts text at the first separator: first = text, rest = after it, result =
// the separator's length; without one: rest = nullptr, result 0.
int splitFirst(char* text, const char* separator, char*& first, char*& rest);
// key = before the first separator, value = after it (whole text and empty
// without one).
void splitKeyValue(std::string_view text, std::string_view separator, std::string& key, std::string& value);
// Pairs of a list such as "a=1,b=2": appended in text order, duplicates kept.
void parseKeyValueList(std::string_view text, std::string_view pairSeparator, std::string_view kvSeparator,
                       std::vector<std::pair<std::string, std::string>>& pairs);
// The same into a map; a repeated key keeps its last value.
void parseKeyValueMap(std::string_view text, std::string_view pairSeparator, std::string_view kvSeparator,
                      std::map<std::string, std::string>& pairs);
