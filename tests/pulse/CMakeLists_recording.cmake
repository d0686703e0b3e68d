# Unit tests of the recording pieces (WAV writer, recording files, mixer).
# Included from tests/CMakeLists.txt. The full-disk cases mount a small tmpfs
# and skip, saying so, where mounting is not allowed.
quorvel_gtest(pulse_recording_test
  ${CMAKE_CURRENT_LIST_DIR}/wav_writer_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_files_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_test.cpp
)
target_link_libraries(pulse_recording_test PRIVATE quorvel_pulse_recording)

# The recording tests' WAV checker, tested against Python's own wave module.
# Needs the project's Python environment (numpy, pytest), which the test
# script passes as Python_EXECUTABLE.
if(Python_EXECUTABLE)
  add_test(NAME pulse_wav_check
    COMMAND ${Python_EXECUTABLE} -m pytest -q -p no:cacheprovider --noconftest
            ${CMAKE_CURRENT_LIST_DIR}/test_wav_check.py)
endif()
