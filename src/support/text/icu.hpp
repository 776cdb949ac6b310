#pragma once

// ICU's functions, from a library opened the first time a text or host name needs them: most
// runs never do, and ICU is two shared objects (one of them its 30 MB of data) that would
// otherwise be mapped and relocated at every start.

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>

namespace qm::support {

struct IcuFunctions {
  decltype(&::u_hasBinaryProperty) has_binary_property;
  decltype(&::u_charType) char_type;
  decltype(&::u_charDirection) char_direction;
  decltype(&::u_getIntPropertyValue) int_property_value;
  decltype(&::u_charFromName) char_from_name;
  decltype(&::ucasemap_open) casemap_open;
  decltype(&::ucasemap_close) casemap_close;
  decltype(&::ucasemap_utf8ToLower) casemap_utf8_to_lower;
  decltype(&::ucasemap_utf8ToUpper) casemap_utf8_to_upper;
  decltype(&::ucasemap_utf8FoldCase) casemap_utf8_fold_case;
  decltype(&::ucasemap_utf8ToTitle) casemap_utf8_to_title;
  decltype(&::uidna_openUTS46) idna_open_uts46;
  decltype(&::uidna_nameToASCII_UTF8) idna_name_to_ascii_utf8;
};

// Opens ICU on the first call. Without it (a broken installation) the program stops with the
// loader's reason, as it would have at start had ICU been linked.
const IcuFunctions& icu();

}  // namespace qm::support
