/* Kernel list of the glitch kernel text, in kernel-id order. */
#define GL_KERNEL_LIST(X) X(k_probe) X(k_copyin) X(k_lumdown) X(k_motion) X(k_median) \
    X(k_moshwarp) X(k_lerp) X(k_mdesc) X(k_mavg) X(k_mapply) X(k_sort) X(k_tear) X(k_blocks) \
    X(k_mirror) X(k_jitter) X(k_rgb) X(k_digital) X(k_poster) X(k_final) X(k_burn)

