# Helpers shared by the folders' CMakeLists.txt files.

# Boost's imported targets define a linking macro per component linked, and
# GCC drops a precompiled header made under other macros: every user of one
# gets the macros of all components.
function(vb_boost_link_macros target)
    set(macros BOOST_ALL_NO_LIB)
    foreach(c ATOMIC CHRONO DATE_TIME FILESYSTEM IOSTREAMS LOCALE PROGRAM_OPTIONS REGEX SERIALIZATION
            SYSTEM THREAD)
        list(APPEND macros BOOST_${c}_DYN_LINK)
    endforeach()
    target_compile_definitions(${target} PRIVATE ${macros})
endfunction()

# vb_precompiled(<target> core|tests)
# Compiles <target> against the precompiled headers of cmake/pch_<kind>.h,
# built once by an owner target with the same flags (a library for the
# core's libraries, a program for the test programs: GCC takes a
# precompiled header only into a compile with the same code model).
function(vb_precompiled target kind)
    if(NOT VELBOX_PCH)
        return()
    endif()
    set(owner velbox_pch_${kind})
    if(NOT TARGET ${owner})
        if(kind STREQUAL "tests")
            add_executable(${owner} EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch_owner.cpp)
            target_link_libraries(${owner} PRIVATE GTest::gtest GTest::gmock)
            target_compile_definitions(${owner} PRIVATE
                VB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                VB_BINARY_DIR="${PROJECT_BINARY_DIR}")
        else()
            add_library(${owner} OBJECT EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/pch_owner.cpp)
        endif()
        target_link_libraries(${owner} PRIVATE Boost::headers OpenSSL::SSL PkgConfig::JSONCPP
            absl::btree absl::flat_hash_map)
        target_precompile_headers(${owner} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch_${kind}.h)
        vb_boost_link_macros(${owner})
    endif()
    vb_boost_link_macros(${target})
    target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

# vb_unity(<target>)
# With VELBOX_UNITY, compiles the target's sources in batches of
# VELBOX_UNITY_BATCH files: the test passes build every file three times, and
# most of each compile is spent on the same headers.
function(vb_unity target)
    get_target_property(type ${target} TYPE)
    if(VELBOX_UNITY AND NOT type STREQUAL "INTERFACE_LIBRARY")
        set_target_properties(${target} PROPERTIES UNITY_BUILD ON
            UNITY_BUILD_BATCH_SIZE ${VELBOX_UNITY_BATCH})
    endif()
endfunction()

# vb_library(<target> [SHARED] [LINK <libs...>])
# Builds every .cpp and .c file of the calling folder into one library: one
# library per folder; static unless SHARED or VELBOX_SHARED_LIBS is given. Headers are found from the repository root
# ("core/util/path.h"); LINK names exactly the libraries whose headers the
# folder includes (the layer check, check_layers.cmake, holds it to that).
function(vb_library target)
    cmake_parse_arguments(ARG "SHARED" "" "LINK" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    if(ARG_SHARED OR (sources AND VELBOX_SHARED_LIBS))
        add_library(${target} SHARED ${sources})
    elseif(sources)
        add_library(${target} STATIC ${sources})
    else()
        add_library(${target} INTERFACE)
    endif()
    get_target_property(type ${target} TYPE)
    vb_unity(${target})
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${target} INTERFACE ${ARG_LINK})
    else()
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${target} PUBLIC ${ARG_LINK})
        file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
        if(folder MATCHES "^core/")
            vb_precompiled(${target} core)
        endif()
    endif()
endfunction()

# vb_tests(LINK <libs...> [LABELS <labels...>] [EXTRA_SOURCES <files...>] [SEPARATE <files...>]
#          [TARGET_PATHS <MACRO>=<target>...])
# Makes one test program of each *_test.cpp in the calling folder, so that a
# file that does not build yet keeps the others building (with VELBOX_UNITY,
# one of each batch of files). Each TARGET_PATHS entry defines MACRO as the
# built file of <target> in every program, and builds <target> first.
function(vb_tests)
    cmake_parse_arguments(ARG "" "" "LINK;LABELS;EXTRA_SOURCES;SEPARATE;TARGET_PATHS" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" prefix ${rel})
    # In a unity build every VELBOX_UNITY_BATCH test files form one program of
    # one compiled source, so that the headers they share are parsed once; the
    # files of a program share one translation unit, so two definitions of one
    # name among them fail to compile instead of meeting at the link.
    # SEPARATE files stay programs of their own: their tests must not share
    # the program's image with the tests of other files.
    set(programs)
    foreach(name IN LISTS ARG_SEPARATE)
        set(src ${CMAKE_CURRENT_SOURCE_DIR}/${name})
        list(REMOVE_ITEM tests ${src})
        get_filename_component(stem ${src} NAME_WE)
        list(APPEND programs ${prefix}_${stem})
        set(sources_of_${prefix}_${stem} ${src})
    endforeach()
    if(VELBOX_UNITY)
        list(SORT tests)
        list(LENGTH tests count)
        set(part 0)
        set(start 0)
        while(start LESS count)
            math(EXPR stop "${start} + ${VELBOX_UNITY_BATCH}")
            set(chunk)
            foreach(i RANGE ${start} ${count})
                if(i LESS stop AND i LESS count)
                    list(GET tests ${i} src)
                    list(APPEND chunk ${src})
                endif()
            endforeach()
            list(APPEND programs ${prefix}_part${part})
            set(sources_of_${prefix}_part${part} ${chunk})
            math(EXPR part "${part} + 1")
            set(start ${stop})
        endwhile()
    else()
        foreach(src IN LISTS tests)
            get_filename_component(stem ${src} NAME_WE)
            list(APPEND programs ${prefix}_${stem})
            set(sources_of_${prefix}_${stem} ${src})
        endforeach()
    endif()
    foreach(program IN LISTS programs)
        set(target test_${program})
        add_executable(${target} ${sources_of_${program}} ${ARG_EXTRA_SOURCES})
        vb_unity(${target})
        if(VELBOX_UNITY)
            set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
        endif()
        target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
        target_link_libraries(${target} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
        target_compile_definitions(${target} PRIVATE
            VB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            VB_BINARY_DIR="${PROJECT_BINARY_DIR}")
        foreach(entry IN LISTS ARG_TARGET_PATHS)
            string(REPLACE "=" ";" pair ${entry})
            list(GET pair 0 macro)
            list(GET pair 1 needed)
            target_compile_definitions(${target} PRIVATE ${macro}="$<TARGET_FILE:${needed}>")
            add_dependencies(${target} ${needed})
        endforeach()
        if(rel MATCHES "^core/")
            vb_precompiled(${target} tests)
        endif()
        set(props TIMEOUT 300)
        if(ARG_LABELS)
            list(APPEND props LABELS "${ARG_LABELS}")
        endif()
        if(VELBOX_TEST_ENVIRONMENT)
            list(APPEND props ENVIRONMENT_MODIFICATION "${VELBOX_TEST_ENVIRONMENT}")
        endif()
        gtest_discover_tests(${target}
            DISCOVERY_MODE PRE_TEST
            WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
            PROPERTIES ${props})
    endforeach()
endfunction()

# vb_benchmark(<target> <sources...> LINK <libs...>)
function(vb_benchmark target)
    cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
    add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PRIVATE ${ARG_LINK} benchmark::benchmark Threads::Threads)
endfunction()

# vb_fuzz_target(<name> <sources...> LINK <libs...>)
# In VELBOX_FUZZ builds (clang), a libFuzzer target fuzz_<name>, part of the
# target "fuzz_targets" that scripts/fuzz builds. In every other build, the
# same entry point behind a plain main that runs it once over the saved
# inputs (tests/fuzz/corpus/<name>, tests/fuzz/seeds/<name>), as the test
# FuzzReplay.<name>.
function(vb_fuzz_target name)
    cmake_parse_arguments(ARG "" "" "LINK" ${ARGN})
    if(VELBOX_FUZZ)
        set(target fuzz_${name})
        add_executable(${target} ${ARG_UNPARSED_ARGUMENTS})
        target_link_options(${target} PRIVATE -fsanitize=fuzzer)
        if(NOT TARGET fuzz_targets)
            add_custom_target(fuzz_targets)
        endif()
        add_dependencies(fuzz_targets ${target})
    else()
        set(target fuzz_replay_${name})
        add_executable(${target} ${ARG_UNPARSED_ARGUMENTS} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
        add_test(NAME FuzzReplay.${name}
            COMMAND ${target} ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name}
                ${PROJECT_SOURCE_DIR}/tests/fuzz/seeds/${name})
        if(VELBOX_TEST_ENVIRONMENT)
            set_tests_properties(FuzzReplay.${name} PROPERTIES
                ENVIRONMENT_MODIFICATION "${VELBOX_TEST_ENVIRONMENT}")
        endif()
    endif()
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${target} PRIVATE ${ARG_LINK} Threads::Threads)
endfunction()

# vb_layer_check(<source folders...>)
# Writes which velbox libraries each folder of core/ and src/ links directly
# (layer_links.cmake in the build tree) and adds the test that holds the
# folders' includes and links to the layers (check_layers.cmake).
function(vb_layer_check)
    set(library_folders)
    foreach(dir IN LISTS ARGN)
        if(NOT dir MATCHES "^(core|src)(/|$)")
            continue()
        endif()
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(t IN LISTS targets)
            get_target_property(type ${t} TYPE)
            # The precompiled headers' owner lives in the folder that first
            # asked for it; it is not that folder's library.
            if(type MATCHES "_LIBRARY$" AND NOT t MATCHES "^velbox_pch_")
                set(folder_of_${t} ${dir})
                list(APPEND library_folders ${dir})
                set(library_of_${dir} ${t})
            endif()
        endforeach()
    endforeach()
    set(text "set(velbox_library_folders ${library_folders})\n")
    foreach(dir IN LISTS library_folders)
        set(t ${library_of_${dir}})
        get_target_property(type ${t} TYPE)
        if(type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
        else()
            get_target_property(links ${t} LINK_LIBRARIES)
        endif()
        set(linked)
        foreach(l IN LISTS links)
            if(DEFINED folder_of_${l})
                list(APPEND linked ${folder_of_${l}})
            endif()
        endforeach()
        string(APPEND text "set(links_of_${dir} ${linked})\n")
    endforeach()
    file(WRITE ${PROJECT_BINARY_DIR}/layer_links.cmake "${text}")
    add_test(NAME LayerCheck.IncludesAndLinksRunDownwards
        COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
            -DLINKS_FILE=${PROJECT_BINARY_DIR}/layer_links.cmake
            -P ${PROJECT_SOURCE_DIR}/cmake/check_layers.cmake)
endfunction()
