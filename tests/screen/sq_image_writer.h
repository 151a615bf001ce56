// Encoded test images (sq_image_writer.cpp).
#ifndef SQ_IMAGE_WRITER_H
#define SQ_IMAGE_WRITER_H

#include <vector>

// Encodes tightly packed RGB rows of w * 3 bytes into in-memory files.
std::vector<unsigned char> sq_test_jpeg(const unsigned char *rgb, int w, int h, int quality);
// Returns an empty vector if encoding fails.
std::vector<unsigned char> sq_test_png(const unsigned char *rgb, int w, int h);

#endif
