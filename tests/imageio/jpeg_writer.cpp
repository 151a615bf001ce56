// JPEG files for the reader tests, written by stb_image_write. Its encoder shifts negative
// values (undefined in C), so this file alone is built without the undefined-behaviour checks.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

int test_write_jpeg(const char *path, int w, int h, int comps, const unsigned char *px, int quality) {
  return stbi_write_jpg(path, w, h, comps, px, quality);
}
