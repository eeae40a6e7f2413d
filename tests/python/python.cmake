# The Python package's tests (pytest) against the built library and haphost. Debian's interpreter
# comes first: its python3-pytest, -numpy and -matplotlib install for /usr/bin/python3, which an
# interpreter earlier on PATH may not see.
if(ZANDREL_SANITIZE) # an instrumented library cannot be loaded into an uninstrumented interpreter
    return()
endif()
find_program(ZANDREL_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(ZANDREL_PYTHON3 python3)
if(NOT ZANDREL_PYTHON3)
    message(STATUS "python3 not found: the Python package's tests are not run")
    return()
endif()
execute_process(COMMAND ${ZANDREL_PYTHON3} -c "import pytest" RESULT_VARIABLE zandrel_no_pytest
                OUTPUT_QUIET ERROR_QUIET)
foreach(case declarations device install example)
    if(zandrel_no_pytest)
        # Skipped with a message rather than failed: install python3-pytest to run them.
        add_test(NAME python.${case} COMMAND ${ZANDREL_PYTHON3} -c
                 "import sys; print('pytest is not installed for ${ZANDREL_PYTHON3}'); sys.exit(77)")
    else()
        add_test(NAME python.${case}
            COMMAND ${ZANDREL_PYTHON3} -m pytest -q -p no:cacheprovider -rs
                    ${PROJECT_SOURCE_DIR}/python/tests/test_${case}.py)
    endif()
    set_tests_properties(python.${case} PROPERTIES TIMEOUT 120 SKIP_RETURN_CODE 77
        ENVIRONMENT "ZANDREL_LIBRARY=$<TARGET_FILE:zandrel>;ZANDREL_HAPHOST=$<TARGET_FILE:haphost>;ZANDREL_HEADER=${PROJECT_SOURCE_DIR}/client/zandrel.h;PYTHONDONTWRITEBYTECODE=1")
endforeach()
