# The library as one shared object, libquillpost.so.<major> (target qp_shared, Quillpost::quillpost),
# made of the objects of the three static libraries. Only what the headers mark for export
# (mime/quillpost_export.h) is visible; the static libraries, built the same way, stay available
# for those who want them, and for the tests, which reach inside.
#
# The SONAME's number is the ABI's major version: raise it with every change that breaks the
# ABI recorded in abi/ (scripts/check-abi.sh fails until it is raised or the baseline renewed).
set(QP_ABI_VERSION 1)

foreach(target qp_mime qp_platform qp_smtp)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
endforeach()

add_library(qp_shared SHARED
  $<TARGET_OBJECTS:qp_smtp> $<TARGET_OBJECTS:qp_platform> $<TARGET_OBJECTS:qp_mime>)
target_link_libraries(qp_shared PUBLIC Qt6::Core Qt6::Network)
target_include_directories(qp_shared PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
target_compile_features(qp_shared PUBLIC cxx_std_20)
set_target_properties(qp_shared PROPERTIES
  OUTPUT_NAME quillpost
  EXPORT_NAME quillpost
  VERSION ${PROJECT_VERSION}
  SOVERSION ${QP_ABI_VERSION}
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
# Every symbol the objects need is inside them or in the libraries named here. Added to the
# directory's link options (the sanitizers' among them), never in their place.
target_link_options(qp_shared PRIVATE -Wl,--no-undefined)
add_library(Quillpost::quillpost ALIAS qp_shared)
