# Louth fuzz targets, included from fuzz/CMakeLists.txt before its libFuzzer-only part.
#   KEL_FUZZ on:  fuzz_louth_parse and fuzz_louth_cycle, libFuzzer with ASan+UBSan.
#   KEL_FUZZ off (native): the same targets with a main() that runs the regression
#   inputs and the corpus once, as CTest tests.
set(louth_fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
set(louth_src ${CMAKE_SOURCE_DIR}/Tools/StudioApps/Playlist/KelAtmnStub)
set(louth_fuzz_srcs
    ${louth_src}/HarrisLouth/HarrisPlaylistEntry.cpp ${louth_src}/HarrisLouth/HarrisEntryStore.cpp
    ${louth_src}/HarrisLouth/HarrisPlaylist.cpp ${louth_src}/HarrisLouth/HarrisConnection.cpp
    ${louth_src}/KelAtmnObject.cpp ${louth_src}/KelAtmnEntry.cpp ${louth_src}/KelAtmnPlaylist.cpp
    ${louth_src}/KelAtmnGuids.cpp ${louth_src}/KelModuleLock.cpp ${louth_src}/TimeStamp.cpp)

if(NOT KEL_WINDOWS)
    foreach(t parse cycle)
        if(t STREQUAL parse)
            set(main LouthParseFuzz.cpp)
        else()
            set(main LouthCycleFuzz.cpp)
        endif()
        set(name fuzz_louth_${t})
        if(KEL_FUZZ)
            add_executable(${name} ${louth_fuzz_dir}/${main} ${louth_fuzz_srcs})
            target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-omit-frame-pointer)
            target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
        else()
            set(name louth_fuzz_regression_${t})
            add_executable(${name} ${louth_fuzz_dir}/${main} ${louth_fuzz_dir}/RegressionMain.cpp ${louth_fuzz_srcs})
            add_test(NAME ${name} COMMAND ${name}
                ${CMAKE_SOURCE_DIR}/fuzz/regression/louth_${t} ${CMAKE_SOURCE_DIR}/fuzz/corpus/louth_${t})
        endif()
        target_include_directories(${name} PRIVATE ${louth_src} ${louth_src}/HarrisLouth)
        target_link_libraries(${name} PRIVATE kelutil)
    endforeach()
endif()
