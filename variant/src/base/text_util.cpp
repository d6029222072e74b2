/*
 * Text helpers on string_view. splitString hands each piece to a callback that may stop the walk,
 * and its vector forms collect those pieces. parseKeyValues reads separator lists. parseColonLine
 * trims a single "key: value" line in place, and forEachColonPair copies each line of a text into
 * a bounded buffer for it before storing the pair. hideCredentials copies a message, masking URL
 * user info and query strings.
 */
#include "base/text_util.h"

#include <cctype>

#include <cstring>

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Longer lines are cut to this many bytes before parsing, so a key or value past the cut is lost
// or shortened.
constexpr size_t kMaxColonLine = 1023;

template <typename Store>
void forEachColonPair(std::string_view text, Store store)
{
    char buf[kMaxColonLine + 1];
    size_t pos = 0;
    // The test uses <= so that the text after the last newline is read too. When that text is
    // empty it has no colon and is skipped.
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl;
        size_t len = end - pos;
        if (len > kMaxColonLine) len = kMaxColonLine; // the rest of the line is skipped
        std::memcpy(buf, text.data() + pos, len);
        buf[len] = '\0';
        std::string_view key, value;
        // Lines without a colon, and lines whose key trims to nothing, store nothing.
        if (parseColonLine(buf, key, value) && !key.empty()) store(key, value);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
}

} // namespace

bool splitString(std::string_view text, char separator, TrailingEmpty trailing,
                 const std::function<bool(std::string_view)>& piece)
{
    size_t pos = 0;
    while (true) {
        const size_t at = text.find(separator, pos);
        if (at == std::string_view::npos) {
            // With Drop, a separator at the very end gives no final empty piece: "a," gives only
            // "a". An empty text then gives no piece at all.
            if (trailing == TrailingEmpty::Drop && pos == text.size()) return true;
            return piece(text.substr(pos));
        }
        // A false return from the callback ends the walk at once, and the overall result is false.
        if (!piece(text.substr(pos, at - pos))) return false;
        pos = at + 1;
    }
}

std::vector<std::string> splitString(std::string_view text, char separator, TrailingEmpty trailing)
{
    std::vector<std::string> pieces;
    splitString(text, separator, pieces, trailing);
    return pieces;
}

void splitString(std::string_view text, char separator, std::vector<std::string>& pieces, TrailingEmpty trailing)
{
    // The vector is emptied first, so it holds only this text's pieces.
    pieces.clear();
    splitString(text, separator, trailing, [&](std::string_view p) {
        pieces.emplace_back(p);
        return true;
    });
}

std::string joinStrings(const std::vector<std::string>& pieces, char separator)
{
    std::string out;
    for (const std::string& p : pieces) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

// Pairs go in with emplace, so the first value of a repeated key is kept. A trailing separator
// adds no entry, but a leading one adds the empty key "".
void parseKeyValues(std::string_view text, std::map<std::string, std::string>& pairs, char separator, char equals)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find(separator, pos);
        if (end == std::string_view::npos) end = text.size();
        size_t eq = text.find(equals, pos);
        // An equals sign found only after this pair's separator belongs to a later pair, so this
        // one is a bare key with an empty value: in "a,b=1", a maps to "".
        if (eq == std::string_view::npos || eq >= end)
            pairs.emplace(std::string(text.substr(pos, end - pos)), "");
        else
            pairs.emplace(std::string(text.substr(pos, eq - pos)), std::string(text.substr(eq + 1, end - eq - 1)));
        pos = end + 1;
    }
}

bool parseColonLine(char* line, std::string_view& key, std::string_view& value)
{
    // A '#' starts a comment anywhere in the line, even inside a value, and the line is cut there
    // in place. The views returned point into line.
    if (char* hash = std::strchr(line, '#')) *hash = '\0';
    char* p = line;
    while (isBlank(*p)) ++p;
    char* colon = std::strchr(p, ':');
    if (!colon) return false;
    char* keyEnd = colon;
    while (keyEnd > p && isBlank(keyEnd[-1])) --keyEnd;
    key = std::string_view(p, size_t(keyEnd - p));
    char* v = colon + 1;
    while (isBlank(*v)) ++v;
    char* vEnd = v + std::strlen(v);
    while (vEnd > v && isBlank(vEnd[-1])) --vEnd;
    value = std::string_view(v, size_t(vEnd - v));
    return true;
}

void parseColonText(std::string_view text, std::map<std::string, std::string>& pairs)
{
    forEachColonPair(text, [&](std::string_view k, std::string_view v) { pairs[std::string(k)] = std::string(v); });
}

void parseColonText(std::string_view text, std::multimap<std::string, std::string>& pairs)
{
    forEachColonPair(text,
                     [&](std::string_view k, std::string_view v) { pairs.emplace(std::string(k), std::string(v)); });
}

namespace {

bool isSchemeChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

} // namespace

std::string hideCredentials(const std::string& text)
{
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t sep = text.find("://", pos);
        if (sep == std::string::npos) break;
        size_t s = sep;
        while (s > pos && isSchemeChar(text[s - 1])) --s;
        // A "://" with no scheme before it is copied as it stands, and scanning resumes just after
        // it.
        if (s == sep) { // no scheme: not a URL
            out.append(text, pos, sep + 3 - pos);
            pos = sep + 3;
            continue;
        }
        out.append(text, pos, sep + 3 - pos);
        size_t p = sep + 3;
        // The URL ends at white space, a comma (lists of inputs), a quote, a
        // colon that ends a word ("Failed to open URL: reason") or the end.
        size_t urlEnd = p;
        while (urlEnd < text.size()) {
            const char c = text[urlEnd];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '"' || c == '\'') break;
            if (c == ':' && (urlEnd + 1 == text.size() || std::isspace((unsigned char)text[urlEnd + 1]))) break;
            ++urlEnd;
        }
        // The authority ends at the first '/', '?' or '#', or at the URL's end. Only an '@' inside
        // it counts as user info; the last such '@' is used and kept in the output.
        size_t authEnd = text.find_first_of("/?#", p);
        if (authEnd == std::string::npos || authEnd > urlEnd) authEnd = urlEnd;
        const size_t at = text.rfind('@', authEnd == 0 ? 0 : authEnd - 1);
        if (at != std::string::npos && at >= p && at < authEnd) {
            out += "***";
            p = at;
        }
        const size_t q = text.find('?', p);
        if (q != std::string::npos && q < urlEnd) {
            out.append(text, p, q + 1 - p);
            size_t frag = text.find('#', q);
            // Without a fragment the mask runs to the URL's end; otherwise the '#' and the
            // fragment are copied unchanged.
            if (frag == std::string::npos || frag > urlEnd) frag = urlEnd;
            out += "***";
            p = frag;
        }
        out.append(text, p, urlEnd - p);
        pos = urlEnd;
    }
    // Text after the last URL, or all of it when no "://" occurs, is copied unchanged.
    if (pos < text.size()) out.append(text, pos, std::string::npos);
    return out;
}
