// Process-wide settings of the converter, written by option parsing and
// read by the conversion.
#ifndef LUMO_LUMOTOPNM_H
#define LUMO_LUMOTOPNM_H

#include "core/GRect.h"

extern double opt_scale;       // display scale from -scale; negative while not given
extern int opt_size_given;     // 1 after -size
extern int opt_subsample;      // factor from -N; negative while not given
extern int opt_segment_given;  // 1 after -segment
extern int opt_verbose;        // 1 after -v
extern int opt_mode;           // 0, or 's', 'f', 'b' for -black, -foreground, -background
extern GRect full_rect;        // the whole rendered page, in output pixels
extern GRect segment_rect;     // the part of full_rect that is produced

// Parses "WxH" with an optional "+X+Y" offset; throws on a syntax error.
void geometry(char *spec, GRect &rect);

// Converts one page; "-" names the standard input or output.
void convert(const char *from, const char *to);

#endif
