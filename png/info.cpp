// PNGGetFileInformation: the header-only block of a PNG file, from its header chunks.
#include "frame.h"
#include "header_read.h"
#include "kvtpng32.h"

namespace kvt {
namespace {

struct QueryState {
  const char* path;
  PngFile file;
  HGLOBAL block;  // made last, once nothing can fail
  PngHeader header;
};

Outcome PrepareQuery(void* state) {
  auto* info = static_cast<QueryState*>(state);
  return OpenPngFile(info->path, &info->file);
}

Outcome QueryBody(PngContext* context, void* opaque) {
  auto* state = static_cast<QueryState*>(opaque);
  const Outcome outcome = ReadPngHeader(context, &state->file, &state->header);
  if (outcome != NoError) return outcome;
  state->block = CreatePngDibHeader(state->header);
  return state->block ? NoError : MemoryError;
}

Outcome FinishQuery(void* state, Outcome outcome) {
  ClosePngFile(&static_cast<QueryState*>(state)->file);
  return outcome;
}

constexpr PngOperation kQuery{
    .pass = PngPass::read,
    // The query does not tell a damaged file from exhausted memory.
    .recovery_outcome = MemoryError,
    .prepare = PrepareQuery,
    .body = QueryBody,
    .finish = FinishQuery,
};

}  // namespace
}  // namespace kvt

extern "C" HGLOBAL WINAPI PNGGetFileInformation(const char* file_name) {
  kvt::QueryState state{};
  state.path = file_name;
  kvt::RunPngOperation(kvt::kQuery, &state);
  return state.block;
}
