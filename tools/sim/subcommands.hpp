// The subcommands of trel-sim. Each takes the arguments after its name and returns the exit status.
// Every server listens on 127.0.0.1 unless --listen (or a device's --host/--address) names
// another address, and writes where it listens to its url file (link-service also prints it).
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
// manifest-api --dir D --manifest F --statuses F --url-file F [--devices F --reports F]
// [--ingest-manifest F --ingest-statuses F]: the CA, the manifest-status API and, with each pair
// of files, the scanner's device list and report, and the ingest manifest and ingest status.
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
// dolby --address IP [--port 80] [--username U --password P] [--state FILE] [--url-file F]: a fake
// Dolby server (SOAP services, index page, log download) answering from the JSON state file.
int Dolby(const Args& args);

// lumo4 --host H --dir D --url-file F [--port P] [--state F] [--requests F] [--username U
// --password P] [--rate BYTES/S] [--ftp-port P]: a fake Lumo4 playback server
// (testkit::FakeLumo4).
int Lumo4(const Args& args);
// gdc --address A [--command-port P] [--web-port P] [--cpl-dir D] [--record F]
// [--fault CMD:KIND] [--ready-file F]: a fake GDC server (index page on port 80, commands on
// 49153) until SIGTERM or SIGINT; the ready file gets "address:port" once it listens.
int GDC(const Args& args);
// upload-services --dir D --token T --client-id C --url-file F [--chunk-size N]
// [--chunk-delay-ms N] [--company ID,NUMBER,NAME]...: the validator, Pellum, store and Tessary.
int UploadServicesMain(const Args& args);

// ftp-share --share D --users F --url-file F [--listen IP]: the folder D shared read-only over
// FTP to the user and password of the site's users file F, its address written to the url file.
int FtpShare(const Args& args);

// files <dir> --cert-dir D --url-file F [--listen IP]: <dir> over HTTPS with byte ranges, its
// certificate from a test CA in D; F gets {"url", "trustFile"}.
int Files(const Args& args);

// legacy-lumo --address IP [--state FILE] [--url-file F]: a fake legacy Lumo server (index page,
// WSDL documents, setup, Marlo and catalogue on port 80; status, log, asset and playback services
// on port 8080) answering from the JSON state file.
int LegacyLumo(const Args& args);

}  // namespace trel::sim
