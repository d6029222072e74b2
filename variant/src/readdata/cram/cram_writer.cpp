// CRAM output: the writer of one file or one part, its encode queue on the
// pool, and the factories behind createReadWriter and
// createParallelReadWriter.
#include "readdata/cram/cram_writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/coop.h"
#include "base/error.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_encode.h"
#include "readdata/cram/cram_impl.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stream.h"
#include "readdata/cram/parallel_cram_writer.h"
#include "readdata/io/io_handle.h"

namespace {

// Caps a queue at 32 slots, however many threads the pool has.
constexpr int kMaxSlots = 32;

// Waits for a task's future; a pool thread runs queued tasks meanwhile.
void waitTask(thread_coop* pool, std::future<void>& f)
{
    // A calling thread with a pool index runs queued tasks while it waits rather than blocking.
    // That way it does not take a thread away from the pool while waiting on work the pool must
    // run. Other threads simply block.
    if (thread_coop::index() >= 0) {
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) pool->run(1);
    } else {
        f.wait();
    }
}

bool taskFinished(std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// The timer is looked up once. The result is left in the slot for takeOldest to check.
void encodeContainerTask(CRAMEncodeSlot* s)
{
    static Timer* timer = Timer::get("cram::encode_container");
    Timer::Stage stage(timer);
    s->result = cram_encode_container(s->file, s->container);
}

} // namespace

std::mutex& cramPoolMutex()
{
    // Guards the usage counters shared by every writer on every pool.
    static std::mutex m;
    return m;
}

std::map<thread_coop*, CRAMPoolCounters>& cramPoolUsage()
{
    // One entry per pool: the number of writers using it and the number of their containers in
    // flight.
    static std::map<thread_coop*, CRAMPoolCounters> usage;
    return usage;
}

// ---- CRAMData ------------------------------------------------------------------------

CRAMData::~CRAMData() { clear(); }

void CRAMData::clear()
{
    // Swapping with empty containers releases the memory instead of only clearing it.
    std::deque<CRAMIndexEntry>().swap(entries);
    for (cram_container_rec* c : containers) cram_container_destroy(c);
    std::vector<cram_container_rec*>().swap(containers);
}

// ---- CRAMEncodeQueue -----------------------------------------------------------------

CRAMEncodeQueue::CRAMEncodeQueue(thread_coop* p, int nslots) : pool(p), slots((size_t)nslots)
{
    // Slots are pushed in reverse order, so the first free.back() is slot 0.
    for (int i = nslots - 1; i >= 0; i--) free.push_back(&slots[(size_t)i]);
}

void CRAMEncodeQueue::submit(CRAMEncodeSlot* s)
{
    std::promise<void> done;
    // The future is stored before the task is enqueued, so it is valid as soon as the task could
    // run. pending keeps submission order, which is the order containers are written in.
    s->task = done.get_future();
    thread_coop::task_type t([s] { encodeContainerTask(s); }, std::move(done));
    pool->enqueue(std::move(t));
    pending.push_back(s);
}

// ---- openCramOutput ------------------------------------------------------------------

void abandonCramOutput(CRAMImpl*& handle, CRAMIndexHelper*& index)
{
    // Both pointers are set to null, so a second call does nothing.
    if (index) {
        index->discard();
        delete index;
        index = nullptr;
    }
    if (handle) {
        handle->abandon();
        delete handle;
        handle = nullptr;
    }
}

CRAMImpl* openCramOutput(const char* path, FAHandle* reference, const std::map<std::string, std::string>& options,
                         bam1_header_t* header, int writeHeader, const char* written)
{
    CRAMImpl* h;
    // "-" means standard output.
    if (std::strcmp(path, "-") == 0) {
        // A copy of standard output, so that closing the file leaves the
        // process's descriptor open.
        int fd = ::dup(1);
        if (fd < 0) throw RuntimeError(format_error("Failed to open cram file %s: %s", path, std::strerror(errno)));
        h = new CRAMImpl(new POSIXIOHandle(fd, 1), "-");
    } else if (written != nullptr && std::strcmp(written, path) != 0) {
        // The bytes go to `written`; the file still carries the output's
        // own name (its file id).
        IOHandle* out = IOHandle::open(written, "w");
        if (out == nullptr)
            throw RuntimeError(format_error("Failed to open cram file %s: %s", path, std::strerror(errno)));
        h = new CRAMImpl(out, path);
    } else {
        h = new CRAMImpl(path);
    }
    try {
        // If open, configuration or the header write throws, the handle is abandoned and deleted
        // before the exception is rethrown. The caller therefore never receives a half-opened
        // handle.
        h->open("w");
        h->setReference(reference);
        h->setOptions(options);
        // Without a header, no header is written and the handle is returned as it is.
        if (!header) return h;
        h->setHeader(header);
        if (writeHeader && h->writeHeader() < 0)
            throw RuntimeError(format_error("Failed to write to %s: %s", h->path.c_str(), h->errorText()));
        // The handle keeps no pointer to the header once it has been written.
        h->setHeader(nullptr);
    } catch (...) {
        h->abandon();
        delete h;
        throw;
    }
    return h;
}

// ---- CRAMWriter ----------------------------------------------------------------------

CRAMWriter::CRAMWriter(const CRAMWriterConfig& c) : ReadWriter(c.path, c.options), reference(c.reference)
{
    // A basesInContainer of 0 or less keeps the default threshold.
    level = c.level;
    if (c.basesInContainer > 0) baseThreshold = c.basesInContainer;
    indexFile = c.indexPath;
    multiRef = c.multiRefPerSlice;
    auto v = c.options.find("version");
    // Any version string starting with '1' counts as 1.x.
    const bool v1 = v != c.options.end() && v->second.compare(0, 1, "1") == 0;
    if (multiRef > 1 || (multiRef && v1))
        throw InvalidArgument(format_error("%s: multi_ref_per_slice must be 0 or 1 (and 0 with a 1.x version); got %d",
                                           path.c_str(), multiRef));
}

CRAMWriter::~CRAMWriter() { release(); }

// Pending containers are waited for before they are destroyed. The pool counters then drop by this
// writer's in-flight count, and the pool's entry is erased when its last writer leaves. The output
// and any index are then abandoned, so anything not finished by doneBam is discarded.
void CRAMWriter::release()
{
    if (queue) {
        // Tasks still running own their containers until they end.
        for (CRAMEncodeSlot* s : queue->pending) {
            if (s->task.valid()) waitTask(queue->pool, s->task);
            cram_container_destroy(s->container);
            s->container = nullptr;
        }
        {
            std::lock_guard<std::mutex> g(cramPoolMutex());
            auto it = cramPoolUsage().find(queue->pool);
            if (it != cramPoolUsage().end()) {
                it->second.inFlight -= (int64_t)queue->pending.size();
                if (--it->second.writers <= 0) cramPoolUsage().erase(it);
            }
        }
        delete queue;
        queue = nullptr;
    }
    // Never completed by doneBam.
    abandonCramOutput(handle, indexHelper);
    cramData.clear();
}

void CRAMWriter::open(const char* name, bam1_header_t* hdr, int wh, int bi)
{
    // Reopening first discards whatever the previous open left behind.
    release();
    withHeader = wh;
    buildIndex = bi;
    header = hdr;
    lastError = 0;
    lastErrorText.clear();
    const std::string p = name ? name : path;
    if (buildIndex && withHeader) {
        // The index goes to indexFile if one is set. Otherwise it gets "" when the output is
        // standard output, and null in every other case.
        const char* indexName = !indexFile.empty() ? indexFile.c_str() : path == "-" || p == "-" ? "" : nullptr;
        indexHelper = new CRAMIndexHelper(p, hdr ? hdr->n_targets : 0, indexName);
    }
    file = p;
    try {
        handle = openCramOutput(p.c_str(), reference, options, header, withHeader);
    } catch (...) {
        // The index helper is deleted when the output cannot be opened.
        delete indexHelper;
        indexHelper = nullptr;
        throw;
    }
    // -2 differs from every tid a record carries, so the first record always takes the
    // reference-change branch. With no container yet, that flush does nothing.
    currentRef = -2;
    recordedTrials = 0;
    basesInContainer = 0;
}

void CRAMWriter::setFlushError()
{
    if (errno) {
        lastError = errno;
        lastErrorText = std::strerror(errno);
    } else {
        // 256 marks a failure that left errno unset.
        lastError = 256;
        lastErrorText = "Failed to flush container";
    }
}

int CRAMWriter::write(bam1_t* b)
{
    if (!handle || !handle->file) {
        lastError = EBADF;
        lastErrorText = "no open output";
        return -1;
    }
    cram_file* f = handle->file;
    if (b->core.tid != currentRef) {
        // With multiRef off, a change of reference closes the current container, so each container
        // holds a single reference.
        if (!multiRef) {
            int r = flushContainer(f);
            if (r < 0) return r;
        }
        currentRef = b->core.tid;
    }
    const int64_t before = f->fp ? cram_stream_tell(f->fp) : 0;
    int rc = handle->write(b);
    // Bases are added even when the write fails.
    basesInContainer += b->core.l_qseq;
    if (rc < 0) {
        lastError = handle->errorCode();
        lastErrorText = handle->errorText();
        return rc;
    }
    // Containers are written only here, in the order they are cut: one the
    // record queue wrote by itself would have no index entries and would
    // break the layout of a part file.
    if (f->fp && cram_stream_tell(f->fp) != before) {
        lastError = 256;
        lastErrorText = "Failed to flush container";
        return -1;
    }
    cram_container_rec* c = f->ctr;
    // A container is cut when its bases reach baseThreshold or its record count reaches max_c_rec.
    if (basesInContainer >= baseThreshold || (c && c->max_c_rec > 0 && c->curr_c_rec >= c->max_c_rec))
        return flushContainer(f);
    return rc;
}

int CRAMWriter::flushContainer(cram_file* f)
{
    cram_container_rec* c = f->ctr;
    if (!c) return 0;
    // The slice still being filled is counted before the container is prepared.
    if (c->slice) c->curr_slice++;
    errno = 0;
    if (cram_prepare_container(f, c, 0, 1) < 0) {
        setFlushError();
        return -1;
    }
    f->ctr = nullptr;
    // Containers are encoded inline, in the calling thread, until one has filled f->trials, and
    // always when there is no queue. Every queued container then starts from those recorded
    // trials.
    if (!queue || recordedTrials == 0) {
        static Timer* timer = Timer::get("cram::encode_container");
        int r;
        {
            Timer::Stage stage(timer);
            r = cram_encode_container(f, c);
        }
        if (r < 0) {
            cram_container_destroy(c);
            lastError = 512;
            lastErrorText = "Failed to encode container";
            return r;
        }
        cram_slice_rec* last = c->curr_slice > 0 && c->slices ? c->slices[c->curr_slice - 1] : nullptr;
        const int lastRecords = last && last->hdr ? last->hdr->num_records : 0;
        // A container's trials are recorded only when it has more than one slice, or its last
        // slice is at least half of seqs_per_slice, and c->trials[12] has no trials left.
        if ((c->curr_slice > 1 || lastRecords >= f->seqs_per_slice / 2) && c->trials && f->trials &&
            c->trials[12].trials <= 0) {
            std::memcpy(f->trials, c->trials, sizeof(cram_method_trial) * CRAM_TRIAL_SERIES);
            recordedTrials++;
        }
        errno = 0;
        // writeContainer takes ownership of c whether or not the write succeeds.
        int rc = writeContainer(f, c);
        if (rc >= 0) {
            basesInContainer = 0;
            return rc;
        }
        return -1;
    }
    CRAMEncodeQueue* q = queue;
    // c is this writer's until it is submitted, also when taking back an
    // earlier container fails or throws.
    std::unique_ptr<cram_container_rec, void (*)(cram_container_rec*)> held(c, cram_container_destroy);
    // Write what is finished, oldest first.
    while (!q->pending.empty() && taskFinished(q->pending.front()->task))
        if (takeOldest(false) < 0) return -1;
    // Containers in flight hold their records and blocks: with as many in
    // flight on the pool as it has threads, this writer first takes back its
    // own oldest (running pool tasks while it waits), so that the memory of
    // all writers together stays near one container per thread.
    bool busy;
    {
        std::lock_guard<std::mutex> g(cramPoolMutex());
        // Shares one in-flight count among all writers on the pool and compares it with the pool's
        // thread count.
        busy = *q->inFlight >= (int64_t)q->pool->size();
    }
    // When there is no free slot, or the pool is busy and this writer has containers pending, the
    // writer waits for its oldest container and writes it, which frees a slot. When the pool is
    // busy but this writer has nothing pending, it only runs pool work.
    if (q->free.empty() || (busy && !q->pending.empty())) {
        if (takeOldest(true) < 0) return -1;
    } else if (busy) {
        q->pool->run(0);
    }
    CRAMEncodeSlot* s = q->free.back();
    q->free.pop_back();
    {
        std::lock_guard<std::mutex> g(cramPoolMutex());
        ++*q->inFlight;
    }
    // From here on, the slot and the queued task own the container.
    held.release();
    s->result = 0;
    s->file = f;
    s->container = c;
    // Copies the writer's current trial state into the container before encoding, so each queued
    // container starts from the latest recorded trials.
    if (c->trials && f->trials) std::memcpy(c->trials, f->trials, sizeof(cram_method_trial) * CRAM_TRIAL_SERIES);
    q->submit(s);
    basesInContainer = 0;
    return 0;
}

int CRAMWriter::takeOldest(bool wait)
{
    CRAMEncodeQueue* q = queue;
    // The slot is returned to the free list and the in-flight count decremented before the wait.
    // On a failure or an exception, the slot is therefore already free and no longer pending.
    CRAMEncodeSlot* s = q->pending.front();
    q->pending.pop_front();
    q->free.push_back(s);
    {
        std::lock_guard<std::mutex> g(cramPoolMutex());
        --*q->inFlight;
    }
    if (wait) {
        q->pool->run(0);
        waitTask(q->pool, s->task);
    }
    q->pool->run(0);
    std::future<void> t = std::move(s->task);
    cram_container_rec* c = s->container;
    s->container = nullptr;
    try {
        // get() rethrows an exception raised in the task. The container is destroyed before it
        // propagates.
        t.get();
    } catch (...) {
        cram_container_destroy(c);
        throw;
    }
    if (s->result < 0) {
        cram_container_destroy(c);
        lastError = 512;
        lastErrorText = "Failed to encode container";
        return -1;
    }
    errno = 0;
    // Containers are written here in submission order, because takeOldest always takes the front
    // of pending.
    return writeContainer(s->file, c) < 0 ? -1 : 0;
}

int CRAMWriter::writeContainer(cram_file* f, cram_container_rec* c)
{
    // Index entries are collected before the write, in container order.
    if (buildIndex) handle->collectIndexEntries(c, cramData.entries);
    // A part file gets only the container body, and the container is kept in cramData for the
    // caller. A whole file gets the full container, which is then destroyed and its index entries
    // passed to the helper.
    int r = withHeader ? cram_container_write(f, c) : cram_container_write_body(f, c);
    if (r < 0) {
        // Falls back to the file's recorded system error when errno is unset.
        if (!errno && f->sys_err) errno = f->sys_err;
        setFlushError();
        if (withHeader)
            cram_container_destroy(c);
        else
            cramData.containers.push_back(c);
        return r;
    }
    if (!withHeader) {
        cramData.containers.push_back(c);
        return r;
    }
    cram_container_destroy(c);
    if (indexHelper) drainIndexEntries();
    return r;
}

void CRAMWriter::drainIndexEntries()
{
    if (!indexHelper) return;
    // Moves every collected entry into the index helper and empties the list.
    for (const CRAMIndexEntry& e : cramData.entries) indexHelper->add(e);
    cramData.entries.clear();
}

void CRAMWriter::setAsync(thread_coop* pool)
{
    // Every pending container is written even after a failure. Only the first failure's text is
    // kept and thrown once the queue has been removed. An exception instead releases the whole
    // writer.
    if (queue) {
        CRAMEncodeQueue* q = queue;
        bool failed = false;
        std::string text;
        try {
            while (!q->pending.empty()) {
                const int r = takeOldest(true);
                if (r < 0 && !failed) {
                    failed = true;
                    text = lastErrorText;
                }
            }
        } catch (...) {
            release();
            throw;
        }
        {
            std::lock_guard<std::mutex> g(cramPoolMutex());
            auto it = cramPoolUsage().find(q->pool);
            // Unregisters this writer from the old pool.
            if (it != cramPoolUsage().end() && --it->second.writers <= 0) cramPoolUsage().erase(it);
        }
        delete q;
        queue = nullptr;
        if (failed)
            throw RuntimeError(
                format_error("Failed to write to %s: %s", handle ? handle->path.c_str() : file.c_str(), text.c_str()));
    }
    // A pool without threads could never run the tasks: encode here.
    if (pool && pool->size() > 0) {
        // A queue has min(32, threads) slots. Its inFlight points at the pool's shared counter.
        queue = new CRAMEncodeQueue(pool, std::min(kMaxSlots, pool->size()));
        std::lock_guard<std::mutex> g(cramPoolMutex());
        CRAMPoolCounters& u = cramPoolUsage()[pool];
        u.writers++;
        queue->inFlight = &u.inFlight;
    }
}

int CRAMWriter::doneBam()
{
    if (handle) {
        int rc = 0;
        // Flushes the last open container. setAsync(nullptr) then drains every queued one.
        if (handle->file) rc = flushContainer(handle->file);
        // Every pending container is written (or the failure thrown).
        setAsync(nullptr);
        if (withHeader && indexHelper) drainIndexEntries();
        if (rc < 0) return rc;
        // An error left by an earlier write or flush fails the close as well.
        if (lastError != 0) return -1;
        // A part file ends with its last container's blocks: no end-of-file
        // container.
        if (!withHeader) handle->abandon();
        if (handle->close() < 0) {
            lastError = handle->errorCode();
            lastErrorText = handle->errorText();
            return -1;
        }
        delete handle;
        handle = nullptr;
    }
    if (indexHelper) {
        std::unique_ptr<CRAMIndexHelper> h(indexHelper);
        indexHelper = nullptr;
        h->finish();
    }
    // A part file's index entries and containers are moved into a fresh CRAMData, which replaces
    // any earlier data.
    if (withHeader) return 0;
    CRAMData* d = new CRAMData();
    d->entries.swap(cramData.entries);
    d->containers.swap(cramData.containers);
    delete data;
    data = d;
    return 0;
}

// ---- factories -----------------------------------------------------------------------

ReadWriter* makeCramWriter(const CRAMWriterConfig& config) { return new CRAMWriter(config); }

// Returns a new ParallelCRAMWriter, configured the same way as the single-file writer.
ParallelReadWriter* makeParallelCramWriter(const CRAMWriterConfig& config) { return new ParallelCRAMWriter(config); }
