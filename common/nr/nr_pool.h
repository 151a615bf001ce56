/* The one worker pool of a plug-in: every row pass of an engine and every
 * dispatch of the CPU emulation backend runs on it.
 *
 * What it is
 *   A set of persistent worker threads, started once, lazily, by the first
 *   pass that has more than one band, and kept until the library unloads.
 *   No thread is ever created per pass.  Each bundle links its own copy, so
 *   each loaded bundle has its own pool.
 *
 * How to use it
 *   An engine keeps its own band partition: it decides how many bands a pass
 *   has (usually from nr_pool_workers() and its own cap) and which items each
 *   band covers; the pool only decides which thread runs which band.  Since a
 *   band covers the same items whatever thread runs it, a pass gives the same
 *   bits for any number of workers as long as the engine's band count does
 *   not depend on anything but its own rule.
 *
 *     // Rows [0, h) in contiguous bands, as the engine's rule splits them:
 *     int nb = my_band_count(h, nr_pool_workers());
 *     nr_pool_rows(h, nb, blur_rows, &job);      // blur_rows(&job, y0, y1)
 *
 *     // Or any partition of your own, band by band:
 *     nr_pool_run(nb, tile_band, &job);          // tile_band(&job, band)
 *
 *   Both return only when every band has finished, so the next pass sees the
 *   complete result.  A band function must not throw (C++) or longjmp out.
 *
 * Guarantees
 *   - The calling thread always runs band 0 itself, then takes any band no
 *     worker has claimed yet, then waits only for bands that workers are
 *     running at that moment.  A pass therefore never waits behind another
 *     pass's queue: renders on several host threads at once, and passes
 *     started from inside a band (nesting), cannot deadlock.
 *   - 0 bands (or fewer) returns at once; 1 band runs inline on the caller
 *     without touching the pool.
 *   - When worker threads cannot be started, every band runs on the caller,
 *     in band order: slower, never different and never an error.
 *   - Bands of one pass run concurrently; each must write only its own items.
 *
 * Worker count
 *   nr_pool_workers() is the number of threads a pass may use, the caller
 *   included: the count the host reported through nr_pool_set_workers() (the
 *   front calls it at load with the host's multi-thread suite's CPU count),
 *   else the number of CPUs in this process's affinity mask, at least 1 and
 *   at most NR_POOL_MAX_WORKERS.  Engines cap it further as they need.
 */
#ifndef NR_POOL_H
#define NR_POOL_H

#ifdef __cplusplus
extern "C" {
#endif

/* Upper bound of nr_pool_workers(), caller included. */
#define NR_POOL_MAX_WORKERS 64

/* Band function of nr_pool_run: runs band `band` (0 .. nbands - 1). */
typedef void (*NRPoolBandFn)(void *ctx, int band);

/* Row function of nr_pool_rows: runs items [first, end). */
typedef void (*NRPoolRowFn)(void *ctx, int first, int end);

/* Threads a pass may use, the calling thread included (1 .. 64). */
int nr_pool_workers(void);

/* Sets the worker count (the host's CPU count); n < 1 goes back to the
 * process's CPU affinity.  Values above NR_POOL_MAX_WORKERS are capped.
 * Safe to call at any time; passes already running keep their threads. */
void nr_pool_set_workers(int n);

/* Runs fn(ctx, b) for every b in [0, nbands) and returns when all are done.
 * Band 0 runs on the calling thread. */
void nr_pool_run(int nbands, NRPoolBandFn fn, void *ctx);

/* Band i of n items in nbands contiguous bands:
 * [i * n / nbands, (i + 1) * n / nbands), products in 64-bit integers. */
void nr_pool_band(int n, int nbands, int i, int *first, int *end);

/* Splits items [0, n) into nbands bands as nr_pool_band does and runs
 * fn(ctx, first, end) for every band that is not empty.  nbands <= 1 (or
 * n <= 1) runs fn(ctx, 0, n) once on the calling thread; n <= 0 does nothing. */
void nr_pool_rows(int n, int nbands, NRPoolRowFn fn, void *ctx);

#ifdef __cplusplus
}
#endif

#endif /* NR_POOL_H */
