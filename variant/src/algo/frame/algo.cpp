#include "algo/frame/algo.h"
#include "algo/frame/help.h"

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "algo/frame/option_set.h"
#include "algo/frame/part_file.h"
#include "base/error.h"
#include "base/output_file.h"
#include "readdata/interval/interval.h"
#include "readdata/read_header.h"
#include "readdata/read_cache.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/bam/bam_handle.h"

const char* const modeName[3] = {"traversal", "sharded traversal", "non-traversal"};

AlgoRegistry& algoRegistry()
{
    static AlgoRegistry registry;
    return registry;
}

void registerAlgo(const char* name, AlgoBuilder* builder) { algoRegistry()[name] = builder; }

Algo::Algo(const AlgoContext& context, int argc, char** argv) : ctx(&context)
{
    if (argc > 0 && argv != nullptr && argv[0] != nullptr) name = argv[0];
    modeMask = 1;
    if (context.mode == MODE_HELP) modeMask |= 1u << 31;
}

Algo::~Algo() = default;

void Algo::checkMode() const
{
    const int m = ctx != nullptr ? ctx->mode : 0;
    if (modeMask & (1u << (unsigned(m) % 32))) return;
    // The driver's mode options ask for what the algo cannot do: an option
    // error, wherever it is found.
    if (m >= 0 && m <= 2)
        throw InvalidArgument(format_error("Algo %s does not support %s mode", name.c_str(), modeName[m]));
    throw InvalidArgument(format_error("Algo %s unknown mode %d", name.c_str(), m));
}

void Algo::init() { checkMode(); }

void Algo::mergeParts(const std::string& output, const std::vector<std::string>& parts)
{
    (void)output;
    (void)parts;
    throw InvalidArgument(named_error(name, "--merge is not supported"));
}

CommandLine Algo::parseCommandLine(const AlgoSpec& spec, int argc, char** argv,
                                   const std::function<void(const OptionSpec&, const char*)>& other)
{
    modeMask = spec.modes;
    CommandLine cl;
    if (helpMode()) {
        modeMask |= 1u << 31;
        printAlgoUsage(stderr, name.c_str(), spec);
        cl.help = true;
        commandLine = cl;
        return cl;
    }
    OptionSet set(spec.options);
    set.setUnknownText(spec.unknownOption);
    const std::vector<std::string> positionals =
        set.apply(name, static_cast<Algo*>(this), argc, argv, [&](const OptionSpec& row, const char* value) {
            if (spec.merge && std::strcmp(row.name, "merge") == 0)
                cl.merge = true;
            else if (other)
                other(row, value);
        });
    // An algo with merge forms of its own sets `merging` from their rows.
    if (merging) cl.merge = true;
    if (!spec.output) {
        // Without an output, restAfterOutput hands every argument over.
        if (spec.required != nullptr && positionals.empty())
            throw InvalidArgument(named_error(name, "missing %s", spec.required));
        if (spec.restAfterOutput)
            cl.rest = positionals;
        else if (!positionals.empty())
            throw InvalidArgument(named_error(name, "unexpected argument %s", positionals[0].c_str()));
    } else {
        // An empty name names no file.
        if (positionals.empty() || positionals[0].empty())
            throw InvalidArgument(named_error(name, "missing output file"));
        if (positionals.size() > 1 && !cl.merge && !spec.restAfterOutput)
            throw InvalidArgument(named_error(name, "extra argument after output"));
        cl.output = positionals[0];
        if (!cl.merge) cl.rest.assign(positionals.begin() + 1, positionals.end());
    }
    if (cl.merge) {
        if (ctx == nullptr || ctx->mode != MODE_NON_TRAVERSAL)
            throw InvalidArgument(named_error(name, "--merge must not have input reference or bam files"));
        if (positionals.size() < 2) throw InvalidArgument(named_error(name, "no partial files for merge"));
        cl.parts.assign(positionals.begin() + 1, positionals.end());
        for (const std::string& p : cl.parts)
            if (sameFile(cl.output, p))
                throw InvalidArgument(named_error(name, "Output file %s is also an input", p.c_str()));
        merging = true;
        modeMask |= 1u << MODE_NON_TRAVERSAL;
    }
    for (const auto& [role, file] : set.files()) {
        if (role == FileRole::Writes)
            outputFiles.push_back(file);
        else
            inputFiles.push_back(file);
    }
    if (!cl.output.empty() && !spec.outputPrefix) outputFiles.push_back(cl.output);
    inputFiles.insert(inputFiles.end(), cl.parts.begin(), cl.parts.end());
    cl.given = set.given();
    commandLine = cl;
    if (!cl.merge && ctx != nullptr && !(spec.onlyTraversing && ctx->mode == MODE_NON_TRAVERSAL)) {
        if (!spec.needsCheckedByAlgo) requireInputs(*ctx, name, spec.needs);
        set.requireGiven(name, static_cast<Algo*>(this));
    }
    return cl;
}

void Algo::declareOutput(const std::string& path, bool evenIfDeclared)
{
    if (!path.empty() &&
        (evenIfDeclared || std::find(outputFiles.begin(), outputFiles.end(), path) == outputFiles.end()))
        outputFiles.push_back(path);
}

std::string Algo::algoCommandLine(int argc, char** argv) const
{
    return algoCommandLine(ctx != nullptr ? ctx->commandLine : std::string(), argc, argv);
}

std::string Algo::algoCommandLine(const std::string& driverPart, int argc, char** argv,
                                  const std::function<std::string(int, const char*)>& each)
{
    std::string line = driverPart + " --algo";
    for (int i = 0; i < argc; ++i) {
        line += ' ';
        line += each ? each(i, argv[i]) : std::string(argv[i]);
    }
    return line;
}

std::string usageHead(const AlgoSpec& spec)
{
    if (spec.synopsis == nullptr) return "";
    const uint8_t shown = spec.needs | spec.takes;
    std::string head = "Usage for %s:\n  driver";
    if ((shown & INPUT_READS) != 0) head += " -i input.bam";
    if ((shown & INPUT_REFERENCE) != 0) head += " -r reference.fasta";
    head += " [driver_options] \\\n         --algo %s ";
    head += spec.synopsis;
    head += "\n\n";
    return head;
}

// The usage text before a form feed ('\f') is printed before the option
// list, the text after it below the list; "%s" is the algo's name, "%%" a
// percent sign.
void printAlgoUsage(FILE* out, const char* name, const AlgoSpec& spec)
{
    std::string usage;
    const std::string text = usageHead(spec) + (spec.usage != nullptr ? spec.usage : "");
    for (const char* c = text.c_str(); *c != '\0'; ++c) {
        if (c[0] == '%' && (c[1] == 's' || c[1] == '%')) {
            usage += c[1] == 's' ? name : "%";
            ++c;
        } else {
            usage += *c;
        }
    }
    const size_t feed = usage.find('\f');
    std::fputs(usage.substr(0, feed).c_str(), out);
    OptionSet(spec.options).print(out, "Options for %s:\n", name);
    if (feed != std::string::npos) std::fputs(usage.c_str() + feed + 1, out);
}

void AlgoBuilder::printUsage(const char* name)
{
    if (const AlgoSpec* s = spec()) {
        printAlgoUsage(stderr, name, *s);
        // A usage that names its README section already keeps its own line.
        if (s->usage == nullptr || std::strstr(s->usage, "All options: README.md") == nullptr)
            printReadmePointer(stderr, name);
        return;
    }
    AlgoContext ctx;
    ctx.mode = MODE_HELP;
    char* args[2] = {const_cast<char*>(name), nullptr};
    delete create(&ctx, 1, args);
    printReadmePointer(stderr, name);
}

void Algo::destroyEngine(std::unique_ptr<Engine> engine, int index)
{
    (void)engine;
    (void)index;
}

void throwResultTypeError() { throw std::logic_error("an algo was handed a result of another algo's type"); }

namespace {

std::mutex tempNamesMutex;
std::atomic<bool> runFailing{false};

// Never destroyed: failing threads may still reach it during exit.
std::vector<std::string>& tempNames()
{
    static auto* names = new std::vector<std::string>();
    return *names;
}

[[noreturn]] void waitForExit()
{
    for (;;) ::pause();
}

// created: the file exists already (made unique by mkstemps); named: a
// signal that ends the run removes it already.
void rememberTemporaryFile(const std::string& name, bool created, bool named)
{
    // Once the run is failing no new file is started: it could outlive the
    // clean-up.
    if (runFailing.load(std::memory_order_acquire)) {
        if (created) ::unlink(name.c_str());
        waitForExit();
    }
    // A signal that ends the run removes it too.
    if (!named) removeOnSignal(name);
    std::lock_guard<std::mutex> lock(tempNamesMutex);
    tempNames().push_back(name);
}

} // namespace

void registerTemporaryFile(const std::string& path) { rememberTemporaryFile(path, true, false); }

void removeTemporaryFiles()
{
    std::unique_lock<std::mutex> lock(tempNamesMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (const std::string& name : tempNames()) {
        ::unlink(name.c_str());
        // Index files written beside a piece file.
        for (const char* ext : {".bai", ".tbi", ".idx"}) ::unlink((name + ext).c_str());
    }
}

void exitAfterFailure(const char* message, int status)
{
    if (runFailing.exchange(true, std::memory_order_acq_rel)) waitForExit();
    // A failure that follows an input fault is that input's: the fault is
    // the one line told.
    const std::string fault = firstInputFault();
    std::fprintf(stderr, "%s\n", fault.empty() ? message : fault.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    removeTemporaryFiles();
    discardOutputs();
    // A worker may still open a file named before the failure, or write an
    // index beside one: the other threads are stopped and the run's files
    // removed again.
    if (!stopThreadsAndRemoveRunFiles()) waitForExit();
    std::quick_exit(status);
}

std::string Algo::tempfile(const std::string& dir, const std::string& path, int slen)
{
    if (dir.empty()) return path;
    const size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (slen < 0 || base.size() <= size_t(slen))
        throw RuntimeError(format_error("Cannot name a temporary file after \"%s\" in %s: the name is too short",
                                        path.c_str(), dir.c_str()));
    std::string name = dir + "/" + base;
    name.insert(name.size() - size_t(slen), "_XXXXXX");
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // Named for removal on a signal as it is made.
    const int fd = makeFileRemovedOnSignal(buf.data(), slen);
    if (fd < 0) {
        const int err = errno;
        throw RuntimeError(
            format_error("Failed to create a temporary file in %s: %s", dir.c_str(), std::strerror(err)));
    }
    ::close(fd);
    std::string made(buf.data());
    rememberTemporaryFile(made, true, true);
    return made;
}

ReadWindow Algo::Engine::prepare() { return {ctx->piece.start, ctx->piece.end}; }

std::string Algo::Engine::tempfile(const std::string& path, int slen) const
{
    if (slen < 0 || path.size() <= size_t(slen))
        throw RuntimeError(
            format_error("Cannot name a temporary file after \"%s\": the name is too short", path.c_str()));
    std::string name = path;
    name.insert(name.size() - size_t(slen), "_" + std::to_string(ctx->piece.seq));
    if (!ctx->tempDir.empty()) return Algo::tempfile(ctx->tempDir, name, slen);
    // Without a temporary directory the piece file goes beside the output
    // (in the working directory for a remote output), its name made unique
    // all the same: a file of the user's that has the piece's name is never
    // written over or removed.
    const size_t slash = name.rfind('/');
    const std::string dir = isRemotePath(path) || slash == std::string::npos ? "."
                            : slash == 0                                     ? "/"
                                                                             : name.substr(0, slash);
    return Algo::tempfile(dir, name, slen);
}

PieceFile Algo::Engine::openPiece(const std::string& output) const
{
    return PieceFile(algo != nullptr ? algo->name : std::string(), piecePath(output));
}

void requireInputs(const AlgoContext& ctx, const std::string& algo, uint8_t needs)
{
    const bool noReference = (needs & INPUT_REFERENCE) != 0 && ctx.reference == nullptr;
    const bool noReads = (needs & INPUT_READS) != 0 && ctx.readCache == nullptr;
    if (noReference && noReads) throw InvalidArgument(named_error(algo, "Missing reference and bam input"));
    if (noReference) throw InvalidArgument(named_error(algo, "Missing reference"));
    if (noReads) throw InvalidArgument(named_error(algo, "Missing bam input"));
}

bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    if (a.empty() || b.empty() || stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// Indexes and other files written beside an output.
const char* const kBesideOutput[] = {"", ".tbi", ".idx", ".bai", ".crai", ".csi"};
// The endings of the index files the readers look for beside an input.
const char* const kIndexEndings[] = {".bai", ".crai", ".csi", ".tbi", ".idx", ".fai", ".gzi"};

// The path with its directory resolved (the file itself need not exist);
// "" when the directory cannot be resolved.
std::string resolvedPath(const std::string& p)
{
    const size_t slash = p.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string out = real;
    std::free(real);
    return out + "/" + (slash == std::string::npos ? p : p.substr(slash + 1));
}

// The output is the input, or will be once written (it does not exist yet).
bool namesInput(const std::string& output, const std::string& input)
{
    struct stat so, si;
    const bool outExists = ::stat(output.c_str(), &so) == 0;
    if (::stat(input.c_str(), &si) == 0 && outExists) return so.st_dev == si.st_dev && so.st_ino == si.st_ino;
    if (outExists) return false;
    const std::string a = resolvedPath(output), b = resolvedPath(input);
    return !a.empty() && a == b;
}

// The index files of an input that exist: the input's name with an index
// ending added, and for reads and references (x.bai, x.crai, x.fai) its
// last ending replaced.
void addIndexesOf(const std::string& input, std::vector<std::string>& into)
{
    const size_t slash = input.rfind('/'), dot = input.rfind('.');
    const bool hasEnding = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    std::vector<std::string> names;
    for (const char* ext : kIndexEndings) names.push_back(input + ext);
    if (hasEnding)
        for (const char* ext : {".bai", ".crai", ".fai"}) names.push_back(input.substr(0, dot) + ext);
    for (const std::string& n : names) {
        struct stat st;
        if (::stat(n.c_str(), &st) == 0 && S_ISREG(st.st_mode)) into.push_back(n);
    }
}

} // namespace

void refuseOutputsOverInputs(const AlgoContext& ctx, const std::vector<Algo*>& algos,
                             const std::vector<std::string>& others)
{
    std::vector<std::string> named = others;
    if (ctx.readCache != nullptr && ctx.readCache->header != nullptr)
        for (const BAMHandle* h : ctx.readCache->header->inputs)
            if (h != nullptr) named.push_back(h->path);
    if (ctx.reference != nullptr) named.push_back(ctx.reference->getPath());
    for (const Algo* a : algos) named.insert(named.end(), a->inputFiles.begin(), a->inputFiles.end());
    // The local inputs with the index files the readers use beside them: an
    // output over an index would leave its input unreadable.
    std::vector<std::string> inputs;
    for (const std::string& in : named) {
        if (in.empty() || in == "-" || isRemotePath(in)) continue;
        inputs.push_back(in);
        addIndexesOf(in, inputs);
    }
    // Every output with its algo, in command-line order.
    std::vector<std::pair<const Algo*, const std::string*>> outputs;
    for (const Algo* a : algos)
        for (const std::string& out : a->outputs())
            if (!out.empty() && out != "-" && !isRemotePath(out)) outputs.emplace_back(a, &out);
    for (const auto& [a, out] : outputs)
        for (const char* ext : kBesideOutput)
            for (const std::string& in : inputs) {
                if (namesInput(*out + ext, in))
                    throw InvalidArgument(
                        named_error(a->name, "Output file %s is also an input: %s", (*out + ext).c_str(), in.c_str()));
            }
    // Two outputs (or an output and an index written beside another) of
    // one file: the later one would replace the earlier.  A device or pipe
    // named twice is left alone (both stream to it).
    for (size_t i = 0; i < outputs.size(); ++i)
        for (const char* ext : kBesideOutput)
            for (size_t j = *ext == '\0' ? i + 1 : 0; j < outputs.size(); ++j) {
                if (j == i) continue;
                const std::string first = *outputs[i].second + ext, &second = *outputs[j].second;
                struct stat st;
                if (::stat(second.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) continue;
                if (first == second || namesInput(first, second))
                    throw InvalidArgument(named_error(outputs[std::max(i, j)].first->name,
                                                      "Output file %s is also the output %s", first.c_str(),
                                                      second.c_str()));
            }
}

uint32_t stepLowerBound(const Piece& piece, uint32_t from)
{
    if (piece.interval == nullptr || from != piece.interval->start) return from;
    if (piece.region > 0) {
        const Interval* prev = piece.interval - 1;
        if (prev->contig == piece.interval->contig || (prev->contig != nullptr && piece.interval->contig != nullptr &&
                                                       std::strcmp(prev->contig, piece.interval->contig) == 0))
            return prev->end;
    }
    return 0;
}
