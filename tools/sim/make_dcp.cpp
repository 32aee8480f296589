/*
 * Builds a sample DCP with one CPL and a list of tracks, then prints its folder. The arguments are
 * first reduced to a Plan with one size per track, so the building loop need not know which size
 * options were used. Bad arguments return 2 and a failed write returns 1.
 */
#include <charconv>
#include <cstdio>
#include <optional>

#include "subcommands.hpp"
#include "testkit/dcp_builder.hpp"

namespace trel::sim {
namespace {

// The whole text must be a number: "12k" stops early at the k, and empty, negative or overflowing
// text is refused too.
std::optional<int64_t> parseCount(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

std::optional<std::vector<int64_t>> parseSizes(const std::string& list) {
  std::vector<int64_t> sizes;
  size_t start = 0;
  // The <= lets an empty last piece through to parseCount, which rejects it: for "5," start
  // becomes 2, equal to the size. For "5,7" start ends at 4 and the loop stops.
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    auto v = parseCount(list.substr(start, comma - start));
    if (!v) return std::nullopt;
    sizes.push_back(*v);
    start = comma + 1;
  }
  return sizes;
}

struct Plan {
  std::string dir;
  std::vector<int64_t> sizes;
  testkit::Flavour flavour = testkit::Flavour::kSMPTE;
};

std::optional<Plan> parse(const Args& args) {
  Plan plan;
  int64_t files = 3, size = 1 << 20;
  std::optional<std::vector<int64_t>> sizes;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    bool hasValue = i + 1 < args.size();
    if (a == "--interop") {
      plan.flavour = testkit::Flavour::kInterop;
    } else if (a == "--files" && hasValue) {
      auto v = parseCount(args[++i]);
      if (!v) return std::nullopt;
      files = *v;
    } else if (a == "--size" && hasValue) {
      auto v = parseCount(args[++i]);
      if (!v) return std::nullopt;
      size = *v;
    } else if (a == "--sizes" && hasValue) {
      sizes = parseSizes(args[++i]);
      if (!sizes) return std::nullopt;
    } else if (plan.dir.empty() && !a.starts_with("--")) {
      plan.dir = a;
    } else {
      return std::nullopt;
    }
  }
  if (plan.dir.empty()) return std::nullopt;
  // --sizes wins over --files and --size wherever it stands. Otherwise --files 2 --size 10 becomes
  // {10, 10}.
  plan.sizes = sizes ? *sizes : std::vector<int64_t>(static_cast<size_t>(files), size);
  return plan;
}

}  // namespace

int MakeDCP(const Args& args) {
  auto plan = parse(args);
  if (!plan) {
    std::fprintf(
        stderr,
        "usage: trel-sim make-dcp <dir> [--files N] [--size BYTES | --sizes a,b,c] [--interop]\n");
    return 2;
  }
  testkit::DCPBuilder builder(plan->dir, plan->flavour);
  builder.AddCPL("Sample Feature");
  for (size_t i = 0; i < plan->sizes.size(); i++) {
    // Names and seeds count from 1, so each track has its own seed and the same arguments give the
    // same ones again.
    builder.AddTrack(
        {.path = "track_" + std::to_string(i + 1) + ".mxf", .size = plan->sizes[i], .seed = i + 1});
  }
  if (auto st = builder.Write(); !st) {
    std::fprintf(stderr, "trel-sim make-dcp: %s\n", st.error().What().c_str());
    return 1;
  }
  // Printed only after a successful write, so a script can take stdout as the finished folder.
  std::printf("%s\n", plan->dir.c_str());
  return 0;
}

}  // namespace trel::sim
