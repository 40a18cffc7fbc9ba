# The application does not link FFmpeg: neither the program nor any library it needs (the whole
# closure, as ldd resolves it) is libavcodec or libavutil. FFmpeg comes only with the SBC codec
# module, loaded at the first SBC data; the module itself must need libavcodec, or this check
# would pass for a build that decodes no SBC at all.
#   cmake -DPROGRAM=... -DMODULE=... -P check_program_libraries.cmake
function(libraries_of file out)
  execute_process(COMMAND ldd ${file} RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ldd ${file} failed (${rc}): ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

libraries_of(${PROGRAM} program)
string(REGEX MATCHALL "lib(avcodec|avutil)\\.so[^ ]*" ffmpeg "${program}")
if(ffmpeg)
  message(FATAL_ERROR "${PROGRAM} needs FFmpeg at start: ${ffmpeg}")
endif()
if(NOT EXISTS "${MODULE}")
  message(FATAL_ERROR "the SBC codec module is not built: ${MODULE}")
endif()
libraries_of(${MODULE} module)
if(NOT module MATCHES "libavcodec\\.so")
  message(FATAL_ERROR "${MODULE} does not need libavcodec:\n${module}")
endif()
string(REGEX MATCHALL "\n" lines "${program}")
list(LENGTH lines count)
message(STATUS "${PROGRAM}: ${count} libraries, none of FFmpeg")
