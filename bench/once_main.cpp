// One operation on one corpus file, a given number of times: the unit that a profiler
// or an instruction counter looks at, without the benchmark library's own loop.
//
//   kvtpng32_bench_once OPERATION KIND SIZE [COUNT]
//       OPERATION: read-module, read-ideal, query-module, query-ideal, write-module or
//       write-ideal; KIND and SIZE as in the benchmark (rgb8 1024).
//
// Everything but the operation (making the file, the block that the writes take) happens
// outside KvtBenchOperation, so that
//   valgrind --tool=callgrind --toggle-collect=KvtBenchOperation kvtpng32_bench_once ...
// counts the instructions of the operation alone.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "baselines.h"
#include "corpus.h"
#include "kvtpng32.h"
#include "test_files.h"

namespace {

using namespace kvt::bench;

struct Job {
  std::string operation;
  std::string path;
  std::string out_path;
  Kind kind;
  PixelArea area;
  HGLOBAL block;
  std::vector<uint8_t> palette;
};

}  // namespace

extern "C" __attribute__((noinline)) int KvtBenchOperation(Job* job) {
  const std::string& op = job->operation;
  if (op == "read-module") {
    HGLOBAL block = PNGReadGraphicFile(job->path.c_str());
    if (!block) return 1;
    GlobalFree(block);
    return 0;
  }
  if (op == "read-ideal") return IdealRead(job->path, job->area) ? 0 : 1;
  if (op == "query-module") {
    HGLOBAL block = PNGGetFileInformation(job->path.c_str());
    if (!block) return 1;
    GlobalFree(block);
    return 0;
  }
  if (op == "query-ideal") {
    QueriedHeader header{};
    return IdealQuery(job->path, header) ? 0 : 1;
  }
  if (op == "write-module") return PNGWriteGraphicFile(job->out_path.c_str(), job->block) ? 0 : 1;
  if (op == "write-ideal") return IdealWrite(job->out_path, job->area, job->palette.data()) ? 0 : 1;
  return 2;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: kvtpng32_bench_once OPERATION KIND SIZE [COUNT]\n");
    return 2;
  }
  Job job{};
  job.operation = argv[1];
  bool known = false;
  for (Kind kind : kAllKinds) {
    if (std::strcmp(KindName(kind), argv[2]) == 0) job.kind = kind, known = true;
  }
  if (!known) Fail(std::string("unknown kind ") + argv[2]);
  const auto size = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  const int count = argc > 4 ? std::atoi(argv[4]) : 1;
  if (size < 1 || size > 16384 || count < 1) Fail("SIZE must be 1 to 16384, COUNT at least 1");

  const std::string folder = MakeScratchFolder();
  job.path = folder + "/once.png";
  job.out_path = folder + "/once-out.png";
  kvt::test::WriteFile(job.path, EncodeWithLibpng(MakeImage(job.kind, size)));

  std::vector<uint8_t> pixels;
  if (job.operation.rfind("write", 0) == 0) {
    // The writes take the module's own block of the file, and the ideal its pixel area.
    job.block = PNGReadGraphicFile(job.path.c_str());
    if (!job.block) Fail("the module cannot read the corpus file");
    auto* bytes = static_cast<uint8_t*>(GlobalLock(job.block));
    BITMAPINFOHEADER header;
    std::memcpy(&header, bytes, sizeof header);
    job.palette.assign(768, 0);
    for (uint32_t i = 0; i < header.biClrUsed; ++i) {
      const uint8_t* quad = bytes + header.biSize + 4 * i;
      job.palette[3 * i] = quad[2], job.palette[3 * i + 1] = quad[1],
                      job.palette[3 * i + 2] = quad[0];
    }
    ShapePixelArea(job.area, job.kind, size, bytes + header.biSize + 4 * header.biClrUsed);
  } else {
    ShapePixelArea(job.area, job.kind, size, nullptr);
    pixels.assign(job.area.stride * size, 0);
    ShapePixelArea(job.area, job.kind, size, pixels.data());
  }

  int status = 0;
  for (int i = 0; i < count && status == 0; ++i) status = KvtBenchOperation(&job);
  if (job.block) {
    GlobalUnlock(job.block);
    GlobalFree(job.block);
  }
  std::remove(job.path.c_str());
  std::remove(job.out_path.c_str());
  if (!KeepsScratchFolder()) rmdir(folder.c_str());
  if (status != 0) std::fprintf(stderr, "kvtpng32 bench: %s failed\n", argv[1]);
  return status;
}
