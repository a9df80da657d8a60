// Settings of the encoder and the steps shared by its parts: cutting a page
// into shapes, and writing bilevel, photo, compound and IW44 files.
#ifndef LUMO_PNMTOLUMO_H
#define LUMO_PNMTOLUMO_H

#include <string>
#include <vector>

#include "GPixmap.h"
#include "GSmartPointer.h"

class MemoryByteStream;
class GBitmap;
class JB2Image;

struct Options {
  int dpi = 300;
  double gamma = 2.2;
  // Per chunk, cumulative; empty when not given.
  std::vector<int> slices;
  std::vector<int> bytes;
  std::vector<double> decibels;
  int chroma = 2; // IWPixmap::CHROMA_NORMAL
  bool iw44 = false;
  bool refine = true;
  bool verbose = false;
  std::string anno;       // file holding the ANTa text
  std::string mask;       // compound page: PBM mask
  std::string background; // compound page: background image
  std::string foreground; // compound page: foreground color image
  bool fgcolor_given = false;
  GColor fgcolor = GColor::BLACK;
  int bgreduce = 3;
  bool bgreduce_given = false;
  int fgreduce = 12;
  bool fgreduce_given = false;
};

// What the shape finder made of a page.
struct ShapeStats {
  int components = 0; // connected components, one blit each
  int shapes = 0;     // shapes stored
  int refined = 0;    // of which coded as refinements
};

// Cuts the black pixels of page into 8-connected components and returns them
// as shapes and blits in reading order; identical components share a shape,
// and with refine a component close to an earlier shape refines it.
GP<JB2Image> make_shapes(const GBitmap &page, bool refine, ShapeStats *stats = 0);

// One chunk as written, for the -v report.
struct ChunkNote {
  std::string id;
  long size;
  std::string what;
};

// Writes the whole file for in (with the options) to out; notes lists the
// chunks written and kind names the file made. "-" is the standard input.
void encode_file(const char *in, MemoryByteStream &out, const Options &opts,
                 std::vector<ChunkNote> &notes, std::string &kind);

#endif
