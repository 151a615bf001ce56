// JPEG and PNG images of the plate tests, written by stb_image_write.  Its
// JPEG encoder shifts negative values (undefined in C), so this file alone is
// built without the undefined-behaviour checks.
#include "sq_image_writer.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include "stb_image_write.h"
#pragma GCC diagnostic pop

namespace {

void put(void *ctx, void *data, int size)
{
    auto *v = static_cast<std::vector<unsigned char> *>(ctx);
    v->insert(v->end(), (unsigned char *)data, (unsigned char *)data + size);
}

} // namespace

std::vector<unsigned char> sq_test_jpeg(const unsigned char *rgb, int w, int h, int quality)
{
    std::vector<unsigned char> out;
    stbi_write_jpg_to_func(put, &out, w, h, 3, rgb, quality);
    return out;
}

std::vector<unsigned char> sq_test_png(const unsigned char *rgb, int w, int h)
{
    std::vector<unsigned char> out;
    stbi_write_png_to_func(put, &out, w, h, 3, rgb, w * 3);
    return out;
}
