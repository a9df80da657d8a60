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
  // The encoder's settings as the options give them (the annotation and
  // the images' names are filled in by encode_file).
  PageEncoderOptions enc;
  bool iw44 = false;
  char page = 0; // 'c' -compound, 'p' -photo, 0 decided by the page
  bool verbose = false;
  std::string anno;       // file holding the ANTa text
  std::string mask;       // compound page: PBM mask
  std::string background; // compound page: background image
  std::string foreground; // compound page: foreground color image
};

// One chunk as written, for the -v report.
using ChunkNote = PageChunkNote;

// Writes the whole file for in (with the options) to out; notes lists the
// chunks written and kind names the file made. "-" is the standard input.
void encode_file(const char *in, MemoryByteStream &out, const Options &opts,
                 std::vector<ChunkNote> &notes, std::string &kind);

#endif
