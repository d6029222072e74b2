// The "Python" algo: an algo written as a Python 3 script.
//
//   driver ... --algo Python script.py [class [args ...]]
//
// Each Python algo of a run gets a sub-interpreter of its own, in which the
// script runs and its class (default "Algo") is called with a Context and
// the class arguments as str.  The algo's and engine's operations become
// method calls of the script's objects:
//
//   open()                  init, every mode
//   engine(ctx)             once per worker (traversal modes); returns the engine object
//     start() / step(from, to) / stop()   per piece; stop's value is the piece's result
//   accumulate(value)       per piece, in genome order
//   run()                   finish, non-traversal mode
//   close()                 finish, every mode
//
// All script code runs under the one interpreter lock; every callback takes
// it with a thread state of its own algo or engine and gives it up on return.
// When callbacks fail, one report is printed (the first failure in genome
// order among the engines failing together), then the execution error.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algo/frame/algo.h"

struct _object;
typedef struct _object PyObject;
struct _ts;
typedef struct _ts PyThreadState;

class PythonAlgo : public Algo {
public:
    class Engine : public Algo::Engine {
    public:
        Engine(const AlgoContext& ctx, PythonAlgo* algo);
        ~Engine() override;
        ReadWindow prepare() override;
        Locus exec(Locus from, Locus to) override;
        std::unique_ptr<Algo::Result> result() override;

        PyThreadState* threadState = nullptr;
        PyObject* engineObject = nullptr;
        PyObject* contextObject = nullptr;

    private:
        // With the lock, after a call into the engine object that returned r:
        // drops the reads it fetched; false (r released, the report in
        // failure) when the call raised or met a framework failure.
        bool checkCall(PyObject* r, std::optional<std::string>& failure);
        // With the lock: the report when the engine object lacks a method.
        std::optional<std::string> checkEngineObject();
        // Without the lock: reports the failure of the piece of key (0:
        // none) and throws the execution error, or parks the thread when
        // another failure is reported.
        [[noreturn]] void failed(const std::string& text, uint64_t key);

        PythonAlgo* owner;
    };

    class Result : public Algo::Result {
    public:
        Result(PythonAlgo* algo, PyObject* value) : algo(algo), value(value) {}
        // Releases the value (taking the interpreter lock when it still holds one).
        ~Result() override;
        PythonAlgo* algo;
        PyObject* value;
    };

    PythonAlgo(const AlgoContext& ctx, int argc, char** argv);
    static const AlgoSpec& spec();
    ~PythonAlgo() override;

    void init() override;
    void finish() override;
    void output(const Piece& piece, std::unique_ptr<Algo::Result> result) override;
    std::unique_ptr<Algo::Engine> createEngine(const AlgoContext& ctx, int index) override;

    PyThreadState* threadState = nullptr; // of the sub-interpreter, made on its creating thread
    PyObject* algoObject = nullptr;
    PyObject* contextObject = nullptr;
    PyObject* moduleObject = nullptr; // the sub-interpreter's "ravelith" module
    std::string scriptPath;
    std::string className;

    // A thread state of the sub-interpreter for the calling thread (made on
    // first use by a thread other than the creating one).
    PyThreadState* algoThreadState();

private:
    bool loadScript(const std::vector<std::string>& classArgs);
    // With the lock held: the pending Python error as text to print (a
    // one-line note for sys.exit) and the framework failure, if any; flushes
    // the script's output streams.
    std::string failureText(const std::string& frameworkError);
    // Without the lock: prints the report of a failed algo-level callback
    // and throws the execution error (or parks when an engine failure is
    // being reported).
    [[noreturn]] void failAlgo(const std::string& text);
    // Calls method of obj (a tuple of args or null); the new reference, or
    // null when the method is missing or raised.
    PyObject* callMethod(PyObject* obj, const char* method, PyObject* args);
    // An algo-level callback with its stage timer.
    void callAlgo(const char* method, const char* timer, PyObject* args = nullptr);

    std::thread::id creator;
    std::mutex statesMutex;
    std::vector<std::pair<std::thread::id, PyThreadState*>> otherStates;
};
