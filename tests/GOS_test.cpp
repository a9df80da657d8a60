// Tests of the system services: the millisecond clock, the current
// directory, the file-name helpers and whole-file writing.
#include "core/GOS.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "io/ByteStream.h"
#include "core/GException.h"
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
  // The process's user, whatever LOGNAME says.
  setenv("LOGNAME", "no-such-user-here", 1);
  EXPECT_STREQ(GOS::expand_name("~/f"), home + "/f");
  EXPECT_STREQ(GOS::expand_name("~"), home);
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

// ---- write_file

std::string read_all(const std::string &name)
{
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh folder of this process, and the names it holds.
struct Folder {
  std::string path;
  Folder()
  {
    path = testing::TempDir() + "gos_write_" + std::to_string(getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    EXPECT_EQ(system(("rm -rf '" + path + "' && mkdir -p '" + path + "'").c_str()), 0);
  }
  ~Folder() { EXPECT_EQ(system(("rm -rf '" + path + "'").c_str()), 0); }
  std::vector<std::string> names() const
  {
    std::vector<std::string> out;
    DIR *d = opendir(path.c_str());
    while (struct dirent *e = d ? readdir(d) : 0)
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        out.push_back(e->d_name);
    if (d)
      closedir(d);
    return out;
  }
};

void write_text(const std::string &name, const std::string &text)
{
  GOS::write_file(name.c_str(), [&](ByteStream &out) { out.writall(text.data(), text.size()); });
}

TEST(GOSWriteFile, CreatesAndReplacesWholeFiles)
{
  Folder f;
  const std::string name = f.path + "/out.pnm";
  write_text(name, "first");
  EXPECT_EQ(read_all(name), "first");
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // A replaced file keeps its permissions.
  ASSERT_EQ(chmod(name.c_str(), 0640), 0);
  write_text(name, "second, longer");
  EXPECT_EQ(read_all(name), "second, longer");
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(f.names(), std::vector<std::string>{"out.pnm"});
}

TEST(GOSWriteFile, FailureLeavesTheOldFileAndNoTemporary)
{
  Folder f;
  const std::string name = f.path + "/out.pnm";
  auto failing = [&] {
    GOS::write_file(name.c_str(), [](ByteStream &out) {
      out.writall("half", 4);
      G_THROW("stop");
    });
  };
  EXPECT_EQ(message_of(failing), "stop");
  EXPECT_TRUE(f.names().empty());
  write_text(name, "kept");
  EXPECT_EQ(message_of(failing), "stop");
  EXPECT_EQ(read_all(name), "kept");
  EXPECT_EQ(f.names(), std::vector<std::string>{"out.pnm"});
}

// Without write permission on the folder (not for root, who has it
// anyway) a writable file is written in place; a new one cannot be made.
TEST(GOSWriteFile, FolderThatCannotBeWritten)
{
  if (geteuid() == 0)
    GTEST_SKIP() << "root may write any folder";
  Folder f;
  const std::string name = f.path + "/out.pnm", fresh = f.path + "/new.pnm";
  write_text(name, "old");
  ASSERT_EQ(chmod(f.path.c_str(), 0555), 0);
  write_text(name, "new");
  EXPECT_EQ(read_all(name), "new");
  EXPECT_EQ(message_of([&] { write_text(fresh, "x"); }),
            "Cannot open '" + fresh + "': " + strerror(EACCES));
  ASSERT_EQ(chmod(f.path.c_str(), 0755), 0);
  EXPECT_EQ(f.names(), std::vector<std::string>{"out.pnm"});
}

TEST(GOSWriteFile, SpecialTargets)
{
  Folder f;
  // A missing folder reports the name asked for.
  const std::string missing = f.path + "/none/out.pnm";
  EXPECT_EQ(message_of([&] { write_text(missing, "x"); }),
            "Cannot open '" + missing + "': " + strerror(ENOENT));
  // A device is written, not replaced.
  write_text("/dev/null", "x");
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  // Through a link, the file linked to is replaced and the link stays.
  const std::string target = f.path + "/target.pnm", link = f.path + "/link.pnm";
  write_text(target, "old");
  ASSERT_EQ(symlink("target.pnm", link.c_str()), 0);
  write_text(link, "new");
  EXPECT_EQ(read_all(target), "new");
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

} // namespace
