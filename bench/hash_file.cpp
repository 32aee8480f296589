// Hashes one file with HashFile and prints the hash, the seconds it took and the throughput; the
// peer comparison lives in hash_bench.sh.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "helpers/hash.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: trel-hash-bench FILE\n");
    return 2;
  }
  struct stat st {};
  if (::stat(argv[1], &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  auto hash = trel::helpers::HashFile(argv[1]);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!hash) {
    std::fprintf(stderr, "%s\n", hash.error().What().c_str());
    return 1;
  }
  std::printf("%s %.3f s %.0f MB/s\n", hash->c_str(), secs,
              static_cast<double>(st.st_size) / secs / 1e6);
  return 0;
}
