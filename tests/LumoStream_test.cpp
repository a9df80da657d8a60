// Tests of incremental decoding through the C interface: pages fed in
// pieces render, after each chunk, as the file of the chunks so far opened
// whole, and at the end as the whole file; pages taken along the way keep
// their rendering; a corrupt stream fails as opening it whole fails.
#include "lumo/lumo.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string samples = std::string(LUMO_TEST_DATA) + "/../../samples/";

std::string read_file(const std::string &name)
{
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned be32(const std::string &s, size_t at)
{
  return (unsigned)(unsigned char)s[at] << 24 | (unsigned)(unsigned char)s[at + 1] << 16 |
         (unsigned)(unsigned char)s[at + 2] << 8 | (unsigned char)s[at + 3];
}

struct Chunk {
  std::string id;
  size_t data_end;
};

// The chunks of a well-formed file's form, where their data ends.
std::vector<Chunk> chunks_of(const std::string &file)
{
  std::vector<Chunk> out;
  const size_t end = 12 + be32(file, 8);
  for (size_t at = 16; at + 8 <= end;) {
    const size_t data_end = at + 8 + be32(file, at + 4);
    out.push_back({file.substr(at, 4), data_end});
    at = (data_end + 1) & ~(size_t)1;
  }
  return out;
}

// The file of the first n chunks: the form cut after the data of the last.
std::string prefix_file(const std::string &file, const std::vector<Chunk> &chunks, size_t n)
{
  std::string out = file.substr(0, chunks[n - 1].data_end);
  const size_t size = out.size() - 12;
  for (int i = 0; i < 4; i++)
    out[8 + i] = (char)(size >> (24 - 8 * i));
  return out;
}

struct PageHolder {
  lumo_page *page = 0;
  ~PageHolder() { lumo_page_close(page); }
};

struct StreamHolder {
  lumo_stream *stream = 0;
  StreamHolder()
  {
    lumo_error err;
    EXPECT_EQ(lumo_stream_new(0, &stream, &err), LUMO_OK) << err.message;
  }
  ~StreamHolder() { lumo_stream_close(stream); }
};

// What a page shows: its description and every layer rendered at
// subsample (the status of those it cannot render), all in one string.
std::string look(const lumo_page *page, int subsample)
{
  std::string out;
  lumo_page_info info;
  lumo_error err;
  EXPECT_EQ(lumo_page_get_info(page, &info, &err), LUMO_OK) << err.message;
  char head[160];
  snprintf(head, sizeof(head), "%dx%d dpi %d gamma %g version %d kind %d layers %u color %d\n",
           info.width, info.height, info.dpi, info.gamma, info.version, (int)info.kind,
           info.layers, info.color);
  out += head;
  for (int layer : {LUMO_RENDER_COMPOSITE, LUMO_RENDER_MASK, LUMO_RENDER_FOREGROUND,
                    LUMO_RENDER_BACKGROUND}) {
    lumo_render_options o;
    lumo_render_options_init(&o, LUMO_API_VERSION);
    o.layer = layer;
    o.subsample = subsample;
    int w = 0, h = 0;
    EXPECT_EQ(lumo_page_render_size(page, &o, &w, &h, &err), LUMO_OK);
    std::vector<unsigned char> px((size_t)w * h * 3);
    lumo_rendering r{};
    const lumo_status s = lumo_page_render(page, &o, LUMO_PIXEL_RGB, px.data(), (size_t)w * 3, &r, &err);
    snprintf(head, sizeof(head), "layer %d: status %d content %d levels %d\n", layer, (int)s,
             (int)r.content, r.gray_levels);
    out += head;
    if (s == LUMO_OK)
      out.append(px.begin(), px.end());
  }
  return out;
}

std::string look_at_file(const std::string &file, int subsample)
{
  PageHolder p;
  lumo_error err;
  EXPECT_EQ(lumo_page_open_memory(file.data(), file.size(), 0, &p.page, &err), LUMO_OK)
      << err.message;
  return p.page ? look(p.page, subsample) : std::string();
}

// A page with an odd-sized annotation chunk (so a pad byte) before the mask.
std::string annotated_bilevel_page()
{
  const int w = 200, h = 120;
  std::vector<unsigned char> px((size_t)w * h, 255);
  for (int y = 20; y < 100; y++)
    for (int x = 30 + y % 7; x < 170; x += 9)
      px[(size_t)y * w + x] = 0;
  const lumo_image img = {px.data(), w, h, (size_t)w, LUMO_PIXEL_GRAY};
  lumo_encode_options o;
  lumo_encode_options_init(&o, LUMO_API_VERSION);
  o.annotation = "odd";
  void *data = 0;
  size_t size = 0;
  lumo_error err;
  EXPECT_EQ(lumo_encode_bilevel(&img, &o, &data, &size, &err), LUMO_OK) << err.message;
  std::string out(static_cast<const char *>(data), size);
  lumo_free(data);
  return out;
}

struct TestPage {
  std::string name, bytes;
};

std::vector<TestPage> test_pages()
{
  std::vector<TestPage> pages;
  for (const char *name :
       {"bilevel.lumo", "compound.lumo", "photo.lumo", "photo.pm44", "gray.bm44"})
    pages.push_back({name, read_file(samples + name)});
  pages.push_back({"annotated bilevel", annotated_bilevel_page()});
  return pages;
}

// The pages above and those of the output digests: every kind, odd sizes,
// pages cut after a layer, five background chunks, a foreground first.
std::vector<TestPage> all_test_pages()
{
  std::vector<TestPage> pages = test_pages();
  const std::string dir = std::string(LUMO_TEST_DATA) + "/digests/pages/";
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  EXPECT_GE(names.size(), 30u);
  for (const std::string &name : names)
    pages.push_back({name, read_file(dir + name)});
  return pages;
}

bool is_layer(const std::string &id)
{
  return id == "Sjbz" || id == "BG44" || id == "FG44" || id == "PM44" || id == "BM44";
}

// Every page fed in pieces of 1, 7 and 4096 bytes: after each chunk
// completes the stream's page shows what the file of the chunks so far
// shows, the pages taken keep showing it while later chunks arrive, and
// the last page shows what the whole file shows.
TEST(LumoStream, PiecesRenderAsTheChunksSoFar)
{
  for (const TestPage &tp : all_test_pages()) {
    SCOPED_TRACE(tp.name);
    const std::string &file = tp.bytes;
    const std::vector<Chunk> chunks = chunks_of(file);
    ASSERT_GE(chunks.size(), 1u);
    const bool wavelet = chunks[0].id == "PM44" || chunks[0].id == "BM44";
    for (size_t piece : {1, 7, 4096}) {
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      // Full size once; reduced (and so with other code paths) otherwise.
      const int subsample = piece == 1 ? 1 : 3;
      StreamHolder s;
      std::vector<std::pair<size_t, std::unique_ptr<PageHolder>>> taken;
      size_t done = 0, layers_seen = 0;
      bool info = false, layer = false;
      for (size_t at = 0; at < file.size(); at += piece) {
        lumo_error err;
        ASSERT_EQ(lumo_stream_feed(s.stream, file.data() + at, std::min(piece, file.size() - at), &err),
                  LUMO_OK)
            << err.message;
        const size_t fed = std::min(file.size(), at + piece);
        size_t n = done;
        while (n < chunks.size() && chunks[n].data_end <= fed) {
          info = info || chunks[n].id == "INFO" || wavelet;
          layer = layer || is_layer(chunks[n].id);
          layers_seen += is_layer(chunks[n].id);
          n++;
        }
        int layer_chunks = -1, complete = -1;
        ASSERT_EQ(lumo_stream_get_state(s.stream, &layer_chunks, &complete, &err), LUMO_OK);
        EXPECT_EQ(layer_chunks, (int)layers_seen);
        if (n == done)
          continue;
        done = n;
        auto page = std::make_unique<PageHolder>();
        const lumo_status st = lumo_stream_page(s.stream, &page->page, &err);
        if (!(info && layer) && n < chunks.size()) {
          EXPECT_EQ(st, LUMO_ERROR_UNAVAILABLE) << "after chunk " << n;
          EXPECT_EQ(page->page, nullptr);
          continue;
        }
        ASSERT_EQ(st, LUMO_OK) << err.message;
        EXPECT_TRUE(look(page->page, subsample) ==
                    look_at_file(prefix_file(file, chunks, n), subsample))
            << "after chunk " << n;
        taken.emplace_back(n, std::move(page));
      }
      int complete = 0;
      lumo_error err;
      ASSERT_EQ(lumo_stream_get_state(s.stream, 0, &complete, &err), LUMO_OK);
      EXPECT_TRUE(complete);
      ASSERT_FALSE(taken.empty());
      EXPECT_EQ(taken.back().first, chunks.size());
      EXPECT_TRUE(look(taken.back().second->page, subsample) == look_at_file(file, subsample));
      // Later chunks went to copies of the layers that pages held.
      for (const auto &t : taken)
        EXPECT_TRUE(look(t.second->page, subsample) ==
                    look_at_file(prefix_file(file, chunks, t.first), subsample))
            << "page taken after chunk " << t.first;
    }
  }
}

// Bytes after the page are ignored; a page cut in a chunk shows the
// chunks before it; a stream closed with pages open leaves them usable.
TEST(LumoStream, TrailingBytesCutPagesAndClosing)
{
  const std::string file = read_file(samples + "compound.lumo");
  const std::vector<Chunk> chunks = chunks_of(file);
  lumo_page *page = 0;
  lumo_error err;
  {
    StreamHolder s;
    const std::string cut = file.substr(0, chunks[2].data_end + 5);
    ASSERT_EQ(lumo_stream_feed(s.stream, cut.data(), cut.size(), &err), LUMO_OK) << err.message;
    ASSERT_EQ(lumo_stream_page(s.stream, &page, &err), LUMO_OK) << err.message;
  }
  EXPECT_TRUE(look(page, 4) == look_at_file(prefix_file(file, chunks, 3), 4));
  lumo_page_close(page);

  StreamHolder s;
  const std::string more = file + std::string(100, '\x5a');
  ASSERT_EQ(lumo_stream_feed(s.stream, more.data(), more.size(), &err), LUMO_OK) << err.message;
  ASSERT_EQ(lumo_stream_feed(s.stream, "junk", 4, &err), LUMO_OK) << err.message;
  PageHolder p;
  ASSERT_EQ(lumo_stream_page(s.stream, &p.page, &err), LUMO_OK) << err.message;
  EXPECT_TRUE(look(p.page, 4) == look_at_file(file, 4));

  EXPECT_EQ(lumo_stream_new(0, 0, &err), LUMO_ERROR_ARGUMENT);
  EXPECT_EQ(lumo_stream_feed(0, "x", 1, &err), LUMO_ERROR_ARGUMENT);
  EXPECT_EQ(lumo_stream_feed(s.stream, 0, 1, &err), LUMO_ERROR_ARGUMENT);
  EXPECT_EQ(lumo_stream_page(s.stream, 0, &err), LUMO_ERROR_ARGUMENT);
  lumo_decode_options bad;
  lumo_decode_options_init(&bad, LUMO_API_VERSION);
  bad.api_version = 99;
  lumo_stream *none = 0;
  EXPECT_NE(lumo_stream_new(&bad, &none, &err), LUMO_OK);
  EXPECT_EQ(none, nullptr);
  lumo_stream_close(0);
}

// A page taken along the way renders on another thread while the stream
// decodes the later chunks (into a copy of the background) and ends.
TEST(LumoStream, PagesRenderWhileTheStreamGoesOn)
{
  for (const char *name : {"photo.lumo", "compound.lumo", "photo.pm44"}) {
    SCOPED_TRACE(name);
    const std::string file = read_file(samples + name);
    const std::vector<Chunk> chunks = chunks_of(file);
    size_t first = 0;
    while (!is_layer(chunks[first].id))
      first++;
    const std::string want = look_at_file(prefix_file(file, chunks, first + 1), 2);
    StreamHolder s;
    lumo_error err;
    ASSERT_EQ(lumo_stream_feed(s.stream, file.data(), chunks[first].data_end, &err), LUMO_OK);
    PageHolder early;
    ASSERT_EQ(lumo_stream_page(s.stream, &early.page, &err), LUMO_OK) << err.message;
    bool same = true;
    std::thread viewer([&] {
      for (int i = 0; i < 4; i++)
        same = same && look(early.page, 2) == want;
    });
    for (size_t at = chunks[first].data_end; at < file.size(); at += 512) {
      EXPECT_EQ(lumo_stream_feed(s.stream, file.data() + at, std::min<size_t>(512, file.size() - at), &err),
                LUMO_OK);
      PageHolder later;
      EXPECT_EQ(lumo_stream_page(s.stream, &later.page, &err), LUMO_OK);
    }
    viewer.join();
    EXPECT_TRUE(same);
    PageHolder last;
    ASSERT_EQ(lumo_stream_page(s.stream, &last.page, &err), LUMO_OK);
    EXPECT_TRUE(look(last.page, 2) == look_at_file(file, 2));
  }
}

// Corrupt pages, a byte changed at a time, fed in pieces of 7 bytes: the
// first failing feed reports the status and message of opening the whole
// file, and so does every later call; a stream that does not fail ends
// with the page opening the file gives. Limits are those of the options.
TEST(LumoStream, CorruptPagesFailAsOpeningThemWhole)
{
  int failed = 0;
  for (const TestPage &tp : test_pages()) {
    SCOPED_TRACE(tp.name);
    for (size_t pos = 0; pos < tp.bytes.size(); pos += 1 + pos / 8) {
      std::string file = tp.bytes;
      file[pos] = (char)(file[pos] ^ (pos & 1 ? 0x80 : 0x15));
      SCOPED_TRACE("byte " + std::to_string(pos));
      lumo_error whole_err, err;
      PageHolder whole;
      const lumo_status whole_status =
          lumo_page_open_memory(file.data(), file.size(), 0, &whole.page, &whole_err);
      StreamHolder s;
      lumo_status st = LUMO_OK;
      for (size_t at = 0; at < file.size() && st == LUMO_OK; at += 7)
        st = lumo_stream_feed(s.stream, file.data() + at, std::min<size_t>(7, file.size() - at), &err);
      int complete = 0;
      if (st != LUMO_OK) {
        failed++;
        EXPECT_EQ(st, whole_status);
        EXPECT_STREQ(err.message, whole_err.message);
        lumo_page *p = 0;
        EXPECT_EQ(lumo_stream_page(s.stream, &p, &err), st);
        EXPECT_STREQ(err.message, whole_err.message);
        EXPECT_EQ(lumo_stream_feed(s.stream, "x", 1, &err), st);
        EXPECT_EQ(lumo_stream_get_state(s.stream, 0, &complete, &err), st);
        continue;
      }
      ASSERT_EQ(lumo_stream_get_state(s.stream, 0, &complete, &err), LUMO_OK);
      if (!complete) {
        // A form or chunk size made larger than the file: the stream waits
        // for the rest, which never comes, where opening the file fails.
        EXPECT_NE(whole_status, LUMO_OK);
        continue;
      }
      ASSERT_EQ(whole_status, LUMO_OK) << whole_err.message;
      PageHolder p;
      ASSERT_EQ(lumo_stream_page(s.stream, &p.page, &err), LUMO_OK) << err.message;
      EXPECT_TRUE(look(p.page, 4) == look(whole.page, 4));
    }
  }
  EXPECT_GT(failed, 50);

  const std::string file = read_file(samples + "photo.lumo");
  lumo_decode_options o;
  lumo_decode_options_init(&o, LUMO_API_VERSION);
  o.max_pixels = 1000;
  lumo_error whole_err, err;
  lumo_page *none = 0;
  ASSERT_EQ(lumo_page_open_memory(file.data(), file.size(), &o, &none, &whole_err), LUMO_ERROR_DATA);
  lumo_stream *s = 0;
  ASSERT_EQ(lumo_stream_new(&o, &s, &err), LUMO_OK);
  EXPECT_EQ(lumo_stream_feed(s, file.data(), file.size(), &err), LUMO_ERROR_DATA);
  EXPECT_STREQ(err.message, whole_err.message);
  lumo_stream_close(s);
}

} // namespace
