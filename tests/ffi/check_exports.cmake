# Checks the dynamic symbol table of a shared object: its defined symbols must
# be exactly EXPECTED, and, if SONAME is given, its SONAME must be that.
#   cmake -DNM=nm -DREADELF=readelf -DLIBRARY=path -DEXPECTED="a;b" [-DSONAME=x] -P this
foreach(var NM LIBRARY EXPECTED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "check_exports: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()

# Lines look like "0000000000001139 T quorvel_new", possibly "quorvel_new@@V1".
set(exported)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]*[ \t]+[A-Za-z][ \t]+([^ \t@]+)")
    list(APPEND exported "${CMAKE_MATCH_1}")
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "unexpected line from ${NM}: '${line}'")
  endif()
endforeach()
list(REMOVE_DUPLICATES exported)

set(missing ${EXPECTED})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${EXPECTED})
if(missing OR extra)
  list(LENGTH extra extra_count)
  list(SUBLIST extra 0 40 extra_shown)
  message(FATAL_ERROR "${LIBRARY} exports the wrong symbols\n"
    "  missing: ${missing}\n  unexpected (${extra_count}): ${extra_shown}")
endif()

if(DEFINED SONAME)
  execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[([^]\n]*)\\]")
    message(FATAL_ERROR "no SONAME in ${LIBRARY}")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL SONAME)
    message(FATAL_ERROR "SONAME of ${LIBRARY} is ${CMAKE_MATCH_1}, expected ${SONAME}")
  endif()
endif()
list(LENGTH exported n)
message(STATUS "${LIBRARY}: exactly the ${n} expected symbols")
