/* A shared library that loads but provides none of the Objective-C runtime's
 * or Metal's entry points. */
__attribute__((visibility("default"))) int nr_metal_nosym_marker(void)
{
    return 1;
}
