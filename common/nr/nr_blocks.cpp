// Large work blocks kept between frames (see nr_blocks.h).
#include "nr_blocks.h"

#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>

namespace {

const NRBlockRule kDefault = {32, (size_t)512 << 20, 0, 0, 0, 0};

// The library's own bounds, over every rule.
const int kMax = 64;
const size_t kBytesMax = (size_t)512 << 20;

struct Kept {
    void *p;
    size_t bytes;
    const NRBlockRule *rule;
};

pthread_mutex_t gMu = PTHREAD_MUTEX_INITIALIZER;
Kept gKept[kMax];  // oldest first
int gCount = 0;
size_t gBytes = 0;

const NRBlockRule *rule_or_default(const NRBlockRule *r)
{
    return r ? r : &kDefault;
}

bool switched_off(const NRBlockRule *r)
{
    if (!r->off_switch)
        return false;
    const char *v = getenv("NARV_NO_POOL");
    return v && v[0] && v[0] != '0';
}

// The length a block for an ask of `bytes` has: at least 1, a whole number of
// alignment units; 0 when that does not fit a size_t.
size_t length_for(const NRBlockRule *r, size_t bytes)
{
    if (bytes == 0)
        bytes = 1;
    if (r->align > 1) {
        if (bytes > SIZE_MAX - (r->align - 1))
            return 0;
        bytes = (bytes + r->align - 1) / r->align * r->align;
    }
    return bytes;
}

void remove_at(int i)
{
    gBytes -= gKept[i].bytes;
    for (int k = i; k + 1 < gCount; k++)
        gKept[k] = gKept[k + 1];
    gCount--;
}

}  // namespace

extern "C" void *nr_block_take_by(const NRBlockRule *rule, size_t bytes, size_t *length)
{
    const NRBlockRule *r = rule_or_default(rule);
    const size_t len = length_for(r, bytes);
    if (len == 0)
        return nullptr;
    void *p = nullptr;
    size_t got = len;
    pthread_mutex_lock(&gMu);
    int pick = -1;
    for (int i = gCount - 1; i >= 0; i--) {  // the newest first
        const Kept &k = gKept[i];
        if (k.rule != r || k.bytes < len || (!r->best_fit && k.bytes != len))
            continue;
        if (pick < 0 || k.bytes < gKept[pick].bytes)
            pick = i;
        if (k.bytes == len)
            break;
    }
    if (pick >= 0) {
        p = gKept[pick].p;
        got = gKept[pick].bytes;
        remove_at(pick);
    }
    pthread_mutex_unlock(&gMu);
    if (!p)
        p = r->align > 1 ? aligned_alloc(r->align, len) : malloc(len);
    if (p && length)
        *length = got;
    return p;
}

extern "C" void nr_block_give_by(const NRBlockRule *rule, void *block, size_t length)
{
    if (!block)
        return;
    const NRBlockRule *r = rule_or_default(rule);
    const size_t len = length_for(r, length);
    if (len == 0 || switched_off(r) || len > r->max_bytes || len > kBytesMax ||
        (r->largest && len > r->largest) || r->max_blocks <= 0) {
        free(block);
        return;
    }
    void *drop[kMax + 1];
    int ndrop = 0;
    pthread_mutex_lock(&gMu);
    // This rule's bounds first (its own oldest go), then the library's.
    int mine = 0;
    size_t my_bytes = 0;
    for (int i = 0; i < gCount; i++)
        if (gKept[i].rule == r) {
            mine++;
            my_bytes += gKept[i].bytes;
        }
    for (int i = 0; i < gCount && (mine >= r->max_blocks || my_bytes + len > r->max_bytes);) {
        if (gKept[i].rule != r) {
            i++;
            continue;
        }
        mine--;
        my_bytes -= gKept[i].bytes;
        drop[ndrop++] = gKept[i].p;
        remove_at(i);
    }
    while (gCount > 0 && (gCount == kMax || gBytes + len > kBytesMax)) {
        drop[ndrop++] = gKept[0].p;  // the oldest goes
        remove_at(0);
    }
    gKept[gCount++] = {block, len, r};
    gBytes += len;
    pthread_mutex_unlock(&gMu);
    for (int i = 0; i < ndrop; i++)
        free(drop[i]);
}

extern "C" void *nr_block_take(size_t bytes)
{
    return nr_block_take_by(nullptr, bytes, nullptr);
}

extern "C" void nr_block_give(void *block, size_t bytes)
{
    nr_block_give_by(nullptr, block, bytes);
}

extern "C" size_t nr_block_kept(const NRBlockRule *rule, int *blocks)
{
    const NRBlockRule *r = rule_or_default(rule);
    size_t bytes = 0;
    int n = 0;
    pthread_mutex_lock(&gMu);
    for (int i = 0; i < gCount; i++)
        if (gKept[i].rule == r) {
            n++;
            bytes += gKept[i].bytes;
        }
    pthread_mutex_unlock(&gMu);
    if (blocks)
        *blocks = n;
    return bytes;
}

namespace {

// Takes out the kept blocks of one rule (all rules when `only` is NULL).
void drop_where(const NRBlockRule *only)
{
    Kept out[kMax];
    int n = 0;
    pthread_mutex_lock(&gMu);
    for (int i = 0; i < gCount;) {
        if (only && gKept[i].rule != only) {
            i++;
            continue;
        }
        out[n++] = gKept[i];
        remove_at(i);
    }
    pthread_mutex_unlock(&gMu);
    for (int i = 0; i < n; i++)
        free(out[i].p);
}

}  // namespace

extern "C" void nr_block_drop_by(const NRBlockRule *rule)
{
    drop_where(rule_or_default(rule));
}

extern "C" void nr_block_drop_all(void)
{
    drop_where(nullptr);
}

namespace {

// A bundle can be unloaded while the host goes on: its kept blocks go with it.
__attribute__((destructor)) void blocks_unload()
{
    nr_block_drop_all();
}

}  // namespace
