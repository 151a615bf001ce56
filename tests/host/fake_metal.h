/* The stand-in Metal objects of the host tests: the test's hooks make them and
 * the test plug-in reads them, so a Metal render can be checked end to end. */
#ifndef NARV_HOST_TEST_FAKE_METAL_H
#define NARV_HOST_TEST_FAKE_METAL_H

#include <stddef.h>

#define FAKE_MTL_QUEUE_MAGIC 0x51554555u
#define FAKE_MTL_BUFFER_MAGIC 0x42554646u

typedef struct FakeMtlQueue {
  unsigned magic;
} FakeMtlQueue;

/* A "device" buffer: its own copy of the image's memory block. */
typedef struct FakeMtlBuffer {
  unsigned magic;
  void *contents;
  size_t bytes;
} FakeMtlBuffer;

#endif
