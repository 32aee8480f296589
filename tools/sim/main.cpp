/*
 * Dispatches the trel-sim command line through one constant table that pairs each subcommand's
 * name with its argument summary and its function. The same table drives both the lookup and the
 * help text, so an entry added there becomes runnable and listed together. The chosen function's
 * return value becomes the exit status of the process.
 */
#include <cstdio>
#include <cstring>

#include "subcommands.hpp"

namespace {

// One line per subcommand; a new simulator adds its file and its line here.
constexpr trel::sim::Subcommand kSubcommands[] = {
    {"make-dcp", "<dir> [--files N] [--size BYTES | --sizes a,b,c] [--interop]",
     trel::sim::MakeDCP},
    {"asset-library", "<dir> --token TOKEN [--links URL] [--url-file FILE] [--listen IP]",
     trel::sim::AssetLibrary},
    {"manifest-api",
     "--dir D --manifest F --statuses F --url-file F [--devices F --reports F] "
     "[--ingest-manifest F --ingest-statuses F] [--listen IP]",
     trel::sim::ManifestAPI},
    {"download-links", "--files URL --token T [--fail id,id] --url-file F [--listen IP]",
     trel::sim::DownloadLinks},
    {"link-service",
     "<root> --files-url URL [--link ID] [--expired] [--corrupt-once P] [--forbid-once P] "
     "[--listen IP] [--url-file F]",
     trel::sim::LinkServiceMain},
    {"fleet-config", "--dir D --apps F --files DIR --requests F --url-file F [--listen IP]",
     trel::sim::FleetConfig},
    {"inventory", "--dir D --posts F --url-file F [--status N] [--listen IP]",
     trel::sim::Inventory},
    {"lumo4",
     "--host 127.0.1.x --dir D --url-file F [--port 80] [--state F] [--requests F] [--username U "
     "--password P] [--rate BYTES/S] [--ftp-port P]",
     trel::sim::Lumo4},
    {"gdc",
     "--address A [--command-port P] [--web-port P] [--cpl-dir D] [--record F] "
     "[--fault CMD:KIND] [--ready-file F]",
     trel::sim::GDC},
    {"upload-services",
     "--dir D --token T --client-id C --url-file F [--chunk-size N] [--chunk-delay-ms N] "
     "[--company ID,NUMBER,NAME]... [--listen IP]",
     trel::sim::UploadServicesMain},
    {"dolby", "--address IP [--port 80] [--username U --password P] [--state F] [--url-file F]",
     trel::sim::Dolby},
    {"ftp-share", "--share D --users F --url-file F [--listen IP]", trel::sim::FtpShare},
    {"files", "<dir> --cert-dir D --url-file F [--listen IP]", trel::sim::Files},
    {"legacy-lumo", "--address IP [--state F] [--url-file F]", trel::sim::LegacyLumo},
};

// Returns 2 so that main can end with it directly; the text goes to stderr, leaving stdout empty.
int usage() {
  std::fprintf(stderr, "usage: trel-sim <subcommand> [arguments]\n");
  for (const auto& s : kSubcommands) std::fprintf(stderr, "  %s %s\n", s.name, s.usage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before the loop, which reads argv[1] without checking it.
  if (argc < 2) return usage();
  for (const auto& s : kSubcommands) {
    // Names must match exactly, including case, and the first match wins. The arguments exclude
    // the program and subcommand names: "trel-sim files d --cert-dir c" has argc 5 and passes
    // {"d", "--cert-dir", "c"}. With argc 2 both pointers are equal and the list is empty.
    if (std::strcmp(argv[1], s.name) == 0) return s.run(trel::sim::Args(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "trel-sim: unknown subcommand %s\n", argv[1]);
  return usage();
}
