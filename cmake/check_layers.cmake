# cmake -DROOT=<source dir> -P check_layers.cmake
# Fails, naming the file and the line, when a layer includes a header of a
# layer it may not use (see layers.cmake). The link holds calls; this holds
# the headers too, inline code and types included.
cmake_minimum_required(VERSION 3.18)
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)
set(faults "")
foreach(layer ${ZEMBREL_LAYERS})
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.cpp ${ROOT}/${layer}/*.cu
       ${ROOT}/${layer}/*.c ${ROOT}/${layer}/*.cl ${ROOT}/${layer}/*.in)
  set(allowed ${layer} ${ZEMBREL_LAYER_BELOW_${layer}})
  list(JOIN allowed ", " allowed_text)
  foreach(source ${sources})
    file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"/]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"/]+)/.*" "\\1" used "${line}")
      if(used IN_LIST ZEMBREL_LAYERS AND NOT used IN_LIST allowed)
        string(STRIP "${line}" line)
        list(APPEND faults "${source}: ${line} (${layer} may use: ${allowed_text})")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "includes against the layers:\n${text}")
endif()
message(STATUS "every include keeps to the layers")
