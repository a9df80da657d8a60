// The adaptive binary arithmetic coder under every entropy-coded chunk:
// one-byte adaptive contexts, decoding and encoding of single decisions.
#ifndef LUMO_ZPCODEC_H
#define LUMO_ZPCODEC_H

#include <cstdint>
#include <memory>

class ByteStream;
class ZPDecoder;
class ZPEncoder;

// The encoder's per-decision steps must stay in the caller's loop, with
// its registers: an out-of-line copy would take the object's address.
#if defined(__GNUC__)
#define ZP_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define ZP_ALWAYS_INLINE inline
#endif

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
  // The stream is not owned. A decoder starts with six bytes, so the stream
  // must sit on the first byte of the coded data; it reads the stream in
  // blocks, so the stream's position afterwards is past what it used.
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
  // Bytes of coded data a decoder has used so far (the invented ones not
  // counted; those of a block read ahead only once they are used); what the
  // work of decoding is measured against.
  uint64_t bytes_read() const { return data_bytes - (uint64_t)(in_end - in_pos); }
  // Bytes an encoder has completed so far, written or still held back.
  uint64_t bytes_written() const;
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
  uint32_t bit_buffer;
  // Encoder: the run of pending bits, resolved by the next carry or its
  // absence; the low end of the interval and the count of its bits shifted
  // out but not yet resolved (see ZPEncoder).
  uint32_t run_length;
  uint64_t enc_low, enc_high;
  int enc_shifted;
  // Bytes taken from the stream; the block of them not yet used.
  uint64_t data_bytes;
  const unsigned char *in_pos;
  const unsigned char *in_end;
  uint32_t prob[256];
  uint32_t mps_limit[256];
  unsigned char next_mps[256];
  unsigned char next_lps[256];
  // Encoder output: the last out_count (< 8) bits in out_bits, whole bytes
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
  // The next byte of the coded data; false past its end.
  bool next_byte(unsigned char &byte);
  void init_encoder();
  void load_table();
  // Of a 16-bit x.
  static int leading_ones(uint32_t x) { return __builtin_clz((~x << 16) | 0x8000u); }

  // Slow paths of the encoder's decisions: an LPS, or an MPS that shifts.
  void encode_slow(int bit, ZPContext &ctx);
  void encode_slow_static(int bit, const ZPContext &ctx);
  // The low end's last 40 bits: the delay line and the sub-interval.
  enum { LOW_BITS = 40 };
  static constexpr uint64_t LOW_MASK = (uint64_t(1) << LOW_BITS) - 1;
  // The bits above those 40 of a low end, its carry the highest.
  static uint64_t waiting(uint64_t low, uint64_t high) { return high << (64 - LOW_BITS) | low >> LOW_BITS; }
  // The k bits shifted out of the low end (e, with the carry above them)
  // into output, all but those of the run a carry may still change.
  void resolve(uint64_t e, int k);
  // The count of bits resolve(e, k) would output (before any are dropped).
  uint64_t resolvable(uint64_t e, int k) const;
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
  enum { INPUT_BLOCK = 8192 };
  // Owned here so that a constructor failing in its first reads frees it.
  std::unique_ptr<unsigned char[]> in_block;
};

// The decoding form for loops of many decisions: the whole coder state
// lives in this object, in four words the compiler keeps in registers as
// long as its address is not taken: the interval, the fast limit, the input
// position, and one 64-bit window holding the 16-bit code above the bits
// read ahead, then a marker bit, then zeros. Renormalising is a shift of
// the window, and the marker's place tells how many bits are ahead (fewer
// than 16 once the window's low half is empty). The codec's copy is brought
// up to date when the object goes. While one is alive, decode only through
// it and ask the codec nothing. Typical use:
//   ZPDecoder d(zp);
//   for (...) bit = d.decode_bit(ctx[...]);
class ZPDecoder {
public:
  explicit ZPDecoder(ZPCodec &zp) : zp(zp) { load(); }
  ~ZPDecoder() { save(); }

  ZP_ALWAYS_INLINE int decode_bit(ZPContext &ctx)
  {
    const uint32_t z = a + zp.prob[ctx];
    if (__builtin_expect(z <= f, 1)) {
      a = z;
      return ctx & 1;
    }
    const int bit = ctx & 1;
    const uint32_t zc = clamp(z);
    if (above_code(zc)) {
      ctx = zp.next_lps[ctx];
      lps(zc);
      return bit ^ 1;
    }
    if (a >= zp.mps_limit[ctx])
      ctx = zp.next_mps[ctx];
    mps(zc);
    return bit;
  }
  // The context is read but never changed.
  ZP_ALWAYS_INLINE int decode_bit_static(const ZPContext &ctx)
  {
    const int bit = ctx & 1;
    const uint32_t z = a + zp.prob[ctx];
    if (z <= f) {
      a = z;
      return bit;
    }
    return decide(clamp(z), bit);
  }
  // Even odds, and the wavelet coder's skewed raw decision.
  ZP_ALWAYS_INLINE int decode_raw() { return decide(0x8000 + (a >> 1), 0); }
  ZP_ALWAYS_INLINE int decode_raw_iw() { return decide(0x8000 + ((a + a + a) >> 3), 0); }

private:
  ZPDecoder(const ZPDecoder &) = delete;
  ZPDecoder &operator=(const ZPDecoder &) = delete;
  // The codec keeps the code, and up to 32 bits read ahead in the low bits
  // of its bit buffer.
  void load()
  {
    a = zp.interval;
    f = zp.fast_limit;
    in = zp.in_pos;
    const int held = zp.bits_held;
    const uint64_t ahead = zp.bit_buffer & ((uint64_t(1) << held) - 1);
    w = (uint64_t)zp.code_value << 48 | ahead << (48 - held) | uint64_t(1) << (47 - held);
  }
  void save()
  {
    const int held = 47 - __builtin_ctzll(w);
    zp.interval = a;
    zp.code_value = code();
    zp.fast_limit = f;
    zp.bit_buffer = (uint32_t)(w >> (48 - held));
    zp.bits_held = (unsigned char)held;
    zp.in_pos = in;
  }
  uint32_t code() const { return (uint32_t)(w >> 48); }
  // z > code(), on the window as it is (the bits below the code only
  // decide between equal codes, where z is not above it).
  bool above_code(uint32_t z) const { return (uint64_t)z << 48 > w; }
  uint32_t clamp(uint32_t z) const { return ZPCodec::clamp_z(z, a); }
  // A decision with its final z: mps when z is within the code.
  ZP_ALWAYS_INLINE int decide(uint32_t z, int mps_bit)
  {
    if (above_code(z)) {
      lps(z);
      return mps_bit ^ 1;
    }
    mps(z);
    return mps_bit;
  }
  // z is above the code, so the code plus the rest stays below 0x10000:
  // no carry out of the window's top.
  ZP_ALWAYS_INLINE void lps(uint32_t z)
  {
    const uint32_t rest = 0x10000 - z;
    a += rest;
    w += (uint64_t)rest << 48;
    const int shift = ZPCodec::leading_ones(a);
    a = (a << shift) & 0xffff;
    w <<= shift;
    renormalised();
  }
  ZP_ALWAYS_INLINE void mps(uint32_t z)
  {
    a = (z << 1) & 0xffff;
    w <<= 1;
    renormalised();
  }
  ZP_ALWAYS_INLINE void renormalised()
  {
    if ((uint32_t)w == 0)
      refill();
    const uint32_t c = code();
    f = c > 0x7fff ? 0x7fff : c;
  }
  // More than 24 bits ahead again, a byte at a time as the codec counts
  // them (what the byte count and the end-of-data credit are defined on).
  void refill()
  {
    const int marker = __builtin_ctzll(w); // 32..47: 15..0 bits ahead
    if (zp.in_end - in >= 4) {
      // (32 - held) / 8 bytes, the count the codec's loop would take, at once.
      const int n = (marker - 15) >> 3;
      const uint32_t word = (uint32_t)in[0] << 24 | (uint32_t)in[1] << 16 | (uint32_t)in[2] << 8 | in[3];
      const uint64_t bytes = word >> (32 - 8 * n);
      w ^= uint64_t(1) << marker;
      w |= (bytes << 1 | 1) << (marker - 8 * n);
      in += n;
    } else {
      save();
      zp.preload();
      load();
    }
  }

  ZPCodec &zp;
  uint32_t a;
  uint32_t f;
  uint64_t w;
  const unsigned char *in;
};

inline int ZPCodec::decode_bit(ZPContext &ctx) { return ZPDecoder(*this).decode_bit(ctx); }

inline int ZPCodec::decode_bit_static(ZPContext &ctx)
{
  return ZPDecoder(*this).decode_bit_static(ctx);
}

inline int ZPCodec::decode_raw() { return ZPDecoder(*this).decode_raw(); }

inline int ZPCodec::decode_raw_iw() { return ZPDecoder(*this).decode_raw_iw(); }

// The encoding form for loops of many decisions, as ZPDecoder: the coder's
// registers live in this object while it is alive; encode only through it
// meanwhile. Same bits as the codec's own calls.
//
// The low end of the interval is one 128-bit number in two registers: its
// last 40 bits stand for the delay line and the sub-interval, and the bits
// shifted out above them wait there, with a carry into the pending run
// above them, until 32 or more have gathered; then the codec resolves them
// into output together. Renormalising is a shift, and a decision does not
// branch on the bits it pushes out.
class ZPEncoder {
public:
  explicit ZPEncoder(ZPCodec &zp) : zp(zp) { load(); }
  // Never writes: what is shifted out stays in the codec until the next
  // resolve, so that nothing can throw here.
  ~ZPEncoder() { store(); }

  ZP_ALWAYS_INLINE void encode_bit(int bit, ZPContext &ctx)
  {
    const uint32_t z = a + zp.prob[ctx];
    if (__builtin_expect((bit != 0) != (ctx & 1), 0)) {
      ctx = zp.next_lps[ctx];
      lps(clamp(z));
    } else if (__builtin_expect(z >= 0x8000, 0)) {
      // Most of these adapt: a mask, not a branch that fails on the rest.
      const uint32_t state = ctx, next = zp.next_mps[state];
      const uint32_t adapt = 0u - (uint32_t)(a >= zp.mps_limit[state]);
      ctx = (ZPContext)(state ^ ((state ^ next) & adapt));
      mps_shift(clamp(z));
    } else {
      a = z;
    }
  }
  ZP_ALWAYS_INLINE void encode_bit_static(int bit, const ZPContext &ctx)
  {
    const uint32_t z = a + zp.prob[ctx];
    if (__builtin_expect((bit != 0) != (ctx & 1), 0))
      lps(clamp(z));
    else if (__builtin_expect(z >= 0x8000, 0))
      mps_shift(clamp(z));
    else
      a = z;
  }
  // Both raw decisions shift: z is at least 0x8000.
  ZP_ALWAYS_INLINE void encode_raw(int bit) { shifted_decision(bit != 0, 0x8000 + (a >> 1)); }
  ZP_ALWAYS_INLINE void encode_raw_iw(int bit) { shifted_decision(bit != 0, 0x8000 + ((a + a + a) >> 3)); }

private:
  friend class ZPCodec;
  ZPEncoder(const ZPEncoder &) = delete;
  ZPEncoder &operator=(const ZPEncoder &) = delete;
  void load()
  {
    a = zp.interval;
    low = zp.enc_low;
    high = zp.enc_high;
    shifted = zp.enc_shifted;
  }
  void store()
  {
    zp.interval = a;
    zp.enc_low = low;
    zp.enc_high = high;
    zp.enc_shifted = shifted;
  }
  uint32_t clamp(uint32_t z) const { return ZPCodec::clamp_z(z, a); }
  // A decision with its final z (at least 0x8000 for an MPS) chosen by
  // masks, not branches: an MPS keeps z and shifts once, an LPS adds the
  // rest of the interval to the low end and shifts while the interval is
  // at least half.
  ZP_ALWAYS_INLINE void shifted_decision(uint32_t lps, uint32_t z)
  {
    const uint32_t mask = 0u - lps;
    const uint32_t w = (0x10000 - z) & mask;
    const uint32_t top = ((a + w) & mask) | (z & ~mask);
    const int n = 1 + ((ZPCodec::leading_ones(a + w) - 1) & (int)mask);
    add_low(w);
    a = (top << n) & 0xffff;
    shift(n);
  }
  ZP_ALWAYS_INLINE void mps_shift(uint32_t z)
  {
    a = (z << 1) & 0xffff;
    shift(1);
  }
  ZP_ALWAYS_INLINE void lps(uint32_t z)
  {
    const uint32_t w = 0x10000 - z;
    add_low(w);
    a += w;
    const int n = ZPCodec::leading_ones(a);
    a = (a << n) & 0xffff;
    shift(n);
  }
  ZP_ALWAYS_INLINE void add_low(uint32_t w)
  {
    low += w;
    high += low < w;
  }
  // 1 to 16 at a time, so that fewer than 32 waiting, 16 more and the carry
  // stay within 88 bits.
  ZP_ALWAYS_INLINE void shift(int n)
  {
    high = (high << n) | (low >> (64 - n));
    low <<= n;
    shifted += n;
    if (__builtin_expect(shifted >= 32, 0))
      resolve();
  }
  void resolve()
  {
    zp.resolve(ZPCodec::waiting(low, high), shifted);
    low &= ZPCodec::LOW_MASK;
    high = 0;
    shifted = 0;
  }

  ZPCodec &zp;
  uint64_t low, high;
  uint32_t a;
  int shifted;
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
