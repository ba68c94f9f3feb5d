#include "tool/adapters/lcov.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <sstream>
#include <variant>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/lines.hpp"
#include "tests/support/gcc_coverage.hpp"
#include "tests/support/test_support.hpp"

namespace tolvex::adapters::lcov {
namespace {

using testing::TempDir;

std::string read(const stdfs::path& p) { return common::fs::read_bytes(p); }

std::vector<std::string> merge_error(const std::vector<stdfs::path>& inputs,
                                     const stdfs::path& output) {
  try {
    merge(inputs, output);
  } catch (const common::Error& e) {
    return e.chain();
  }
  return {"<no error>"};
}

size_t entries_in(const stdfs::path& dir) {
  return static_cast<size_t>(
      std::distance(stdfs::directory_iterator(dir), stdfs::directory_iterator()));
}

// `text` in the form the tool writes LCOV files: merged alone from a file `name`.raw of `dir`
// into `name`.lcov.
stdfs::path written_form(const TempDir& dir, const std::string& name, const std::string& text) {
  stdfs::path raw = dir.write(name + ".raw", text);
  stdfs::path out = dir.path() / (name + ".lcov");
  merge({raw}, out);
  return out;
}

TEST(LcovMerge, MalformedInputFailsWithExactMessageAndLeavesOutputAlone) {
  struct Case {
    std::string text;
    std::string message;  // "{}" stands for the input's path
  };
  std::vector<Case> cases = {
      {"SF:a\nSF:b\nend_of_record\n", "invalid LCOV source record"},
      {"SF:\nend_of_record\n", "invalid LCOV source record"},
      {"SF:a\nDA:0,1\nend_of_record\n", "invalid LCOV line zero"},
      {"SF:a\nDA:0,x\nend_of_record\n", "invalid digit found in string"},
      {"SF:a\nDA:x,1\nend_of_record\n", "invalid digit found in string"},
      {"SF:a\nDA: 5,1\nend_of_record\n", "invalid digit found in string"},
      {"SF:a\nDA:5,-1\nend_of_record\n", "invalid digit found in string"},
      {"SF:a\nDA:5\nend_of_record\n", "LCOV count"},
      {"SF:a\nDA:0\nend_of_record\n", "LCOV count"},
      {"SF:a\nDA:\nend_of_record\n", "cannot parse integer from empty string"},
      {"SF:a\nDA:5,\nend_of_record\n", "cannot parse integer from empty string"},
      {"SF:a\nDA:5,18446744073709551616\nend_of_record\n",
       "number too large to fit in target type"},
      {"SF:a\nFN:main\nend_of_record\n", "LCOV function definition"},
      {"SF:a\nFNDA:3\nend_of_record\n", "LCOV function count"},
      {"SF:a\nFNDA:x,main\nend_of_record\n", "invalid digit found in string"},
      {"SF:a\nBRDA:1\nend_of_record\n", "LCOV branch count"},
      {"SF:a\nBRDA:1,0,0,+-\nend_of_record\n", "invalid digit found in string"},
      {"SF:a\nDA:1,18446744073709551615\nDA:1,1\nend_of_record\n", "coverage counter overflow"},
      {"SF:a\nFNDA:18446744073709551615,f\nFNDA:1,f\nend_of_record\n", "coverage counter overflow"},
      {"SF:a\nBRDA:1,0,0,18446744073709551615\nBRDA:1,0,0,1\nend_of_record\n",
       "coverage counter overflow"},
      {"SF:a\nDA:1,1\n", "truncated LCOV record in {}"},
      {"SF:a\nDA:1,1\nend_of_record \n", "truncated LCOV record in {}"},
      {"SF:a\nDA:1,1\nend_of_record\r", "truncated LCOV record in {}"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto input = dir.write("in.lcov", c.text);
    auto output = dir.write("out.lcov", "previous\n");
    std::string expected = c.message;
    if (auto at = expected.find("{}"); at != std::string::npos) {
      expected.replace(at, 2, input.string());
    }
    EXPECT_EQ(merge_error({input}, output), std::vector<std::string>{expected});
    EXPECT_EQ(read(output), "previous\n");
    // The same input merged into itself stays as it was.
    EXPECT_EQ(merge_error({input}, input), std::vector<std::string>{expected});
    EXPECT_EQ(read(input), c.text);
  }
  EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(LcovMerge, UnreadableInputNamesThePath) {
  TempDir dir;
  auto output = dir.write("out.lcov", "previous\n");
  auto missing = dir.path() / "missing.lcov";
  EXPECT_EQ(merge_error({missing}, output),
            (std::vector<std::string>{"read coverage " + missing.string(),
                                      "No such file or directory (os error 2)"}));
  auto latin1 = dir.write("latin1.lcov", "SF:caf\xE9.c\nend_of_record\n");
  EXPECT_EQ(merge_error({latin1}, output),
            (std::vector<std::string>{"read coverage " + latin1.string(),
                                      "stream did not contain valid UTF-8"}));
  // A good input before the bad one does not get written either.
  auto good = dir.write("good.lcov", "SF:a\nDA:1,1\nend_of_record\n");
  EXPECT_EQ(merge_error({good, missing}, output).front(), "read coverage " + missing.string());
  EXPECT_EQ(read(output), "previous\n");
}

// Unsorted records and entries, repeated lines, extra "DA:" fields, stray lines outside
// records, "+" signs, CRLF endings and a record without data.
constexpr const char* kMessy =
    "TN:suite\r\n"
    "DA:3,9\r\n"
    "SF:src/b.rs\r\n"
    "DA:10,1\r\n"
    "DA:9,0,checksum\n"
    "DA:9,2\n"
    "FN:9,second\n"
    "FN:3,first\n"
    "FN:12,first\n"
    "FNDA:1,second\n"
    "FNDA:0,first\n"
    "FNF:7\n"
    "LF:99\n"
    "BRDA:9,0,0,1\n"
    "BRDA:10,0,0,-\n"
    "BRDA:9,0,1,-\n"
    "  DA:11,1\n"
    "end_of_record\n"
    "SF:src/a.rs\n"
    "DA:+1,+4\n"
    "end_of_record\n"
    "SF:empty.rs\n"
    "end_of_record\n"
    "end_of_record\n"
    "SF:./src/a.rs\n"
    "DA:2,0\n"
    "end_of_record";

constexpr const char* kMessyNormalised =
    "SF:./src/a.rs\nFNF:0\nFNH:0\nDA:2,0\nLF:1\nLH:0\nBRF:0\nBRH:0\nend_of_record\n"
    "SF:empty.rs\nFNF:0\nFNH:0\nLF:0\nLH:0\nBRF:0\nBRH:0\nend_of_record\n"
    "SF:src/a.rs\nFNF:0\nFNH:0\nDA:1,4\nLF:1\nLH:1\nBRF:0\nBRH:0\nend_of_record\n"
    "SF:src/b.rs\n"
    "FN:12,first\nFN:9,second\n"
    "FNDA:0,first\nFNDA:1,second\nFNF:2\nFNH:1\n"
    "DA:9,2\nDA:10,1\nLF:2\nLH:2\n"
    "BRDA:10,0,0,-\nBRDA:9,0,0,1\nBRDA:9,0,1,-\nBRF:3\nBRH:1\n"
    "end_of_record\n";

// Plain "DA:" lines are read on a short way: a text read whole gives the records, or the
// error, that its lines taken one by one give.
TEST(LcovRead, WholeTextsReadAsTheirLinesOneByOne) {
  const std::vector<std::string> texts = {
      kMessy,
      "SF:a\nDA:2,1\nDA:1,3\nDA:2,4\nDA:007,1\nDA:7,0000000000000000000000002\nend_of_record\n",
      "SF:a\nDA:1,1234567890123456789\nDA:1,99999999999999999999\nend_of_record\n",
      "SF:a\nDA:3,1,checksum\nDA:3,2\r\nDA:4,1\r\r\nend_of_record\n",
      "DA:1,1\nSF:a\nend_of_record\nDA:2,2\nSF:b\nDA:5,5\nend_of_record",
      "SF:a\nDA:1,1\nDA:2,2",
      "SF:a\nDA:1,18446744073709551615\nDA:1,1\nend_of_record\n",
      "SF:a\nDA:0,1\nend_of_record\n",
      "SF:a\nDA:00,5\nend_of_record\n",
      "SF:a\nDA:1,1x\nend_of_record\n",
      "SF:a\nDA:1,\nend_of_record\n",
      "",
  };
  auto outcome = [](const std::function<void(Records&)>& read) {
    Records records;
    std::string error;
    try {
      read(records);
    } catch (const common::Error& e) {
      error = e.joined();
      records.clear();
    }
    return std::pair(records, error);
  };
  for (const std::string& text : texts) {
    auto whole = outcome([&](Records& r) { read_into(r, text, "in.lcov"); });
    auto by_line = outcome([&](Records& r) {
      LineReader reader(r);
      common::for_each_line(text, [&](std::string_view line) { reader.take(line); });
      reader.finish("in.lcov");
    });
    EXPECT_EQ(whole, by_line) << text;
  }
}

TEST(LcovMerge, NormalisesAFileInPlaceAndAgainChangesNothing) {
  TempDir dir;
  auto file = dir.write("pkg-unit.lcov", kMessy);
  merge({file}, file);
  EXPECT_EQ(read(file), kMessyNormalised);
  merge({file}, file);
  EXPECT_EQ(read(file), kMessyNormalised);
  EXPECT_EQ(entries_in(dir.path()), 1u);  // no temporary file left beside it
}

TEST(LcovMerge, SumsCountsAcrossInputs) {
  TempDir dir;
  auto a = dir.write("a.lcov",
                     "SF:s\nDA:7,2\nFNDA:1,f\nBRDA:1,0,0,-\nBRDA:2,0,0,-\nBRDA:3,0,0,-\n"
                     "end_of_record\n");
  auto b = dir.write("b.lcov",
                     "SF:s\nDA:7,3\nFNDA:0,f\nBRDA:1,0,0,0\nBRDA:2,0,0,2\nBRDA:3,0,0,-\n"
                     "end_of_record\n");
  auto stray = dir.write("stray.lcov", "TN:x\nDA:1,1\nLF:3\n");
  auto out = dir.path() / "out.lcov";

  merge({a, stray, b}, out);
  EXPECT_EQ(read(out),
            "SF:s\nFNDA:1,f\nFNF:1\nFNH:1\nDA:7,5\nLF:1\nLH:1\n"
            "BRDA:1,0,0,0\nBRDA:2,0,0,2\nBRDA:3,0,0,-\nBRF:3\nBRH:1\nend_of_record\n");

  merge({a, a}, out);  // listed twice counts twice
  EXPECT_NE(read(out).find("DA:7,4\n"), std::string::npos);

  merge({stray}, out);
  EXPECT_EQ(read(out), "");
  stdfs::remove(out);
  merge({}, out);
  EXPECT_TRUE(stdfs::exists(out));
  EXPECT_EQ(read(out), "");
}

TEST(LcovMerge, RecordsDoNotSpanInputs) {
  TempDir dir;
  auto head = dir.write("head.lcov", "SF:s\nDA:1,1\n");
  auto tail = dir.write("tail.lcov", "end_of_record\n");
  EXPECT_EQ(merge_error({head, tail}, dir.path() / "out.lcov"),
            std::vector<std::string>{"truncated LCOV record in " + head.string()});
  EXPECT_FALSE(stdfs::exists(dir.path() / "out.lcov"));
}

// A write that fails half way (here: the file-size limit standing in for a full disk) must
// not destroy the output when it is also the input.
TEST(LcovMerge, FailedWriteKeepsTheOldOutput) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 400; ++i) {
    text += "SF:src/file" + std::to_string(i) + ".c\nDA:1,1\nend_of_record\n";
  }
  auto file = dir.write("merged.lcov", text);

  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 4096;
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto chain = merge_error({file}, file);
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(chain, std::vector<std::string>{"File too large (os error 27)"});
  EXPECT_TRUE(read(file) == text) << "the merged file was damaged";
  EXPECT_EQ(entries_in(dir.path()), 1u);
}

// The data lines of an LCOV text, sorted, for comparing merges whose line order may differ.
std::vector<std::string> data_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TN:", 0) == 0) continue;
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Oracle: Debian's lcov adding the same two real tracefiles gives the same counts.
TEST(LcovMerge, AgreesWithLcovAddTracefile) {
  if (!testing::gcc_coverage_tools()) GTEST_SKIP() << "gcc or lcov not installed";
  TempDir dir;
  auto first = testing::gcc_tracefile(dir, "first.info", {"3", "-1"});
  auto second = testing::gcc_tracefile(dir, "second.info", {"0", "0", "5"});
  auto ours = dir.path() / "ours.lcov";
  merge({first, second}, ours);

  testing::RunOptions in_dir;
  in_dir.cwd = dir.path();
  auto ran = testing::run_program({"lcov", "-q", "-a", "first.info", "-a", "second.info", "-o",
                                   "theirs.info", "--rc", "lcov_branch_coverage=1"},
                                  in_dir);
  ASSERT_EQ(ran.status, 0) << ran.err;
  std::string theirs = read(dir.path() / "theirs.info");
  ASSERT_NE(theirs.find("DA:"), std::string::npos);
  EXPECT_EQ(data_lines(read(ours)), data_lines(theirs));
}

stdfs::path real_lcov(const std::string& name) {
  return testing::source_dir() / "tests/fixtures/lcov-real" / name;
}

Records read_text(const std::string& text) {
  Records records;
  read_into(records, text, "in.lcov");
  return records;
}

// Real tracefiles of cargo-llvm-cov, llvm-cov export and gcc with lcov (branches, unsorted
// functions, absolute paths), merged alone, together and repeated: the merge writes what
// it wrote before its records became sorted lists (the ".golden" files).
TEST(LcovMerge, RealTracefilesMergeToTheOutputsKeptFromBefore) {
  struct Case {
    std::vector<std::string> inputs;
    std::string golden;
  };
  const std::vector<Case> cases = {
      {{"cargo-llvm-cov.lcov"}, "merged-cargo.golden"},
      {{"gcc-lcov.lcov"}, "merged-gcc.golden"},
      {{"llvm-cov.lcov"}, "merged-llvm.golden"},
      {{"cargo-llvm-cov.lcov", "gcc-lcov.lcov", "llvm-cov.lcov", "cargo-llvm-cov.lcov",
        "gcc-lcov.lcov"},
       "merged-all.golden"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    std::vector<stdfs::path> inputs;
    for (const auto& name : c.inputs) inputs.push_back(real_lcov(name));
    auto out = dir.path() / "out.lcov";
    std::string written = merge(inputs, out);
    EXPECT_EQ(read(out), read(real_lcov(c.golden)));
    EXPECT_EQ(written, read(out));
  }
}

// Adding records in memory gives what reading the written text of the same records into the
// same target gives: sums, the later function line, branches seen as "-" and counted, new
// sources and entries on either side, and the overflow error.
TEST(LcovMerge, AddingRecordsEqualsReadingTheirText) {
  std::vector<std::string> texts = {read(real_lcov("cargo-llvm-cov.lcov")),
                                    read(real_lcov("gcc-lcov.lcov")),
                                    read(real_lcov("llvm-cov.lcov")), kMessy,
                                    "SF:src/b.rs\nFN:40,first\nFN:1,zeta\nFNDA:3,alpha\nDA:1,1\n"
                                    "DA:9,5\nDA:11,0\nBRDA:9,0,1,4\nBRDA:10,0,0,-\nBRDA:0,0,0,-\n"
                                    "end_of_record\nSF:new.rs\nDA:3,3\nend_of_record\n"};
  for (const auto& first : texts) {
    for (const auto& second : texts) {
      Records added = read_text(first);
      add(added, read_text(second));
      Records read_back = read_text(first);
      read_into(read_back, write(read_text(second)), "second.lcov");
      EXPECT_EQ(added, read_back);
      EXPECT_EQ(write(added), write(read_back));
      EXPECT_TRUE(reads_back(added));
      EXPECT_EQ(read_text(write(added)), added);
    }
  }
  Records full = read_text("SF:a\nDA:1,18446744073709551615\nend_of_record\n");
  Records one = read_text("SF:a\nDA:1,1\nend_of_record\n");
  try {
    add(full, one);
    ADD_FAILURE() << "no overflow";
  } catch (const common::Error& e) {
    EXPECT_EQ(e.chain(), std::vector<std::string>{"coverage counter overflow"});
  }
}

// Lines are held in 32 bits while their numbers fit: line numbers and counts at the edge and
// beyond it, and sums that cross it in the reader and in a merge, keep their exact values,
// and records that hold the same numbers are equal however they came to be held.
TEST(LcovMerge, NumbersBeyond32BitsKeepTheirValues) {
  struct Case {
    std::string first;
    std::string second;
    std::string lines;  // the merged "DA:" lines
  };
  const std::vector<Case> cases = {
      {"DA:4294967295,4294967295\n", "DA:4294967295,4294967295\n", "4294967295,8589934590"},
      {"DA:1,4294967295\nDA:1,1\n", "", "1,4294967296"},
      {"DA:2,3\nDA:4294967296,1\n", "DA:4294967296,2\n", "2,3 4294967296,3"},
      {"DA:1,1\nDA:3,1\n", "DA:2,5000000000\n", "1,1 2,5000000000 3,1"},
      {"DA:1,4000000000\nDA:2,1\n", "DA:1,400000000\nDA:2,1\n", "1,4400000000 2,2"},
      {"DA:7,18446744073709551614\n", "DA:7,1\n", "7,18446744073709551615"},
  };
  auto record = [](const std::string& lines) { return "SF:a\n" + lines + "end_of_record\n"; };
  auto data_lines = [](const std::string& text) {
    std::string out;
    for (size_t at = text.find("DA:"); at != std::string::npos; at = text.find("\nDA:", at)) {
      at = text[at] == '\n' ? at + 4 : at + 3;
      out += (out.empty() ? "" : " ") + text.substr(at, text.find('\n', at) - at);
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + "+" + c.second);
    // Read as one text, and merged from the records of each.
    Records whole = read_text(record(c.first + c.second));
    Records added = read_text(record(c.first));
    add(added, read_text(record(c.second)));
    EXPECT_EQ(data_lines(write(whole)), c.lines);
    EXPECT_EQ(data_lines(write(added)), c.lines);
    EXPECT_EQ(whole, added);
    EXPECT_EQ(read_text(write(added)), added);
  }
}

// Branch keys are held in place up to a length and on the heap past it: keys of every length
// around that edge, never taken ("-") and then counted, keep their text, order and counts
// through reading, merging (which copies records and moves entries) and writing.
TEST(LcovMerge, BranchKeysOfEveryLengthKeepTheirText) {
  std::string first = "SF:a\n";
  std::string second = "SF:a\n";
  std::string want;
  std::vector<std::string> keys;
  for (size_t length = 1; length <= 40; ++length) {
    keys.push_back(std::string(length - 1, '7') + "," + std::to_string(length % 10));
  }
  std::sort(keys.begin(), keys.end());
  for (size_t i = 0; i < keys.size(); ++i) {
    first += "BRDA:" + keys[i] + ",-\n";
    // Every other branch is counted in the second input, so that half of them stay "-".
    if (i % 2 == 0) second += "BRDA:" + keys[i] + "," + std::to_string(i) + "\n";
    want += "BRDA:" + keys[i] + "," + (i % 2 == 0 ? std::to_string(i) : "-") + "\n";
  }
  first += "DA:1,0\nend_of_record\n";
  second += "DA:1,1\nend_of_record\n";
  auto branch_lines = [](const std::string& text) {
    std::string out;
    for (size_t at = text.find("BRDA:"); at != std::string::npos; at = text.find("BRDA:", at + 1)) {
      out += text.substr(at, text.find('\n', at) + 1 - at);
    }
    return out;
  };
  Records whole = read_text(first + second);
  Records added = read_text(first);
  const Records copied = added;
  add(added, copied);
  add(added, read_text(second));
  EXPECT_EQ(branch_lines(write(whole)), want);
  EXPECT_EQ(branch_lines(write(added)), want);
  EXPECT_EQ(whole, added);
  EXPECT_EQ(read_text(write(added)), added);
  EXPECT_EQ(copied, read_text(first));
}

// An input of several MB is read in parts on several threads. Whatever it holds, the merge
// answers as reading each input in one piece does: the same records, and the same first error
// for malformed lines early and late, a record left open, a truncated end and a sum beyond 64
// bits, within the input or with an earlier one.
TEST(LcovMerge, LargeInputsReadInPartsAnswerAsOnePiece) {
  TempDir dir;
  // Each source met in several places of the text (so in several parts).
  const std::vector<std::string> records =
      testing::lcov_rounds(12, 330, [](int i) { return fmt::format("src/m{}.rs", i); });
  const std::string full = "SF:src/m7.rs\nDA:1,18446744073709551615\nend_of_record\n";
  struct Case {
    std::string name;
    std::function<void(std::vector<std::string>&)> change;
    std::string earlier;  // an input read before the large one, when not empty
  };
  const std::vector<Case> cases = {
      {"clean", [](std::vector<std::string>&) {}, ""},
      {"clean after an earlier input", [](std::vector<std::string>&) {},
       "SF:src/m3.rs\nFN:1,fn_0\nDA:1,1\nend_of_record\n"},
      {"malformed early and late",
       [](std::vector<std::string>& rs) {
         rs[10] += "SF:src/x.rs\nDA:0,1\nend_of_record\n";
         rs[rs.size() - 10] += "SF:src/y.rs\nDA:5\nend_of_record\n";
       },
       ""},
      {"malformed late",
       [](std::vector<std::string>& rs) {
         rs[rs.size() - 10] += "SF:src/y.rs\nDA:5,x\nend_of_record\n";
       },
       ""},
      {"record left open",
       [](std::vector<std::string>& rs) {
         std::string& mid = rs[rs.size() / 2];
         mid.erase(mid.rfind("end_of_record"));
       },
       ""},
      {"truncated end",
       [](std::vector<std::string>& rs) { rs.push_back("SF:src/m3.rs\nDA:1,1\n"); }, ""},
      {"sum beyond 64 bits", [&](std::vector<std::string>& rs) { rs.back() += full; }, ""},
      {"sum beyond 64 bits with an earlier input", [](std::vector<std::string>&) {}, full},
  };
  auto answer = [](const std::function<Records()>& read) -> std::variant<Records, std::string> {
    try {
      return read();
    } catch (const common::Error& e) {
      return e.joined();
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rs = records;
    c.change(rs);
    std::string text;
    for (const auto& r : rs) text += r;
    ASSERT_GT(source_parts(text).size(), 1u);
    std::vector<stdfs::path> inputs;
    if (!c.earlier.empty()) inputs.push_back(dir.write("earlier.lcov", c.earlier));
    inputs.push_back(dir.write("large.lcov", text));
    auto in_parts = answer([&] { return read_inputs(inputs); });
    auto one_piece = answer([&] {
      Records out;
      for (const auto& input : inputs) read_into(out, read(input), input);
      return out;
    });
    EXPECT_EQ(in_parts, one_piece);
    EXPECT_EQ(in_parts.index(), c.name.starts_with("clean") ? 0u : 1u) << c.name;
  }
}

// Functions listed in any order (tools list them by line), counted in another, defined twice
// and met again when a source comes back later in the file, over enough sources that the text
// is written in parts: the output is what a plain map of names gives.
TEST(LcovMerge, FunctionsInAnyOrderOverManySourcesWriteAsOneSortedList) {
  struct Expected {
    std::map<std::string, std::pair<std::string, uint64_t>> functions;  // line, hits
    std::map<uint64_t, uint64_t> lines;
  };
  std::map<std::string, Expected> expected;
  std::mt19937 random(7);
  std::string text;
  auto emit = [&](const std::string& source, int functions, int rounds) {
    Expected& want = expected[source];
    text += "SF:" + source + "\n";
    std::vector<int> order(functions);
    std::iota(order.begin(), order.end(), 0);
    for (int round = 0; round < rounds; ++round) {
      std::shuffle(order.begin(), order.end(), random);
      for (int f : order) {
        std::string name = "_RNvMs_0_step_" + std::to_string(f);
        std::string line = std::to_string(5 * f + round + 1);
        text += "FN:" + line + "," + name + "\n";
        want.functions[name].first = line;
      }
      std::shuffle(order.begin(), order.end(), random);
      for (int f : order) {
        std::string name = "_RNvMs_0_step_" + std::to_string(f);
        uint64_t hits = static_cast<uint64_t>((f + round) % 3);
        text += "FNDA:" + std::to_string(hits) + "," + name + "\n";
        want.functions[name].second += hits;
      }
    }
    for (uint64_t line = 1; line <= 3; ++line) {
      text += "DA:" + std::to_string(line) + ",1\n";
      want.lines[line] += 1;
    }
    text += "end_of_record\n";
  };
  emit("big.rs", 300, 2);
  for (int i = 0; i < 1200; ++i) emit("src/m" + std::to_string(i) + ".rs", 1 + i % 30, 1);
  emit("big.rs", 340, 1);  // the source again: 40 functions more, the rest counted again

  std::string want;
  for (const auto& [source, e] : expected) {
    want += "SF:" + source + "\n";
    uint64_t hit = 0;
    for (const auto& [name, f] : e.functions) want += "FN:" + f.first + "," + name + "\n";
    for (const auto& [name, f] : e.functions) {
      want += "FNDA:" + std::to_string(f.second) + "," + name + "\n";
      hit += f.second > 0 ? 1 : 0;
    }
    want += "FNF:" + std::to_string(e.functions.size()) + "\nFNH:" + std::to_string(hit) + "\n";
    for (const auto& [line, count] : e.lines) {
      want += "DA:" + std::to_string(line) + "," + std::to_string(count) + "\n";
    }
    want += "LF:" + std::to_string(e.lines.size()) + "\nLH:" + std::to_string(e.lines.size()) +
            "\nBRF:0\nBRH:0\nend_of_record\n";
  }
  Records records = read_text(text);
  EXPECT_EQ(write(records), want);
  EXPECT_EQ(read_text(want), records);
}

// Every counter at each width of its digits, branches not taken ("-"), functions named by
// only one of their lines, over enough sources that the text is written in several parts.
TEST(LcovMerge, WritesEveryCounterWidthInOnePieceOfText) {
  const std::vector<uint64_t> counts = {
      0, 1, 9, 10, 99, 100, 12345678, 999999999, 1000000000, std::numeric_limits<uint64_t>::max()};
  Records records;
  std::string want;
  for (size_t s = 0; s < 2000; ++s) {
    const uint64_t count = counts[s % counts.size()];
    const std::string path = "src/f" + std::to_string(100000 + s) + ".rs";
    Record& rec = records[path];
    want += "SF:" + path + "\n";
    rec.functions.push_back({"a", std::to_string(count), std::nullopt});
    rec.functions.push_back({"b", std::nullopt, count});
    want += "FN:" + std::to_string(count) + ",a\nFNDA:" + std::to_string(count) + ",b\n";
    want += std::string("FNF:1\nFNH:") + (count > 0 ? "1" : "0") + "\n";
    const size_t lines = 1 + s % 12;
    for (size_t l = 0; l < lines; ++l) {
      const uint64_t line = 1 + l * 97 + s * 1009;
      rec.lines.emplace_back(line, count);
      want += "DA:" + std::to_string(line) + "," + std::to_string(count) + "\n";
    }
    want +=
        "LF:" + std::to_string(lines) + "\nLH:" + (count > 0 ? std::to_string(lines) : "0") + "\n";
    rec.branches.push_back({"1,0,0", std::nullopt});
    rec.branches.push_back({"1,0,1", count});
    want += "BRDA:1,0,0,-\nBRDA:1,0,1," + std::to_string(count) + "\n";
    want += std::string("BRF:2\nBRH:") + (count > 0 ? "1" : "0") + "\nend_of_record\n";
  }
  EXPECT_EQ(write(records), want);
  EXPECT_EQ(write(Records{}), "");
}

// A function name ending in a carriage return is written on a line that reads back without
// it; such records say so, so that nobody takes them for what the file holds.
TEST(LcovMerge, RecordsThatDoNotReadBackSaySo) {
  Records records = read_text("SF:a\nFN:1,f\r\r\nFNDA:1,f\r\r\nDA:1,1\nend_of_record\n");
  EXPECT_FALSE(reads_back(records));
  EXPECT_NE(read_text(write(records)), records);
  EXPECT_TRUE(reads_back(read_text(write(records))));

  // The writer finds the same on its way, in whichever of its parts the name lies: a function
  // with a count only, one with a line only, a carriage return inside a name, and many sources.
  auto many = [](size_t sources, size_t odd_at, std::string odd) {
    Records out;
    for (size_t i = 0; i < sources; ++i) {
      Record& r = out[fmt::format("src/{:05}.rs", i)];
      r.lines = {{1, i}};
      r.functions = {{"a\rb", std::string("1"), std::nullopt}, {"z", std::nullopt, 2}};
      if (i == odd_at) r.functions.push_back({odd, std::nullopt, 0});
    }
    return out;
  };
  const std::pair<Records, bool> cases[] = {
      {records, false},
      {Records{}, true},
      {many(1, 0, "g"), true},
      {many(1, 0, "g\r"), false},
      {many(3000, 0, "g\r"), false},
      {many(3000, 2999, "g\r"), false},
      {many(3000, 1500, "\r"), false},
      {many(3000, 1500, "\rg"), true},
  };
  for (const auto& [input, back] : cases) {
    ASSERT_EQ(reads_back(input), back);
    bool found = !back;
    EXPECT_EQ(write(input, &found), write(input));
    EXPECT_EQ(found, back) << input.size();
  }
}

// The merge of written files, a record at a time, writes what the merge of the same files
// writes, byte for byte, and fails as it fails: written files of real tracefiles alone, together
// and repeated, sources in one input and in several, a function name that does not read back,
// the output among its inputs, more inputs than are held open at once, files not in the
// written form (raw tracefiles, paths out of order, a record left open), an overflow and a
// missing input. What it hands on, record by record, is the text it wrote.
TEST(LcovMerge, WrittenFilesMergedARecordAtATimeAsWhole) {
  TempDir dir;
  auto written = [&](const std::string& name, const std::string& text) {
    return written_form(dir, name, text);
  };
  const stdfs::path cargo = written("cargo", read(real_lcov("cargo-llvm-cov.lcov")));
  const stdfs::path gcc = written("gcc", read(real_lcov("gcc-lcov.lcov")));
  const stdfs::path llvm = written("llvm", read(real_lcov("llvm-cov.lcov")));
  const stdfs::path messy = written("messy", kMessy);
  const stdfs::path cr = written("cr", "SF:a\nFN:1,f\r\r\nFNDA:1,f\r\r\nDA:1,1\nend_of_record\n");
  const stdfs::path top = written("top", "SF:s\nDA:1,18446744073709551615\nend_of_record\n");
  const stdfs::path one = written("one", "SF:s\nDA:1,1\nDA:2,1\nend_of_record\n");
  // One source in several inputs, each naming other functions, lines and branches.
  const stdfs::path mixed_a =
      written("mixed_a",
              "SF:s\nFN:3,f\nFN:9,g\nFNDA:2,f\nDA:1,0\nDA:3,2\nBRDA:3,0,0,-\nBRDA:3,0,1,4\n"
              "end_of_record\n");
  const stdfs::path mixed_b =
      written("mixed_b",
              "SF:s\nFN:4,f\nFNDA:0,h\nDA:2,1\nDA:3,1\nBRDA:3,0,0,-\nBRDA:3,0,1,-\nBRDA:4,0,0,1\n"
              "end_of_record\nSF:t\nDA:1,1\nend_of_record\n");
  const stdfs::path mixed_c =
      written("mixed_c", "SF:s\nFN:12,a,b\nFNDA:1,a,b\nFNDA:5,f\nDA:3,0\nend_of_record\n");
  std::vector<stdfs::path> many;
  for (int i = 0; i < 150; ++i) {
    many.push_back(written(fmt::format("many{}", i),
                           fmt::format("SF:src/{}.rs\nFN:{},f\nFNDA:{},f\nDA:1,{}\nend_of_record\n"
                                       "SF:src/shared.rs\nFN:{},g\nDA:{},1\nend_of_record\n",
                                       i % 7, i, i % 3, i, i, i % 11 + 1)));
  }
  const stdfs::path unsorted = dir.write("unsorted.lcov",
                                         "SF:b\nDA:1,1\nend_of_record\n"
                                         "SF:a\nDA:1,2\nend_of_record\n");
  const stdfs::path raw = dir.write("raw.lcov",
                                    "SF:a\nFN:3,main\nFN:1,pick\nDA:2,1\nDA:1,1\n"
                                    "BRF:0\nBRH:0\nLF:2\nLH:2\nend_of_record\n");
  const stdfs::path open = dir.write("open.lcov", "SF:a\nDA:1,1\nend_of_record\nSF:b\nDA:1,1\n");
  // Not in the written form, so merged the general way, with a function named as the end line.
  const stdfs::path ends_alike = dir.write("ends_alike.lcov",
                                           "SF:b\nFN:1,x_end_of_record\nFNDA:1,x_end_of_record\n"
                                           "DA:1,1\nend_of_record\nSF:a\nDA:1,2\nend_of_record\n");
  const stdfs::path out = dir.path() / "out.lcov";
  const stdfs::path check = dir.path() / "check.lcov";
  const stdfs::path reversed = dir.path() / "reversed.lcov";
  common::fs::write_file(out, "");
  common::fs::write_file(check, "");
  common::fs::write_file(reversed, "");
  const size_t entries = entries_in(dir.path());
  const std::vector<std::vector<stdfs::path>> cases = {
      {},
      {cargo},
      {gcc, gcc},
      {cargo, gcc, llvm, messy, cargo, gcc},
      {llvm, cr, messy},
      {out, gcc},
      many,
      {real_lcov("gcc-lcov.lcov"), gcc},
      {raw},
      {gcc, raw},
      {gcc, unsorted},
      {open, gcc},
      {one, top},
      {one, dir.path() / "none.lcov"},
      {mixed_a, mixed_b, mixed_c},
      {mixed_c, mixed_b, mixed_a, mixed_b},
      {ends_alike, gcc},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    std::vector<stdfs::path> inputs = cases[c];
    common::fs::write_file(out, read(llvm));
    common::fs::write_file(check, read(llvm));
    std::vector<stdfs::path> checked = inputs;
    std::replace(checked.begin(), checked.end(), out, check);
    const std::vector<std::string> error = merge_error(checked, check);

    std::string handed;
    bool whole = true;
    RecordSink sink{[&](std::string_view record) {
                      handed += record;
                      whole = whole && record.starts_with("SF:");
                    },
                    [&] {
                      handed.clear();
                      whole = true;
                    }};
    std::vector<std::string> ours = {"<no error>"};
    bool order_free = false;
    try {
      order_free = merge_written(inputs, out, &sink);
    } catch (const common::Error& e) {
      ours = e.chain();
    }
    EXPECT_EQ(ours, error);
    EXPECT_EQ(read(out), read(check));
    if (error == std::vector<std::string>{"<no error>"}) {
      EXPECT_EQ(handed, read(out));
      EXPECT_TRUE(whole) << "each record handed on whole";
    }
    // A merge said to be the same in any order of its inputs is: reversed, they merge alike
    // (unless the output was one of them).
    if (order_free && std::find(inputs.begin(), inputs.end(), out) == inputs.end()) {
      merge(std::vector<stdfs::path>(inputs.rbegin(), inputs.rend()), reversed);
      EXPECT_EQ(read(reversed), read(out));
    }
    EXPECT_EQ(entries_in(dir.path()), entries) << "no file left behind";
  }
}

// A merge of written files says whether its output is the same in any order of its inputs:
// only a function given different lines by two inputs makes it depend on the order (the
// line read last wins); a function with a line in one input only does not, nor do counts.
// Input not in the written form is merged the general way, which does not look, and says no.
TEST(LcovMerge, WrittenMergesSayWhetherTheOrderOfTheirInputsMatters) {
  TempDir dir;
  auto written = [&](const std::string& name, const std::string& text) {
    return written_form(dir, name, text);
  };
  const stdfs::path f3 = written("f3", "SF:s\nFN:3,f\nFNDA:1,f\nDA:3,1\nend_of_record\n");
  const stdfs::path f3_again =
      written("f3_again", "SF:s\nFN:3,f\nFN:7,g\nFNDA:2,f\nDA:3,0\nend_of_record\n");
  const stdfs::path f4 = written("f4", "SF:s\nFN:4,f\nFNDA:1,f\nDA:4,1\nend_of_record\n");
  const stdfs::path count_only = written("count_only", "SF:s\nFNDA:5,f\nDA:3,2\nend_of_record\n");
  const stdfs::path elsewhere = written("elsewhere", "SF:t\nFN:4,f\nDA:4,1\nend_of_record\n");
  const stdfs::path gcc = written("gcc", read(real_lcov("gcc-lcov.lcov")));
  const stdfs::path raw = dir.write("raw.lcov", "SF:s\nFN:3,f\nDA:3,1\nend_of_record\n");
  // More inputs than are merged at once: merged in groups first.
  const std::vector<stdfs::path> many_alike(70, f3);
  std::vector<stdfs::path> many_one_apart = many_alike;
  many_one_apart.back() = f4;
  struct Case {
    std::vector<stdfs::path> inputs;
    bool order_free;
  };
  const std::vector<Case> cases = {
      {{f3}, true},
      {{f3, f3_again}, true},
      {{f3, count_only}, true},
      {{f3, elsewhere}, true},
      {{gcc, gcc}, true},
      {{f3, f4}, false},
      {{f3, count_only, f4}, false},
      {{raw, f3}, false},
      {many_alike, true},
      {many_one_apart, false},
  };
  const stdfs::path out = dir.path() / "out.lcov";
  const stdfs::path reversed = dir.path() / "reversed.lcov";
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    const Case& test = cases[c];
    EXPECT_EQ(merge_written(test.inputs, out), test.order_free);
    merge(std::vector<stdfs::path>(test.inputs.rbegin(), test.inputs.rend()), reversed);
    EXPECT_EQ(read(reversed) == read(out), test.order_free || test.inputs[0] == raw);
  }
}

}  // namespace
}  // namespace tolvex::adapters::lcov
