// The output guard: lumotopnm writes the same bytes as when the digests of
// tests/data/digests/decode.txt were taken, for every page of pages/ in every
// mode, at many scales and segments, and for every thread count; lumoassemble
// and pnmtolumo write what encode.txt says. tools/make_digests.sh writes both.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

const std::string data_dir = std::string(LUMO_TEST_DATA) + "/digests/";
const std::string bin_dir = std::string(LUMO_BINARY_DIR) + "/";

// ---- SHA-256

std::string sha256(const std::string &msg)
{
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string m = msg;
  const uint64_t bits = (uint64_t)msg.size() * 8;
  m += (char)0x80;
  while (m.size() % 64 != 56)
    m += '\0';
  for (int i = 7; i >= 0; i--)
    m += (char)(bits >> (8 * i));
  auto rot = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) {
      const unsigned char *p = (const unsigned char *)&m[off + 4 * i];
      w[i] = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }
    for (int i = 16; i < 64; i++) {
      const uint32_t s0 = rot(w[i - 15], 7) ^ rot(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rot(w[i - 2], 17) ^ rot(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; i++) {
      const uint32_t t1 = hh + (rot(e, 6) ^ rot(e, 11) ^ rot(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rot(a, 2) ^ rot(a, 13) ^ rot(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  char hex[65];
  for (int i = 0; i < 8; i++)
    snprintf(hex + 8 * i, 9, "%08x", h[i]);
  return hex;
}

TEST(OutputDigests, Sha256OfKnownMessages)
{
  EXPECT_EQ(sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// ---- Running the programs

std::string read_file(const std::string &name)
{
  std::ifstream in(name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split(const std::string &line)
{
  std::istringstream in(line);
  std::vector<std::string> words;
  std::string w;
  while (in >> w)
    words.push_back(w);
  return words;
}

std::string join(const std::vector<std::string> &words)
{
  std::string s;
  for (const std::string &w : words)
    s += (s.empty() ? "" : " ") + w;
  return s;
}

// Runs program with args in folder dir and LUMO_THREADS=threads (unset for
// 0: the default); returns the exit status. Standard input is /dev/null, or a pipe fed with *input;
// standard output is /dev/null, or a pipe read into *output; standard error
// is /dev/null, or the file *errors.
int run(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
        int threads, const std::string *input = nullptr, std::string *output = nullptr,
        const std::string *errors = nullptr)
{
  std::vector<std::string> env;
  for (char **e = environ; *e; e++)
    if (strncmp(*e, "LUMO_THREADS=", 13) != 0)
      env.push_back(*e);
  if (threads)
    env.push_back("LUMO_THREADS=" + std::to_string(threads));
  std::vector<char *> envp, argv;
  for (std::string &e : env)
    envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::vector<std::string> words = args;
  words.insert(words.begin(), program);
  for (std::string &w : words)
    argv.push_back(&w[0]);
  argv.push_back(nullptr);
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  if ((input && pipe(in) != 0) || (output && pipe(out) != 0))
    return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    const int err = errors ? open(errors->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : null;
    if (null < 0 || err < 0 || dup2(input ? in[0] : null, 0) < 0 ||
        dup2(output ? out[1] : null, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0)
      _exit(126);
    for (int fd : {in[0], in[1], out[0], out[1]})
      if (fd >= 0)
        close(fd);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  std::thread feeder;
  if (input) {
    close(in[0]);
    // Small writes, so that the program sees a pipe's short reads.
    feeder = std::thread([&]() {
      for (size_t pos = 0; pos < input->size();) {
        const ssize_t n = write(in[1], input->data() + pos, std::min<size_t>(1000, input->size() - pos));
        if (n <= 0)
          break; // the program stopped reading
        pos += (size_t)n;
      }
      close(in[1]);
    });
  }
  if (output) {
    close(out[1]);
    output->clear();
    char buf[65536];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
      output->append(buf, (size_t)n);
    close(out[0]);
  }
  if (feeder.joinable())
    feeder.join();
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid)
    return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The digest of the output file, or "exit N" when the program failed.
std::string outcome(int status, const std::string &output)
{
  if (status != 0)
    return "exit " + std::to_string(status);
  return sha256(read_file(output));
}

// Runs program with its last two arguments, the input and output files,
// replaced by "-": input is fed through a pipe, the output read from one.
std::string piped(const std::string &program, std::vector<std::string> args,
                  const std::string &input, const std::string &dir)
{
  args.resize(args.size() - 2);
  args.push_back("-");
  args.push_back("-");
  std::string output;
  const int status = run(bin_dir + program, args, dir, 4, &input, &output);
  return status ? "exit " + std::to_string(status) : sha256(output);
}

// A program that fails stops reading its pipe; that is no reason to end the test.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

class TempDir {
public:
  TempDir()
  {
    std::string t = testing::TempDir() + "output_digests_XXXXXX";
    if (!mkdtemp(&t[0]))
      ADD_FAILURE() << "cannot make " << t;
    path = t + "/";
  }
  ~TempDir() { run("/bin/rm", {"-rf", path}, "/", 1); }
  std::string path;
};

// ---- Manifests: "ARGS... DIGEST" lines, where the digest is a word or
// "exit N".

struct Case {
  std::vector<std::string> args;
  std::string digest;
};

std::vector<Case> manifest(const std::string &name)
{
  std::ifstream in(data_dir + name);
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    Case c;
    c.args = split(line);
    if (c.args.size() >= 3 && c.args[c.args.size() - 2] == "exit") {
      c.digest = "exit " + c.args.back();
      c.args.resize(c.args.size() - 2);
    } else if (!c.args.empty()) {
      c.digest = c.args.back();
      c.args.pop_back();
    }
    cases.push_back(c);
  }
  return cases;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// ---- Decoding: one test per page; the first word of a case is the page.

const std::vector<Case> &decode_cases()
{
  static const std::vector<Case> cases = manifest("decode.txt");
  return cases;
}

std::vector<std::string> pages()
{
  std::vector<std::string> names;
  for (const Case &c : decode_cases())
    if (names.empty() || names.back() != c.args[0])
      names.push_back(c.args[0]);
  return names;
}

TEST(OutputDigests, ManifestsAreThere)
{
  EXPECT_FALSE(decode_cases().empty()) << data_dir << "decode.txt";
  EXPECT_FALSE(manifest("encode.txt").empty()) << data_dir << "encode.txt";
}

class DecodedPage : public testing::TestWithParam<std::string> {};

// Every case with one and four threads, every fifth also with fifteen (under
// the address sanitizer, every third case only, with one and four threads).
TEST_P(DecodedPage, SameBytesForEveryThreadCount)
{
  const std::string page = data_dir + "pages/" + GetParam();
  TempDir tmp;
  const std::string out = tmp.path + "out.pnm";
  const std::string page_bytes = read_file(page);
  int index = 0;
  for (const Case &c : decode_cases()) {
    if (c.args[0] != GetParam())
      continue;
    index++;
    if (sanitized && index % 3 != 1)
      continue;
    std::vector<std::string> args(c.args.begin() + 1, c.args.end());
    args.push_back(page);
    args.push_back(out);
    for (int threads : {1, 4, 15}) {
      if (threads == 15 && (sanitized || index % 5 != 1))
        continue;
      remove(out.c_str());
      const std::string got = outcome(run(bin_dir + "lumotopnm", args, tmp.path, threads), out);
      EXPECT_EQ(got, c.digest) << "LUMO_THREADS=" << threads << " lumotopnm " << join(args);
    }
    if (index % 10 == 1) {
      // The page through a pipe on standard input, the image to standard output.
      EXPECT_EQ(piped("lumotopnm", args, page_bytes, tmp.path), c.digest)
          << "lumotopnm " << join(args) << " through pipes";
    }
  }
}

std::string page_name(const testing::TestParamInfo<std::string> &info)
{
  std::string n = info.param;
  for (char &ch : n)
    if (!isalnum((unsigned char)ch))
      ch = '_';
  return n;
}

INSTANTIATE_TEST_SUITE_P(Pages, DecodedPage, testing::ValuesIn(pages()), page_name);

// ---- Truncations: every cut of a few small pages ends as truncate.txt says
// (exit status, output digest, first line of the messages).

struct Cut {
  std::string page;
  size_t length = 0;
  std::string expected; // "STATUS DIGEST MESSAGE"
};

const std::vector<Cut> &cuts()
{
  static const std::vector<Cut> all = [] {
    std::vector<Cut> v;
    std::ifstream in(data_dir + "truncate.txt");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#')
        continue;
      const size_t a = line.find(' '), b = line.find(' ', a + 1);
      if (a == std::string::npos || b == std::string::npos)
        continue;
      Cut c;
      c.page = line.substr(0, a);
      c.length = std::stoul(line.substr(a + 1, b - a - 1));
      c.expected = line.substr(b + 1);
      v.push_back(c);
    }
    return v;
  }();
  return all;
}

std::vector<std::string> cut_pages()
{
  std::vector<std::string> names;
  for (const Cut &c : cuts())
    if (names.empty() || names.back() != c.page)
      names.push_back(c.page);
  return names;
}

TEST(OutputDigests, TruncationManifestIsThere) { EXPECT_FALSE(cuts().empty()) << "truncate.txt"; }

class TruncatedPage : public testing::TestWithParam<std::string> {};

// One thread, every seventh cut also four (under the address sanitizer,
// every third cut only).
TEST_P(TruncatedPage, EveryCutEndsAsRecorded)
{
  const std::string bytes = read_file(data_dir + "pages/" + GetParam());
  TempDir tmp;
  const std::string in = tmp.path + "cut", out = tmp.path + "out.pnm", err = tmp.path + "err";
  int index = 0;
  for (const Cut &c : cuts()) {
    if (c.page != GetParam())
      continue;
    if (sanitized && index++ % 3 != 0)
      continue;
    ASSERT_LE(c.length, bytes.size());
    std::ofstream(in, std::ios::binary).write(bytes.data(), (std::streamsize)c.length);
    for (int threads : {1, 4}) {
      if (threads == 4 && c.length % 7 != 0)
        continue;
      remove(out.c_str());
      const int status = run(bin_dir + "lumotopnm", {in, out}, tmp.path, threads, nullptr,
                             nullptr, &err);
      std::istringstream messages(read_file(err));
      std::string first;
      std::getline(messages, first);
      const std::string got = std::to_string(status) + " " +
                              (status ? std::string("-") : sha256(read_file(out))) + " " + first;
      EXPECT_EQ(got, c.expected) << GetParam() << " cut to " << c.length << " bytes, "
                                 << threads << " threads";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Pages, TruncatedPage, testing::ValuesIn(cut_pages()), page_name);

// ---- Encoding: the cases run in order in one folder (the first ones make
// the inputs of the later ones); each one's output is its last argument.

class EncodedFiles : public testing::TestWithParam<int> {};

TEST_P(EncodedFiles, SameBytesAsRecorded)
{
  const int threads = GetParam();
  TempDir tmp;
  const std::string script = std::string(LUMO_TEST_DATA) + "/../../tools/make_digests.sh";
  ASSERT_EQ(run("/bin/bash", {script, "--inputs", tmp.path}, tmp.path, 1), 0) << script;
  for (const Case &c : manifest("encode.txt")) {
    std::vector<std::string> args(c.args.begin() + 1, c.args.end());
    const std::string got =
        outcome(run(bin_dir + c.args[0], args, tmp.path, threads), tmp.path + args.back());
    EXPECT_EQ(got, c.digest) << "LUMO_THREADS=" << threads << " " << join(c.args);
    if (c.args[0] == "pnmtolumo" && threads == 1) {
      // The picture through a pipe on standard input, the page to standard output.
      const std::string picture = read_file(tmp.path + args[args.size() - 2]);
      EXPECT_EQ(piped("pnmtolumo", args, picture, tmp.path), c.digest)
          << "pnmtolumo " << join(args) << " through pipes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Threads, EncodedFiles, testing::Values(1, 4, 0),
                         [](const testing::TestParamInfo<int> &info) {
                           return info.param ? "LUMO_THREADS_" + std::to_string(info.param)
                                             : std::string("LUMO_THREADS_default");
                         });

} // namespace
