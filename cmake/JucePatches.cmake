# Mends for faults in the framework's plug-in wrappers, carried as patches in cmake/juce-patches.
#
# The installed framework is never touched: at configure time the affected files are copied
# into the build tree, the patches are applied to the copies with `patch`, and the wrapper
# target is pointed at them. Each patch names the upstream change it backports or the fault
# it mends.
#
#   juce_audio_plugin_client/  the whole module folder (its wrapper sources include their
#                              neighbours by relative path); the VST3 target compiles its
#                              wrapper source from here
#   juce_audio_processors/format_types/juce_VST3Common.h
#                              found before the installed one, since the wrapper includes it
#                              as <juce_audio_processors/format_types/juce_VST3Common.h>
#
# Files are rewritten only when their patched text changes, so a configure does not rebuild
# the wrapper.

set(QUIRELLE_JUCE_PATCHES
    "${PROJECT_SOURCE_DIR}/cmake/juce-patches/vst3-private-data-trailer.patch"
    "${PROJECT_SOURCE_DIR}/cmake/juce-patches/vst3-channel-mapper-copy.patch")

function(quirelle_prepare_patched_juce out_dir)
    find_program(QUIRELLE_PATCH_PROGRAM patch REQUIRED)
    set(staging "${CMAKE_BINARY_DIR}/juce-patched.staging")
    file(REMOVE_RECURSE "${staging}")
    file(MAKE_DIRECTORY "${staging}/juce_audio_processors/format_types")
    file(COPY "${JUCE_MODULES_DIR}/juce_audio_plugin_client" DESTINATION "${staging}")
    file(COPY "${JUCE_MODULES_DIR}/juce_audio_processors/format_types/juce_VST3Common.h"
         DESTINATION "${staging}/juce_audio_processors/format_types")

    foreach(patch_file IN LISTS QUIRELLE_JUCE_PATCHES)
        set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                     "${patch_file}")
        execute_process(
            COMMAND "${QUIRELLE_PATCH_PROGRAM}" --batch --forward --silent -p1 -d "${staging}"
                    -i "${patch_file}"
            RESULT_VARIABLE result
            OUTPUT_VARIABLE output
            ERROR_VARIABLE output)
        if(NOT result EQUAL 0)
            message(FATAL_ERROR "Framework patch ${patch_file} does not apply to "
                                "${JUCE_MODULES_DIR}:\n${output}")
        endif()
    endforeach()

    file(GLOB_RECURSE staged RELATIVE "${staging}" "${staging}/*")
    foreach(relative IN LISTS staged)
        if(relative MATCHES "\\.orig$")
            continue()
        endif()
        get_filename_component(folder "${out_dir}/${relative}" DIRECTORY)
        file(MAKE_DIRECTORY "${folder}")
        file(COPY_FILE "${staging}/${relative}" "${out_dir}/${relative}" ONLY_IF_DIFFERENT)
    endforeach()
    file(REMOVE_RECURSE "${staging}")
endfunction()

# Compiles `target` (a VST3 wrapper target made by juce_add_plugin) from the patched copies.
function(quirelle_use_patched_vst3_wrapper target)
    set(patched "${CMAKE_BINARY_DIR}/juce-patched")
    quirelle_prepare_patched_juce("${patched}")

    set(original "${JUCE_MODULES_DIR}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp")
    get_target_property(sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
    list(FIND sources "${original}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "The framework's VST3 wrapper source was not found in "
                            "juce_audio_plugin_client_VST3: ${sources}")
    endif()
    list(REMOVE_AT sources ${at})
    list(INSERT sources ${at} "${patched}/juce_audio_plugin_client/juce_audio_plugin_client_VST3.cpp")
    set_target_properties(juce_audio_plugin_client_VST3 PROPERTIES INTERFACE_SOURCES "${sources}")

    target_include_directories(${target} BEFORE PRIVATE "${patched}")
endfunction()
