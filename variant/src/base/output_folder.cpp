/*
 * Explains a failed open of an output path from its parent folder: stat tells a missing folder
 * from an unreadable one, then the type is checked, then write and search permission. If the
 * folder passes all three, only the system text of the caller's err is returned.
 */
#include "base/output_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string outputOpenFailure(const std::string& path, int err)
{
    const size_t slash = path.rfind('/');
    // The folder is everything before the last slash: "a.vcf" gives ".", "/a.vcf" gives "/",
    // "out/a.vcf" gives "out".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat st;
    std::string why;
    if (::stat(dir.c_str(), &st) != 0) {
        err = errno;
        why = err == ENOENT ? "folder " + dir + " is missing" : "folder " + dir + " cannot be read";
    } else if (!S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
        why = dir + " is no folder";
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        err = errno;
        why = "folder " + dir + " is not writable";
    }
    return why.empty() ? std::string(std::strerror(err)) : why + " (" + std::strerror(err) + ")";
}
