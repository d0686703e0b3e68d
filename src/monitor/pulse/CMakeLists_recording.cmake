# The recording pieces of the sound-server layer: the WAV writer, the
# recording's three files and the mixer. Plain C++ and POSIX, no libpulse, so
# they build and test on their own. Included from src/CMakeLists.txt.
add_library(quorvel_pulse_recording STATIC
  ${CMAKE_CURRENT_LIST_DIR}/wav_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer.cpp
)
target_include_directories(quorvel_pulse_recording PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(quorvel_pulse_recording PRIVATE quorvel_warnings)
