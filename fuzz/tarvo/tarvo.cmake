# Tarvo fuzz targets, included from fuzz/CMakeLists.txt before its libFuzzer-only part.
#   KEL_FUZZ on:  fuzz_tarvo_line (schedule lines) and fuzz_tarvo_load (schedule files
#                 through Load), libFuzzer with ASan+UBSan.
#   KEL_FUZZ off (native): the same code with a main() that runs the regression
#                 inputs and the corpus once, as CTest tests.
# Run: scripts/fuzz-tarvo.sh [seconds]
set(tarvo_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
set(tarvo_atmn ${CMAKE_SOURCE_DIR}/Tools/StudioApps/Playlist/KelAtmnStub)
file(GLOB tarvo_fuzz_import ${tarvo_atmn}/Tarvo/*.cpp)
set(tarvo_fuzz_srcs ${tarvo_fuzz_import}
    ${tarvo_atmn}/KelAtmnObject.cpp ${tarvo_atmn}/KelAtmnEntry.cpp ${tarvo_atmn}/KelAtmnPlaylist.cpp
    ${tarvo_atmn}/KelAtmnGuids.cpp ${tarvo_atmn}/KelModuleLock.cpp
    ${CMAKE_SOURCE_DIR}/Helpers/KELUtilitylib/Source/KelText.cpp)

if(NOT KEL_WINDOWS)
    foreach(t line load)
        if(t STREQUAL line)
            set(main TarvoLineFuzz.cpp)
        else()
            set(main TarvoLoadFuzz.cpp)
        endif()
        if(KEL_FUZZ)
            set(name fuzz_tarvo_${t})
            add_executable(${name} ${tarvo_fuzz_dir}/${main} ${tarvo_fuzz_srcs})
            target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
            target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        else()
            set(name tarvo_fuzz_regression_${t})
            add_executable(${name} ${tarvo_fuzz_dir}/${main} ${tarvo_fuzz_dir}/RegressionMain.cpp ${tarvo_fuzz_srcs})
            add_test(NAME ${name} COMMAND ${name}
                ${CMAKE_SOURCE_DIR}/fuzz/regression/tarvo_${t} ${CMAKE_SOURCE_DIR}/fuzz/corpus/tarvo_${t})
        endif()
        target_include_directories(${name} PRIVATE ${tarvo_atmn} ${tarvo_atmn}/Tarvo)
        target_link_libraries(${name} PRIVATE kelutil)
    endforeach()
endif()
