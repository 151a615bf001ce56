// NARV Depth's binding of ONNX Runtime: the library is loaded at run time
// (never linked), the network runs through the C API table of version 23, on
// the Core ML execution provider when the user's compute choice asks for it
// and the library has it, else on the CPU. Any Core ML failure (session, run,
// or an output that is not finite or is flat) moves the process to the CPU for
// good. Two sessions, the two most recently used (size, compute) pairs, are
// kept. One inference runs at a time in the process.
#ifndef DQ_ORT_H
#define DQ_ORT_H

#include <stddef.h>
#include <stdint.h>

// The model's input and output names.
#define DQ_MODEL_INPUT "pixel_values"
#define DQ_MODEL_OUTPUT "predicted_depth"

// Compute choices (the "Compute" parameter).
enum { DQ_COMPUTE_AUTO = 0, DQ_COMPUTE_GPU = 1, DQ_COMPUTE_ANE = 2, DQ_COMPUTE_CPU = 3 };

// Loads the library, takes its version-23 table, creates the environment and
// the CPU memory description. 0 (at once when already loaded), or -1 with the
// reason in err (also logged). cache_base: folder of the Core ML model cache
// ("" or none: no cache).
int dq_ort_init(const char *library, const char *model, const char *cache_base, char *err,
                size_t err_size);

// Runs the model on the planar tensor (3 x height x width floats) and copies
// the height x width depth to out. label gets the provider that computed it
// ("CPU", "CoreML/<units>", "CoreML/legacy"). 0, or -1 with the reason in err.
int dq_ort_run(const float *tensor, int height, int width, int compute, float *out, char *label,
               size_t label_size, char *err, size_t err_size);

// The identity of the model file dq_ort_init was given (its size and
// modification time, taken once there), for the depth caches' keys; 0 before
// a load or when the file could not be read.
uint64_t dq_ort_model_id(void);

// Releases both sessions and the memory description (Clear Cache, unload);
// the next run makes what it needs again.
void dq_ort_release_sessions(void);

#endif
