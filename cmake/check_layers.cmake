# The layer check (run by ctest; also by hand:
#   cmake -DSOURCE_DIR=<checkout> [-DLINKS_FILE=<build>/layer_links.cmake] -P cmake/check_layers.cmake).
#
# velbox's folders form layers, lowest first. A folder includes only its own
# headers and those of lower layers, never a sibling's of its own layer, so
# the libraries form no cycle. With LINKS_FILE (written at configure time) it
# also checks that each folder's library links exactly the libraries of the
# folders whose headers it includes.
#
# A new folder under core/ or src/ gets its place here, or the check fails.
cmake_minimum_required(VERSION 3.25)

set(layers
    "core/util"
    "core/linux"
    "core/http"
    "core/core/digest core/core/index core/tablecast/tablecast_manager core/push"
    "core/core/object"
    "core/services"
    "core/core/base"
    "core/core/tasks"
    "core/core/local"
    "core/core/sync"
    "core/core/transfer"
    "core/core/webdav"
    "core/core/share"
    "core/core/account"
    "core/core/push"
    "core/photo"
    "core/core/facade"
    "src")

set(folders)
set(rank 0)
foreach(layer IN LISTS layers)
    string(REPLACE " " ";" members "${layer}")
    foreach(folder IN LISTS members)
        list(APPEND folders ${folder})
        set("rank_of_${folder}" ${rank})
    endforeach()
    math(EXPR rank "${rank} + 1")
endforeach()

# The placed folder that holds `dir` (itself or an ancestor), or "".
function(folder_of dir out)
    set(best "")
    foreach(folder IN LISTS folders)
        string(LENGTH "${folder}" n)
        string(LENGTH "${best}" m)
        if(n GREATER m AND (dir STREQUAL folder OR dir MATCHES "^${folder}/"))
            set(best ${folder})
        endif()
    endforeach()
    set(${out} "${best}" PARENT_SCOPE)
endfunction()

if(NOT SOURCE_DIR)
    message(FATAL_ERROR "check_layers: SOURCE_DIR is not set")
endif()

set(errors)
file(GLOB_RECURSE files RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/core/*.h ${SOURCE_DIR}/core/*.hpp ${SOURCE_DIR}/core/*.cpp ${SOURCE_DIR}/core/*.c
    ${SOURCE_DIR}/src/*.h ${SOURCE_DIR}/src/*.hpp ${SOURCE_DIR}/src/*.cpp ${SOURCE_DIR}/src/*.c)
list(SORT files)
set(used_folders)
foreach(file IN LISTS files)
    get_filename_component(dir ${file} DIRECTORY)
    folder_of(${dir} from)
    if(from STREQUAL "")
        list(APPEND errors "${file}: its folder ${dir} has no place in the layers")
        continue()
    endif()
    file(STRINGS ${SOURCE_DIR}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](core|src)/")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
        get_filename_component(header_dir ${header} DIRECTORY)
        folder_of(${header_dir} to)
        if(to STREQUAL "")
            list(APPEND errors "${file} includes ${header}, whose folder has no place in the layers")
        elseif(NOT to STREQUAL from)
            if(NOT ${rank_of_${to}} LESS ${rank_of_${from}})
                if(${rank_of_${to}} EQUAL ${rank_of_${from}})
                    set(why "a sibling of its own layer")
                else()
                    set(why "a higher layer")
                endif()
                list(APPEND errors "${file} includes ${header} of ${to}, ${why}")
            endif()
            list(APPEND "includes_of_${from}" ${to})
        endif()
    endforeach()
endforeach()

# Each library links what its folder includes, and nothing else of ours.
if(LINKS_FILE)
    include(${LINKS_FILE}) # sets velbox_library_folders and links_of_<folder>
    foreach(folder IN LISTS velbox_library_folders)
        set(included ${includes_of_${folder}})
        set(linked ${links_of_${folder}})
        list(REMOVE_DUPLICATES included)
        foreach(to IN LISTS included)
            if(NOT to IN_LIST linked)
                list(APPEND errors "${folder} includes headers of ${to} but does not link its library")
            endif()
        endforeach()
        foreach(to IN LISTS linked)
            if(NOT to IN_LIST included)
                list(APPEND errors "${folder} links the library of ${to} but includes none of its headers")
            endif()
        endforeach()
    endforeach()
endif()

if(errors)
    list(LENGTH errors n)
    string(REPLACE ";" "\n  " text "${errors}")
    string(REPLACE ";" ", " order "${layers}")
    message(FATAL_ERROR "${n} layering errors (layers, lowest first: ${order}):\n  ${text}")
endif()
list(LENGTH files n)
message(STATUS "layers hold: ${n} files checked")
