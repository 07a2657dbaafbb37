# Small helpers shared by every folder of the tree.

macro(kel_add_subdirectory_if_present dir)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
        add_subdirectory(${CMAKE_SOURCE_DIR}/${dir})
    endif()
endmacro()

# Sources of a folder for this platform: *_win32.cpp only in the Windows build,
# *_posix.cpp only in the native one, everything else in both.
function(kel_platform_sources out)
    set(result "")
    foreach(dir ${ARGN})
        file(GLOB srcs ${dir}/*.cpp ${dir}/*.c)
        foreach(s ${srcs})
            if(NOT s MATCHES "_${KEL_OTHER_SUFFIX}\\.cpp$")
                list(APPEND result ${s})
            endif()
        endforeach()
    endforeach()
    set(${out} ${result} PARENT_SCOPE)
endfunction()

# Under Wine a program that faults can end with status 0 (seen after other tests
# ran in the same process): Wine's own line for the fault fails the test instead.
function(kel_fail_on_wine_fault)
    if(KEL_WINDOWS)
        set_tests_properties(${ARGN} PROPERTIES FAIL_REGULAR_EXPRESSION "wine: Unhandled")
    endif()
endfunction()

# One GoogleTest program = one CTest test.  Under the Windows build CTest runs it
# through the Wine emulator of the toolchain file.
#   kel_add_gtest(name SOURCES a.cpp ... LIBS lib ... [LABELS l ...] [TIMEOUT s])
function(kel_add_gtest name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} gtest gmock gtest_main)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
    kel_fail_on_wine_fault(${name})
    if(T_LABELS)
        set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
    endif()
endfunction()
