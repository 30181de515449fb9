// Hand-made hostile models (models/fixtures/hostile/make_hostile_models.py): each
// asks for endless nesting, a length past any file, a tensor beyond the element
// bound, a very long loop or seconds of work per frame. Each ends in a clean refusal
// with its message, or in a complete run, never in a crash, a hang, or memory or time
// beyond the ceilings of any model: 512 MiB above what the process held before plus the
// model file's size, a refusal within 2 seconds of the start, about a second per frame.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>


#include "cleaner.h"
#include "lib_test_files.h"

namespace {

using wd::testing::read_bytes;
using wd::testing::source_dir;
using wd::testing::TempDir;
using wd::testing::test_signal;
using wd::testing::write_bytes;
using wd::testing::write_pcm;

constexpr uint64_t kMemoryCeiling = uint64_t{512} << 20;
// Processor seconds, which other work on the machine does not inflate as it does the
// time on the clock: a refusal within kRefusalSeconds, a frame within kFrameSeconds.
// The sanitizers' checks make every run several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlowdown = 4.0;
#else
constexpr double kSlowdown = 1.0;
#endif
constexpr double kRefusalSeconds = 2.0 * kSlowdown;
constexpr double kFrameSeconds = 1.0 * kSlowdown;
// A run that has not ended on the clock by then hangs, however loaded the machine.
constexpr unsigned kHangSeconds = 300;
// 1600 samples: the shortest recording that goes through the model (11 frames).
constexpr size_t kSamples = 1600;
constexpr uint64_t kFrames = 11;

std::string hostile(const std::string& name) {
  return source_dir() + "/models/fixtures/hostile/" + name + ".onnx";
}

// What a run in a child process reports to the test.
struct Report {
  int code = -1;
  int32_t progress = 0;
  double seconds = 0;       // processor time of the child, user and system
  uint64_t held_bytes = 0;  // with the address sanitizer: the most heap held at once
  char message[256] = {};
};

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator interface; GCC ships the library but not its header.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*on_allocation)(const volatile void*, size_t),
                                              void (*on_release)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* block);
}

// The address sanitizer reserves far more address space than any limit allows, so its
// builds measure the heap instead: every allocation the run makes is counted.
// Signed: blocks allocated before the count started may be released during it.
std::atomic<int64_t> held{0};
std::atomic<int64_t> most_held{0};

void count_allocation(const volatile void*, size_t size) {
  const int64_t now = held.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t most = most_held.load();
  while (now > most && !most_held.compare_exchange_weak(most, now)) {
  }
}

void count_release(const volatile void* block) {
  held.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(block)));
}

void bound_memory(uint64_t) {
  __sanitizer_install_malloc_and_free_hooks(count_allocation, count_release);
}
#else
// The address space the process holds now, plus the allowance.
void bound_memory(uint64_t allowance) {
  long pages = 0;
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + allowance;
  const rlimit bounded = {limit, limit};
  setrlimit(RLIMIT_AS, &bounded);
}
#endif

double processor_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Cleans `in` with the model in a forked child bounded to the memory ceiling; the
// child's report comes back through a pipe. A child that dies (out of memory, killed
// as hung) reports nothing, and the test sees code -1 and the way it ended.
Report clean_in_child(const std::string& model, const std::string& in, const std::string& out,
                      std::string& ending) {
  int channel[2];
  if (pipe(channel) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    alarm(kHangSeconds);
    bound_memory(kMemoryCeiling + std::filesystem::file_size(model));
    Report report;
    const double start = processor_seconds();
    report.code = wd_clean(model.c_str(), in.c_str(), out.c_str(), &report.progress, nullptr,
                           report.message, sizeof report.message);
    report.seconds = processor_seconds() - start;
#if defined(__SANITIZE_ADDRESS__)
    report.held_bytes = static_cast<uint64_t>(most_held.load());
#endif
    const bool sent = write(channel[1], &report, sizeof report) == sizeof report;
    _exit(sent ? 0 : 1);
  }
  close(channel[1]);
  Report report;
  const bool received = read(channel[0], &report, sizeof report) == sizeof report;
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!received) report.code = -1;
  ending = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                               : "exited with " + std::to_string(WEXITSTATUS(status));
  return report;
}

// The run ended as expected and within every ceiling.
void expect_within_ceilings(const std::string& model, int code, const std::string& message) {
  TempDir dir;
  write_pcm(dir.file("in.raw"), test_signal(kSamples));
  std::string ending;
  const Report report = clean_in_child(model, dir.file("in.raw"), dir.file("out.raw"), ending);
  ASSERT_NE(report.code, -1) << "the child " << ending;
  EXPECT_EQ(report.code, code);
  EXPECT_STREQ(report.message, message.c_str());
  EXPECT_LE(report.held_bytes, kMemoryCeiling + std::filesystem::file_size(model));
  if (code == WD_OK) {
    EXPECT_EQ(report.progress, 10000);
    EXPECT_EQ(read_bytes(dir.file("out.raw")).size(), 2 * kSamples);
    EXPECT_LE(report.seconds, kRefusalSeconds + kFrames * kFrameSeconds);
  } else {
    EXPECT_LE(report.seconds, kRefusalSeconds);
  }
}

TEST(HostileModel, EndsInACleanRefusalOrACompleteRunWithinTheCeilings) {
  const struct {
    const char* model;
    int code;
    const char* message;
  } cases[] = {
      // Unread fields are skipped whole, however deep their nesting.
      {"deep_nesting", WD_MODEL, "model: no Nested operator"},
      {"length_2_63", WD_MODEL, "model: the file ends early"},
      {"length_wrapping", WD_MODEL, "model: the file ends early"},
      // c1 to c21 hold 5 * (2^22 - 2) values, more than 2^24, though c21 alone
      // (5 * 2^21) is within the bound of one tensor.
      {"concat_doubling", WD_MODEL, "model: folding: the constants hold too many values together"},
      {"concat_empty_parts", WD_OK, ""},
      // Blocks of 2^22 values each: the third passes the bound of their work together.
      {"gemm_fan_out", WD_MODEL, "model: folding: the operations need too much work together"},
      {"frame_fan_out", WD_OTHER, "the frame's operations need too much work together"},
      {"reshape_huge_empty", WD_MODEL,
       "model: folding: [0, 4611686018427387904, 16] holds too many values"},
      {"reshape_huge", WD_OTHER, "Reshape of [1, 1, 161, 2] to [4294967296, 4294967296]"},
      {"gru_100000_steps", WD_OK, ""},
      {"frame_work", WD_OTHER, "Conv needs too much work"},
      {"gru_short_steps", WD_OTHER, "GRU needs too much work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    expect_within_ceilings(hostile(c.model), c.code, c.message);
  }
}

// Records cost more in memory than in the file: millions of empty nodes, two bytes
// each, are refused before they fill the memory. Written here, as a file of this
// size has no place among the fixtures.
TEST(HostileModel, ManyEmptyRecordsAreRefusedWithinTheCeilings) {
  constexpr uint64_t kNodes = uint64_t{1} << 23;
  std::vector<uint8_t> graph;
  for (uint64_t i = 0; i < kNodes; ++i) graph.insert(graph.end(), {0x0a, 0x00});
  // The model's graph field (7, length-delimited) and its length as a varint.
  std::vector<uint8_t> bytes = {0x3a};
  for (uint64_t length = graph.size(); ; length >>= 7) {
    bytes.push_back(static_cast<uint8_t>(length & 0x7f) | (length >= 0x80 ? 0x80 : 0));
    if (length < 0x80) break;
  }
  bytes.insert(bytes.end(), graph.begin(), graph.end());
  TempDir dir;
  write_bytes(dir.file("records.onnx"), bytes);
  expect_within_ceilings(dir.file("records.onnx"), WD_MODEL,
                         "model: a model that takes too much memory");
}

}  // namespace
