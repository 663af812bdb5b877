// The characters of XML names, as VTK's XML parser (expat) holds them.
#pragma once

namespace vespane::io {

/// Whether the character `code` may begin an XML name (an element, attribute, entity or processing
/// instruction target).
bool is_xml_name_start(unsigned long code);

/// Whether the character `code` may stand in an XML name after its first character.
bool is_xml_name_char(unsigned long code);

}  // namespace vespane::io
