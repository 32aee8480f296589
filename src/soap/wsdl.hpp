// The subset of WSDL 1.1 that the SOAP client reads. Elements are matched by namespace (WSDL 1.1,
// its SOAP binding, XML Schema) and local name; attributes by local name, the WS-Addressing
// `Action` by its namespace too. Lists keep document order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace trel::soap::wsdl {

inline constexpr std::string_view kWSDLNamespace = "http://schemas.xmlsoap.org/wsdl/";
inline constexpr std::string_view kSOAPBindingNamespace = "http://schemas.xmlsoap.org/wsdl/soap/";
inline constexpr std::string_view kXSDNamespace = "http://www.w3.org/2001/XMLSchema";
inline constexpr std::string_view kAddressingNamespace =
    "http://www.w3.org/2006/05/addressing/wsdl";

struct Import {
  std::string Namespace;
  std::string Location;
};

struct SchemaImport {
  std::string SchemaLocation;
  std::string Namespace;
};

struct Facet {
  std::string Value;
};

struct Restriction {
  std::string Base;
  std::vector<Facet> Pattern;
  std::vector<Facet> MinInclusive;
  std::vector<Facet> MaxInclusive;
};

struct SimpleType {
  std::string Name;
  std::vector<Restriction> Restrictions;
};

struct ComplexType;

struct SchemaElement {
  std::string Name;
  bool Nillable = false;
  std::string Type;
  std::string MinOccurs;
  std::string MaxOccurs;
  std::vector<ComplexType> ComplexTypes;  // at most one in a valid schema
  std::vector<SimpleType> SimpleTypes;
};

struct ComplexType {
  std::string Name;
  std::vector<SchemaElement> Sequence;
};

struct Schema {
  std::string TargetNamespace;
  std::string ElementFormDefault;
  std::vector<SchemaImport> Imports;
  std::vector<SchemaElement> Elements;
  std::vector<ComplexType> ComplexTypes;
};

struct TypeSection {  // a `types` element
  std::vector<Schema> Schemas;
};

struct Part {
  std::string Name;
  std::string Element;
};

struct Message {
  std::string Name;
  std::vector<Part> Parts;
};

struct IO {
  std::string Message;
  std::string Action;  // WS-Addressing
};

struct OperationFault {
  std::string Name;
  std::string Message;
  std::string Action;
};

struct SOAPOperation {
  std::string SoapAction;
  std::string Style;
};

struct Operation {
  std::string Name;
  std::vector<IO> Input;
  std::vector<IO> Output;
  std::vector<OperationFault> Faults;
  std::vector<SOAPOperation> SoapOperations;
};

struct PortType {
  std::string Name;
  std::vector<Operation> Operations;
};

struct SOAPAddress {
  std::string Location;
};

struct Port {
  std::string Name;
  std::string Binding;
  std::vector<SOAPAddress> SoapAddresses;
};

struct Service {
  std::string Name;
  std::vector<Port> Ports;
};

struct SOAPBinding {
  std::string Transport;
};

struct Binding {
  std::string Name;
  std::string Type;
  std::vector<Operation> Operations;
  std::vector<SOAPBinding> SoapBindings;
};

struct Definitions {
  std::string Name;
  std::string TargetNamespace;
  std::vector<Import> Imports;
  std::vector<TypeSection> Types;
  std::vector<Message> Messages;
  std::vector<PortType> PortTypes;
  std::vector<Service> Services;
  std::vector<Binding> Bindings;
};

// Decodes a description. Fails with the XML reader's errors (see Document::Parse), with
// `strconv.ParseBool: parsing "<text>": invalid syntax` for a bad `nillable`, and with
// "wsdl: schema nesting deeper than 64 levels" for inline types nested past that.
base::Result<Definitions> ParseDefinitions(std::string_view bytes);

// The namespace of request elements: the target namespace of the first schema of the first
// `types`, else the namespace of that schema's first import; "" without `types` or schema.
std::string RequestNamespace(const Definitions& defs);

// The `soapAction` of the first operation named `method` in the first binding that has a SOAP
// operation child; "" when there is none.
std::string SoapAction(const Definitions& defs, std::string_view method);

}  // namespace trel::soap::wsdl
