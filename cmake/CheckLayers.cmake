# Fails when a source file includes a header of a layer above its own.
#   cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake
# Reads src/, tools/ and tests/support/ of the tree. A file's layer is its folder under src/
# (tools/ is "tool", tests/support/ is "support"), except that the HTTP client and the ZIP
# reader of common are layers of their own, so that the format reaches neither curl nor libzip.
# An include is judged by the file it reaches: "." and ".." resolved, and a name found beside
# the including file taken from there, as the compiler would.
# A test (*_test.cpp) may also include the test helpers and the publishing code that signs
# what it reads.
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "Usage: cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake")
endif()
get_filename_component(SOURCE_DIR ${SOURCE_DIR} ABSOLUTE)

# What each layer may include besides itself; the direction is
#   gui, terminal -> app -> fetch, launch -> install -> format -> product -> common,
#   publishing -> format
set(plumbing common http zip)
set(allowed_common)
set(allowed_http common)
set(allowed_zip common)
set(allowed_product common)
set(allowed_format product common)
set(allowed_install format product ${plumbing})
set(allowed_fetch install format product ${plumbing})
set(allowed_launch install format product ${plumbing})
set(allowed_app fetch launch install format product ${plumbing})
set(allowed_gui app fetch launch install format product ${plumbing})
set(allowed_terminal app fetch launch install format product ${plumbing})
set(allowed_publishing format product common zip)  # the check looks into the archives of a folder
set(allowed_tool publishing format product ${plumbing})
set(allowed_support common product format publishing)  # signing helpers for the tests
set(allowed_in_tests support publishing)
# The tool's tests fetch what it serves with the launcher's own retrieval.
set(allowed_in_tests_tool fetch)
# The libraries behind angle-bracket includes, and the layers that may use them.
set(system_headers "^Q[A-Za-z]*$|^Qt" "^curl/|^gio/" "^zip\\.h$")
set(system_users "gui" "http" "zip,tool,support")

# The layer of a name as written in an include, relative to src/ (or tools/, tests/).
function(layer_of name out)
  if(name MATCHES "^common/(http_client|proxy_route|proxy_pac|proxy_desktop|proxy_credentials)(_test)?\\.")
    set(layer http)
  elseif(name MATCHES "^common/zip_reader(_test)?\\.")
    set(layer zip)
  elseif(name MATCHES "^jorv/")  # generated from src/product/build_config.h.in
    set(layer product)
  elseif(name MATCHES "^tools/")
    set(layer tool)
  elseif(name MATCHES "^([a-z_]+)/")
    set(layer ${CMAKE_MATCH_1})
  else()
    set(layer "")
  endif()
  set(${out} ${layer} PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR} LIST_DIRECTORIES false
     ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/tools/*.h ${SOURCE_DIR}/tools/*.cpp
     ${SOURCE_DIR}/tests/support/*.h ${SOURCE_DIR}/tests/support/*.cpp)
# The name a quoted include reaches, relative to src/ (or tools/, tests/) as layer_of reads it:
# beside the including file when there is such a file, else below the include folders.
function(reached_name file header out)
  get_filename_component(folder ${file} DIRECTORY)
  cmake_path(SET beside NORMALIZE "${folder}/${header}")
  if(EXISTS ${SOURCE_DIR}/${beside} AND NOT beside MATCHES "^\\.\\./")
    string(REGEX REPLACE "^(src|tests)/" "" reached ${beside})
  else()
    cmake_path(SET reached NORMALIZE "${header}")
  endif()
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

list(SORT files)
set(violations 0)
foreach(file IN LISTS files)
  string(REGEX REPLACE "^(src|tests)/" "" name ${file})
  layer_of(${name} layer)
  set(allowed ${layer} ${allowed_${layer}})
  if(file MATCHES "_test\\.cpp$")
    list(APPEND allowed ${allowed_in_tests} ${allowed_in_tests_${layer}})
  endif()
  file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "include[ \t]*([<\"])([^>\"]+)" _ "${line}")
    set(quote ${CMAKE_MATCH_1})
    set(header ${CMAKE_MATCH_2})
    set(wrong FALSE)
    set(shown ${header})
    if(quote STREQUAL "\"")
      reached_name(${file} ${header} reached)
      if(NOT reached STREQUAL header)
        set(shown "${reached} (written ${header})")
      endif()
      layer_of(${reached} included)
      if(reached MATCHES "^\\.\\./")
        set(shown "${header}, outside the source folders")
        set(wrong TRUE)
      elseif(included AND NOT included IN_LIST allowed)
        set(wrong TRUE)
      endif()
    else()
      set(index 0)
      foreach(pattern IN LISTS system_headers)
        if(header MATCHES "${pattern}")
          list(GET system_users ${index} users)
          string(REPLACE "," ";" users "${users}")
          if(NOT layer IN_LIST users)
            set(wrong TRUE)
          endif()
        endif()
        math(EXPR index "${index} + 1")
      endforeach()
    endif()
    if(wrong)
      message("${file}: ${layer} includes ${shown}; ${layer} may include: ${allowed}")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()

list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "No source file under ${SOURCE_DIR}/src, tools or tests/support.")
endif()
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) point the wrong way (${count} files read).")
endif()
message("${count} files read; every include points down.")
