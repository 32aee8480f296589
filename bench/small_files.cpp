// Many small files: a link of 2,000 assets of 1 KiB (by default) from one local nginx over HTTPS,
// fetched by `trel download -p 8`, by `trel tl_operator` and by `aria2c -j16 -i list` in the same
// run, each several times into a fresh folder of the destination file system (tmpfs or a disk:
// pass the folder). trel's times include hashing and recording every file; aria2c only fetches.
// Prints every run and the ratios of the medians.
//
//   trel-small-files-bench <trel> <trel-sim> [dest-root=temp dir] [files=2000] [bytes=1024]
//                          [runs=3]
//
// TREL_BENCH_VS=<another trel> measures that one too, in the same rounds (before and after a
// change). Needs TREL_SOURCE_DIR (for the nginx configuration template), nginx and aria2c.
// TREL_BENCH_WRAP, when set, is put before each trel command line (words split at blanks), for a
// profiler:
//   TREL_BENCH_WRAP="perf record -g -o trel.perf --"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "helpers/json_request.hpp"
#include "link_services.hpp"
#include "measure_util.hpp"
#include "testkit/temp_dir.hpp"

namespace {

using namespace trel;

// Runs argv in a child, its output thrown away, and measures it as the kernel accounts it.
bench::Run measure(const std::vector<std::string>& argv) {
  std::fflush(stdout);
  return bench::Measure([&] {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::freopen("/dev/null", "w", stderr);
    ::freopen("/dev/null", "w", stdout);
    ::execvp(args[0], args.data());
    return 127;
  });
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A fresh, empty folder below `root` for one run.
std::string freshFolder(const std::string& root, const std::string& name) {
  std::string dir = root + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

// A benchmark run by hand: an exception that ends it is reported by terminate, which is enough.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: trel-small-files-bench <trel> <trel-sim> [dest-root] [files] [bytes] "
                 "[runs]\n");
    return 2;
  }
  const std::string trelBin = argv[1], simBin = argv[2];
  testkit::TempDir dir;
  const std::string destRoot = argc > 3 ? argv[3] : dir.Path("dest");
  const int files = argc > 4 ? std::atoi(argv[4]) : 2000;
  const int bytes = argc > 5 ? std::atoi(argv[5]) : 1024;
  const int runs = argc > 6 ? std::atoi(argv[6]) : 3;
  ::chmod(dir.Root().c_str(), 0755);
  for (const char* d : {"www", "www/pkg", "nginx"}) ::mkdir(dir.Path(d).c_str(), 0755);
  std::filesystem::create_directories(destRoot);

  std::string content(static_cast<size_t>(bytes), '\0');
  for (int i = 0; i < files; i++) {
    for (size_t k = 0; k < content.size(); k++)
      content[k] = static_cast<char>((static_cast<size_t>(i) * 31 + k) % 251);
    std::ofstream(dir.Path("www/pkg/f" + std::to_string(i) + ".bin"), std::ios::binary) << content;
  }

  const auto services = bench::LinkServices::Start(dir, simBin);
  if (!services) return 2;
  const std::string& simURL = services->URL();

  std::ofstream list(dir.Path("aria2c.list"));
  for (int i = 0; i < files; i++) list << services->FilesURL() << "/pkg/f" << i << ".bin\n";
  list.close();

  // TREL_BENCH_VS names a second trel, measured in the same rounds right after the first.
  std::vector<std::string> trels = {trelBin};
  if (const char* other = std::getenv("TREL_BENCH_VS")) trels.emplace_back(other);
  std::printf("%d files of %d bytes over HTTPS from nginx into %s, %d runs\n", files, bytes,
              destRoot.c_str(), runs);
  std::vector<std::vector<double>> download(trels.size()), op(trels.size());
  std::vector<double> aria;
  bool ok = true;
  for (int run = 0; run < runs; run++) {
    std::printf("run %d\n", run + 1);
    for (size_t t = 0; t < trels.size(); t++) {
      bench::Run d =
          measure(bench::Wrapped({trels[t], "download", "-l", "bench", "-d",
                                  freshFolder(destRoot, "download"), "-u", simURL, "-p", "8"}));
      auto usage = helpers::MakeRequest<nlohmann::json>(base::Context::Background(), "POST",
                                                        simURL + "/links/bench/usage", {});
      if (!usage) return 2;
      bench::Run o = measure(
          bench::Wrapped({trels[t], "tl_operator", "-d", freshFolder(destRoot, "operator"), "-w",
                          "bench", "-u", (*usage)["usageId"].get<std::string>(), "-a", simURL}));
      std::printf("trel %zu: %s\n", t + 1, trels[t].c_str());
      bench::Print("download", d, int64_t{files} * bytes);
      bench::Print("tl_op", o, int64_t{files} * bytes);
      ok = ok && d.status == 0 && o.status == 0;
      download[t].push_back(d.wall);
      op[t].push_back(o.wall);
    }
    bench::Run a =
        measure({"aria2c", "-j16", "--ca-certificate=" + services->CAFile(),
                 "--dir=" + freshFolder(destRoot, "aria2c"), "--allow-overwrite=true",
                 "--auto-file-renaming=false", "--quiet=true", "-i", dir.Path("aria2c.list")});
    bench::Print("aria2c", a, int64_t{files} * bytes);
    ok = ok && a.status == 0;
    aria.push_back(a.wall);
  }
  std::filesystem::remove_all(destRoot + "/download");
  std::filesystem::remove_all(destRoot + "/operator");
  std::filesystem::remove_all(destRoot + "/aria2c");
  const double a = median(aria);
  for (size_t t = 0; t < trels.size(); t++) {
    std::printf("trel %zu median wall: download %.2f s, tl_operator %.2f s, aria2c %.2f s\n", t + 1,
                median(download[t]), median(op[t]), a);
    std::printf("trel %zu ratio to aria2c: download %.2f, tl_operator %.2f (aim <= 1.0)\n", t + 1,
                median(download[t]) / a, median(op[t]) / a);
  }
  std::printf("%s\n", bench::LoadAverage().c_str());
  return ok && median(download[0]) <= a && median(op[0]) <= a ? 0 : 1;
}
