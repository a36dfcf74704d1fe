# One test program and its tests in CTest, or a benchmark built beside them:
#
#   stb_add_test_program(NAME
#       SOURCES file...                 the tests
#       LIBRARIES target...             what they test and what they lean on
#       [LABEL fast|realtime|e2e|database]  the tier (tests/CMakeLists.txt); realtime and e2e
#                                       take the realtime lock; fast when left out
#       [PREFIX text]                   put before each test's name, as in "app.Settings.Port"
#       [APPLICATION core|widgets]      the tests run inside a Qt application object (a window
#                                       one on Qt's offscreen platform); without it, GoogleTest's
#                                       own main, unless the sources bring a main of their own
#       [OWN_MAIN]                      the sources bring their main
#       [BENCH]                         a benchmark: its own main, no GoogleTest, and no test in
#                                       CTest (benchmarks print figures and are run by hand)
#       [RUNS target...]                programs the tests start: built first, and each one's path
#                                       compiled in as STB_<NAME>_PROGRAM (stb-sim:
#                                       STB_SIM_PROGRAM, line_relay: STB_LINE_RELAY_PROGRAM)
#       [DEFINITIONS name=value...]     more compile definitions
#       [ENVIRONMENT name=value]        set for every test (one variable, and none beside a
#                                       window application's platform)
#       [TIMEOUT seconds]               for each test
#       [DISCOVERY_TIMEOUT seconds])    for listing the tests after the build
#
# In the Windows build the tests run under Wine, where every start of a program costs a fraction
# of a second: a whole test program is then one test, labelled wine.
function(stb_add_test_program name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "OWN_MAIN;BENCH"
        "LABEL;PREFIX;APPLICATION;TIMEOUT;DISCOVERY_TIMEOUT"
        "SOURCES;LIBRARIES;RUNS;DEFINITIONS;ENVIRONMENT")
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "stb_add_test_program(${name}): unknown ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(arg_APPLICATION STREQUAL "widgets")
        list(APPEND arg_ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    endif()
    # GoogleTest's discovery after the build passes the properties on a command line, where a
    # list of them comes apart: one variable at most (a window program's is its platform's).
    list(LENGTH arg_ENVIRONMENT variables)
    if(variables GREATER 1)
        message(FATAL_ERROR "stb_add_test_program(${name}): one ENVIRONMENT variable at most")
    endif()
    if(NOT arg_LABEL)
        set(arg_LABEL fast)
    endif()
    if(NOT arg_LABEL MATCHES "^(fast|realtime|e2e|database)$")
        message(FATAL_ERROR "stb_add_test_program(${name}): no tier ${arg_LABEL}")
    endif()

    if(arg_APPLICATION STREQUAL "widgets")
        qt_add_executable(${name} ${arg_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/QtTestMain.cpp)
        target_compile_definitions(${name} PRIVATE STB_TEST_WIDGETS)
        target_link_libraries(${name} PRIVATE Qt6::Widgets Qt6::Test GTest::gtest)
    elseif(arg_APPLICATION STREQUAL "core")
        add_executable(${name} ${arg_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/QtTestMain.cpp)
        target_link_libraries(${name} PRIVATE Qt6::Core GTest::gtest)
    elseif(arg_APPLICATION)
        message(FATAL_ERROR "stb_add_test_program(${name}): no application ${arg_APPLICATION}")
    elseif(arg_BENCH)
        add_executable(${name} ${arg_SOURCES})
    else()
        add_executable(${name} ${arg_SOURCES})
        if(arg_OWN_MAIN)
            target_link_libraries(${name} PRIVATE GTest::gtest)
        else()
            target_link_libraries(${name} PRIVATE GTest::gtest_main)
        endif()
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${arg_LIBRARIES})
    target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
    foreach(program IN LISTS arg_RUNS)
        string(TOUPPER "${program}" define)
        string(MAKE_C_IDENTIFIER "${define}" define)
        if(NOT define MATCHES "^STB_")
            set(define "STB_${define}")
        endif()
        target_compile_definitions(${name} PRIVATE ${define}_PROGRAM="$<TARGET_FILE:${program}>")
        add_dependencies(${name} ${program})
    endforeach()

    if(arg_BENCH)
        return()
    endif()
    if(WIN32)
        add_test(NAME ${name} COMMAND ${name})
        set_tests_properties(${name} PROPERTIES LABELS wine)
        if(arg_ENVIRONMENT)
            set_tests_properties(${name} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
        endif()
        return()
    endif()

    set(properties LABELS ${arg_LABEL})
    if(arg_LABEL MATCHES "^(realtime|e2e)$")
        list(APPEND properties RESOURCE_LOCK ${STB_REALTIME_LOCK})
    endif()
    if(arg_ENVIRONMENT)
        list(APPEND properties ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
    if(arg_TIMEOUT)
        list(APPEND properties TIMEOUT ${arg_TIMEOUT})
    endif()
    set(discovery)
    if(arg_PREFIX)
        list(APPEND discovery TEST_PREFIX "${arg_PREFIX}.")
    endif()
    if(arg_DISCOVERY_TIMEOUT)
        list(APPEND discovery DISCOVERY_TIMEOUT ${arg_DISCOVERY_TIMEOUT})
    endif()
    gtest_discover_tests(${name} ${discovery} PROPERTIES ${properties})
endfunction()
