/*
 * Implements StringMdbSet on one LMDB database file. openEnv() creates the environment, opens the
 * unnamed database in a short transaction and stamps the opening with a fresh generation number.
 * Lookups get their transaction from readTxn(). In mode "r" that is a per-thread transaction kept
 * in a thread_local list and also in the set's readers vector, so close() can abort them all from
 * one thread. Each write runs in its own write transaction. On MDB_MAP_FULL the write is dropped,
 * grow() doubles the map by closing and reopening the environment, and the write is repeated.
 */
#include "readdata/lmdb_string_set.h"

#include <lmdb.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/error.h"

namespace {

// Shared by all sets and threads. fetch_add hands each openEnv() call a distinct value starting at
// 1, so a set's generation is never 0 once it has been opened.
std::atomic<uint64_t> nextGeneration{1};

// This thread's kept read transactions, by the generation of the opening
// they belong to (generations are never reused, so an entry of a closed set
// is never matched again).
thread_local std::vector<std::pair<uint64_t, MDB_txn*>> threadReaders;

// Strips the directory part of __FILE__ for the error text, e.g. "src/readdata/x.cpp" gives
// "x.cpp".
const char* baseName(const char* file)
{
    const char* slash = std::strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

// One error line: the call that failed, where, and LMDB's reason.
[[noreturn]] void mdbFail(const char* file, int line, const char* call, int rc)
{
    throw RuntimeError(format_error("mdb failed: %s:%d: %s: %s", baseName(file), line, call, mdb_strerror(rc)));
}

// A macro, so that __FILE__ and __LINE__ name the failing call site rather than mdbFail itself.
#define MDB_FAIL(call, rc) mdbFail(__FILE__, __LINE__, call, rc)

// Writes need an open database.
void requireOpen(const MDB_env* env, const std::string& path)
{
    if (env == nullptr) throw RuntimeError(format_error("mdb failed: %s is closed", path.c_str()));
}

// A null string becomes a zero-length key. Callers test mv_size == 0 before any LMDB call. The key
// points at the caller's characters, and strlen leaves out the terminator.
MDB_val keyOf(const char* s)
{
    MDB_val k;
    k.mv_data = const_cast<char*>(s != nullptr ? s : "");
    k.mv_size = s != nullptr ? std::strlen(s) : 0;
    return k;
}

} // namespace

// Opening in the constructor means an exception leaves no object behind; grown starts false, so a
// "w" set uses exactly the given size.
StringMdbSet::StringMdbSet(const std::string& path, const std::string& mode, size_t size)
    : filename(path), rwMode(mode), mapsize(size)
{
    openEnv();
}

StringMdbSet::~StringMdbSet()
{
    try {
        close();
    } catch (const Exception&) {
        // printed by close()
    }
}

// Closing first releases the old environment and its kept readers. grown is reset so the new
// mode's map-size rule applies unchanged.
void StringMdbSet::open(const std::string& path, const std::string& mode, size_t size)
{
    close();
    filename = path;
    rwMode = mode;
    mapsize = size;
    grown = false;
    openEnv();
}

void StringMdbSet::openEnv()
{
    MDB_env* e = nullptr;
    int rc = mdb_env_create(&e);
    if (rc != 0) MDB_FAIL("mdb_env_create(&env)", rc);
    auto failWith = [&](const char* call, int code) {
        mdb_env_close(e);
        MDB_FAIL(call, code);
    };
    // 256 + 1 reader slots: in mode "r" each thread's kept read transaction holds a slot until
    // close().
    rc = mdb_env_set_maxreaders(e, 256 + 1);
    if (rc != 0) failWith("mdb_env_set_maxreaders(env, 256+1)", rc);
    // A grown map applies in every writable mode; mode "w" starts with the
    // size it was given.
    if (rwMode == "w" || (grown && writable())) {
        rc = mdb_env_set_mapsize(e, mapsize);
        if (rc != 0) failWith("mdb_env_set_mapsize(env, mapsize)", rc);
    }
    rc = mdb_env_set_maxdbs(e, 4);
    if (rc != 0) failWith("mdb_env_set_maxdbs(env, 4)", rc);
    // Read transactions are not tied to threads (MDB_NOTLS): the set keeps
    // one per thread and ends them all from the thread that closes it.
    unsigned int flag = MDB_NOTLS;
    if (rwMode == "r")
        flag |= MDB_RDONLY;
    else if (rwMode == "w")
        flag |= MDB_WRITEMAP;
    // MDB_NOLOCK means there is no lock file, and MDB_NOSUBDIR makes the path the database file
    // itself. 0664 is the permission used when the file is created.
    rc = mdb_env_open(e, filename.c_str(), MDB_NOSYNC | flag | MDB_NOSUBDIR | MDB_NOLOCK, 0664);
    if (rc != 0) {
        // The name list the user gave cannot be opened: say which and why.
        mdb_env_close(e);
        throw RuntimeError(format_error("Failed to open the LMDB name list %s: %s (mdb_env_open)", filename.c_str(),
                                        mdb_strerror(rc)));
    }
    MDB_txn* txn = nullptr;
    // A database handle must be opened inside a transaction. Committing it makes dbi usable by the
    // later transactions.
    rc = mdb_txn_begin(e, nullptr, rwMode == "r" ? MDB_RDONLY : 0, &txn);
    if (rc != 0) failWith("mdb_txn_begin(env, NULL, (rw_mode == \"r\") ? MDB_RDONLY : 0, &txn)", rc);
    MDB_dbi d = 0;
    rc = mdb_dbi_open(txn, nullptr, rwMode == "r" ? 0 : MDB_CREATE, &d);
    if (rc != 0) {
        mdb_txn_abort(txn);
        failWith("mdb_dbi_open(txn, NULL, (rw_mode == \"r\") ? 0 : MDB_CREATE, &dbi)", rc);
    }
    rc = mdb_txn_commit(txn);
    if (rc != 0) failWith("mdb_txn_commit(txn)", rc);
    env = e;
    dbi = d;
    // The new generation makes every thread's kept entries of an earlier opening unreachable in
    // readTxn().
    generation = nextGeneration.fetch_add(1);
}

// Runs under readersLock because readTxn() appends from other threads. The thread_local entries
// are left in place; their generation no longer matches after reopening.
void StringMdbSet::endReaders()
{
    std::lock_guard<std::mutex> lock(readersLock);
    for (MDB_txn* t : readers) mdb_txn_abort(t);
    readers.clear();
}

void StringMdbSet::close()
{
    if (env == nullptr) return;
    endReaders();
    // Commits do not flush (MDB_NOSYNC): a database that was written is
    // flushed once here, so that it is whole on disk for the runs that read
    // it later.
    const int synced = writable() ? mdb_env_sync(env, 1) : 0;
    mdb_dbi_close(env, dbi);
    mdb_env_close(env);
    env = nullptr;
    // The sync error is thrown only after the environment is closed and env is null, so the set
    // ends closed either way.
    if (synced != 0) MDB_FAIL("mdb_env_sync(env, 1)", synced);
}

// Mode "r" first looks for this thread's transaction of the current generation. In writable modes
// a new transaction is begun for every lookup, so lookups see committed writes. The caller commits
// it because *own is true.
MDB_txn* StringMdbSet::readTxn(bool* own) const
{
    if (rwMode == "r") {
        for (const auto& e : threadReaders)
            if (e.first == generation) {
                *own = false;
                return e.second;
            }
    }
    MDB_txn* txn = nullptr;
    const int rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
    if (rc != 0) MDB_FAIL("mdb_txn_begin(env, NULL, MDB_RDONLY, &txn)", rc);
    if (rwMode != "r") {
        *own = true;
        return txn;
    }
    {
        // readers is shared between threads, so it is guarded; threadReaders is per thread and
        // needs no lock.
        std::lock_guard<std::mutex> lock(readersLock);
        readers.push_back(txn);
    }
    threadReaders.emplace_back(generation, txn);
    *own = false;
    return txn;
}

bool StringMdbSet::contains(const char* s) const
{
    if (env == nullptr) return false;
    bool own = false;
    MDB_txn* txn = readTxn(&own);
    MDB_val k = keyOf(s);
    MDB_val v;
    // The empty key is answered as absent without touching LMDB. Any mdb_get error other than
    // success also yields false.
    const int rc = k.mv_size == 0 ? MDB_NOTFOUND : mdb_get(txn, dbi, &k, &v);
    if (own) {
        // Committing a read-only transaction ends it. A kept one (own false) stays open for the
        // next lookup.
        const int crc = mdb_txn_commit(txn);
        if (crc != 0) MDB_FAIL("mdb_txn_commit(txn)", crc);
    }
    return rc == 0;
}

// ms_entries is the number of keys, i.e. the number of stored strings.
size_t StringMdbSet::size() const
{
    if (env == nullptr) return 0;
    bool own = false;
    MDB_txn* txn = readTxn(&own);
    MDB_stat mst;
    int rc = mdb_stat(txn, dbi, &mst);
    if (rc != 0) {
        if (own) mdb_txn_abort(txn);
        MDB_FAIL("mdb_stat(txn, dbi, &mst)", rc);
    }
    if (own) {
        rc = mdb_txn_commit(txn);
        if (rc != 0) MDB_FAIL("mdb_txn_commit(txn)", rc);
    }
    return mst.ms_entries;
}

// Asks the environment rather than returning mapsize, so a mode that never set a size still
// reports LMDB's actual map size.
size_t StringMdbSet::mapSize() const
{
    if (env == nullptr) return 0;
    MDB_envinfo info;
    mdb_env_info(env, &info);
    return info.me_mapsize;
}

// The doubled > before test guards against wrap-around and against a size of 0. With before =
// 10485760, the map becomes 20971520 after close() and openEnv(). close() also flushes what was
// written so far.
void StringMdbSet::grow()
{
    const size_t before = mapSize();
    const size_t doubled = before * 2;
    if (doubled > before) {
        mapsize = doubled;
        grown = true;
        close();
        openEnv();
    }
    // A map that cannot grow would fill again at once: give up.
    if (mapSize() <= before) MDB_FAIL("mdb_env_set_mapsize(env, mapsize)", MDB_MAP_FULL);
}

// Stores the key with an empty value. MDB_KEYEXIST counts as success, so adding a present string
// returns true.
bool StringMdbSet::add(const char* s)
{
    requireOpen(env, filename);
    MDB_val k = keyOf(s);
    if (k.mv_size == 0) return false;
    for (;;) {
        MDB_txn* txn = nullptr;
        int rc = mdb_txn_begin(env, nullptr, 0, &txn);
        if (rc != 0) MDB_FAIL("mdb_txn_begin(env, NULL, 0, &txn)", rc);
        MDB_val v{0, nullptr};
        rc = mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA);
        if (rc == MDB_KEYEXIST) rc = 0;
        if (rc != 0) {
            // The write transaction is aborted before grow(), which closes the environment. The
            // loop then repeats the whole put in a new transaction.
            mdb_txn_abort(txn);
            if (rc == MDB_MAP_FULL) {
                grow();
                continue;
            }
            MDB_FAIL("mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA)", rc);
        }
        rc = mdb_txn_commit(txn);
        // A failed commit has already freed its transaction in LMDB, so no abort is needed before
        // growing.
        if (rc == MDB_MAP_FULL) {
            grow();
            continue;
        }
        if (rc != 0) MDB_FAIL("mdb_txn_commit(txn)", rc);
        return true;
    }
}

// One transaction for all strings: a full map aborts it, undoing every put made so far, and after
// grow() the loop restarts from the first string. all only ever turns false, so repeated passes do
// not change it.
bool StringMdbSet::addAll(const std::vector<const char*>& strings)
{
    requireOpen(env, filename);
    bool all = true;
    for (;;) {
        MDB_txn* txn = nullptr;
        int rc = mdb_txn_begin(env, nullptr, 0, &txn);
        if (rc != 0) MDB_FAIL("mdb_txn_begin(env, NULL, 0, &txn)", rc);
        bool full = false;
        for (const char* s : strings) {
            MDB_val k = keyOf(s);
            if (k.mv_size == 0) {
                all = false;
                continue;
            }
            MDB_val v{0, nullptr};
            rc = mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA);
            if (rc == 0 || rc == MDB_KEYEXIST) continue;
            mdb_txn_abort(txn);
            if (rc != MDB_MAP_FULL) MDB_FAIL("mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA)", rc);
            full = true;
            break;
        }
        if (!full) {
            rc = mdb_txn_commit(txn);
            if (rc == 0) return all;
            if (rc != MDB_MAP_FULL) MDB_FAIL("mdb_txn_commit(txn)", rc);
        }
        grow();
    }
}

// Returns -1 for an empty key without touching LMDB. A delete can also hit MDB_MAP_FULL, since it
// writes copies of pages, and is then retried after grow().
int StringMdbSet::remove(const char* s)
{
    requireOpen(env, filename);
    MDB_val k = keyOf(s);
    if (k.mv_size == 0) return -1;
    for (;;) {
        MDB_txn* txn = nullptr;
        int rc = mdb_txn_begin(env, nullptr, 0, &txn);
        if (rc != 0) MDB_FAIL("mdb_txn_begin(env, NULL, 0, &txn)", rc);
        rc = mdb_del(txn, dbi, &k, nullptr);
        if (rc == MDB_NOTFOUND) {
            mdb_txn_abort(txn);
            return -1;
        }
        if (rc != 0) {
            mdb_txn_abort(txn);
            if (rc == MDB_MAP_FULL) {
                grow();
                continue;
            }
            MDB_FAIL("mdb_del(txn, dbi, &k, NULL)", rc);
        }
        rc = mdb_txn_commit(txn);
        if (rc == MDB_MAP_FULL) {
            grow();
            continue;
        }
        if (rc != 0) MDB_FAIL("mdb_txn_commit(txn)", rc);
        return 0;
    }
}
