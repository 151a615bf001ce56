// Seams of the display engine for its tests.  Product code never uses them.
#ifndef NARV_SQ_HOOKS_H
#define NARV_SQ_HOOKS_H

#include <stddef.h>

#include "sq_plates.h"

// Replaces the plate table and data (rows: n rows; data: len bytes) until the
// next call; none restores the embedded plates.  Empties the cache.
void sq_plate_set_source(const SQPlateInfo *rows, int n, const unsigned char *data, size_t len);
// Empties the plate cache, as at process start (no slot may be referenced).
void sq_plate_cache_reset();
// Reference count and plate index of a slot (-1 for none).
int sq_plate_slot_refs(const SQPlateSlot *slot);
int sq_plate_slot_plate(const SQPlateSlot *slot);
// Number of decodes the cache has run since the last reset.
int sq_plate_decode_count();

#endif
