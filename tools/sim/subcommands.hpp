// The subcommands of trel-sim. Each takes the arguments after its name and returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace trel::sim {

using Args = std::vector<std::string>;

struct Subcommand {
  const char* name;
  const char* usage;  // arguments, shown by the help text
  int (*run)(const Args& args);
};

// make-dcp <dir> [--files N] [--size BYTES | --sizes a,b,c] [--interop]: writes a sample package.
int MakeDCP(const Args& args);
// asset-library <dir> --token TOKEN [--links URL] [--url-file FILE]: serves the asset library's
// download-url records for the files of <dir> (named by asset id) until SIGTERM or SIGINT; the
// url file gets the library's URL once it listens.
int AssetLibrary(const Args& args);
// manifest-api --dir D --manifest F --statuses F --url-file F: the CA and the manifest-status API.
int ManifestAPI(const Args& args);
// download-links --files URL --token T [--fail id,id] --url-file F: the download-link service.
int DownloadLinks(const Args& args);

// link-service <root> --files-url URL [--link ID] [--expired] [--corrupt-once PKG/PATH]
// [--forbid-once PKG/PATH]: a TrelLink service over the packages below <root>.
int LinkServiceMain(const Args& args);

// fleet-config --dir D --apps F --files DIR --requests F --url-file F: the CA and the fleet
// configuration service (mutual TLS), with the files of DIR at pre-signed URLs.
int FleetConfig(const Args& args);
// inventory --dir D --posts F --url-file F [--status N]: the inventory service, recording every
// posted document, and the CA.
int Inventory(const Args& args);

}  // namespace trel::sim
