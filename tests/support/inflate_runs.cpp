/*
 * Drives one stream through InflateSome and through zlib's inflate, then judges the two results
 * against each other. RunOurInflate feeds input pieces and output buffers in turn and checks the
 * pointers, counts and totals after each call that does not decline, while RunZlibInflate gives
 * zlib all the input at once and varies only the output buffer. Both return the bytes, the input
 * taken and the last status. VerdictDifference compares these, with ZlibMessagesFor translating a
 * decline reason into the zlib messages that count as the same verdict. Both runs must be given
 * the same stream and wrapper setting for the comparison to mean anything.
 */
#include "inflate_runs.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kvt::test {
namespace {

void* Allocate(void*, size_t bytes) {
  return std::malloc(bytes);
}
void Release(void*, void* memory) {
  std::free(memory);
}

// The next size of the list, raised to 1 and cut to `all`, the bytes that remain; `turn` counts on
// and wraps round the list. Sizes {3, 0} with 10 bytes left give 3, then 1. The result is 0 only
// when `all` is 0, so a zero in the list cannot stall the run.
size_t Piece(const std::vector<size_t>& sizes, size_t* turn, size_t all) {
  if (sizes.empty()) return all;
  const size_t size = sizes[(*turn)++ % sizes.size()];
  return std::min(std::max<size_t>(size, 1), all);
}

const char* StatusName(InflateStatus status) {
  switch (status) {
    case InflateStatus::output_full:
      return "output_full";
    case InflateStatus::need_input:
      return "need_input";
    case InflateStatus::stream_end:
      return "stream_end";
    case InflateStatus::stopped:
      return "stopped";
    case InflateStatus::declined:
      return "declined";
  }
  return "unknown";
}

bool IsPrefix(const std::vector<uint8_t>& prefix, const std::vector<uint8_t>& of) {
  return prefix.size() <= of.size() && std::equal(prefix.begin(), prefix.end(), of.begin());
}

}  // namespace

// Loops until the stream ends, is declined, runs out of input, reaches `output_limit` or breaks
// the interface. `at` and `produced` count what the calls took and wrote so far and are the
// yardstick for the inflater's own totals.
OurInflate RunOurInflate(const std::vector<uint8_t>& stream, bool zlib_wrapper,
                         const InflateSplits& splits, bool stop_at_flush, size_t output_limit) {
  OurInflate run{InflateStatus::need_input, InflateDecline::none, {}, 0, {}, {}};
  InflateOptions options;
  options.zlib_wrapper = zlib_wrapper;
  options.stop_at_flush = stop_at_flush;
  options.allocate = Allocate;
  options.release = Release;
  Inflater inflater;
  // A refused start is reported as a decline with its reason, and InflateEnd is still called on
  // this path.
  if (!InflateStart(&inflater, options)) {
    run.status = InflateStatus::declined;
    run.reason = InflateDeclineReason(&inflater);
    InflateEnd(&inflater);
    return run;
  }
  // Buffers given in turn, each filled with 0xEE and reused; or one buffer for all.
  const bool whole = splits.output.empty();
  // The largest size asked for bounds what Piece can return, so one buffer of that size serves
  // each turn. At least one byte is allocated, even for a limit of 0.
  const size_t largest =
      whole ? output_limit : *std::max_element(splits.output.begin(), splits.output.end());
  std::unique_ptr<uint8_t[]> buffer(
      new uint8_t[std::max<size_t>(std::min(largest, output_limit), 1)]);
  size_t in_turn = 0, out_turn = 0, at = 0, produced = 0;
  size_t piece_left = Piece(splits.input, &in_turn, stream.size());
  for (;;) {
    // With a single buffer the output goes on behind the bytes already there; with pieces each
    // call starts again at the front.
    uint8_t* const start = whole ? buffer.get() + produced : buffer.get();
    const size_t room =
        whole ? output_limit - produced : Piece(splits.output, &out_turn, output_limit - produced);
    if (!whole) std::memset(start, 0xEE, room);
    const uint8_t* in = stream.data() + at;
    size_t in_left = piece_left;
    uint8_t* out = start;
    size_t out_left = room;
    run.status = InflateSome(&inflater, &in, &in_left, &out, &out_left);
    // Leaves before the counts are brought up to date, so bytes that the declining call itself
    // took or wrote are in neither `consumed` nor `bytes`. That is why a decline is later compared
    // by prefix.
    if (run.status == InflateStatus::declined) {
      run.reason = InflateDeclineReason(&inflater);
      break;
    }
    const size_t taken = piece_left - in_left;
    const size_t written = room - out_left;
    // Both pointers must have moved by exactly what the counts dropped. The run goes on after this
    // fault, which VerdictDifference reports ahead of everything else.
    if (in != stream.data() + at + taken || out != start + written) {
      run.fault = "the pointers moved other than the counts";
    }
    at += taken;
    piece_left = in_left;
    produced += written;
    if (!whole) run.bytes.insert(run.bytes.end(), start, start + written);
    if (InflateTotalIn(&inflater) != at || InflateTotalOut(&inflater) != produced) {
      run.fault = "the totals are not the bytes taken and written";
    }
    if (run.status == InflateStatus::stream_end) break;
    // A stop is no end: the next call goes on with what is left of the same piece.
    if (run.status == InflateStatus::stopped) {
      run.stops.push_back(at);
      continue;
    }
    if (run.status == InflateStatus::need_input) {
      if (piece_left != 0) {
        run.fault = "need_input with input left";
        break;
      }
      // No input is left to give, so the run ends as need_input, the outcome for a truncated
      // stream. An empty stream gets here after one call with no input.
      if (at == stream.size()) break;
      piece_left = Piece(splits.input, &in_turn, stream.size() - at);
      continue;
    }
    // At the output limit a call has no room: it may still end the stream, or find that
    // it has more to write.
    if (out_left != 0 || (written == 0 && room != 0)) {
      run.fault = "output_full with room left or nothing written";
      break;
    }
    if (produced >= output_limit) break;
  }
  // The single buffer was never copied on the way, so its bytes are taken over here in one go.
  if (whole) run.bytes.assign(buffer.get(), buffer.get() + produced);
  run.consumed = at;
  InflateEnd(&inflater);
  return run;
}

// Calls inflate until it returns something other than Z_OK, the limit is reached, or it waits for
// input. Z_OK as the final result therefore means an unfinished stream, not a good one.
ZlibInflate RunZlibInflate(const std::vector<uint8_t>& stream, bool zlib_wrapper,
                           size_t output_piece, size_t output_limit) {
  ZlibInflate run{Z_OK, "", {}, 0, false};
  z_stream z{};
  if (inflateInit2(&z, zlib_wrapper ? 0 : -15) != Z_OK) {
    run.result = Z_MEM_ERROR;
    return run;
  }
  std::vector<uint8_t> buffer(output_piece ? output_piece : output_limit);
  // The cast only fits zlib's non-const field; inflate does not write to its input.
  z.next_in = const_cast<Bytef*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  for (;;) {
    const size_t room = std::min(buffer.size(), output_limit - run.bytes.size());
    z.next_out = buffer.data();
    z.avail_out = static_cast<uInt>(room);
    run.result = inflate(&z, Z_NO_FLUSH);
    run.bytes.insert(run.bytes.end(), buffer.begin(),
                     buffer.begin() + static_cast<ptrdiff_t>(room - z.avail_out));
    if (run.result != Z_OK || run.bytes.size() >= output_limit) break;
    // A full buffer is no reason to stop even with the input used up: zlib may hold more output,
    // or have only the end of the stream left to report. If it has neither, the next call returns
    // Z_BUF_ERROR.
    if (z.avail_out != 0 && z.avail_in == 0) break;  // waits for input
  }
  if (z.msg) run.message = z.msg;
  run.consumed = z.total_in;
  run.input_left = z.avail_in != 0;
  inflateEnd(&z);
  return run;
}

// Several reasons share a message because zlib distinguishes fewer cases. An empty list matches
// nothing, so VerdictDifference has to settle such a reason before it looks here, as it does for
// preset_dictionary.
std::vector<std::string> ZlibMessagesFor(InflateDecline reason) {
  switch (reason) {
    case InflateDecline::bad_header_check:
      return {"incorrect header check"};
    case InflateDecline::bad_method:
      return {"unknown compression method"};
    case InflateDecline::window_too_large:
      return {"invalid window size"};
    case InflateDecline::bad_block_type:
      return {"invalid block type"};
    case InflateDecline::stored_length_mismatch:
      return {"invalid stored block lengths"};
    case InflateDecline::too_many_length_codes:
    case InflateDecline::too_many_distance_codes:
      return {"too many length or distance symbols"};
    case InflateDecline::code_length_code_oversubscribed:
      return {"invalid code lengths set"};
    case InflateDecline::code_length_code_incomplete:
      // An empty code-length code: zlib reads every length as 0 and finds no end-of-block.
      return {"invalid code lengths set", "invalid code -- missing end-of-block"};
    case InflateDecline::repeat_without_previous:
    case InflateDecline::repeat_past_end:
      return {"invalid bit length repeat"};
    case InflateDecline::missing_end_of_block:
      return {"invalid code -- missing end-of-block"};
    case InflateDecline::literal_code_oversubscribed:
    case InflateDecline::literal_code_incomplete:
      return {"invalid literal/lengths set"};
    case InflateDecline::distance_code_oversubscribed:
    case InflateDecline::distance_code_incomplete:
      return {"invalid distances set"};
    case InflateDecline::unused_literal_codeword:
    case InflateDecline::invalid_length_symbol:
      return {"invalid literal/length code"};
    case InflateDecline::unused_distance_codeword:
    case InflateDecline::invalid_distance_symbol:
      return {"invalid distance code"};
    case InflateDecline::distance_too_far_back:
    case InflateDecline::distance_beyond_window:
      return {"invalid distance too far back"};
    case InflateDecline::bad_adler32:
      return {"incorrect data check"};
    default:
      return {};
  }
}

// A broken interface promise comes first, since the other results mean little after one. The rest
// depends on our final status, and an empty string means agreement.
std::string VerdictDifference(const OurInflate& ours, const ZlibInflate& zlib) {
  if (!ours.fault.empty()) return ours.fault;
  const std::string verdicts = std::string("ours ") + StatusName(ours.status) + " (" +
                               InflateDeclineName(ours.reason) + "), zlib " +
                               std::to_string(zlib.result) + " \"" + zlib.message + "\"";
  const bool zlib_took = zlib.result == Z_STREAM_END;
  // Z_BUF_ERROR is no damage to the stream: the call could make no progress with the input and
  // room it had.
  const bool zlib_waits = zlib.result == Z_OK || zlib.result == Z_BUF_ERROR;
  switch (ours.status) {
    case InflateStatus::stream_end:
      if (!zlib_took) return "ours took a stream zlib does not take: " + verdicts;
      if (ours.bytes != zlib.bytes) return "the bytes differ from zlib's";
      if (ours.consumed != zlib.consumed) {
        return "ours took " + std::to_string(ours.consumed) + " bytes of input, zlib " +
               std::to_string(zlib.consumed);
      }
      return "";
    case InflateStatus::declined: {
      // A prefix is enough, as zlib may have put out more before it met the same error.
      if (!IsPrefix(ours.bytes, zlib.bytes))
        return "the bytes before the decline differ from zlib's";
      // zlib's verdict is not asked here: in its default build it can accept a distance beyond the
      // declared window while the bytes are still in its output buffer.
      if (ours.reason == InflateDecline::distance_beyond_window) return "";
      if (ours.reason == InflateDecline::preset_dictionary) {
        // zlib reports Z_NEED_DICT only after the four bytes of the dictionary's identifier, so on
        // a stream cut before their end it is still waiting.
        return zlib.result == Z_NEED_DICT || zlib_waits ? "" : "FDICT: " + verdicts;
      }
      const std::vector<std::string> messages = ZlibMessagesFor(ours.reason);
      if (zlib.result == Z_DATA_ERROR &&
          std::find(messages.begin(), messages.end(), zlib.message) != messages.end()) {
        return "";
      }
      // zlib reads the lengths of an empty code-length code a bit each, and may run out.
      if (ours.reason == InflateDecline::code_length_code_incomplete && zlib_waits) return "";
      return "declined for another reason than zlib's: " + verdicts;
    }
    case InflateStatus::need_input:
      if (!zlib_waits) return "ours waits for input where zlib does not: " + verdicts;
      if (ours.bytes != zlib.bytes) return "the bytes so far differ from zlib's";
      return "";
    default:  // output_full at the output limit, or stopped
      if (zlib_took || zlib.result == Z_DATA_ERROR) {
        return "ours stopped short where zlib did not: " + verdicts;
      }
      // Either run may have stopped earlier than the other, so the shorter output has to be the
      // start of the longer.
      if (!IsPrefix(ours.bytes, zlib.bytes) && !IsPrefix(zlib.bytes, ours.bytes)) {
        return "the bytes differ from zlib's";
      }
      return "";
  }
}

}  // namespace kvt::test
