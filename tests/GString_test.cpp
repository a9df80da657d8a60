// Tests of shared strings: the null representation, substrings, searches,
// in-place edits with copy on write, building and formatting.
#include "core/GString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/GException.h"
#include "TestSupport.h"

namespace {

// Each way of producing an empty string must end at the same representation, so pointer equality
// is checked and not just the text.
TEST(GStringTest, EmptyStringsShareNullRep)
{
  GStringRep *null = GStringRep::null_rep();
  EXPECT_EQ(null->size, 0);
  EXPECT_EQ(null->data[0], 0);
  {
    GString a(""), b((const char *)0), c("abc", 0), d = GString("abc").substr(1, 0), e;
    // The given length is 4, but the first byte is 0 and the text ends there, leaving nothing to
    // store.
    GString f("\0xyz", 4);
    EXPECT_EQ(a.get_rep(), null);
    EXPECT_EQ(b.get_rep(), null);
    EXPECT_EQ(c.get_rep(), null);
    EXPECT_EQ(d.get_rep(), null);
    EXPECT_EQ(e.get_rep(), null);
    EXPECT_EQ(f.get_rep(), null);
    EXPECT_TRUE(a.is_empty());
  }
  // Releasing every holder left the shared representation intact.
  GString again;
  EXPECT_EQ(again.get_rep(), null);
  EXPECT_STREQ((const char *)again, "");
  // Even a direct destroy() must leave the shared representation usable, as the empty string built
  // next shows.
  null->destroy();
  EXPECT_EQ(GString().length(), 0);
}

TEST(GStringTest, TextFollowsHeaderInOneBlock)
{
  GString s("hello");
  GStringRep *r = s.get_rep();
  EXPECT_EQ(r->size, 5);
  // r + 1 is the first byte past the header, so header and text need no second allocation. The
  // terminator follows the text and is not counted in size.
  EXPECT_EQ(r->data, reinterpret_cast<char *>(r + 1));
  EXPECT_EQ(r->data[5], 0);
}

TEST(GStringTest, Construction)
{
  EXPECT_STREQ(GString("abc"), "abc");
  EXPECT_EQ(GString("abc").length(), 3);
  EXPECT_STREQ(GString("abcdef", 3), "abc");
  EXPECT_STREQ(GString("ab\0cd", 5), "ab");
  EXPECT_EQ(GString("ab\0cd", 5).length(), 2);
  // The length argument is an upper limit: copying stops at the terminator after 3 characters.
  EXPECT_STREQ(GString("abc", 100), "abc");
  EXPECT_STREQ(GString(-42), "-42");
  EXPECT_STREQ(GString(0), "0");
  EXPECT_STREQ(GString(2.5), "2.500000");
  GString s;
  s = "xyz";
  EXPECT_STREQ(s, "xyz");
  s.clear();
  EXPECT_EQ(s.get_rep(), GStringRep::null_rep());
}

TEST(GStringTest, CopiesShareRepresentation)
{
  GString a("shared");
  GString b = a;
  EXPECT_EQ(a.get_rep(), b.get_rep());
  EXPECT_EQ(a.get_rep()->get_count(), 2);
  GString c;
  c = b;
  EXPECT_EQ(a.get_rep()->get_count(), 3);
}

// One substr call and its expected text. A negative from counts back from the end, so -3 in a text
// of 6 characters means index 3.
struct SubCase {
  const char *text;
  int from;
  unsigned int len;
  const char *want;
};

TEST(GStringTest, Substrings)
{
  // A start before the text yields an empty string and is not clamped: -7 with length 6 gives
  // index -1. The length 0xffffffff checks the end computation, since 5 plus that value wraps to 4
  // in 32 bits, yet the result must be "f".
  const SubCase cases[] = {
      {"abcdef", -3, 10, "def"}, {"abcdef", 6, 1, ""},    {"abcdef", -7, 2, ""},
      {"abcdef", 0, 6, "abcdef"}, {"abcdef", 2, 2, "cd"}, {"abcdef", 5, 0xffffffffu, "f"},
      {"abcdef", -1, 1, "f"},     {"", 0, 3, ""},         {"abcdef", 100, 3, ""},
  };
  for (const SubCase &c : cases) {
    GString s(c.text);
    GString sub = s.substr(c.from, c.len);
    EXPECT_STREQ(sub, c.want) << c.text << " " << c.from << " " << c.len;
    EXPECT_EQ(GString(s, c.from, c.len), c.want);
    if (!*c.want) {
      EXPECT_EQ(sub.get_rep(), GStringRep::null_rep());
    }
  }
}

TEST(GStringTest, Subscript)
{
  GString s("abc");
  EXPECT_EQ(s[0], 'a');
  EXPECT_EQ(s[-1], 'c');
  EXPECT_EQ(s[-3], 'a');
  // For length 3 the valid subscripts run from -3 to 2. Index 3 is the terminator and is rejected
  // for reading, although setat accepts it for appending.
  for (int n : {3, -4, 100}) {
    EXPECT_EQ(message_of([&] { (void)s[n]; }), "Illegal bound in GString subscript") << n;
  }
  EXPECT_EQ(message_of([&] { (void)GString()[0]; }), "Illegal bound in GString subscript");
  // The cast keeps the comparison true whether plain char is signed or unsigned.
  EXPECT_EQ(GString("\xe9")[0], char(0xe9));
}

// Both directions run from the same start; forward and backward hold the expected index of the
// match, or -1 if there is none.
struct SearchCase {
  const char *text;
  const char *sub;
  int from;
  int forward;
  int backward;
};

TEST(GStringTest, Searches)
{
  // For a backward search, from limits where a match may begin, not where it ends: in "abxab" from
  // 3 finds the "ab" at 3, while from 2 falls back to 0. A from outside the text, such as 5 or -6
  // here, finds nothing in either direction.
  const SearchCase cases[] = {
      {"abxab", "ab", 0, 0, 0},    {"abxab", "ab", 4, -1, 3},   {"abxab", "ab", 2, 3, 0},
      {"abxab", "ab", 3, 3, 3},    {"abxab", "ab", -1, -1, 3},  {"abxab", "ab", -2, 3, 3},
      {"abxab", "ab", 5, -1, -1},  {"abxab", "ab", -6, -1, -1}, {"abxab", "zz", 0, -1, -1},
      {"aaaa", "aa", 0, 0, 0},     {"aaaa", "aa", 3, -1, 2},    {"", "a", 0, -1, -1},
  };
  for (const SearchCase &c : cases) {
    GString s(c.text);
    EXPECT_EQ(s.search(c.sub, c.from), c.forward) << c.text << " " << c.sub << " " << c.from;
    EXPECT_EQ(s.search_backward(c.sub, c.from), c.backward)
        << c.text << " " << c.sub << " " << c.from;
  }
  GString s("abxab");
  EXPECT_EQ(s.search('b'), 1);
  EXPECT_EQ(s.search('b', 2), 4);
  EXPECT_EQ(s.search('q'), -1);
  EXPECT_EQ(s.search_backward('a'), 3);
  EXPECT_EQ(s.search_backward('a', 2), 0);
  // Index -4 of 5 characters is 1, and the x at 2 lies after it.
  EXPECT_EQ(s.search_backward('x', -4), -1);
  EXPECT_EQ(s.search_backward("ab"), 3);
}

TEST(GStringTest, SetAt)
{
  GString s("abc");
  s.setat(-1, 'x');
  EXPECT_STREQ(s, "abx");
  // An index equal to the length appends, so the text grows from 3 to 4 characters. This also
  // shifts the limits tested next: 5 and -5 are now the first invalid values.
  s.setat(3, 'd');
  EXPECT_STREQ(s, "abxd");
  EXPECT_EQ(s.length(), 4);
  EXPECT_EQ(message_of([&] { s.setat(5, 'e'); }), "Subscript too large in GString::setat");
  EXPECT_EQ(message_of([&] { s.setat(-5, 'e'); }), "Subscript too small in GString::setat");
  EXPECT_STREQ(s, "abxd");

  GString t("abc");
  EXPECT_EQ(message_of([&] { t.setat(4, 'd'); }), "Subscript too large in GString::setat");
  // Writing 0 inside the text cuts it there, and length() must follow.
  t.setat(1, 0);
  EXPECT_STREQ(t, "a");
  EXPECT_EQ(t.length(), 1);
  t.setat(1, 0); // appending 0 does nothing
  EXPECT_EQ(t.length(), 1);
  t.setat(0, 0);
  EXPECT_EQ(t.length(), 0);
}

TEST(GStringTest, SetAtCopiesSharedRepresentation)
{
  GString a("abc");
  GString b = a;
  // Two strings hold the representation, so the write must go to a fresh copy or a would change
  // too. Afterwards b is the sole holder and the next edit needs no copy.
  b.setat(0, 'z');
  EXPECT_STREQ(a, "abc");
  EXPECT_STREQ(b, "zbc");
  EXPECT_NE(a.get_rep(), b.get_rep());
  // A private representation is edited in place.
  GStringRep *own = b.get_rep();
  b.setat(1, 'y');
  EXPECT_EQ(b.get_rep(), own);
  EXPECT_STREQ(b, "zyc");
}

TEST(GStringTest, Appending)
{
  GString s;
  s += 'a';
  s += "bc";
  s += (const char *)"";
  s += '\0';
  EXPECT_STREQ(s, "abc");
  EXPECT_EQ(s.length(), 3);
  // A second holder forces the following += to leave the old text alone.
  GString shared = s;
  s += "d";
  EXPECT_STREQ(shared, "abc");
  EXPECT_STREQ(s, "abcd");
  EXPECT_STREQ(GString("ab") + "cd", "abcd");
  EXPECT_STREQ("ab" + GString("cd"), "abcd");
  EXPECT_STREQ(GString("ab") + GString("cd"), "abcd");
  EXPECT_EQ((GString() + "").get_rep(), GStringRep::null_rep());
}

TEST(GStringTest, CaseChangesProcessWholeSize)
{
  GString s("aZ3-q");
  EXPECT_STREQ(s.to_upper(), "AZ3-Q");
  EXPECT_STREQ(s.to_lower(), "az3-q");
  EXPECT_STREQ(s, "aZ3-q");
  GString z("ab");
  // Growing to 4 leaves a zero byte at index 2 before the 'c' at 3. Code that stopped at the first
  // zero would miss the 'c', so the test reads data[3] directly.
  char *buf = z.resize_buffer(4);
  buf[3] = 'c';
  GString up = z.to_upper();
  EXPECT_EQ(up.length(), 4);
  EXPECT_EQ(up.get_rep()->data[3], 'C');
}

TEST(GStringTest, ResizeBuffer)
{
  GString s("abc");
  GString keep = s;
  char *buf = s.resize_buffer(5);
  EXPECT_EQ(s.length(), 5);
  // Six bytes are compared: the three old characters, two zero bytes filling the new space, and
  // the terminator.
  EXPECT_EQ(memcmp(buf, "abc\0\0", 6), 0);
  EXPECT_STREQ(keep, "abc");
  s.resize_buffer(2);
  EXPECT_STREQ(s, "ab");
  EXPECT_EQ(s.length(), 2);
  GString t("abcdef");
  t.resize_buffer(10)[3] = 0;
  // A negative size sets the length from the first zero byte, here the one just written at index
  // 3.
  t.resize_buffer(-1);
  EXPECT_EQ(t.length(), 3);
  EXPECT_EQ(GString("x").resize_buffer(0), GStringRep::null_rep()->data);
}

TEST(GStringTest, FormatAnyLength)
{
  GString s;
  s.format("%d-%s", 12, "ab");
  EXPECT_STREQ(s, "12-ab");
  // The two brackets make the results n + 2 characters long, so 4094 gives 4096. They also reveal
  // a result cut short at the end.
  for (int n : {4094, 4095, 4096, 4097, 100000}) {
    std::string big(size_t(n), 'x');
    s.format("<%s>", big.c_str());
    EXPECT_EQ(s.length(), n + 2);
    EXPECT_EQ(std::string(s), "<" + big + ">");
  }
  s.format("%s", "");
  EXPECT_EQ(s.get_rep(), GStringRep::null_rep());
}

TEST(GStringTest, Comparisons)
{
  GString a("abc"), b("abd");
  EXPECT_TRUE(a == "abc");
  EXPECT_TRUE("abc" == a);
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a < b);
  EXPECT_TRUE(a <= b);
  EXPECT_TRUE(b > a);
  EXPECT_TRUE(b >= "abd");
  EXPECT_TRUE("abb" < a);
  EXPECT_TRUE(GString() == "");
  EXPECT_TRUE(GString("ab") < a);
  // Bytes compare unsigned, as strcmp does.
  EXPECT_TRUE(GString("\xe9") > "z");
}

TEST(GStringTest, Hash)
{
  EXPECT_EQ(hash(GString()), 0u);
  EXPECT_EQ(hash(GString("a")), 97u);
  // Each step shifts the hash left by 6 bits and XORs in the next byte: 97 becomes 6208, and XOR
  // with 98 gives 6178.
  EXPECT_EQ(hash(GString("ab")), (97u << 6) ^ 98u);
  unsigned int h = 0;
  // The expected value is recomputed independently. Unsigned arithmetic drops the high bits of a
  // long text without undefined behaviour, and the cast keeps bytes from being sign-extended.
  for (char c : std::string("a longer text that shifts bits out"))
    h = (h << 6) ^ (unsigned char)c;
  EXPECT_EQ(hash(GString("a longer text that shifts bits out")), h);
}

} // namespace
