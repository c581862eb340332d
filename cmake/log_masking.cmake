# Writes the application log's masking names, kept once in frontend/src/contract/log-masking.json,
# as a C++ header for src/applog: each name squashed (ASCII lower case, the separators _ - . and
# space removed), command-line options, programs, subcommands and kept context keys as written, and
# the token shapes as raw string literals. Run as:
# cmake -DIN=<json> -DOUT=<header> -P log_masking.cmake
cmake_policy(VERSION 3.25)
file(READ "${IN}" json)
string(JSON redacted GET "${json}" redacted)
if(redacted MATCHES "[\"\\\n]")
  message(FATAL_ERROR "log-masking.json: redacted holds a quote, a backslash or a line break")
endif()
set(out "// Generated from frontend/src/contract/log-masking.json by cmake/log_masking.cmake; do not edit.\n")
string(APPEND out "inline constexpr std::string_view kRedactedMark = \"${redacted}\";\n")
# Sets `last` to the index of the last entry of the list `key`, which must not be empty.
macro(list_bounds key)
  string(JSON count LENGTH "${json}" ${key})
  if(count EQUAL 0)
    message(FATAL_ERROR "log-masking.json: ${key} is empty")
  endif()
  math(EXPR last "${count} - 1")
endmacro()

# The list `key` as the array `name`: each entry squashed when `squash` is set (then a name of
# ASCII letters and digits), else as written and matching `pattern` (`what` names its kind).
macro(write_list key name squash pattern what)
  list_bounds(${key})
  set(items "")
  foreach(i RANGE ${last})
    string(JSON value GET "${json}" ${key} ${i})
    if(${squash})
      string(TOLOWER "${value}" value)
      string(REGEX REPLACE "[-_. ]" "" value "${value}")
    endif()
    if(NOT value MATCHES "${pattern}")
      message(FATAL_ERROR "log-masking.json: ${key}[${i}] is not ${what}")
    endif()
    string(APPEND items "\"${value}\", ")
  endforeach()
  string(APPEND out "inline constexpr std::string_view ${name}[] = {${items}};\n")
endmacro()

# Reads `field` of entry `i` of the list `key` into the variable `field`, a text written between
# quotes: not empty unless `may_be_empty`, and with no quote, backslash or line break.
macro(quoted_field key i field may_be_empty)
  string(JSON ${field} GET "${json}" ${key} ${i} ${field})
  if(${field} MATCHES "[\"\\\n]" OR (${field} STREQUAL "" AND NOT ${may_be_empty}))
    message(FATAL_ERROR "log-masking.json: ${key}[${i}].${field} is empty or holds a quote, a backslash or a line break")
  endif()
endmacro()

# Starts the array `name` of the struct `type` (`fields`: its members) for the list `key`.
macro(begin_table key type fields name)
  list_bounds(${key})
  string(APPEND out "struct ${type} {\n${fields}};\n")
  string(APPEND out "inline constexpr ${type} ${name}[] = {\n")
endmacro()

foreach(pair contentNames:kContentNames secretNames:kSecretNames secretParts:kSecretParts
             secretSuffixes:kSecretSuffixes secretLastWords:kSecretLastWords
             textSecretLastWords:kTextSecretLastWords queryParamNames:kQueryParamNames authSchemes:kAuthSchemes
             singleTokenSchemes:kSingleTokenSchemes
             digestParamNames:kDigestParamNames)
  string(REPLACE ":" ";" pair "${pair}")
  list(GET pair 0 key)
  list(GET pair 1 name)
  write_list(${key} ${name} ON "^[a-z0-9]+$" "a name of ASCII letters and digits")
endforeach()
# Options are written as a command line spells them: case matters and nothing is squashed.
write_list(passwordOptions kPasswordOptions OFF "^--?[A-Za-z0-9][A-Za-z0-9-]*$" "a command-line option")
write_list(userPasswordOptions kUserPasswordOptions OFF "^--?[A-Za-z0-9][A-Za-z0-9-]*$" "a command-line option")
write_list(programsWithoutUserPassword kProgramsWithoutUserPassword OFF "^[A-Za-z0-9][A-Za-z0-9._+-]*( [a-z][a-z0-9-]*)?$"
           "a program name, or a program and its subcommand")

begin_table(programPasswordOptions ProgramOption
            "  std::string_view program;\n  std::string_view subcommand;\n  std::string_view option;\n  bool separate;\n"
            kProgramPasswordOptions)
foreach(i RANGE ${last})
  string(JSON option GET "${json}" programPasswordOptions ${i} option)
  string(JSON separate GET "${json}" programPasswordOptions ${i} separate)
  if(NOT option MATCHES "^-[A-Za-z0-9]$")
    message(FATAL_ERROR "log-masking.json: programPasswordOptions[${i}].option is not a one-letter option")
  endif()
  if(separate STREQUAL "ON")
    set(separate true)
  elseif(separate STREQUAL "OFF")
    set(separate false)
  else()
    message(FATAL_ERROR "log-masking.json: programPasswordOptions[${i}].separate is not true or false")
  endif()
  # A subcommand, when the entry names one, is the word after the program (docker login).
  string(JSON subcommand ERROR_VARIABLE no_subcommand GET "${json}" programPasswordOptions ${i} subcommand)
  if(no_subcommand)
    set(subcommand "")
  elseif(NOT subcommand MATCHES "^[a-z][a-z0-9-]*$")
    message(FATAL_ERROR "log-masking.json: programPasswordOptions[${i}].subcommand is not a command word")
  endif()
  string(JSON programs LENGTH "${json}" programPasswordOptions ${i} programs)
  math(EXPR lastp "${programs} - 1")
  foreach(j RANGE ${lastp})
    string(JSON program GET "${json}" programPasswordOptions ${i} programs ${j})
    if(NOT program MATCHES "^[A-Za-z0-9][A-Za-z0-9._+-]*$")
      message(FATAL_ERROR "log-masking.json: programPasswordOptions[${i}].programs[${j}] is not a program name")
    endif()
    string(APPEND out "    {\"${program}\", \"${subcommand}\", \"${option}\", ${separate}},\n")
  endforeach()
endforeach()
string(APPEND out "};\n")

begin_table(keptContextKeys KeptContextKey "  std::string_view target;\n  std::string_view key;\n" kKeptContextKeys)
foreach(i RANGE ${last})
  quoted_field(keptContextKeys ${i} target OFF)
  quoted_field(keptContextKeys ${i} key OFF)
  string(APPEND out "    {\"${target}\", \"${key}\"},\n")
endforeach()
string(APPEND out "};\n")

begin_table(tokenShapes TokenShape "  std::string_view pattern;\n  std::string_view kept;\n" kTokenShapes)
foreach(i RANGE ${last})
  string(JSON pattern GET "${json}" tokenShapes ${i} pattern)
  quoted_field(tokenShapes ${i} kept ON)
  string(FIND "${pattern}" ")re\"" closes)
  if(pattern STREQUAL "" OR NOT closes EQUAL -1 OR pattern MATCHES "\n")
    message(FATAL_ERROR "log-masking.json: tokenShapes[${i}].pattern is empty or cannot be written as a raw string")
  endif()
  string(APPEND out "    {R\"re(${pattern})re\", \"${kept}\"},\n")
endforeach()
string(APPEND out "};\n")
file(WRITE "${OUT}.tmp" "${out}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
