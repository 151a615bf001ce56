// NARV Depth caches of raw model depth, keyed by (key, width, height):
//   - a memory cache shared by every instance of the process, least recently
//     used first out, within a byte capacity the caller passes on every put;
//   - a folder of binary files "<key as 16 hex digits>_<w>x<h>.narvdepth"
//     (magic "NARVDEP1", width, height, key, then w x h little-endian floats,
//     rows from the top) that survive a restart of the host.
// Cache failures never fail a render: anything unreadable is a miss, anything
// that cannot be stored is simply not cached.
#ifndef DQ_CACHE_H
#define DQ_CACHE_H

#include <stddef.h>
#include <stdint.h>

// Bytes one memory entry costs beyond its floats.
#define DQ_CACHE_NODE_BYTES 40

// 1 on a hit (out, width x height floats, filled), else 0.
int dq_cache_get(uint64_t key, int width, int height, float *out);
// Stores a copy unless the same entry is held, then evicts least recently used
// entries (possibly the new one) until the held bytes fit the capacity.
void dq_cache_put(uint64_t key, int width, int height, const float *data, uint64_t capacity);
// Empties the memory cache.
void dq_cache_clear(void);
// Bytes and entries the memory cache holds now.
uint64_t dq_cache_bytes(void);
int dq_cache_count(void);

// Disk cache in folder (an empty folder text: none). A hit needs the magic,
// the wanted width, height and key, and width x height finite floats.
int dq_disk_get(const char *folder, uint64_t key, int width, int height, float *out);
// Writes a temporary file of its own beside the final name and renames it into
// place, so readers and concurrent writers never see a partial file.
void dq_disk_put(const char *folder, uint64_t key, int width, int height, const float *data);
// Removes the folder's ".narvdepth" files; answers how many were removed.
int dq_disk_clear(const char *folder);
// The file name of an entry; 0, or -1 when it does not fit.
int dq_disk_path(char *out, size_t size, const char *folder, uint64_t key, int width, int height);

// Creates every folder along path (mode 0755), ignoring failures.
void mkdirs(const char *path);

#endif
