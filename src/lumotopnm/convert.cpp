// The conversion of one page: decode, report, choose the rendered size and
// segment, render, and write a PPM, PBM or PGM file.
#include "lumotopnm.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

#include "io/ByteStream.h"
#include "core/DecodeLimits.h"
#include "image/GBitmap.h"
#include "core/GException.h"
#include "core/GOS.h"
#include "image/GPixmap.h"
#include "page/LumoImage.h"
#include "core/ThreadPool.h"
#include "programs/environment.h"

namespace {

// Blocks of the output written in order by a task of the pool, so that the
// next rows are made while the last ones are written. Without threads a
// block is written when it is put.
class BlockWriter {
public:
  // Bytes not cleared when the block is sized: every one is written before use.
  struct Block {
    std::unique_ptr<unsigned char[]> bytes;
    size_t size = 0, room = 0;
    void resize(size_t n)
    {
      if (n > room) {
        bytes.reset(new unsigned char[n]);
        room = n;
      }
      size = n;
    }
    unsigned char *data() { return bytes.get(); }
  };

  // A task writes while blocks wait, and ends when none is left: between
  // blocks its worker serves the rendering.
  BlockWriter(ByteStream &out, bool threaded) : out(out), threaded(threaded) {}
  ~BlockWriter() { stop(); }

  // An empty block, with the room of one written before.
  Block take()
  {
    std::lock_guard<std::mutex> hold(lock);
    Block b;
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    }
    b.size = 0;
    return b;
  }

  // Queues b behind the blocks put before; throws a failure of writing them.
  void put(Block &&b)
  {
    if (!threaded) {
      out.writall(b.data(), b.size);
      return;
    }
    std::unique_lock<std::mutex> hold(lock);
    // A quarter of a megabyte in the queue keeps the writer busy while the
    // next blocks are made, and the memory small.
    while (queued >= QUEUED_BYTES && !failure) {
      if (!started) {
        // The writer may not have started: waiting for it runs it here then.
        hold.unlock();
        writer.wait();
        hold.lock();
      } else {
        written.wait(hold);
      }
    }
    if (failure)
      std::rethrow_exception(failure);
    queued += b.size;
    queue.push_back(std::move(b));
    if (!writing) {
      writing = true;
      started = false;
      hold.unlock();
      writer = ThreadPool::shared().post([this] { run(); });
    }
  }

  // Waits until every block put is written; throws a failure of writing.
  void drain()
  {
    writer.wait();
    rethrow_failure();
  }

  // Ends the writing once the blocks put are written (or one failed); what
  // the task could throw besides a failure of writing is memory, dropped.
  void stop()
  {
    try {
      writer.wait();
    } catch (...) {
    }
  }

  // A failure of writing, which came before whatever stopped the caller.
  void rethrow_failure()
  {
    std::lock_guard<std::mutex> hold(lock);
    if (failure)
      std::rethrow_exception(failure);
  }

private:
  void run()
  {
    std::unique_lock<std::mutex> hold(lock);
    started = true;
    while (!queue.empty() && !failure) {
      Block b = std::move(queue.front());
      queue.pop_front();
      queued -= b.size;
      hold.unlock();
      std::exception_ptr error;
      try {
        out.writall(b.data(), b.size);
      } catch (...) {
        error = std::current_exception();
      }
      hold.lock();
      failure = error;
      if (spare.size() < SPARE_BLOCKS)
        spare.push_back(std::move(b));
      written.notify_all();
    }
    queue.clear();
    queued = 0;
    writing = false;
    written.notify_all();
  }

  static const size_t QUEUED_BYTES = (size_t)1 << 18;
  static const size_t SPARE_BLOCKS = 8;

  ByteStream &out;
  const bool threaded;
  std::mutex lock;
  std::deque<Block> queue;
  std::vector<Block> spare;
  std::exception_ptr failure;
  // Signalled as each block is written, and as the task ends.
  std::condition_variable written;
  size_t queued = 0;
  // A task is writing, or is posted to; it has begun.
  bool writing = false, started = false;
  // Last, so that it is waited for before what it uses goes.
  ThreadPool::Task writer;
};

// Renders the page as the options ask and hands the file's bytes to
// writer: the pixmap rows in blocks, the bitmap rows directly.
void render(const LumoImage &page, ByteStream &out, BlockWriter &writer, int pixmap_rows,
            int band_rows)
{
  bool header = false;
  auto pixmap_band = [&](const GP<GPixmap> &pm) {
    const int w = pm->columns(), h = pm->rows();
    if (!header) {
      MemoryByteStream head;
      GPixmap::write_ppm_header(head, segment_rect.width(), segment_rect.height());
      BlockWriter::Block b = writer.take();
      b.resize(head.size());
      head.read_at(b.data(), b.size, 0);
      writer.put(std::move(b));
    }
    header = true;
    if (w <= 0)
      return;
    // Blocks of a hundred kilobytes or so, a few converted at once on the
    // threads while the ones before them are written.
    const int block_rows = std::max(1, (128 << 10) / (3 * w));
    const int group = 2;
    BlockWriter::Block blocks[group];
    for (int top = h - 1; top >= 0; top -= group * block_rows) {
      const int count = std::min(group, (top + block_rows) / block_rows);
      for (int i = 0; i < count; i++) {
        blocks[i] = writer.take();
        blocks[i].resize((size_t)std::min(block_rows, top + 1 - i * block_rows) * 3 * w);
      }
      ThreadPool::shared().parallel_for(count, 1, [&](int i0, int i1) {
        for (int i = i0; i < i1; i++)
          pm->get_ppm_rows(top - i * block_rows, (int)(blocks[i].size / (3 * (size_t)w)),
                           blocks[i].data());
      });
      for (int i = 0; i < count; i++)
        writer.put(std::move(blocks[i]));
    }
  };
  unsigned int grays = 0;
  auto bitmap_band = [&](const GP<GBitmap> &bm) {
    writer.drain();
    if (!grays) {
      grays = bm->gray_count();
      if (grays == 2)
        GBitmap::write_pbm_header(out, segment_rect.width(), segment_rect.height());
      else
        GBitmap::write_pgm_header(out, segment_rect.width(), segment_rect.height(), grays - 1);
    } else if (bm->gray_count() != grays) {
      G_THROW("Cannot render the requested image");
    }
    if (grays == 2)
      bm->write_pbm_rows(out);
    else
      bm->write_pgm_rows(out);
  };
  bool pbm_header = false;
  auto pbm_band = [&](const unsigned char *rows, int nrows, int columns) {
    writer.drain();
    if (!pbm_header)
      GBitmap::write_pbm_header(out, segment_rect.width(), segment_rect.height());
    pbm_header = true;
    out.writall(rows, (size_t)nrows * (((size_t)columns + 7) / 8));
  };
  bool done = false;
  switch (opt_mode) {
  case 'f':
    done = do_pixmap_bands(page, &LumoImage::get_foreground_pixmap, segment_rect, full_rect, 0.0,
                           band_rows, pixmap_band, pixmap_rows);
    break;
  case 'b':
    done = do_pixmap_bands(page, &LumoImage::get_background_pixmap, segment_rect, full_rect, 0.0,
                           band_rows, pixmap_band, pixmap_rows);
    break;
  case 's':
    done = do_pbm_bands(page, segment_rect, full_rect, band_rows, pbm_band) ||
           do_bitmap_bands(page, &LumoImage::get_stencil_bitmap, segment_rect, full_rect, 1,
                           band_rows, bitmap_band);
    break;
  default:
    done = do_pixmap_bands(page, &LumoImage::get_pixmap, segment_rect, full_rect, 0.0, band_rows,
                           pixmap_band, pixmap_rows) ||
           do_pbm_bands(page, segment_rect, full_rect, band_rows, pbm_band) ||
           do_bitmap_bands(page, &LumoImage::get_stencil_bitmap, segment_rect, full_rect, 1,
                           band_rows, bitmap_band);
    break;
  }
  if (!done)
    G_THROW("Cannot render the requested image");
}

// The page of the last conversion stays allocated: a program that ends
// after it does not spend time freeing its many blocks. A further call in the
// same process frees it first.
LumoImage *kept_page;

} // namespace

void convert(const char *from, const char *to)
{
  ThreadPool::Threads threads(threads_from_environment());
  StdioByteStream in(from, "rb");
  delete kept_page;
  kept_page = 0;
  kept_page = new LumoImage;
  LumoImage &page = *kept_page;
  page.set_limits(limits_from_environment());
  unsigned long t0 = GOS::ticks();
  page.decode(in, 0);
  unsigned long t1 = GOS::ticks();
  if (opt_verbose) {
    fprintf(stderr, "%s", (const char *)page.chunk_listing());
    fprintf(stderr, "Decoding time:    %lu ms\n", t1 - t0);
    fprintf(stderr, "LumoImage memory: %.1f kB\n", page.get_memory_usage() * 0.0009765625);
  }

  const bool compound = page.is_legal_compound();
  const bool photo = page.is_legal_photo();
  const bool bilevel = page.is_legal_bilevel();
  if (opt_verbose) {
    if (compound)
      fprintf(stderr, "This is a legal Compound Lumo image\n");
    else if (photo)
      fprintf(stderr, "This is a legal Photo Lumo image\n");
    else if (bilevel)
      fprintf(stderr, "This is a legal Bilevel Lumo image\n");
  }
  if (!compound && !photo && !bilevel) {
    fprintf(stderr, "Warning: This is not a well formed Lumo image\n");
    if (!page.get_info())
      G_THROW("Cannot find INFO chunk. Aborting.");
  }
  const int width = page.get_width();
  const int height = page.get_height();
  const int dpi = page.get_dpi();

  if (opt_size_given < 0 && opt_scale < 0 && opt_subsample < 0)
    opt_scale = 100.0;
  if (opt_subsample > 0)
    opt_scale = (double)dpi / opt_subsample;
  if (opt_scale > 0)
    full_rect = scaled_page_rect(opt_scale, width, height, dpi);
  if (opt_segment_given < 0)
    segment_rect = full_rect;

  // What can be refused before the output is opened is refused here.
  check_target(segment_rect, full_rect);
  page.get_limits().check_pixels("Output image", segment_rect.width(), segment_rect.height());
  unsigned long t2 = GOS::ticks();
  // Bands of about a million pixels: a large output is never held whole
  // where the rendering allows it, and a band's memory is reused by the next.
  // Where a whole rendering is made into pixels band by band, bands of a
  // quarter of that: one is made while the one before it is written.
  const int columns = std::max(1, segment_rect.width());
  const int band_rows = std::max(1, (1 << 20) / columns);
  // A band whose finest level is rebuilt on its own gives each thread a few
  // dozen rows of it, for at most 8 threads: more made a 2550-wide page no
  // faster and only grew the band (a quarter megabyte each).
  const int pixmap_rows =
      std::max({1, (1 << 18) / columns, 32 * std::min(ThreadPool::shared().size(), 8)});
  GOS::write_file(to, [&](ByteStream &out) {
    BlockWriter writer(out, ThreadPool::shared().size() > 1);
    try {
      render(page, out, writer, pixmap_rows, band_rows);
      writer.drain();
    } catch (...) {
      writer.stop();
      writer.rethrow_failure();
      throw;
    }
  });
  unsigned long t3 = GOS::ticks();
  if (opt_verbose)
    fprintf(stderr, "Rendering time:   %lu ms\n", t3 - t2);
}
