# Writes help2man's include file for the manual page of kestrova
# (cmake -DTOOL=kestrova -DSTATIC=kestrova.h2m -DOUT=FILE -P manual.cmake):
# SYNOPSIS from the usage lines of each command's --help, EXIT STATUS from
# the tool's --help, both as the tool prints them, then the sections written
# by hand in STATIC (ENVIRONMENT, FILES, EXAMPLES).

# Text as roff reads it: backslashes and hyphens are escaped.
function(roff var text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "@LB@" "[" text "${text}")
  string(REPLACE "@RB@" "]" text "${text}")
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

function(help var)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 ${TOOL} ${ARGN}
                  OUTPUT_VARIABLE out RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${TOOL} ${ARGN} failed: ${failed}")
  endif()
  # Square brackets group list elements in CMake: they travel as @LB@ and
  # @RB@ until roff() writes them.
  string(REPLACE "[" "@LB@" out "${out}")
  string(REPLACE "]" "@RB@" out "${out}")
  string(REPLACE ";" "\\;" out "${out}")
  string(REPLACE "\n" ";" out "${out}")
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

help(tool --help)
set(commands "")
set(codes "")
set(section "")
foreach(line IN LISTS tool)
  if(line MATCHES "^([A-Z][a-z ]+):$")
    set(section "${CMAKE_MATCH_1}")
  elseif(section STREQUAL "Commands" AND line MATCHES "^  ([a-z][a-z0-9-]*)  ")
    list(APPEND commands "${CMAKE_MATCH_1}")
  elseif(section STREQUAL "Exit status" AND line MATCHES "^  ([0-9]+) +(.*)$")
    list(APPEND codes "${CMAKE_MATCH_1}")
    set(meaning_${CMAKE_MATCH_1} "${CMAKE_MATCH_2}")
    set(last "${CMAKE_MATCH_1}")
  elseif(section STREQUAL "Exit status" AND line MATCHES "^       +(.*)$")
    string(APPEND meaning_${last} " ${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT commands OR NOT codes)
  message(FATAL_ERROR "${TOOL} --help lists no commands or no exit status")
endif()

set(page "[SYNOPSIS]\n")
foreach(c IN LISTS commands)
  help(usage ${c} --help)
  foreach(line IN LISTS usage)
    if(line MATCHES "^(usage|   or): kestrova ${c} (.*)$")
      roff(operands "${CMAKE_MATCH_2}")
      string(APPEND page ".B kestrova ${c}\n${operands}\n.br\n")
    endif()
  endforeach()
endforeach()
string(APPEND page ".B kestrova help\n\\fR[\\fICOMMAND\\fR]\n.br\n.B kestrova\n\\-h | \\-\\-help | \\-V | \\-\\-version\n\n")

string(APPEND page "[EXIT STATUS]\n")
foreach(code IN LISTS codes)
  roff(meaning "${meaning_${code}}")
  string(APPEND page ".TP\n.B ${code}\n${meaning}\n")
endforeach()
string(APPEND page "\n")

file(READ ${STATIC} written)
file(WRITE ${OUT} "${page}${written}")
