#include "readdata/read_arena.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>

#include "base/coop.h"

// A slab begins with this header; blocks follow it.  Retired slabs in use
// sit in a list of their owner, so that an arena ending before its blocks can
// hand them over (owner null: the last release unmaps the slab).
struct ReadArena::Slab {
    ReadArena* owner;
    size_t live; // blocks not yet released
    char* next;  // first free byte
    Slab* prev;  // the owner's list of retired slabs
    Slab* after;
};

// Slabs prepared by pool tasks for their arena.  An arena that ends first
// sets `closed`: what is prepared after that is unmapped again.
struct ReadArena::Ahead {
    std::mutex lock;
    std::vector<void*> ready;
    size_t pending = 0; // slabs in preparation
    bool closed = false;
};

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kHeader = 64;

size_t roundUp(size_t n, size_t a) { return (n + a - 1) & ~(a - 1); }

// A slab-aligned region of kSlabSize bytes, or null.
void* mapSlab()
{
    constexpr size_t size = ReadArena::kSlabSize;
    // Map twice the size and keep the aligned slab inside.
    void* m = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    const uintptr_t aligned = (base + size - 1) & ~uintptr_t(size - 1);
    if (aligned > base) munmap(m, aligned - base);
    const uintptr_t tail = aligned + size;
    if (base + 2 * size > tail) munmap(reinterpret_cast<void*>(tail), base + 2 * size - tail);
#ifdef MADV_HUGEPAGE
    madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<void*>(aligned);
}

// Faults the pages of a fresh slab in, so that the kernel clears them here.
void touchSlab(void* slab)
{
    static const size_t page = size_t(sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096);
    volatile char* p = static_cast<char*>(slab);
    for (size_t i = 0; i < ReadArena::kSlabSize; i += page) p[i] = 0;
}

} // namespace

static_assert((ReadArena::kSlabSize & (ReadArena::kSlabSize - 1)) == 0, "slabs are aligned to their size");

ReadArena::~ReadArena()
{
    static_assert(sizeof(Slab) <= kHeader, "the slab header fits before the first block");
    if (ahead) {
        std::lock_guard<std::mutex> guard(ahead->lock);
        ahead->closed = true;
        for (void* m : ahead->ready) munmap(m, kSlabSize);
        ahead->ready.clear();
    }
    for (Slab* s : spare) unmap(s);
    spare.clear();
    for (Slab* s = retired; s != nullptr; s = s->after) s->owner = nullptr;
    retired = nullptr;
    if (current != nullptr) {
        if (current->live == 0)
            unmap(current);
        else
            current->owner = nullptr;
        current = nullptr;
    }
}

ReadArena::Slab* ReadArena::newSlab()
{
    Slab* s = nullptr;
    if (!spare.empty()) {
        s = spare.back();
        spare.pop_back();
    } else {
        // The window grows: take a prepared slab, or map one here, and have
        // the next ones prepared meanwhile.
        void* m = nullptr;
        if (ahead) {
            std::lock_guard<std::mutex> guard(ahead->lock);
            if (!ahead->ready.empty()) {
                m = ahead->ready.back();
                ahead->ready.pop_back();
            }
        }
        if (m == nullptr && (m = mapSlab()) == nullptr) throw std::bad_alloc();
        s = static_cast<Slab*>(m);
        ++mapped;
        if (mapped > peak) peak = mapped;
        if (pool != nullptr && pool->size() > 1 && mapped >= kAheadAfter) prepareAhead();
    }
    s->owner = this;
    s->live = 0;
    s->next = reinterpret_cast<char*>(s) + kHeader;
    s->prev = s->after = nullptr;
    return s;
}

void ReadArena::prepareAhead()
{
    if (!ahead) ahead = std::make_shared<Ahead>();
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(ahead->lock);
            if (ahead->ready.size() + ahead->pending + kAheadBatch > kAheadSlabs) return;
            ahead->pending += kAheadBatch;
        }
        std::shared_ptr<Ahead> state = ahead;
        // Nobody waits for the task: the slabs are found in `ready`.
        (void)pool->async([state] {
            for (size_t i = 0; i < kAheadBatch; ++i) {
                void* m = mapSlab();
                if (m != nullptr) touchSlab(m);
                std::lock_guard<std::mutex> guard(state->lock);
                --state->pending;
                if (m == nullptr) continue;
                if (state->closed)
                    munmap(m, kSlabSize);
                else
                    state->ready.push_back(m);
            }
        });
    }
}

void ReadArena::unmap(Slab* s)
{
    ReadArena* owner = s->owner;
    munmap(s, kSlabSize);
    if (owner != nullptr) --owner->mapped;
}

void ReadArena::retireCurrent()
{
    Slab* s = current;
    current = nullptr;
    if (s->live == 0) {
        s->next = reinterpret_cast<char*>(s) + kHeader;
        current = s;
        return;
    }
    s->prev = nullptr;
    s->after = retired;
    if (retired != nullptr) retired->prev = s;
    retired = s;
}

void ReadArena::recycle(Slab* s)
{
    if (s->prev != nullptr)
        s->prev->after = s->after;
    else
        retired = s->after;
    if (s->after != nullptr) s->after->prev = s->prev;
    s->prev = s->after = nullptr;
    if (spare.size() < kSpareSlabs)
        spare.push_back(s);
    else
        unmap(s);
}

void* ReadArena::allocate(size_t n)
{
    if (n > kMaxBlock) return nullptr;
    n = roundUp(n == 0 ? 1 : n, kAlign);
    if (current == nullptr || size_t(reinterpret_cast<char*>(current) + kSlabSize - current->next) < n) {
        if (current != nullptr) retireCurrent();
        if (current == nullptr) current = newSlab();
    }
    void* p = current->next;
    current->next += n;
    ++current->live;
    return p;
}

void ReadArena::release(void* block)
{
    if (block == nullptr) return;
    Slab* s = reinterpret_cast<Slab*>(reinterpret_cast<uintptr_t>(block) & ~uintptr_t(kSlabSize - 1));
    if (--s->live != 0) return;
    ReadArena* owner = s->owner;
    if (owner == nullptr) {
        unmap(s);
    } else if (s == owner->current) {
        // Start the current slab afresh: the window emptied.
        s->next = reinterpret_cast<char*>(s) + kHeader;
    } else {
        owner->recycle(s);
    }
}
