// NARV Vistrel's render dispatch on its own: the worker adapter, the merged
// kernel list, and the buffers one output frame allocates.
#include "vq_gpu.h"

#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <vector>

namespace {

void count_job(void *arg, int i)
{
    static_cast<std::atomic<int> *>(arg)[i]++;
}

TEST(VqDispatch, ThreaderRunsEveryJobOnceAndReturnsOnNone)
{
    std::atomic<int> seen[7];
    for (auto &s : seen)
        s = 0;
    host_threader(nullptr, count_job, seen, 0);
    host_threader(nullptr, count_job, seen, -3);
    for (auto &s : seen)
        EXPECT_EQ(s.load(), 0);
    host_threader(nullptr, count_job, seen, 7);
    for (auto &s : seen)
        EXPECT_EQ(s.load(), 1);
}

TEST(VqDispatch, ScreenKernelsFollowTheLookKernels)
{
    int n = 0, off = 0, nr = 0, ns = 0;
    const char *const *all = vq_kernel_names(&n, &off);
    const char *const *look = rt_kernel_names(&nr);
    const char *const *screen = sq_kernel_names(&ns);
    ASSERT_EQ(off, 6);
    ASSERT_EQ(n, 38);
    for (int i = 0; i < nr; i++)
        EXPECT_STREQ(all[i], look[i]);
    EXPECT_STREQ(all[off + 20], screen[20]);  // screen kernel 20 runs as pipeline 26
}

// A CPU backend that counts what is allocated and given back.
struct Counted {
    NRBackend inner;
    SQCpuContext cc;
    int allocs, releases;
};

NRBuffer c_alloc(void *c, size_t b)
{
    Counted *k = static_cast<Counted *>(c);
    NRBuffer r = k->inner.alloc(k->inner.ctx, b);
    k->allocs += r != nullptr;
    return r;
}
void c_release(void *c, NRBuffer b)
{
    Counted *k = static_cast<Counted *>(c);
    k->releases += b != nullptr;
    k->inner.release(k->inner.ctx, b);
}

TEST(VqDispatch, ALookFailureReleasesTheFramesAlreadyMade)
{
    const int W = 16, H = 12;
    std::vector<float> src((size_t)W * H * 4, 0.5f), out((size_t)W * H * 4, 0.0f);
    VQJob *job = new VQJob();
    memset(job, 0, sizeof *job);
    job->mode = 2;  // framing only
    job->screens = 1;
    job->count = 3;
    job->W = job->out_w = W;
    job->H = job->out_h = H;
    for (int i = 0; i < 3; i++) {
        rt_defaults(&job->rt[i]);
        job->rt[i].aspect = 5;
        job->cur[i] = {src.data(), 0, W * 4, 4};
    }
    job->cur[1].buffer = nullptr;  // the second frame's look cannot run
    sq_defaults(&job->sq);
    job->fps = 24;
    NREmuContext ec;
    NRBackend look;
    rt_emu_backend(&ec, &look, 1);
    Counted k = {};
    k.cc = {nullptr, nullptr};
    sq_cpu_backend(&k.cc, &k.inner);
    NRBackend screen = k.inner;
    screen.ctx = &k;
    screen.alloc = c_alloc;
    screen.release = c_release;
    screen.run = nullptr;  // never reached: the screen render needs every frame's look
    const RTImage o = {out.data(), 0, W * 4, 4};
    EXPECT_EQ(vq_render(&look, &screen, job, &o), -1);
    EXPECT_EQ(k.allocs, 2);
    EXPECT_EQ(k.releases, k.allocs);
    delete job;
}

}  // namespace
