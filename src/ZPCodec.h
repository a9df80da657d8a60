// The adaptive binary arithmetic coder under every entropy-coded chunk:
// one-byte adaptive contexts, decoding and encoding of single decisions.
#ifndef LUMO_ZPCODEC_H
#define LUMO_ZPCODEC_H

#include <cstdint>

class ByteStream;
class ZPDecoder;
class ZPEncoder;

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
  // Bytes an encoder has completed so far, written or still held back.
  uint64_t bytes_written() const { return out_written + out_fill + out_count / 8; }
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
  // Encoder output: the last out_count (< 32) bits in out_bits, whole bytes
  // in out_buf until it fills, then written to the stream in one go.
  enum { OUT_BUF = 4096 };
  uint64_t out_bits;
  int out_count;
  unsigned out_fill;
  uint64_t out_written;
  unsigned char out_buf[OUT_BUF];

  // The interval reversion: keeps the MPS sub-interval from growing past
  // the point where it would be the smaller one.
  static uint32_t clamp_z(uint32_t z, uint32_t interval)
  {
    const uint32_t d = 0x6000 + ((z + interval) >> 2);
    return z > d ? d : z;
  }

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
  // Slow paths of the encoder's decisions: an LPS, or an MPS that shifts.
  void encode_slow(int bit, ZPContext &ctx);
  void encode_slow_static(int bit, const ZPContext &ctx);
  // Output of bit followed by n copies of its inverse, the leading bits
  // dropped while lag lasts.
  void put_run(int bit, uint32_t n);
  void put_bits(int bit, uint64_t n);
  // out_buf to the stream.
  void write_out();

private:
  friend class ZPDecoder;
  friend class ZPEncoder;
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

// The encoding form for loops of many decisions, as ZPDecoder: the coder's
// registers and its output bits live in this object while it is alive;
// encode only through it meanwhile. Same bits as the codec's own calls.
class ZPEncoder {
public:
  explicit ZPEncoder(ZPCodec &zp) : zp(zp) { load(); }
  ~ZPEncoder() { store(); }

  void encode_bit(int bit, ZPContext &ctx)
  {
    uint32_t z = a + zp.prob[ctx];
    if ((bit != 0) != (ctx & 1)) {
      ctx = zp.next_lps[ctx];
      lps(clamp(z));
    } else if (z >= 0x8000) {
      z = clamp(z);
      if (a >= zp.mps_limit[ctx])
        ctx = zp.next_mps[ctx];
      mps(z);
    } else {
      a = z;
    }
  }
  void encode_bit_static(int bit, const ZPContext &ctx)
  {
    const uint32_t z = a + zp.prob[ctx];
    if ((bit != 0) != (ctx & 1))
      lps(clamp(z));
    else if (z >= 0x8000)
      mps(clamp(z));
    else
      a = z;
  }
  void encode_raw(int bit) { raw(bit, 0x8000 + (a >> 1)); }
  void encode_raw_iw(int bit) { raw(bit, 0x8000 + ((a + a + a) >> 3)); }

private:
  friend class ZPCodec;
  ZPEncoder(const ZPEncoder &) = delete;
  ZPEncoder &operator=(const ZPEncoder &) = delete;
  void load()
  {
    a = zp.interval;
    low = zp.sub_low;
    delay = zp.bit_buffer;
    run = zp.run_length;
    bits = zp.out_bits;
    count = zp.out_count;
  }
  void store()
  {
    zp.interval = a;
    zp.sub_low = low;
    zp.bit_buffer = delay;
    zp.run_length = run;
    zp.out_bits = bits;
    zp.out_count = count;
  }
  uint32_t clamp(uint32_t z) const { return ZPCodec::clamp_z(z, a); }
  void raw(int bit, uint32_t z)
  {
    if (bit)
      lps(z);
    else
      mps(z);
  }
  void mps(uint32_t z)
  {
    a = z;
    if (a >= 0x8000) {
      emit_low();
      a = (a << 1) & 0xffff;
    }
  }
  void lps(uint32_t z)
  {
    const uint32_t w = 0x10000 - z;
    low += w;
    a += w;
    while (a >= 0x8000) {
      emit_low();
      a = (a << 1) & 0xffff;
    }
  }
  void emit_low()
  {
    delay = (delay << 1) + (uint32_t)(1 - (int)(low >> 15));
    low = (low << 1) & 0xffff;
    const uint32_t top = delay >> 24;
    delay &= 0xffffff;
    if (top == 0) {
      run++;
    } else if (run < 32 && !zp.lag) {
      // The resolved bit and the run behind it: run + 1 bits at once.
      const uint32_t n = run + 1;
      bits = (bits << n) | (top == 1 ? uint64_t(1) << run : (uint64_t(1) << run) - 1);
      count += (int)n;
      run = 0;
      if (count >= 32) {
        count -= 32;
        const uint32_t word = uint32_t(bits >> count);
        unsigned char *p = zp.out_buf + zp.out_fill;
        p[0] = (unsigned char)(word >> 24);
        p[1] = (unsigned char)(word >> 16);
        p[2] = (unsigned char)(word >> 8);
        p[3] = (unsigned char)word;
        zp.out_fill += 4;
        if (zp.out_fill > ZPCodec::OUT_BUF - 8)
          slow([this] { zp.write_out(); });
      }
    } else {
      slow([this, top] {
        zp.put_run(top == 1, zp.run_length);
        zp.run_length = 0;
      });
    }
  }
  template <class F> void slow(F f)
  {
    store();
    f();
    load();
  }

  ZPCodec &zp;
  uint32_t a, low, delay, run;
  uint64_t bits;
  int count;
};

inline void ZPCodec::encode_bit(int bit, ZPContext &ctx)
{
  const uint32_t z = interval + prob[ctx];
  if ((bit != 0) != (ctx & 1) || z >= 0x8000)
    encode_slow(bit, ctx);
  else
    interval = z;
}

inline void ZPCodec::encode_bit_static(int bit, ZPContext &ctx)
{
  const uint32_t z = interval + prob[ctx];
  if ((bit != 0) != (ctx & 1) || z >= 0x8000)
    encode_slow_static(bit, ctx);
  else
    interval = z;
}

#endif
