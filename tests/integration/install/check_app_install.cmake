file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()
set(expected
  bin/mousecompanion
  ${LIBDIR}/mousecompanion/libmc_sbc_ffmpeg.so
  share/applications/mousecompanion.desktop
  share/icons/hicolor/22x22/apps/mousecompanion.png)
file(GLOB resources RELATIVE ${RESOURCES} ${RESOURCES}/*)
foreach(r ${resources})
  if(NOT r MATCHES "\\.rules$|\\.desktop$")
    list(APPEND expected share/mousecompanion/${r})
  endif()
endforeach()
foreach(f ${expected})
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# Nothing may go outside the prefix (a path fixed at configure time would).
file(READ ${BUILD_DIR}/install_manifest.txt manifest)
string(REPLACE "\n" ";" manifest "${manifest}")
foreach(f ${manifest})
  if(f AND NOT f MATCHES "^${PREFIX}/")
    message(FATAL_ERROR "installed outside the prefix: ${f}")
  endif()
endforeach()
