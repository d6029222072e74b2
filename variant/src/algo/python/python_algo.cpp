#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "algo/python/python_algo.h"

#include <getopt.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "algo/frame/option_set.h"
#include "algo/python/python_module.h"
#include "base/error.h"
#include "base/named_warning.h"
#include "base/timer.h"

namespace {

// The embedded interpreter: started once, by the first Python algo of the
// process, and finalised at exit when no sub-interpreter is left.
std::mutex startMutex;
PyThreadState* mainThreadState = nullptr;
PyInterpreterState* mainInterpreter = nullptr;
std::atomic<int> liveInterpreters{0};

void startInterpreter()
{
    std::lock_guard<std::mutex> lock(startMutex);
    if (mainThreadState != nullptr) return;
    ravelith_py::registerModule();
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0; // the driver keeps its own handlers
    config.parse_argv = 0;
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status))
        throw RuntimeError(format_error("Failed to start the Python interpreter: %s",
                                        status.err_msg != nullptr ? status.err_msg : "unknown error"));
    mainThreadState = PyThreadState_Get();
    mainInterpreter = PyThreadState_GetInterpreter(mainThreadState);
    PyEval_SaveThread();
}

// Gives up the lock when no thread state is current (after a sub-interpreter
// ended): through a short-lived thread state of the main interpreter.
void releaseLockWithoutState()
{
    PyThreadState* tmp = PyThreadState_New(mainInterpreter);
    PyThreadState_Swap(tmp);
    PyThreadState_Clear(tmp);
    PyThreadState_DeleteCurrent();
}

// Holds the lock with a thread state and marks the owner whose objects may
// be used, for the length of one callback.
class CallScope {
public:
    CallScope(PyThreadState* ts, const void* owner) : previous(ravelith_py::currentOwner())
    {
        PyEval_RestoreThread(ts);
        ravelith_py::setCurrentOwner(owner);
        ravelith_py::takeFrameworkError();
    }
    ~CallScope()
    {
        ravelith_py::setCurrentOwner(previous);
        PyEval_SaveThread();
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

private:
    const void* previous;
};

void flushStreams()
{
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* f = PySys_GetObject(name); // borrowed
        if (f == nullptr || f == Py_None) continue;
        PyObject* r = PyObject_CallMethod(f, "flush", nullptr);
        if (r == nullptr)
            PyErr_Clear();
        else
            Py_DECREF(r);
    }
}

// Gives the current interpreter a sys.stderr on descriptor 2 when it has
// none.  The interpreter wraps the C library's stderr, which the driver
// replaces by a stream without a descriptor, so it found no standard error
// and left sys.stderr None.  Writes go straight through, as the driver's own
// messages do, so both keep their order.
void openStandardError()
{
    PyObject* current = PySys_GetObject("stderr"); // borrowed
    if (current != nullptr && current != Py_None) return;
    static const char code[] = "import io, sys\n"
                               "_raw = io.FileIO(2, 'w', closefd=False)\n"
                               "_raw.name = '<stderr>'\n"
                               "sys.stderr = sys.__stderr__ = io.TextIOWrapper(\n"
                               "    _raw, encoding=getattr(sys.stdout, 'encoding', None) or 'utf-8',\n"
                               "    errors='backslashreplace', line_buffering=True, write_through=True)\n";
    PyObject* globals = PyDict_New();
    PyObject* builtins = PyEval_GetBuiltins(); // borrowed
    PyObject* r = nullptr;
    if (globals != nullptr && builtins != nullptr && PyDict_SetItemString(globals, "__builtins__", builtins) == 0)
        r = PyRun_String(code, Py_file_input, globals, globals);
    if (r == nullptr) PyErr_Clear(); // left as it was: no standard error
    Py_XDECREF(r);
    Py_XDECREF(globals);
}

// The pending Python error as text to print (clearing it): the traceback,
// or for SystemExit one line (printing it the interpreter's way would end
// the whole process).  The traceback is printed into a string: printed
// through sys.stderr it gives up the lock at every write, and what engines
// failing together wrote came out interleaved.
std::string pythonErrorText(const std::string& algoName, const std::string& script)
{
    if (!PyErr_Occurred()) return "";
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        std::string code;
        if (value != nullptr) {
            PyObject* c = PyObject_GetAttrString(value, "code");
            if (c != nullptr && c != Py_None) {
                PyObject* s = PyObject_Repr(c);
                const char* u = s != nullptr ? PyUnicode_AsUTF8(s) : nullptr;
                if (u != nullptr) code = u;
                Py_XDECREF(s);
            }
            Py_XDECREF(c);
            PyErr_Clear();
        }
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        return algoName + ": the script " + script + " called sys.exit(" + code + "), which cannot end the run\n";
    }
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    std::string text;
    PyObject* io = PyImport_ImportModule("io");
    PyObject* buffer = io != nullptr ? PyObject_CallMethod(io, "StringIO", nullptr) : nullptr;
    PyObject* saved = PySys_GetObject("stderr"); // borrowed
    Py_XINCREF(saved);
    if (buffer != nullptr && PySys_SetObject("stderr", buffer) == 0) {
        PyErr_Restore(type, value, tb);
        type = value = tb = nullptr;
        PyErr_PrintEx(0);
        PySys_SetObject("stderr", saved != nullptr ? saved : Py_None);
        PyObject* got = PyObject_CallMethod(buffer, "getvalue", nullptr);
        const char* utf8 = got != nullptr ? PyUnicode_AsUTF8(got) : nullptr;
        if (utf8 != nullptr) text = utf8;
        Py_XDECREF(got);
    }
    PyErr_Clear();
    Py_XDECREF(saved);
    Py_XDECREF(buffer);
    Py_XDECREF(io);
    if (type != nullptr) {
        // No string buffer: the interpreter prints the error its own way.
        PyErr_Restore(type, value, tb);
        PyErr_PrintEx(0);
        return "";
    }
    return text;
}

void printPythonError(const std::string& algoName, const std::string& script)
{
    const std::string text = pythonErrorText(algoName, script);
    flushStreams();
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Failures of script callbacks, for all Python algos of the process.  The
// engines of several workers may fail at about the same time; the run
// reports one failure only: the first in genome order among those of the
// pieces in work when the first one came, then the execution error line
// last.  Everything here runs without the interpreter lock, so that the
// engines still working on earlier pieces can finish or fail.
class FailureReport {
public:
    static FailureReport& get()
    {
        static FailureReport* report = new FailureReport(); // threads park in it until exit
        return *report;
    }

    // Before an engine callback for the piece of key (startsPiece: its
    // first one).  Parks the thread for good when the failure of an earlier
    // or the same piece is being reported.
    void enter(const void* worker, uint64_t key, bool startsPiece)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (failing && key >= bestKey) {
            busy.erase(worker);
            changed.notify_all();
            park(lock);
        }
        if (startsPiece) {
            auto& b = busy[worker];
            ++b.first;
            b.second = key;
        }
    }

    // After an engine's last callback of a piece.
    void leave(const void* worker)
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = busy.find(worker);
        if (it != busy.end() && --it->second.first <= 0) busy.erase(it);
        changed.notify_all();
    }

    // An engine failed on the piece of key (0: no piece) with report text.
    // The thread of the first failure waits for the workers still in
    // earlier pieces, prints the earliest report and returns (its caller
    // ends the run); the others park.
    void engineFailed(const void* worker, uint64_t key, const std::string& text)
    {
        std::unique_lock<std::mutex> lock(mutex);
        busy.erase(worker);
        const bool reporter = !failing;
        if (reporter || key < bestKey) {
            bestKey = key;
            bestText = text;
        }
        failing = true;
        changed.notify_all();
        if (!reporter) park(lock);
        changed.wait(lock, [this] {
            for (const auto& b : busy)
                if (b.second.second < bestKey) return false;
            return true;
        });
        write(bestText);
    }

    // An algo-level callback failed: its report is printed at once, unless
    // an engine failure is being reported (the thread parks then).
    void algoFailed(const std::string& text)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (failing) park(lock);
        failing = true;
        bestKey = 0;
        write(text);
    }

private:
    [[noreturn]] static void park(std::unique_lock<std::mutex>& lock)
    {
        lock.unlock();
        for (;;) ::pause();
    }

    static void write(const std::string& text)
    {
        std::fflush(stdout);
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }

    std::mutex mutex;
    std::condition_variable changed;
    bool failing = false;
    uint64_t bestKey = 0;
    std::string bestText;
    // Workers with Python engines in a piece: (engines in it, piece key).
    std::map<const void*, std::pair<int, uint64_t>> busy;
};

// Orders pieces in the genome: by region (the traversal's order), then start.
uint64_t pieceKey(const Piece& piece) { return (uint64_t(uint32_t(piece.region + 1)) << 32) | piece.start; }

std::string dirName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

// The script interface, printed with the usage.
const char* const kScriptHelp = "\n"
                                "The script defines a class (default Algo), called once with a Context and\n"
                                "the further arguments as str, and an engine class:\n"
                                "\n"
                                "  class Algo:\n"
                                "      def __init__(self, ctx, *args)  # ctx: ravelith.Context of the run\n"
                                "      def open(self)                  # before the traversal\n"
                                "      def engine(self, ctx)           # once per worker; returns an engine\n"
                                "      def accumulate(self, value)     # per piece in genome order: stop()'s value\n"
                                "      def close(self)                 # after the traversal\n"
                                "      def run(self)                   # instead of a traversal, with --passthru\n"
                                "\n"
                                "  class Engine:\n"
                                "      def start(self)                 # at the start of every piece\n"
                                "      def step(self, begin, end)      # every step [begin, end) of the piece\n"
                                "      def stop(self)                  # at its end; any value, None included\n"
                                "\n"
                                "Positions are 0-based and half-open: --interval chrA:1000-1200 gives\n"
                                "step(999, 1200); ctx.fragment is the piece (contig, start, end).\n"
                                "\n"
                                "ravelith.Context (engine form; the algo's Context takes the contig first):\n"
                                "  fetch_ref(start, end)          upper-case bases as str\n"
                                "  fetch_reads(start, end, mask=0x704)\n"
                                "                                 list of ravelith.Read overlapping [start, end),\n"
                                "                                 leaving out reads whose flags meet mask (default:\n"
                                "                                 unmapped, secondary, QC-failed, duplicate; 0: all);\n"
                                "                                 valid until the step returns\n"
                                "  coverage(start, end, reads)    tuple of depths (aligned bases) over [start, end)\n"
                                "  advance(pos)                   keep reads from pos on for the next step\n"
                                "  tempfile(name), extension, fragment, contig, mode, read_groups\n"
                                "ravelith.Read: name, group, bases, quals (bytearray), flags, cigar,\n"
                                "  cigar_blocks, chr, start, end, mate_chr, mate_start, insert_size,\n"
                                "  map_qual, aux([tag]).  help(ravelith.Context) inside a script says more.\n"
                                "\n"
                                "All script code of one Python algo runs under one interpreter lock: -t N\n"
                                "speeds up reading and decoding, not the script's own work.\n"
                                "\n"
                                "Example, the mean depth of every piece:\n"
                                "\n"
                                "  class Engine:\n"
                                "      def __init__(self, ctx): self.ctx = ctx\n"
                                "      def start(self): self.sum = 0\n"
                                "      def step(self, begin, end):\n"
                                "          reads = self.ctx.fetch_reads(begin, end)\n"
                                "          self.sum += sum(self.ctx.coverage(begin, end, reads))\n"
                                "      def stop(self):\n"
                                "          contig, start, end = self.ctx.fragment\n"
                                "          return (contig, start, end, self.sum / max(1, end - start))\n"
                                "\n"
                                "  class Algo:\n"
                                "      def __init__(self, ctx): pass\n"
                                "      def open(self): pass\n"
                                "      def engine(self, ctx): return Engine(ctx)\n"
                                "      def accumulate(self, value): print(\"%s:%d-%d\\t%.2f\" % value)\n"
                                "      def close(self): pass\n";

// ---------------------------------------------------------------------------
// Registration; the builder ends the interpreter at exit.

class PythonAlgoBuilder : public TemplateAlgoBuilder<PythonAlgo> {
public:
    PythonAlgoBuilder() : TemplateAlgoBuilder<PythonAlgo>("Python", "") {}
    ~PythonAlgoBuilder() override
    {
        // Sub-interpreters still alive (a run that stopped early) keep the
        // interpreter: finalising under them is not safe.
        if (mainThreadState == nullptr || liveInterpreters.load() != 0) return;
        PyEval_RestoreThread(mainThreadState);
        Py_FinalizeEx();
        mainThreadState = nullptr;
    }
};

static PythonAlgoBuilder pythonAlgoBuilder;

// ---------------------------------------------------------------------------
// The algo

const AlgoSpec& PythonAlgo::spec()
{
    // No options: the script path, the class name and the class's own
    // arguments follow the algo name.
    static const std::string usage = [] {
        std::string u = "\f";
        for (const char* c = kScriptHelp; *c != '\0'; ++c) u += *c == '%' ? std::string("%%") : std::string(1, *c);
        return u;
    }();
    static const AlgoSpec s{.usage = usage.c_str(),
                            .modes = 7,
                            .output = false,
                            .restAfterOutput = true,
                            .required = "script file",
                            .takes = INPUT_REFERENCE,
                            .synopsis = "script.py [class [args]]",
                            .readme = "Python"};
    return s;
}

PythonAlgo::PythonAlgo(const AlgoContext& context, int argc, char** argv) : Algo(context, argc, argv)
{
    const CommandLine cl = parseCommandLine(spec(), argc, argv);
    if (cl.help) return;
    scriptPath = cl.rest[0];
    className = cl.rest.size() > 1 ? cl.rest[1] : "Algo";
    const std::vector<std::string> classArgs(cl.rest.begin() + std::min<size_t>(cl.rest.size(), 2), cl.rest.end());

    startInterpreter();
    creator = std::this_thread::get_id();

    // Take the lock with a passing thread state of the main interpreter, then
    // make the sub-interpreter, whose thread state becomes current.
    PyThreadState* passing = PyThreadState_New(mainInterpreter);
    PyEval_RestoreThread(passing);
    PyThreadState_Swap(nullptr);
    threadState = Py_NewInterpreter();
    bool ok = false;
    if (threadState != nullptr) {
        ++liveInterpreters;
        openStandardError();
        ravelith_py::setCurrentOwner(this);
        ok = loadScript(classArgs);
        ravelith_py::setCurrentOwner(nullptr);
        flushStreams();
    } else {
        print_named_warning(name, "Failed to create a Python interpreter");
    }
    if (!ok && threadState != nullptr) {
        // The script failed: end its interpreter now, the algo is not made.
        if (contextObject != nullptr) ravelith_py::detachContext(contextObject);
        Py_CLEAR(algoObject);
        Py_CLEAR(contextObject);
        Py_CLEAR(moduleObject);
        Py_EndInterpreter(threadState);
        threadState = nullptr;
        --liveInterpreters;
    }
    PyThreadState_Swap(passing);
    PyThreadState_Clear(passing);
    PyThreadState_DeleteCurrent();
    if (!ok) throw RuntimeError(named_error(name, "Error loading script file"));
}

bool PythonAlgo::loadScript(const std::vector<std::string>& classArgs)
{
    moduleObject = PyImport_ImportModule("ravelith");
    if (moduleObject == nullptr) {
        printPythonError(name, scriptPath);
        return false;
    }
    FILE* fp = std::fopen(scriptPath.c_str(), "rb");
    // A directory opens, reads as nothing and would run as an empty script.
    struct stat st;
    if (fp != nullptr && fstat(fileno(fp), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(fp);
        fp = nullptr;
        errno = EISDIR;
    }
    if (fp == nullptr) {
        print_named_warning(name, "Failed to open script file %s, %s", scriptPath.c_str(), std::strerror(errno));
        return false;
    }
    PyObject* mainModule = PyImport_AddModule("__main__"); // borrowed
    if (mainModule == nullptr) {
        std::fclose(fp);
        printPythonError(name, scriptPath);
        return false;
    }
    PyObject* globals = PyModule_GetDict(mainModule); // borrowed

    // What the interpreter sets for a script it runs: __file__, sys.argv and
    // the script's directory first on sys.path.
    bool ok = true;
    {
        PyObject* file = PyUnicode_DecodeFSDefault(scriptPath.c_str());
        ok = file != nullptr && PyDict_SetItemString(globals, "__file__", file) == 0;
        Py_XDECREF(file);
        PyObject* argvList = ok ? PyList_New(0) : nullptr;
        ok = argvList != nullptr;
        std::vector<std::string> items{scriptPath};
        if (className != "Algo" || !classArgs.empty()) items.push_back(className);
        items.insert(items.end(), classArgs.begin(), classArgs.end());
        for (size_t i = 0; ok && i < items.size(); ++i) {
            PyObject* s = PyUnicode_DecodeFSDefault(items[i].c_str());
            ok = s != nullptr && PyList_Append(argvList, s) == 0;
            Py_XDECREF(s);
        }
        ok = ok && PySys_SetObject("argv", argvList) == 0;
        Py_XDECREF(argvList);
        PyObject* path = PySys_GetObject("path"); // borrowed
        PyObject* dir = ok ? PyUnicode_DecodeFSDefault(dirName(scriptPath).c_str()) : nullptr;
        ok = ok && dir != nullptr && path != nullptr && PyList_Check(path) && PyList_Insert(path, 0, dir) == 0;
        Py_XDECREF(dir);
    }
    if (!ok) {
        std::fclose(fp);
        printPythonError(name, scriptPath);
        return false;
    }

    // Run the script (the file is closed by the call).  A SystemExit raised
    // here is caught and reported, never allowed to end the process.
    PyObject* r = PyRun_FileExFlags(fp, scriptPath.c_str(), Py_file_input, globals, globals, 1, nullptr);
    if (r == nullptr) {
        printPythonError(name, scriptPath);
        return false;
    }
    Py_DECREF(r);

    PyObject* cls = PyObject_GetAttrString(mainModule, className.c_str());
    if (cls == nullptr) {
        printPythonError(name, scriptPath);
        return false;
    }
    if (!PyCallable_Check(cls)) {
        print_named_warning(name, "%s is not callable", className.c_str());
        Py_DECREF(cls);
        return false;
    }
    contextObject = ravelith_py::makeContext(moduleObject, ctx, nullptr, this);
    PyObject* args = contextObject != nullptr ? PyTuple_New(Py_ssize_t(classArgs.size() + 1)) : nullptr;
    ok = args != nullptr;
    if (ok) {
        Py_INCREF(contextObject);
        PyTuple_SET_ITEM(args, 0, contextObject);
        for (size_t i = 0; ok && i < classArgs.size(); ++i) {
            PyObject* s = PyUnicode_DecodeFSDefault(classArgs[i].c_str());
            ok = s != nullptr;
            if (ok) PyTuple_SET_ITEM(args, Py_ssize_t(i + 1), s);
        }
    }
    if (ok) algoObject = PyObject_CallObject(cls, args);
    Py_XDECREF(args);
    Py_DECREF(cls);
    const std::string frameworkError = ravelith_py::takeFrameworkError();
    if (algoObject == nullptr || !frameworkError.empty()) {
        printPythonError(name, scriptPath);
        if (!frameworkError.empty()) print_named_warning(name, "%s", frameworkError.c_str());
        return false;
    }
    if (contextObject != nullptr) ravelith_py::dropBatches(contextObject);

    modeMask &= ~7u;
    if (PyObject_HasAttrString(algoObject, "engine")) modeMask |= 3;
    if (PyObject_HasAttrString(algoObject, "run")) modeMask |= 4;
    return true;
}

PythonAlgo::~PythonAlgo()
{
    if (threadState == nullptr) return;
    PyEval_RestoreThread(threadState);
    {
        std::lock_guard<std::mutex> lock(statesMutex);
        for (auto& s : otherStates) {
            PyThreadState_Clear(s.second);
            PyThreadState_Delete(s.second);
        }
        otherStates.clear();
    }
    if (contextObject != nullptr) ravelith_py::detachContext(contextObject);
    Py_CLEAR(algoObject);
    Py_CLEAR(contextObject);
    Py_CLEAR(moduleObject);
    flushStreams();
    Py_EndInterpreter(threadState);
    threadState = nullptr;
    --liveInterpreters;
    releaseLockWithoutState();
}

PyThreadState* PythonAlgo::algoThreadState()
{
    const std::thread::id self = std::this_thread::get_id();
    if (self == creator) return threadState;
    std::lock_guard<std::mutex> lock(statesMutex);
    for (auto& s : otherStates)
        if (s.first == self) return s.second;
    PyThreadState* ts = PyThreadState_New(PyThreadState_GetInterpreter(threadState));
    otherStates.emplace_back(self, ts);
    return ts;
}

std::string PythonAlgo::failureText(const std::string& frameworkError)
{
    std::string text = pythonErrorText(name, scriptPath);
    if (!frameworkError.empty()) text += name + ": " + frameworkError + "\n";
    flushStreams();
    return text;
}

void PythonAlgo::failAlgo(const std::string& text)
{
    FailureReport::get().algoFailed(text);
    throw RuntimeError(named_error(name, "python execution error"));
}

PyObject* PythonAlgo::callMethod(PyObject* obj, const char* method, PyObject* args)
{
    PyObject* fn = PyObject_GetAttrString(obj, method);
    if (fn == nullptr) return nullptr;
    PyObject* r = PyObject_CallObject(fn, args);
    Py_DECREF(fn);
    return r;
}

void PythonAlgo::callAlgo(const char* method, const char* timer, PyObject* arg)
{
    std::optional<std::string> failure;
    {
        CallScope scope(algoThreadState(), this);
        Timer::Stage stage(Timer::get(timer));
        PyObject* args = arg != nullptr ? PyTuple_Pack(1, arg) : nullptr;
        PyObject* r = arg == nullptr || args != nullptr ? callMethod(algoObject, method, args) : nullptr;
        Py_XDECREF(args);
        const std::string frameworkError = ravelith_py::takeFrameworkError();
        ravelith_py::dropBatches(contextObject);
        if (r == nullptr || !frameworkError.empty()) failure = failureText(frameworkError);
        Py_XDECREF(r);
    }
    // Reported without the lock: engines still at work may need it.
    if (failure) failAlgo(*failure);
}

void PythonAlgo::init()
{
    const int m = ctx->mode;
    if (m < 0 || m > 30 || (modeMask & (1u << m)) == 0) {
        if (m >= 0 && m <= 2)
            throw RuntimeError(format_error("%s does not support %s mode, %s.%s() method is not defined",
                                            className.c_str(), modeName[m], className.c_str(),
                                            m == MODE_NON_TRAVERSAL ? "run" : "engine"));
        throw RuntimeError(format_error("%s unknown mode %d", className.c_str(), m));
    }
    Algo::init();
    callAlgo("open", "algo.open");
}

void PythonAlgo::finish()
{
    if (ctx->mode == MODE_NON_TRAVERSAL) callAlgo("run", "algo.run");
    callAlgo("close", "algo.close");
}

void PythonAlgo::output(const Piece& piece, std::unique_ptr<Algo::Result> result)
{
    (void)piece;
    auto r = resultAs<Result>(std::move(result));
    std::optional<std::string> failure;
    {
        CallScope scope(algoThreadState(), this);
        static Timer* timer = Timer::get("algo.accumulate");
        Timer::Stage stage(timer);
        PyObject* args = PyTuple_Pack(1, r->value != nullptr ? r->value : Py_None);
        PyObject* ret = args != nullptr ? callMethod(algoObject, "accumulate", args) : nullptr;
        Py_XDECREF(args);
        Py_CLEAR(r->value); // released with the lock held
        const std::string frameworkError = ravelith_py::takeFrameworkError();
        ravelith_py::dropBatches(contextObject);
        if (ret == nullptr || !frameworkError.empty()) failure = failureText(frameworkError);
        Py_XDECREF(ret);
    }
    if (failure) failAlgo(*failure);
}

std::unique_ptr<Algo::Engine> PythonAlgo::createEngine(const AlgoContext& context, int index)
{
    (void)index;
    return std::make_unique<Engine>(context, this);
}

PythonAlgo::Result::~Result()
{
    if (value == nullptr) return;
    CallScope scope(algo->algoThreadState(), algo);
    Py_CLEAR(value);
}

// ---------------------------------------------------------------------------
// The engine

PythonAlgo::Engine::Engine(const AlgoContext& context, PythonAlgo* algo) : Algo::Engine(context, algo), owner(algo)
{
    threadState = PyThreadState_New(PyThreadState_GetInterpreter(algo->threadState));
    std::optional<std::string> failure;
    {
        CallScope scope(threadState, this);
        contextObject = ravelith_py::makeContext(algo->moduleObject, &context, algo->contextObject, this);
        if (contextObject != nullptr) {
            PyObject* args = PyTuple_Pack(1, contextObject);
            if (args != nullptr) engineObject = owner->callMethod(algo->algoObject, "engine", args);
            Py_XDECREF(args);
            ravelith_py::dropBatches(contextObject);
        }
        const std::string frameworkError = ravelith_py::takeFrameworkError();
        if (engineObject == nullptr || !frameworkError.empty())
            failure = owner->failureText(frameworkError);
        else
            failure = checkEngineObject();
        if (failure) {
            Py_CLEAR(engineObject);
            if (contextObject != nullptr) ravelith_py::detachContext(contextObject);
            Py_CLEAR(contextObject);
        }
    }
    if (failure) {
        PyEval_RestoreThread(threadState);
        PyThreadState_Clear(threadState);
        PyThreadState_DeleteCurrent();
        threadState = nullptr;
        failed(*failure, 0);
    }
}

std::optional<std::string> PythonAlgo::Engine::checkEngineObject()
{
    std::string problem;
    for (const char* method : {"start", "step", "stop"}) {
        PyObject* a = PyObject_GetAttrString(engineObject, method);
        if (a == nullptr) {
            PyErr_Clear();
            problem = std::string("it has no ") + method + "() method";
        } else if (!PyCallable_Check(a)) {
            problem = std::string("its ") + method + " attribute is not callable";
        }
        Py_XDECREF(a);
        if (!problem.empty()) break;
    }
    if (problem.empty()) return std::nullopt;
    std::string what = "None";
    if (engineObject != Py_None) what = std::string("a '") + Py_TYPE(engineObject)->tp_name + "' object";
    return owner->name + ": " + owner->className + ".engine() in " + owner->scriptPath + " returned " + what +
           ", which is not an engine: " + problem + "\n";
}

void PythonAlgo::Engine::failed(const std::string& text, uint64_t key)
{
    FailureReport::get().engineFailed(ctx, key, text);
    throw RuntimeError(named_error(owner->name, "python execution error"));
}

PythonAlgo::Engine::~Engine()
{
    if (threadState == nullptr) return;
    PyEval_RestoreThread(threadState);
    // A script may keep the Context: from now on it refuses to work.
    if (contextObject != nullptr) ravelith_py::detachContext(contextObject);
    Py_CLEAR(engineObject);
    Py_CLEAR(contextObject);
    PyThreadState_Clear(threadState);
    PyThreadState_DeleteCurrent();
    threadState = nullptr;
}

bool PythonAlgo::Engine::checkCall(PyObject* r, std::optional<std::string>& failure)
{
    const std::string frameworkError = ravelith_py::takeFrameworkError();
    ravelith_py::dropBatches(contextObject);
    if (r != nullptr && frameworkError.empty()) return true;
    Py_XDECREF(r);
    failure = owner->failureText(frameworkError);
    return false;
}

ReadWindow PythonAlgo::Engine::prepare()
{
    ReadWindow window = Algo::Engine::prepare();
    const uint64_t key = pieceKey(ctx->piece);
    FailureReport::get().enter(ctx, key, true);
    std::optional<std::string> failure;
    {
        CallScope scope(threadState, this);
        static Timer* timer = Timer::get("engine.start");
        Timer::Stage stage(timer);
        PyObject* r = owner->callMethod(engineObject, "start", nullptr);
        if (checkCall(r, failure)) Py_DECREF(r);
    }
    if (failure) failed(*failure, key);
    // Widen the window by the extension, within the contig.
    uint32_t before = 0, after = 0;
    ravelith_py::contextExtension(contextObject, before, after);
    window.start = window.start > before ? window.start - before : 0;
    uint64_t end = uint64_t(window.end) + after;
    if (ctx->contig != nullptr) end = std::min<uint64_t>(end, ctx->contig->length);
    window.end = uint32_t(std::min<uint64_t>(end, UINT32_MAX));
    ravelith_py::setContextPosition(contextObject, window.start);
    return window;
}

Locus PythonAlgo::Engine::exec(Locus from, Locus to)
{
    const uint64_t key = pieceKey(ctx->piece);
    FailureReport::get().enter(ctx, key, false);
    std::optional<std::string> failure;
    {
        CallScope scope(threadState, this);
        static Timer* timer = Timer::get("engine.step");
        Timer::Stage stage(timer);
        ravelith_py::setContextPosition(contextObject, to);
        PyObject* args = Py_BuildValue("(kk)", (unsigned long)from, (unsigned long)to);
        PyObject* r = args != nullptr ? owner->callMethod(engineObject, "step", args) : nullptr;
        Py_XDECREF(args);
        // The reads fetched in this step are purged: the read cache moves on.
        if (checkCall(r, failure)) Py_DECREF(r);
    }
    if (failure) failed(*failure, key);
    return ravelith_py::contextPosition(contextObject);
}

std::unique_ptr<Algo::Result> PythonAlgo::Engine::result()
{
    const uint64_t key = pieceKey(ctx->piece);
    FailureReport::get().enter(ctx, key, false);
    std::optional<std::string> failure;
    PyObject* r = nullptr;
    {
        CallScope scope(threadState, this);
        static Timer* timer = Timer::get("engine.stop");
        Timer::Stage stage(timer);
        r = owner->callMethod(engineObject, "stop", nullptr);
        if (!checkCall(r, failure)) r = nullptr;
    }
    if (failure) failed(*failure, key);
    FailureReport::get().leave(ctx);
    // The value is released by the algo, with the lock, after accumulate.
    return std::make_unique<Result>(owner, r);
}
