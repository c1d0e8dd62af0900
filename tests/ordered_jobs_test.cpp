// RunOrderedJobs: parallel prepares, commits in order, every thread joined, and a stop
// that stops; RunTwoStages: both stages in order, a slot never taken back early, a stop on
// either stage, and the calling thread alone when the thread is refused.  Run under ThreadSanitizer
// too (the tsan preset).
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ordered_jobs.h"
#include "seams.h"

namespace {

// What the jobs of one run did.  A slot holds the number of the job prepared into it; each
// commit checks that its slot holds its own job, so a slot handed to two jobs at once shows.
struct Record {
  std::vector<uint32_t> slot_job;
  std::vector<std::atomic<int>> prepared;
  std::vector<uint32_t> committed;  // written by commits only, which never overlap
  std::atomic<int> in_prepare{0};
  std::atomic<int> most_in_prepare{0};
  bool slots_kept = true;
  uint32_t fail_prepare = UINT32_MAX;
  uint32_t fail_commit = UINT32_MAX;
  std::atomic<unsigned> worker_seen{0};  // bit w: worker w prepared a job

  Record(uint32_t jobs, unsigned slots) : slot_job(slots), prepared(jobs) {}
};

bool Prepare(void* argument, unsigned worker, unsigned slot, uint32_t job) {
  auto* record = static_cast<Record*>(argument);
  const int now = ++record->in_prepare;
  for (int most = record->most_in_prepare; now > most;) {
    if (record->most_in_prepare.compare_exchange_weak(most, now)) break;
  }
  record->worker_seen |= 1u << worker;
  record->slot_job[slot] = job;
  // Uneven work, so that jobs finish out of order.
  std::this_thread::sleep_for(std::chrono::microseconds((job * 7919u) % 5 * 300));
  ++record->prepared[job];
  --record->in_prepare;
  return job != record->fail_prepare;
}

bool Commit(void* argument, unsigned slot, uint32_t job) {
  auto* record = static_cast<Record*>(argument);
  if (record->slot_job[slot] != job) record->slots_kept = false;
  record->committed.push_back(job);
  return job != record->fail_commit;
}

kvt::OrderedJobs JobsFor(Record* record, uint32_t count) {
  kvt::OrderedJobs jobs{};
  jobs.count = count;
  jobs.slots = static_cast<unsigned>(record->slot_job.size());
  jobs.argument = record;
  jobs.prepare = Prepare;
  jobs.commit = Commit;
  return jobs;
}

std::vector<uint32_t> Sequence(uint32_t count) {
  std::vector<uint32_t> all(count);
  for (uint32_t i = 0; i < count; ++i) all[i] = i;
  return all;
}

TEST(OrderedJobs, PreparesRunTogetherAndCommitsInOrder) {
  const struct {
    unsigned workers, slots;
    uint32_t jobs;
  } cases[] = {{1, 1, 5}, {4, 8, 40}, {4, 4, 40}, {8, 3, 30}, {3, 6, 2}, {6, 12, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.workers << " workers, " << c.slots << " slots, " << c.jobs << " jobs");
    Record record(c.jobs, c.slots);
    unsigned ran = 0;
    EXPECT_TRUE(kvt::RunOrderedJobs(JobsFor(&record, c.jobs), c.workers, &ran));
    EXPECT_EQ(ran, c.workers);
    EXPECT_EQ(record.committed, Sequence(c.jobs));
    for (uint32_t job = 0; job < c.jobs; ++job) EXPECT_EQ(record.prepared[job], 1) << job;
    EXPECT_TRUE(record.slots_kept);
    EXPECT_LE(record.most_in_prepare, static_cast<int>(std::min(c.workers, c.slots)));
    if (c.workers > 1 && c.slots > 1 && c.jobs >= 30) {
      EXPECT_GT(record.most_in_prepare, 1) << "several jobs were prepared at once";
    }
    EXPECT_EQ(record.worker_seen >> c.workers, 0u) << "workers 0 .. workers - 1";
    if (c.workers == 1) {
      EXPECT_EQ(record.worker_seen, 1u) << "the calling thread alone";
    }
  }
}

// What a worker that is not the calling thread finds in its signal mask.
struct MaskSeen {
  std::atomic<int> workers{0};
  std::atomic<int> wrong{0};
};

bool PrepareLooksAtTheMask(void* argument, unsigned worker, unsigned, uint32_t) {
  auto* seen = static_cast<MaskSeen*>(argument);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a job for every worker
  if (worker == 0) return true;
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  ++seen->workers;
  // Signals from outside go to the host's threads; those of the work stay.
  const bool right = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
                     sigismember(&mask, SIGHUP) == 1 && sigismember(&mask, SIGUSR1) == 1 &&
                     sigismember(&mask, SIGPIPE) == 0 && sigismember(&mask, SIGXFSZ) == 0 &&
                     sigismember(&mask, SIGSEGV) == 0;
  if (!right) ++seen->wrong;
  return true;
}

bool CommitNothing(void*, unsigned, uint32_t) {
  return true;
}

TEST(OrderedJobs, WorkersLeaveOutsideSignalsToTheHostsThreads) {
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  MaskSeen seen;
  kvt::OrderedJobs jobs{40, 8, &seen, PrepareLooksAtTheMask, CommitNothing};
  ASSERT_TRUE(kvt::RunOrderedJobs(jobs, 4, nullptr));
  EXPECT_GT(seen.workers, 0) << "the new threads prepared jobs too";
  EXPECT_EQ(seen.wrong, 0);
  sigset_t after;
  pthread_sigmask(SIG_BLOCK, nullptr, &after);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGPIPE}) {
    EXPECT_EQ(sigismember(&after, signal), sigismember(&before, signal))
        << "the calling thread's mask is as it was: signal " << signal;
  }
}

TEST(OrderedJobs, AFailedStepStopsTheRun) {
  for (bool in_commit : {false, true}) {
    SCOPED_TRACE(in_commit ? "a commit fails" : "a prepare fails");
    Record record(50, 8);
    (in_commit ? record.fail_commit : record.fail_prepare) = 20;
    EXPECT_FALSE(kvt::RunOrderedJobs(JobsFor(&record, 50), 4, nullptr));
    // Commits stay in order and stop at the failure; nothing much is begun after it.
    const size_t committed = record.committed.size();
    EXPECT_EQ(record.committed, Sequence(static_cast<uint32_t>(committed)));
    if (in_commit) {
      EXPECT_EQ(committed, 21u) << "the failed commit itself is the last";
    } else {
      EXPECT_LE(committed, 20u) << "no commit from the failed job on";
    }
    int begun = 0;
    for (uint32_t job = 0; job < 50; ++job) begun += record.prepared[job];
    EXPECT_LE(begun, 20 + 8) << "no job begins once the failure is known";
  }
}

TEST(OrderedJobs, AThreadThatCannotStartLeavesItsJobsToTheOthers) {
  for (uint64_t refused : {1u, 2u, 5u}) {
    SCOPED_TRACE(testing::Message() << "thread start " << refused << " refused");
    Record record(24, 10);
    kvt::FailNthAllocation(refused);
    unsigned ran = 0;
    EXPECT_TRUE(kvt::RunOrderedJobs(JobsFor(&record, 24), 6, &ran));
    EXPECT_EQ(kvt::FailedAllocationSite(), kvt::AllocationSite::worker_thread);
    kvt::FailNthAllocation(0);
    EXPECT_EQ(ran, refused) << "the calling thread and the threads started before";
    EXPECT_EQ(record.committed, Sequence(24));
    EXPECT_EQ(record.worker_seen >> ran, 0u) << "no worker beyond those that ran";
  }
}

// The bookkeeping alone, one step at a time: a prepared job waits for the one before it,
// and the slots bound how far the preparing runs ahead.
TEST(OrderedJobs, TheScheduleHoldsBackWhatMustWait) {
  kvt::JobSchedule schedule;
  kvt::StartSchedule(&schedule, 5, 2);
  const kvt::JobStep first = kvt::NextStep(&schedule);
  const kvt::JobStep second = kvt::NextStep(&schedule);
  ASSERT_EQ(first.kind, kvt::StepKind::prepare);
  ASSERT_EQ(second.kind, kvt::StepKind::prepare);
  EXPECT_EQ(first.job, 0u);
  EXPECT_EQ(second.job, 1u);
  EXPECT_NE(first.slot, second.slot);
  EXPECT_EQ(kvt::NextStep(&schedule).kind, kvt::StepKind::wait) << "both slots are taken";
  kvt::EndStep(&schedule, second, true);
  EXPECT_EQ(kvt::NextStep(&schedule).kind, kvt::StepKind::wait) << "job 1 waits for job 0";
  kvt::EndStep(&schedule, first, true);
  const kvt::JobStep commit = kvt::NextStep(&schedule);
  EXPECT_EQ(commit.kind, kvt::StepKind::commit);
  EXPECT_EQ(commit.job, 0u);
  EXPECT_EQ(commit.slot, first.slot);
  EXPECT_EQ(kvt::NextStep(&schedule).kind, kvt::StepKind::wait) << "one commit at a time";
  kvt::EndStep(&schedule, commit, true);
  const kvt::JobStep next_commit = kvt::NextStep(&schedule);
  EXPECT_EQ(next_commit.kind, kvt::StepKind::commit) << "commits come before new jobs";
  EXPECT_EQ(next_commit.job, 1u);
  const kvt::JobStep third = kvt::NextStep(&schedule);
  EXPECT_EQ(third.kind, kvt::StepKind::prepare);
  EXPECT_EQ(third.job, 2u);
  EXPECT_EQ(third.slot, first.slot) << "the committed job's slot";
  kvt::EndStep(&schedule, third, false);
  EXPECT_EQ(kvt::NextStep(&schedule).kind, kvt::StepKind::finish) << "a failure stops";
  EXPECT_FALSE(kvt::ScheduleDone(schedule));
}

// --- two stages in sequence ------------------------------------------------------------

// What the stages of one run did.  The first stage writes its item's number into the
// slot; the second reads it before and after a pause, so a slot that the first stage
// takes back too early shows.
struct StagesRecord {
  std::vector<uint32_t> slot_item;
  std::vector<uint32_t> made;   // by the first stage only
  std::vector<uint32_t> taken;  // by the second stage only
  std::atomic<int> ahead{0};    // items made and not yet taken
  std::atomic<int> most_ahead{0};
  bool slots_kept = true;  // written by the second stage only
  std::thread::id caller = std::this_thread::get_id();
  bool first_elsewhere = false;  // a first stage ran on another thread than the caller
  std::thread::id second_thread;
  uint32_t fail_first = UINT32_MAX;
  uint32_t fail_second = UINT32_MAX;

  explicit StagesRecord(unsigned slots) : slot_item(slots) {}
};

bool First(void* argument, unsigned slot, uint32_t item) {
  auto* record = static_cast<StagesRecord*>(argument);
  if (std::this_thread::get_id() != record->caller) record->first_elsewhere = true;
  record->slot_item[slot] = item;
  std::this_thread::sleep_for(std::chrono::microseconds((item * 7919u) % 3 * 200));
  record->made.push_back(item);
  const int now = ++record->ahead;
  for (int most = record->most_ahead; now > most;) {
    if (record->most_ahead.compare_exchange_weak(most, now)) break;
  }
  return item != record->fail_first;
}

bool Second(void* argument, unsigned slot, uint32_t item) {
  auto* record = static_cast<StagesRecord*>(argument);
  record->second_thread = std::this_thread::get_id();
  if (record->slot_item[slot] != item) record->slots_kept = false;
  std::this_thread::sleep_for(std::chrono::microseconds((item * 104729u) % 3 * 200));
  if (record->slot_item[slot] != item) record->slots_kept = false;
  record->taken.push_back(item);
  --record->ahead;
  return item != record->fail_second;
}

kvt::TwoStages StagesFor(StagesRecord* record, uint32_t count) {
  return kvt::TwoStages{count, static_cast<unsigned>(record->slot_item.size()), record, First,
                        Second};
}

TEST(OrderedJobs, TwoStagesTakeTheItemsInOrderThroughTheirSlots) {
  const struct {
    unsigned slots;
    uint32_t items;
    bool thread;
  } cases[] = {{1, 6, true}, {2, 30, true}, {3, 31, true},
               {3, 1, true}, {3, 0, true},  {3, 12, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slots << " slots, " << c.items << " items"
                                    << (c.thread ? "" : ", no thread"));
    StagesRecord record(c.slots);
    bool threaded = !c.thread;
    EXPECT_TRUE(kvt::RunTwoStages(StagesFor(&record, c.items), c.thread, &threaded));
    EXPECT_EQ(threaded, c.thread);
    EXPECT_EQ(record.made, Sequence(c.items));
    EXPECT_EQ(record.taken, Sequence(c.items));
    EXPECT_TRUE(record.slots_kept) << "a slot was made again before it was taken";
    EXPECT_FALSE(record.first_elsewhere) << "the first stage runs on the calling thread";
    EXPECT_LE(record.most_ahead, static_cast<int>(c.slots));
    if (c.items > 0) {
      EXPECT_EQ(record.second_thread != record.caller, c.thread);
    }
    if (c.thread && c.slots > 1 && c.items >= 30) {
      EXPECT_GT(record.most_ahead, 1) << "the first stage ran ahead of the second";
    }
  }
}

TEST(OrderedJobs, AStageThatFailsStopsBothStages) {
  for (const bool thread : {true, false}) {
    for (const bool in_second : {false, true}) {
      SCOPED_TRACE(testing::Message() << (in_second ? "the second stage" : "the first stage")
                                      << " fails" << (thread ? "" : ", no thread"));
      StagesRecord record(3);
      (in_second ? record.fail_second : record.fail_first) = 10;
      EXPECT_FALSE(kvt::RunTwoStages(StagesFor(&record, 40), thread, nullptr));
      EXPECT_EQ(record.made, Sequence(static_cast<uint32_t>(record.made.size())));
      EXPECT_EQ(record.taken, Sequence(static_cast<uint32_t>(record.taken.size())));
      if (in_second) {
        EXPECT_EQ(record.taken.size(), 11u) << "the failed item is the last taken";
        EXPECT_LE(record.made.size(), 11u + 3) << "no more made than the slots hold";
      } else {
        EXPECT_EQ(record.made.size(), 11u) << "the failed item is the last made";
        EXPECT_LE(record.taken.size(), 10u) << "the failed item is never taken";
      }
    }
  }
}

TEST(OrderedJobs, TwoStagesRunOnTheCallingThreadWhenTheirThreadIsRefused) {
  StagesRecord record(3);
  kvt::FailNthAllocation(1);
  bool threaded = true;
  EXPECT_TRUE(kvt::RunTwoStages(StagesFor(&record, 9), true, &threaded));
  EXPECT_EQ(kvt::FailedAllocationSite(), kvt::AllocationSite::worker_thread);
  kvt::FailNthAllocation(0);
  EXPECT_FALSE(threaded);
  EXPECT_EQ(record.made, Sequence(9));
  EXPECT_EQ(record.taken, Sequence(9));
  EXPECT_EQ(record.second_thread, record.caller);
  EXPECT_EQ(record.most_ahead, 1) << "each item taken before the next is made";
}

}  // namespace
