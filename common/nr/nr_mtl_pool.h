// Pieces of Metal buffer bookkeeping that every Metal layer of the suite
// shares: a pool of buffers kept per command queue (exact byte length, oldest
// insertion evicted first, bounded in entries and bytes, under its own lock),
// the environment switch that turns such a pool off, and the threadgroup
// shape of a dispatch.  Metal objects are opaque here: the caller hands in its
// own retain and release (message sends).
#ifndef NR_MTL_POOL_H
#define NR_MTL_POOL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

struct NRMtlPoolEntry {
    void *queue;   // retained: the queue the buffer was last used on
    void *buffer;  // owned by the pool
    size_t bytes;
    int mode;      // caller's tag; a take matches it
    int64_t stamp; // insertion number
};

struct NRMtlPool {
    pthread_mutex_t lock;
    NRMtlPoolEntry *entries;
    int capacity;         // most entries held
    size_t max_bytes;     // most bytes held
    size_t max_buffer;    // a longer buffer is never pooled
    const char *off_env;  // environment variable that switches the pool off
    int n;
    size_t bytes;
    int64_t stamp;
    std::atomic<int> on;  // -1 not read yet, then 1 or 0
};

#define NR_MTL_POOL_INIT(entries, capacity, max_bytes, max_buffer, off_env)                       \
    {PTHREAD_MUTEX_INITIALIZER, entries, capacity, max_bytes, max_buffer, off_env, 0, 0, 0, {-1}}

typedef void (*NRMtlRelease)(void *obj);
typedef void *(*NRMtlRetain)(void *obj);

// Whether the pool is on: unless its variable is set, non-empty and does not
// start with "0".  Read once (racing first readers compute the same value).
bool nr_mtl_pool_on(NRMtlPool *p);
// A pooled buffer of this queue, byte length and mode, or none (the pool off,
// no queue, no match).  The entry's retain of the queue is released.
void *nr_mtl_pool_take(NRMtlPool *p, void *queue, size_t bytes, int mode, NRMtlRelease release);
// Pools a buffer of `bytes` for the queue, evicting the oldest entries while
// the pool is full or would exceed its byte bound; releases the buffer instead
// when the pool is off, there is no queue or it is longer than max_buffer.
void nr_mtl_pool_put(NRMtlPool *p, void *queue, void *buffer, size_t bytes, int mode,
                     NRMtlRelease release, NRMtlRetain retain);
// Releases every entry and forgets the switch (read again at the next use).
void nr_mtl_pool_clear(NRMtlPool *p, NRMtlRelease release);
void nr_mtl_pool_stats(NRMtlPool *p, int *entries, size_t *bytes);

// Threadgroup of a dispatch w x h from the pipeline's maximum threads T and
// execution width E: min(T, 256) x 1 for h = 1, else max(min(E, T), 1) x
// clamp(T / width, 1, 8).
void nr_mtl_threadgroup(unsigned long T, unsigned long E, int h, unsigned long *tx,
                        unsigned long *ty);

#endif
