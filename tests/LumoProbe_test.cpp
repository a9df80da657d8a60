// Tests of probing (lumo_probe_memory): the description of every page of
// the digest guard and the samples equals that of the opened page, on the
// whole file and on every start of it equals that of the page the stream
// offers there; layer data is not read; data that cannot be a page.
#include "lumo/lumo.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string &name)
{
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The checked-in pages of every kind, cut ones included.
std::vector<std::string> test_pages()
{
  std::vector<std::string> files;
  const std::string samples = std::string(LUMO_TEST_DATA) + "/../../samples/";
  for (const char *f : {"bilevel.lumo", "compound.lumo", "photo.lumo", "gray.bm44", "photo.pm44"})
    files.push_back(samples + f);
  const std::string dir = std::string(LUMO_TEST_DATA) + "/digests/pages/";
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.')
        files.push_back(dir + e->d_name);
    closedir(d);
  }
  std::sort(files.begin(), files.end());
  return files;
}

testing::AssertionResult same_info(const lumo_page_info &a, const lumo_page_info &b)
{
  if (a.width == b.width && a.height == b.height && a.dpi == b.dpi && a.gamma == b.gamma &&
      a.version == b.version && a.kind == b.kind && a.layers == b.layers && a.color == b.color)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << a.width << "x" << a.height << " dpi " << a.dpi << " gamma "
                                     << a.gamma << " v" << a.version << " kind " << a.kind
                                     << " layers " << a.layers << " color " << a.color << " vs "
                                     << b.width << "x" << b.height << " dpi " << b.dpi << " gamma "
                                     << b.gamma << " v" << b.version << " kind " << b.kind
                                     << " layers " << b.layers << " color " << b.color;
}

TEST(LumoProbe, WholePagesAsOpened)
{
  int opened = 0;
  for (const std::string &file : test_pages()) {
    const std::string data = read_file(file);
    lumo_page_info probed, want;
    lumo_error err;
    const lumo_status s = lumo_probe_memory(data.data(), data.size(), &probed, &err);
    lumo_page *page = 0;
    if (lumo_page_open_memory(data.data(), data.size(), 0, &page, 0) != LUMO_OK) {
      // A page cut short: its start is still described.
      EXPECT_TRUE(s == LUMO_OK || s == LUMO_ERROR_UNAVAILABLE) << file << ": " << err.message;
      continue;
    }
    ASSERT_EQ(s, LUMO_OK) << file << ": " << err.message;
    ASSERT_EQ(lumo_page_get_info(page, &want, &err), LUMO_OK);
    EXPECT_TRUE(same_info(probed, want)) << file;
    lumo_page_close(page);
    opened++;
  }
  EXPECT_GE(opened, 30);
}

// Every start of a page, fed to a stream byte by byte: where the stream
// offers a page, the probe describes it; before that, from the end of the
// page information on, the probe gives the page's size and no more layers
// than the stream has.
TEST(LumoProbe, EveryStartAsTheStreamSeesIt)
{
  for (const std::string &file : test_pages()) {
    const std::string data = read_file(file);
    if (data.size() > 70000)
      continue;
    lumo_page_info whole;
    if (lumo_probe_memory(data.data(), data.size(), &whole, 0) != LUMO_OK)
      continue;
    lumo_stream *stream = 0;
    ASSERT_EQ(lumo_stream_new(0, &stream, 0), LUMO_OK);
    size_t first_ok = 0;
    bool fed_ok = true;
    for (size_t n = 0; n <= data.size(); n++) {
      if (n > 0 && fed_ok)
        fed_ok = lumo_stream_feed(stream, data.data() + n - 1, 1, 0) == LUMO_OK;
      lumo_page_info probed;
      lumo_error err;
      const lumo_status s = lumo_probe_memory(data.data(), n, &probed, &err);
      if (s == LUMO_ERROR_UNAVAILABLE) {
        ASSERT_EQ(first_ok, 0u) << file << " at " << n << ": available before";
        continue;
      }
      ASSERT_EQ(s, LUMO_OK) << file << " at " << n << ": " << err.message;
      if (!first_ok)
        first_ok = n;
      EXPECT_EQ(probed.width, whole.width);
      EXPECT_EQ(probed.height, whole.height);
      EXPECT_EQ(probed.dpi, whole.dpi);
      EXPECT_EQ(probed.layers & ~whole.layers, 0u) << file << " at " << n;
      lumo_page *page = 0;
      if (!fed_ok || lumo_stream_page(stream, &page, 0) != LUMO_OK)
        continue;
      lumo_page_info streamed;
      ASSERT_EQ(lumo_page_get_info(page, &streamed, 0), LUMO_OK);
      lumo_page_close(page);
      ASSERT_TRUE(same_info(probed, streamed)) << file << " at " << n;
    }
    lumo_stream_close(stream);
    // A page is described as soon as its page information has arrived: the
    // magic, the form's header and the INFO chunk of 10 bytes, or the
    // first chunk of a stand-alone wavelet image.
    if (data.compare(12, 4, "LUMO") == 0 && data.compare(16, 4, "INFO") == 0) {
      EXPECT_EQ(first_ok, 34u) << file;
    }
    EXPECT_GT(first_ok, 0u) << file;
  }
}

// Only headers are read: the layers' coded data may be anything.
TEST(LumoProbe, LayerDataIsNotRead)
{
  const std::string page =
      read_file(std::string(LUMO_TEST_DATA) + "/../../samples/compound.lumo");
  std::string spoilt = page;
  for (const char *id : {"Sjbz", "BG44", "FG44"}) {
    const size_t at = spoilt.find(id);
    ASSERT_NE(at, std::string::npos) << id;
    const size_t size = (unsigned char)spoilt[at + 6] << 8 | (unsigned char)spoilt[at + 7];
    for (size_t i = at + 8 + 9; i < at + 8 + std::min<size_t>(size, 400); i++)
      spoilt[i] = (char)0x5A;
  }
  lumo_page_info a, b;
  ASSERT_EQ(lumo_probe_memory(page.data(), page.size(), &a, 0), LUMO_OK);
  ASSERT_EQ(lumo_probe_memory(spoilt.data(), spoilt.size(), &b, 0), LUMO_OK);
  EXPECT_TRUE(same_info(a, b));
  EXPECT_EQ(a.kind, LUMO_KIND_COMPOUND);
  lumo_page *opened = 0;
  EXPECT_EQ(lumo_page_open_memory(spoilt.data(), spoilt.size(), 0, &opened, 0), LUMO_ERROR_DATA);
}

TEST(LumoProbe, DataThatCannotBeAPage)
{
  const std::string page =
      read_file(std::string(LUMO_TEST_DATA) + "/../../samples/compound.lumo");
  std::string no_info = page;
  no_info.replace(16, 4, "ANTa");
  std::string bad_layer = page;
  const size_t bg = bad_layer.find("BG44");
  bad_layer[bg + 8 + 4] = 0x7f; // the background's width: no reduction of the page
  struct Case {
    const char *name;
    std::string data;
    lumo_status status;
    const char *message;
  } cases[] = {
      {"empty", "", LUMO_ERROR_UNAVAILABLE, "The data ends before the page information"},
      {"the form only", page.substr(0, 16), LUMO_ERROR_UNAVAILABLE,
       "The data ends before the page information"},
      {"text", "hello", LUMO_ERROR_DATA, "Lumora decoder: a LUMO or IW44 image was expected"},
      {"another form", page.substr(0, 12) + "ABCD", LUMO_ERROR_DATA,
       "Lumora decoder: a LUMO or IW44 image was expected"},
      {"no INFO first", no_info, LUMO_ERROR_DATA,
       "LumoDecoder:: Corrupted file (Does not start with INFO chunk)"},
      {"background of no reduction", bad_layer, LUMO_ERROR_DATA,
       "Lumo Decoder: Corrupted data (background layer of "},
  };
  for (const Case &c : cases) {
    lumo_page_info info;
    lumo_error err;
    EXPECT_EQ(lumo_probe_memory(c.data.data(), c.data.size(), &info, &err), c.status) << c.name;
    EXPECT_EQ(std::string(err.message).rfind(c.message, 0), 0u) << c.name << ": " << err.message;
  }
  lumo_page_info info;
  EXPECT_EQ(lumo_probe_memory(page.data(), page.size(), 0, 0), LUMO_ERROR_ARGUMENT);
  EXPECT_EQ(lumo_probe_memory(0, 5, &info, 0), LUMO_ERROR_ARGUMENT);
}

} // namespace
