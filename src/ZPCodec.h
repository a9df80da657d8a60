// The adaptive binary arithmetic coder under every entropy-coded chunk:
// one-byte adaptive contexts, decoding and encoding of single decisions.
#ifndef LUMO_ZPCODEC_H
#define LUMO_ZPCODEC_H

#include <cstdint>

class ByteStream;
class ZPDecoder;

// A state number 0..250; bit 0 is the more probable symbol. Start at 0.
typedef unsigned char ZPContext;

struct ZPTableEntry {
  uint16_t prob;      // added to the interval when the MPS is coded
  uint16_t mps_limit; // an MPS adapts when the interval is at least this
  uint8_t next_mps;   // state after an adapting MPS
  uint8_t next_lps;   // state after an LPS
};

class ZPCodec {
public:
  // The stream is not owned. A decoder reads six bytes at once, so the
  // stream must sit on the first byte of the coded data.
  ZPCodec(ByteStream &stream, int encoding);
  // An encoder flushes its output here (may throw on a write error).
  ~ZPCodec() noexcept(false);

  // Decoding; past the end of the data 24 bytes 0xFF are invented, then
  // "EOF" is thrown.
  inline int decode_bit(ZPContext &ctx);
  // The context is read but never changed.
  inline int decode_bit_static(ZPContext &ctx);
  inline int decode_raw();
  inline int decode_raw_iw();

  // Encoding; the output is complete only after flush_encoder().
  inline void encode_bit(int bit, ZPContext &ctx);
  inline void encode_bit_static(int bit, ZPContext &ctx);
  void encode_raw(int bit);
  void encode_raw_iw(int bit);
  // Idempotent: after the first call nothing more is written.
  void flush_encoder();

  // A starting state for a given probability of a 1.
  ZPContext state_for_probability(float prob1) const;

  // Refills the read-ahead buffer to more than 24 bits.
  void preload();
  // Bytes of coded data a decoder has read so far (the invented ones not
  // counted); what the work of decoding is measured against.
  uint64_t bytes_read() const { return data_bytes; }
  // Appends one bit to the output, after the leading bits are dropped.
  void outbit(int bit);

  // The built-in adaptation table: 256 rows.
  static const ZPTableEntry *default_table();

protected:
  ByteStream &stream;
  bool for_encoding;
  unsigned char io_byte;
  unsigned char bits_held;
  unsigned char lag;
  uint32_t interval;
  uint32_t code_value;
  uint32_t fast_limit;
  uint32_t sub_low;
  uint32_t bit_buffer;
  uint32_t run_length;
  uint64_t data_bytes;
  uint32_t prob[256];
  uint32_t mps_limit[256];
  unsigned char next_mps[256];
  unsigned char next_lps[256];
  signed char lead_ones[256];

  void init_decoder();
  void init_encoder();
  void load_table();
  int leading_ones(uint32_t x) const
  {
    return x >= 0xff00 ? 8 + lead_ones[x & 0xff] : lead_ones[(x >> 8) & 0xff];
  }

  // Slow paths of the decisions, entered with z = interval + increment.
  int get_bit_adaptive(ZPContext &ctx, uint32_t z);
  int get_bit_static(int mps, uint32_t z);
  int get_bit_raw(uint32_t z);
  // Decoder renormalisation after an LPS or an MPS with the final z.
  void shift_lps(uint32_t z);
  void shift_mps(uint32_t z);
  void encode_mps(ZPContext &ctx, uint32_t z);
  void encode_lps(ZPContext &ctx, uint32_t z);
  void encode_mps_static(uint32_t z);
  void encode_lps_static(uint32_t z);
  void encode_mps_raw(uint32_t z);
  void encode_lps_raw(uint32_t z);
  // b is 1, 0 or -1; the delay line resolves carries and borrows.
  void emit_bit(int b);
  void emit_low() { emit_bit(1 - (int)(sub_low >> 15)); sub_low = (sub_low << 1) & 0xffff; }

private:
  friend class ZPDecoder;
  ZPCodec(const ZPCodec &) = delete;
  ZPCodec &operator=(const ZPCodec &) = delete;
  int unwinding_at_start;
};

// The decoding form for loops of many decisions: the interval and the fast
// limit live in this object, which the compiler keeps in registers as long as
// its address is not taken; the codec's copy is brought up to date before
// each slow path (out of line) and when the object goes. While one is alive,
// decode only through it. Typical use:
//   ZPDecoder d(zp);
//   for (...) bit = d.decode_bit(ctx[...]);
class ZPDecoder {
public:
  explicit ZPDecoder(ZPCodec &zp) : zp(zp), a(zp.interval), f(zp.fast_limit) {}
  ~ZPDecoder() { zp.interval = a; }

  int decode_bit(ZPContext &ctx)
  {
    const uint32_t z = a + zp.prob[ctx];
    if (z <= f) {
      a = z;
      return ctx & 1;
    }
    zp.interval = a;
    return reload(zp.get_bit_adaptive(ctx, z));
  }
  // The context is read but never changed.
  int decode_bit_static(const ZPContext &ctx)
  {
    const int mps = ctx & 1;
    const uint32_t z = a + zp.prob[ctx];
    if (z <= f) {
      a = z;
      return mps;
    }
    zp.interval = a;
    return reload(zp.get_bit_static(mps, z));
  }
  // Even odds, and the wavelet coder's skewed raw decision.
  int decode_raw() { return raw(0x8000 + (a >> 1)); }
  int decode_raw_iw() { return raw(0x8000 + ((a + a + a) >> 3)); }

private:
  ZPDecoder(const ZPDecoder &) = delete;
  ZPDecoder &operator=(const ZPDecoder &) = delete;
  int reload(int bit)
  {
    a = zp.interval;
    f = zp.fast_limit;
    return bit;
  }
  int raw(uint32_t z)
  {
    zp.interval = a;
    return reload(zp.get_bit_raw(z));
  }

  ZPCodec &zp;
  uint32_t a;
  uint32_t f;
};

inline int ZPCodec::decode_bit(ZPContext &ctx) { return ZPDecoder(*this).decode_bit(ctx); }

inline int ZPCodec::decode_bit_static(ZPContext &ctx)
{
  return ZPDecoder(*this).decode_bit_static(ctx);
}

inline int ZPCodec::decode_raw() { return ZPDecoder(*this).decode_raw(); }

inline int ZPCodec::decode_raw_iw() { return ZPDecoder(*this).decode_raw_iw(); }

inline void ZPCodec::encode_bit(int bit, ZPContext &ctx)
{
  const uint32_t z = interval + prob[ctx];
  if ((bit != 0) != (ctx & 1))
    encode_lps(ctx, z);
  else if (z >= 0x8000)
    encode_mps(ctx, z);
  else
    interval = z;
}

inline void ZPCodec::encode_bit_static(int bit, ZPContext &ctx)
{
  const uint32_t z = interval + prob[ctx];
  if ((bit != 0) != (ctx & 1))
    encode_lps_static(z);
  else if (z >= 0x8000)
    encode_mps_static(z);
  else
    interval = z;
}

#endif
