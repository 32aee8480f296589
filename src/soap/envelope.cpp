#include "soap/envelope.hpp"

#include <cctype>

#include "base/quote.hpp"

namespace trel::soap {

namespace {

constexpr std::string_view kIndent = "    ";

// Writes tokens with one level of indentation per open element. An element that holds only text
// (or nothing) is closed on its own line; the end tag of one with children gets a line of its own.
class Printer {
 public:
  base::Status Start(const StartElement& e) {
    if (e.Name.empty()) return base::Fail(base::Error::New("xml: start tag with no name"));
    indent(+1);
    out_ += '<';
    out_ += e.Name;
    for (const auto& [name, value] : e.Attr) {
      if (name.empty()) continue;
      out_ += ' ';
      out_ += name;
      out_ += "=\"";
      base::AppendEscapedXML(out_, value);
      out_ += '"';
    }
    out_ += '>';
    tags_.push_back(e.Name);
    return base::Ok();
  }

  base::Status End(const EndElement& e) {
    if (e.Name.empty()) return base::Fail(base::Error::New("xml: end tag with no name"));
    // Reached only once the caller's tokens have closed everything. A single stray end token
    // inside the parameters meets the open method element and gets the mismatch error below
    // instead.
    if (tags_.empty()) {
      return base::Fail(base::Errorf("xml: end tag </{}> without start tag", e.Name));
    }
    if (tags_.back() != e.Name) {
      return base::Fail(
          base::Errorf("xml: end tag </{}> does not match start tag <{}>", e.Name, tags_.back()));
    }
    tags_.pop_back();
    // Must run before the tag is written, because it decides whether the end tag moves to a new
    // line.
    indent(-1);
    out_ += "</";
    out_ += e.Name;
    out_ += '>';
    return base::Ok();
  }

  base::Status Instruction(const ProcInst& p) {
    // The writer emits no XML declaration, and encode runs only after the envelope's start tag, so
    // a declaration could not come first here.
    if (p.Target == "xml") {
      return base::Fail(base::Error::New(
          "xml: EncodeToken of ProcInst xml target only valid for xml declaration, first token "
          "encoded"));
    }
    if (!validName(p.Target)) {
      return base::Fail(base::Error::New("xml: EncodeToken of ProcInst with invalid Target"));
    }
    // The marker would end the instruction early and spill the rest into the document as text.
    if (p.Inst.find("?>") != std::string::npos) {
      return base::Fail(base::Error::New("xml: EncodeToken of ProcInst containing ?> marker"));
    }
    // Neither instructions nor text call indent, so they stay inline and leave indentedIn_ as it
    // was: an element holding just these still closes on its own line.
    out_ += "<?" + p.Target;
    if (!p.Inst.empty()) out_ += " " + p.Inst;
    out_ += "?>";
    return base::Ok();
  }

  void Text(std::string_view s) { base::AppendEscapedXML(out_, s, base::Newlines::kKeep); }

  std::string Take() { return std::move(out_); }

 private:
  static bool validName(std::string_view s) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size(); i++) {
      // The cast matters because std::isalpha and std::isdigit are undefined for negative char
      // values. Bytes from 0x80 up are accepted without decoding; digits, '-' and '.' may not come
      // first, so "a1" passes and "1a" fails.
      unsigned char c = static_cast<unsigned char>(s[i]);
      bool ok = std::isalpha(c) || c == '_' || c == ':' || c >= 0x80 ||
                (i > 0 && (std::isdigit(c) || c == '-' || c == '.'));
      if (!ok) return false;
    }
    return true;
  }

  // Start passes +1 and End passes -1. For a holding an empty b: <a> goes at depth 0, <b> on a new
  // line after four spaces, </b> finds indentedIn_ set and stays on the line, and </a> finds it
  // cleared and gets a new line at depth 0. Depth drops before the spaces are written, so an end
  // tag lines up with its start tag.
  void indent(int delta) {
    if (delta < 0) {
      depth_--;
      if (indentedIn_) {  // only text since the start tag: close on the same line
        indentedIn_ = false;
        return;
      }
    }
    if (started_) out_ += '\n';
    started_ = true;
    for (int i = 0; i < depth_; i++) out_ += kIndent;
    if (delta > 0) {
      depth_++;
      indentedIn_ = true;
    } else {
      indentedIn_ = false;
    }
  }

  std::string out_;
  // Names of the open elements, innermost last. Between calls its size equals depth_, since a
  // refused tag changes neither.
  std::vector<std::string> tags_;
  int depth_ = 0;
  // True while the last tag written is a start tag.
  bool indentedIn_ = false;
  // Keeps the first tag from being preceded by a newline.
  bool started_ = false;
};

// Dispatches on the kind of value and recurses for containers. The Printer is passed by reference
// so that nested calls share one output and one stack of open names.
base::Status encode(Printer& p, const Value& v) {
  struct Visitor {
    Printer& p;
    base::Status operator()(std::monostate) const { return base::Ok(); }
    base::Status operator()(const Value::Number&) const { return base::Ok(); }
    base::Status operator()(const std::string& text) const {
      p.Text(text);
      return base::Ok();
    }
    base::Status operator()(const Value::Map& m) const {
      for (const auto& [key, value] : m) {
        TREL_TRY(element(key, value));
      }
      return base::Ok();
    }
    base::Status operator()(const Value::List& l) const {
      // With no element around the members, a start token in one member can enclose the members
      // after it until its end token.
      for (const Value& member : l) TREL_TRY(encode(p, member));
      return base::Ok();
    }
    base::Status operator()(const Value::Array& a) const {
      // The length is tested before the name, so {1, "v"} fails while {1, "v", "w"} writes nothing
      // and succeeds.
      if (a.Members.size() != 2) return base::Ok();
      const auto* name = std::get_if<std::string>(&a.Members[0].data());
      if (name == nullptr) return base::Fail(base::Error::New("xml: pair name must be text"));
      return element(*name, a.Members[1]);
    }
    base::Status operator()(const std::any& record) const {
      // The pointer form of any_cast gives null on another type instead of throwing, so the token
      // kinds can be tried in turn; an empty std::any ends at the error too.
      if (const auto* s = std::any_cast<StartElement>(&record)) return p.Start(*s);
      if (const auto* e = std::any_cast<EndElement>(&record)) return p.End(*e);
      if (const auto* i = std::any_cast<ProcInst>(&record)) return p.Instruction(*i);
      return base::Fail(base::Error::New("xml: EncodeToken of invalid token type"));
    }
    base::Status element(const std::string& name, const Value& value) const {
      TREL_TRY(p.Start({name, {}}));
      TREL_TRY(encode(p, value));
      // Succeeds only if the value left this element innermost: a pair "a" holding a lone start
      // token "b" fails here, as </a> does not match <b>.
      return p.End({name});
    }
  };
  return std::visit(Visitor{p}, v.data());
}

}  // namespace

std::string EscapeText(std::string_view text) { return base::EscapeXML(text); }

base::Result<std::string> BuildEnvelope(const wsdl::Definitions* defs,
                                        const std::string& headerName,
                                        const std::optional<Value>& headerParams,
                                        const Request& req) {
  if (defs == nullptr) return base::Fail(base::Error::New("definitions is nil"));
  const std::string ns = wsdl::RequestNamespace(*defs);
  if (req.Method.empty() || ns.empty()) {
    return base::Fail(base::Error::New("method or namespace is empty"));
  }
  Printer p;
  TREL_TRY(p.Start({"soap:Envelope",
                    {{"xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance"},
                     {"xmlns:xsd", "http://www.w3.org/2001/XMLSchema"},
                     {"xmlns:soap", "http://schemas.xmlsoap.org/soap/envelope/"}}}));
  // Presence decides, not content: a present but absent-kind Value still writes an empty
  // soap:Header, and a header name alone writes nothing.
  if (headerParams) {
    TREL_TRY(p.Start({"soap:Header", {}}));
    // Without a name the values stand directly in soap:Header. The condition must stay the same as
    // the one guarding the matching End.
    if (!headerName.empty()) TREL_TRY(p.Start({headerName, {{"xmlns", ns}}}));
    TREL_TRY(encode(p, *headerParams));
    if (!headerName.empty()) TREL_TRY(p.End({headerName}));
    TREL_TRY(p.End({"soap:Header"}));
  }
  TREL_TRY(p.Start({"soap:Body", {}}));
  TREL_TRY(p.Start({req.Method, {{"xmlns", ns}}}));
  TREL_TRY(encode(p, req.Params));
  TREL_TRY(p.End({req.Method}));
  TREL_TRY(p.End({"soap:Body"}));
  TREL_TRY(p.End({"soap:Envelope"}));
  return p.Take();
}

}  // namespace trel::soap
