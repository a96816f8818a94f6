# Checks the layering on #include lines, which the link checks cannot see
# (an inline function or a type from a layer above links fine). Run by the
# build (target zavi_layer_includes) whenever a source or header changes:
#
#   cmake -DROOT=DIR -DRULES="FOLDER=LAYER,LAYER;..." -DLAYERS="http;..."
#         [-DEXCLUDE=FILE;...] -P layer_includes.cmake
#
# FOLDER is a folder under ROOT: "src" for the base files (that folder
# alone), "src/http" or "worker" (with their subfolders). LAYERS are the
# folders of src/ that headers are named by ("http/handler.h"). A file in
# FOLDER may include the headers of the layers listed for it; base headers
# ("config.h") are open to all. EXCLUDE names files (relative to ROOT) that
# may include anything: src/main.cpp puts the layers together.
cmake_minimum_required(VERSION 3.24)
set(violations "")
foreach(rule ${RULES})
  string(REPLACE "=" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(LENGTH parts count)
  set(allowed "")
  if(count GREATER 1)
    list(GET parts 1 allowed)
    string(REPLACE "," ";" allowed "${allowed}")
  endif()
  if(folder STREQUAL "src")
    file(GLOB files "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  else()
    file(GLOB_RECURSE files "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.cpp")
  endif()
  foreach(file ${files})
    file(RELATIVE_PATH name "${ROOT}" "${file}")
    if(name IN_LIST EXCLUDE)
      continue()
    endif()
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"/]+/")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"/]+)/.*" "\\1" layer "${line}")
      if(layer IN_LIST LAYERS AND NOT layer IN_LIST allowed)
        string(STRIP "${line}" line)
        set(may base ${allowed})
        string(REPLACE ";" ", " may "${may}")
        string(APPEND violations "  ${name}: ${line} (${folder}/ may include only: ${may})\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "include against the layering:\n${violations}")
endif()
