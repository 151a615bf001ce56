// Seams of the recording-look engine for its tests and benchmarks. Product
// code never changes them.
#ifndef NARV_RT_HOOKS_H
#define NARV_RT_HOOKS_H

#include <stddef.h>

// Number of workers the raster model's row passes split over (the worker
// pool's count by default). The pool's own thread-start seam is in
// nr_pool_hooks.h.
extern int (*rt_cpu_count)(void);
int rt_cpu_count_default(void);

// Every allocation of the raster model and its workers (freed with free()).
extern void *(*rt_grid_malloc)(size_t bytes);

// Empties the raster cache, as at process start.
void rt_grid_cache_reset(void);

#endif
