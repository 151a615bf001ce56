// Shared Metal buffer bookkeeping: the per-queue buffer pool and the
// threadgroup shape (nr_mtl_pool.h).
#include "nr_mtl_pool.h"

#include <stdlib.h>
#include <string.h>

// Keeps finished buffers for reuse: put files a buffer under its queue, length and mode, and take
// hands a matching one back and drops its entry. Both check the switch before they lock. Slots 0
// to n-1 hold the live entries in no fixed order, and bytes is their sum; both change only under
// the lock. The threadgroup arithmetic at the end uses none of this state.
bool nr_mtl_pool_on(NRMtlPool *p)
{
    int v = p->on.load();
    if (v < 0) {
        const char *e = p->off_env ? getenv(p->off_env) : nullptr;
        v = (!e || !e[0] || e[0] == '0') ? 1 : 0;
        p->on.store(v);
    }
    return v == 1;
}

namespace {

// Removes entry i; the lock held.  The entry's objects are the caller's.
void remove_at(NRMtlPool *p, int i)
{
    p->bytes -= p->entries[i].bytes;
    // The last entry fills the hole, so slot order says nothing about age; eviction has to compare
    // stamps.
    p->entries[i] = p->entries[p->n - 1];
    memset(&p->entries[p->n - 1], 0, sizeof p->entries[0]);
    --p->n;
}

}  // namespace

void *nr_mtl_pool_take(NRMtlPool *p, void *queue, size_t bytes, int mode, NRMtlRelease release)
{
    if (!queue || !nr_mtl_pool_on(p))
        return nullptr;
    void *buffer = nullptr;
    pthread_mutex_lock(&p->lock);
    for (int i = 0; i < p->n; ++i) {
        NRMtlPoolEntry *e = &p->entries[i];
        if (e->queue == queue && e->bytes == bytes && e->mode == mode) {
            buffer = e->buffer;
            // Must precede remove_at, which overwrites the slot e points to. The buffer is not
            // released: its reference passes to the caller.
            release(e->queue);
            remove_at(p, i);
            break;
        }
    }
    pthread_mutex_unlock(&p->lock);
    return buffer;
}

void nr_mtl_pool_put(NRMtlPool *p, void *queue, void *buffer, size_t bytes, int mode,
                     NRMtlRelease release, NRMtlRetain retain)
{
    if (!buffer)
        return;
    if (!queue || !nr_mtl_pool_on(p) || bytes > p->max_buffer) {
        release(buffer);
        return;
    }
    pthread_mutex_lock(&p->lock);
    // With capacity 4 and 4 entries held, one goes, leaving a slot for the new buffer.
    while (p->n > 0 && (p->n > p->capacity - 1 || p->bytes + bytes > p->max_bytes)) {
        int oldest = 0;
        for (int i = 1; i < p->n; ++i)
            if (p->entries[i].stamp < p->entries[oldest].stamp)
                oldest = i;
        release(p->entries[oldest].buffer);
        release(p->entries[oldest].queue);
        remove_at(p, oldest);
    }
    NRMtlPoolEntry *e = &p->entries[p->n++];
    // The retain keeps the queue's address from being reused while entries are matched by pointer.
    // The buffer needs none, as put takes over the caller's reference.
    e->queue = retain(queue);
    e->buffer = buffer;
    e->bytes = bytes;
    e->mode = mode;
    e->stamp = ++p->stamp;
    p->bytes += bytes;
    pthread_mutex_unlock(&p->lock);
}

void nr_mtl_pool_clear(NRMtlPool *p, NRMtlRelease release)
{
    pthread_mutex_lock(&p->lock);
    for (int i = 0; i < p->n; ++i) {
        release(p->entries[i].buffer);
        release(p->entries[i].queue);
    }
    memset(p->entries, 0, sizeof p->entries[0] * (size_t)p->capacity);
    p->n = 0;
    p->bytes = 0;
    p->stamp = 0;
    p->on.store(-1);
    pthread_mutex_unlock(&p->lock);
}

void nr_mtl_pool_stats(NRMtlPool *p, int *entries, size_t *bytes)
{
    pthread_mutex_lock(&p->lock);
    if (entries)
        *entries = p->n;
    if (bytes)
        *bytes = p->bytes;
    pthread_mutex_unlock(&p->lock);
}

void nr_mtl_threadgroup(unsigned long T, unsigned long E, int h, unsigned long *tx,
                        unsigned long *ty)
{
    if (T < 1)
        T = 1;
    if (h == 1) {
        *tx = T < 256 ? T : 256;
        *ty = 1;
        return;
    }
    unsigned long x = E < T ? E : T;
    if (x < 1)
        x = 1;
    // T = 1024, E = 32 gives 32, cut to 8; T = 100 gives 3. As x is at most T, x times y stays
    // within T.
    unsigned long y = T / x;
    *tx = x;
    *ty = y < 1 ? 1 : (y > 8 ? 8 : y);
}
