// Tests of the system services: the millisecond clock, the current
// directory and the file-name helpers.
#include "GOS.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "GException.h"
#include "TestSupport.h"

namespace {

TEST(GOSTest, TicksFollowTheClock)
{
  struct timeval tv;
  gettimeofday(&tv, 0);
  unsigned long t = GOS::ticks();
  unsigned long want = (unsigned long)(tv.tv_sec % (1 << 20)) * 1000 + tv.tv_usec / 1000;
  EXPECT_LT(t - want, 50u); // the same reading, give or take a few milliseconds
  EXPECT_LT(t, (1ul << 20) * 1000);
}

TEST(GOSTest, TicksMeasureMilliseconds)
{
  unsigned long a = GOS::ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  unsigned long d = (GOS::ticks() - a) & 0xffffffffu;
  EXPECT_GE(d, 295u);
  EXPECT_LT(d, 1000u);
}

TEST(GOSTest, CwdChangesAndRestores)
{
  GString start = GOS::cwd();
  EXPECT_EQ(start[0], '/');
  EXPECT_STREQ(GOS::cwd("/"), "/");
  EXPECT_STREQ(GOS::cwd(start), start);
  std::string msg = message_of([] { GOS::cwd("/nonexistent/directory/for/test"); });
  EXPECT_EQ(msg, std::string(strerror(ENOENT)) + " (errno = " + std::to_string(ENOENT) + ")");
  EXPECT_STREQ(GOS::cwd(), start);
}

struct NameCase {
  const char *name;
  const char *suffix;
  const char *base;
  const char *dir;
};

TEST(GOSTest, BasenameAndDirname)
{
  const NameCase cases[] = {
      {"dir/page.pnm", ".pnm", "page", "dir"},
      {"dir/page.pnm", "pnm", "page", "dir"},
      {".pnm", "pnm", "", "."},
      {"pnm", "pnm", "pnm", "."},
      {"a.pnm.gz", "pnm", "a.pnm.gz", "."},
      {"xpnm", "pnm", "xpnm", "."},
      {"/usr/lib/x.so", 0, "x.so", "/usr/lib"},
      {"/usr/lib/x.so", "", "x.so", "/usr/lib"},
      {"/usr/lib/x.so", ".", "x.so", "/usr/lib"},
      {"a/b/", 0, "", "a"},
      {"file", 0, "file", "."},
      {"/", 0, "", "/"},
      {"/top", 0, "top", "/"},
      {"", 0, "", "."},
  };
  for (const NameCase &c : cases) {
    EXPECT_STREQ(GOS::basename(c.name, c.suffix), c.base) << c.name;
    EXPECT_STREQ(GOS::dirname(c.name), c.dir) << c.name;
  }
}

TEST(GOSTest, ExpandAbsoluteAndRelative)
{
  GString here = GOS::cwd();
  EXPECT_STREQ(GOS::expand_name("/a/b"), "/a/b");
  EXPECT_STREQ(GOS::expand_name("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_STREQ(GOS::expand_name("/.."), "/");
  EXPECT_STREQ(GOS::expand_name("x", "/base/dir"), "/base/dir/x");
  EXPECT_STREQ(GOS::expand_name("../x", "/base/dir"), "/base/x");
  EXPECT_STREQ(GOS::expand_name("x"), GOS::expand_name(here + "/x"));
  EXPECT_STREQ(GOS::expand_name("."), GOS::expand_name(here));
}

TEST(GOSTest, ExpandHomeDirectories)
{
  const struct passwd *pw = getpwuid(getuid());
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/')
    GTEST_SKIP() << "no home directory";
  GString home = GOS::expand_name(pw->pw_dir);
  EXPECT_STREQ(GOS::expand_name((std::string("~") + pw->pw_name + "/f").c_str()), home + "/f");
  const char *login = getenv("LOGNAME");
  std::string saved = login ? login : "";
  setenv("LOGNAME", pw->pw_name, 1);
  EXPECT_STREQ(GOS::expand_name("~/f"), home + "/f");
  EXPECT_STREQ(GOS::expand_name("~"), home);
  if (login)
    setenv("LOGNAME", saved.c_str(), 1);
  else
    unsetenv("LOGNAME");
}

TEST(GOSTest, ExpandRefusesOverlongNames)
{
  std::string longname = "/" + std::string(1040, 'n');
  EXPECT_EQ(message_of([&] { GOS::expand_name(longname.c_str()); }),
            "filename length exceeds system limits");
  std::string parts;
  for (int i = 0; i < 300; i++)
    parts += "/abc";
  EXPECT_EQ(message_of([&] { GOS::expand_name(parts.c_str()); }),
            "filename length exceeds system limits");
  std::string fits = "/" + std::string(1000, 'n');
  EXPECT_EQ(GOS::expand_name(fits.c_str()).length(), 1001);
}

} // namespace
