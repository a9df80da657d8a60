// The integer lifting transform of the wavelet codec (16-bit values, 32-bit
// arithmetic, wrap on store): single lines, and whole planes by levels.
#ifndef LUMO_IWTRANSFORM_H
#define LUMO_IWTRANSFORM_H

#include <cstddef>

// One lifting step along the line p[z], p[z+s], ... below index e; b is the
// index of the line's first sample. Throw when b > e.
void forward_filter(short *p, int b, int e, int z, int s);
void backward_filter(short *p, int b, int e, int z, int s);
// Scales begin, 2*begin, ... below end.
void forward_transform(short *p, int w, int h, int rowsize, int begin, int end);
// Scales begin/2, begin/4, ... not below end.
void backward_transform(short *p, int w, int h, int rowsize, int begin, int end);
// The same in room, backward_transform_room cells that it may use.
size_t backward_transform_room(int w, int h, int begin, int end);
void backward_transform(short *p, int w, int h, int rowsize, int begin, int end, short *room);

#endif
