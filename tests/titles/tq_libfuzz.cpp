// libFuzzer entry of one title engine target, chosen at build time:
//   clang++ -fsanitize=fuzzer,address,undefined -DTQ_TARGET=tq_fuzz_font ...
// scripts/fuzz_titles.sh builds all three and runs each for a set time.
#include <stddef.h>
#include <stdint.h>

#include "tq_fuzz_targets.h"

#ifndef TQ_TARGET
#error "TQ_TARGET names the target: tq_fuzz_font, tq_fuzz_srt or tq_fuzz_credits"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TQ_TARGET(data, size);
    return 0;
}
