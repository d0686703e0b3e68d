# Configures the project in WORK_DIR for one case and checks the outcome.
#   -DSOURCE_DIR -DWORK_DIR -DGENERATOR -DC_COMPILER -DCXX_COMPILER -DCASE=...
#   build_type     -DBUILD_TYPE=default_release|<type>: the C library alone;
#                  the cache must hold Release, or the type given.
#   free_threaded  -DPYTHON: the module, for an interpreter that reports
#                  itself as free-threaded; configuring must fail and say why.
#   no_backends    the C library without the sound-server backend, the
#                  X11 source and the accessibility source: it must build
#                  and link without them, and compile none of their files.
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
  # A virtual environment of PYTHON whose interpreter reports itself as a
  # free-threaded build, as python3.13t does: the ABI flag "t" and the
  # configuration variable Py_GIL_DISABLED. Through a .pth file: a Debian
  # CPython has a sitecustomize of its own, found before the venv's.
  execute_process(COMMAND ${PYTHON} -m venv --without-pip ${WORK_DIR}/venv RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "could not make a virtual environment with ${PYTHON}")
  endif()
  execute_process(COMMAND ${WORK_DIR}/venv/bin/python -c
    "import sysconfig; print(sysconfig.get_paths()['purelib'], end='')"
    OUTPUT_VARIABLE site)
  file(WRITE ${site}/qv_free_threaded.pth "import qv_free_threaded\n")
  file(WRITE ${site}/qv_free_threaded.py [=[
import sys
import sysconfig

sys.abiflags = "t"
_get_config_var = sysconfig.get_config_var


def get_config_var(name):
    return 1 if name == "Py_GIL_DISABLED" else _get_config_var(name)


sysconfig.get_config_var = get_config_var
]=])
  execute_process(COMMAND ${configure} -DQUORVEL_C_LIBRARY=OFF
      -DPython_EXECUTABLE=${WORK_DIR}/venv/bin/python
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(rc EQUAL 0)
    message(FATAL_ERROR "configuring for a free-threaded Python succeeded:\n${out}\n${err}")
  endif()
  string(REGEX REPLACE "[ \n]+" " " message "${err}")  # CMake wraps its messages
  if(NOT message MATCHES "is a free-threaded CPython build \\(Py_GIL_DISABLED\\)")
    message(FATAL_ERROR "configuring failed without saying why (${rc}):\n${out}\n${err}")
  endif()

elseif(CASE STREQUAL "no_backends")
  execute_process(COMMAND ${configure} -DQUORVEL_PYTHON=OFF -DQUORVEL_WITH_PULSE=OFF
      -DQUORVEL_WITH_X11=OFF -DQUORVEL_WITH_ATSPI=OFF
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "configuring failed (${rc}):\n${out}\n${err}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/build --target libquorvel
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building without backends failed (${rc}):\n${out}\n${err}")
  endif()
  file(READ ${WORK_DIR}/build/compile_commands.json commands)
  if(commands MATCHES "monitor/(pulse|x11)/")
    message(FATAL_ERROR "a build without backends compiles a backend's file")
  endif()
  # Without the accessibility source only its rules are built.
  if(commands MATCHES "monitor/atspi/(bus|people)\\.cpp")
    message(FATAL_ERROR "a build without the accessibility source compiles it")
  endif()

else()
  message(FATAL_ERROR "unknown CASE ${CASE}")
endif()
