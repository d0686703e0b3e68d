# Installs the build into a fresh prefix and builds a small C program against
# the installed files twice: with pkg-config, and with find_package(quorvel).
# Both programs are run.
#   -DBUILD_DIR -DWORK_DIR -DCONSUMER_DIR -DLIBDIR -DCONFIG -DC_COMPILER
#   -DPKG_CONFIG -DGENERATOR
#   [-DEXTRA_FLAGS=...]  compile and link flags (a sanitizer build's)
#   [-DEXTRA_LINK=...]   more link items for the two programs only
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_consumer_ok program)
  run("running ${program}" ${program})
  if(NOT run_output MATCHES "quorvel consumer ok")
    message(FATAL_ERROR "${program} printed:\n${run_output}")
  endif()
endfunction()

# A single-configuration build without a build type has no configuration to name.
set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args})
foreach(file include/quorvel.h ${LIBDIR}/libquorvel.so ${LIBDIR}/libquorvel.so.0
             ${LIBDIR}/pkgconfig/quorvel.pc ${LIBDIR}/cmake/quorvel/quorvelConfig.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")
separate_arguments(extra_link UNIX_COMMAND "${EXTRA_LINK}")

# Route 1: pkg-config, as a Makefile would use it.
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run("pkg-config" ${PKG_CONFIG} --cflags --libs quorvel)
string(STRIP "${run_output}" pc_flags)
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
run("compiling with pkg-config flags" ${C_COMPILER} -std=c99 -Wall -Wextra -pedantic -Werror
    ${extra} ${CONSUMER_DIR}/main.c ${pc_flags} ${extra_link} -Wl,-rpath,${prefix}/${LIBDIR}
    -o ${WORK_DIR}/consumer-pc)
expect_consumer_ok(${WORK_DIR}/consumer-pc)

# Route 2: a CMake project with find_package(quorvel).
run("configuring the find_package project" ${CMAKE_COMMAND} -G ${GENERATOR}
    -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer-build
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}"
    "-DCONSUMER_EXTRA_LINK=${EXTRA_LINK}")
run("building the find_package project" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer-build)
expect_consumer_ok(${WORK_DIR}/consumer-build/consumer)
