# Shared compile settings for every target of the project.
add_library(trel_settings INTERFACE)
target_compile_options(trel_settings INTERFACE -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(TREL_SANITIZE)
  target_compile_options(trel_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                 -fno-sanitize-recover=undefined)
  target_link_options(trel_settings INTERFACE -fsanitize=address,undefined)
endif()
