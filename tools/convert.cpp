// convert: many files, N at a time, each PNG to BMP and each BMP to PNG, with a progress
// bar on stderr when stderr is a terminal.
//
// A run never dies midway: a worker thread that cannot be started leaves the work to
// those that could (the calling thread at least), and a stop signal lets the files under
// way end before the process ends by that signal (stop_signals.h).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "commands.h"
#include "files.h"
#include "kvtpng32.h"
#include "stop_signals.h"
#include "thread_count.h"

namespace kvt::tool {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

enum class Direction { png_to_bmp, bmp_to_png };

struct Job {
  std::string in;
  std::string out;
  Direction direction;
  uint64_t bytes;                  // of the input, for the throughput
  std::optional<Failure> refused;  // found while planning; the job is not run
};

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The name by which two spellings of one file compare equal.
std::string Identity(const fs::path& path) {
  std::error_code ignored;
  fs::path canonical = fs::weakly_canonical(path, ignored);
  return (canonical.empty() ? fs::absolute(path, ignored) : canonical).string();
}

// The output of `in`: the other extension (in capitals when the input's is), beside the
// input or in `dir`.
Job PlanOne(const std::string& in, const std::string& dir) {
  Job job{in, "", Direction::png_to_bmp, 0, std::nullopt};
  const fs::path path(in);
  const std::string extension = path.extension().string();
  const std::string lower = Lower(extension);
  const bool capitals = extension != lower;
  if (lower == ".png") {
    job.direction = Direction::png_to_bmp;
  } else if (lower == ".bmp") {
    job.direction = Direction::bmp_to_png;
  } else {
    job.refused =
        Failure{in, OutcomeMessage(KVTPNG32_UNSUPPORTED_FUNCTION, "not a .png or .bmp file")};
    return job;
  }
  const char* other = job.direction == Direction::png_to_bmp ? (capitals ? ".BMP" : ".bmp")
                                                             : (capitals ? ".PNG" : ".png");
  fs::path out = dir.empty() ? path : fs::path(dir) / path.filename();
  out.replace_extension(other);
  job.out = out.string();
  std::error_code ignored;
  const uintmax_t size = fs::file_size(path, ignored);
  job.bytes = size == static_cast<uintmax_t>(-1) ? 0 : size;
  return job;
}

// One job per distinct input.  A job whose output is one of the inputs, or is also the
// output of another job, is refused: running it would overwrite a file that another job
// reads or writes at the same time.
std::vector<Job> PlanJobs(const ConvertOptions& options) {
  std::vector<Job> jobs;
  std::set<std::string> inputs;
  for (const std::string& file : options.files) {
    if (inputs.insert(Identity(file)).second) jobs.push_back(PlanOne(file, options.output_dir));
  }
  std::map<std::string, int> outputs;
  for (const Job& job : jobs) {
    if (!job.refused) ++outputs[Identity(job.out)];
  }
  for (Job& job : jobs) {
    if (job.refused) continue;
    const std::string out = Identity(job.out);
    if (inputs.count(out) || outputs[out] > 1) {
      job.refused = Failure{job.in, OutcomeMessage(KVTPNG32_CREATE_ERROR,
                                                   job.out + " is also another file's input or "
                                                             "output")};
    }
  }
  return jobs;
}

struct Progress {
  size_t total = 0;
  std::atomic<size_t> done{0};
  std::atomic<size_t> failed{0};
  std::atomic<uint64_t> bytes{0};
  Clock::time_point start = Clock::now();
  bool shown = false;  // a bar is drawn on stderr
};

// Draws the bar over the current line.  The caller holds StderrLock.
void DrawBar(const Progress& progress) {
  constexpr size_t kWidth = 24;
  const size_t done = progress.done.load();
  const size_t failed = progress.failed.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - progress.start).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  const double megabytes =
      seconds > 0 ? static_cast<double>(progress.bytes.load()) / 1e6 / seconds : 0;
  const size_t filled = progress.total ? done * kWidth / progress.total : kWidth;
  std::string bar(filled, '#');
  bar.resize(kWidth, '.');
  std::fprintf(stderr, "\r\033[K[%s] %zu/%zu files", bar.c_str(), done, progress.total);
  if (failed) std::fprintf(stderr, ", %zu failed", failed);
  std::fprintf(stderr, ", %.1f files/s, %.1f MB/s", rate, megabytes);
  std::fflush(stderr);
}

void Finish(Progress& progress, const Job& job, const std::optional<Failure>& failure) {
  progress.bytes += job.bytes;
  if (failure) ++progress.failed;
  ++progress.done;
  if (!failure) return;
  std::lock_guard<std::mutex> hold(StderrLock());
  if (progress.shown) std::fputs("\r\033[K", stderr);
  PrintFailure(*failure);
  if (progress.shown) DrawBar(progress);
}

std::optional<Failure> Run(const Job& job) {
  return job.direction == Direction::png_to_bmp ? PngToBmp(job.in, job.out)
                                                : BmpToPng(job.in, job.out);
}

// Redraws the bar every tenth of a second until `stop` is set.
struct BarPainter {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
};

void PaintUntilStopped(Progress& progress, BarPainter& painter) {
  std::unique_lock<std::mutex> hold(painter.mutex);
  while (!painter.stop) {
    {
      std::lock_guard<std::mutex> writing(StderrLock());
      DrawBar(progress);
    }
    painter.wake.wait_for(hold, std::chrono::milliseconds(100));
  }
}

// A write deflates on threads of its own, as many as KVTPNG32_THREADS says, else one for
// each processor the process may run on.  The files converted at once share those
// processors instead (jobs x threads per write <= processors), unless the user set the
// variable to a count the module takes.  Done before any thread of ours runs.
void ShareCoresAmongJobs(size_t jobs) {
  if (EnvironmentCount("KVTPNG32_THREADS", 1) != 0 || jobs == 0) return;
  const size_t cores = ProcessorCount();
  const size_t per_write = std::max<size_t>(1, cores / jobs);
  setenv("KVTPNG32_THREADS", std::to_string(per_write).c_str(), 1);
}

// Starts `body` on a thread of its own; false when the system has no thread to give.
bool StartThread(std::thread* thread, const std::function<void()>& body) {
  try {
    *thread = std::thread(body);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void ReportStop(int signal, const Progress& progress) {
  std::lock_guard<std::mutex> hold(StderrLock());
  std::fprintf(
      stderr,
      "kvtpng: %s: stopped once the files under way were done; %zu of %zu files not converted\n",
      StopSignalName(signal), progress.total - progress.done.load(), progress.total);
}

}  // namespace

int RunConvert(const ConvertOptions& options) {
  const bool bar_wanted = !options.quiet && isatty(STDERR_FILENO);
  DescribeStopWork("the files under way", true, bar_wanted);
  CatchStopSignals();
  // An output that is a FIFO whose reader leaves, or a stderr whose reader leaves, fails
  // that write alone instead of killing the run.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<Job> jobs = PlanJobs(options);
  // A second signal waits for any of these being written in place (stop_signals.h).
  static std::vector<std::string> outputs;
  for (const Job& job : jobs) outputs.push_back(job.out);
  GuardOutputs(&outputs);
  Progress progress;
  progress.total = jobs.size();

  std::vector<const Job*> runnable;
  for (const Job& job : jobs) {
    if (job.refused) {
      Finish(progress, job, job.refused);
    } else {
      runnable.push_back(&job);
    }
  }

  const size_t threads = std::min<size_t>(std::max(options.jobs, 1u), runnable.size());
  ShareCoresAmongJobs(threads);

  // Only this thread takes the stop signals: the threads started now inherit the block.
  const sigset_t signal_mask = BlockStopSignals();
  BarPainter painter;
  std::thread bar;
  if (bar_wanted) {
    progress.shown = StartThread(&bar, [&] { PaintUntilStopped(progress, painter); });
  }

  std::atomic<size_t> next{0};
  auto work = [&] {
    while (!CaughtStopSignal()) {
      const size_t i = next++;
      if (i >= runnable.size()) break;
      Finish(progress, *runnable[i], Run(*runnable[i]));
    }
  };
  std::vector<std::thread> workers;
  for (size_t i = 1; i < threads; ++i) {
    std::thread worker;
    if (!StartThread(&worker, work)) break;
    workers.push_back(std::move(worker));
  }
  RestoreSignalMask(signal_mask);
  work();
  for (std::thread& worker : workers) worker.join();

  if (bar.joinable()) {
    {
      std::lock_guard<std::mutex> hold(painter.mutex);
      painter.stop = true;
    }
    painter.wake.notify_one();
    bar.join();
    std::lock_guard<std::mutex> writing(StderrLock());
    DrawBar(progress);
    std::fputc('\n', stderr);
  }
  if (const int stop = CaughtStopSignal()) {
    ReportStop(stop, progress);
    EndBySignal(stop);
  }
  return progress.failed ? kSomeFailed : kSuccess;
}

}  // namespace kvt::tool
