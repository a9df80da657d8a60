// The adaptive binary coder: its adaptation table, the decoding and encoding
// slow paths, byte input with its end-of-data credit, and bit output.
#include "codec/ZPCodec.h"

#include <cassert>
#include <cmath>
#include <exception>
#include <iterator>

#include "io/ByteStream.h"
#include "core/GException.h"

namespace {

// prob, mps_limit, next_mps, next_lps. Rows 251-255 are never reached.
constexpr ZPTableEntry default_ztable[] = {
    {0x8000, 0x0000, 84, 145}, // 0
    {0x8000, 0x0000, 3, 4}, // 1
    {0x8000, 0x0000, 4, 3}, // 2
    {0x6bbd, 0x10a5, 5, 1}, // 3
    {0x6bbd, 0x10a5, 6, 2}, // 4
    {0x5d45, 0x1f28, 7, 3}, // 5
    {0x5d45, 0x1f28, 8, 4}, // 6
    {0x51b9, 0x2bd3, 9, 5}, // 7
    {0x51b9, 0x2bd3, 10, 6}, // 8
    {0x4813, 0x36e3, 11, 7}, // 9
    {0x4813, 0x36e3, 12, 8}, // 10
    {0x3fd5, 0x408c, 13, 9}, // 11
    {0x3fd5, 0x408c, 14, 10}, // 12
    {0x38b1, 0x48fd, 15, 11}, // 13
    {0x38b1, 0x48fd, 16, 12}, // 14
    {0x3275, 0x505d, 17, 13}, // 15
    {0x3275, 0x505d, 18, 14}, // 16
    {0x2cfd, 0x56d0, 19, 15}, // 17
    {0x2cfd, 0x56d0, 20, 16}, // 18
    {0x2825, 0x5c71, 21, 17}, // 19
    {0x2825, 0x5c71, 22, 18}, // 20
    {0x23ab, 0x615b, 23, 19}, // 21
    {0x23ab, 0x615b, 24, 20}, // 22
    {0x1f87, 0x65a5, 25, 21}, // 23
    {0x1f87, 0x65a5, 26, 22}, // 24
    {0x1bbb, 0x6962, 27, 23}, // 25
    {0x1bbb, 0x6962, 28, 24}, // 26
    {0x1845, 0x6ca2, 29, 25}, // 27
    {0x1845, 0x6ca2, 30, 26}, // 28
    {0x1523, 0x6f74, 31, 27}, // 29
    {0x1523, 0x6f74, 32, 28}, // 30
    {0x1253, 0x71e6, 33, 29}, // 31
    {0x1253, 0x71e6, 34, 30}, // 32
    {0x0fcf, 0x7404, 35, 31}, // 33
    {0x0fcf, 0x7404, 36, 32}, // 34
    {0x0d95, 0x75d6, 37, 33}, // 35
    {0x0d95, 0x75d6, 38, 34}, // 36
    {0x0b9d, 0x7768, 39, 35}, // 37
    {0x0b9d, 0x7768, 40, 36}, // 38
    {0x09e3, 0x78c2, 41, 37}, // 39
    {0x09e3, 0x78c2, 42, 38}, // 40
    {0x0861, 0x79ea, 43, 39}, // 41
    {0x0861, 0x79ea, 44, 40}, // 42
    {0x0711, 0x7ae7, 45, 41}, // 43
    {0x0711, 0x7ae7, 46, 42}, // 44
    {0x05f1, 0x7bbe, 47, 43}, // 45
    {0x05f1, 0x7bbe, 48, 44}, // 46
    {0x04f9, 0x7c75, 49, 45}, // 47
    {0x04f9, 0x7c75, 50, 46}, // 48
    {0x0425, 0x7d0f, 51, 47}, // 49
    {0x0425, 0x7d0f, 52, 48}, // 50
    {0x0371, 0x7d91, 53, 49}, // 51
    {0x0371, 0x7d91, 54, 50}, // 52
    {0x02d9, 0x7dfe, 55, 51}, // 53
    {0x02d9, 0x7dfe, 56, 52}, // 54
    {0x0259, 0x7e5a, 57, 53}, // 55
    {0x0259, 0x7e5a, 58, 54}, // 56
    {0x01ed, 0x7ea6, 59, 55}, // 57
    {0x01ed, 0x7ea6, 60, 56}, // 58
    {0x0193, 0x7ee6, 61, 57}, // 59
    {0x0193, 0x7ee6, 62, 58}, // 60
    {0x0149, 0x7f1a, 63, 59}, // 61
    {0x0149, 0x7f1a, 64, 60}, // 62
    {0x010b, 0x7f45, 65, 61}, // 63
    {0x010b, 0x7f45, 66, 62}, // 64
    {0x00d5, 0x7f6b, 67, 63}, // 65
    {0x00d5, 0x7f6b, 68, 64}, // 66
    {0x00a5, 0x7f8d, 69, 65}, // 67
    {0x00a5, 0x7f8d, 70, 66}, // 68
    {0x007b, 0x7faa, 71, 67}, // 69
    {0x007b, 0x7faa, 72, 68}, // 70
    {0x0057, 0x7fc3, 73, 69}, // 71
    {0x0057, 0x7fc3, 74, 70}, // 72
    {0x003b, 0x7fd7, 75, 71}, // 73
    {0x003b, 0x7fd7, 76, 72}, // 74
    {0x0023, 0x7fe7, 77, 73}, // 75
    {0x0023, 0x7fe7, 78, 74}, // 76
    {0x0013, 0x7ff2, 79, 75}, // 77
    {0x0013, 0x7ff2, 80, 76}, // 78
    {0x0007, 0x7ffa, 81, 77}, // 79
    {0x0007, 0x7ffa, 82, 78}, // 80
    {0x0001, 0x7fff, 81, 79}, // 81
    {0x0001, 0x7fff, 82, 80}, // 82
    {0x5695, 0x0000, 9, 85}, // 83
    {0x24ee, 0x0000, 86, 226}, // 84
    {0x8000, 0x0000, 5, 6}, // 85
    {0x0d30, 0x0000, 88, 176}, // 86
    {0x481a, 0x0000, 89, 143}, // 87
    {0x0481, 0x0000, 90, 138}, // 88
    {0x3579, 0x0000, 91, 141}, // 89
    {0x017a, 0x0000, 92, 112}, // 90
    {0x24ef, 0x0000, 93, 135}, // 91
    {0x007b, 0x0000, 94, 104}, // 92
    {0x1978, 0x0000, 95, 133}, // 93
    {0x0028, 0x0000, 96, 100}, // 94
    {0x10ca, 0x0000, 97, 129}, // 95
    {0x000d, 0x0000, 82, 98}, // 96
    {0x0b5d, 0x0000, 99, 127}, // 97
    {0x0034, 0x0000, 76, 72}, // 98
    {0x078a, 0x0000, 101, 125}, // 99
    {0x00a0, 0x0000, 70, 102}, // 100
    {0x050f, 0x0000, 103, 123}, // 101
    {0x0117, 0x0000, 66, 60}, // 102
    {0x0358, 0x0000, 105, 121}, // 103
    {0x01ea, 0x0000, 106, 110}, // 104
    {0x0234, 0x0000, 107, 119}, // 105
    {0x0144, 0x0000, 66, 108}, // 106
    {0x0173, 0x0000, 109, 117}, // 107
    {0x0234, 0x0000, 60, 54}, // 108
    {0x00f5, 0x0000, 111, 115}, // 109
    {0x0353, 0x0000, 56, 48}, // 110
    {0x00a1, 0x0000, 69, 113}, // 111
    {0x05c5, 0x0000, 114, 134}, // 112
    {0x011a, 0x0000, 65, 59}, // 113
    {0x03cf, 0x0000, 116, 132}, // 114
    {0x01aa, 0x0000, 61, 55}, // 115
    {0x0285, 0x0000, 118, 130}, // 116
    {0x0286, 0x0000, 57, 51}, // 117
    {0x01ab, 0x0000, 120, 128}, // 118
    {0x03d3, 0x0000, 53, 47}, // 119
    {0x011a, 0x0000, 122, 126}, // 120
    {0x05c5, 0x0000, 49, 41}, // 121
    {0x00ba, 0x0000, 124, 62}, // 122
    {0x08ad, 0x0000, 43, 37}, // 123
    {0x007a, 0x0000, 72, 66}, // 124
    {0x0ccc, 0x0000, 39, 31}, // 125
    {0x01eb, 0x0000, 60, 54}, // 126
    {0x1302, 0x0000, 33, 25}, // 127
    {0x02e6, 0x0000, 56, 50}, // 128
    {0x1b81, 0x0000, 29, 131}, // 129
    {0x045e, 0x0000, 52, 46}, // 130
    {0x24ef, 0x0000, 23, 17}, // 131
    {0x0690, 0x0000, 48, 40}, // 132
    {0x2865, 0x0000, 23, 15}, // 133
    {0x09de, 0x0000, 42, 136}, // 134
    {0x3987, 0x0000, 137, 7}, // 135
    {0x0dc8, 0x0000, 38, 32}, // 136
    {0x2c99, 0x0000, 21, 139}, // 137
    {0x10ca, 0x0000, 140, 172}, // 138
    {0x3b5f, 0x0000, 15, 9}, // 139
    {0x0b5d, 0x0000, 142, 170}, // 140
    {0x5695, 0x0000, 9, 85}, // 141
    {0x078a, 0x0000, 144, 168}, // 142
    {0x8000, 0x0000, 141, 248}, // 143
    {0x050f, 0x0000, 146, 166}, // 144
    {0x24ee, 0x0000, 147, 247}, // 145
    {0x0358, 0x0000, 148, 164}, // 146
    {0x0d30, 0x0000, 149, 197}, // 147
    {0x0234, 0x0000, 150, 162}, // 148
    {0x0481, 0x0000, 151, 95}, // 149
    {0x0173, 0x0000, 152, 160}, // 150
    {0x017a, 0x0000, 153, 173}, // 151
    {0x00f5, 0x0000, 154, 158}, // 152
    {0x007b, 0x0000, 155, 165}, // 153
    {0x00a1, 0x0000, 70, 156}, // 154
    {0x0028, 0x0000, 157, 161}, // 155
    {0x011a, 0x0000, 66, 60}, // 156
    {0x000d, 0x0000, 81, 159}, // 157
    {0x01aa, 0x0000, 62, 56}, // 158
    {0x0034, 0x0000, 75, 71}, // 159
    {0x0286, 0x0000, 58, 52}, // 160
    {0x00a0, 0x0000, 69, 163}, // 161
    {0x03d3, 0x0000, 54, 48}, // 162
    {0x0117, 0x0000, 65, 59}, // 163
    {0x05c5, 0x0000, 50, 42}, // 164
    {0x01ea, 0x0000, 167, 171}, // 165
    {0x08ad, 0x0000, 44, 38}, // 166
    {0x0144, 0x0000, 65, 169}, // 167
    {0x0ccc, 0x0000, 40, 32}, // 168
    {0x0234, 0x0000, 59, 53}, // 169
    {0x1302, 0x0000, 34, 26}, // 170
    {0x0353, 0x0000, 55, 47}, // 171
    {0x1b81, 0x0000, 30, 174}, // 172
    {0x05c5, 0x0000, 175, 193}, // 173
    {0x24ef, 0x0000, 24, 18}, // 174
    {0x03cf, 0x0000, 177, 191}, // 175
    {0x2b74, 0x0000, 178, 222}, // 176
    {0x0285, 0x0000, 179, 189}, // 177
    {0x201d, 0x0000, 180, 218}, // 178
    {0x01ab, 0x0000, 181, 187}, // 179
    {0x1715, 0x0000, 182, 216}, // 180
    {0x011a, 0x0000, 183, 185}, // 181
    {0x0fb7, 0x0000, 184, 214}, // 182
    {0x00ba, 0x0000, 69, 61}, // 183
    {0x0a67, 0x0000, 186, 212}, // 184
    {0x01eb, 0x0000, 59, 53}, // 185
    {0x06e7, 0x0000, 188, 210}, // 186
    {0x02e6, 0x0000, 55, 49}, // 187
    {0x0496, 0x0000, 190, 208}, // 188
    {0x045e, 0x0000, 51, 45}, // 189
    {0x030d, 0x0000, 192, 206}, // 190
    {0x0690, 0x0000, 47, 39}, // 191
    {0x0206, 0x0000, 194, 204}, // 192
    {0x09de, 0x0000, 41, 195}, // 193
    {0x0155, 0x0000, 196, 202}, // 194
    {0x0dc8, 0x0000, 37, 31}, // 195
    {0x00e1, 0x0000, 198, 200}, // 196
    {0x2b74, 0x0000, 199, 243}, // 197
    {0x0094, 0x0000, 72, 64}, // 198
    {0x201d, 0x0000, 201, 239}, // 199
    {0x0188, 0x0000, 62, 56}, // 200
    {0x1715, 0x0000, 203, 237}, // 201
    {0x0252, 0x0000, 58, 52}, // 202
    {0x0fb7, 0x0000, 205, 235}, // 203
    {0x0383, 0x0000, 54, 48}, // 204
    {0x0a67, 0x0000, 207, 233}, // 205
    {0x0547, 0x0000, 50, 44}, // 206
    {0x06e7, 0x0000, 209, 231}, // 207
    {0x07e2, 0x0000, 46, 38}, // 208
    {0x0496, 0x0000, 211, 229}, // 209
    {0x0bc0, 0x0000, 40, 34}, // 210
    {0x030d, 0x0000, 213, 227}, // 211
    {0x1178, 0x0000, 36, 28}, // 212
    {0x0206, 0x0000, 215, 225}, // 213
    {0x19da, 0x0000, 30, 22}, // 214
    {0x0155, 0x0000, 217, 223}, // 215
    {0x24ef, 0x0000, 26, 16}, // 216
    {0x00e1, 0x0000, 219, 221}, // 217
    {0x320e, 0x0000, 20, 220}, // 218
    {0x0094, 0x0000, 71, 63}, // 219
    {0x432a, 0x0000, 14, 8}, // 220
    {0x0188, 0x0000, 61, 55}, // 221
    {0x447d, 0x0000, 14, 224}, // 222
    {0x0252, 0x0000, 57, 51}, // 223
    {0x5ece, 0x0000, 8, 2}, // 224
    {0x0383, 0x0000, 53, 47}, // 225
    {0x8000, 0x0000, 228, 87}, // 226
    {0x0547, 0x0000, 49, 43}, // 227
    {0x481a, 0x0000, 230, 246}, // 228
    {0x07e2, 0x0000, 45, 37}, // 229
    {0x3579, 0x0000, 232, 244}, // 230
    {0x0bc0, 0x0000, 39, 33}, // 231
    {0x24ef, 0x0000, 234, 238}, // 232
    {0x1178, 0x0000, 35, 27}, // 233
    {0x1978, 0x0000, 138, 236}, // 234
    {0x19da, 0x0000, 29, 21}, // 235
    {0x2865, 0x0000, 24, 16}, // 236
    {0x24ef, 0x0000, 25, 15}, // 237
    {0x3987, 0x0000, 240, 8}, // 238
    {0x320e, 0x0000, 19, 241}, // 239
    {0x2c99, 0x0000, 22, 242}, // 240
    {0x432a, 0x0000, 13, 7}, // 241
    {0x3b5f, 0x0000, 16, 10}, // 242
    {0x447d, 0x0000, 13, 245}, // 243
    {0x5695, 0x0000, 10, 2}, // 244
    {0x5ece, 0x0000, 7, 1}, // 245
    {0x8000, 0x0000, 244, 83}, // 246
    {0x8000, 0x0000, 249, 250}, // 247
    {0x5695, 0x0000, 10, 2}, // 248
    {0x481a, 0x0000, 89, 143}, // 249
    {0x481a, 0x0000, 230, 246}, // 250
    {0x0000, 0x0000, 0, 0}, // 251
    {0x0000, 0x0000, 0, 0}, // 252
    {0x0000, 0x0000, 0, 0}, // 253
    {0x0000, 0x0000, 0, 0}, // 254
    {0x0000, 0x0000, 0, 0}, // 255
};
// The array takes its length from its initialiser, so a dropped or doubled row would still
// compile. The check ties that length to the 256 that load_table's loops assume, and to next_mps
// and next_lps, which name rows by position.
static_assert(std::size(default_ztable) == 256, "the adaptation table has 256 rows");

} // namespace

namespace {

// LPS probability that a table increment stands for.
double lps_probability(uint32_t p)
{
  // The increment is read as a fraction of 65536, so 0x8000 is 0.5. The result grows with p, which
  // the search in state_for_probability depends on.
  const double f = p / 65536.0;
  const double ln2 = std::log(2.0);
  // The two forms meet at f = 1/6: there u is 0.5 and both give ln2 / 3, about 0.231. No jump
  // between neighbouring states comes from the change of formula.
  if (f <= 1.0 / 6)
    return 2 * f * ln2;
  const double u = 1.5 * f + 0.25;
  // At f = 0.5, u is 1, so its logarithm and the last term vanish and the result is 0.5: an even
  // chance for both bits.
  return (1.5 * f - 0.25) - u * std::log(u) + (0.5 * f - 0.25) * ln2;
}

} // namespace

// The pointer leads to 256 static rows that last as long as the program, so the caller neither
// frees nor copies them.
const ZPTableEntry *ZPCodec::default_table()
{
  return default_ztable;
}

// unwinding_at_start records how many exceptions are already in flight, so that the destructor can
// tell a later one from those. A coder built by cleanup code during unwinding therefore still
// reports its own write errors. The zeros set here matter too: init_encoder sets only lag and the
// tables.
ZPCodec::ZPCodec(ByteStream &stream, int encoding)
    : stream(stream), for_encoding(encoding != 0), io_byte(0), bits_held(0), lag(0),
      interval(0), code_value(0), fast_limit(0), bit_buffer(0), run_length(0), enc_low(0), enc_high(0), enc_shifted(0), data_bytes(0),
      in_pos(0), in_end(0), out_bits(0), out_count(0), out_fill(0), out_written(0),
      unwinding_at_start(std::uncaught_exceptions())
{
  if (for_encoding)
    init_encoder();
  else
    init_decoder();
}

// An encoder's last bits leave only in flush_encoder, whose write can fail. Destructors are
// noexcept by default, and such a failure would then end the program instead of reaching the
// owner, hence noexcept(false).
ZPCodec::~ZPCodec() noexcept(false)
{
  if (!for_encoding)
    return;
  // A second exception while unwinding would terminate the program; the
  // output is being abandoned anyway.
  if (std::uncaught_exceptions() > unwinding_at_start) {
    try {
      flush_encoder();
    } catch (...) {
    }
  } else {
    // Outside unwinding a failed write is allowed to escape, since it is the only sign that the
    // output is incomplete.
    flush_encoder();
  }
}

// Gives the coder its own copy of the table, one array per column and indexed by state. Both init
// functions call it, so the arrays are filled before a bit is coded or state_for_probability reads
// prob.
void ZPCodec::load_table()
{
  // One column per loop: g++ 12 at -O1 and above deleted the call to a
  // single loop filling all four arrays (its induction variables were
  // rebased on a null pointer, which the caller then took for unaliased).
  for (int i = 0; i < 256; i++)
    prob[i] = default_ztable[i].prob;
  for (int i = 0; i < 256; i++)
    mps_limit[i] = default_ztable[i].mps_limit;
  for (int i = 0; i < 256; i++)
    next_mps[i] = default_ztable[i].next_mps;
  for (int i = 0; i < 256; i++)
    next_lps[i] = default_ztable[i].next_lps;
}

// Order matters here: the input block must exist before the first next_byte, and lag must be set
// before preload, which would otherwise throw at the first missing byte.
void ZPCodec::init_decoder()
{
  interval = 0;
  load_table();
  in_block.reset(new unsigned char[INPUT_BLOCK]);
  // These two bytes are free: a short stream simply reads as 0xFF.
  if (!next_byte(io_byte))
    io_byte = 0xff;
  // The first byte is the high one: bytes 0x12 and 0x34 make code_value 0x1234. An empty stream
  // gives 0xffff.
  code_value = (uint32_t)io_byte << 8;
  if (!next_byte(io_byte))
    io_byte = 0xff;
  code_value |= io_byte;
  // For a decoder lag is the credit of padding bytes that preload may invent after the end of the
  // data. The two bytes above do not draw on it.
  lag = 25;
  bits_held = 0;
  preload();
  // The smaller of code_value and 0x7fff, so it can be set only once code_value is complete:
  // 0x1234 stays as it is, 0x9000 becomes 0x7fff.
  fast_limit = code_value > 0x7fff ? 0x7fff : code_value;
}

// Returns false at the end of the data and leaves byte as it was, so each caller puts 0xff there
// itself. The position stays at the end of the block, and a later call asks the stream again.
bool ZPCodec::next_byte(unsigned char &byte)
{
  if (in_pos == in_end) {
    const size_t n = stream.read(in_block.get(), INPUT_BLOCK);
    if (n == 0)
      return false;
    // Counts real input by the block as it is fetched, so it can run ahead of what has been
    // decoded. Padding is not counted.
    data_bytes += n;
    in_pos = in_block.get();
    in_end = in_pos + n;
  }
  byte = *in_pos++;
  return true;
}

// Tops the buffer up to between 25 and 32 bits, a byte at a time: with 24 held one more byte is
// read, with 25 none.
void ZPCodec::preload()
{
  while (bits_held <= 24) {
    if (!next_byte(io_byte)) {
      io_byte = 0xff;
      // Starting from 25, lag lets 24 missing bytes pass as 0xff and throws at the 25th. It is
      // left at 0, so another attempt past the end throws at once. This is what stops a decoder
      // from running forever on a truncated stream.
      if (lag <= 1) {
        lag = 0;
        G_THROW("EOF");
      }
      lag--;
    }
    bit_buffer = (bit_buffer << 8) | io_byte;
    bits_held += 8;
  }
}

// For an encoder lag means something else: the number of leading output bits that put_bits
// swallows, here 25. The value 255 marks a flushed coder.
void ZPCodec::init_encoder()
{
  // The constructor has zeroed the rest.
  lag = 25;
  load_table();
}

void ZPCodec::outbit(int bit)
{
  // Bits shifted out earlier but not yet resolved come before this one in the output, so they are
  // settled first.
  if (enc_shifted) {
    ZPEncoder e(*this);
    e.resolve();
  }
  put_bits(bit & 1, 1);
}

// Counts whole bytes only: those written, those in out_buf, and those that the held bits and the
// already final ones would fill. With 5 bits held, 12 resolvable and lag 0, that is 17 bits, or 2
// bytes. Nothing is changed by asking.
uint64_t ZPCodec::bytes_written() const
{
  uint64_t bits = out_count;
  if (enc_shifted && lag != 255) {
    const uint64_t n = resolvable(waiting(enc_low, enc_high), enc_shifted);
    // The first lag bits will be swallowed and must not count. The comparison also keeps the
    // unsigned subtraction from wrapping.
    bits += n > lag ? n - lag : 0;
  }
  return out_written + out_fill + bits / 8;
}

// The shifted-out bits, complemented, are the output. Above them waits the
// pending run: a 0 and run_length 1s (complemented: the 1 and the 0s that
// put_run writes), which a carry turns into a 1 and 0s; a carry goes no
// further. The lowest 0 of e with the 1s below it is the new pending run,
// and everything above it is final.
uint64_t ZPCodec::resolvable(uint64_t e, int k) const
{
  // k must be below 64 for the shift to be defined. It also leaves a 0 above the k bits, so the
  // inverted value is never zero, for which the count of trailing ones would be undefined.
  const uint64_t bits = e & ((uint64_t(1) << k) - 1);
  const int ones = __builtin_ctzll(~bits);
  // The number of bits that resolve would put out: the waiting 0 and its run, then the bits above
  // the new lowest 0. For k = 6 and bits 010011, ones is 2 and the result is run_length + 4.
  return ones == k ? 0 : (uint64_t)run_length + (uint64_t)(k - ones);
}

// Takes k shifted-out bits with a possible carry above them. Example: run_length 3, k = 6, bits
// 010011, no carry. Two trailing 1s become the new run, the three bits 010 above the lowest 0 go
// out complemented as 101, and the old run goes out before them as 1000, giving 1000101. With a
// carry the old run would be 0111.
void ZPCodec::resolve(uint64_t e, int k)
{
  const uint64_t bits = e & ((uint64_t(1) << k) - 1);
  const int carry = int(e >> k);
  // The carry and a shifted-out 0 never come together (an arithmetic
  // bound of the coder): all 1s only lengthen the run.
  const int ones = __builtin_ctzll(~bits);
  assert(!(carry && ones == k));
  // No 0 is left to stop a later carry, so nothing is final yet and all k bits join the run.
  if (ones == k) {
    run_length += (uint32_t)k;
    return;
  }
  const int m = k - 1 - ones;
  const uint64_t rest = ~(bits >> (ones + 1)) & ((uint64_t(1) << m) - 1);
  // The old run length is saved first, because run_length now describes the new run while the old
  // one is still to be written.
  const uint32_t run = run_length;
  run_length = (uint32_t)ones;
  const uint32_t n = run + 1 + (uint32_t)m;
  if (n <= 56 && !lag) {
    // With the fewer than 8 bits held, at most 63: their whole bytes in one
    // store.
    const uint64_t head = carry ? (uint64_t(1) << run) - 1 : uint64_t(1) << run;
    const uint64_t bits_out = (out_bits << n) | (head << m) | rest;
    const int count = out_count + (int)n;
    // Moves the valid bits to the top of the word, which also drops stale bits above them in
    // out_bits. n is at least 1, so the shift never reaches 64.
    const uint64_t word = bits_out << (64 - count);
    unsigned char *p = out_buf + out_fill;
    for (int i = 0; i < 8; i++)
      p[i] = (unsigned char)(word >> (56 - 8 * i));
    // Eight bytes were stored but only the whole ones count; the next store overwrites the rest.
    // With 7 bits held and n = 56, count is 63: 7 bytes are kept and 7 bits stay held.
    out_fill += (unsigned)(count >> 3);
    out_count = count & 7;
    out_bits = bits_out;
    // Keeps at least 16 bytes free after each step, so the next eight-byte store cannot run past
    // out_buf.
    if (out_fill > OUT_BUF - 16)
      write_out();
    return;
  }
  // Taken while leading bits are still to be swallowed or when the run is too long for one word.
  // It puts out the same bits as the store above, through put_bits, which applies lag.
  put_run(!carry, run);
  for (int i = m - 1; i >= 0; i--)
    put_bits(int(rest >> i) & 1, 1);
}

// Writes one bit followed by n of its opposite. A run of 0 still writes the first bit, since a
// waiting 0 exists even when no 1s follow it.
void ZPCodec::put_run(int bit, uint32_t n)
{
  put_bits(bit, 1);
  put_bits(!bit, n);
}

void ZPCodec::put_bits(int bit, uint64_t n)
{
  if (lag > 0) {
    // After the flush, 255 is a closed mark and not a count: bits are dropped and lag stays as it
    // is.
    if (lag == 255)
      return;
    // Swallows as much as lag still asks for and writes the remainder: with lag 3 and n = 5, two
    // bits go on.
    const uint64_t k = n < lag ? n : lag;
    lag = (unsigned char)(lag - k);
    n -= k;
  }
  while (n > 0) {
    // Up to the next byte boundary at a time, so that a decoder's output is
    // refused at its first byte.
    const int room = 8 - out_count;
    // With 6 bits held and n = 11, the steps take 2, 8 and 1 bits, so a long run costs one step
    // per byte.
    const int k = n < (uint64_t)room ? (int)n : room;
    out_bits = (out_bits << k) | (bit ? (uint64_t(1) << k) - 1 : 0);
    out_count += k;
    n -= k;
    if (out_count < 8)
      continue;
    if (!for_encoding)
      G_THROW("ZPCodec has not been created for encoding");
    out_buf[out_fill++] = (unsigned char)out_bits;
    out_count = 0;
    if (out_fill > OUT_BUF - 16)
      write_out();
  }
}

void ZPCodec::write_out()
{
  if (!out_fill)
    return;
  // A short write counts as a failure. out_fill is reset and out_written raised only after
  // success, so their sum, which bytes_written reports, is the same before and after.
  if (stream.write(out_buf, out_fill) != out_fill)
    G_THROW("ZPCodec write error");
  out_written += out_fill;
  out_fill = 0;
}

void ZPCodec::encode_slow(int bit, ZPContext &ctx) { ZPEncoder(*this).encode_bit(bit, ctx); }

// The context is const, so coding the decision cannot advance its state, unlike encode_slow.
void ZPCodec::encode_slow_static(int bit, const ZPContext &ctx)
{
  ZPEncoder(*this).encode_bit_static(bit, ctx);
}

void ZPCodec::encode_raw(int bit) { ZPEncoder(*this).encode_raw(bit); }

void ZPCodec::encode_raw_iw(int bit) { ZPEncoder(*this).encode_raw_iw(bit); }

void ZPCodec::flush_encoder()
{
  // The sub-interval rounded to its half or its whole; a whole one is a
  // carry that is shifted out once even when it leaves the 40 bits clear.
  {
    ZPEncoder e(*this);
    // Rounding goes upward: 0x1234 becomes 0x8000, 0x9001 becomes 0x10000, while 0 and 0x8000
    // stay.
    const uint32_t sub = uint32_t(e.low & 0xffff);
    const uint32_t rounded = sub > 0x8000 ? 0x10000 : sub > 0 ? 0x8000 : 0;
    e.add_low(rounded - sub);
    // The low end must be shifted out too: when it happens to be clear
    // already, stopping there would leave it to the decoder's padding, and
    // the last decisions would decode differently.
    for (bool once = rounded == 0x10000; once || (e.low & LOW_MASK); once = false)
      e.shift(1);
    if (e.shifted)
      e.resolve();
  }
  // No carry can come any more, so the waiting 0 and its 1s are final and go out complemented, as
  // a 1 followed by 0s.
  put_run(1, run_length);
  run_length = 0;
  // Fills the last byte with 1s, the same value a decoder assumes past the end. With 3 bits held,
  // 5 are added; the outer mask makes it none when the byte is already full.
  put_bits(1, (8 - (out_count & 7)) & 7);
  for (; out_count > 0; out_count -= 8)
    out_buf[out_fill++] = (unsigned char)(out_bits >> (out_count - 8));
  write_out();
  // Closes the coder: put_bits now ignores everything and resolve avoids its direct store, so a
  // second flush writes nothing.
  lag = 255;
}

// Finds the state whose less probable bit has a probability nearest to q. Odd states from 1 favour
// a 1 and even states from 2 favour a 0, so a step of 2 stays on one ladder. For prob1 = 0.25 the
// ladder is the even one, and q lies between state 16 (about 0.271) and state 18 (about 0.243), so
// 18 is returned.
ZPContext ZPCodec::state_for_probability(float prob1) const
{
  const int mps = prob1 > 0.5f ? 1 : 0;
  const float q = mps ? 1 - prob1 : prob1;
  int lo = mps ? 1 : 2;
  // The run of states whose increments keep falling: one rung per step.
  int n = 0;
  // With the default rows the fall ends at state 81 or 82, because the increments of 83 and 84 are
  // larger again, and n is 40. The bound of 256 keeps the look-ahead inside the array.
  while (lo + 2 * n + 2 < 256 && prob[lo + 2 * n + 2] < prob[lo + 2 * n])
    n++;
  // Halves the ladder while keeping lo on a rung whose probability is not below q, until q lies
  // between lo and lo + 2.
  while (n > 1) {
    const int h = n >> 1;
    if (lps_probability(prob[lo + 2 * h]) < q) {
      n = h;
    } else {
      lo += 2 * h;
      n -= h;
    }
  }
  const double e1 = lps_probability(prob[lo]) - q;
  const double e2 = q - lps_probability(prob[lo + 2]);
  // For a q below the last rung e2 is negative, so the last rung is chosen; prob1 = 0 gives state
  // 82. A tie also goes to the rung further along.
  return (ZPContext)(e1 < e2 ? lo : lo + 2);
}
