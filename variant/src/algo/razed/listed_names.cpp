#include "algo/razed/listed_names.h"

#include "readdata/lmdb_string_set.h"

namespace {

bool endsWith(const std::string& s, const char* suffix)
{
    const std::string t(suffix);
    return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

} // namespace

bool ListedNames::load(const std::vector<std::string>& paths)
{
    for (const std::string& p : paths) {
        if (endsWith(p, ".db")) {
            try {
                databases.emplace_back(new StringMdbSet(p, "r"));
            } catch (const std::exception&) {
                return false;
            }
        } else {
            if (!text) text.reset(new StringHashSet());
            if (!text->addFile(p.c_str())) return false;
        }
    }
    return true;
}

bool ListedNames::contains(const char* name) const
{
    if (text && text->contains(name)) return true;
    for (const auto& d : databases)
        if (d->contains(name)) return true;
    return false;
}
