// Settings of pnmtolumo and its one step: reading the Netpbm input and
// writing the file the options ask for.
#ifndef LUMO_PNMTOLUMO_H
#define LUMO_PNMTOLUMO_H

#include <string>
#include <vector>

#include "image/GPixmap.h"
#include "encoder/PageEncoder.h"

class MemoryByteStream;

struct Options {
  int dpi = 300;
  double gamma = 2.2;
  // Per chunk, cumulative; empty when not given.
  std::vector<int> slices;
  std::vector<int> bytes;
  std::vector<double> decibels;
  int chroma = 2; // IWPixmap::CHROMA_NORMAL
  bool iw44 = false;
  char page = 0; // 'c' -compound, 'p' -photo, 0 decided by the page
  int quality = 90;
  bool quality_given = false;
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

// One chunk as written, for the -v report.
using ChunkNote = PageChunkNote;

// Writes the whole file for in (with the options) to out; notes lists the
// chunks written and kind names the file made. "-" is the standard input.
void encode_file(const char *in, MemoryByteStream &out, const Options &opts,
                 std::vector<ChunkNote> &notes, std::string &kind);

#endif
