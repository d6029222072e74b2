// Small text helpers: splitting and joining at a character, key-value lists
// (URL queries, option strings) and "key: value" settings text with "#"
// comments.  Base64 lives in base/compat.h.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// What a split does with the empty piece after a final separator (an empty
// text is one such piece): Keep it, or Drop it ("a,b," gives a and b, an
// empty text nothing).  Empty pieces elsewhere are always kept.
enum class TrailingEmpty { Keep, Drop };

// The pieces between separators, in order; with Keep always at least one
// piece (an empty text gives one empty piece).  Pieces are not trimmed.
std::vector<std::string> splitString(std::string_view text, char separator,
                                     TrailingEmpty trailing = TrailingEmpty::Keep);
// The same into pieces (cleared first), which keeps its capacity across the
// lines of a file.
void splitString(std::string_view text, char separator, std::vector<std::string>& pieces,
                 TrailingEmpty trailing = TrailingEmpty::Keep);
// The same pieces handed to `piece` in order, without copies; stops at the
// first piece for which it answers false, and answers false then.
bool splitString(std::string_view text, char separator, TrailingEmpty trailing,
                 const std::function<bool(std::string_view)>& piece);

// The pieces in order; the separator goes before a piece only when the text
// built so far is not empty.
std::string joinStrings(const std::vector<std::string>& pieces, char separator);

// Adds the key/value pairs of text (e.g. "a=1&b" with '&' and '=') to the
// map.  A segment without the equals character is a key with an empty value;
// the first occurrence of a key wins, also against entries already present.
// A trailing separator adds nothing; an empty segment inside adds the empty
// key.  No trimming, no percent-decoding.
void parseKeyValues(std::string_view text, std::map<std::string, std::string>& pairs, char separator, char equals);

// One "key: value # comment" line: cuts the comment (writing a zero at the
// "#"), skips leading white space, and returns the key (before the first ':',
// trailing white space removed) and the value (after it, trimmed) as views
// into the line.  False when there is no ':'.
bool parseColonLine(char* line, std::string_view& key, std::string_view& value);

// Each "\n"-separated line of text, cut to its first 1023 bytes, through
// parseColonLine; a later line replaces an earlier value of the same key.
void parseColonText(std::string_view text, std::map<std::string, std::string>& pairs);
// The same keeping every occurrence, in order.
void parseColonText(std::string_view text, std::multimap<std::string, std::string>& pairs);

// The text with the credentials of URLs in it replaced by "***": the
// user-info part ("scheme://user:secret@host" -> "scheme://***@host") and
// the query string of signed URLs ("...?X-Amz-Signature=..." -> "...?***").
// Every message shown to a user and every command line that is shown or
// stored (headers, @PG) goes through it.
std::string hideCredentials(const std::string& text);
