// Tests of the system services: the millisecond clock, the current
// directory, the file-name helpers and whole-file writing.
#include "core/GOS.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <pwd.h>
#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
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
  // The clock counts milliseconds within a window of 2^20 seconds. With tv_sec = 1048577 and
  // tv_usec = 5000 the seconds reduce to 1, which gives 1005.
  unsigned long want = (unsigned long)(tv.tv_sec % (1 << 20)) * 1000 + tv.tv_usec / 1000;
  // The subtraction is unsigned, so a reading even slightly before the expected one wraps to a
  // huge number and fails too.
  EXPECT_LT(t - want, 50u); // the same reading, give or take a few milliseconds
  EXPECT_LT(t, (1ul << 20) * 1000);
}

TEST(GOSTest, TicksMeasureMilliseconds)
{
  unsigned long a = GOS::ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  unsigned long d = (GOS::ticks() - a) & 0xffffffffu;
  // The 5 ms below 300 allow for readings cut to whole milliseconds, the wide upper bound for a
  // late wake-up on a busy machine.
  EXPECT_GE(d, 295u);
  EXPECT_LT(d, 1000u);
}

TEST(GOSTest, CwdChangesAndRestores)
{
  GString start = GOS::cwd();
  EXPECT_EQ(start[0], '/');
  EXPECT_STREQ(GOS::cwd("/"), "/");
  // Going back to the start matters beyond this check, since the current directory belongs to the
  // whole process and later tests run in it.
  EXPECT_STREQ(GOS::cwd(start), start);
  std::string msg = message_of([] { GOS::cwd("/nonexistent/directory/for/test"); });
  EXPECT_EQ(msg, std::string(strerror(ENOENT)) + " (errno = " + std::to_string(ENOENT) + ")");
  // A refused change must leave the process where it was.
  EXPECT_STREQ(GOS::cwd(), start);
}

// A null suffix asks for none to be removed. The directory part depends on the name alone.
struct NameCase {
  const char *name;
  const char *suffix;
  const char *base;
  const char *dir;
};

TEST(GOSTest, BasenameAndDirname)
{
  // The suffix may be given with or without its dot, but the name must have a dot before it and
  // end with it, so "xpnm" and "a.pnm.gz" stay whole. A trailing slash leaves an empty base, and a
  // name without a slash has the directory ".".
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
  // Doubled slashes, "." and the trailing slash vanish, and ".." takes away the "c" before it. At
  // the root, as in the next check, ".." has nothing to take away.
  EXPECT_STREQ(GOS::expand_name("/a//b/./c/../d/"), "/a/b/d");
  EXPECT_STREQ(GOS::expand_name("/.."), "/");
  EXPECT_STREQ(GOS::expand_name("x", "/base/dir"), "/base/dir/x");
  // The second argument replaces the current directory as the starting point for relative names,
  // and ".." climbs out of it.
  EXPECT_STREQ(GOS::expand_name("../x", "/base/dir"), "/base/x");
  EXPECT_STREQ(GOS::expand_name("x"), GOS::expand_name(here + "/x"));
  EXPECT_STREQ(GOS::expand_name("."), GOS::expand_name(here));
}

TEST(GOSTest, ExpandHomeDirectories)
{
  const struct passwd *pw = getpwuid(getuid());
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/')
    GTEST_SKIP() << "no home directory";
  // The home directory itself goes through expand_name, so that a trailing slash or the like in
  // the password entry can't make the comparisons below fail.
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
  // One component of 1040 characters is too long here; the next case reaches 1200 characters
  // through 300 short ones, so the whole length counts as well.
  std::string longname = "/" + std::string(1040, 'n');
  EXPECT_EQ(message_of([&] { GOS::expand_name(longname.c_str()); }),
            "filename length exceeds system limits");
  std::string parts;
  for (int i = 0; i < 300; i++)
    parts += "/abc";
  EXPECT_EQ(message_of([&] { GOS::expand_name(parts.c_str()); }),
            "filename length exceeds system limits");
  std::string fits = "/" + std::string(1000, 'n');
  // The slash and 1000 letters make 1001 characters, which must still be accepted.
  EXPECT_EQ(GOS::expand_name(fits.c_str()).length(), 1001);
}

// ---- write_file

std::string read_all(const std::string &name)
{
  // A file that can't be opened reads as an empty string, so callers that expect some text also
  // prove that the file exists.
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
    // The process number and the test name keep parallel runs and different tests out of each
    // other's folders.
    path = testing::TempDir() + "gos_write_" + std::to_string(getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    // Whatever an earlier run with the same process number left behind is removed first, because
    // the tests compare the full list of names.
    EXPECT_EQ(system(("rm -rf '" + path + "' && mkdir -p '" + path + "'").c_str()), 0);
  }
  ~Folder() { EXPECT_EQ(system(("rm -rf '" + path + "'").c_str()), 0); }
  // The list includes hidden names, so a leftover temporary file shows up. readdir promises no
  // order, and a folder that can't be opened gives an empty list.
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

// Each test of write_file runs both ways: through unnamed files and, as on
// file systems without them, through hidden temporary files.
const bool both_ways[] = {true, false};

// The choice made by use_unnamed_files outlives the call, so the destructor turns unnamed files on
// again even when an ASSERT leaves the test early.
struct UnnamedFiles {
  explicit UnnamedFiles(bool use) { GOS::use_unnamed_files(use); }
  ~UnnamedFiles() { GOS::use_unnamed_files(true); }
};

TEST(GOSWriteFile, CreatesAndReplacesWholeFiles)
{
  for (bool unnamed : both_ways) {
    UnnamedFiles way(unnamed);
    Folder f;
    const std::string name = f.path + "/out.pnm";
    write_text(name, "first");
    EXPECT_EQ(read_all(name), "first");
    struct stat st;
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    // umask can only be read by setting it, hence the second call that puts it back. With a mask
    // of 022 a new file is expected to get 0666 & ~022 = 0644.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << unnamed;
    // A replaced file keeps its permissions, less set-user-ID and set-group-ID.
    ASSERT_EQ(chmod(name.c_str(), 0640), 0);
    write_text(name, "second, longer");
    EXPECT_EQ(read_all(name), "second, longer");
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << unnamed;
    // 06755 is 0755 plus the set-user-ID and set-group-ID bits, which the replacement below must
    // drop.
    ASSERT_EQ(chmod(name.c_str(), 06755), 0);
    write_text(name, "third");
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << unnamed;
    EXPECT_EQ(f.names(), std::vector<std::string>{"out.pnm"});
  }
}

TEST(GOSWriteFile, FailureLeavesTheOldFileAndNoTemporary)
{
  for (bool unnamed : both_ways) {
    UnnamedFiles way(unnamed);
    Folder f;
    const std::string name = f.path + "/out.pnm";
    // The callback throws after four bytes are written, so both the error's way out of write_file
    // and the cleanup are exercised.
    auto failing = [&] {
      GOS::write_file(name.c_str(), [](ByteStream &out) {
        out.writall("half", 4);
        G_THROW("stop");
      });
    };
    EXPECT_EQ(message_of(failing), "stop");
    // No target existed yet, so neither a half-written file nor a temporary one may appear.
    EXPECT_TRUE(f.names().empty());
    write_text(name, "kept");
    EXPECT_EQ(message_of(failing), "stop");
    EXPECT_EQ(read_all(name), "kept");
    EXPECT_EQ(f.names(), std::vector<std::string>{"out.pnm"});
  }
}

// Runs f in a child process without root's privileges (as nobody when the
// tests run as root) and returns what it returns.
std::string unprivileged(const std::function<std::string()> &f)
{
  // Dropping privileges can't be undone, so it happens in a child. Changes that f makes in memory
  // are lost there; only its string comes back, through the pipe.
  int fds[2];
  if (pipe(fds) != 0)
    return "no pipe";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string result;
    // The group goes first, because after setuid the process may no longer change it.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      result = "cannot drop privileges";
    else
      result = f();
    if (write(fds[1], result.data(), result.size()) < 0)
      _exit(2);
    // _exit keeps the child from going on with the tests and from flushing output buffers copied
    // from the parent.
    _exit(0);
  }
  // The parent must close its own write end, or the read loop below would never see the end of the
  // data.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    out.append(buf, (size_t)n);
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading: a child with more output than the pipe holds would otherwise
  // block for good, with the parent waiting for it.
  waitpid(pid, &status, 0);
  return out;
}

// A target one may not write is refused as a shell's redirection refuses
// it; a writable one in a folder that cannot take a temporary file is
// refused too, naming the folder, and stays as it was (it is never written
// in place).
TEST(GOSWriteFile, RefusalsWithoutPermission)
{
  for (bool unnamed : both_ways) {
    UnnamedFiles way(unnamed);
    Folder f;
    const std::string open = f.path + "/open", shut = f.path + "/shut";
    ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(shut.c_str(), 0755), 0);
    // mkdir applies the umask to its mode, so chmod sets the one really wanted. The parent folder
    // also has to let other users through.
    ASSERT_EQ(chmod(open.c_str(), 0777), 0);
    ASSERT_EQ(chmod(f.path.c_str(), 0755), 0);
    const std::string readonly = open + "/readonly.pnm", writable = shut + "/writable.pnm";
    write_text(readonly, "old");
    write_text(writable, "old");
    // The folder would take a new file, so the refusal must come from the mode of the target
    // itself.
    ASSERT_EQ(chmod(readonly.c_str(), 0444), 0);
    // Here it is the other way round: anyone may write the file, but only the owner may add names
    // to its folder.
    ASSERT_EQ(chmod(writable.c_str(), 0666), 0);
    // The three messages travel as one string, separated by bars, since the child can return only
    // one.
    const std::string got = unprivileged([&] {
      return message_of([&] { write_text(readonly, "new"); }) + "|" +
             message_of([&] { write_text(writable, "new"); }) + "|" +
             message_of([&] { write_text(shut + "/fresh.pnm", "new"); });
    });
    EXPECT_EQ(got, "Cannot open '" + readonly + "': " + strerror(EACCES) + "|Cannot write '" +
                       writable + "': the folder '" + shut + "' cannot take a temporary file (" +
                       strerror(EACCES) + ")|Cannot open '" + shut + "/fresh.pnm': " +
                       strerror(EACCES))
        << unnamed;
    EXPECT_EQ(read_all(readonly), "old");
    EXPECT_EQ(read_all(writable), "old");
    // The list is written outside both folders so that it doesn't appear in itself, and -A makes
    // ls show hidden files too.
    ASSERT_EQ(system(("ls -A '" + open + "' '" + shut + "' > '" + f.path + "/list'").c_str()), 0);
    EXPECT_EQ(read_all(f.path + "/list"),
              open + ":\nreadonly.pnm\n\n" + shut + ":\nwritable.pnm\n");
  }
}

// On a full file system every write fails, and the old file stays whole.
TEST(GOSWriteFile, FullFileSystemKeepsTheOldFile)
{
  Folder f;
  const std::string mnt = f.path + "/small";
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  // Declared after the Folder, this is destroyed before it, so the file system is unmounted by the
  // time rm removes the tree.
  struct Unmount {
    std::string path;
    ~Unmount() { EXPECT_EQ(umount(path.c_str()), 0) << strerror(errno); }
  } unmount{mnt};
  const std::string name = mnt + "/out.pnm", old(40000, 'o');
  for (bool unnamed : both_ways) {
    UnnamedFiles way(unnamed);
    // The old file of the previous round must go first: a second copy of 40000 bytes wouldn't fit
    // beside it.
    unlink(name.c_str());
    write_text(name, old);
    // 40000 bytes would fit alone in 64 KiB but not beside the old file, as 80000 > 65536; one MiB
    // doesn't fit in either case. Both must end with the old file whole.
    for (size_t size : {(size_t)40000, (size_t)1 << 20}) {
      const std::string err = message_of([&] { write_text(name, std::string(size, 'n')); });
      EXPECT_NE(err.find(strerror(ENOSPC)), std::string::npos) << err;
      EXPECT_EQ(read_all(name), old) << unnamed << " " << size;
    }
    DIR *d = opendir(mnt.c_str());
    std::vector<std::string> names;
    while (struct dirent *e = d ? readdir(d) : 0)
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
        names.push_back(e->d_name);
    if (d)
      closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"out.pnm"}) << unnamed;
  }
}

// A signal in the middle of writing removes the temporary file and ends
// the process as the signal would; SIGKILL leaves nothing either where
// unnamed files are used.
TEST(GOSWriteFile, SignalsLeaveNoTemporaryFile)
{
  struct Case {
    int sig;
    bool unnamed;
  };
  std::vector<Case> cases;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    for (bool unnamed : both_ways)
      cases.push_back({sig, unnamed});
  // SIGKILL can't be caught, so no handler could remove a named file; only the unnamed way is
  // tested with it.
  cases.push_back({SIGKILL, true});
  for (const Case &c : cases) {
    Folder f;
    const std::string name = f.path + "/out.pnm";
    write_text(name, "old");
    // Through this pipe the child reports that it is in the middle of writing, so the signal can't
    // come too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      const struct rlimit no_core = {0, 0};
      // SIGQUIT normally dumps core, and this limit keeps a core file from being left behind.
      setrlimit(RLIMIT_CORE, &no_core);
      // The handlers are installed in the child only, so the test process keeps its own reaction
      // to signals.
      GOS::remove_temporaries_on_signals();
      GOS::use_unnamed_files(c.unnamed);
      try {
        GOS::write_file(name.c_str(), [&](ByteStream &out) {
          const std::string part(100000, 'x');
          out.writall(part.data(), part.size());
          // The flush comes before the report to the parent, so the data has left the stream's
          // buffer when the signal arrives.
          out.flush();
          if (write(ready[1], "r", 1) != 1)
            _exit(3);
          for (;;)
            pause();
        });
      } catch (...) {
      }
      // Codes 3 and 4 are ordinary exits, so the WIFSIGNALED check below catches a child that got
      // this far.
      _exit(4);
    }
    // With this end closed, a child that dies early makes the read return 0 instead of blocking.
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // Named, the temporary file is there until the signal comes.
    EXPECT_EQ(f.names().size(), c.unnamed ? 1u : 2u) << c.sig << " " << c.unnamed;
    ASSERT_EQ(kill(pid, c.sig), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig)
        << "signal " << c.sig << ", status " << status;
    EXPECT_EQ(f.names(), std::vector<std::string>{"out.pnm"}) << c.sig << " " << c.unnamed;
    EXPECT_EQ(read_all(name), "old");
  }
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
  // The link holds a relative name, which counts from the folder of the link and not from the
  // current directory.
  ASSERT_EQ(symlink("target.pnm", link.c_str()), 0);
  write_text(link, "new");
  EXPECT_EQ(read_all(target), "new");
  // lstat looks at the link itself, where stat would follow it.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

} // namespace
