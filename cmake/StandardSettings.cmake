# Shared compile settings for every target of the project.
add_library(trel_settings INTERFACE)
target_compile_options(trel_settings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
# Warnings are errors in the checked (Debug) builds. The optimised build, which CI does not make,
# only shows them: an optimiser's false report must not stop the demo or the package.
target_compile_options(trel_settings INTERFACE $<$<CONFIG:Debug>:-Werror>)
# GCC 12 reports false overlaps in inlined std::string concatenation at -O3 (GCC bug 105651) and,
# in optimised builds, the shared_ptr alternative of a copied std::variant as maybe uninitialized.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(trel_settings INTERFACE -Wno-restrict
                                                 $<$<NOT:$<CONFIG:Debug>>:-Wno-maybe-uninitialized>)
endif()
if(TREL_SANITIZE)
  target_compile_options(trel_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=undefined)
  target_link_options(trel_settings INTERFACE -fsanitize=address,undefined)
endif()
