// Reading the XML documents a GDC server sends: elements and attributes matched by local name,
// a repeated element read as a single value keeping the last one.
#pragma once

#include <memory>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace trel::sms::gdc {

// Parses `text`; errors read "XML syntax error on line <n>: <reason>".
base::Result<std::shared_ptr<pugi::xml_document>> parseDocument(std::string_view text);

// The last child element named `name`, or an empty node.
pugi::xml_node child(const pugi::xml_node& node, std::string_view name);
std::vector<pugi::xml_node> children(const pugi::xml_node& node, std::string_view name);
// The character data directly inside `node` (text and CDATA), "" for an empty node.
std::string text(const pugi::xml_node& node);
std::string attr(const pugi::xml_node& node, std::string_view name);
// text(child(node, name)).
std::string childText(const pugi::xml_node& node, std::string_view name);

// `s` with HTML character references decoded: numeric ones (&#39; &#x27;) and the named ones
// a log text carries (amp, lt, gt, quot, apos, nbsp). Anything else stays as it is.
std::string htmlUnescape(std::string_view s);

}  // namespace trel::sms::gdc
