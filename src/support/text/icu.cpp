/*
 * Opens ICU's common library at run time and fills a table of function pointers from it. The first
 * icu() call runs open_icu(), which looks each function up by name; later calls return the same
 * table. A failure exits with status 127, so callers never see a partly filled table.
 */
#include "support/text/icu.hpp"

#include <dlfcn.h>

#include <string>

#include "support/fatal.hpp"

namespace qm::support {

namespace {

// ICU's headers rename every function to carry the library's version (u_charType becomes
// u_charType_72), so the names looked up are the expanded ones.
#define QM_ICU_STRING2(x) #x
// The extra macro level lets x expand before # quotes it; quoting directly would give "u_charType"
// without the version.
#define QM_ICU_STRING(x) QM_ICU_STRING2(x)

[[noreturn]] void fail(const char* what) {
  const char* reason = dlerror();
  std::string text = "cannot load ";
  text += what;
  text += ": ";
  text += reason != nullptr ? reason : "unknown";
  fatal_exit(text, 127);
}

template <typename Function>
void find(void* library, const char* name, Function& out) {
  void* symbol = dlsym(library, name);
  if (symbol == nullptr) fail(name);
  out = reinterpret_cast<Function>(symbol);
}

IcuFunctions open_icu() {
  // Built from the headers' major version, so major 72 asks for libicuuc.so.72.
  constexpr const char* kLibrary = "libicuuc.so." QM_ICU_STRING(U_ICU_VERSION_MAJOR_NUM);
  // No dlclose follows, because the pointers in the table need the library to stay mapped.
  void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) fail(kLibrary);
  IcuFunctions f{};
  find(library, QM_ICU_STRING(u_hasBinaryProperty), f.has_binary_property);
  find(library, QM_ICU_STRING(u_charType), f.char_type);
  find(library, QM_ICU_STRING(u_charDirection), f.char_direction);
  find(library, QM_ICU_STRING(u_getIntPropertyValue), f.int_property_value);
  find(library, QM_ICU_STRING(u_charFromName), f.char_from_name);
  find(library, QM_ICU_STRING(ucasemap_open), f.casemap_open);
  find(library, QM_ICU_STRING(ucasemap_close), f.casemap_close);
  find(library, QM_ICU_STRING(ucasemap_utf8ToLower), f.casemap_utf8_to_lower);
  find(library, QM_ICU_STRING(ucasemap_utf8ToUpper), f.casemap_utf8_to_upper);
  find(library, QM_ICU_STRING(ucasemap_utf8FoldCase), f.casemap_utf8_fold_case);
  find(library, QM_ICU_STRING(ucasemap_utf8ToTitle), f.casemap_utf8_to_title);
  find(library, QM_ICU_STRING(uidna_openUTS46), f.idna_open_uts46);
  find(library, QM_ICU_STRING(uidna_nameToASCII_UTF8), f.idna_name_to_ascii_utf8);
  return f;
}

}  // namespace

const IcuFunctions& icu() {
  // A local static is initialised once, even when threads race to the first call.
  static const IcuFunctions functions = open_icu();
  return functions;
}

}  // namespace qm::support
