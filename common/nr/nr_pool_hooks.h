/* Seams of the worker pool for its own tests and the engines' tests.
 * Product code never sets them. */
#ifndef NR_POOL_HOOKS_H
#define NR_POOL_HOOKS_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts one pool thread (default attributes); returns 0 on success like
 * pthread_create.  A test may point it at a function that fails: the pool
 * then has fewer threads (or none) and the callers run the bands. */
typedef int (*NRPoolThreadStart)(pthread_t *thread, void *(*fn)(void *), void *arg);
extern NRPoolThreadStart nr_pool_thread_start;

/* The default of nr_pool_thread_start: pthread_create. */
int nr_pool_thread_start_default(pthread_t *thread, void *(*fn)(void *), void *arg);

/* Stops and joins every pool thread, as at process start: the next pass
 * starts them again through nr_pool_thread_start.  Passes running at that
 * moment finish on their callers.  Also runs when the library unloads. */
void nr_pool_shutdown(void);

/* Number of pool threads running now (the calling threads not counted). */
int nr_pool_thread_count(void);

#ifdef __cplusplus
}
#endif

#endif /* NR_POOL_HOOKS_H */
