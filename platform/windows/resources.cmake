# Resources of an image in the stand-in's form (include/winplat_resource.h):
#   winplat_image_resources(<target> TYPE <type> ID <number> FILE <path> [TYPE ... ID ... FILE ...])
# generates one source that holds the files' bytes and the image's resource directory,
# rebuilt when a file changes. <type> is a string type ("WEVT_TEMPLATE") or a number.
set(WINPLAT_RESOURCE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_resources.cmake)

function(winplat_image_resources target)
    set(entries)
    set(files)
    set(args ${ARGN})
    list(LENGTH args n)
    math(EXPR last "${n} - 1")
    foreach(i RANGE 0 ${last} 6)
        math(EXPR t "${i} + 1")
        math(EXPR d "${i} + 3")
        math(EXPR f "${i} + 5")
        list(GET args ${t} type)
        list(GET args ${d} id)
        list(GET args ${f} file)
        get_filename_component(file ${file} ABSOLUTE)
        list(APPEND entries "${type}|${id}|${file}")
        list(APPEND files ${file})
    endforeach()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
    string(REPLACE ";" "," entries_arg "${entries}")
    add_custom_command(OUTPUT ${out}
        COMMAND ${CMAKE_COMMAND} "-DENTRIES=${entries_arg}" -DOUT=${out} -P ${WINPLAT_RESOURCE_SCRIPT}
        DEPENDS ${files} ${WINPLAT_RESOURCE_SCRIPT}
        COMMENT "Resources of ${target}"
        VERBATIM)
    target_sources(${target} PRIVATE ${out})
    set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON
                                                 SKIP_PRECOMPILE_HEADERS ON)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/include)
    # A static library's image is the program it is linked into: keep the directory in
    # the program and visible to the loader, though no code refers to it.
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
        target_link_options(${target} INTERFACE
            "LINKER:--undefined=winplat_image_resources"
            "LINKER:--export-dynamic-symbol=winplat_image_resources")
    endif()
endfunction()
