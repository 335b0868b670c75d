# Helpers shared by the folders' CMakeLists.txt files.

# vb_library(<target> [SHARED] [LINK <libs...>])
# Builds every .cpp and .c file of the calling folder into one library: one
# library per folder. Headers are found from the repository root
# ("core/util/path.h"); LINK names exactly the libraries whose headers the
# folder includes (the layer check, check_layers.cmake, holds it to that).
function(vb_library target)
    cmake_parse_arguments(ARG "SHARED" "" "LINK" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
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

# vb_tests(LINK <libs...> [LABELS <labels...>] [EXTRA_SOURCES <files...>])
# Makes one test program of each *_test.cpp in the calling folder, so that a
# file that does not build yet keeps the others building.
function(vb_tests)
    cmake_parse_arguments(ARG "" "" "LINK;LABELS;EXTRA_SOURCES" ${ARGN})
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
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
