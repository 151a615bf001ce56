/* Seams of the runtime for its own tests.  Product code never sets them. */
#ifndef NR_HOOKS_H
#define NR_HOOKS_H

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts one worker thread of an emulation dispatch (default attributes);
 * returns 0 on success like pthread_create.  A test may point it at a
 * function that fails, to force the inline fallback. */
typedef int (*NRThreadStart)(pthread_t *thread, void *(*fn)(void *), void *arg);
extern NRThreadStart nr_emu_thread_start;

/* The default of nr_emu_thread_start: pthread_create. */
int nr_emu_thread_start_default(pthread_t *thread, void *(*fn)(void *), void *arg);

/* Forgets the diagnostics log's render count and last path, as at process
 * start. */
void nr_diag_reset(void);

#ifdef __cplusplus
}
#endif

#endif /* NR_HOOKS_H */
