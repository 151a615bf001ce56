// Large work blocks kept between frames (see nr_blocks.h).
#include "nr_blocks.h"

#include <pthread.h>
#include <stdlib.h>

namespace {

struct Kept {
    void *p;
    size_t bytes;
};

const int kMax = 32;
const size_t kBytesMax = (size_t)512 << 20;

pthread_mutex_t gMu = PTHREAD_MUTEX_INITIALIZER;
Kept gKept[kMax];
int gCount = 0;
size_t gBytes = 0;

}  // namespace

extern "C" void *nr_block_take(size_t bytes)
{
    if (bytes == 0)
        bytes = 1;
    pthread_mutex_lock(&gMu);
    for (int i = gCount - 1; i >= 0; i--)
        if (gKept[i].bytes == bytes) {
            void *p = gKept[i].p;
            gBytes -= bytes;
            for (int k = i; k + 1 < gCount; k++)
                gKept[k] = gKept[k + 1];
            gCount--;
            pthread_mutex_unlock(&gMu);
            return p;
        }
    pthread_mutex_unlock(&gMu);
    return malloc(bytes);
}

extern "C" void nr_block_give(void *block, size_t bytes)
{
    if (!block)
        return;
    if (bytes == 0)
        bytes = 1;
    void *drop[kMax + 1];
    int ndrop = 0;
    pthread_mutex_lock(&gMu);
    if (bytes > kBytesMax) {
        drop[ndrop++] = block;
    } else {
        while (gCount > 0 && (gCount == kMax || gBytes + bytes > kBytesMax)) {
            drop[ndrop++] = gKept[0].p;  // the oldest goes
            gBytes -= gKept[0].bytes;
            for (int k = 0; k + 1 < gCount; k++)
                gKept[k] = gKept[k + 1];
            gCount--;
        }
        gKept[gCount++] = {block, bytes};
        gBytes += bytes;
    }
    pthread_mutex_unlock(&gMu);
    for (int i = 0; i < ndrop; i++)
        free(drop[i]);
}

extern "C" void nr_block_drop_all(void)
{
    pthread_mutex_lock(&gMu);
    int n = gCount;
    Kept all[kMax];
    for (int i = 0; i < n; i++)
        all[i] = gKept[i];
    gCount = 0;
    gBytes = 0;
    pthread_mutex_unlock(&gMu);
    for (int i = 0; i < n; i++)
        free(all[i].p);
}

namespace {

// A bundle can be unloaded while the host goes on: its kept blocks go with it.
__attribute__((destructor)) void blocks_unload()
{
    nr_block_drop_all();
}

}  // namespace
