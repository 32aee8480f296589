/*
 * Plays a cinema server for tests: it accepts TCP connections, reads length-framed XML commands
 * and answers them from a script or from a small built-in server. One thread accepts, each
 * connection gets its own, and an ingest accepted by the built-in server runs in a further one
 * that fetches a CPL over FTP into the library. A frame passes through serveOne, parse, record,
 * respond and answer, the last of which can spoil the reply on purpose. The mutex `mu` guards
 * scripts, library, jobs and counters, and an eventfd wakes the waiting threads when the server is
 * destroyed.
 */
#include "testkit/fake_gdc_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/eintr.hpp"
#include "base/encoding.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "helpers/url.hpp"
#include "testkit/ftp_client.hpp"
#include "testkit/test_certificates.hpp"

namespace trel::testkit {

namespace {

// The request and response keys differ in a single byte. serveOne compares all sixteen, so a
// response frame sent back as a request is refused.
constexpr uint8_t kRequestKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                     0x0F, 0x15, 0x01, 0x10, 0x00, 0x00, 0x00, 0x00};
constexpr uint8_t kResponseKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                      0x0F, 0x15, 0x01, 0x11, 0x00, 0x00, 0x00, 0x00};
// Sixteen key bytes, the 0x83 marker and three length bytes: 16 + 1 + 3 = 20.
constexpr size_t kHeaderSize = 20;
// 64 MiB, or 67,108,864 bytes. A fetched file is held in memory whole, so a larger one fails its
// job.
constexpr int64_t kMaxFetch = 64 << 20;

constexpr const char* kIndexPage =
    "<!DOCTYPE html>\n<html><head><title>GDC Server WebUI</title></head>"
    "<body><h1>GDC Server</h1></body></html>\n";

// `length` is passed apart from `document` so that a caller can announce a size that does not
// match the body. `wrongKeyByte` picks one key byte, 0 to 15, to spoil; any other value leaves the
// key intact.
std::string frameOf(const uint8_t (&key)[16], uint32_t length, std::string_view document,
                    int wrongKeyByte = -1) {
  std::string out(reinterpret_cast<const char*>(key), 16);
  // Inverting all the bits guarantees a byte that differs from the right one, whatever its value.
  if (wrongKeyByte >= 0 && wrongKeyByte < 16)
    out[wrongKeyByte] = static_cast<char>(~out[wrongKeyByte]);
  // 0x83 says that three length bytes follow, highest first. A length of 70000 (0x011170) goes out
  // as 01 11 70. Three bytes hold at most 16,777,215, so the document must stay below 16 MiB.
  out += static_cast<char>(0x83);
  out += static_cast<char>((length >> 16) & 0xFF);
  out += static_cast<char>((length >> 8) & 0xFF);
  out += static_cast<char>(length & 0xFF);
  out.append(document);
  return out;
}

// "urn:uuid:ABC..." and "abc..." name the same composition.
std::string normalId(std::string id) {
  if (id.rfind("urn:uuid:", 0) == 0) id.erase(0, 9);
  return base::ToLower(id);
}

// The generator is shared by all the fakes in the process, whose own locks do not exclude each
// other, hence the separate mutex.
std::string randomUuid() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  // Sets the version digit to 4, the first digit of the third group. The next line sets the top
  // two bits of `lo` to binary 10, the variant, so the fourth group starts with 8, 9, a or b.
  const uint64_t hi = (gen() & ~0xF000ull) | 0x4000ull;
  const uint64_t lo = (gen() & ~(3ull << 62)) | (2ull << 62);
  char buf[40];
  // `hi` fills the first three groups (32, 16 and 16 bits) and `lo` the last two (16 and 48). The
  // text takes 36 characters and a terminator, which fits the 40 bytes.
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(hi >> 32),
                static_cast<unsigned long long>((hi >> 16) & 0xFFFF),
                static_cast<unsigned long long>(hi & 0xFFFF),
                static_cast<unsigned long long>(lo >> 48),
                static_cast<unsigned long long>(lo & 0xFFFFFFFFFFFFull));
  return buf;
}

// An answer built as a DOM, so every value is escaped by the XML writer.
GDCAnswer okAnswer(const std::function<void(pugi::xml_node)>& fill) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("response");
  // Both attributes are set before `fill` runs, so `fill` may overwrite them; Error turns the
  // status into ERROR that way.
  root.append_attribute("version") = "2.2";
  root.append_attribute("status") = "OK";
  fill(root);
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // The declaration is written by hand above, so pugixml is told to leave out its own.
  doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration);
  return {out.str()};
}

void addText(pugi::xml_node parent, const char* name, const std::string& value) {
  parent.append_child(name).text() = value.c_str();
}

// Two chains as a server has them: a leaf and its root, signed with SHA-256, and the same
// signed with SHA-1.
std::vector<std::pair<std::string, std::string>> defaultChains() {
  std::vector<std::pair<std::string, std::string>> chains;
  for (const auto& [algorithm, digest] :
       {std::pair{"sha256", EVP_sha256()}, std::pair{"sha1", EVP_sha1()}}) {
    // The certificate fields hold plain pointers to these keys, so the keys must outlive both
    // IssueTestCertificate calls.
    base::PkeyPtr rootKey = GenerateTestKey(KeyKind::kP256),
                  leafKey = GenerateTestKey(KeyKind::kP256);
    CertificateFields rootFields;
    rootFields.commonNames = {std::string("GDC fake root ") + algorithm};
    rootFields.subjectKey = rootKey.get();
    rootFields.digest = digest;
    rootFields.isCa = true;
    // No issuer certificate is passed, only the root's own key, which makes the root self-signed.
    // The leaf below is signed with the same key and names the root as its issuer.
    base::X509Ptr root = IssueTestCertificate(rootFields, rootKey.get());
    CertificateFields leafFields;
    leafFields.commonNames = {std::string("GDC fake media block ") + algorithm};
    leafFields.subjectKey = leafKey.get();
    leafFields.digest = digest;
    leafFields.serial = 2;
    base::X509Ptr leaf = IssueTestCertificate(leafFields, rootKey.get(), root.get());
    // The leaf comes first in the PEM text, then its root.
    chains.emplace_back(algorithm, CertificatePem(leaf.get()) + CertificatePem(root.get()));
  }
  return chains;
}

// Keeps an ingest away from real hosts: fetch ends a job as Exception when its source names a host
// this refuses.
bool isLoopback(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

}  // namespace

// `body` is pasted in as it is, so it must already be well-formed, escaped XML. okAnswer is the
// way to send arbitrary text.
GDCAnswer GDCAnswer::OK(const std::string& body) {
  return {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response version=\"2.2\" status=\"OK\">" +
          body + "</response>\n"};
}

GDCAnswer GDCAnswer::Error(const std::string& message) {
  return okAnswer([&](pugi::xml_node root) {
    root.attribute("status") = "ERROR";
    addText(root, "error", message);
  });
}

// The first element of that name wins. A missing element and an empty one both give "", which the
// built-in server treats alike.
std::string GDCCommand::Value(std::string_view element) const {
  for (const GDCElement& e : elements) {
    if (e.name == element) return e.value;
  }
  return "";
}

struct FakeGDCServer::Impl {
  FakeGDCOptions options;
  base::UniqueFd listenFd;
  base::UniqueFd stopFd;  // readable once the server stops
  // Set before `stopFd` is written, so a thread woken by the descriptor already sees it. Code that
  // is not waiting, such as a running fetch, checks it directly.
  std::atomic<bool> stopping{false};
  std::thread acceptThread;
  httplib::Server web;
  std::thread webThread;

  mutable std::mutex mu;
  // Connections and ingest fetches; a finished one is joined when the next starts, so a
  // long-running simulator does not keep the threads of every client that ever connected.
  struct Task {
    std::thread thread;
    // Shared with the thread, which sets it as its last act. A join on a task marked done
    // therefore returns almost at once.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks;
  std::map<std::string, std::vector<GDCAnswer>> scripts;
  std::map<std::string, GDCFault> faults;
  std::map<std::string, std::string> library;  // normalised id -> CPL document
  std::vector<std::pair<std::string, std::string>> chains;
  std::vector<GDCCommand> commands;
  std::vector<GDCIngest> ingests;
  int broken = 0;
  int64_t bytes = 0;
  int connections = 0;

  // Starts `fn` on a thread of its own and clears away finished ones. It takes `mu`, so it must
  // not be called with the lock held.
  void spawn(std::function<void()> fn) {
    std::vector<Task> finished;
    {
      std::lock_guard lock(mu);
      // Puts running tasks first and finished ones last, so the tail can be moved out and erased
      // in one go. A connection that starts an ingest is itself still running here, so it never
      // ends up joining its own thread.
      auto split =
          std::partition(tasks.begin(), tasks.end(), [](const Task& t) { return !*t.done; });
      std::move(split, tasks.end(), std::back_inserter(finished));
      tasks.erase(split, tasks.end());
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks.push_back({std::thread([fn = std::move(fn), done] {
                         fn();
                         *done = true;
                       }),
                       done});
    }
    // Joined after the lock is released, so that other threads needing `mu` are not held up.
    for (Task& t : finished) t.thread.join();
  }

  // Waits for `events` on `fd` or the stop; false when stopping.
  bool wait(int fd, short events, int timeoutMs = -1) {
    pollfd fds[2] = {{fd, events, 0}, {stopFd.get(), POLLIN, 0}};
    const int n = base::RetryInterrupted([&] { return ::poll(fds, 2, timeoutMs); });
    // A timeout also gives true, and so does an error or hang-up on `fd`, which the caller's next
    // recv or send then reports.
    return n >= 0 && fds[1].revents == 0 && !stopping;
  }

  // Reads exactly `n` bytes into `out`; false at the end of the stream or the stop.
  bool readExact(int fd, size_t n, std::string& out) {
    // On failure `out` keeps the bytes that did arrive. serveOne uses this to tell a quiet close
    // from a header cut short.
    out.clear();
    char buf[64 << 10];
    while (out.size() < n) {
      if (!wait(fd, POLLIN)) return false;
      // Never asks for more than this frame still needs, so the start of a following frame stays
      // in the socket for the next call.
      const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) return false;
      out.append(buf, static_cast<size_t>(r));
      std::lock_guard lock(mu);
      // Counted per read, so bytes of frames that never become whole are included.
      bytes += r;
    }
    return true;
  }

  void sendAll(int fd, std::string_view data) {
    while (!data.empty() && wait(fd, POLLOUT)) {
      // MSG_DONTWAIT sends a full socket buffer back to wait, where the stop can interrupt it,
      // instead of blocking in send. MSG_NOSIGNAL turns a closed peer into an error rather than a
      // SIGPIPE that would end the test process.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

  void acceptLoop() {
    while (wait(listenFd.get(), POLLIN)) {
      const int fd = ::accept4(listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu);
        connections++;
      }
      // The descriptor travels as a plain int, and `serve` takes ownership of it as its first
      // step.
      spawn([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    base::UniqueFd owned(fd);
    while (serveOne(fd)) {
    }
    ::shutdown(fd, SHUT_RDWR);
  }

  // Reads one frame and answers it; false when the connection is done.
  bool serveOne(int fd) {
    std::string header, document;
    if (!readExact(fd, kHeaderSize, header)) {
      // A header cut short is a frame that did not arrive whole; a quiet end is none.
      if (!header.empty() && !stopping) {
        std::lock_guard lock(mu);
        broken++;
      }
      return false;
    }
    const auto* h = reinterpret_cast<const uint8_t*>(header.data());
    // The reverse of frameOf: bytes 01 11 70 give 65536 + 4352 + 112 = 70000.
    const uint32_t length = (uint32_t{h[17]} << 16) | (uint32_t{h[18]} << 8) | h[19];
    std::optional<GDCCommand> cmd;
    if (std::equal(h, h + 16, kRequestKey) && h[16] == 0x83) {
      // A body cut short by the client falls through: its size then differs from `length`, `cmd`
      // stays empty and the frame counts as broken. One cut short by the stop is not counted.
      if (!readExact(fd, length, document) && stopping) return false;
      if (document.size() == length) cmd = parse(header, document);
    }
    // After a bad frame there is no telling where the next one starts, so the connection is closed
    // without an answer.
    if (!cmd) {
      std::lock_guard lock(mu);
      broken++;
      return false;
    }
    // Recorded before answering, so a test that has received the answer also finds the command in
    // Commands().
    record(*cmd);
    return answer(fd, respond(*cmd));
  }

  static std::optional<GDCCommand> parse(const std::string& header, const std::string& document) {
    // One document, whole: it starts with the declaration and ends with its root element.
    std::string_view doc = document;
    while (!doc.empty() && std::isspace(static_cast<unsigned char>(doc.back())))
      doc.remove_suffix(1);
    if (!doc.starts_with("<?xml") || !doc.ends_with("</command>")) return std::nullopt;
    pugi::xml_document parsed;
    if (!parsed.load_buffer(document.data(), document.size())) return std::nullopt;
    pugi::xml_node root = parsed.document_element();
    if (base::LocalName(root.name()) != "command" || !root.attribute("cmd")) return std::nullopt;
    // The raw header and document are kept next to the parsed form. `params` receives every
    // attribute of the root, `cmd` included.
    GDCCommand cmd{header, document, root.attribute("cmd").value(), {}, {}};
    for (const pugi::xml_attribute& a : root.attributes()) cmd.params[a.name()] = a.value();
    for (const pugi::xml_node& c : root.children()) {
      // Skips comments and stray text between the elements. Only direct children are collected;
      // anything nested deeper is left to the raw document.
      if (c.type() != pugi::node_element) continue;
      GDCElement e{std::string(base::LocalName(c.name())), c.text().get(), {}};
      for (const pugi::xml_attribute& a : c.attributes()) e.attrs[a.name()] = a.value();
      cmd.elements.push_back(std::move(e));
    }
    return cmd;
  }

  void record(const GDCCommand& cmd) {
    std::lock_guard lock(mu);
    commands.push_back(cmd);
    if (options.recordFile.empty()) return;
    nlohmann::ordered_json line = {{"cmd", cmd.name}, {"params", cmd.params}};
    line["elements"] = nlohmann::json::array();
    for (const GDCElement& e : cmd.elements) {
      line["elements"].push_back({{"name", e.name}, {"value", e.value}, {"attrs", e.attrs}});
    }
    // Opened for appending on each command and closed again at the end of the statement, so each
    // line is written out before the answer goes. The lock keeps the lines of parallel connections
    // apart.
    std::ofstream(options.recordFile, std::ios::app) << line.dump() << "\n";
  }

  // A script takes precedence over the built-in server, and a fault set by Misbehave applies to
  // either, unless the scripted answer carries a fault of its own.
  GDCAnswer respond(const GDCCommand& cmd) {
    GDCAnswer out;
    bool scripted = false;
    {
      std::lock_guard lock(mu);
      auto it = scripts.find(cmd.name);
      scripted = it != scripts.end() && !it->second.empty();
      if (scripted) {
        out = it->second.front();
        // The last answer stays and repeats: a script of A, B answers A, B, B and so on. A script
        // set to an empty list falls back to the built-in server.
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      } else {
        out = builtIn(cmd);
      }
      auto fault = faults.find(cmd.name);
      if (out.fault == GDCFault::kNone && fault != faults.end()) out.fault = fault->second;
    }
    // A job of the built-in server fetches its CPL in a task of its own.
    if (!scripted && cmd.name == "INGEST_CONTENT" && out.fault == GDCFault::kNone) {
      startIngest(cmd, out);
    }
    return out;
  }

  // Sends `a` as its fault says; false when the connection is to be closed.
  bool answer(int fd, const GDCAnswer& a) {
    if (a.delay.count() > 0) {
      // Waits on the stop descriptor itself, so the delay runs its full time unless the server is
      // stopped.
      wait(stopFd.get(), POLLIN, static_cast<int>(a.delay.count()));
      if (stopping) return false;
    }
    const auto size = static_cast<uint32_t>(a.document.size());
    switch (a.fault) {
      case GDCFault::kNone:
        sendAll(fd, frameOf(kResponseKey, size, a.document, a.wrongKeyByte));
        return true;
      case GDCFault::kWrongKey:
        // A well-formed frame under the request key, so only a client that checks the key notices.
        sendAll(fd, frameOf(kRequestKey, size, a.document));
        return true;
      case GDCFault::kShortHeader:
        // Seven of the twenty header bytes, then the connection closes.
        sendAll(fd, frameOf(kResponseKey, size, a.document).substr(0, 7));
        return false;
      case GDCFault::kTruncatedXML: {
        // The length matches the half that is sent, so the frame is whole and only the XML breaks
        // off.
        const std::string_view half = std::string_view(a.document).substr(0, a.document.size() / 2);
        sendAll(fd, frameOf(kResponseKey, static_cast<uint32_t>(half.size()), half));
        return true;
      }
      case GDCFault::kLengthPastBody:
        // Promises 100 bytes more than it sends and then closes, so the client meets the end of
        // the stream in mid-body.
        sendAll(fd, frameOf(kResponseKey, size + 100, a.document));
        return false;
      case GDCFault::kSilence:
        // The connection stays open without an answer, which leaves the client to its own timeout.
        return true;
    }
    return true;
  }

  // The built-in server; called with `mu` held.
  GDCAnswer builtIn(const GDCCommand& cmd) {
    const std::string& name = cmd.name;
    if (name == "GET_SERVER_INFO") {
      return okAnswer([](pugi::xml_node r) {
        pugi::xml_node model = r.append_child("model");
        model.append_attribute("system") = "SX-3000";
        model.text() = "Integrated Media Block";
        addText(r, "serial", "A12-000123");
        pugi::xml_node version = r.append_child("version");
        version.append_attribute("os") = "Linux 4.19";
        version.append_attribute("software") = "10.2.1";
        version.append_attribute("firmware") = "3.4.0";
        addText(r, "server_time", "2026-01-15T10:00:00");
      });
    }
    if (name == "GET_CPL_LIST") {
      return okAnswer([this](pugi::xml_node r) {
        // The library is a map, so the list comes in order of the normalised id, not of ingest.
        for (const auto& [id, doc] : library) {
          pugi::xml_node e = r.append_child("cpl_uuid");
          e.append_attribute("ingest_datetime") = "2026-01-15T09:00:00";
          e.text() = ("urn:uuid:" + id).c_str();
        }
      });
    }
    if (name == "GET_CPL") {
      auto it = library.find(normalId(cmd.Value("cpl_uuid")));
      if (it == library.end()) return GDCAnswer::Error("cpl not found: " + cmd.Value("cpl_uuid"));
      return okAnswer([&](pugi::xml_node r) { addText(r, "response_text", it->second); });
    }
    if (name == "INGEST_CONTENT") {
      if (cmd.Value("source").empty() || cmd.Value("path").empty() ||
          cmd.Value("asset_uuid").empty()) {
        return GDCAnswer::Error("source, path and asset_uuid are required");
      }
      const std::string id = randomUuid();
      // The job is listed as Queued before the client learns its id, so a status request right
      // after the answer finds it.
      ingests.push_back({id, cmd.Value("source"), cmd.Value("path"), cmd.Value("asset_uuid"),
                         "Queued", 0, 0, ""});
      return okAnswer([&](pugi::xml_node r) { addText(r, "ingest_uuid", id); });
    }
    if (name == "GET_INGEST_STATUS" || name == "CANCEL_INGEST") {
      // `job` points into `ingests` and is used while the answer is built, which is sound because
      // `mu` is held throughout.
      auto job = std::find_if(ingests.begin(), ingests.end(),
                              [&](const GDCIngest& j) { return j.id == cmd.Value("ingest_uuid"); });
      if (job == ingests.end())
        return GDCAnswer::Error("unknown ingest " + cmd.Value("ingest_uuid"));
      if (name == "CANCEL_INGEST") {
        // A finished job keeps its status, yet the cancel is still answered OK. Cancelled is
        // final: setJob and fetch pass over such a job.
        if (job->status == "Queued" || job->status == "Running") job->status = "Cancelled";
        return okAnswer([](pugi::xml_node) {});
      }
      return okAnswer([&](pugi::xml_node r) {
        pugi::xml_node s = r.append_child("ingest_status");
        addText(s, "asset_uuid", job->assetUuid);
        addText(s, "asset_type", "CPL");
        addText(s, "asset_uri", joinURL(job->source, job->path));
        addText(s, "status", job->status);
        pugi::xml_node size = s.append_child("size");
        size.append_attribute("transferred") = std::to_string(job->transferred).c_str();
        size.append_attribute("total") = std::to_string(job->total).c_str();
        size.append_attribute("post_ingest_verify") = "false";
        addText(s, "description", job->description);
      });
    }
    if (name == "INGEST_FILE") {
      // The content is checked but not kept, and the returned id belongs to no job in `ingests`.
      if (!base::Base64Decode(cmd.Value("file_content"))) {
        return GDCAnswer::Error("file_content is not base64");
      }
      return okAnswer([](pugi::xml_node r) { addText(r, "ingest_uuid", randomUuid()); });
    }
    if (name == "PUT_SHOW") return okAnswer([](pugi::xml_node) {});
    if (name == "GET_PLAYBACK_STATUS") {
      return okAnswer([](pugi::xml_node r) {
        pugi::xml_node s = r.append_child("status");
        s.append_attribute("state") = "Stopped";
        s.append_attribute("error_description") = "";
      });
    }
    if (name == "GET_CERTIFICATE_CHAIN") {
      return okAnswer([this](pugi::xml_node r) {
        for (const auto& [algorithm, pem] : chains) {
          pugi::xml_node c = r.append_child("chain");
          c.append_attribute("algorithm") = algorithm.c_str();
          c.text() = pem.c_str();
        }
      });
    }
    if (name == "GET_EVENT_LOGS" || name == "GET_EVENT_LOGS_SMPTE" || name == "GET_CONTENT_LOGS" ||
        name == "GET_PERFORMANCE_LOGS_SMPTE") {
      // A log report as servers send it: HTML-escaped text inside the XML answer. It names the
      // span asked for, so that a test can see the dates and times the driver sent.
      std::map<std::string, std::string> span;
      for (const GDCElement& e : cmd.elements) {
        if (e.name == "log") span = e.attrs;
      }
      // This text is already escaped and the XML writer escapes it again, so `&lt;` travels as
      // `&amp;lt;`. The client has to unescape once more after parsing. Attributes missing from
      // `log` come out empty.
      const std::string report = "&lt;LogReport command=&quot;" + name + "&quot; from=&quot;" +
                                 span["date"] + " " + span["time"] + "&quot; to=&quot;" +
                                 span["end_date"] + " " + span["end_time"] +
                                 "&quot;&gt;&lt;/LogReport&gt;";
      return okAnswer([&](pugi::xml_node r) {
        addText(r, "last_record_date_time", "");
        addText(r, "response_text", report);
      });
    }
    return GDCAnswer::Error("unknown command " + name);
  }

  // builtIn hands back only a document, so the new job's id is read out of it again.
  void startIngest(const GDCCommand& cmd, const GDCAnswer& answer) {
    pugi::xml_document doc;
    doc.load_string(answer.document.c_str());
    const std::string id = doc.document_element().child("ingest_uuid").text().get();
    if (id.empty()) return;  // the built-in answer refused it
    spawn([this, id, url = shareURL(cmd.Value("source"), cmd.Value("path")),
           asset = normalId(cmd.Value("asset_uuid"))] { fetch(id, url, asset); });
  }

  // The file a job fetches: `path` (a path, not URL text) on the share that `source` names, on
  // the share's port when the source names none and the fake was given one.
  base::Result<helpers::URL> shareURL(const std::string& source, std::string_view path) const {
    TREL_TRY_ASSIGN(helpers::URL url, helpers::URL::Parse(source));
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    url.Path = "/" + std::string(path);
    if (options.ftpPort != 0 && url.Port().empty())
      url.Host += ":" + std::to_string(options.ftpPort);
    return url;
  }

  static std::string joinURL(std::string source, std::string_view path) {
    while (!source.empty() && source.back() == '/') source.pop_back();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return source + "/" + std::string(path);
  }

  void setJob(const std::string& id, const std::function<void(GDCIngest&)>& change) {
    std::lock_guard lock(mu);
    for (GDCIngest& j : ingests) {
      if (j.id == id && j.status != "Cancelled") change(j);
    }
  }

  // Runs on the job's own thread and takes `mu` only for short updates, so commands are answered
  // during the transfer. The first problem found goes into `failure`, and each later check is
  // skipped once that is set.
  void fetch(const std::string& id, const base::Result<helpers::URL>& url,
             const std::string& asset) {
    setJob(id, [](GDCIngest& j) { j.status = "Running"; });
    std::string body, failure;
    if (!url) {
      failure = url.error().What();
    } else if (!isLoopback(url->Hostname())) {
      failure = "the fake fetches from loopback hosts only: " + url->Redacted();
    } else {
      FtpClient ftp;
      // The first callback collects the data and enforces the size limit. The second turns false
      // once the server stops.
      auto got = ftp.Get(
          url->String(),
          [&](std::string_view data) -> base::Status {
            if (static_cast<int64_t>(body.size() + data.size()) > kMaxFetch) {
              return base::Fail(base::Error::New("more than the fake keeps"));
            }
            body.append(data);
            return base::Ok();
          },
          [this] { return !stopping; });
      if (!got) failure = got.error().What();
    }
    pugi::xml_document doc;
    if (failure.empty() && !doc.load_buffer(body.data(), body.size())) {
      failure = "not an XML document: " + url->Redacted();
    }
    const std::string docId =
        failure.empty() ? normalId(doc.document_element().child("Id").text().get()) : "";
    if (failure.empty() && docId != asset)
      failure = "asset_uuid " + asset + " but the CPL is " + docId;
    // Status and library change under one lock, so a client that reads Complete can fetch the CPL
    // at once. A job cancelled during the transfer leaves the library as it was.
    std::lock_guard lock(mu);
    for (GDCIngest& j : ingests) {
      if (j.id != id || j.status == "Cancelled") continue;
      j.transferred = j.total = static_cast<int64_t>(body.size());
      j.status = failure.empty() ? "Complete" : "Exception";
      j.description = failure;
      if (failure.empty()) library[docId] = body;
    }
  }
};

FakeGDCServer::FakeGDCServer(FakeGDCOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.options = std::move(options);
  s.chains = defaultChains();
  // Never read, only written once by the destructor, so it stays readable and wakes every waiting
  // thread rather than just one.
  s.stopFd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  s.listenFd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  // Lets a new fake take the port again while old connections linger in TIME_WAIT.
  setsockopt(s.listenFd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(s.options.commandPort));
  if (inet_pton(AF_INET, s.options.address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(s.listenFd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s.listenFd.get(), 64) != 0) {
    throw std::runtime_error("fake GDC server: cannot listen on " + Address() + ": " +
                             std::strerror(errno));
  }
  // Port 0 means no web page. The port is bound here, before any thread runs, so a failure can be
  // thrown with no thread left to join.
  if (s.options.webPort != 0) {
    // One request per connection: a client's idle keep-alive connection would hold up the stop.
    s.web.set_keep_alive_max_count(1);
    s.web.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kIndexPage, "text/html");
    });
    if (!s.web.bind_to_port(s.options.address, s.options.webPort)) {
      throw std::runtime_error("fake GDC server: cannot listen on " + s.options.address + ":" +
                               std::to_string(s.options.webPort));
    }
    s.webThread = std::thread([&s] { s.web.listen_after_bind(); });
  }
  s.acceptThread = std::thread([&s] { s.acceptLoop(); });
}

FakeGDCServer::~FakeGDCServer() {
  Impl& s = *impl_;
  s.stopping = true;
  const uint64_t one = 1;
  // Wakes the accept loop and every connection blocked in wait.
  [[maybe_unused]] ssize_t n = ::write(s.stopFd.get(), &one, sizeof one);
  if (s.acceptThread.joinable()) s.acceptThread.join();
  if (s.webThread.joinable()) {
    s.web.stop();
    s.webThread.join();
  }
  // No thread is started any more: the accept loop is gone and ingests start from connections,
  // which the stop has ended or will end at their next wait.
  std::vector<Impl::Task> tasks;
  for (;;) {
    {
      std::lock_guard lock(s.mu);
      // Taken out under the lock but joined without it, because the threads being joined may need
      // `mu` to finish.
      tasks.swap(s.tasks);
    }
    // Another round is needed after each join, since a connection that was still answering may
    // have added an ingest meanwhile.
    if (tasks.empty()) break;
    for (Impl::Task& t : tasks) t.thread.join();
    tasks.clear();
  }
}

std::string FakeGDCServer::Address() const {
  return impl_->options.address + ":" + std::to_string(impl_->options.commandPort);
}

// Replaces any earlier script for the command, including what was left of it.
void FakeGDCServer::Script(const std::string& name, std::vector<GDCAnswer> answers) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[name] = std::move(answers);
}

// Stays in force for every later answer to the command; setting kNone switches it off.
void FakeGDCServer::Misbehave(const std::string& name, GDCFault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->faults[name] = fault;
}

// False when the text is not XML or its root has no `Id`. A CPL with the same normalised id is
// replaced, and GET_CPL returns the text as given here.
bool FakeGDCServer::AddCPL(const std::string& document) {
  pugi::xml_document doc;
  if (!doc.load_string(document.c_str())) return false;
  const std::string id = normalId(doc.document_element().child("Id").text().get());
  if (id.empty()) return false;
  std::lock_guard lock(impl_->mu);
  impl_->library[id] = document;
  return true;
}

void FakeGDCServer::SetCertificateChains(std::vector<std::pair<std::string, std::string>> chains) {
  std::lock_guard lock(impl_->mu);
  impl_->chains = std::move(chains);
}

std::vector<GDCCommand> FakeGDCServer::Commands() const {
  std::lock_guard lock(impl_->mu);
  return impl_->commands;
}

int FakeGDCServer::Count(std::string_view name) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(std::count_if(impl_->commands.begin(), impl_->commands.end(),
                                        [&](const GDCCommand& c) { return c.name == name; }));
}

int FakeGDCServer::BrokenFrames() const {
  std::lock_guard lock(impl_->mu);
  return impl_->broken;
}

int64_t FakeGDCServer::BytesReceived() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bytes;
}

int FakeGDCServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

std::vector<GDCIngest> FakeGDCServer::Ingests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->ingests;
}

}  // namespace trel::testkit
