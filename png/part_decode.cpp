#include "part_decode.h"

#include <cstring>

#include "adler32.h"

namespace kvt {
namespace {

// One part's inflate in progress.
struct PartRun {
  const PartJob* job;
  StreamReader reader;
  Inflater inflater;
  const uint8_t* in;
  size_t in_left;
  size_t filled;      // bytes in `output`, the last row maybe partial
  uint64_t produced;  // of the part
  uint64_t total;     // the part's filtered bytes
  uint32_t rows_taken;
  uint32_t adler;
};

// Hands the whole rows in the output on and keeps a partial last one for the next call.
bool HandRows(PartRun* run, const PartSink& rows) {
  const PartJob& job = *run->job;
  const auto whole = static_cast<uint32_t>(run->filled / job.row);
  if (whole == 0) return true;
  if (!rows.take(rows.opaque, job.output, run->rows_taken, whole)) return false;
  run->rows_taken += whole;
  const size_t used = size_t{whole} * job.row;
  std::memmove(job.output, job.output + used, run->filled - used);
  run->filled -= used;
  return true;
}

// Whether the part ended as it must: every row given, its data used up to its end.
bool AtTheEnd(const PartRun& run) {
  return run.produced == run.total && run.in_left == 0 && run.reader.at == run.reader.to;
}

PartFault Run(PartRun* run, const PartSink& rows) {
  const PartJob& job = *run->job;
  const size_t room = size_t{job.output_rows} * job.row;
  for (;;) {
    if (run->in_left == 0) {
      size_t got = 0;
      if (!NextStreamPiece(&run->reader, job.input, job.input_bytes, &got)) return PartFault::read;
      run->in = job.input;
      run->in_left = got;
    }
    uint8_t* out = job.output + run->filled;
    const uint64_t wanted = run->total - run->produced;
    size_t out_left =
        room - run->filled < wanted ? room - run->filled : static_cast<size_t>(wanted);
    const size_t offered = out_left;
    const InflateStatus status =
        InflateSome(&run->inflater, &run->in, &run->in_left, &out, &out_left);
    const size_t written = offered - out_left;
    run->adler = Adler32(run->adler, job.output + run->filled, written);
    run->filled += written;
    run->produced += written;
    if (!HandRows(run, rows)) return PartFault::rows_refused;
    switch (status) {
      case InflateStatus::declined:
        return PartFault::inflate;
      case InflateStatus::output_full:
        // Given no room (every row of the part written), the data still holds bytes.
        if (offered == 0) return PartFault::too_long;
        break;
      case InflateStatus::need_input:
        if (run->reader.at == run->reader.to) return PartFault::too_short;
        break;
      case InflateStatus::stopped:
        // Past an empty stored block: a segment's end inside the part, or the part's.
        if (job.last) break;
        if (AtTheEnd(*run)) return PartFault::none;
        break;
      case InflateStatus::stream_end:
        return job.last && AtTheEnd(*run) ? PartFault::none : PartFault::wrong_end;
    }
  }
}

}  // namespace

PartOutcome DecodePart(const PartJob& job, const PartSink& rows) {
  PartRun run{};
  run.job = &job;
  run.reader = ReadStream(*job.index, job.file, job.from, job.to);
  run.total = uint64_t{job.rows} * job.row;
  run.adler = 1;
  InflateOptions options = job.inflate;
  options.zlib_wrapper = false;
  options.stop_at_flush = true;
  PartOutcome outcome{};
  if (!InflateStart(&run.inflater, options)) {
    outcome.fault = PartFault::no_memory;
  } else {
    outcome.fault = Run(&run, rows);
    outcome.decline = InflateDeclineReason(&run.inflater);
  }
  InflateEnd(&run.inflater);
  outcome.adler = run.adler;
  return outcome;
}

const char* PartFaultName(PartFault fault) {
  switch (fault) {
    case PartFault::none:
      return "none";
    case PartFault::no_memory:
      return "no memory";
    case PartFault::read:
      return "read";
    case PartFault::inflate:
      return "inflate";
    case PartFault::too_long:
      return "too long";
    case PartFault::too_short:
      return "too short";
    case PartFault::wrong_end:
      return "wrong end";
    case PartFault::rows_refused:
      return "rows refused";
  }
  return "?";
}

}  // namespace kvt
