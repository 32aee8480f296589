/*
 * Reads a WSDL document into plain structs and answers two questions about the result.
 * ParseDefinitions parses the XML and walks down from the root, handing each kind of child to a
 * small decoding function through each or eachOk, which select by namespace and local name and so
 * pass over everything else. Once the XML has parsed, only the schema branch can fail, on a bad
 * boolean or on deep nesting, and it therefore goes through each, which carries errors.
 * RequestNamespace and SoapAction work on the finished structs and consult just the first schema
 * and the first binding.
 */
#include "soap/wsdl.hpp"

#include <algorithm>
#include <cctype>

#include "base/quote.hpp"
#include "soap/xml.hpp"

namespace trel::soap::wsdl {

namespace {

// Bounds the mutual recursion of schemaElement and complexType, both of which add one level.
// Testing it in schemaElement is enough, because the recursion passes through there on every
// second step. Elements nested from a schema's top level are at 0, 2, 4 and so on, so 33 of them
// fit and the next, at 66, is refused.
constexpr int kMaxSchemaNesting = 64;

std::vector<Element> children(const Element& e, std::string_view space, std::string_view local) {
  std::vector<Element> out;
  for (const Element& c : e.Children(local)) {
    // Compares the namespace, not the prefix, so a document may bind whatever prefixes it likes.
    if (c.Namespace() == space) out.push_back(c);
  }
  return out;
}

// Each child `local` of `e` in `space`, decoded by `decode`.
template <typename T, typename Decode>
base::Result<std::vector<T>> each(const Element& e, std::string_view space, std::string_view local,
                                  Decode decode) {
  std::vector<T> out;
  for (const Element& c : children(e, space, local)) {
    base::Result<T> item = decode(c);
    // The first failure ends the walk and drops the items decoded before it.
    if (!item) return base::Fail(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Each child decoded by a function that cannot fail.
template <typename T, typename Decode>
std::vector<T> eachOk(const Element& e, std::string_view space, std::string_view local,
                      Decode decode) {
  std::vector<T> out;
  for (const Element& c : children(e, space, local)) out.push_back(decode(c));
  return out;
}

// Blank text counts as false, so an element that says nothing about nillable is accepted. Only the
// listed spellings pass: "True" does, "tRUE" does not.
base::Result<bool> parseBool(std::string text) {
  // Taking unsigned char keeps negative char values away from std::isspace, where they are
  // undefined.
  auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
  // base() of the reverse iterator points just past the last character that is not blank, so "
  // true " is left as "true". Text of blanks alone is already empty by now, and this erases
  // nothing.
  text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
  if (text.empty()) return false;
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return base::Fail(
      base::Errorf("strconv.ParseBool: parsing {}: invalid syntax", base::Quote(text)));
}

// Returns a list because a restriction may repeat a facet, such as several patterns. The values
// stay text, whatever the base type is.
std::vector<Facet> facets(const Element& e, std::string_view local) {
  return eachOk<Facet>(e, kXSDNamespace, local,
                       [](const Element& f) { return Facet{f.Attr("value")}; });
}

SimpleType simpleType(const Element& e) {
  return SimpleType{e.Attr("name"),
                    eachOk<Restriction>(e, kXSDNamespace, "restriction", [](const Element& r) {
                      // The three facet lists have the same type and are matched to the fields by
                      // position, so swapping two of them would still compile.
                      return Restriction{r.Attr("base"), facets(r, "pattern"),
                                         facets(r, "minInclusive"), facets(r, "maxInclusive")};
                    })};
}

// Declared ahead because schemaElement and complexType call each other.
base::Result<ComplexType> complexType(const Element& e, int nesting);

// Tests the depth before reading anything, so the recursion stops at the limit. The inline
// complexTypes carry it on, while simpleTypes hold no elements and need no count.
base::Result<SchemaElement> schemaElement(const Element& e, int nesting) {
  if (nesting > kMaxSchemaNesting) {
    return base::Fail(
        base::Errorf("wsdl: schema nesting deeper than {} levels", kMaxSchemaNesting));
  }
  SchemaElement out;
  out.Name = e.Attr("name");
  TREL_TRY_ASSIGN(out.Nillable, parseBool(e.Attr("nillable")));
  out.Type = e.Attr("type");
  // Kept as text, since maxOccurs may also be the word "unbounded".
  out.MinOccurs = e.Attr("minOccurs");
  out.MaxOccurs = e.Attr("maxOccurs");
  TREL_TRY_ASSIGN(out.ComplexTypes,
                  each<ComplexType>(e, kXSDNamespace, "complexType",
                                    [&](const Element& c) { return complexType(c, nesting + 1); }));
  out.SimpleTypes = eachOk<SimpleType>(e, kXSDNamespace, "simpleType", simpleType);
  return out;
}

base::Result<ComplexType> complexType(const Element& e, int nesting) {
  ComplexType out;
  out.Name = e.Attr("name");
  // Elements of several sequences end up in one list, in the order they are met. A sequence adds
  // no level of its own to `nesting`.
  for (const Element& seq : children(e, kXSDNamespace, "sequence")) {
    TREL_TRY_ASSIGN(auto elements,
                    each<SchemaElement>(seq, kXSDNamespace, "element", [&](const Element& c) {
                      return schemaElement(c, nesting + 1);
                    }));
    out.Sequence.insert(out.Sequence.end(), elements.begin(), elements.end());
  }
  return out;
}

base::Result<Schema> schema(const Element& e) {
  Schema out;
  out.TargetNamespace = e.Attr("targetNamespace");
  out.ElementFormDefault = e.Attr("elementFormDefault");
  out.Imports = eachOk<SchemaImport>(e, kXSDNamespace, "import", [](const Element& i) {
    return SchemaImport{i.Attr("schemaLocation"), i.Attr("namespace")};
  });
  // Elements and complexTypes directly under the schema each start a fresh count at 0.
  TREL_TRY_ASSIGN(out.Elements,
                  each<SchemaElement>(e, kXSDNamespace, "element",
                                      [](const Element& c) { return schemaElement(c, 0); }));
  TREL_TRY_ASSIGN(out.ComplexTypes,
                  each<ComplexType>(e, kXSDNamespace, "complexType",
                                    [](const Element& c) { return complexType(c, 0); }));
  return out;
}

IO io(const Element& e) { return IO{e.Attr("message"), e.AttrNS(kAddressingNamespace, "Action")}; }

// Serves both portType and binding operations. The former bring messages and the latter SOAP
// details; lists with no matching children stay empty.
Operation operation(const Element& e) {
  Operation out;
  out.Name = e.Attr("name");
  out.Input = eachOk<IO>(e, kWSDLNamespace, "input", io);
  out.Output = eachOk<IO>(e, kWSDLNamespace, "output", io);
  out.Faults = eachOk<OperationFault>(e, kWSDLNamespace, "fault", [](const Element& f) {
    return OperationFault{f.Attr("name"), f.Attr("message"),
                          f.AttrNS(kAddressingNamespace, "Action")};
  });
  // The child has the same local name as its WSDL parent, so the SOAP binding namespace is what
  // tells them apart.
  out.SoapOperations =
      eachOk<SOAPOperation>(e, kSOAPBindingNamespace, "operation", [](const Element& o) {
        return SOAPOperation{o.Attr("soapAction"), o.Attr("style")};
      });
  return out;
}

}  // namespace

base::Result<Definitions> ParseDefinitions(std::string_view bytes) {
  TREL_TRY_ASSIGN(auto doc, Document::Parse(bytes));
  Element root = doc->Root();
  Definitions out;
  out.Name = root.Attr("name");
  out.TargetNamespace = root.Attr("targetNamespace");
  out.Imports = eachOk<Import>(root, kWSDLNamespace, "import", [](const Element& i) {
    return Import{i.Attr("namespace"), i.Attr("location")};
  });
  // The one section whose decoding can fail. The lambda spells out its return type because it
  // returns a failure on one path and a TypeSection on the other.
  TREL_TRY_ASSIGN(
      out.Types,
      each<TypeSection>(
          root, kWSDLNamespace, "types", [](const Element& t) -> base::Result<TypeSection> {
            TREL_TRY_ASSIGN(auto schemas, each<Schema>(t, kXSDNamespace, "schema", schema));
            return TypeSection{std::move(schemas)};
          }));
  out.Messages = eachOk<Message>(root, kWSDLNamespace, "message", [](const Element& m) {
    return Message{m.Attr("name"), eachOk<Part>(m, kWSDLNamespace, "part", [](const Element& p) {
                     return Part{p.Attr("name"), p.Attr("element")};
                   })};
  });
  out.PortTypes = eachOk<PortType>(root, kWSDLNamespace, "portType", [](const Element& p) {
    return PortType{p.Attr("name"), eachOk<Operation>(p, kWSDLNamespace, "operation", operation)};
  });
  out.Services = eachOk<Service>(root, kWSDLNamespace, "service", [](const Element& s) {
    return Service{s.Attr("name"), eachOk<Port>(s, kWSDLNamespace, "port", [](const Element& p) {
                     return Port{p.Attr("name"), p.Attr("binding"),
                                 eachOk<SOAPAddress>(p, kSOAPBindingNamespace, "address",
                                                     [](const Element& a) {
                                                       return SOAPAddress{a.Attr("location")};
                                                     })};
                   })};
  });
  // Two elements called binding are read here: the WSDL one and, inside it, the SOAP one that
  // holds the transport.
  out.Bindings = eachOk<Binding>(root, kWSDLNamespace, "binding", [](const Element& b) {
    return Binding{b.Attr("name"), b.Attr("type"),
                   eachOk<Operation>(b, kWSDLNamespace, "operation", operation),
                   eachOk<SOAPBinding>(b, kSOAPBindingNamespace, "binding", [](const Element& s) {
                     return SOAPBinding{s.Attr("transport")};
                   })};
  });
  return out;
}

std::string RequestNamespace(const Definitions& defs) {
  if (defs.Types.empty() || defs.Types.front().Schemas.empty()) return "";
  const Schema& first = defs.Types.front().Schemas.front();
  // An empty target namespace falls back to the first import, and stays empty if there is none.
  // With target "" and import "urn:a" the result is "urn:a"; with target "urn:t" the import is not
  // looked at.
  if (!first.TargetNamespace.empty() || first.Imports.empty()) return first.TargetNamespace;
  return first.Imports.front().Namespace;
}

std::string SoapAction(const Definitions& defs, std::string_view method) {
  if (defs.Bindings.empty()) return "";
  for (const Operation& op : defs.Bindings.front().Operations) {
    // An operation of the right name without SOAP details does not end the search, so a later one
    // of the same name can still answer. An empty result may mean no binding, no match or an empty
    // soapAction.
    if (op.Name == method && !op.SoapOperations.empty())
      return op.SoapOperations.front().SoapAction;
  }
  return "";
}

}  // namespace trel::soap::wsdl
