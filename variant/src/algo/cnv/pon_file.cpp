/*
 * Reads and writes a panel of normals as an HDF5 file, calling libhdf5 through a table of
 * functions bound when the shared library is loaded. Saving checks that the panel's parts agree,
 * writes each matrix, target table and name list as a dataset under fixed group paths, then fills
 * the file's 512-byte user block with a magic text, the length of the data after it and its
 * CRC-32. Loading checks that block before libhdf5 opens the file, reads every dataset, refuses
 * counts that disagree and values that are not finite, and rebuilds the targets and sample names
 * in a shared store that the loaded matrices keep alive. A text dump writes the matrices, value
 * lists and target lists to files whose names come from a prefix.
 */
#include "algo/cnv/pon_file.h"

#include <hdf5.h>
// The library is opened at run time (h5() below): the flag macros must not
// call into it by name.
#undef H5CHECK
#define H5CHECK
#undef H5OPEN
#define H5OPEN
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/crc32.h"
#include "base/dynamic_library.h"
#include "base/error.h"
#include "base/input_error.h"
#include "base/output_file.h"

#ifndef RAVELITH_HDF5_SONAME
// The library name used when the build does not define it; a build can pass another name through
// this macro.
#define RAVELITH_HDF5_SONAME "libhdf5_serial.so.103"
#endif

namespace {

// The HDF5 C functions the panel file calls, from Debian's libhdf5 (opened
// on first use: base/dynamic_library.h), and the library's predefined types
// and property list classes it uses, read once the library is initialised.
struct Hdf5Api {
    // Each member has the exact type of the header's declaration, so every call is type-checked
    // against the headers while the code it runs comes from the loaded library.
    decltype(&::H5Dclose) H5Dclose;
    decltype(&::H5Dcreate2) H5Dcreate2;
    decltype(&::H5Dget_space) H5Dget_space;
    decltype(&::H5Dget_type) H5Dget_type;
    decltype(&::H5Dopen2) H5Dopen2;
    decltype(&::H5Dread) H5Dread;
    decltype(&::H5Dvlen_reclaim) H5Dvlen_reclaim;
    decltype(&::H5Dwrite) H5Dwrite;
    decltype(&::H5Eset_auto2) H5Eset_auto2;
    decltype(&::H5Ewalk2) H5Ewalk2;
    decltype(&::H5Fclose) H5Fclose;
    decltype(&::H5Fcreate) H5Fcreate;
    decltype(&::H5Fopen) H5Fopen;
    decltype(&::H5Gclose) H5Gclose;
    decltype(&::H5Gcreate2) H5Gcreate2;
    decltype(&::H5Lexists) H5Lexists;
    decltype(&::H5Pclose) H5Pclose;
    decltype(&::H5Pcreate) H5Pcreate;
    decltype(&::H5Pset_userblock) H5Pset_userblock;
    decltype(&::H5Sclose) H5Sclose;
    decltype(&::H5Screate_simple) H5Screate_simple;
    decltype(&::H5Sget_simple_extent_dims) H5Sget_simple_extent_dims;
    decltype(&::H5Sget_simple_extent_ndims) H5Sget_simple_extent_ndims;
    decltype(&::H5Tclose) H5Tclose;
    decltype(&::H5Tcopy) H5Tcopy;
    decltype(&::H5Tget_class) H5Tget_class;
    decltype(&::H5Tget_size) H5Tget_size;
    decltype(&::H5Tis_variable_str) H5Tis_variable_str;
    decltype(&::H5Tset_size) H5Tset_size;
    decltype(&::H5Tset_strpad) H5Tset_strpad;
    decltype(&::H5check_version) H5check_version;
    decltype(&::H5open) H5open;
    // These three ids are -1 until the constructor reads them from the library's exported
    // variables, which hold valid ids only after H5open has run.
    hid_t cS1 = -1;
    hid_t nativeDouble = -1;
    hid_t fileCreate = -1;

    // Binds every function first, then checks the version and initialises the library, and only
    // then reads the predefined type and property-class ids; reading them earlier would give ids
    // the library has not yet set up.
    explicit Hdf5Api(const DynamicLibrary& lib)
    {
        lib.bind(H5Dclose, "H5Dclose");
        lib.bind(H5Dcreate2, "H5Dcreate2");
        lib.bind(H5Dget_space, "H5Dget_space");
        lib.bind(H5Dget_type, "H5Dget_type");
        lib.bind(H5Dopen2, "H5Dopen2");
        lib.bind(H5Dread, "H5Dread");
        lib.bind(H5Dvlen_reclaim, "H5Dvlen_reclaim");
        lib.bind(H5Dwrite, "H5Dwrite");
        lib.bind(H5Eset_auto2, "H5Eset_auto2");
        lib.bind(H5Ewalk2, "H5Ewalk2");
        lib.bind(H5Fclose, "H5Fclose");
        lib.bind(H5Fcreate, "H5Fcreate");
        lib.bind(H5Fopen, "H5Fopen");
        lib.bind(H5Gclose, "H5Gclose");
        lib.bind(H5Gcreate2, "H5Gcreate2");
        lib.bind(H5Lexists, "H5Lexists");
        lib.bind(H5Pclose, "H5Pclose");
        lib.bind(H5Pcreate, "H5Pcreate");
        lib.bind(H5Pset_userblock, "H5Pset_userblock");
        lib.bind(H5Sclose, "H5Sclose");
        lib.bind(H5Screate_simple, "H5Screate_simple");
        lib.bind(H5Sget_simple_extent_dims, "H5Sget_simple_extent_dims");
        lib.bind(H5Sget_simple_extent_ndims, "H5Sget_simple_extent_ndims");
        lib.bind(H5Tclose, "H5Tclose");
        lib.bind(H5Tcopy, "H5Tcopy");
        lib.bind(H5Tget_class, "H5Tget_class");
        lib.bind(H5Tget_size, "H5Tget_size");
        lib.bind(H5Tis_variable_str, "H5Tis_variable_str");
        lib.bind(H5Tset_size, "H5Tset_size");
        lib.bind(H5Tset_strpad, "H5Tset_strpad");
        lib.bind(H5check_version, "H5check_version");
        lib.bind(H5open, "H5open");
        // Because H5CHECK and H5OPEN are defined empty above, the header macros no longer
        // initialise the library on their own; this explicit H5check_version and H5open pair has
        // to run before any other call.
        if (H5check_version(H5_VERS_MAJOR, H5_VERS_MINOR, H5_VERS_RELEASE) < 0 || H5open() < 0)
            throw RuntimeError(format_error("The HDF5 library does not match the version the program was built with."));
        // The header macros such as H5T_C_S1 would expand to these same global variables; here
        // they are read by name from the loaded library instead.
        cS1 = global(lib, "H5T_C_S1_g");
        nativeDouble = global(lib, "H5T_NATIVE_DOUBLE_g");
        fileCreate = global(lib, "H5P_CLS_FILE_CREATE_ID_g");
    }

    // Reads the hid_t stored in the exported variable with the given name.
    static hid_t global(const DynamicLibrary& lib, const char* name)
    {
        return *static_cast<const hid_t*>(lib.variable(name));
    }
};

// Every libhdf5 call in this file goes through the table returned here, so the loading errors and
// the version error thrown by the constructor can surface from any of them.
const Hdf5Api& h5() { return loadedApi<Hdf5Api>(RAVELITH_HDF5_SONAME, "libhdf5-103-1"); }

// The panel file starts with a user block that libhdf5 skips: a magic text,
// the length of the HDF5 data after the block and its CRC-32.  The reader
// checks them before libhdf5 sees a byte, since libhdf5 does not survive
// every damaged file.
constexpr size_t kUserBlock = 512;
// Sixteen bytes with no terminating nul; it is always compared and copied with sizeof, never as a
// C string.
constexpr char kPanelMagic[16] = {'R', 'A', 'V', 'E', 'L', 'I', 'T', 'H', '-', 'P', 'O', 'N', '-', 'C', 'K', '1'};
// The bytes at offset 0 of an HDF5 file written without a user block; the verifier uses them to
// recognise HDF5 files that lack the panel's block.
constexpr unsigned char kHdf5Signature[8] = {0x89, 'H', 'D', 'F', '\r', '\n', 0x1a, '\n'};

// CRC-32 of the bytes of f from `from` to its end, and their count.
bool crcFrom(FILE* f, long from, uint32_t& crc, uint64_t& length)
{
    if (std::fseek(f, from, SEEK_SET) != 0) return false;
    uint32_t c = 0;
    std::vector<unsigned char> buf(size_t(1) << 20);
    length = 0;
    for (;;) {
        const size_t n = std::fread(buf.data(), 1, buf.size(), f);
        if (n == 0) break;
        c = crc32Fast(c, buf.data(), n);
        length += n;
    }
    if (std::ferror(f) != 0) return false;
    crc = c;
    return true;
}

// The targets and sample names of a panel read from a file.
struct PanelStore {
    std::deque<std::string> contigs;
    std::deque<std::string> sampleNames;
    std::deque<Target> targets;
    std::map<std::string, const char*> contigByName;

    // Returns one shared pointer per distinct contig name, so targets on the same contig point at
    // the same text; a name seen for the first time is appended and then indexed.
    const char* contig(const std::string& name)
    {
        auto it = contigByName.find(name);
        if (it != contigByName.end()) return it->second;
        contigs.push_back(name);
        return contigByName.emplace(name, contigs.back().c_str()).first->second;
    }
};

// An HDF5 call failed; what holds the library's own words.
struct HDF5Failure {
    std::string what;
};

// Keeps only the first entry the walk visits (n == 0): its description, followed by the function
// name in brackets when one is known. Later entries are ignored, and returning 0 lets the walk go
// on.
herr_t collectError(unsigned n, const H5E_error2_t* e, void* data)
{
    auto* text = static_cast<std::string*>(data);
    if (n == 0 && e != nullptr) {
        *text = e->desc != nullptr ? e->desc : "";
        if (e->func_name != nullptr) *text += std::string(" (") + e->func_name + ")";
    }
    return 0;
}

// The innermost message of the library's error stack.
std::string hdf5Detail()
{
    std::string text;
    h5().H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collectError, &text);
    return text.empty() ? "HDF5 call failed" : text;
}

// A negative id or herr_t means failure in libhdf5. The value is passed through unchanged
// otherwise, so calls can be wrapped inline.
hid_t check(hid_t id)
{
    if (id < 0) throw HDF5Failure{hdf5Detail()};
    return id;
}

// One HDF5 identifier, closed with its own close function.
class Handle {
public:
    Handle(hid_t id, herr_t (*close)(hid_t)) : id_(check(id)), close_(close) {}
    ~Handle()
    {
        if (id_ >= 0) close_(id_);
    }
    Handle(Handle&& o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = -1; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    operator hid_t() const { return id_; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// A copy of the C string type with variable size; writeStrings uses it as both the file and the
// memory type, and readStrings uses it as the memory type for variable strings.
Handle varStringType()
{
    Handle t(h5().H5Tcopy(h5().cS1), h5().H5Tclose);
    check(h5().H5Tset_size(t, H5T_VARIABLE));
    return t;
}

// The file in the panel's layout: groups of datasets, written once each.
// The failure to open or create a panel file, with the file and, where the
// system knows it, the reason.
std::string failedOpen(const std::string& path, bool writing)
{
    // Writing relies on the caller having set errno to 0 before H5Fcreate, so 0 here means no
    // system reason was left behind. For reading, access() separates a file that cannot be read
    // from one that is readable but not a valid panel.
    if (writing) {
        const int err = errno;
        if (err == 0)
            return format_error("Failed to open Panel of Normals input file. %s cannot be written", path.c_str());
        return format_error("Failed to open Panel of Normals input file. %s cannot be written: %s", path.c_str(),
                            std::strerror(err));
    }
    // A readable file that libhdf5 still would not open is blamed on its format in the message
    // below.
    if (access(path.c_str(), R_OK) != 0)
        return format_error("Failed to open Panel of Normals input file. %s: %s", path.c_str(), std::strerror(errno));
    return format_error("Failed to open Panel of Normals input file. %s is not a panel of normals (an HDF5 file "
                        "written by CNV --create_pon)",
                        path.c_str());
}

// Holds at most one open file id. create or open must come before any write or read, close ends
// it, and path_ is kept only to name the file in refuse messages.
class PanelFile {
public:
    // Turns off libhdf5's automatic printing of errors, so a failure reaches the user only through
    // hdf5Detail and the exceptions built from it.
    PanelFile() { h5().H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }
    // Closes a file still open when an exception cut the work short; close() sets file_ to -1
    // first, so the file is not closed twice.
    ~PanelFile()
    {
        if (file_ >= 0) h5().H5Fclose(file_);
    }

    // Reserves a user block of kUserBlock bytes at the start of the file for stampPanelChecksum to
    // fill later; H5F_ACC_TRUNC replaces any file already at the path.
    void create(const std::string& path)
    {
        const hid_t fcpl = h5().H5Pcreate(h5().fileCreate);
        if (fcpl < 0 || h5().H5Pset_userblock(fcpl, kUserBlock) < 0) {
            if (fcpl >= 0) h5().H5Pclose(fcpl);
            throw RuntimeError(format_error("Failed to open Panel of Normals input file."));
        }
        // Cleared so that failedOpen can tell whether H5Fcreate left a system error.
        errno = 0;
        file_ = h5().H5Fcreate(path.c_str(), H5F_ACC_TRUNC, fcpl, H5P_DEFAULT);
        h5().H5Pclose(fcpl);
        if (file_ < 0) throw RuntimeError(failedOpen(path, true));
        path_ = path;
    }
    void open(const std::string& path)
    {
        file_ = h5().H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        if (file_ < 0) throw InputError(failedOpen(path, false));
        path_ = path;
    }
    // file_ is cleared before the check so that a throwing H5Fclose is not repeated by the
    // destructor.
    void close()
    {
        const hid_t f = file_;
        file_ = -1;
        check(h5().H5Fclose(f));
    }

    // Whether every link of the path exists.
    bool exists(const std::string& path) const
    {
        // Checks each prefix in turn, because libhdf5 does not report a link whose parent group is
        // missing as simply absent. For "/a/b", it first checks "/a" (slash at 2), then "/a/b"
        // (slash npos) and returns true. A negative result also counts as absent.
        for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
            const std::string part = path.substr(0, slash);
            if (h5().H5Lexists(file_, part.c_str(), H5P_DEFAULT) <= 0) return false;
            if (slash == std::string::npos) return true;
        }
    }

    void writeDoubles(const std::string& group, const std::string& name, const double* values, size_t n)
    {
        // n = 0 gives an empty one-dimensional dataset; write then skips the data transfer.
        const hsize_t dims[1] = {n};
        write(group, name, 1, dims, h5().nativeDouble, h5().nativeDouble, values);
    }
    // A rows x cols dataset of the values given row after row.
    void writeMatrix(const std::string& group, const std::string& name, size_t rows, size_t cols,
                     const std::vector<double>& rowMajor)
    {
        // Called with rows = cols = 0 when there is no count matrix, so the dataset still exists
        // for the reader.
        const hsize_t dims[2] = {rows, cols};
        write(group, name, 2, dims, h5().nativeDouble, h5().nativeDouble, rowMajor.data());
    }
    void writeStrings(const std::string& group, const std::string& name, const std::vector<std::string>& strings)
    {
        // The pointers refer into strings and are valid only during this call.
        std::vector<const char*> ptrs;
        ptrs.reserve(strings.size());
        for (const std::string& s : strings) ptrs.push_back(s.c_str());
        const hsize_t dims[1] = {strings.size()};
        Handle type = varStringType();
        write(group, name, 1, dims, type, type, ptrs.data());
    }
    // Contig, 1-based start and stop of every target, after the column count
    // (3) the table was written with.
    void writeTargetTable(const std::string& group, const std::string& name, const std::vector<const Target*>& targets)
    {
        // Goes through write like every dataset, so only the first table written creates
        // /num_target_cols/values; later calls find it and skip it.
        const double columns = 3.0;
        writeDoubles("/num_target_cols", "/values", &columns, 1);
        std::vector<std::string> strings;
        strings.reserve(3 * targets.size());
        for (const Target* t : targets) {
            strings.emplace_back(t->contig);
            // Starts are held 0-based and stored 1-based. 1ull widens the sum, so a start of
            // 4294967295 becomes "4294967296" instead of wrapping to 0. Example: start 99, stop
            // 200 gives "100", "200".
            strings.push_back(std::to_string(t->start + 1ull));
            strings.push_back(std::to_string(t->stop));
        }
        writeStrings(group, name, strings);
    }
    void writeTargetNames(const std::string& group, const std::string& name, const std::vector<const Target*>& targets)
    {
        std::vector<std::string> names;
        names.reserve(targets.size());
        for (const Target* t : targets) names.push_back(t->name);
        writeStrings(group, name, names);
    }

    // A dataset's dimensions (rank 0: one value); false when it is absent.
    // A dataset of another kind than wanted (numbers or strings) is refused.
    bool openDataset(const std::string& path, bool strings, std::vector<hsize_t>& dims, hid_t& dataset)
    {
        // On true the dataset is left open and the caller owns it; each refusal path closes it
        // first. Integer datasets count as numbers, since the reads below convert them to double.
        // A rank of 0 leaves dims empty.
        if (!exists(path)) return false;
        dataset = h5().H5Dopen2(file_, path.c_str(), H5P_DEFAULT);
        if (dataset < 0) refuse(path + " is not a dataset");
        Handle type(h5().H5Dget_type(dataset), h5().H5Tclose);
        const H5T_class_t cls = h5().H5Tget_class(type);
        if (strings && cls != H5T_STRING) {
            h5().H5Dclose(dataset);
            refuse("dataset " + path + " does not hold text");
        }
        if (!strings && cls != H5T_FLOAT && cls != H5T_INTEGER) {
            h5().H5Dclose(dataset);
            refuse("dataset " + path + " does not hold numbers");
        }
        Handle space(h5().H5Dget_space(dataset), h5().H5Sclose);
        const int rank = h5().H5Sget_simple_extent_ndims(space);
        // Sizes dims before it is filled; a negative rank gives an empty vector and the error
        // branch below.
        dims.assign(static_cast<size_t>(std::max(rank, 0)), 0);
        if (rank < 0 || h5().H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0) {
            h5().H5Dclose(dataset);
            throw HDF5Failure{hdf5Detail()};
        }
        return true;
    }

    // A list of numbers (one dimension, or a single value); false when absent.
    bool readDoubles(const std::string& path, std::vector<double>& out)
    {
        std::vector<hsize_t> dims;
        hid_t id = -1;
        if (!openDataset(path, false, dims, id)) return false;
        Handle dataset(id, h5().H5Dclose);
        if (dims.size() > 1) refuse("dataset " + path + " has " + std::to_string(dims.size()) + " dimensions, not 1");
        out.assign(dims.empty() ? 1 : dims[0], 0.0);
        if (!out.empty()) check(h5().H5Dread(dataset, h5().nativeDouble, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()));
        return true;
    }
    // A matrix of numbers, rows x cols, row after row; false (with the
    // message) when absent.
    bool readMatrix(const std::string& path, size_t& rows, size_t& cols, std::vector<double>& out)
    {
        std::vector<hsize_t> dims;
        hid_t id = -1;
        if (!openDataset(path, false, dims, id)) return notFound(path);
        Handle dataset(id, h5().H5Dclose);
        if (dims.size() != 2) refuse("dataset " + path + " has " + std::to_string(dims.size()) + " dimensions, not 2");
        rows = dims[0];
        cols = dims[1];
        out.assign(rows * cols, 0.0);
        if (!out.empty()) check(h5().H5Dread(dataset, h5().nativeDouble, H5S_ALL, H5S_ALL, H5P_DEFAULT, out.data()));
        return true;
    }
    // A list of strings, variable or fixed length; false (with the message)
    // when absent.
    bool readStrings(const std::string& path, std::vector<std::string>& out)
    {
        std::vector<hsize_t> dims;
        hid_t id = -1;
        if (!openDataset(path, true, dims, id)) return notFound(path);
        Handle dataset(id, h5().H5Dclose);
        if (dims.size() != 1) refuse("dataset " + path + " has " + std::to_string(dims.size()) + " dimensions, not 1");
        const size_t n = dims[0];
        out.clear();
        // Returns before querying the type, so an empty list needs no conversion.
        if (n == 0) return true;
        Handle fileType(h5().H5Dget_type(dataset), h5().H5Tclose);
        const htri_t variable = h5().H5Tis_variable_str(fileType);
        check(variable);
        if (variable > 0) {
            Handle memType = varStringType();
            std::vector<char*> ptrs(n, nullptr);
            check(h5().H5Dread(dataset, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, ptrs.data()));
            for (char* p : ptrs) out.emplace_back(p != nullptr ? p : "");
            Handle space(h5().H5Dget_space(dataset), h5().H5Sclose);
            h5().H5Dvlen_reclaim(memType, space, H5P_DEFAULT, ptrs.data());
        } else {
            const size_t size = h5().H5Tget_size(fileType);
            if (size == 0) throw HDF5Failure{hdf5Detail()};
            Handle memType(h5().H5Tcopy(h5().cS1), h5().H5Tclose);
            check(h5().H5Tset_size(memType, size));
            check(h5().H5Tset_strpad(memType, H5T_STR_NULLPAD));
            std::vector<char> buf(n * size, '\0');
            check(h5().H5Dread(dataset, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf.data()));
            for (size_t i = 0; i < n; ++i)
                out.emplace_back(buf.data() + i * size, strnlen(buf.data() + i * size, size));
        }
        return true;
    }

    // Always throws an InputError that names the file given to create or open.
    [[noreturn]] void refuse(const std::string& what) const
    {
        throw InputError(format_error("Invalid Panel of Normals input file %s: %s.", path_.c_str(), what.c_str()));
    }

private:
    // Prints and returns false so that a caller can write `return notFound(path)` and still report
    // the absence.
    static bool notFound(const std::string& path)
    {
        std::fprintf(stderr, "Dataset at %s is not found.\n", path.c_str());
        return false;
    }

    // Creates the group when it is missing, with the group handle closed at the end of that block.
    // Returns without writing when the dataset already exists, so each path is written once at
    // most. A dataset with zero cells is created but never given data.
    void write(const std::string& group, const std::string& name, int rank, const hsize_t* dims, hid_t fileType,
               hid_t memType, const void* data)
    {
        if (!exists(group)) {
            Handle g(h5().H5Gcreate2(file_, group.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), h5().H5Gclose);
        }
        // Each name begins with '/', so "/targets" + "/index" gives "/targets/index".
        const std::string path = group + name;
        if (exists(path)) return;
        Handle space(h5().H5Screate_simple(rank, dims, nullptr), h5().H5Sclose);
        Handle dataset(h5().H5Dcreate2(file_, path.c_str(), fileType, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
                       h5().H5Dclose);
        hsize_t cells = 1;
        for (int i = 0; i < rank; ++i) cells *= dims[i];
        if (cells != 0) check(h5().H5Dwrite(dataset, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data));
    }

    hid_t file_ = -1;
    std::string path_;
};

std::vector<const Target*> rowTargets(const TargetWeightMatrix* m)
{
    // A copy of the matrix's target list, or an empty list when there is no matrix.
    return m != nullptr ? m->targets : std::vector<const Target*>();
}

std::vector<std::string> sampleNamesOf(const TargetWeightMatrix* m)
{
    // Copies each C string, so the result does not depend on the matrix's storage.
    std::vector<std::string> out;
    if (m != nullptr)
        for (const char* s : m->sampleNames) out.emplace_back(s);
    return out;
}

// The matrix stored with samples as rows: [cols][rows].
std::vector<double> transposed(const Matrix& m) { return m.toColumnMajorArray(); }

// The library's version check against the headers this file was built with
// (made when the library is loaded).
void checkLibraryVersion() { h5(); }

void writeLines(const std::string& path, const std::function<void(FILE*)>& body)
{
    // If body throws, the guard hands the file to discardOutputFile instead of closing it. After a
    // normal return it is released, and the file goes through closeOutputFile.
    FILE* f = openOutputFile(path);
    if (f == nullptr)
        throw RuntimeError(named_error("CNV", "Failed to open file %s: %s", path.c_str(), std::strerror(errno)));
    std::unique_ptr<FILE, void (*)(FILE*)> guard(f, discardOutputFile);
    body(f);
    const bool failed = std::ferror(f) != 0;
    guard.release();
    // A stream error seen before the close is reported as EIO, because errno need not describe it.
    if (closeOutputFile(f) != 0 || failed)
        throw RuntimeError(
            named_error("CNV", "Failed to close file %s: %s", path.c_str(), std::strerror(failed ? EIO : errno)));
}

std::string dumpName(const std::string& prefix, const char* suffix)
{
    // Cut to 254 characters. A 250-character prefix with "_inverse.txt" (12) gives 262 and keeps
    // only the prefix and "_inv".
    std::string name = prefix + suffix;
    if (name.size() > 254) name.resize(254);
    return name;
}

} // namespace

// Takes the value arrays in column-major order: pinv as samples x targets, reduced as targets x
// eigen-samples, and reducedPinv as eigen-samples x targets.
PanelOfNormals::PanelOfNormals(int32_t targets, int32_t samples, int32_t singular, int32_t eigen,
                               std::vector<double> pinv, std::vector<double> values, std::vector<double> reduced,
                               std::vector<double> reducedPinv, const std::vector<const Target*>& list)
    : numTargets(targets), numSamples(samples), numSingularValues(singular), numEigenSamples(eigen),
      logNormalsPinv(std::make_unique<ColumnMajorMatrix>(samples, targets, std::move(pinv))),
      singularValues(std::move(values)),
      reducedPon(std::make_unique<ColumnMajorMatrix>(targets, eigen, std::move(reduced))),
      reducedPonPinv(std::make_unique<ColumnMajorMatrix>(eigen, targets, std::move(reducedPinv))), rawTargets(list)
{}

// Opened with "r+b", so the HDF5 data is not truncated. The CRC covers every byte after the user
// block. The whole 512-byte block is rewritten: magic at 0, the length as 8 little-endian bytes at
// 16, the CRC as 4 little-endian bytes at 24, and zeros after that. A length of 0x0102 gives
// block[16] = 0x02 and block[17] = 0x01.
void stampPanelChecksum(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr)
        throw RuntimeError(named_error("CNV", "Failed to open file %s: %s", path.c_str(), std::strerror(errno)));
    uint32_t crc = 0;
    uint64_t length = 0;
    unsigned char block[kUserBlock] = {};
    // When this fails, ok stays false and the short-circuit below skips writing the block.
    bool ok = crcFrom(f, long(kUserBlock), crc, length);
    std::memcpy(block, kPanelMagic, sizeof kPanelMagic);
    for (int i = 0; i < 8; ++i) block[16 + i] = static_cast<unsigned char>(length >> (8 * i));
    for (int i = 0; i < 4; ++i) block[24 + i] = static_cast<unsigned char>(crc >> (8 * i));
    ok = ok && std::fseek(f, 0, SEEK_SET) == 0 && std::fwrite(block, 1, sizeof block, f) == sizeof block;
    // Taken before fclose can overwrite it; EIO stands in when no system error was recorded.
    const int err = errno;
    if (std::fclose(f) != 0 || !ok)
        throw RuntimeError(
            named_error("CNV", "Failed to write to file %s: %s", path.c_str(), std::strerror(err != 0 ? err : EIO)));
}

// Runs without libhdf5. A file that starts with the magic must have the recorded length and CRC; a
// plain HDF5 file is refused as unchecked; anything else gets the generic open message.
void verifyPanelChecksum(const std::string& path)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw InputError(failedOpen(path, false));
    struct Closer {
        FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{f};
    unsigned char block[kUserBlock] = {};
    const size_t got = std::fread(block, 1, sizeof block, f);
    auto damaged = [&](const std::string& why) {
        throw InputError(format_error("CNV: the Panel of Normals file %s is damaged: %s; create the panel again.",
                                      path.c_str(), why.c_str()));
    };
    if (got >= sizeof kPanelMagic && std::memcmp(block, kPanelMagic, sizeof kPanelMagic) == 0) {
        // 28 bytes = 16 of magic + 8 of length + 4 of CRC.
        if (got < 28) damaged("it is cut short");
        uint64_t length = 0;
        uint32_t crc = 0;
        for (int i = 0; i < 8; ++i) length |= uint64_t(block[16 + i]) << (8 * i);
        for (int i = 0; i < 4; ++i) crc |= uint32_t(block[24 + i]) << (8 * i);
        uint32_t computed = 0;
        uint64_t actual = 0;
        if (!crcFrom(f, long(kUserBlock), computed, actual))
            throw InputError(named_error("CNV", "Failed to read file %s: %s", path.c_str(), std::strerror(errno)));
        // Length is compared before the CRC, so a file cut short or extended is reported by its
        // size and not only as a checksum mismatch.
        if (actual != length)
            damaged("it holds " + std::to_string(actual) + " bytes of panel data where " + std::to_string(length) +
                    " were written");
        if (computed != crc) damaged("its checksum does not match");
        return;
    }
    // A file of libhdf5 without our block: a panel of an earlier version,
    // which cannot be checked, or an HDF5 file of another kind.
    if (got >= sizeof kHdf5Signature && std::memcmp(block, kHdf5Signature, sizeof kHdf5Signature) == 0)
        throw InputError(
            format_error("CNV: the Panel of Normals file %s carries no checksum (an HDF5 file of another program or of "
                         "an earlier version), so damage to it cannot be detected; create the panel again.",
                         path.c_str()));
    throw InputError(failedOpen(path, false));
}

// The checksum is verified before read() lets libhdf5 touch the file. HDF5 failures during the
// read become InputErrors that name the file.
PanelOfNormals::PanelOfNormals(const std::string& path)
{
    errno = 0;
    verifyPanelChecksum(path);
    try {
        read(path);
    } catch (const HDF5Failure& e) {
        throw InputError(named_error("CNV", "Failed to load file %s: %s", path.c_str(), e.what.c_str()));
    }
}

PanelOfNormals::~PanelOfNormals() = default;

// Every check runs before any file is created, so a refused panel leaves nothing behind.
void PanelOfNormals::save(const std::string& path) const
{
    // A panel whose parts disagree would not read back.
    auto refuse = [&](const std::string& what) {
        throw RuntimeError(
            format_error("CNV: the panel of normals cannot be written to %s: %s.", path.c_str(), what.c_str()));
    };
    // With no count matrix nF is 0, so targetFactors must then be empty.
    const size_t nF = fntControlMatrix != nullptr ? static_cast<size_t>(fntControlMatrix->rows) : 0;
    const size_t nL = logNormals != nullptr ? static_cast<size_t>(logNormals->rows) : 0;
    if (targetFactors.size() != nF)
        refuse(std::to_string(targetFactors.size()) + " target factors for " + std::to_string(nF) + " targets");
    if (fntControlMatrix != nullptr && fntControlMatrix->targets.size() != nF) refuse("count targets are missing");
    if (logNormals == nullptr || logNormals->targets.size() != nL) refuse("the panel targets are missing");
    // Example: numTargets 1000 and logNormals with 1000 targets x 40 samples require
    // logNormalsPinv to be 40 x 1000, reducedPon to be 1000 x e and reducedPonPinv to be e x 1000,
    // for any e.
    if (static_cast<size_t>(numTargets) != nL || logNormalsPinv == nullptr || reducedPon == nullptr ||
        reducedPonPinv == nullptr || logNormalsPinv->cols != numTargets || reducedPon->rows != numTargets ||
        reducedPonPinv->cols != numTargets || reducedPon->cols != reducedPonPinv->rows ||
        logNormalsPinv->rows != logNormals->cols)
        refuse("its matrices do not match its " + std::to_string(nL) + " targets");
    if (targetVariances.size() != nL) refuse("target variances do not match the targets");
    // Calling divides every panel target by its factor.
    std::set<std::string> factorNames;
    // Factor names come from the count matrix's targets, which are the ones written to
    // /target_factors/index.
    for (const Target* t : rowTargets(fntControlMatrix)) factorNames.insert(t->name);
    for (const Target* t : logNormals->targets)
        if (factorNames.count(t->name) == 0) refuse("panel target " + t->name + " has no target factor");
    if (fntControlMatrix != nullptr &&
        fntControlMatrix->sampleNames.size() != static_cast<size_t>(fntControlMatrix->cols))
        refuse("count samples are not named");
    if (logNormals->sampleNames.size() != static_cast<size_t>(logNormals->cols)) refuse("panel samples are not named");

    // Written beside the destination and moved over it once complete, so a
    // failed run leaves any earlier panel in place; the panel file is
    // updated in place (its checksum), so a device or pipe is refused.
    OutputFile file;
    try {
        file = OutputFile(path, OutputStreaming::Refused, "CNV");
    } catch (const Exception&) {
        // A pipe or device refused with ESPIPE keeps OutputFile's own message; every other failure
        // is reworded as a failure to write the panel.
        if (errno == ESPIPE) throw;
        throw RuntimeError(failedOpen(path, true));
    }
    // Cleared so that a failed H5Fcreate inside write reports only what that call left in errno.
    errno = 0;
    try {
        write(file.written());
    } catch (const HDF5Failure& e) {
        throw RuntimeError(named_error("CNV", "Failed to write to file %s: %s", path.c_str(), e.what.c_str()));
    }
    // Stamped after write has closed the HDF5 file, so the CRC covers the final bytes, and before
    // file.close() puts the result in place.
    stampPanelChecksum(file.written());
    file.close();
}

void PanelOfNormals::write(const std::string& path) const
{
    checkLibraryVersion();
    PanelFile file;
    file.create(path);
    // Stored as a single-value dataset; read() accepts any single value and keeps it in version.
    const double versionValue = 6.0;
    const std::vector<const Target*> fntTargets = rowTargets(fntControlMatrix);
    const std::vector<const Target*> panelTargets = rowTargets(logNormals);
    file.writeDoubles("/version", "/values", &versionValue, 1);
    file.writeTargetTable("/targets", "/block0_values", fntTargets);
    file.writeTargetTable("/raw_targets", "/block0_values", rawTargets);
    file.writeTargetTable("/log_normals_targets", "/block0_values", panelTargets);
    file.writeDoubles("/target_factors", "/values", targetFactors.data(), targetFactors.size());
    file.writeDoubles("/target_variances", "/block0_values", targetVariances.data(), targetVariances.size());
    // Matrices go out with samples as rows: a targets x samples matrix in column-major order is
    // the row-major layout of samples x targets, so dims are (cols, rows).
    if (fntControlMatrix != nullptr)
        file.writeMatrix("/fnt_control_matrix", "/block0_values", fntControlMatrix->cols, fntControlMatrix->rows,
                         transposed(*fntControlMatrix));
    else
        file.writeMatrix("/fnt_control_matrix", "/block0_values", 0, 0, {});
    file.writeMatrix("/log_normals", "/block0_values", logNormals->cols, logNormals->rows, transposed(*logNormals));
    // The pseudo-inverses are stored in their own shape, row after row.
    file.writeMatrix("/log_normals_pinv", "/block0_values", logNormalsPinv->rows, logNormalsPinv->cols,
                     logNormalsPinv->toRowMajorArray());
    // Stored as eigen-samples x targets, which read() turns back into the targets x eigen-samples
    // reducedPon.
    file.writeMatrix("/reduced_pon", "/block0_values", reducedPon->cols, reducedPon->rows, transposed(*reducedPon));
    file.writeMatrix("/reduced_pon_pinv", "/block0_values", reducedPonPinv->rows, reducedPonPinv->cols,
                     reducedPonPinv->toRowMajorArray());
    file.writeTargetNames("/target_factors", "/index", fntTargets);
    file.writeTargetNames("/raw_targets", "/index", rawTargets);
    file.writeTargetNames("/reduced_pon", "/axis1", panelTargets);
    file.writeStrings("/fnt_control_matrix", "/axis0", sampleNamesOf(fntControlMatrix));
    file.writeStrings("/log_normals", "/block0_items", sampleNamesOf(logNormals));
    // read() sets numSingularValues to -1 when the dataset is absent, so skipping it here keeps
    // that absence across a save and a load.
    if (numSingularValues >= 0 || !singularValues.empty())
        file.writeDoubles("/log_normals_singular_values", "/block0_values", singularValues.data(),
                          singularValues.size());
    // Closed here so that close errors arrive as HDF5Failure before save stamps the checksum.
    file.close();
}

void PanelOfNormals::read(const std::string& path)
{
    checkLibraryVersion();
    PanelFile file;
    file.open(path);
    // "Failed to load ... input file.\n" becomes "... input file <path>."
    auto fail = [&path](const char* message) {
        std::string text = message;
        while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
        throw InputError(format_error("%s %s.", text.c_str(), path.c_str()));
    };

    std::vector<double> versionValues;
    // Exactly one value is required; a scalar dataset counts as one.
    if (!file.readDoubles("/version/values", versionValues) || versionValues.size() != 1)
        fail("Failed to load version from Panel of Normals input file.\n");
    version = versionValues[0];
    ownsData = true;

    std::vector<std::string> fntNames, rawNames, panelNames, fntTable, rawTable, panelTable, fntSamples, panelSamples;
    // A missing string or matrix dataset prints its own "not found" line in readStrings or
    // readMatrix before fail throws.
    if (!file.readStrings("/target_factors/index", fntNames))
        fail("Failed to load target names from Panel of Normals input file.\n");
    if (!file.readStrings("/raw_targets/index", rawNames))
        fail("Failed to load raw target names from Panel of Normals input file.\n");
    if (!file.readStrings("/reduced_pon/axis1", panelNames))
        fail("Failed to load panel target names from Panel of Normals input file.\n");
    if (!file.readStrings("/targets/block0_values", fntTable))
        fail("Failed to load target list from Panel of Normals input file.\n");
    if (!file.readStrings("/raw_targets/block0_values", rawTable))
        fail("Failed to load raw target list from Panel of Normals input file.\n");
    if (!file.readStrings("/log_normals_targets/block0_values", panelTable))
        fail("Failed to load panel target list from Panel of Normals input file.\n");
    if (!file.readStrings("/fnt_control_matrix/axis0", fntSamples))
        fail("Failed to load sample names from Panel of Normals input file.\n");
    if (!file.readStrings("/log_normals/block0_items", panelSamples))
        fail("Failed to load panel sample names from Panel of Normals input file.\n");
    if (!file.readDoubles("/target_factors/values", targetFactors))
        fail("Failed to load target factors (raw target count medians values) from Panel of Normals input file.\n");
    if (!file.readDoubles("/target_variances/block0_values", targetVariances))
        fail("Failed to load target variances from Panel of Normals input file.\n");
    size_t fntRows = 0, fntCols = 0, lnRows = 0, lnCols = 0, piRows = 0, piCols = 0, rpRows = 0, rpCols = 0,
           rpiRows = 0, rpiCols = 0;
    std::vector<double> fntData, lnData, piData, rpData, rpiData;
    if (!file.readMatrix("/fnt_control_matrix/block0_values", fntRows, fntCols, fntData))
        fail("Failed to load target normalized count from Panel of Normals input file.\n");
    if (!file.readMatrix("/log_normals/block0_values", lnRows, lnCols, lnData))
        fail("Failed to load target normalized count from Panel of Normals input file.\n");
    if (!file.readMatrix("/log_normals_pinv/block0_values", piRows, piCols, piData))
        fail("Failed to load target count inverse matrix from Panel of Normals input file.\n");
    if (!file.readMatrix("/reduced_pon/block0_values", rpRows, rpCols, rpData))
        fail("Failed to load reduced target count matrix from Panel of Normals input file.\n");
    if (!file.readMatrix("/reduced_pon_pinv/block0_values", rpiRows, rpiCols, rpiData))
        fail("Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n");
    // The singular values are optional: when they are absent numSingularValues becomes -1, and
    // when present it is their count.
    if (!file.readDoubles("/log_normals_singular_values/block0_values", singularValues)) {
        singularValues.clear();
        numSingularValues = -1;
    } else {
        numSingularValues = static_cast<int32_t>(singularValues.size());
    }
    // All data is in memory from here on. refuse only formats the remembered path, so it still
    // works on the closed file.
    file.close();

    // Every part must agree with the others.
    auto count = [](const char* what, size_t n) { return std::to_string(n) + " " + what; };
    auto agree = [&](size_t a, size_t b, const std::string& what) {
        if (a != b) file.refuse(what);
    };
    // Shared so that each matrix built below, and keepAlive, keeps the contig texts, sample names
    // and targets alive.
    auto store = std::make_shared<PanelStore>();
    // Each target takes three table strings: contig, 1-based start and stop, parsed as decimal.
    // The start must be at least 1 and no larger than the stop, the stop must fit in 32 bits and
    // the contig must not be empty. "chr1", "100", "200" gives start 99 and stop 200.
    auto buildTargets = [&](const std::vector<std::string>& table, const std::vector<std::string>& names,
                            const char* tablePath, const char* namesPath) {
        if (table.size() % 3 != 0)
            file.refuse(std::string("the target table ") + tablePath + " holds " + count("strings", table.size()) +
                        ", not three per target");
        agree(table.size() / 3, names.size(),
              std::string("the target table ") + tablePath + " holds " + count("targets", table.size() / 3) + " but " +
                  namesPath + " " + count("names", names.size()));
        std::vector<const Target*> out;
        out.reserve(names.size());
        for (size_t i = 0; i < names.size(); ++i) {
            char* end = nullptr;
            const std::string& s = table[3 * i + 1];
            const std::string& e = table[3 * i + 2];
            errno = 0;
            const unsigned long long start = std::strtoull(s.c_str(), &end, 10);
            // strtoull accepts a leading '-' and negates the value, so a minus sign is refused
            // separately; *end must be the terminator, so trailing text is refused.
            const bool startOk = !s.empty() && *end == '\0' && errno == 0 && s[0] != '-';
            const unsigned long long stop = std::strtoull(e.c_str(), &end, 10);
            const bool stopOk = !e.empty() && *end == '\0' && errno == 0 && e[0] != '-';
            if (!startOk || !stopOk || start < 1 || stop > UINT32_MAX || start > stop || table[3 * i].empty())
                file.refuse(std::string("target ") + std::to_string(i + 1) + " of " + tablePath + " (" + table[3 * i] +
                            " " + s + " " + e + ") is not a region");
            store->targets.push_back(Target{store->contig(table[3 * i]), static_cast<uint32_t>(start - 1),
                                            static_cast<uint32_t>(stop), 0, names[i]});
            // The pointer stays valid while later targets are appended, because the store is a
            // deque.
            out.push_back(&store->targets.back());
        }
        return out;
    };
    const std::vector<const Target*> fntTargets =
        buildTargets(fntTable, fntNames, "/targets/block0_values", "/target_factors/index");
    const std::vector<const Target*> panelTargets =
        buildTargets(panelTable, panelNames, "/log_normals_targets/block0_values", "/reduced_pon/axis1");
    // rawTargets points into the same store as the other two lists.
    rawTargets = buildTargets(rawTable, rawNames, "/raw_targets/block0_values", "/raw_targets/index");

    const size_t nF = fntTargets.size(), nL = panelTargets.size();
    // Each count must match the dimension it describes; the matrices in the file have samples as
    // rows and targets as columns.
    agree(targetFactors.size(), nF,
          "/target_factors/values holds " + count("values", targetFactors.size()) + " for " + count("targets", nF));
    agree(fntCols, nF,
          "/fnt_control_matrix/block0_values has " + count("columns", fntCols) + " for " + count("targets", nF));
    agree(fntRows, fntSamples.size(),
          "/fnt_control_matrix/block0_values has " + count("rows", fntRows) + " for " +
              count("samples", fntSamples.size()));
    agree(lnCols, nL, "/log_normals/block0_values has " + count("columns", lnCols) + " for " + count("targets", nL));
    agree(lnRows, panelSamples.size(),
          "/log_normals/block0_values has " + count("rows", lnRows) + " for " + count("samples", panelSamples.size()));
    agree(targetVariances.size(), nL,
          "/target_variances/block0_values holds " + count("values", targetVariances.size()) + " for " +
              count("targets", nL));
    agree(piRows, lnRows,
          "/log_normals_pinv/block0_values has " + count("rows", piRows) + " for " + count("samples", lnRows));
    agree(piCols, nL,
          "/log_normals_pinv/block0_values has " + count("columns", piCols) + " for " + count("targets", nL));
    agree(rpCols, nL, "/reduced_pon/block0_values has " + count("columns", rpCols) + " for " + count("targets", nL));
    agree(rpiCols, nL,
          "/reduced_pon_pinv/block0_values has " + count("columns", rpiCols) + " for " + count("targets", nL));
    agree(rpiRows, rpRows,
          "/reduced_pon_pinv/block0_values has " + count("rows", rpiRows) + " for " + count("eigen-samples", rpRows));
    // The matrix classes take int32 sizes, and the casts below rely on this bound.
    if (nL > INT32_MAX || lnRows > INT32_MAX || rpRows > INT32_MAX || nF > INT32_MAX || fntRows > INT32_MAX)
        file.refuse("its matrices are too large");
    // One NaN or infinite value would make every segment of a call NaN,
    // and a factor of 0 or below every ratio of its target meaningless.
    for (size_t i = 0; i < targetFactors.size(); ++i)
        if (!std::isfinite(targetFactors[i]) || targetFactors[i] <= 0)
            file.refuse("the factor of target " + fntNames[i] + " in /target_factors/values is " +
                        std::to_string(targetFactors[i]) + ", not a positive number");
    const std::pair<const char*, const std::vector<double>*> numbers[] = {
        {"/fnt_control_matrix/block0_values", &fntData},
        {"/log_normals/block0_values", &lnData},
        {"/log_normals_pinv/block0_values", &piData},
        {"/reduced_pon/block0_values", &rpData},
        {"/reduced_pon_pinv/block0_values", &rpiData},
        {"/target_variances/block0_values", &targetVariances},
        {"/log_normals_singular_values/block0_values", &singularValues}};
    // Empty lists, such as absent singular values, pass without any check.
    for (const auto& [dataset, values] : numbers)
        for (size_t i = 0; i < values->size(); ++i)
            if (!std::isfinite((*values)[i]))
                file.refuse(std::string("value ") + std::to_string(i + 1) + " of " + dataset + " is " +
                            std::to_string((*values)[i]) + ", not a finite number");

    // Calling divides every panel target by its factor.
    std::set<std::string> factorNames(fntNames.begin(), fntNames.end());
    // Each panel target has to find its own name among the factor names; matching by position is
    // not required.
    for (const Target* t : panelTargets)
        if (factorNames.count(t->name) == 0) file.refuse("panel target " + t->name + " has no target factor");

    // Count sample names are appended first and panel sample names after them. Appending to the
    // deque leaves earlier c_str pointers valid.
    for (const std::string& s : fntSamples) store->sampleNames.push_back(s);
    std::vector<const char*> fntSampleNames;
    for (size_t i = 0; i < fntSamples.size(); ++i) fntSampleNames.push_back(store->sampleNames[i].c_str());
    std::vector<const char*> panelSampleNames;
    for (const std::string& s : panelSamples) {
        store->sampleNames.push_back(s);
        panelSampleNames.push_back(store->sampleNames.back().c_str());
    }
    // Every matrix below also keeps its own reference, so the names and targets survive even when
    // the panel itself is gone.
    keepAlive = store;

    // Stored with samples as rows.
    auto targetMatrix = [&](size_t samples, size_t targets, std::vector<double> data, std::vector<const char*> names,
                            const std::vector<const Target*>& rows) {
        const RowMajorMatrix stored(static_cast<int32_t>(samples), static_cast<int32_t>(targets), std::move(data));
        auto m = std::make_unique<TargetWeightMatrix>(stored.transpose());
        m->sampleNames = std::move(names);
        m->targets = rows;
        m->keepAlive.push_back(keepAlive);
        return m;
    };
    ownedFnt = targetMatrix(fntRows, fntCols, std::move(fntData), fntSampleNames, fntTargets);
    ownedLogNormals = targetMatrix(lnRows, lnCols, std::move(lnData), panelSampleNames, panelTargets);
    // The non-owning pointers that save and writeText use refer to the matrices this panel now
    // owns.
    fntControlMatrix = ownedFnt.get();
    logNormals = ownedLogNormals.get();
    // The row-major file data is converted into the column-major form used in memory.
    logNormalsPinv = std::make_unique<ColumnMajorMatrix>(
        RowMajorMatrix(static_cast<int32_t>(piRows), static_cast<int32_t>(piCols), std::move(piData)));
    // Stored transposed: [e][t] is reducedPon(t, e), which is the column-major
    // layout of the targets x eigen-samples matrix.
    reducedPon = std::make_unique<ColumnMajorMatrix>(static_cast<int32_t>(rpCols), static_cast<int32_t>(rpRows),
                                                     std::move(rpData));
    reducedPonPinv = std::make_unique<ColumnMajorMatrix>(
        RowMajorMatrix(static_cast<int32_t>(rpiRows), static_cast<int32_t>(rpiCols), std::move(rpiData)));
    // piRows was matched to the panel's sample count and piCols to its target count, and
    // reducedPonPinv's rows to reducedPon's eigen-samples.
    numSamples = logNormalsPinv->rows;
    numTargets = logNormalsPinv->cols;
    numEigenSamples = reducedPonPinv->rows;
}

// Gives the same names that writeText creates, built through dumpName in the same way, so
// truncation matches too.
std::vector<std::string> PanelOfNormals::textFiles(const std::string& prefix)
{
    std::vector<std::string> names;
    for (const char* suffix :
         {"_inverse.txt", "_reduced_counts.txt", "_reduced_counts_inverse.txt", "_singular.txt", "_targetVar.txt",
          "_targetFactor.txt", "_logNormTargetList.txt", "_rawTargetList.txt", "_targetList.txt"})
        names.push_back(dumpName(prefix, suffix));
    return names;
}

void PanelOfNormals::writeText(const std::string& prefix) const
{
    // A missing matrix still produces its file, left empty.
    auto matrix = [&](const char* suffix, const Matrix* m) {
        const std::string name = dumpName(prefix, suffix);
        if (m != nullptr)
            m->writeText(name.c_str(), "", {});
        else
            writeLines(name, [](FILE*) {});
    };
    auto values = [&](const char* suffix, const std::vector<double>& v) {
        writeLines(dumpName(prefix, suffix), [&](FILE* f) {
            // %g keeps six significant digits, so these files do not hold the full double values.
            for (double x : v) std::fprintf(f, "%g\n", x);
        });
    };
    auto targets = [&](const char* suffix, const std::vector<const Target*>& list) {
        writeLines(dumpName(prefix, suffix), [&](FILE* f) {
            for (const Target* t : list)
                std::fprintf(f, "%s\t%u\t%u\t%s\n", t->contig, t->start + 1, t->stop, t->name.c_str());
        });
    };
    matrix("_inverse.txt", logNormalsPinv.get());
    matrix("_reduced_counts.txt", reducedPon.get());
    matrix("_reduced_counts_inverse.txt", reducedPonPinv.get());
    values("_singular.txt", singularValues);
    values("_targetVar.txt", targetVariances);
    values("_targetFactor.txt", targetFactors);
    targets("_logNormTargetList.txt", rowTargets(logNormals));
    targets("_rawTargetList.txt", rawTargets);
    targets("_targetList.txt", rowTargets(fntControlMatrix));
}
