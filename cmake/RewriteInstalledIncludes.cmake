# Run at install time: in the installed public headers, turns the includes of each other
# ("smtp/smtp_client.h") into <quillpost/smtp/smtp_client.h>.
# In: QP_INSTALLED_HEADER_DIR (relative to the install prefix, or absolute), QP_HEADER_DIRS.
if(IS_ABSOLUTE "${QP_INSTALLED_HEADER_DIR}")
  set(root "$ENV{DESTDIR}${QP_INSTALLED_HEADER_DIR}")
else()
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${QP_INSTALLED_HEADER_DIR}")
endif()
list(JOIN QP_HEADER_DIRS "|" folders)
file(GLOB_RECURSE headers "${root}/*.h")
foreach(header IN LISTS headers)
  file(READ "${header}" text)
  string(REGEX REPLACE "#include \"((${folders})/[^\"]+)\"" "#include <quillpost/\\1>" rewritten "${text}")
  if(NOT rewritten STREQUAL text)
    file(WRITE "${header}" "${rewritten}")
  endif()
endforeach()
