# The SMTP client library as an installed product:
#   lib/libquillpost.so.1 (.so.1.7)              the shared library ("lib" component, package
#                                                libquillpost1)
# and, in the "dev" component (package quillpost-dev):
#   include/quillpost/{mime,platform,smtp}/*.h   the public headers only (QP_PUBLIC_HEADERS),
#                                                used as #include <quillpost/smtp/...>
#   lib/libquillpost.so                          the link to the shared library
#   lib/libquillpost-{smtp,platform,mime}.a      the static form
#   lib/cmake/Quillpost/                         find_package(Quillpost 1.7 CONFIG):
#                                                Quillpost::quillpost (shared), and the static
#                                                Quillpost::smtp, ::platform, ::mime
#   lib/pkgconfig/quillpost.pc                   pkg-config --cflags --libs quillpost (shared)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The public interface: the three client headers, the reply value, the codes, the MIME utilities
# and what their signatures need (the socket interface that CreateSocket returns, the export
# macro). Every other header stays inside the tree; a header added to this list is a promise.
set(QP_PUBLIC_HEADERS
  mime/mime_utils.h
  mime/quillpost_export.h
  platform/async_socket.h
  smtp/smtp_attachments.h
  smtp/smtp_blocking_client.h
  smtp/smtp_client.h
  smtp/smtp_codes.h
  smtp/smtp_reply.h)
set(QP_PUBLIC_HEADER_DIRS mime platform smtp)
set(QP_LIBRARY_TARGETS qp_mime qp_platform qp_smtp)

# Names users see: Quillpost::smtp (also inside this build), libquillpost-smtp.a. The static
# libraries are position-independent, so that they can go into a user's shared library.
foreach(target IN LISTS QP_LIBRARY_TARGETS)
  string(REGEX REPLACE "^qp_" "" name ${target})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${name}
    OUTPUT_NAME quillpost-${name}
    POSITION_INDEPENDENT_CODE ON)
  add_library(Quillpost::${name} ALIAS ${target})
endforeach()
# The headers need C++20 in every program that includes them.
target_compile_features(qp_mime PUBLIC cxx_std_20)

# Inside this build, <quillpost/smtp/...> resolves through links to the source folders, so that
# the examples read the same in the tree and against an installed package.
set(QP_BUILD_INCLUDE_DIR "${PROJECT_BINARY_DIR}/include")
file(MAKE_DIRECTORY "${QP_BUILD_INCLUDE_DIR}/quillpost")
foreach(dir IN LISTS QP_PUBLIC_HEADER_DIRS)
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${dir}" "${QP_BUILD_INCLUDE_DIR}/quillpost/${dir}" SYMBOLIC)
endforeach()
target_include_directories(qp_mime INTERFACE $<BUILD_INTERFACE:${QP_BUILD_INCLUDE_DIR}>)
target_include_directories(qp_shared INTERFACE $<BUILD_INTERFACE:${QP_BUILD_INCLUDE_DIR}>)

install(TARGETS qp_shared EXPORT QuillpostTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(TARGETS ${QP_LIBRARY_TARGETS} EXPORT QuillpostTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# "cmake --install --strip" and cpack strip the programs only; the static libraries lose their
# debug sections here.
set(QP_STATIC_LIBRARY_NAMES)
foreach(target IN LISTS QP_LIBRARY_TARGETS)
  string(APPEND QP_STATIC_LIBRARY_NAMES " \"$<TARGET_FILE_NAME:${target}>\"")
endforeach()
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(library ${QP_STATIC_LIBRARY_NAMES})
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/\${library}\")
    endforeach()
  endif()"
  COMPONENT dev)

foreach(header IN LISTS QP_PUBLIC_HEADERS)
  get_filename_component(dir "${header}" DIRECTORY)
  install(FILES "${PROJECT_SOURCE_DIR}/${header}"
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillpost/${dir}
    COMPONENT dev)
endforeach()
# In the tree the headers include each other as "smtp/smtp_client.h"; installed, they say
# <quillpost/smtp/smtp_client.h>, so that only include/ is on a user's include path.
install(CODE "
  set(QP_INSTALLED_HEADER_DIR \"${CMAKE_INSTALL_INCLUDEDIR}/quillpost\")
  set(QP_HEADER_DIRS \"${QP_PUBLIC_HEADER_DIRS}\")
  include(\"${CMAKE_CURRENT_LIST_DIR}/RewriteInstalledIncludes.cmake\")"
  COMPONENT dev)

# The CMake package.
set(QP_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quillpost)
install(EXPORT QuillpostTargets
  NAMESPACE Quillpost::
  DESTINATION ${QP_CMAKE_PACKAGE_DIR}
  COMPONENT dev)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/QuillpostConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/QuillpostConfig.cmake"
  INSTALL_DESTINATION ${QP_CMAKE_PACKAGE_DIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/QuillpostConfigVersion.cmake"
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/QuillpostConfig.cmake" "${PROJECT_BINARY_DIR}/QuillpostConfigVersion.cmake"
  DESTINATION ${QP_CMAKE_PACKAGE_DIR}
  COMPONENT dev)

# The pkg-config file finds the prefix from its own place, so that an install moved with
# "cmake --install --prefix" or DESTDIR stays usable.
file(RELATIVE_PATH QP_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" QP_PC_TO_PREFIX "${QP_PC_TO_PREFIX}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/quillpost.pc.in" "${PROJECT_BINARY_DIR}/quillpost.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/quillpost.pc"
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
