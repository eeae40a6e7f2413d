# Compiler warnings every target of the project builds with.
function(zandrel_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()
