# Writes OUT: a C++ file defining BUILT_IN_LOCALES from the JSON files named
# in LOCALES ("code=path|code=path|…", in the language table's order).
string(REPLACE "|" ";" entries "${LOCALES}")
set(delimiter "vk_locale")
set(body "")
list(LENGTH entries count)
foreach(entry IN LISTS entries)
  string(FIND "${entry}" "=" eq)
  string(SUBSTRING "${entry}" 0 ${eq} code)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${entry}" ${from} -1 path)
  file(READ "${path}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} holds the literal's end marker")
  endif()
  string(APPEND body "    {\"${code}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
set(content "// Generated from the locale tables at build time; edit those instead.
#include \"ai_engine/translator/translator.h\"

namespace vk {

const std::array<BuiltInLocale, ${count}> BUILT_IN_LOCALES = {{
${body}}};

}  // namespace vk
")
# Rewritten only on change, so an unchanged table does not rebuild the library.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
