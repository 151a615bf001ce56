// Seams of the recording-look engine for its tests and benchmarks. Product
// code never changes them.
#ifndef NARV_RT_HOOKS_H
#define NARV_RT_HOOKS_H

#include <pthread.h>
#include <stddef.h>

// Number of online processors the raster model's row workers split over.
extern int (*rt_cpu_count)(void);
int rt_cpu_count_default(void);

// Starts one row-worker thread (default attributes); 0 on success, like
// pthread_create. A failed start runs that range on the calling thread.
extern int (*rt_thread_start)(pthread_t *thread, void *(*fn)(void *), void *arg);
int rt_thread_start_default(pthread_t *thread, void *(*fn)(void *), void *arg);

// Every allocation of the raster model and its workers (freed with free()).
extern void *(*rt_grid_malloc)(size_t bytes);

// Empties the raster cache, as at process start.
void rt_grid_cache_reset(void);

#endif
