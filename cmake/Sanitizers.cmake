# ZANDREL_SANITIZE=address,undefined or thread instruments every target of the build.
if(ZANDREL_SANITIZE)
    add_compile_options(-fsanitize=${ZANDREL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
    add_link_options(-fsanitize=${ZANDREL_SANITIZE})
endif()
