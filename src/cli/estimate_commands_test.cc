// `zub estimate`, `bench` and `probe`, and the estimates before c, a and x, run
// as a program with a temporary folder of the test's own, which must be empty
// again after every run.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/testing.h"
#include "util/platform.h"
#include "walk/walk.h"

namespace cli {
namespace {

using cli::testing::run_zub;

// Checks one line of `zub estimate --json`: compact, one line feed, the keys in
// this order with these JSON types. Prints what is wrong and exits 1.
constexpr const char* kJsonCheck = R"PY(
import json, sys
from decimal import Decimal
def shared_form(v):
    # shortest digits (Python's repr); plain from 1e-5 up to below 1e16, else "de-7"
    sign, ds, exp = Decimal(repr(v)).normalize().as_tuple()
    s = '-' if sign else ''
    if v == 0: return s + '0.0'
    ds = ''.join(map(str, ds)); point = len(ds) + exp
    if -4 <= point <= 16:
        if point <= 0: return s + '0.' + '0' * -point + ds
        if point >= len(ds): return s + ds + '0' * (point - len(ds)) + '.0'
        return s + ds[:point] + '.' + ds[point:]
    return s + ds[0] + ('.' + ds[1:] if len(ds) > 1 else '') + 'e' + str(point - 1)
text = open(sys.argv[1], encoding='utf-8').read()
spec = [kv.split(':') for kv in sys.argv[2].split(',')]
assert text.endswith('}\n') and text.count('\n') == 1, repr(text)
assert ' ' not in text, 'not compact: ' + text
pairs = json.loads(text, object_pairs_hook=lambda p: p)
assert [k for k, _ in pairs] == [k for k, _ in spec], [k for k, _ in pairs]
for (key, value), (_, kind) in zip(pairs, spec):
    ok = {'int': type(value) is int, 'float': type(value) is float or value is None,
          'str': type(value) is str}[kind]
    assert ok, f'{key}: {value!r} is not {kind}'
    if kind == 'float' and value is not None:
        assert f'"{key}":{shared_form(value)}' in text, f'{key}: not the shared form of {value!r}'
print(json.dumps(dict(pairs)))
)PY";

// The key:type pairs for the Python check, in the exact order the pack estimate's JSON must list
// its keys.
constexpr const char* kPackKeys =
    "bytes:int,files:int,kind:str,mem_mib:int,mode:str,read_secs:float,sample_secs:float,sampled_bytes:int,"
    "secs:float,size:int,threads:int";
// The same kind of list for the extraction estimate, which has fewer keys.
constexpr const char* kExtractKeys = "bytes:int,files:int,kind:str,mem_mib:int,secs:float,threads:int";

// Gives each test its own folder with a `tmp` subfolder and points TMPDIR at it, so `leftovers()`
// can show whether a run left temporary files behind.
class EstimateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& os = zub::platform::current();
    dir_ = os.make_temp_dir(os.temp_dir(), "zub-estimate-cli-test-").value();
    tmp_ = dir_ + "/tmp";
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    // The earlier TMPDIR, if there was one, is saved so that TearDown can restore it; otherwise
    // TearDown unsets the variable.
    const char* old = std::getenv("TMPDIR");
    if (old) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    // Removes the whole folder, `tmp` included, whatever the test left in it.
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  // Creates or truncates the file and writes the bytes in binary mode, so no newline conversion
  // takes place.
  void write(const std::string& rel, const std::string& content) const {
    std::ofstream(path(rel), std::ios::binary) << content;
  }
  // Reads the whole file; a file that cannot be opened gives an empty string.
  static std::string read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Names in the private temporary folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    auto list = zub::platform::current().list_dir(tmp_);
    for (const auto& e : list.value()) out.push_back(e.name);
    return out;
  }
  // Parses one JSON line with python's json and checks it; returns it
  // re-encoded by python, or "" after a failure.
  std::string check_json(const std::string& line, const char* keys) {
    // The script, the line and the result are written to the test folder and not to `tmp`, so they
    // never count as leftovers.
    write("check.py", kJsonCheck);
    write("line.json", line);
    const std::string out = path("checked.json");
    // Python's stdout and stderr both go to checked.json. On failure it holds the assertion
    // message; on success it holds the object re-dumped by Python with ", " and ": " separators,
    // which is why the tests search for `"kind": "pack"` with spaces.
    const int rc = std::system(fmt::format("/usr/bin/python3 '{}' '{}' '{}' > '{}' 2>&1", path("check.py"),
                                           path("line.json"), keys, out)
                                   .c_str());
    const std::string said = read(out);
    EXPECT_EQ(rc, 0) << said;
    return rc == 0 ? said : "";
  }
  // A folder of up to `limit` bytes of Debian's own files from `source`.
  std::string corpus(const std::string& name, const std::string& source, std::uint64_t limit) {
    // Copies non-empty files of kind 0 from `source` into one flat folder, until adding the next
    // file would pass `limit`. A file that would go over the limit is skipped, and smaller files
    // after it may still fit.
    const std::string target = path(name);
    EXPECT_EQ(::mkdir(target.c_str(), 0700), 0);
    const auto inputs = pack::collect(source);
    std::uint64_t total = 0;
    std::size_t n = 0;
    // If the walk fails, the folder is returned empty.
    if (!inputs.ok()) return target;
    for (const auto& in : *inputs) {
      if (in.kind != 0 || in.size == 0 || total + in.size > limit) continue;
      // Each copy gets a five-digit counter before its base name, for example "00007-stdio.h", so
      // files with the same name from different subfolders do not collide.
      const std::string base = in.name.substr(in.name.rfind('/') + 1);
      const std::string bytes = read(in.path);
      // A file whose size changed since the walk, or that could not be read, is left out, so
      // `total` stays accurate.
      if (bytes.size() != in.size) continue;
      std::ofstream(fmt::format("{}/{:05}-{}", target, n++, base), std::ios::binary) << bytes;
      total += in.size;
    }
    return target;
  }

  std::string dir_, tmp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(EstimateCommands, JsonObjectsReadBackWithTheirKeysAndTypes) {
  ASSERT_EQ(::mkdir(path("in").c_str(), 0700), 0);
  write("in/a.txt", read("/usr/share/common-licenses/GPL-3"));
  write("in/b.txt", "short");
  // `--json` comes after the path, which also checks that options are accepted anywhere on the
  // line.
  const auto pack_estimate = run_zub({"estimate", "--fast", "-j", "3", path("in"), "--json"});
  ASSERT_EQ(pack_estimate.status, 0) << pack_estimate.err;
  const std::string pack_json = check_json(pack_estimate.out, kPackKeys);
  EXPECT_NE(pack_json.find("\"kind\": \"pack\""), std::string::npos) << pack_json;
  EXPECT_NE(pack_json.find("\"mode\": \"fast\""), std::string::npos);
  // The trailing comma shows that "files" is not the last key, and "}" after "threads" shows that
  // it is.
  EXPECT_NE(pack_json.find("\"files\": 2,"), std::string::npos);
  EXPECT_NE(pack_json.find("\"threads\": 3}"), std::string::npos);
  EXPECT_TRUE(leftovers().empty());

  const auto c = run_zub({"c", "--fast", path("in"), path("a.zub")});
  ASSERT_EQ(c.status, 0) << c.err;
  // The archive made above is recognised as an archive, so this gives an extraction estimate with
  // its own set of keys.
  const auto extract_estimate = run_zub({"estimate", "--json", "-j", "2", path("a.zub")});
  ASSERT_EQ(extract_estimate.status, 0) << extract_estimate.err;
  const std::string extract_json = check_json(extract_estimate.out, kExtractKeys);
  EXPECT_NE(extract_json.find("\"kind\": \"extract\""), std::string::npos) << extract_json;
  EXPECT_NE(extract_json.find("\"files\": 2,"), std::string::npos);
  EXPECT_NE(extract_json.find("\"threads\": 2}"), std::string::npos);
}

TEST_F(EstimateCommands, EmptyInputAndAFileThatIsNoArchive) {
  ASSERT_EQ(::mkdir(path("empty").c_str(), 0700), 0);
  write("empty/zero", "");
  const auto empty = run_zub({"estimate", "--json", path("empty")});
  ASSERT_EQ(empty.status, 0) << empty.err;
  const std::string empty_json = check_json(empty.out, kPackKeys);
  // The only file has zero bytes, and the estimate reports 0 files, 0 bytes and a size of 0, while
  // still reporting a memory figure of 60 MiB.
  EXPECT_NE(empty_json.find("\"bytes\": 0, \"files\": 0,"), std::string::npos) << empty_json;
  EXPECT_NE(empty_json.find("\"mem_mib\": 60,"), std::string::npos);
  EXPECT_NE(empty_json.find("\"size\": 0,"), std::string::npos);
  const auto text = run_zub({"estimate", path("empty")});
  // Input this small is shown as "under a second" in the text form.
  EXPECT_NE(text.out.find("\n  time     under a second\n"), std::string::npos) << text.out;

  // The 3000 bytes of 'n' do not open as an archive, so the file gets a pack estimate as a single
  // one-file input, despite its .zub name.
  write("notes.zub", std::string(3000, 'n'));
  const auto file = run_zub({"estimate", "--json", "--fast", path("notes.zub")});
  ASSERT_EQ(file.status, 0) << file.err;
  const std::string file_json = check_json(file.out, kPackKeys);
  EXPECT_NE(file_json.find("\"bytes\": 3000, \"files\": 1, \"kind\": \"pack\""), std::string::npos) << file_json;

  // A path that does not exist is an error with status 1, not a usage failure.
  const auto missing = run_zub({"estimate", path("missing")});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("error: ", 0), 0u) << missing.err;
  EXPECT_TRUE(leftovers().empty());
}

// Predictions of the fast mode against real runs on two corpora larger than
// its sample budget: text and executables.
TEST_F(EstimateCommands, PredictionsAgainstRealRuns) {
  const std::pair<const char*, const char*> corpora[] = {{"text", "/usr/include"}, {"binaries", "/usr/bin"}};
  for (const auto& [name, source] : corpora) {
    // The limit is 64 << 20 = 67,108,864 bytes for each corpus.
    const std::string in = corpus(name, source, 64ull << 20);
    const auto est = run_zub({"estimate", "--json", "--fast", "-j", "2", in});
    ASSERT_EQ(est.status, 0) << est.err;
    const std::string json = check_json(est.out, kPackKeys);
    const auto at = json.find("\"size\": ");
    ASSERT_NE(at, std::string::npos) << json;
    // `at + 8` skips the 8 characters of `"size": `, and `secs_at + 8` skips `"secs": `. The
    // leading quote keeps that search from matching "read_secs" or "sample_secs".
    const double predicted = std::stod(json.substr(at + 8));
    const auto secs_at = json.find("\"secs\": ");
    const double predicted_secs = std::stod(json.substr(secs_at + 8));

    const auto start = std::chrono::steady_clock::now();
    // `--no-estimate` keeps any estimate out of the real run, so its time covers the pack alone.
    const auto real = run_zub({"c", "--fast", "--no-estimate", "-j", "2", in, path(std::string(name) + ".zub")});
    const double real_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(real.status, 0) << real.err;
    struct stat st {};
    ASSERT_EQ(::stat(path(std::string(name) + ".zub").c_str(), &st), 0);
    const double actual = static_cast<double>(st.st_size);
    // Signed error as a percentage of the real size: predicted 1,200,000 against a real 1,000,000
    // gives +20.0.
    const double error = (predicted - actual) * 100.0 / actual;
    std::printf("%s corpus: predicted %.0f bytes, real %.0f bytes, error %+.1f%%; predicted %.2f s, real %.2f s\n",
                name, predicted, actual, error, predicted_secs, real_secs);
    // a sample misses what the whole input shares across files, so it tends
    // high (up to about twice for repetitive data), never far below
    EXPECT_GT(error, -25.0) << name;
    EXPECT_LT(error, 120.0) << name;
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EstimateCommands, AKilledRunsFolderIsRemovedByTheNextStart) {
  // 8 << 20 = 8 MiB of headers. No mode flag is passed, so the estimate runs in the default max
  // mode.
  const std::string in = corpus("text", "/usr/include", 8ull << 20);
  // the max mode's sample pack takes long enough to be caught in the middle
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's stdout and stderr go to /dev/null before execl, so its output does not mix with
    // the test's.
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    const std::string exe = cli::testing::zub_path();
    ::execl(exe.c_str(), exe.c_str(), "estimate", in.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool seen = false;
  // Polls at most 2000 times, 5 ms apart (about 10 s), for an entry starting with "zub-estimate-"
  // in the private temporary folder.
  for (int i = 0; i < 2000 && !seen; ++i) {
    for (const auto& n : leftovers())
      if (n.rfind("zub-estimate-", 0) == 0) seen = true;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Waits a further 100 ms so the sampling is under way, then kills the child without giving it a
  // chance to clean up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(seen);
  // If the child exited before the signal, there is no killed run to recover from, so the test is
  // skipped.
  if (!WIFSIGNALED(status)) GTEST_SKIP() << "the estimate ended before it could be killed";
  // The killed run must have left its folder behind, or the check below would prove nothing.
  ASSERT_FALSE(leftovers().empty());

  write("small.txt", "a small input that still gets sampled");
  // Even a small estimate run must remove the folder the killed run left, so the temporary folder
  // ends up empty.
  const auto next = run_zub({"estimate", "--fast", path("small.txt")});
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EstimateCommands, PackAndExtractPrintTheEstimateFirstWhenAsked) {
  ASSERT_EQ(::mkdir(path("in").c_str(), 0700), 0);
  write("in/a.txt", read("/usr/share/common-licenses/Apache-2.0"));
  const auto c = run_zub({"c", "--estimate", "--fast", path("in"), path("a.zub")});
  ASSERT_EQ(c.status, 0) << c.err;
  // The estimate comes first, then a blank line, then the pack summary, which must start right
  // after that blank line.
  EXPECT_EQ(c.out.rfind("estimate for 1 files, ", 0), 0u) << c.out;
  const auto gap = c.out.find("\n\n");
  ASSERT_NE(gap, std::string::npos);
  EXPECT_EQ(c.out.find("1 files, ", gap), gap + 2) << c.out;

  const auto x = run_zub({"x", "--estimate", path("a.zub"), path("out")});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(x.out.rfind("estimate for extracting 1 files, ", 0), 0u) << x.out;
  // The extraction estimate reports how many of the archive's blocks it decoded to time them.
  EXPECT_NE(x.out.find(" (decoding 1 of 1 blocks was timed)\n"), std::string::npos);
  EXPECT_NE(x.out.find("\n\nextracted 1 files in "), std::string::npos) << x.out;

  // Without `--estimate`, the extraction summary is the first thing printed.
  const auto plain = run_zub({"x", path("a.zub"), path("out2")});
  EXPECT_EQ(plain.out.rfind("extracted 1 files in ", 0), 0u) << plain.out;
  EXPECT_TRUE(leftovers().empty());
}

// Sparse files: a gibibyte of zeros packs in about a second in fast mode.
TEST_F(EstimateCommands, PackingEstimatesByItselfFromOneGibibyte) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> options;
    bool estimated;
  };
  // Exactly 1 GiB brings up the estimate by itself, one byte less does not, and `--no-estimate`
  // suppresses it even at 1 GiB.
  const Case cases[] = {
      {1ull << 30, {}, true},
      {(1ull << 30) - 1, {}, false},
      {1ull << 30, {"--no-estimate"}, false},
  };
  for (const auto& c : cases) {
    write("big.bin", "");
    const std::string in = path("big.bin");
    const std::string out = path("big.zub");
    // Truncating the empty file to `c.size` makes a sparse file of zeros that takes almost no disk
    // space.
    ASSERT_EQ(::truncate(in.c_str(), static_cast<off_t>(c.size)), 0);
    std::vector<std::string> args = {"c", "--fast", "-j", "2"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(in);
    args.push_back(out);
    const auto r = run_zub(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // `rfind(…, 0) == 0` tests whether the output starts with the estimate header, and the result
    // must equal `c.estimated`.
    EXPECT_EQ(r.out.rfind("estimate for 1 files, 1.0 GB in [fast] on 2 thread(s):\n", 0) == 0, c.estimated)
        << c.size << "\n" << r.out;
    ::unlink(in.c_str());
    ::unlink(out.c_str());
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EstimateCommands, BenchReportsEveryModeAndLeavesNothing) {
  ASSERT_EQ(::mkdir(path("in").c_str(), 0700), 0);
  write("in/a.txt", read("/usr/share/common-licenses/GPL-2"));
  write("in/b.txt", "tiny");
  const auto b = run_zub({"bench", "-j", "2", path("in")});
  ASSERT_EQ(b.status, 0) << b.err;
  const auto input = b.out.find("\ninput: 2 files, ");
  // The output starts with a newline, so "\ninput: 2 files, " is found at position 0.
  EXPECT_EQ(input, 0u) << b.out;
  EXPECT_NE(b.out.find("\n\nmode              size    ratio      pack    unpack  check\n"), std::string::npos)
      << b.out;
  for (const char* mode : {"\nfast ", "\nsmart ", "\nbalanced ", "\nmax "}) {
    const auto at = b.out.find(mode);
    ASSERT_NE(at, std::string::npos) << mode;
    const auto end = b.out.find('\n', at + 1);
    // Each mode's row must end with "  ok", the last four characters before the row's newline.
    EXPECT_EQ(b.out.substr(end - 4, 4), "  ok") << b.out.substr(at, end - at);
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(EstimateCommands, ProbeTalliesEachTransform) {
  ASSERT_EQ(::mkdir(path("in").c_str(), 0700), 0);
  write("in/license.txt", read("/usr/share/common-licenses/GPL-3"));
  // `gzip -k` keeps the original, so the folder holds license.txt, license.txt.gz, tool, small and
  // the link: the 5 files the probe reports.
  ASSERT_EQ(std::system(("gzip -9 -k '" + path("in/license.txt") + "'").c_str()), 0);
  write("in/tool", read("/bin/true"));  // an x86 executable
  write("in/small", "under sixty-four bytes");
  ASSERT_EQ(::symlink("small", path("in/link").c_str()), 0);
  const auto p = run_zub({"probe", path("in")});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out.rfind("\ninput: 5 files\n\ncodecs:\n    0  store    since v1  ", 0), 0u) << p.out;
  EXPECT_NE(p.out.find("\ntransforms:\n    2  jpeg     since v4  "), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\n    1  brindlet since v2  "), std::string::npos);
  EXPECT_NE(p.out.find("\n\ntransform   tried   kept   original     stored  lzma2 orig  lzma2 kept        net"
                       "   encode   decode\n"),
            std::string::npos)
      << p.out;
  // Splits a table row that starts with `name` into whitespace-separated fields and returns the
  // "tried" and "kept" columns.
  const auto row = [&](const std::string& name) {
    const auto at = p.out.find("\n" + name + " ");
    EXPECT_NE(at, std::string::npos) << name;
    std::istringstream fields(p.out.substr(at + 1, p.out.find('\n', at + 1) - at - 1));
    std::string n, tried, kept;
    fields >> n >> tried >> kept;
    return std::make_pair(tried, kept);
  };
  // No JPEG is among the inputs, so the jpeg transform is tried on nothing.
  EXPECT_EQ(row("jpeg").first, "0");
  // the executable; the text and the small file are detected by nothing
  EXPECT_EQ(row("bcj-x86").first, "1");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace cli
