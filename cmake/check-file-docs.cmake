# cmake -DHEADERS_DIR=<dir> -P check-file-docs.cmake
# Doxygen documents a header's free functions, types and macros only when
# the header itself carries a documentation block (\file), and says nothing
# when it does not: every public header must have one.
file(GLOB headers ${HEADERS_DIR}/*.h)
set(missing "")
foreach(header IN LISTS headers)
  file(STRINGS ${header} file_block REGEX "^/// \\\\file")
  if(NOT file_block)
    list(APPEND missing ${header})
  endif()
endforeach()
if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "headers without a /// \\file comment at the top:\n  ${missing}")
endif()
