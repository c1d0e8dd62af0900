// convert: many files, N at a time, each PNG to BMP and each BMP to PNG, with a progress
// bar on stderr when stderr is a terminal and a closing line there that counts the files
// converted, skipped and failed.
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

// What planning decided for a job.
enum class Plan { run, skip, refuse };

struct Job {
  std::string in;
  std::string out;
  Direction direction;
  uint64_t bytes;  // of the input, for the throughput
  Plan plan;
};

// The jobs, and what planning found wrong: one message per problem, however many files
// it involves, in the order of the inputs.
struct Problem {
  size_t job;  // the first job it involves
  Failure failure;
};
struct Planned {
  std::vector<Job> jobs;
  std::vector<Problem> problems;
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

// Whether anything has the name `path`, a dangling symbolic link included.
bool NameTaken(const std::string& path) {
  std::error_code ignored;
  return fs::symlink_status(path, ignored).type() != fs::file_type::not_found && !ignored;
}

// The output of `in`: the other extension (in capitals when the input's is), beside the
// input or in `dir`.  An input of neither extension is refused, named for what it is
// where its first bytes say so.
Job PlanOne(const std::string& in, const std::string& dir, Planned* planned) {
  Job job{in, "", Direction::png_to_bmp, 0, Plan::run};
  const fs::path path(in);
  const std::string extension = path.extension().string();
  const std::string lower = Lower(extension);
  const bool capitals = extension != lower;
  if (lower == ".png") {
    job.direction = Direction::png_to_bmp;
  } else if (lower == ".bmp") {
    job.direction = Direction::bmp_to_png;
  } else {
    job.plan = Plan::refuse;
    std::optional<Failure> foreign = ForeignFormat(in);
    planned->problems.push_back(
        {planned->jobs.size(),
         foreign ? *foreign
                 : Failure{in, "not converted: the name ends in neither .png nor .bmp"}});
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

// "a", "a and b", "a, b and c".
std::string ListNames(const std::vector<const Job*>& jobs) {
  std::string list;
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (i) list += i + 1 == jobs.size() ? " and " : ", ";
    list += jobs[i]->in;
  }
  return list;
}

constexpr char kNoClobberHint[] = " (-n leaves outputs that exist)";

// The jobs that would write a file that another job reads or writes at the same time,
// refused with one message per such file.  Two inputs that are each other's outputs (a.png
// and a.bmp, as a second run over a folder finds them) are one problem, said once.
void RefuseClashes(Planned* planned) {
  std::map<std::string, Job*> reader;                // input -> the job that reads it
  std::map<std::string, std::vector<Job*>> writers;  // output -> the jobs that write it
  std::vector<std::string> outputs;                  // in the order of the inputs
  for (Job& job : planned->jobs) {
    if (job.plan != Plan::run) continue;
    reader[Identity(job.in)] = &job;
    std::vector<Job*>& same = writers[Identity(job.out)];
    if (same.empty()) outputs.push_back(Identity(job.out));
    same.push_back(&job);
  }
  std::set<std::string> said;
  for (const std::string& out : outputs) {
    const std::vector<Job*>& jobs = writers[out];
    const auto read = reader.find(out);
    Job* const other = read == reader.end() ? nullptr : read->second;
    if (jobs.size() < 2 && !other) continue;
    for (Job* job : jobs) job->plan = Plan::refuse;
    if (!said.insert(out).second) continue;
    const Job& first = *jobs.front();
    const auto say = [&](Failure failure) {
      planned->problems.push_back({static_cast<size_t>(&first - planned->jobs.data()), failure});
    };
    if (jobs.size() > 1) {
      const std::vector<const Job*> named(jobs.begin(), jobs.end());
      say({first.out, "the output of " + std::string(jobs.size() == 2 ? "both " : "") +
                          ListNames(named) + (other ? ", and an input too" : "") + "; " +
                          (jobs.size() == 2 ? "neither" : "none of them") + " is converted"});
    } else if (const std::string in = Identity(first.in);
               Identity(other->out) == in && writers[in].size() == 1) {
      said.insert(in);  // the other half of the pair: the same problem
      say({first.in,
           "and " + other->in + " are each other's outputs; neither is converted" +
               std::string(kNoClobberHint),
           true});
    } else {
      say({first.in,
           "not converted: its output " + first.out + " is one of the inputs" + kNoClobberHint});
    }
  }
}

// One job per distinct input.  With `no_clobber`, a job whose output exists is skipped.  A
// job whose output is one of the inputs, or is also the output of another job, is refused:
// running it would overwrite a file that another job reads or writes at the same time.
Planned PlanJobs(const ConvertOptions& options) {
  Planned planned;
  std::set<std::string> inputs;
  for (const std::string& file : options.files) {
    if (!inputs.insert(Identity(file)).second) continue;
    Job job = PlanOne(file, options.output_dir, &planned);
    if (job.plan == Plan::run && options.no_clobber && NameTaken(job.out)) job.plan = Plan::skip;
    planned.jobs.push_back(job);
  }
  RefuseClashes(&planned);
  std::stable_sort(planned.problems.begin(), planned.problems.end(),
                   [](const Problem& a, const Problem& b) { return a.job < b.job; });
  return planned;
}

struct Progress {
  size_t total = 0;
  std::atomic<size_t> done{0};
  std::atomic<size_t> failed{0};
  std::atomic<size_t> skipped{0};
  std::atomic<uint64_t> bytes{0};
  Clock::time_point start = Clock::now();
  bool shown = false;  // a bar is drawn on stderr
};

// Draws the bar over the current line.  The caller holds StderrLock.
void DrawBar(const Progress& progress) {
  constexpr size_t kWidth = 24;
  const size_t done = progress.done.load();
  const size_t failed = progress.failed.load();
  const size_t skipped = progress.skipped.load();
  const double seconds = std::chrono::duration<double>(Clock::now() - progress.start).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  const double megabytes =
      seconds > 0 ? static_cast<double>(progress.bytes.load()) / 1e6 / seconds : 0;
  const size_t filled = progress.total ? done * kWidth / progress.total : kWidth;
  std::string bar(filled, '#');
  bar.resize(kWidth, '.');
  std::fprintf(stderr, "\r\033[K[%s] %zu/%zu files", bar.c_str(), done, progress.total);
  if (skipped) std::fprintf(stderr, ", %zu skipped", skipped);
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

void Skip(Progress& progress) {
  ++progress.skipped;
  ++progress.done;
}

// Converts one file, unless `no_clobber` and its output has appeared since the plan.
void Run(const Job& job, bool no_clobber, Progress& progress) {
  if (no_clobber && NameTaken(job.out)) return Skip(progress);
  Finish(progress, job,
         job.direction == Direction::png_to_bmp ? PngToBmp(job.in, job.out)
                                                : BmpToPng(job.in, job.out));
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

std::string Files(size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files");
}

// The closing line: how many files were converted, skipped and failed, and, after a stop
// signal, how many were never started.
void PrintSummary(const Progress& progress, int signal) {
  const size_t done = progress.done.load();
  const size_t failed = progress.failed.load();
  const size_t skipped = progress.skipped.load();
  std::string line = Files(done - failed - skipped) + " converted, " + std::to_string(skipped) +
                     " skipped, " + std::to_string(failed) + " failed";
  if (signal) {
    line = std::string(StopSignalName(signal)) +
           ": stopped once the files under way were done: " + line + ", " +
           std::to_string(progress.total - done) + " not started";
  }
  std::lock_guard<std::mutex> hold(StderrLock());
  std::fprintf(stderr, "kvtpng: %s\n", line.c_str());
}

}  // namespace

int RunConvert(const ConvertOptions& options) {
  const bool bar_wanted = !options.quiet && isatty(STDERR_FILENO);
  DescribeStopWork("the files under way", true, bar_wanted);
  CatchStopSignals();
  // An output that is a FIFO whose reader leaves, or a stderr whose reader leaves, fails
  // that write alone instead of killing the run.
  signal(SIGPIPE, SIG_IGN);
  const Planned planned = PlanJobs(options);
  // A second signal waits for any of these being written in place (stop_signals.h).
  static std::vector<std::string> outputs;
  for (const Job& job : planned.jobs) outputs.push_back(job.out);
  GuardOutputs(&outputs);
  Progress progress;
  progress.total = planned.jobs.size();
  for (const Problem& problem : planned.problems) Report(problem.failure);

  std::vector<const Job*> runnable;
  for (const Job& job : planned.jobs) {
    if (job.plan == Plan::run) {
      runnable.push_back(&job);
    } else if (job.plan == Plan::skip) {
      Skip(progress);
    } else {
      ++progress.failed;
      ++progress.done;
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
      Run(*runnable[i], options.no_clobber, progress);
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
  const int stop = CaughtStopSignal();
  PrintSummary(progress, stop);
  if (stop) EndBySignal(stop);
  return progress.failed ? kSomeFailed : kSuccess;
}

}  // namespace kvt::tool
