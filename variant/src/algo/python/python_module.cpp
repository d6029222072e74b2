// The builtin module "ravelith": the Context and Read types.
//
// Both are heap types made per sub-interpreter from the specs below (the
// module keeps them in its state); scripts cannot create or subclass them.
// Text comes back as str decoded so that odd bytes never raise: bases and
// cigar letters as Latin-1 (one character per byte), names, tags and values
// as UTF-8 with surrogate escapes, paths in the file-system encoding.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "algo/python/python_module.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "algo/frame/algo.h"
#include "readdata/bam/bam_record.h"
#include "readdata/fasta/fa_handle.h"
#include "readdata/read.h"
#include "readdata/read_cache.h"
#include "readdata/read_header.h"

namespace ravelith_py {
namespace {

// The Read pointers one fetch_reads call returned, in the cache's order. The Context's deque holds
// the only strong references and each Read object holds a weak one, so clearing the deque makes
// every Read of that call report "purged".
typedef std::vector<Read*> Batch;
typedef std::shared_ptr<Batch> BatchPtr;

// Filled by moduleExec for each module instance. Each sub-interpreter therefore has its own
// Context and Read types, which stateOf finds again from any instance.
struct ModuleState {
    PyTypeObject* contextType;
    PyTypeObject* readType;
};

// Memory comes from tp_alloc, which runs no C++ constructor, so the deque is allocated with new in
// makeContext and deleted in contextDealloc. The extension pair is set by the script and read by
// contextExtension. Position is set by advance() or setContextPosition and read by
// contextPosition.
struct ContextObject {
    PyObject_HEAD const AlgoContext* ctx; // null once detached
    uint32_t extensionBefore;
    uint32_t extensionAfter;
    uint32_t position;
    PyObject* readGroups; // tuple shared with the algo-level object, or null
    std::deque<BatchPtr>* batches;
    const void* owner; // the algo or engine whose callbacks may use it
};

// Owner is a strong reference, so the Context outlives every Read it fetched. Batch points to a
// heap weak_ptr, and index selects the read in that batch. The three caches start null and are
// filled on first access.
struct ReadObject {
    PyObject_HEAD PyObject* owner; // the Context that fetched it
    std::weak_ptr<Batch>* batch;
    int32_t index;
    PyObject* basesCache;
    PyObject* qualsCache;
    PyObject* cigarBlocksCache;
};

// Set by setCurrentOwner around callbacks and compared with each Context's owner in usable() and
// readOf(). It is per thread because each worker thread runs the callbacks of its own engine.
thread_local const void* tlsOwner = nullptr;
// Holds only the first framework failure since the last takeFrameworkError; later failures on the
// same thread still raise but do not replace it.
thread_local std::string tlsFrameworkError;

// The algo-level Context that last moved each shared (driver) read cache:
// when another one moves it, the reads of the first are gone, so its
// batches are dropped first.  Guarded by the interpreter lock.
std::map<ReadCache*, ContextObject*>& lastMover()
{
    static std::map<ReadCache*, ContextObject*> movers;
    return movers;
}

// Erases every entry naming self. Without this, fetch_reads could later clear the batches of a
// Context that has been freed or detached.
void forgetMover(ContextObject* self)
{
    auto& m = lastMover();
    for (auto it = m.begin(); it != m.end();) {
        if (it->second == self)
            it = m.erase(it);
        else
            ++it;
    }
}

// An owned reference released at the end of the scope.
struct Ref {
    // Used with O& converters (PyUnicode_FSConverter writes into p) and for partly built lists and
    // tuples that must be freed on early error returns.
    PyObject* p = nullptr;
    Ref() = default;
    explicit Ref(PyObject* o) : p(o) {}
    ~Ref() { Py_XDECREF(p); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Hands the reference to the caller; the destructor then does nothing.
    PyObject* release()
    {
        PyObject* o = p;
        p = nullptr;
        return o;
    }
};

// Works because both types are made with PyType_FromModuleAndSpec, which ties each type to the
// module whose state holds it.
ModuleState* stateOf(PyObject* obj) { return static_cast<ModuleState*>(PyType_GetModuleState(Py_TYPE(obj))); }

// A null C string becomes None. With surrogateescape, invalid UTF-8 bytes become lone surrogates
// instead of raising.
PyObject* text(const char* s)
{
    if (s == nullptr) Py_RETURN_NONE;
    return PyUnicode_DecodeUTF8(s, Py_ssize_t(std::strlen(s)), "surrogateescape");
}

// Strips only trailing CR and LF characters; null gives "".
std::string trimmed(const char* msg)
{
    std::string s = msg != nullptr ? msg : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// A framework failure: raised in the script and remembered for the caller.
void frameworkFailure(const std::string& msg)
{
    const std::string m = trimmed(msg.c_str());
    // An empty message is still raised as is, but is remembered as a generic text so that the
    // caller always sees a non-empty failure.
    if (tlsFrameworkError.empty()) tlsFrameworkError = m.empty() ? "read or reference failure" : m;
    PyErr_SetString(PyExc_RuntimeError, m.c_str());
}

// Position arguments: Python ints in [0, 2^32).
int toU32(PyObject* o, void* out)
{
    // PyNumber_Index accepts any object with __index__ and raises TypeError for floats and str.
    PyObject* v = PyNumber_Index(o);
    if (v == nullptr) return 0;
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
    Py_DECREF(v);
    // -1 together with a set error is the only failure signal of PyLong_AsLongLongAndOverflow.
    if (x == -1 && PyErr_Occurred()) return 0;
    // Examples: -1 fails on x < 0, 2**32 fails on the upper bound, and 2**70 sets overflow.
    // Returning 0 tells PyArg_ParseTuple that the O& conversion failed.
    if (overflow != 0 || x < 0 || x > 0xffffffffLL) {
        PyErr_Format(PyExc_ValueError, "%R is outside 0 to 4294967295", o);
        return 0;
    }
    *static_cast<uint32_t*>(out) = uint32_t(x);
    return 1;
}

bool checkRange(uint32_t start, uint32_t end)
{
    // Equal bounds are accepted: an empty range.
    if (end >= start) return true;
    PyErr_Format(PyExc_ValueError, "The end %u is below the start %u", end, start);
    return false;
}

// The Context may be used: not detached and, when `owned`, used from the
// callbacks of its own algo or engine.
bool usable(ContextObject* self, bool owned)
{
    // detachContext cleared ctx; the Python object may live on in the script.
    if (self->ctx == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "The context is no longer valid: its engine or algo has ended");
        return false;
    }
    // Owner-checked calls touch the owner's read cache or current piece, which only the owner's
    // thread may use.
    if (owned && tlsOwner != self->owner) {
        PyErr_SetString(PyExc_RuntimeError,
                        "The context can only be used in the callbacks of the algo or engine it was made for");
        return false;
    }
    return true;
}

// The framework read of a Read object, with its batch held in *hold; null
// with RuntimeError when it is purged or used by another owner.
Read* readOf(ReadObject* self, BatchPtr* hold = nullptr)
{
    ContextObject* owner = reinterpret_cast<ContextObject*>(self->owner);
    // The lock fails once the batch has been cleared by a later fetch, dropBatches or detach.
    BatchPtr b = self->batch != nullptr ? self->batch->lock() : BatchPtr();
    // owner->ctx is null after detachContext, even while the batch is still held elsewhere.
    if (b == nullptr || owner->ctx == nullptr || self->index < 0 || size_t(self->index) >= b->size()) {
        PyErr_SetString(PyExc_RuntimeError, "The read has been purged");
        return nullptr;
    }
    if (tlsOwner != owner->owner) {
        PyErr_SetString(PyExc_RuntimeError,
                        "The read can only be used in the callbacks of the algo or engine that fetched it");
        return nullptr;
    }
    Read* r = (*b)[size_t(self->index)];
    // The caller keeps the batch alive, so r stays valid while ctxCoverage gives up the lock.
    if (hold != nullptr) *hold = std::move(b);
    return r;
}

// ---------------------------------------------------------------------------
// Context

void contextDealloc(PyObject* o)
{
    ContextObject* self = reinterpret_cast<ContextObject*>(o);
    PyTypeObject* tp = Py_TYPE(o);
    // Must come before the memory is freed, so that lastMover keeps no pointer to this object.
    forgetMover(self);
    delete self->batches;
    self->batches = nullptr;
    Py_CLEAR(self->readGroups);
    tp->tp_free(o);
    // Heap type instances own a reference to their type, released after the memory.
    Py_DECREF(tp);
}

PyObject* ctxAdvance(PyObject* o, PyObject* args)
{
    ContextObject* self = reinterpret_cast<ContextObject*>(o);
    uint32_t pos = 0;
    if (!PyArg_ParseTuple(args, "O&:advance", toU32, &pos)) return nullptr;
    if (!usable(self, true)) return nullptr;
    // Only stored here; it has effect when the engine reads it back through contextPosition.
    self->position = pos;
    Py_RETURN_NONE;
}

// Parses the (contig,) start, end (, mask) arguments of the two forms.
bool parseRegion(ContextObject* self, PyObject* args, const char* fn, bool withMask, std::string& contig,
                 uint32_t& start, uint32_t& end, uint32_t& mask)
{
    const AlgoContext* c = self->ctx;
    // An engine Context has a current contig and takes no name. The algo Context has none, so the
    // contig comes first. The ":" suffix names fn in parse errors. When withMask is false, the
    // extra mask pointers are never written.
    if (c->contig != nullptr) {
        const std::string fmt = std::string(withMask ? "O&O&|O&:" : "O&O&:") + fn;
        if (!PyArg_ParseTuple(args, fmt.c_str(), toU32, &start, toU32, &end, toU32, &mask)) return false;
        contig = c->contig->name != nullptr ? c->contig->name : "";
    } else {
        Ref name;
        const std::string fmt = std::string(withMask ? "O&O&O&|O&:" : "O&O&O&:") + fn;
        // FSConverter stores a bytes object in name.p, which Ref frees. It raises for names with
        // embedded NUL bytes.
        if (!PyArg_ParseTuple(args, fmt.c_str(), PyUnicode_FSConverter, &name.p, toU32, &start, toU32, &end, toU32,
                              &mask))
            return false;
        // Copied before name is released at the end of the block.
        contig = PyBytes_AS_STRING(name.p);
    }
    return checkRange(start, end);
}

PyObject* ctxFetchRef(PyObject* o, PyObject* args)
{
    ContextObject* self = reinterpret_cast<ContextObject*>(o);
    if (!usable(self, true)) return nullptr;
    std::string contig;
    uint32_t start = 0, end = 0, mask = 0;
    if (!parseRegion(self, args, "fetch_ref", false, contig, start, end, mask)) return nullptr;
    FAHandle* ref = self->ctx->reference;
    // Without a reference input the result is None, not an error.
    if (ref == nullptr) Py_RETURN_NONE;
    const int64_t length = ref->contigLength(contig.c_str());
    // A negative length marks a contig the reference does not know.
    if (length < 0) return PyErr_Format(PyExc_ValueError, "Unknown contig %s", contig.c_str());
    // Clipped to the contig before anything is allocated.
    const uint32_t e = uint32_t(std::min<int64_t>(end, length));
    const uint32_t s = std::min(start, e);
    std::string buf;
    try {
        buf.assign(e - s, '\0');
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    int n = 0;
    std::string err;
    if (e > s) {
        // Other threads may run Python during the file read. The exception is caught inside the
        // block, because leaving it by a throw would skip restoring the thread state.
        Py_BEGIN_ALLOW_THREADS
        try {
            n = ref->fetch(contig.c_str(), s, e, buf.data());
        } catch (const std::exception& x) {
            n = -1;
            err = x.what();
        }
        Py_END_ALLOW_THREADS
    }
    if (n < 0) {
        // An exception's text is used when there is one. Otherwise the default text names the
        // clipped region.
        frameworkFailure(err.empty() ? "Failed to read the reference " + contig + ":" + std::to_string(s) + "-" +
                                           std::to_string(e)
                                     : err);
        return nullptr;
    }
    // Only the n bytes the fetch reported are decoded.
    return PyUnicode_DecodeLatin1(buf.data(), n, nullptr);
}

PyObject* newRead(ModuleState* st, ContextObject* owner, const BatchPtr& batch, int32_t index)
{
    // tp_alloc zero-fills, so the caches start null and a failed construction can be freed by
    // readDealloc.
    ReadObject* r = reinterpret_cast<ReadObject*>(st->readType->tp_alloc(st->readType, 0));
    if (r == nullptr) return nullptr;
    Py_INCREF(owner);
    r->owner = reinterpret_cast<PyObject*>(owner);
    r->index = index;
    // Weak, so a Read never keeps a purged batch alive.
    r->batch = new (std::nothrow) std::weak_ptr<Batch>(batch);
    if (r->batch == nullptr) {
        Py_DECREF(r);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(r);
}

PyObject* ctxFetchReads(PyObject* o, PyObject* args)
{
    ContextObject* self = reinterpret_cast<ContextObject*>(o);
    if (!usable(self, true)) return nullptr;
    std::string contig;
    // 0x704 is the default mask the fetch_reads docstring documents; a caller-given mask replaces
    // it.
    uint32_t start = 0, end = 0, mask = 0x704;
    if (!parseRegion(self, args, "fetch_reads", true, contig, start, end, mask)) return nullptr;
    ReadCache* cache = self->ctx->readCache;
    if (cache == nullptr) Py_RETURN_NONE;
    // Only the algo Context moves the shared cache to another contig or window. An engine Context
    // fetches inside the window its engine already set.
    const bool moves = self->ctx->contig == nullptr;
    if (moves) {
        // The window moves: every read fetched before through this cache goes.
        self->batches->clear();
        // operator[] inserts a null entry the first time a cache is seen.
        ContextObject*& last = lastMover()[cache];
        // The other algo Context's Read objects point into reads that the move below discards, so
        // they are purged before it happens.
        if (last != nullptr && last != self) last->batches->clear();
        last = self;
    }
    std::list<Read*> found;
    std::string err;
    bool known = true;
    // The lock is released during the cache work, so all exceptions are caught inside. found is
    // emptied so that nothing partial is returned.
    Py_BEGIN_ALLOW_THREADS
    try {
        if (moves) {
            // A null result marks an unknown contig. The cache is then not advanced, and
            // ValueError is raised after the lock is retaken. This Context's own batches have
            // already been cleared by then.
            known = cache->setContig(contig.c_str()) != nullptr;
            if (known) cache->advance(start, end);
        }
        if (known) cache->fetch(start, end, int(mask), found);
    } catch (const std::exception& x) {
        err = x.what();
        found.clear();
    }
    Py_END_ALLOW_THREADS if (!err.empty())
    {
        frameworkFailure(err);
        return nullptr;
    }
    if (!known) return PyErr_Format(PyExc_ValueError, "Unknown contig %s", contig.c_str());
    // Items stay null until set below. On an early return, Ref frees the list together with the
    // items set so far.
    Ref list(PyList_New(Py_ssize_t(found.size())));
    if (list.p == nullptr) return nullptr;
    // An empty result records no batch.
    if (found.empty()) return list.release();
    BatchPtr batch;
    try {
        // The batch copies the pointers, and pushing it into the deque makes it live until the
        // next clear of this Context.
        batch = std::make_shared<Batch>(found.begin(), found.end());
        self->batches->push_back(batch);
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    ModuleState* st = stateOf(o);
    for (size_t i = 0; i < batch->size(); ++i) {
        PyObject* r = newRead(st, self, batch, int32_t(i));
        if (r == nullptr) return nullptr;
        PyList_SET_ITEM(list.p, Py_ssize_t(i), r);
    }
    return list.release();
}

// Parsing comes before usable(), so argument errors are reported even for a detached Context.
PyObject* ctxCoverage(PyObject* o, PyObject* args)
{
    ContextObject* self = reinterpret_cast<ContextObject*>(o);
    uint32_t start = 0, end = 0;
    PyObject* reads = nullptr;
    if (!PyArg_ParseTuple(args, "O&O&O:coverage", toU32, &start, toU32, &end, &reads)) return nullptr;
    if (!usable(self, true)) return nullptr;
    if (!checkRange(start, end)) return nullptr;
    // PySequence_Fast alone would also accept any iterable, such as a generator. The check first
    // limits the argument to real sequences.
    if (!PySequence_Check(reads)) {
        PyErr_SetString(PyExc_TypeError, "The third argument is not a sequence");
        return nullptr;
    }
    Ref seq(PySequence_Fast(reads, "The third argument is not a sequence"));
    if (seq.p == nullptr) return nullptr;
    ModuleState* st = stateOf(o);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.p);
    // held keeps every Read's batch alive through the lock-free pass. list keeps the raw pointers
    // for that pass.
    std::vector<BatchPtr> held;
    std::vector<const Read*> list;
    std::vector<uint32_t> counts;
    // The counters cover only the part of [start, end) that the reads can
    // reach; every position outside it counts 0.  A script asking for a huge
    // range then costs the tuple alone (a MemoryError when that is too much),
    // never counters of the range's size in every worker at once.
    uint32_t lo = end, hi = start;
    try {
        held.reserve(size_t(n));
        list.reserve(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(seq.p, i);
            // The error names the index of the first bad element. Elements before it have already
            // been checked.
            if (!PyObject_TypeCheck(item, st->readType))
                return PyErr_Format(PyExc_TypeError, "Element %zd is not a Read object", i);
            BatchPtr b;
            Read* r = readOf(reinterpret_cast<ReadObject*>(item), &b);
            if (r == nullptr) return nullptr;
            held.push_back(std::move(b));
            list.push_back(r);
            Read::SegmentIter it;
            // SegMatch restricts the iteration to aligned segments. Each segment is clipped to
            // [start, end), and a segment wholly outside it is skipped.
            r->initSegmentIter(it, start, end, SegMatch);
            while (r->nextSegment(it)) {
                const uint32_t a = std::max<uint32_t>(uint32_t(it.sloc), start);
                const uint32_t e = std::min<uint32_t>(uint32_t(it.eloc), end);
                if (a >= e) continue;
                lo = std::min(lo, a);
                hi = std::max(hi, e);
            }
        }
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    }
    // The result first: a range too long to return fails before any work.
    Ref tuple(PyTuple_New(Py_ssize_t(end - start)));
    if (tuple.p == nullptr) return nullptr;
    // hi > lo only when at least one segment overlapped the range. Otherwise no counters are made
    // and every position is 0.
    if (hi > lo) {
        try {
            counts.assign(size_t(hi - lo), 0);
        } catch (const std::bad_alloc&) {
            return PyErr_NoMemory();
        }
        // The reads belong to this owner's read cache, which moves only in
        // this owner's callbacks: they stay valid while the lock is given up.
        Py_BEGIN_ALLOW_THREADS for (const Read* r : list)
        {
            Read::SegmentIter it;
            // The second pass walks only [lo, hi), which the first pass found, so every index p -
            // lo fits in counts.
            r->initSegmentIter(it, lo, hi, SegMatch);
            while (r->nextSegment(it)) {
                const int64_t a = std::max<int64_t>(uint32_t(it.sloc), lo);
                const int64_t b = std::min<int64_t>(uint32_t(it.eloc), hi);
                for (int64_t p = a; p < b; ++p) ++counts[size_t(p - lo)];
            }
        }
        Py_END_ALLOW_THREADS
    }
    for (uint64_t p = start; p < end; ++p) {
        // Positions outside [lo, hi) were reached by no read.
        const uint32_t c = p >= lo && p < hi ? counts[size_t(p - lo)] : 0;
        PyObject* v = PyLong_FromUnsignedLong(c);
        if (v == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.p, Py_ssize_t(p - start), v);
    }
    return tuple.release();
}

PyObject* ctxTempfile(PyObject* o, PyObject* args)
{
    ContextObject* self = reinterpret_cast<ContextObject*>(o);
    Ref name;
    // UINT32_MAX means "not given", so an explicit 4294967295 also picks the default suffix
    // length.
    uint32_t slen = UINT32_MAX;
    if (!PyArg_ParseTuple(args, "O&|O&:tempfile", PyUnicode_FSConverter, &name.p, toU32, &slen)) return nullptr;
    // Owner is not checked, so any callback may make temporary files; only a detached Context is
    // refused.
    if (!usable(self, false)) return nullptr;
    const std::string path = PyBytes_AS_STRING(name.p);
    if (slen == UINT32_MAX) {
        // Default: keep the extension of the base name ("out.txt" -> "out_XXXXXX.txt").
        const size_t slash = path.rfind('/');
        const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        const size_t dot = base.rfind('.');
        // Example: "dir/out.txt" gives base "out.txt", dot=3 and slen=4. A leading dot, as in
        // ".cfg", counts as no extension, so slen is 0.
        slen = dot != std::string::npos && dot > 0 ? uint32_t(base.size() - dot) : 0;
    }
    // An empty temp directory means the current directory.
    const std::string dir = self->ctx->tempDir.empty() ? "." : self->ctx->tempDir;
    std::string made;
    try {
        // Clamped because the framework takes an int length.
        made = Algo::tempfile(dir, path, int(std::min<uint32_t>(slen, INT_MAX)));
    } catch (const std::exception& x) {
        // Raised as a plain RuntimeError and not remembered as a framework failure, unlike
        // reference and read failures.
        PyErr_SetString(PyExc_RuntimeError, trimmed(x.what()).c_str());
        return nullptr;
    }
    return PyUnicode_DecodeFSDefaultAndSize(made.data(), Py_ssize_t(made.size()));
}

// No usable() check: the pair can still be read after detach.
PyObject* ctxGetExtension(PyObject* o, void*)
{
    ContextObject* self = reinterpret_cast<ContextObject*>(o);
    return Py_BuildValue("(kk)", (unsigned long)self->extensionBefore, (unsigned long)self->extensionAfter);
}

// Stricter than toU32: only int instances (bool included) are accepted, and objects with only
// __index__ are refused.
int ctxSetExtension(PyObject* o, PyObject* value, void*)
{
    ContextObject* self = reinterpret_cast<ContextObject*>(o);
    if (value == nullptr) {
        PyErr_SetString(PyExc_TypeError, "Cannot delete the extension attribute");
        return -1;
    }
    if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) {
        PyErr_SetString(PyExc_TypeError, "The extension attribute value must be a tuple of size 2");
        return -1;
    }
    uint32_t v[2];
    for (int i = 0; i < 2; ++i) {
        PyObject* item = PyTuple_GET_ITEM(value, i);
        if (!PyLong_Check(item)) {
            PyErr_SetString(PyExc_TypeError, "The extension attribute values must be integers");
            return -1;
        }
        int overflow = 0;
        const long long x = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (x == -1 && PyErr_Occurred()) return -1;
        if (overflow != 0 || x < 0 || x > 0xffffffffLL) {
            PyErr_SetString(PyExc_ValueError, "The extension attribute values must be between 0 and 4294967295");
            return -1;
        }
        v[i] = uint32_t(x);
    }
    // Both values are stored only after both pass, so a bad second item leaves the pair unchanged.
    self->extensionBefore = v[0];
    self->extensionAfter = v[1];
    return 0;
}

// Returns None for the algo Context. The piece's own contig name is used when it has one,
// otherwise the current contig's.
PyObject* ctxGetFragment(PyObject* o, void*)
{
    ContextObject* self = reinterpret_cast<ContextObject*>(o);
    if (!usable(self, true)) return nullptr;
    const AlgoContext* c = self->ctx;
    if (c->contig == nullptr) Py_RETURN_NONE;
    Ref name(text(c->piece.contig != nullptr ? c->piece.contig : c->contig->name));
    if (name.p == nullptr) return nullptr;
    return Py_BuildValue("(Okk)", name.p, (unsigned long)c->piece.start, (unsigned long)c->piece.end);
}

// Returns (name, start, length) of the current contig; None for the algo Context.
PyObject* ctxGetContig(PyObject* o, void*)
{
    ContextObject* self = reinterpret_cast<ContextObject*>(o);
    if (!usable(self, true)) return nullptr;
    const AlgoContext* c = self->ctx;
    if (c->contig == nullptr) Py_RETURN_NONE;
    Ref name(text(c->contig->name));
    if (name.p == nullptr) return nullptr;
    return Py_BuildValue("(Okk)", name.p, (unsigned long)c->contig->start, (unsigned long)c->contig->length);
}

PyObject* ctxGetMode(PyObject* o, void*)
{
    ContextObject* self = reinterpret_cast<ContextObject*>(o);
    if (!usable(self, false)) return nullptr;
    // Modes without a name here give None instead of an error.
    switch (self->ctx->mode) {
    case MODE_TRAVERSAL:
        return PyUnicode_FromString("unsharded");
    case MODE_SHARDED:
        return PyUnicode_FromString("sharded");
    case MODE_NON_TRAVERSAL:
        return PyUnicode_FromString("passthru");
    case MODE_HELP:
        return PyUnicode_FromString("help");
    default:
        Py_RETURN_NONE;
    }
}

// The tuple is shared with the parent and never rebuilt. It is None when the run has no read
// header.
PyObject* ctxGetReadGroups(PyObject* o, void*)
{
    ContextObject* self = reinterpret_cast<ContextObject*>(o);
    if (self->readGroups == nullptr) Py_RETURN_NONE;
    Py_INCREF(self->readGroups);
    return self->readGroups;
}

// Positions are 0-based and half-open everywhere.  An engine's Context works
// on the current contig; the algo's Context takes the contig name first.
PyMethodDef contextMethods[] = {
    {"advance", ctxAdvance, METH_VARARGS,
     "advance(pos)\n\n"
     "Advance the read cache: after this step the engine's read window starts\n"
     "at pos instead of the step's end, so the reads ending after pos stay\n"
     "cached for the next step.  Returns None."},
    {"fetch_ref", ctxFetchRef, METH_VARARGS,
     "fetch_ref(start, end)            in an engine\n"
     "fetch_ref(contig, start, end)    in the algo's Context\n\n"
     "Fetch the reference sequence: the upper-case bases of [start, end) as a\n"
     "str, clipped to the contig (empty beyond its end); None without a\n"
     "reference."},
    {"fetch_reads", ctxFetchReads, METH_VARARGS,
     "fetch_reads(start, end, mask=0x704)            in an engine\n"
     "fetch_reads(contig, start, end, mask=0x704)    in the algo's Context\n\n"
     "Fetch reads: a list of Read objects overlapping [start, end), in\n"
     "position order, leaving out the reads whose flags share a bit with mask\n"
     "(default 0x704 = 1796: unmapped, secondary, QC-failed and duplicate\n"
     "reads; 0 returns every read).  None without read inputs.  The Read\n"
     "objects are valid until the step ends (in an engine) or the next\n"
     "fetch_reads call (in the algo's Context)."},
    {"coverage", ctxCoverage, METH_VARARGS,
     "coverage(start, end, reads)\n\n"
     "Compute depth coverage: a tuple of end - start ints, the number of\n"
     "aligned bases (cigar M, = and X; not deletions, skips or clips) of the\n"
     "given Read objects at each position of [start, end)."},
    {"tempfile", ctxTempfile, METH_VARARGS,
     "tempfile(name, suffix_length=len(extension))\n\n"
     "Create tempory file: a new empty file in the run's temporary directory\n"
     "named after the base name of name, made unique by _XXXXXX inserted\n"
     "before its last suffix_length characters; returns its path."},
    {nullptr, nullptr, 0, nullptr},
};

// Only extension has a setter; assigning any other attribute raises AttributeError.
PyGetSetDef contextGetSet[] = {
    {"extension", ctxGetExtension, ctxSetExtension, "Read cache extension", nullptr},
    {"fragment", ctxGetFragment, nullptr, "Current fragment", nullptr},
    {"contig", ctxGetContig, nullptr, "Current contig", nullptr},
    {"mode", ctxGetMode, nullptr, "Job mode", nullptr},
    {"read_groups", ctxGetReadGroups, nullptr, "List of all read groups", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot contextSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(contextDealloc)},
    {Py_tp_doc, const_cast<char*>("Context objects\n\n"
                                  "The run as a script sees it: one is given to the algo class, one per\n"
                                  "worker to the algo's engine() method.  Not to be created by scripts.")},
    {Py_tp_methods, contextMethods},
    {Py_tp_getset, contextGetSet},
    {0, nullptr},
};

PyType_Spec contextSpec = {"ravelith.Context", int(sizeof(ContextObject)), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                           contextSlots};

// ---------------------------------------------------------------------------
// Read

void readDealloc(PyObject* o)
{
    // The owner Context is released last; this may free it, and with it the batches the weak
    // pointer referred to.
    ReadObject* self = reinterpret_cast<ReadObject*>(o);
    PyTypeObject* tp = Py_TYPE(o);
    Py_CLEAR(self->basesCache);
    Py_CLEAR(self->qualsCache);
    Py_CLEAR(self->cigarBlocksCache);
    delete self->batch;
    self->batch = nullptr;
    Py_CLEAR(self->owner);
    tp->tp_free(o);
    Py_DECREF(tp);
}

// Declares self and r in the calling getter. On failure it returns null with readOf's RuntimeError
// set.
#define READ_OR_FAIL(o)                                                                                                \
    ReadObject* self = reinterpret_cast<ReadObject*>(o);                                                               \
    const Read* r = readOf(self);                                                                                      \
    if (r == nullptr) return nullptr

PyObject* readName(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    return text(r->name);
}

PyObject* readGroup(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    PyObject* groups = reinterpret_cast<ContextObject*>(self->owner)->readGroups;
    // None when the read has no group, the run has no groups, or the read's group index is outside
    // the shared tuple.
    if (r->readGroup == nullptr || groups == nullptr || r->readGroup->index < 0 ||
        r->readGroup->index >= PyTuple_GET_SIZE(groups))
        Py_RETURN_NONE;
    PyObject* g = PyTuple_GET_ITEM(groups, r->readGroup->index);
    Py_INCREF(g);
    return g;
}

PyObject* readBases(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    // Only a successful result is cached. A read with no bases returns None and is checked again
    // on each access.
    if (self->basesCache == nullptr) {
        const char* b = r->len > 0 ? r->bases() : nullptr;
        if (b == nullptr) Py_RETURN_NONE;
        // Latin-1 turns each byte into one character, so the str length equals r->len.
        self->basesCache = PyUnicode_DecodeLatin1(b, r->len, nullptr);
        if (self->basesCache == nullptr) return nullptr;
    }
    Py_INCREF(self->basesCache);
    return self->basesCache;
}

PyObject* readQuals(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    if (self->qualsCache == nullptr) {
        const char* q = r->len > 0 ? r->quals() : nullptr;
        if (q == nullptr) Py_RETURN_NONE;
        // The same bytearray is returned on every access, so changes a script makes to it are seen
        // by later accesses of this Read object.
        self->qualsCache = PyByteArray_FromStringAndSize(q, r->len);
        if (self->qualsCache == nullptr) return nullptr;
    }
    Py_INCREF(self->qualsCache);
    return self->qualsCache;
}

PyObject* readFlags(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    return PyLong_FromLong(r->flag);
}

PyObject* readCigar(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    // Not cached: the cigar text is rebuilt and decoded on each access.
    const std::string c = r->getCigarString();
    return PyUnicode_DecodeLatin1(c.data(), Py_ssize_t(c.size()), nullptr);
}

PyObject* readCigarBlocks(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    if (self->cigarBlocksCache == nullptr) {
        Ref list(PyList_New(0));
        if (list.p == nullptr) return nullptr;
        Read::SegmentIter it;
        // Covers the whole 32-bit position range, so every segment of the read is listed.
        r->initSegmentIter(it, 0, 0xffffffffu, -1);
        while (r->nextSegment(it)) {
            const char op = char(it.op);
            // N hands the decoded one-letter str to the tuple. If that decode fails, Py_BuildValue
            // returns null and the method fails.
            Ref block(Py_BuildValue("(N"
                                    "llll)",
                                    PyUnicode_DecodeLatin1(&op, 1, nullptr), long(it.sloc), long(it.eloc),
                                    long(it.soff), long(it.eoff)));
            if (block.p == nullptr || PyList_Append(list.p, block.p) < 0) return nullptr;
        }
        // The cached list is mutable and shared, like quals.
        self->cigarBlocksCache = list.release();
    }
    Py_INCREF(self->cigarBlocksCache);
    return self->cigarBlocksCache;
}

PyObject* readChr(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    return text(r->getContigName());
}

PyObject* readStart(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    return PyLong_FromLong(r->pos);
}

PyObject* readEnd(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    return PyLong_FromUnsignedLong(r->end);
}

PyObject* readMateChr(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    return text(r->getMateContigName());
}

PyObject* readMateStart(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    return PyLong_FromLong(r->mpos);
}

PyObject* readInsertSize(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    return PyLong_FromLong(r->isize);
}

PyObject* readMapQual(PyObject* o, void*)
{
    READ_OR_FAIL(o);
    return PyLong_FromLong(r->mapq);
}

template <class T>
T load(const uint8_t* p)
{
    T v;
    // memcpy reads aux values that may sit at any alignment inside the record.
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One value of a fixed-width type, with the width already checked by the caller. Any code not
// listed is read as a double.
PyObject* auxScalar(char t, const uint8_t* p)
{
    switch (t) {
    case 'A':
        return PyUnicode_DecodeLatin1(reinterpret_cast<const char*>(p), 1, nullptr);
    case 'c':
        return PyLong_FromLong(load<int8_t>(p));
    case 'C':
        return PyLong_FromLong(load<uint8_t>(p));
    case 's':
        return PyLong_FromLong(load<int16_t>(p));
    case 'S':
        return PyLong_FromLong(load<uint16_t>(p));
    case 'i':
        return PyLong_FromLong(load<int32_t>(p));
    case 'I':
        return PyLong_FromUnsignedLong(load<uint32_t>(p));
    case 'f':
    case 'F':
        return PyFloat_FromDouble(load<float>(p));
    default:
        return PyFloat_FromDouble(load<double>(p));
    }
}

PyObject* truncatedAux()
{
    PyErr_SetString(PyExc_ValueError, "Truncated auxiliary data");
    return nullptr;
}

// Reads the value of type t at p (bounded by end) and moves p past it.  With
// build the converted value is returned; without it Py_None (borrowed) marks
// success.  Null with an exception on failure.
PyObject* auxValue(char t, const uint8_t*& p, const uint8_t* end, bool build)
{
    // A nonzero size marks a fixed-width type. Its bytes are checked against end before any read.
    if (const int size = bam1_fixed_type_size(t)) {
        if (end - p < size) return truncatedAux();
        PyObject* v = build ? auxScalar(t, p) : Py_None;
        p += size;
        return v;
    }
    if (t == 'Z' || t == 'H') {
        // The search is bounded by end, so a string with no terminating NUL is reported as
        // truncated instead of being read past the record.
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p)));
        if (nul == nullptr) return truncatedAux();
        PyObject* v =
            build ? PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(p), nul - p, "surrogateescape") : Py_None;
        p = nul + 1;
        return v;
    }
    if (t == 'B') {
        // Five header bytes: the element type, then a 32-bit element count.
        if (end - p < 5) return truncatedAux();
        const char sub = char(p[0]);
        const uint32_t count = load<uint32_t>(p + 1);
        const int size = bam1_fixed_type_size(sub);
        // Arrays of characters or of variable-width types are refused.
        if (size == 0 || sub == 'A') return PyErr_Format(PyExc_TypeError, "Unknown auxiliary data type '%c'", sub);
        p += 5;
        // The 64-bit product cannot wrap. Example: count 3 of 's' (2 bytes) needs 6 bytes after
        // the header.
        if (uint64_t(end - p) < uint64_t(count) * uint64_t(size)) return truncatedAux();
        PyObject* v = Py_None;
        if (build) {
            v = PyTuple_New(Py_ssize_t(count));
            if (v == nullptr) return nullptr;
            for (uint32_t i = 0; i < count; ++i) {
                PyObject* e = auxScalar(sub, p + size_t(i) * size_t(size));
                if (e == nullptr) {
                    Py_DECREF(v);
                    return nullptr;
                }
                PyTuple_SET_ITEM(v, Py_ssize_t(i), e);
            }
        }
        // The array is skipped whether or not it was built.
        p += size_t(count) * size_t(size);
        return v;
    }
    return PyErr_Format(PyExc_TypeError, "Unknown auxiliary data type '%c'", t);
}

PyObject* readAux(PyObject* o, PyObject* args)
{
    const char* tag = nullptr;
    Py_ssize_t tagLen = 0;
    // The tag is checked before the read, so a malformed tag raises ValueError even for a purged
    // Read.
    if (!PyArg_ParseTuple(args, "|s#:aux", &tag, &tagLen)) return nullptr;
    if (tag != nullptr && tagLen != 2) return PyErr_Format(PyExc_ValueError, "An auxiliary tag has two characters");
    READ_OR_FAIL(o);
    // Reads that are not BAM records have no aux data: None for a tag, an empty list otherwise.
    const BAMRead* br = dynamic_cast<const BAMRead*>(r);
    Ref list(tag == nullptr ? PyList_New(0) : nullptr);
    if (tag == nullptr && list.p == nullptr) return nullptr;
    if (br == nullptr) {
        if (tag != nullptr) Py_RETURN_NONE;
        return list.release();
    }
    const uint8_t* p = bam1_aux(&br->rec);
    const uint8_t* end = br->rec.data + br->rec.data_len;
    // Guards a record whose aux start lies past its data end.
    if (p > end) return truncatedAux();
    while (p < end) {
        // Each field starts with two tag bytes and one type byte.
        if (end - p < 3) return truncatedAux();
        const char key[2] = {char(p[0]), char(p[1])};
        const char type = char(p[2]);
        p += 3;
        const bool wanted = tag == nullptr || (key[0] == tag[0] && key[1] == tag[1]);
        // Fields that are not wanted are still parsed to move p. Their Py_None is borrowed and
        // needs no release.
        PyObject* v = auxValue(type, p, end, wanted);
        if (v == nullptr) return nullptr;
        if (!wanted) continue;
        // The first field with the tag wins; later duplicates are never read.
        if (tag != nullptr) return v;
        Ref value(v);
        // N hands the tag str to the tuple. O adds a reference to the value, which Ref then drops.
        Ref item(Py_BuildValue("(NO)", PyUnicode_DecodeLatin1(key, 2, nullptr), value.p));
        if (item.p == nullptr || PyList_Append(list.p, item.p) < 0) return nullptr;
    }
    if (tag != nullptr) Py_RETURN_NONE;
    return list.release();
}

PyMethodDef readMethods[] = {
    {"aux", readAux, METH_VARARGS,
     "aux()       all fields\n"
     "aux(tag)    one field\n\n"
     "Auxiliary data: without a tag a list of (tag, value) tuples in record\n"
     "order; with a two-letter tag its value, or None when the read has no\n"
     "such field.  Integers and floats as int and float, A, Z and H as str,\n"
     "B arrays as tuples."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef readGetSet[] = {
    {"name", readName, nullptr, "read name", nullptr},
    {"group", readGroup, nullptr, "read group", nullptr},
    {"bases", readBases, nullptr, "bases", nullptr},
    {"quals", readQuals, nullptr, "quals", nullptr},
    {"flags", readFlags, nullptr, "flags", nullptr},
    {"cigar", readCigar, nullptr, "cigar", nullptr},
    {"cigar_blocks", readCigarBlocks, nullptr, "cigar blocks", nullptr},
    {"chr", readChr, nullptr, "chr", nullptr},
    {"start", readStart, nullptr, "start", nullptr},
    {"end", readEnd, nullptr, "end", nullptr},
    {"mate_chr", readMateChr, nullptr, "mate_chr", nullptr},
    {"mate_start", readMateStart, nullptr, "mate_start", nullptr},
    {"insert_size", readInsertSize, nullptr, "insert_size", nullptr},
    {"map_qual", readMapQual, nullptr, "map_qual", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot readSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(readDealloc)},
    {Py_tp_doc, const_cast<char*>("Read objects\n\n"
                                  "One read of the read cache, as returned by Context.fetch_reads().  Its\n"
                                  "attributes raise RuntimeError once the read has been purged.")},
    {Py_tp_methods, readMethods},
    {Py_tp_getset, readGetSet},
    {0, nullptr},
};

PyType_Spec readSpec = {"ravelith.Read", int(sizeof(ReadObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, readSlots};

// ---------------------------------------------------------------------------
// The module

int moduleExec(PyObject* m)
{
    // Runs for each module instance under multi-phase init, so every sub-interpreter that imports
    // the module builds its own two types. The state memory starts zeroed.
    ModuleState* st = static_cast<ModuleState*>(PyModule_GetState(m));
    st->contextType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(m, &contextSpec, nullptr));
    // On a failure, the types already made stay in the state until moduleClear releases them.
    if (st->contextType == nullptr) return -1;
    st->readType = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(m, &readSpec, nullptr));
    if (st->readType == nullptr) return -1;
    // Reachable for isinstance() and help(); still not to be instantiated.
    if (PyModule_AddObjectRef(m, "Context", reinterpret_cast<PyObject*>(st->contextType)) < 0) return -1;
    if (PyModule_AddObjectRef(m, "Read", reinterpret_cast<PyObject*>(st->readType)) < 0) return -1;
    return 0;
}

// Each type refers back to its module, and the module state refers to the types. Visiting them
// lets the cyclic GC see and break that cycle.
int moduleTraverse(PyObject* m, visitproc visit, void* arg)
{
    ModuleState* st = static_cast<ModuleState*>(PyModule_GetState(m));
    if (st != nullptr) {
        Py_VISIT(st->contextType);
        Py_VISIT(st->readType);
    }
    return 0;
}

int moduleClear(PyObject* m)
{
    ModuleState* st = static_cast<ModuleState*>(PyModule_GetState(m));
    if (st != nullptr) {
        Py_CLEAR(st->contextType);
        Py_CLEAR(st->readType);
    }
    return 0;
}

// Called when the module object is freed; clearing twice is harmless because Py_CLEAR nulls each
// field.
void moduleFree(void* m) { moduleClear(static_cast<PyObject*>(m)); }

PyModuleDef_Slot moduleSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(moduleExec)},
    {0, nullptr},
};

PyModuleDef moduleDef = {
    PyModuleDef_HEAD_INIT,    "ravelith",  "Ravelith builtin module",
    int(sizeof(ModuleState)), nullptr,     moduleSlots,
    moduleTraverse,           moduleClear, moduleFree,
};

// Returns the definition itself, which marks multi-phase init; moduleExec then runs per instance.
PyObject* initModule() { return PyModuleDef_Init(&moduleDef); }

// The read groups of the merged read header: one read-only mapping of tag to
// value per group, in header order.
PyObject* buildReadGroups(const ReadCache* cache)
{
    // The caller has checked that the header exists.
    const std::vector<ReadGroup>& groups = cache->header->readGroups;
    Ref tuple(PyTuple_New(Py_ssize_t(groups.size())));
    if (tuple.p == nullptr) return nullptr;
    for (size_t i = 0; i < groups.size(); ++i) {
        Ref dict(PyDict_New());
        if (dict.p == nullptr) return nullptr;
        for (const auto& kv : groups[i].attributes) {
            Ref k(text(kv.first.c_str()));
            Ref v(text(kv.second.c_str()));
            // For a tag repeated in a group's attributes, the later value replaces the earlier
            // one.
            if (k.p == nullptr || v.p == nullptr || PyDict_SetItem(dict.p, k.p, v.p) < 0) return nullptr;
        }
        // The proxy is a read-only view that holds the dict, so scripts can read a group but not
        // change the shared data.
        PyObject* proxy = PyDictProxy_New(dict.p);
        if (proxy == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.p, Py_ssize_t(i), proxy);
    }
    return tuple.release();
}

// Expects a Context object; nothing is checked.
ContextObject* asContext(PyObject* o) { return reinterpret_cast<ContextObject*>(o); }

} // namespace

// PyImport_AppendInittab only takes effect when called before the interpreter is initialized.
void registerModule() { PyImport_AppendInittab("ravelith", initModule); }

// An engine Context takes a parent, the algo Context. It copies the parent's extension pair and
// shares its read-group tuple. A Context without a parent builds the tuple from the read header,
// if there is one. Owner is what tlsOwner must equal for owner-checked calls.
PyObject* makeContext(PyObject* module, const AlgoContext* ctx, PyObject* parent, const void* owner)
{
    ModuleState* st = static_cast<ModuleState*>(PyModule_GetState(module));
    if (st == nullptr || st->contextType == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "The ravelith module is not ready");
        return nullptr;
    }
    ContextObject* self = reinterpret_cast<ContextObject*>(st->contextType->tp_alloc(st->contextType, 0));
    // tp_alloc zero-fills, so readGroups is null and the extension is 0/0 unless set below.
    if (self == nullptr) return nullptr;
    self->ctx = ctx;
    self->owner = owner;
    self->position = 0;
    self->batches = new (std::nothrow) std::deque<BatchPtr>();
    if (self->batches == nullptr) {
        // contextDealloc handles this half-built object: batches is null and no mover entry exists
        // yet.
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    if (parent != nullptr) {
        ContextObject* p = asContext(parent);
        self->extensionBefore = p->extensionBefore;
        self->extensionAfter = p->extensionAfter;
        // XINCREF because the parent may have no read groups.
        Py_XINCREF(p->readGroups);
        self->readGroups = p->readGroups;
    } else if (ctx != nullptr && ctx->readCache != nullptr && ctx->readCache->header != nullptr) {
        self->readGroups = buildReadGroups(ctx->readCache);
        if (self->readGroups == nullptr) {
            Py_DECREF(self);
            return nullptr;
        }
    }
    return reinterpret_cast<PyObject*>(self);
}

// Reads back the values the script set on the extension attribute.
void contextExtension(PyObject* context, uint32_t& before, uint32_t& after)
{
    before = asContext(context)->extensionBefore;
    after = asContext(context)->extensionAfter;
}

uint32_t contextPosition(PyObject* context) { return asContext(context)->position; }

void setContextPosition(PyObject* context, uint32_t pos) { asContext(context)->position = pos; }

void dropBatches(PyObject* context)
{
    ContextObject* self = asContext(context);
    // Every Read fetched through this Context reports "purged" from now on.
    if (self->batches != nullptr) self->batches->clear();
}

void detachContext(PyObject* context)
{
    ContextObject* self = asContext(context);
    // Batches and the mover entry go before ctx is cleared. After this, each owner-checked call
    // and each Read of this Context raises RuntimeError, while the object itself lives as long as
    // the script holds it.
    dropBatches(context);
    forgetMover(self);
    self->ctx = nullptr;
}

// Holds for the calling thread only, until it is set again.
void setCurrentOwner(const void* owner) { tlsOwner = owner; }

const void* currentOwner() { return tlsOwner; }

std::string takeFrameworkError()
{
    // The swap empties the slot, so the next failure on this thread is recorded afresh.
    std::string e;
    e.swap(tlsFrameworkError);
    return e;
}

} // namespace ravelith_py
