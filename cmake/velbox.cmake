# Helpers shared by the folders' CMakeLists.txt files.

# vb_glob(<out> <prefixes> <suffix patterns>): files of the calling folder.
function(vb_glob out prefixes patterns)
    set(globs)
    if(prefixes)
        foreach(p IN LISTS prefixes)
            foreach(pat IN LISTS patterns)
                list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${p}${pat})
            endforeach()
        endforeach()
    else()
        foreach(pat IN LISTS patterns)
            list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${pat})
        endforeach()
    endif()
    file(GLOB files CONFIGURE_DEPENDS ${globs})
    list(REMOVE_DUPLICATES files)
    set(${out} ${files} PARENT_SCOPE)
endfunction()

# vb_library(<target> [SHARED] [PREFIXES <name prefixes...>] [LINK <libs...>])
# Builds the .cpp files of the calling folder into one library: all of them, or
# those whose names start with one of PREFIXES, so that one folder can hold
# several layers. Headers are found from the repository root ("core/util/path.h").
function(vb_library target)
    cmake_parse_arguments(ARG "SHARED" "" "LINK;PREFIXES" ${ARGN})
    vb_glob(sources "${ARG_PREFIXES}" "*.cpp;*.c")
    if(ARG_SHARED)
        add_library(${target} SHARED ${sources})
    elseif(sources)
        add_library(${target} STATIC ${sources})
    else()
        add_library(${target} INTERFACE)
    endif()
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
        target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
        target_link_libraries(${target} INTERFACE ${ARG_LINK})
    else()
        target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
        target_link_libraries(${target} PUBLIC ${ARG_LINK})
    endif()
endfunction()

# vb_tests([PREFIXES <name prefixes...>] LINK <libs...> [LABELS <labels...>])
# Makes one test program of each *_test.cpp in the calling folder (or of those
# whose names start with one of PREFIXES), so that a file that does not build
# yet keeps the others building.
function(vb_tests)
    cmake_parse_arguments(ARG "" "" "LINK;LABELS;EXTRA_SOURCES;PREFIXES" ${ARGN})
    vb_glob(tests "${ARG_PREFIXES}" "*_test.cpp")
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REPLACE "/" "_" prefix ${rel})
    foreach(src IN LISTS tests)
        get_filename_component(stem ${src} NAME_WE)
        set(target test_${prefix}_${stem})
        add_executable(${target} ${src} ${ARG_EXTRA_SOURCES})
        target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
        target_link_libraries(${target} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
        target_compile_definitions(${target} PRIVATE
            VB_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
            VB_BINARY_DIR="${PROJECT_BINARY_DIR}")
        set(props TIMEOUT 300)
        if(ARG_LABELS)
            list(APPEND props LABELS "${ARG_LABELS}")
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
