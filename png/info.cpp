// PNGGetFileInformation: the header-only block of a PNG file, from its header chunks.
#include "kvtpng32.h"
#include "module.h"
#include "png_read_shared.h"

namespace kvt {
namespace {

struct InfoState {
  const char* path;
  HGLOBAL block;  // made last, once nothing can fail
  PngHeader header;
};

FILE* OpenInfo(void* state) {
  return OpenPngFile(static_cast<InfoState*>(state)->path);
}

Outcome QueryInfo(PngContext* context, void* opaque) {
  auto* state = static_cast<InfoState*>(opaque);
  const Outcome outcome = ReadPngHeader(context, &state->header);
  if (outcome != NoError) return outcome;
  state->block = CreatePngDibHeader(state->header);
  return state->block ? NoError : MemoryError;
}

}  // namespace
}  // namespace kvt

extern "C" HGLOBAL WINAPI PNGGetFileInformation(const char* file_name) {
  kvt::PngOperation operation{};
  operation.pass = kvt::PngPass::read;
  operation.open_failure = kvt::OpenError;
  // The query does not tell a damaged file from exhausted memory.
  operation.recovery_outcome = kvt::MemoryError;
  operation.open = kvt::OpenInfo;
  operation.body = kvt::QueryInfo;
  kvt::InfoState state{};
  state.path = file_name;
  kvt::RunPngOperation(operation, &state);
  return state.block;
}
