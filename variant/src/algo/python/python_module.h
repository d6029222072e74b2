// The builtin module "ravelith" that scripts of the Python algo see: the
// types Context (the run, the reference, the reads of an algo or engine) and
// Read (one read of the read cache).
//
// The module is registered with the interpreter before it starts and is
// imported afresh into every sub-interpreter, so each script gets module and
// type objects of its own.  Everything here runs with the interpreter lock
// held unless stated otherwise.
#pragma once

#include <cstdint>
#include <string>

struct _object;
typedef struct _object PyObject;
struct AlgoContext;

namespace ravelith_py {

// Adds "ravelith" to the interpreter's table of builtin modules; call once,
// before the interpreter is initialised.
void registerModule();

// A new Context of `module` (the "ravelith" module of the calling
// sub-interpreter) over `ctx`.  With a parent Context the extension and the
// read groups are taken from it; without one the read groups are built from
// the context's read cache.  `owner` is the algo or engine whose callbacks
// may use the object.  Null with a Python error set on failure.
PyObject* makeContext(PyObject* module, const AlgoContext* ctx, PyObject* parent, const void* owner);

// Extension (before, after) and position of a Context.
void contextExtension(PyObject* context, uint32_t& before, uint32_t& after);
uint32_t contextPosition(PyObject* context);
void setContextPosition(PyObject* context, uint32_t pos);
// Drops every read batch of the Context: its Read objects become purged.
void dropBatches(PyObject* context);
// Cuts the Context off its framework context (the engine or algo is going
// away): every later use raises instead of reaching freed memory.
void detachContext(PyObject* context);

// The algo or engine whose callback runs on this thread (null: none).  Set
// by the algo around every callback; a Context or Read made for another
// owner refuses to work.
void setCurrentOwner(const void* owner);
const void* currentOwner();

// A failure of the framework (a read or reference read error) met during the
// current callback.  Scripts see it as an exception, but the callback fails
// even when the script catches it, so that a damaged input never passes as
// a good result.  take...() returns the first such message and clears it.
std::string takeFrameworkError();

} // namespace ravelith_py
