#pragma once
// Content types by file extension and file extensions by content type.
// Both tables are fixed; lookups are exact string comparisons.
#include <string_view>

#include "platform/text.h"

namespace velmora {

// The full "Content-Type: ..." header line (without "\r\n") for a file
// extension given without its dot. The extension is compared lower-cased;
// unknown and empty extensions give the application/octet-stream line. html
// and htm carry ";charset=gb2312" when gbCharset is set.
std::string_view ContentTypeLine(std::string_view extension, bool gbCharset);

// Same as above, but the caller's text is replaced by its lower-case form.
std::string_view ContentTypeLine(Text& extension, bool gbCharset);

// The extension for a content type, compared exactly (case-sensitive);
// "vrpt" for every type that is not listed.
std::string_view ExtensionForType(std::string_view contentType);

}  // namespace velmora
