// Small files that demand much work or memory of a decoder: each made by the
// system's own writers, for the replay tests, the fuzz corpora and the cost
// measurements.
#ifndef LUMO_HOSTILE_INPUTS_H
#define LUMO_HOSTILE_INPUTS_H

#include <string>
#include <vector>

namespace hostile {

// One file; path is relative to the output folder: convert/NAME.lumo for
// whole files, jb2/NAME.sjbz and iw44/NAME.iw for the fuzz targets' forms of
// their chunks, pnm/NAME.pnm for encoder input (a header whose body is
// short or is meant to be followed by an endless stream).
struct Input {
  std::string path;
  std::string data;
};

// Every input, in a fixed order; the same bytes on every call.
std::vector<Input> make_inputs();

// The one input of that path; throws std::out_of_range when there is none.
std::string input(const std::string &path);

// Pieces, for tests that build variations.
struct Chunk {
  const char *id;
  std::string body;
};
std::string page(const char *form, const std::vector<Chunk> &chunks);
std::string info(int width, int height, int dpi = 300);
// The first chunk body of an IW44 image of width x height: a header
// announcing slices slices, then the coded data.
std::string iw44_first_chunk(int width, int height, bool color, int slices,
                             const std::string &data);

} // namespace hostile

#endif
