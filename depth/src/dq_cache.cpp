/*
 * Keeps depth planes, float arrays identified by a 64-bit key plus width and height, in two
 * independent stores: an in-memory list and a folder of files. The memory store is a doubly linked
 * list in order of use, guarded by one mutex; a hit moves its node to the front, and an insert
 * evicts from the back until the byte total fits the capacity passed with that call. The disk
 * store holds one file per plane, a 24-byte header followed by the floats in little-endian order,
 * and shares no state in memory. Neither store calls the other, so the caller decides the order of
 * lookup and what to copy between them.
 */
#include "dq_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "nr_file.h"

// ---- memory cache ----

struct DepthCacheNode {
    uint64_t key;
    int width, height;
    float *data;
    DepthCacheNode *prev, *next;
};

// Guards the list and both totals below. The static helpers take no lock and expect the caller to
// hold it; the public functions lock it themselves, so they must not be called with it held.
static pthread_mutex_t gC = PTHREAD_MUTEX_INITIALIZER;
static DepthCacheNode *gHead, *gTail;  // most / least recently used
// Planes plus DQ_CACHE_NODE_BYTES for each node, so that many tiny planes still count against the
// capacity.
static uint64_t gBytes;
static int gCount;

// Widening before multiplying avoids int overflow: 65536 x 65536 gives 17179869184 bytes, while
// the int product would already overflow.
static uint64_t plane_bytes(int width, int height)
{
    return (uint64_t)width * (uint64_t)height * sizeof(float);
}

// The node must be in the list: a null prev is taken to mean it is the head, a null next that it
// is the tail. The totals stay untouched, so a hit can reuse this to move a node.
static void unlink_node(DepthCacheNode *n)
{
    if (n->prev)
        n->prev->next = n->next;
    else
        gHead = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        gTail = n->prev;
    n->prev = n->next = nullptr;
}

static void push_front(DepthCacheNode *n)
{
    n->prev = nullptr;
    n->next = gHead;
    if (gHead)
        gHead->prev = n;
    gHead = n;
    if (!gTail)
        gTail = n;
}

static void drop_node(DepthCacheNode *n)
{
    unlink_node(n);
    // Must subtract exactly what dq_cache_put added, or the unsigned total would drift or wrap.
    gBytes -= plane_bytes(n->width, n->height) + DQ_CACHE_NODE_BYTES;
    gCount--;
    free(n->data);
    free(n);
}

static DepthCacheNode *find(uint64_t key, int width, int height)
{
    for (DepthCacheNode *n = gHead; n; n = n->next)
        if (n->key == key && n->width == width && n->height == height)
            return n;
    return nullptr;
}

int dq_cache_get(uint64_t key, int width, int height, float *out)
{
    if (width < 1 || height < 1 || !out)
        return 0;
    pthread_mutex_lock(&gC);
    DepthCacheNode *n = find(key, width, height);
    if (n) {
        // Copied under the lock, since another thread could evict and free the node once it is
        // released.
        memcpy(out, n->data, (size_t)plane_bytes(width, height));
        unlink_node(n);
        push_front(n);
    }
    pthread_mutex_unlock(&gC);
    return n ? 1 : 0;
}

void dq_cache_put(uint64_t key, int width, int height, const float *data, uint64_t capacity)
{
    if (width < 1 || height < 1 || !data)
        return;
    uint64_t bytes = plane_bytes(width, height);
    pthread_mutex_lock(&gC);
    // A plane already present keeps its data and its place in the order, and the call then evicts
    // nothing.
    if (!find(key, width, height)) {
        if (capacity >= DQ_CACHE_NODE_BYTES) {
            DepthCacheNode *n = (DepthCacheNode *)calloc(1, sizeof *n);
            float *copy = (float *)malloc((size_t)bytes);
            if (n && copy) {
                memcpy(copy, data, (size_t)bytes);
                n->key = key;
                n->width = width;
                n->height = height;
                n->data = copy;
                // The new node goes in before eviction and sits at the head, so it is the last to
                // go. A plane that exceeds the capacity on its own therefore empties the whole
                // list, itself included.
                push_front(n);
                gBytes += bytes + DQ_CACHE_NODE_BYTES;
                gCount++;
            } else {
                free(n);
                free(copy);
            }
        }
        // A smaller capacity than before (the user lowered it) evicts too.
        while (gBytes > capacity && gTail)
            drop_node(gTail);
    }
    pthread_mutex_unlock(&gC);
}

void dq_cache_clear(void)
{
    pthread_mutex_lock(&gC);
    while (gTail)
        drop_node(gTail);
    gBytes = 0;
    gCount = 0;
    pthread_mutex_unlock(&gC);
}

uint64_t dq_cache_bytes(void)
{
    pthread_mutex_lock(&gC);
    uint64_t b = gBytes;
    pthread_mutex_unlock(&gC);
    return b;
}

int dq_cache_count(void)
{
    pthread_mutex_lock(&gC);
    int c = gCount;
    pthread_mutex_unlock(&gC);
    return c;
}

// ---- disk cache ----

static const char kMagic[8] = {'N', 'A', 'R', 'V', 'D', 'E', 'P', '1'};
static const char kExt[] = ".narvdepth";

struct DepthCacheFile {  // the 24-byte header, little-endian on disk
    char magic[8];
    int32_t width, height;
    uint64_t key;
};

static void put_u32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}
static void put_u64(unsigned char *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}
static uint32_t get_u32(const unsigned char *p)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= (uint32_t)p[i] << (8 * i);
    return v;
}
static uint64_t get_u64(const unsigned char *p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}

static bool host_little_endian()
{
    const uint16_t one = 1;
    return *(const unsigned char *)&one == 1;
}

int dq_disk_path(char *out, size_t size, const char *folder, uint64_t key, int width, int height)
{
    // Key 0x2a at 640 x 480 gives "<folder>/000000000000002a_640x480.narvdepth". A truncated path
    // is reported as -1, never used.
    int n = snprintf(out, size, "%s/%016llx_%dx%d%s", folder, (unsigned long long)key, width,
                     height, kExt);
    return n > 0 && (size_t)n < size ? 0 : -1;
}

void mkdirs(const char *path)
{
    if (!path || !*path)
        return;
    size_t len = strlen(path);
    char *p = (char *)malloc(len + 1);
    if (!p)
        return;
    memcpy(p, path, len + 1);
    // Cuts the path at each slash in turn: "/a/b" creates "/a", then "/a/b" after the loop.
    // Starting at 1 keeps a leading slash from yielding an empty path. Results of mkdir are
    // ignored, as existing parents fail normally.
    for (size_t i = 1; i < len; i++) {
        if (p[i] != '/')
            continue;
        p[i] = 0;
        mkdir(p, 0755);
        p[i] = '/';
    }
    mkdir(p, 0755);
    free(p);
}

// Returns 1 on a hit. On a miss out may already be partly or wholly overwritten, because the
// floats are read straight into it before the last checks.
int dq_disk_get(const char *folder, uint64_t key, int width, int height, float *out)
{
    if (!folder || !*folder || width < 1 || height < 1 || !out)
        return 0;
    char path[4096];
    if (dq_disk_path(path, sizeof path, folder, key, width, height) != 0)
        return 0;
    // Non-blocking, and regular files only: a FIFO or a device under the
    // name would block the render for good; it is a miss.
    int fd = nr_file_open_read(path, nullptr);
    if (fd < 0)
        return 0;
    unsigned char head[24];
    // The header must repeat the size and key from the name, so a file renamed to another key is a
    // miss.
    bool ok = nr_file_read_upto(fd, head, sizeof head) == sizeof head &&
              memcmp(head, kMagic, 8) == 0 && (int32_t)get_u32(head + 8) == width &&
              (int32_t)get_u32(head + 12) == height && get_u64(head + 16) == key;
    size_t count = (size_t)width * (size_t)height;
    if (ok)
        ok = nr_file_read_upto(fd, out, count * sizeof(float)) == count * sizeof(float);
    close(fd);
    if (!ok)
        return 0;
    if (!host_little_endian()) {
        for (size_t i = 0; i < count; i++) {
            // The bytes are still in file order here; get_u32 rebuilds the value and memcpy stores
            // its bits without a float conversion.
            uint32_t v = get_u32((const unsigned char *)&out[i]);
            memcpy(&out[i], &v, 4);
        }
    }
    // A file whose values are not all finite is a miss: such depth never came
    // from a good inference and would poison the percentiles.
    for (size_t i = 0; i < count; i++)
        if (!isfinite(out[i]))
            return 0;
    return 1;
}

void dq_disk_put(const char *folder, uint64_t key, int width, int height, const float *data)
{
    if (!folder || !*folder || width < 1 || height < 1 || !data)
        return;
    char path[4096], tmp[4200];
    if (dq_disk_path(path, sizeof path, folder, key, width, height) != 0)
        return;
    // Process id and buffer address keep concurrent writers apart; should two names still collide,
    // O_EXCL makes the later open fail.
    long tag = (long)getpid() ^ (long)(uintptr_t)data;
    int n = snprintf(tmp, sizeof tmp, "%s.%ld.tmp", path, tag);
    if (n <= 0 || (size_t)n >= sizeof tmp)
        return;
    mkdirs(folder);
    // Exclusive, and never through a link someone left under that name.
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    unsigned char head[24];
    memcpy(head, kMagic, 8);
    put_u32(head + 8, (uint32_t)width);
    put_u32(head + 12, (uint32_t)height);
    put_u64(head + 16, key);
    size_t count = (size_t)width * (size_t)height;
    bool ok = nr_file_write_all(fd, head, sizeof head) == 0;
    if (ok && host_little_endian()) {
        ok = nr_file_write_all(fd, data, count * sizeof(float)) == 0;
    } else if (ok) {
        for (size_t i = 0; ok && i < count; i++) {
            uint32_t v;
            memcpy(&v, &data[i], 4);
            unsigned char b[4];
            put_u32(b, v);
            ok = nr_file_write_all(fd, b, 4) == 0;
        }
    }
    // A delayed write error may surface only at close, so it also counts as failure.
    if (close(fd) != 0)
        ok = false;
    // Renaming within the folder replaces the target in one step, so a reader finds a complete
    // file or none under the final name.
    if (!ok || rename(tmp, path) != 0)
        unlink(tmp);
}

int dq_disk_clear(const char *folder)
{
    if (!folder || !*folder)
        return 0;
    DIR *d = opendir(folder);
    if (!d)
        return 0;
    int removed = 0;
    size_t el = sizeof kExt - 1;
    while (struct dirent *e = readdir(d)) {
        size_t len = strlen(e->d_name);
        // The extension has 10 characters; checking the length first keeps len - el from wrapping
        // on short names.
        if (len <= 10 || strcmp(e->d_name + len - el, kExt) != 0)
            continue;
        // Resolved against the open directory, so no path has to be built. Entries that cannot be
        // unlinked are left out of the count.
        if (unlinkat(dirfd(d), e->d_name, 0) == 0)
            removed++;
    }
    closedir(d);
    return removed;
}
