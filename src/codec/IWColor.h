// The color conversions of the wavelet codec, a row of pixels at a time:
// the decoder's YCbCr to BGR and the encoder's BGR to YCbCr.
#ifndef LUMO_IWCOLOR_H
#define LUMO_IWCOLOR_H

// One row of w pixels (blue, green, red bytes) from the rows of Y, Cb and
// Cr as signed bytes; out must not overlap the inputs.
void ycc_to_rgb(const signed char *ys, const signed char *cbs, const signed char *crs,
                unsigned char *out, int w);

// The encoder's color conversion of one row of w pixels (blue, green, red
// bytes) to signed Y, Cb and Cr; without cbs and crs, gray levels, dark
// high (127 - Y). The levels of the coefficients in floating point, rounded.
void rgb_to_ycc(const unsigned char *bgr, int w, signed char *ys, signed char *cbs,
                signed char *crs);

#endif
