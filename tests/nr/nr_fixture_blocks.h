// C++ twins of the parameter blocks of the fixture kernel text
// (nr_fixture_kernels.h); keep the two in step.
#pragma once

struct FXA {
    int W;
    int H;
    float gain;
    unsigned int seed;
};
struct FXB {
    float bias;
    int n;
};
