# Configures the project in WORK_DIR for one case and checks the outcome.
#   -DSOURCE_DIR -DWORK_DIR -DGENERATOR -DC_COMPILER -DCXX_COMPILER -DCASE=...
#   build_type     -DBUILD_TYPE=default_release|<type>: the C library alone;
#                  the cache must hold Release, or the type given.
#   free_threaded  -DPYTHON -DPYTHON_INCLUDE: the module, against a copy of
#                  PYTHON_INCLUDE whose pyconfig.h says Py_GIL_DISABLED;
#                  configuring must fail and say why.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
  -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DQUORVEL_TESTS=OFF)

if(CASE STREQUAL "build_type")
  set(expected ${BUILD_TYPE})
  set(type_arg -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
  if(BUILD_TYPE STREQUAL "default_release")
    set(expected Release)
    set(type_arg)
  endif()
  execute_process(COMMAND ${configure} -DQUORVEL_PYTHON=OFF ${type_arg}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring failed (${rc}):\n${out}\n${err}")
  endif()
  file(STRINGS ${WORK_DIR}/build/CMakeCache.txt type REGEX "^CMAKE_BUILD_TYPE:")
  if(NOT type MATCHES ":[A-Z]+=${expected}$")
    message(FATAL_ERROR "expected build type ${expected}, the cache holds: ${type}")
  endif()

elseif(CASE STREQUAL "free_threaded")
  set(include ${WORK_DIR}/include)
  file(COPY ${PYTHON_INCLUDE}/ DESTINATION ${include})
  file(APPEND ${include}/pyconfig.h "\n#define Py_GIL_DISABLED 1\n")
  execute_process(COMMAND ${configure} -DQUORVEL_C_LIBRARY=OFF -DPython_EXECUTABLE=${PYTHON}
      -DPython_INCLUDE_DIR=${include}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "configuring for a free-threaded Python succeeded:\n${out}\n${err}")
  endif()
  if(NOT err MATCHES "free-threaded CPython build \\(Py_GIL_DISABLED\\)")
    message(FATAL_ERROR "configuring failed without saying why (${rc}):\n${out}\n${err}")
  endif()

else()
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()
