# velmo_forbid_links(<target> <regex> [REASON <text>])
#
# Keeps a layer's arrows pointing one way: configuring fails when <target>,
# or anything it links, directly or through other targets (their
# LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES, recursively), names a library
# that matches <regex>. Items are matched as written (Qt5::Core, a path such
# as /usr/lib/.../libQt5Core.so, a -l flag) and, for imported targets, also
# by the file they stand for.
#
# The check runs when the top-level directory has been read, so links added
# after the call, anywhere in the tree, count as well.
#
#   velmo_forbid_links(velmo_input "Qt[0-9]*::|libQt[0-9]" REASON "the input rules are plain C++")
function(velmo_forbid_links target regex)
    # PARSE_ARGV keeps a semicolon inside the reason text as part of it.
    cmake_parse_arguments(PARSE_ARGV 2 F "" "REASON" "")
    if(F_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "velmo_forbid_links(${target}): unknown arguments ${F_UNPARSED_ARGUMENTS}")
    endif()
    cmake_language(EVAL CODE
        "cmake_language(DEFER DIRECTORY \"${CMAKE_SOURCE_DIR}\" CALL _velmo_check_forbidden_links [==[${target}]==] [==[${regex}]==] [==[${F_REASON}]==])")
endfunction()

# The items a target links, with generator expressions that only restrict
# where a link applies ($<LINK_ONLY:x>, $<BUILD_INTERFACE:x>) opened up.
function(_velmo_link_items target out)
    set(items "")
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${target} LINK_LIBRARIES)
        if(direct)
            list(APPEND items ${direct})
        endif()
    endif()
    get_target_property(iface ${target} INTERFACE_LINK_LIBRARIES)
    if(iface)
        list(APPEND items ${iface})
    endif()
    set(result "")
    foreach(item IN LISTS items)
        string(REGEX REPLACE "^\\$<(LINK_ONLY|BUILD_INTERFACE|BUILD_LOCAL_INTERFACE):(.*)>$" "\\2" item "${item}")
        # ::@(directory-id) marks a name looked up in another directory.
        string(REGEX REPLACE "^::@\\([^)]*\\);?" "" item "${item}")
        string(REGEX REPLACE ";?::@$" "" item "${item}")
        if(item)
            list(APPEND result "${item}")
        endif()
    endforeach()
    set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(_velmo_check_forbidden_links target regex reason)
    if(NOT TARGET ${target})
        message(FATAL_ERROR "velmo_forbid_links: no target ${target}")
    endif()
    set(seen "")
    set(queue ${target})
    # Each entry: the chain of names that led to it, joined by " -> ".
    set(chains "${target}")
    while(queue)
        list(POP_FRONT queue current)
        list(POP_FRONT chains chain)
        if(current IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${current})
        set(names "${current}")
        if(TARGET ${current})
            get_target_property(aliased ${current} ALIASED_TARGET)
            if(aliased)
                list(APPEND names ${aliased})
                set(current ${aliased})
            endif()
            get_target_property(imported ${current} IMPORTED)
            if(imported)
                get_target_property(location ${current} IMPORTED_LOCATION)
                if(location)
                    list(APPEND names "${location}")
                endif()
            endif()
        endif()
        foreach(name IN LISTS names)
            if(NOT current STREQUAL target AND name MATCHES "${regex}")
                message(FATAL_ERROR
                    "${target} must not link ${name} (matches \"${regex}\"): ${chain}. ${reason}")
            endif()
        endforeach()
        if(TARGET ${current})
            _velmo_link_items(${current} items)
            foreach(item IN LISTS items)
                list(APPEND queue "${item}")
                list(APPEND chains "${chain} -> ${item}")
            endforeach()
        endif()
    endwhile()
endfunction()
